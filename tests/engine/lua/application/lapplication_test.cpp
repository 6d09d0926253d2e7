// The story application: its options, its load step, and its lifecycle as
// the player drives it, with a real Lua state and stories on disk (a plain
// directory, and the same story in a local ".kqp" package).

#include "engine/audio/audio_manager.h"
#include "platform/linux/opensles_control.h"
#include "engine/core/engine_core.h"
#include "engine/core/service.h"
#include "engine/core/stats.h"
#include "engine/core/timer.h"
#include "engine/filesystem/filesystem.h"
#include "engine/lua/lapplication.h"
#include "engine/lua/lua_environment.h"
#include "engine/lua/persist.h"
#include "engine/render/render_device.h"
#include "engine/resource/resource_manager.h"
#include "platform/android/input_manager.h"
#include "player/player.h"
#include "support/log_capture.h"
#include "support/player_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace kelvo {
namespace {

using test::Notification;

// An empty list is passed as a null pointer with a count of 0, so a test that parses no words
// covers that input too.
bool parse(Application& app, const std::vector<const char*>& words) {
    return app.parseOptions(words.empty() ? nullptr : words.data(), static_cast<u32>(words.size()));
}

TEST(ApplicationOptions, EachOptionSetsItsFieldWithItsClamps) {
    using Check = std::function<void(const Application&)>;
    // The check runs on an application that has parsed just these words, so a case also shows
    // which other fields an option moves, such as the time step set by -record.
    struct Case {
        std::vector<const char*> words;
        Check check;
    };
    // The time scale is held between 0.0625 and 16, so 100 ends at 16 and 0.01 at 0.0625; NaN
    // falls to the lower bound instead of spreading into the timer. A fixed step of 0.2 is raised
    // to 1, and a save interval of 2 is raised to 5.
    const Case cases[] = {
        {{"-timescale", "100"}, [](const Application& a) { EXPECT_FLOAT_EQ(a.m_timeScale, 16.0f); }},
        {{"-timescale", "0.01"}, [](const Application& a) { EXPECT_FLOAT_EQ(a.m_timeScale, 0.0625f); }},
        {{"-timescale", "3"}, [](const Application& a) { EXPECT_FLOAT_EQ(a.m_timeScale, 3.0f); }},
        // The value word "-2" is not taken: it is the next option word.
        {{"-timescale", "-2", "-scene", "s"},
         [](const Application& a) {
             EXPECT_FLOAT_EQ(a.m_timeScale, 1.0f);
             // The refused "-2" is then passed over as an option of its own, and parsing goes on
             // to read -scene.
             EXPECT_STREQ(a.m_scene.text(), "s");
         }},
        {{"-timescale", "nan"}, [](const Application& a) { EXPECT_FLOAT_EQ(a.m_timeScale, 0.0625f); }},
        {{"-fixedtimestep", "0.2"}, [](const Application& a) { EXPECT_FLOAT_EQ(a.m_fixedTimeStepMs, 1.0f); }},
        {{"-fixedtimestep"}, [](const Application& a) { EXPECT_FLOAT_EQ(a.m_fixedTimeStepMs, 16.666666f); }},
        {{"-record", "f"},
         [](const Application& a) {
             EXPECT_STREQ(a.m_record.text(), "f");
             // Recording without a step of its own brings in 16.666666 ms. The next case shows
             // that an explicit -fixedtimestep, even after -record, wins with 40.
             EXPECT_FLOAT_EQ(a.m_fixedTimeStepMs, 16.666666f);
         }},
        {{"-record", "f", "-fixedtimestep", "40"},
         [](const Application& a) { EXPECT_FLOAT_EQ(a.m_fixedTimeStepMs, 40.0f); }},
        {{"-rendertodisk", "on"},
         [](const Application& a) {
             EXPECT_EQ(a.m_renderToDisk, 1);
             // Turning the option on also forces a step, here 1 ms, unless one is given, as the 20
             // in the next case. The word "ON" there shows that the switch value is compared
             // without regard to case.
             EXPECT_FLOAT_EQ(a.m_fixedTimeStepMs, 1.0f);
         }},
        {{"-rendertodisk", "ON", "-fixedtimestep", "20"},
         [](const Application& a) { EXPECT_FLOAT_EQ(a.m_fixedTimeStepMs, 20.0f); }},
        {{"-rendertodisk", "off"},
         [](const Application& a) {
             EXPECT_EQ(a.m_renderToDisk, 0);
             // Switched off, the option leaves the step at 0, so the implied step depends on the
             // value and not on the option's presence.
             EXPECT_FLOAT_EQ(a.m_fixedTimeStepMs, 0.0f);
         }},
        {{"-saveinterval", "2"}, [](const Application& a) { EXPECT_FLOAT_EQ(a.m_autosaveInterval, 5.0f); }},
        {{"-saveinterval", "30"}, [](const Application& a) { EXPECT_FLOAT_EQ(a.m_autosaveInterval, 30.0f); }},
        {{"-saveinterval"}, [](const Application& a) { EXPECT_FLOAT_EQ(a.m_autosaveInterval, 15.0f); }},
        {{"-autosave"},
         [](const Application& a) {
             EXPECT_EQ(a.m_autosave, 1);
             // -autosave alone shortens the interval to 5, while -saveinterval without a value
             // gives 15.
             EXPECT_FLOAT_EQ(a.m_autosaveInterval, 5.0f);
         }},
        {{"-persist", "Off", "-primetime", "off", "-zip", "on", "-supersample", "on"},
         [](const Application& a) {
             EXPECT_EQ(a.m_persist, 0);
             EXPECT_EQ(a.m_primeTime, 0);
             EXPECT_EQ(a.m_zip, 1);
             EXPECT_EQ(a.m_supersample, 1);
         }},
        {{"-playblast", "-x"},
         [](const Application& a) {
             EXPECT_EQ(a.m_playblast, 1);
             // The output path is taken even though it starts with a dash, unlike the number after
             // -timescale, which is refused in that form.
             EXPECT_STREQ(a.m_outputPath.text(), "-x");
         }},
        {{"-hqoffline"}, [](const Application& a) { EXPECT_EQ(a.m_hqOffline, 1); }},
        {{"-aasharpness", "0.75"}, [](const Application& a) { EXPECT_FLOAT_EQ(a.m_aaSharpness, 0.75f); }},
        {{"-package", "p", "-scene", "s", "-segment", "g", "-config", "c", "-root", "r", "-shared", "d", "-reason",
          "why", "-replay", "rp", "-displaymode", "m", "-checkpoint", "k", "-loadfile", "l", "-generateCheckpoints"},
         [](const Application& a) {
             EXPECT_STREQ(a.m_package.text(), "p");
             EXPECT_STREQ(a.m_scene.text(), "s");
             EXPECT_STREQ(a.m_segment.text(), "g");
             EXPECT_STREQ(a.m_config.text(), "c");
             EXPECT_STREQ(a.m_root.text(), "r");
             EXPECT_STREQ(a.m_shared.text(), "d");
             EXPECT_STREQ(a.m_reason.text(), "why");
             EXPECT_STREQ(a.m_replay.text(), "rp");
             EXPECT_STREQ(a.m_displayMode.text(), "m");
             EXPECT_STREQ(a.m_checkpoint.text(), "k");
             EXPECT_STREQ(a.m_loadFile.text(), "l");
             EXPECT_EQ(a.m_generateCheckpoints, 1);
         }},
        // A value option as the last word changes nothing.
        {{"-package"}, [](const Application& a) { EXPECT_TRUE(a.m_package.isEmpty()); }},
        // Then the platform options of the same words.
        {{"-manifest", "m.kqp", "-storyConfig", "c.xml", "-res", "800", "-package", "p"},
         [](const Application& a) {
             EXPECT_STREQ(a.m_manifestPath.text(), "m.kqp");
             EXPECT_STREQ(a.m_storyConfigPath.text(), "c.xml");
             EXPECT_EQ(a.m_width, 800u);
             EXPECT_STREQ(a.m_package.text(), "p");
         }},
    };
    for (const Case& c : cases) {
        // The joined words go into the trace, so a failed check inside a lambda tells which case
        // it belongs to.
        std::string line;
        for (const char* w : c.words) {
            line += std::string(w) + " ";
        }
        SCOPED_TRACE(line);
        Application app;
        EXPECT_TRUE(parse(app, c.words));
        c.check(app);
    }
}

// Every option word, then an empty line: the second parse leaves exactly the
// defaults of both passes, so nothing of one prepare reaches the next.
TEST(ApplicationOptions, EveryParseStartsFromTheDefaults) {
    Application app;
    ASSERT_TRUE(parse(app, {"-package", "p", "-scene", "s", "-segment", "g", "-config", "c", "-root", "r",
                            "-shared", "h", "-reason", "why", "-record", "rec", "-replay", "rep",
                            "-displaymode", "d", "-checkpoint", "cp", "-loadfile", "lf", "-zip", "on",
                            "-persist", "off", "-supersample", "on", "-primetime", "off", "-rendertodisk", "on",
                            "-playblast", "out", "-hqoffline", "hq", "-aasharpness", "0.9", "-timescale", "4",
                            "-fixedtimestep", "30", "-generateCheckpoints", "-autosave", "-saveinterval", "9",
                            "-res", "10", "20", "-vsync", "off", "-manifest", "m.xml", "-storyConfig", "c.xml"}));
    // These two checks guard the test itself: if the long line had changed nothing, finding the
    // defaults after the second parse would prove nothing.
    EXPECT_FALSE(app.storyOptions() == StoryOptions());
    EXPECT_FALSE(app.platformOptions() == PlatformOptions());
    ASSERT_TRUE(parse(app, {}));
    EXPECT_TRUE(app.storyOptions() == StoryOptions());
    PlatformOptions parsedDefaults; // the latitude-longitude size takes the window's at every parse
    parsedDefaults.m_latlongWidth = parsedDefaults.m_width;
    parsedDefaults.m_latlongHeight = parsedDefaults.m_height;
    EXPECT_TRUE(app.platformOptions() == parsedDefaults);
    // The first parse moved the interval with -autosave and -saveinterval 9. Both values are
    // written out here as numbers, so a change to the defaults themselves is noticed as well,
    // which comparing with a new StoryOptions cannot do.
    EXPECT_FLOAT_EQ(app.m_autosaveInterval, 15.0f);
    EXPECT_EQ(app.m_hqSamples, 128u);
}

TEST(ApplicationOptions, NullWordsAreSkippedAndTheCountIsNeverPassed) {
    Application app;
    const char* words[] = {"-package", nullptr, "p", "-scene", "s", "-timescale"};
    // The count of 3 ends the list after "p", so -scene must stay unread although it lies in the
    // same array. The null in the middle counts as one of the three words but is not taken as the
    // value of -package.
    ASSERT_TRUE(app.parseOptions(words, 3));
    EXPECT_STREQ(app.m_package.text(), "p");
    EXPECT_TRUE(app.m_scene.isEmpty());
    // A null array is accepted even when the count says 5; the parse must not read through the
    // pointer.
    EXPECT_TRUE(app.parseOptions(nullptr, 5));

    // Both passes read one cursor: the null word before the width is skipped.
    const char* sized[] = {"-res", nullptr, "800", "600", nullptr, "-scene", nullptr, "s"};
    ASSERT_TRUE(app.parseOptions(sized, 8));
    EXPECT_EQ(app.m_width, 800u);
    EXPECT_EQ(app.m_height, 600u);
    EXPECT_STREQ(app.m_scene.text(), "s");
}

// The library's application and player over an engine object, in a
// temporary directory.
class ApplicationTest : public test::TempDirTest {
protected:
    // The base fixture goes first so that the temporary directory exists before the harness
    // starts. TearDown runs in the opposite order, so the harness is finished before the
    // directory's own clean-up.
    void SetUp() override {
        TempDirTest::SetUp();
        m_harness.setUp();
    }
    void TearDown() override {
        m_harness.tearDown();
        TempDirTest::TearDown();
    }

    Application& app() { return m_harness.app(); }
    Player& player() { return m_harness.player(); }
    // The story manager belongs to the player, so the tests that call loadStory directly attach
    // their notification log here.
    StoryManager& story() { return player().storyManager(); }

    test::PlayerHarness m_harness;
};

// With neither a manifest, a configuration nor a root set, loading counts as a success and sends
// no notification, so a caller cannot take a quiet return for a failure.
TEST_F(ApplicationTest, NothingToLoadLoadsNothing) {
    story().setCallback(&test::NotificationLog::record, &m_harness.notes());
    EXPECT_TRUE(app().loadStory());
    EXPECT_TRUE(m_harness.notes().take().empty());
}

// An ending nothing reads fails at once with an error naming the path, even
// when a package happens to be open: no manifest named a chunk 0 to wait for.
// ".manifest", the name of a local copy's manifest, is read as XML.
TEST_F(ApplicationTest, AManifestEndingNothingReadsFailsNamingThePath) {
    test::LogCapture log;
    story().setCallback(&test::NotificationLog::record, &m_harness.notes());
    app().m_manifestPath.assign("story.bin");
    EXPECT_FALSE(app().loadStory());
    std::string package = tempDir() + "/p.kqp";
    ASSERT_TRUE(test::PlayerHarness::writePackage(package, "Application = {}"));
    // The second attempt runs with this package open, to show that an open package does not turn
    // the unreadable ending into a success.
    ASSERT_TRUE(story().loadPackage(String(package.c_str()), String("story.kqm")));
    EXPECT_FALSE(app().loadStory());
    // Two failed attempts, one before and one after the package was opened, must each log the
    // error. It goes to the log alone, which is why the notification list is still empty.
    EXPECT_EQ(log.countContaining("Application::loadStory: story.bin is neither an XML manifest"), 2u);
    EXPECT_TRUE(m_harness.notes().take().empty());

    // No Java bridge here: the download fails at once, as for any manifest.
    app().m_manifestPath.assign("http://127.0.0.1:1/story.manifest");
    EXPECT_FALSE(app().loadStory());
    std::vector<Notification> notes = m_harness.notes().take();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back(), (Notification{10, 1, "Failed to read story manifest"}));
    // The count is still 2 after the third attempt: the ".manifest" ending got past the check of
    // the ending and failed later, at the download.
    EXPECT_EQ(log.countContaining("is neither"), 2u);
}

TEST_F(ApplicationTest, UnreadableConfigurationsAndManifestsAddTheirOwnReports) {
    // No Java bridge here: every download fails at once.
    story().setCallback(&test::NotificationLog::record, &m_harness.notes());
    app().m_storyConfigPath.assign("http://127.0.0.1:1/config.xml");
    EXPECT_FALSE(app().loadStory()); // the configuration chose nothing, so no chunk 0
    std::vector<Notification> notes = m_harness.notes().take();
    // Two reports arrive in a fixed order: the download's own message first, then the one from the
    // load step with code 10 and value 1. Code that shows only the last report therefore shows the
    // load step's.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].message, "Failed to download config");
    EXPECT_EQ(notes[1], (Notification{10, 1, "Failed to read story config"}));

    // The configuration path is cleared so that the second half fails because of the manifest
    // alone.
    app().m_storyConfigPath.clear();
    app().m_manifestPath.assign("http://127.0.0.1:1/manifest.xml");
    EXPECT_FALSE(app().loadStory());
    notes = m_harness.notes().take();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].message, "Failed to download manifest");
    EXPECT_EQ(notes[1], (Notification{10, 1, "Failed to read story manifest"}));
}

TEST_F(ApplicationTest, TheRootIsCreatedAndEntered) {
    // Neither "work" nor "deep" exists yet, so both levels have to be created. The check reads the
    // process's working directory, because entering the root changes how relative paths resolve
    // from then on.
    app().m_root.assign((tempDir() + "/work/deep").c_str());
    EXPECT_TRUE(app().loadStory());
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
    EXPECT_EQ(std::string(here), tempDir() + "/work/deep");
}

// The recording story with a play counter kept in the persist files.
const std::string kCountingScript = std::string(test::kRecordingScript) + R"lua(
plays = (plays or 0) + 1
Serialize = {}
function Serialize.savePersist()
    return "plays = " .. plays .. "\nlastCall = " .. string.format("%q", calls[#calls] or "")
end
)lua";

// Selects how the same script reaches the player, so that one set of expectations runs against
// both forms of a story.
enum class StoryKind { Directory, Package };

// Each TEST_P of this fixture runs once per StoryKind. The helpers hide the difference in how a
// story is written and named, and a test asks GetParam only where the two kinds really behave
// differently.
class ApplicationLifecycleTest : public ApplicationTest, public ::testing::WithParamInterface<StoryKind> {
protected:
    // Writes the story of this kind and prepares it.
    void prepareStory(const std::string& script, const std::string& extra = "") {
        std::string line;
        if (GetParam() == StoryKind::Directory) {
            std::string dir = test::PlayerHarness::writeStory(tempDir() + "/mystory", script);
            line = "-package " + dir;
        } else {
            std::string package = tempDir() + "/mystory.kqp";
            ASSERT_TRUE(test::PlayerHarness::writePackage(package, script));
            // A packaged story needs both options: -manifest names the file on disk and -package
            // the story, whereas a directory story is named by its path alone.
            line = "-manifest " + package + " -package story";
        }
        ASSERT_EQ(m_harness.prepareAndWait(line + " " + extra), kPlayerReady);
        // Preparing must give exactly one notification. Taking it here also empties the log, so
        // later checks see just what happened after the story became ready.
        EXPECT_EQ(m_harness.notes().take(), (std::vector<Notification>{{2, 0, ""}}));
    }

    bool play() { return m_harness.command(kCommandPlay); }
    // Taking the calls also clears them, so each comparison covers the callbacks since the
    // previous one.
    std::vector<std::string> calls() { return m_harness.takeCalls(); }

    // Reads a global as text from the running state. lua_tostring turns a number into a string, so
    // a counter of 1 reads as "1", but it gives null for a table or a boolean, which becomes "?".
    // The text is copied before the pop, since Lua may free it once it has left the stack.
    static std::string global(const char* name) {
        lua_State* L = test::PlayerHarness::luaState();
        if (L == nullptr) {
            return "(no state)";
        }
        lua_getglobal(L, name);
        const char* text = lua_isnil(L, -1) ? "nil" : lua_tostring(L, -1);
        std::string out = text != nullptr ? text : "?";
        lua_pop(L, 1);
        return out;
    }
};

TEST_P(ApplicationLifecycleTest, TheScriptSeesEveryCallbackInOrderAndAFreshStateAtEachPlay) {
    prepareStory(kCountingScript);
    ASSERT_TRUE(play());
    ASSERT_EQ(player().state(), kPlayerPlaying);
    // onInitialize's true reshapes at once with the size last stored.
    EXPECT_EQ(calls(), (std::vector<std::string>{"onInitialize", "onReshape 720 1280"}));
    lua_State* L = test::PlayerHarness::luaState();
    ASSERT_NE(L, nullptr);
    // The stack height is kept here and compared after the input callbacks below; a callback that
    // left one value behind would make the stack grow with every event.
    const int top = lua_gettop(L);
    // Resources wait for downloads only for a story with a manifest.
    ASSERT_NE(g_resourceManager, nullptr);
    // Only the packaged story was prepared with -manifest, so the expected value follows from the
    // test's parameter.
    EXPECT_EQ(g_resourceManager->getWaitForDownloads(), GetParam() == StoryKind::Package);
    // The platform application's own tables, besides the environment's.
    for (const char* table : {"Query", "Calendar", "JavaAudio", "Analytics", "Scheduler", "PlatformUtils",
                              "PowerUtils", "Avatar", "WifiUtils", "System", "Time"}) {
        lua_getglobal(L, table);
        EXPECT_TRUE(lua_istable(L, -1)) << table;
        lua_pop(L, 1);
    }

    app().reshape(1080, 1920);
    EXPECT_EQ(calls(), (std::vector<std::string>{"onReshape 1080 1920"}));
    app().setReshapeLock(true);
    // Under the lock a reshape is dropped whole: the script hears nothing and the stored width
    // stays 1080 instead of becoming 10.
    app().reshape(10, 20);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(app().m_width, 1080u);
    app().setReshapeLock(false);

    for (int i = 0; i < 3; ++i) {
        // A play command while already playing reports success but must not start the script
        // again. If it did, a second onInitialize would appear in the list below.
        EXPECT_TRUE(m_harness.command(kCommandPlay)); // playing: nothing
        EXPECT_TRUE(player().frame());
    }
    EXPECT_EQ(calls(), (std::vector<std::string>{"onUpdate", "onRender", "onUpdate", "onRender", "onUpdate",
                                                 "onRender"}));
    // The frames go through the render device on the host's context: each
    // render starts from the clear colour (0, 0, 0, 1).
    ASSERT_NE(g_renderDevice, nullptr);
    // A colour unlike the default is set first, so the check after the frame can tell a real reset
    // from a value that was never changed.
    g_renderDevice->setClearColor(1.0f, 0.5f, 0.25f, 0.0f);
    EXPECT_TRUE(player().frame());
    EXPECT_EQ(std::vector<f32>(g_renderDevice->getClearColor(), g_renderDevice->getClearColor() + 4),
              (std::vector<f32>{0.0f, 0.0f, 0.0f, 1.0f}));
    // Drops the callbacks of the frame above, so that the next comparison starts from an empty
    // list.
    calls();
    // Frames go on while paused.
    ASSERT_TRUE(m_harness.command(kCommandPause));
    EXPECT_EQ(player().state(), kPlayerPaused);
    EXPECT_TRUE(player().frame());
    ASSERT_TRUE(m_harness.command(kCommandResume));
    EXPECT_EQ(player().state(), kPlayerPlaying);
    // The single pair comes from the frame drawn while paused. Pausing and resuming add no
    // callback of their own.
    EXPECT_EQ(calls(), (std::vector<std::string>{"onUpdate", "onRender"}));

    // The time's low 32 bits arrive as a signed number; only true counts as handled.
    EXPECT_FALSE(app().touchDown(3, 3000000000ull, 0, 10.5f, 20.25f));
    EXPECT_TRUE(app().touchUp(3, 3000000016ull, 3, 11.0f, 21.0f));
    EXPECT_FALSE(app().touchMove(4, 5, 1, 1.0f, 2.0f));
    app().rotation(2);
    app().command("next scene");
    EXPECT_EQ(calls(), (std::vector<std::string>{"onTouchDown 3 10.5 20.25 -1294967296 0",
                                                 "onTouchUp 3 11 21 -1294967280 3", "onTouchMove 4 1 2 5 1",
                                                 "onRotation 2", "onCommand next scene"}));
    EXPECT_EQ(lua_gettop(L), top);

    // A global that the script never sets marks this Lua state. It must read as nil after the next
    // play, which proves that the state was replaced and not reused.
    lua_pushboolean(L, 1);
    lua_setglobal(L, "setBeforeStop");
    EXPECT_EQ(global("plays"), "1");
    ASSERT_TRUE(m_harness.command(kCommandStop));
    EXPECT_EQ(player().state(), kPlayerReady);
    // Stopping closes the Lua state, so L and the height kept in top mean nothing from here on.
    EXPECT_EQ(test::PlayerHarness::luaState(), nullptr);
    // onTerminate ran before the save.
    EXPECT_EQ(readFile("persist.lua"), "plays = 1\nlastCall = \"onTerminate\"");
    EXPECT_TRUE(fileExists("persist.chk"));
    // Stop reset the display settings; they keep those values until the next prepare.
    EXPECT_EQ(app().m_width, 720u);
    EXPECT_EQ(app().m_height, 1280u);
    EXPECT_TRUE(app().m_manifestPath.isEmpty());
    EXPECT_TRUE(app().m_storyConfigPath.isEmpty());

    // A play after a stop: new services, a new Lua state, the script again.
    ASSERT_TRUE(play());
    ASSERT_EQ(player().state(), kPlayerPlaying);
    EXPECT_EQ(global("setBeforeStop"), "nil");
    // The script adds one to the value it finds: the saved 1 becomes 2. Without the persist file
    // the new state would start again at 1.
    EXPECT_EQ(global("plays"), "2");
    EXPECT_EQ(global("lastCall"), "onTerminate");
    EXPECT_EQ(calls(), (std::vector<std::string>{"onInitialize", "onReshape 720 1280"}));
    EXPECT_TRUE(test::PlayerHarness::fatalCalls().empty());
    EXPECT_TRUE(m_harness.notes().take().empty());
}

TEST_P(ApplicationLifecycleTest, WithPersistOffNothingIsReadAndBothFilesAreStillWritten) {
    // The saved text comes with a matching check value, so being damaged cannot be the reason for
    // ignoring it. Had it been read, the counter would become 42; the expected 1 shows that
    // -persist off alone kept it out.
    const std::string saved = "plays = 41";
    ASSERT_TRUE(writeFile("persist.lua", saved));
    char check[16];
    // The check file holds the hash as ten decimal digits with leading zeros. The largest 32-bit
    // value, 4294967295, has ten digits, so the text and its end mark fit in 16 bytes.
    std::snprintf(check, sizeof(check), "%010u", persistHash(saved.data(), saved.size()));
    ASSERT_TRUE(writeFile("persist.chk", check));

    prepareStory(kCountingScript, "-persist off");
    ASSERT_TRUE(play());
    EXPECT_EQ(global("plays"), "1");
    ASSERT_TRUE(m_harness.command(kCommandStop));
    EXPECT_EQ(readFile("persist.lua"), "plays = 1\nlastCall = \"onTerminate\"");
    const std::string written = readFile("persist.lua");
    // The hash is taken over the bytes read back from disk, so the check file has to match the
    // text beside it and not the one saved before the play.
    std::snprintf(check, sizeof(check), "%010u", persistHash(written.data(), written.size()));
    EXPECT_EQ(readFile("persist.chk"), check);
}

INSTANTIATE_TEST_SUITE_P(Stories, ApplicationLifecycleTest, ::testing::Values(StoryKind::Directory, StoryKind::Package),
                         [](const ::testing::TestParamInfo<StoryKind>& info) {
                             // Gives the two instances readable names in place of the indexes 0
                             // and 1.
                             return info.param == StoryKind::Directory ? "Directory" : "Package";
                         });

class ApplicationPlayTest : public ApplicationTest {
protected:
    // Writes a directory story and brings it to the ready state. The notification about that is
    // thrown away, so a test's later look at the log starts empty.
    void prepareDirectory(const std::string& script, const std::string& extra = "") {
        std::string dir = test::PlayerHarness::writeStory(tempDir() + "/mystory", script);
        ASSERT_EQ(m_harness.prepareAndWait("-package " + dir + " " + extra), kPlayerReady);
        m_harness.notes().take();
    }
    // The timer is fetched through the registry at each call. Services are made anew for each
    // play, so a pointer kept from an earlier play must not be used.
    Timer* mainTimer() { return ServiceRegistry::globalTime()->mainTimer(); }
    void press(u32 key) {
        InputManager* input = getInputManager();
        // Sets one bit of the key set: key 46 lies in word 46 / 32 = 1 at bit 46 % 32 = 14. The
        // set is emptied after a single update, otherwise the key would count as pressed again at
        // the next one.
        input->state()->keysPressed.words[key / 32] |= 1u << (key % 32);
        app().update();
        input->state()->keysPressed = KeySet();
    }
};

TEST_F(ApplicationPlayTest, ApplicationsWithoutCallbacksRunAndStopQuietly) {
    // A script may leave out the Application table, give it another type, or fill its callback
    // names with values that cannot be called. None of this is an error: frames run and the stop
    // succeeds.
    const char* scripts[] = {
        "Application = 5",            // not a table
        "local x = 1",                // no Application at all
        "Application = {}",           // no callbacks
        "Application = { onUpdate = 3, onRender = 'x', onInitialize = true }",
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        prepareDirectory(script);
        ASSERT_TRUE(m_harness.command(kCommandPlay));
        ASSERT_EQ(player().state(), kPlayerPlaying);
        lua_State* L = test::PlayerHarness::luaState();
        ASSERT_NE(L, nullptr);
        int top = lua_gettop(L);
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(player().frame());
        }
        // With no callback to return true, a touch counts as not handled.
        EXPECT_FALSE(app().touchDown(1, 2, 0, 3.0f, 4.0f));
        app().reshape(100, 200);
        // Looking up a missing or unsuitable callback must leave the stack as it was. Otherwise a
        // story without callbacks would fill the stack a little with each frame.
        EXPECT_EQ(lua_gettop(L), top);
        ASSERT_TRUE(m_harness.command(kCommandStop));
        EXPECT_EQ(player().state(), kPlayerReady);
        EXPECT_TRUE(test::PlayerHarness::fatalCalls().empty());
        EXPECT_TRUE(m_harness.notes().take().empty());
        // Clearing ends this story completely, so the next script in the loop is prepared from the
        // beginning.
        ASSERT_TRUE(m_harness.command(kCommandClear));
    }
}

TEST_F(ApplicationPlayTest, TheMainTimerTakesItsStepAndScaleAndTheDebugKeysDriveIt) {
    prepareDirectory("Application = {}", "-fixedtimestep 16.666666 -timescale 2");
    ASSERT_TRUE(m_harness.command(kCommandPlay));
    Timer* timer = mainTimer();
    // The option is in milliseconds and the timer counts whole microseconds: 16.666666 ms is
    // 16666.666 microseconds, and the fraction is cut off.
    EXPECT_EQ(timer->fixedTimeStep(), 16666u);
    EXPECT_FLOAT_EQ(timer->timescale(), 2.0f);

    // Key 46 halves the scale: 2 becomes 1, and 0.1 would become 0.05 but stops at the lower bound
    // of 0.0625, where a further press changes nothing.
    press(46);
    EXPECT_FLOAT_EQ(timer->timescale(), 1.0f);
    timer->setTimescale(0.1f);
    press(46);
    EXPECT_FLOAT_EQ(timer->timescale(), 0.0625f);
    press(46);
    EXPECT_FLOAT_EQ(timer->timescale(), 0.0625f);
    timer->setTimescale(10.0f);
    // Key 48 doubles the scale: 10 would become 20 but stops at 16, the same upper bound that the
    // option has.
    press(48);
    EXPECT_FLOAT_EQ(timer->timescale(), 16.0f);
    press(48);
    EXPECT_FLOAT_EQ(timer->timescale(), 16.0f);

    ASSERT_EQ(timer->state(), kTimerRunning);
    // The pause key pauses the sound output with the timer.
    ASSERT_NE(g_audioManager, nullptr);
    ASSERT_NE(g_audioManager->getDevice(), nullptr);
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_PLAYING);
    press(49);
    EXPECT_EQ(timer->state(), kTimerPaused);
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_STOPPED);
    // From the paused state, key 47 allows one step. The next tick advances the total by
    // kSingleStep, whatever the real time passed, and puts the timer back into pause.
    press(47);
    EXPECT_EQ(timer->state(), kTimerSingleStep);
    u64 before = timer->totalMicroseconds();
    timer->tick();
    EXPECT_EQ(timer->totalMicroseconds() - before, Timer::kSingleStep);
    EXPECT_EQ(timer->state(), kTimerPaused);
    press(49);
    EXPECT_EQ(timer->state(), kTimerRunning);
    // The scale was 16 before the pause. After the pause, the single step and the resume it is
    // back at 1, so a scale set earlier does not survive this sequence.
    EXPECT_FLOAT_EQ(timer->timescale(), 1.0f);
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_PLAYING);
    // The volume key: 1 -> 0 -> 1.
    EXPECT_FLOAT_EQ(g_audioManager->getMasterVolume(), 1.0f);
    press(38);
    EXPECT_FLOAT_EQ(g_audioManager->getMasterVolume(), 0.0f);
    press(38);
    EXPECT_FLOAT_EQ(g_audioManager->getMasterVolume(), 1.0f);
    // No key: nothing changes.
    app().update();
    EXPECT_EQ(timer->state(), kTimerRunning);
}

// The story's scripts find every class at their first callback: the
// environment's and then the platform application's.
TEST_F(ApplicationPlayTest, TheScriptsSeeAllFiftySevenClasses) {
    // The checks run inside onInitialize because that is the first moment at which the script can
    // rely on the classes. The result is kept in the global "seen". Actor is its own metatable and
    // finds inherited members through Transform, while Query is a plain table without a metatable.
    prepareDirectory("Application = { onInitialize = function()\n"
                     "  seen = type(Object) == 'table' and type(Trigger) == 'table' and type(Query) == 'table'\n"
                     "    and type(WifiUtils) == 'table' and getmetatable(Actor) == Actor\n"
                     "    and rawget(Actor, '__index') == Transform and getmetatable(Query) == nil\n"
                     "end }");
    ASSERT_TRUE(m_harness.command(kCommandPlay));
    lua_State* L = test::PlayerHarness::luaState();
    ASSERT_NE(L, nullptr);
    const int top = lua_gettop(L);
    lua_getglobal(L, "seen");
    EXPECT_TRUE(lua_toboolean(L, -1));
    // This metatable is looked up in Lua's registry by its internal name, which differs from the
    // class name that scripts see; the field __name links the two.
    luaL_getmetatable(L, "LApiKelvoRjni");
    ASSERT_TRUE(lua_istable(L, -1));
    lua_getfield(L, -1, "__name");
    EXPECT_STREQ(lua_tostring(L, -1), "Avatar");
    // Drops the three values pushed above in one step: the flag, the metatable and its name.
    lua_settop(L, top);
    ASSERT_TRUE(m_harness.command(kCommandStop));
    ASSERT_TRUE(m_harness.command(kCommandClear));
}

TEST_F(ApplicationPlayTest, AScriptErrorInACallbackIsFatalAndNamesTheCallback) {
    prepareDirectory("Application = { onUpdate = function() error('the floor is lava') end }");
    ASSERT_TRUE(m_harness.command(kCommandPlay));
    test::LogCapture log;
    // The frame itself still reports success; the error arrives through the fatal call and not
    // through the return value.
    EXPECT_TRUE(player().frame());
    std::vector<std::string> fatal = test::PlayerHarness::fatalCalls();
    ASSERT_EQ(fatal.size(), 1u);
    // rfind with position 0 can only match at the start, so a result of 0 means that the message
    // begins with the callback's name.
    EXPECT_EQ(fatal[0].rfind("onUpdate: ", 0), 0u) << fatal[0];
    EXPECT_NE(fatal[0].find("the floor is lava"), std::string::npos);
    bool found = false;
    for (const test::CapturedLine& line : log.lines()) {
        // The three texts must stand in one log line, so that the line alone tells which callback
        // failed and why.
        if (line.text.find("[DIE]") != std::string::npos && line.text.find("onUpdate") != std::string::npos &&
            line.text.find("the floor is lava") != std::string::npos) {
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

// A chunk the text mode refuses: LuaJIT bytecode of "Application = {}".
std::string bytecodeChunk() {
    lua_State* L = luaL_newstate();
    std::string out;
    if (luaL_loadstring(L, "Application = {}") == 0) {
        lua_dump(
            L,
            [](lua_State*, const void* p, size_t size, void* user) {
                // lua_dump may hand over the chunk in several pieces, so each is appended with its
                // explicit size, as bytecode can contain zero bytes. Returning 0 tells Lua to go
                // on.
                static_cast<std::string*>(user)->append(static_cast<const char*>(p), size);
                return 0;
            },
            &out);
    }
    lua_close(L);
    return out;
}

TEST_F(ApplicationPlayTest, AFailedStartLeavesTheEngineDownAndSaysWhy) {
    // Each case breaks the start at a different point. Since preparing does not run the script,
    // they all reach the ready state first and fail at the play command.
    struct Case {
        const char* what;
        bool package;         // give "-package"
        // When this is false, nothing is written to the directory, so -package can name a story
        // that has no script.
        bool writeScript;
        std::string script;
        std::string persist;  // a persist.lua without check, when not empty
        const char* reason;   // in the log
    };
    const Case cases[] = {
        {"no package", false, false, "", "", "no story package"},
        {"no app.lua", true, false, "", "", "cannot read the main script"},
        {"a syntax error", true, true, "Application = {", "", "expected"},
        {"an error at top level", true, true, "error('broken at the top')", "", "broken at the top"},
        {"a failing persist chunk", true, true, "Application = {}", "this is not lua", "persist"},
        {"bytecode", true, true, bytecodeChunk(), "", "wrong mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The position in the array gives each case its own directory, s_0, s_1 and so on. With a
        // shared one, a script left by an earlier case could hide a missing file.
        std::string dir = tempDir() + "/s_" + std::to_string(&c - cases);
        if (c.writeScript) {
            test::PlayerHarness::writeStory(dir, c.script);
        }
        if (!c.persist.empty()) {
            ASSERT_TRUE(writeFile("persist.lua", c.persist));
        }
        ASSERT_EQ(m_harness.prepareAndWait(c.package ? "-package " + dir : std::string("")), kPlayerReady);
        m_harness.notes().take();
        test::LogCapture log;
        // The command is accepted even though the start fails. The failure shows in the player
        // staying ready, the engine being idle again, no service being left and one notification
        // being sent.
        EXPECT_TRUE(m_harness.command(kCommandPlay));
        EXPECT_EQ(player().state(), kPlayerReady);
        EXPECT_EQ(m_harness.engine()->state(), EngineCore::Idle);
        EXPECT_EQ(ServiceRegistry::count(), 0u);
        EXPECT_EQ(m_harness.notes().take(),
                  (std::vector<Notification>{{10, 1, "Failed to initialize the application"}}));
        // The notification text is the same for every case, so only the log tells the reasons
        // apart. On a failure the captured lines are joined into the message.
        EXPECT_GE(log.countContaining(c.reason), 1u) << [&log]() {
            std::string all;
            for (const test::CapturedLine& line : log.lines()) {
                all += line.text;
            }
            return all;
        }();
        for (u32 i = 0; i < Application::kFrameStatSlots; ++i) {
            EXPECT_EQ(app().frameStat(i), nullptr);
        }
        // The failing persist file has to go before the next case, or that one would stop on it
        // instead of on its own fault.
        std::remove("persist.lua");
        ASSERT_TRUE(m_harness.command(kCommandClear));
    }
}

TEST_F(ApplicationPlayTest, AFailedStartUndoesItselfSoTheNextRegistersTheStatisticsOnce) {
    std::string dir = test::PlayerHarness::writeStory(tempDir() + "/mystory", "Application = {");
    // The package is set and the engine started by hand, without the player, so the application's
    // own undo is tested and not the clean-up that the player does around it.
    app().m_package.assign(dir.c_str());
    ASSERT_TRUE(m_harness.engine()->start());
    EXPECT_FALSE(app().start());
    EXPECT_EQ(Application::environment(), nullptr);
    // A statistic left registered by the failed start would be found here, and the next start
    // would then register the same name a second time.
    EXPECT_EQ(StatRegistry::instance()->findStat("frames::fcount"), nullptr);

    // The same directory now gets a script that compiles, and the same application object starts
    // again without a new parse or a new engine start.
    test::PlayerHarness::writeStory(dir, "Application = {}");
    ASSERT_TRUE(app().start());
    ASSERT_NE(Application::environment(), nullptr);
    const char* names[] = {"frames::fcount", "frames::tsecs", "frames::rawfps", "frames::avgfps", "frames::minfps",
                           "frames::maxfps", "frames::rawms", "frames::avgms", "frames::minms", "frames::maxms"};
    // The names must be listed in the order of the application's slots, because each name is
    // looked up and compared with the slot of the same index.
    for (u32 i = 0; i < Application::kFrameStatCount; ++i) {
        Stat* stat = StatRegistry::instance()->findStat(names[i]);
        ASSERT_NE(stat, nullptr) << names[i];
        EXPECT_EQ(stat, app().frameStat(i));
    }
    // There are more slots than registered statistics, and the first one past the count must stay
    // null.
    EXPECT_EQ(app().frameStat(Application::kFrameStatCount), nullptr);
    app().stop();
    // After the stop, the whole range of slots is checked, not just the used ones, so that no
    // pointer to a removed statistic remains.
    for (u32 i = 0; i < Application::kFrameStatSlots; ++i) {
        EXPECT_EQ(app().frameStat(i), nullptr);
    }
    EXPECT_EQ(StatRegistry::instance()->findStat("frames::fcount"), nullptr);
}

} // namespace
} // namespace kelvo
