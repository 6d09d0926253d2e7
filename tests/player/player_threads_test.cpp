// The player's state machine with its prepare thread, over plain directory
// stories and packages; a remote package behind a range downloader that never
// answers holds a prepare in "preparing" for as long as a test needs.

#include "engine/audio/audio_manager.h"
#include "platform/linux/opensles_control.h"
#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/core/service.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/local_filesystem.h"
#include "engine/filesystem/package_filesystem.h"
#include "engine/lua/lapplication.h"
#include "engine/resource/resource.h"
#include "engine/resource/resource_factory.h"
#include "platform/android/device_caps.h"
#include "player/player.h"
#include "support/player_harness.h"
#include "support/range_downloader_double.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/zip_fixture.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

using test::Notification;
using Notes = std::vector<Notification>;

// Each test starts with an idle player and a small story on disk. enter() brings the player into a
// wanted state by the commands a host would send, and leave() takes it back to idle, so that one
// test can walk through many states.
class PlayerTest : public test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        m_harness.setUp();
        // An Application table without callbacks is enough to prepare, play and run frames.
        m_story = test::PlayerHarness::writeStory(tempDir() + "/mystory", "Application = {}");
    }
    void TearDown() override {
        // The player goes before the downloader: the package file system is given only a pointer
        // to m_silent, and a waiting prepare may still use it.
        m_harness.tearDown();
        m_silent.reset();
        TempDirTest::TearDown();
    }

    Player& player() { return m_harness.player(); }
    Application& app() { return m_harness.app(); }
    Notes notes() { return m_harness.notes().take(); }
    bool command(u32 sub, u64 payload = 0) { return m_harness.command(sub, payload); }
    std::string storyLine() const { return "-package " + m_story; }

    // A prepare that waits for a package entry nobody sends.
    void prepareForever() {
        m_silent = std::make_unique<test::RangeDownloaderDouble>(std::vector<u8>(64, 0),
                                                                   test::RangeDownloaderDouble::Mode::threaded);
        // Both this and the installation must come before the prepare, whose thread may ask for a
        // range as soon as it starts.
        m_silent->setSilent(true);
        auto* package =
            static_cast<PackageFileSystem*>(FileSystemRegistry::findByType(PackageFileSystem::typeRecord()));
        ASSERT_NE(package, nullptr);
        package->setRangeDownloader(m_silent.get());
        // The address only has to name a remote .kqp, so that the prepare turns to the range
        // downloader; nobody needs to listen there. The call returns while the thread is still at
        // work.
        ASSERT_TRUE(m_harness.prepare("-manifest http://127.0.0.1:9/story.kqp -package story"));
        ASSERT_EQ(player().state(), kPlayerPreparing);
    }

    // Expects an idle player and goes through the states in their order: paused is reached by
    // prepare, play and pause. An ASSERT that fails in here or in prepareForever() leaves just
    // that function; the calling test runs on.
    void enter(PlayerState state) {
        switch (state) {
        case kPlayerIdle:
            // As a host that prepared before: the callback is what a prepare leaves.
            player().storyManager().setCallback(&test::NotificationLog::record, &m_harness.notes());
            break;
        case kPlayerPreparing:
            prepareForever();
            break;
        case kPlayerReady:
        case kPlayerPlaying:
        case kPlayerPaused:
            ASSERT_EQ(m_harness.prepareAndWait(storyLine()), kPlayerReady);
            if (state != kPlayerReady) {
                ASSERT_TRUE(command(kCommandPlay));
                ASSERT_EQ(player().state(), kPlayerPlaying);
            }
            if (state == kPlayerPaused) {
                ASSERT_TRUE(command(kCommandPause));
            }
            break;
        }
        ASSERT_EQ(player().state(), state);
        // What the way here sent is dropped, so a test sees only the notifications of its own
        // command.
        notes();
    }

    // Back to idle with the engine down.
    void leave() {
        // This joins a prepare that still runs, so nothing waits on m_silent by the time it is
        // freed.
        player().clear();
        m_harness.engine()->shutdown();
        m_silent.reset();
        notes();
    }

    test::PlayerHarness m_harness;
    std::string m_story;
    std::unique_ptr<test::RangeDownloaderDouble> m_silent;
};

TEST_F(PlayerTest, EveryCommandInEveryState) {
    const Notification failed{10, 1, "Failed to initialize the application"};
    struct Case {
        PlayerState from;
        u32 sub;
        PlayerState to;
        bool result; // onCommand's
        Notes sent;
    };
    // The result tells whether the command is known, not whether it did anything: a play while
    // idle is true and reports an error, while the unknown command 8 is false and silent. The
    // number in a message is the state the player was in, and stays in.
    const Case cases[] = {
        {kPlayerPreparing, kCommandPrepare, kPlayerPreparing, true, {}},
        {kPlayerReady, kCommandPrepare, kPlayerReady, true, {}},
        {kPlayerPlaying, kCommandPrepare, kPlayerPlaying, true,
         {{10, 1, "Cannot prepare from the current player state (3)"}}},
        {kPlayerPaused, kCommandPrepare, kPlayerPaused, true,
         {{10, 1, "Cannot prepare from the current player state (4)"}}},
        {kPlayerIdle, kCommandPlay, kPlayerIdle, true, {{10, 1, "Cannot play from the current player state (0)"}}},
        {kPlayerPreparing, kCommandPlay, kPlayerPreparing, true,
         {{10, 1, "Cannot play from the current player state (1)"}}},
        {kPlayerReady, kCommandPlay, kPlayerPlaying, true, {}},
        {kPlayerPlaying, kCommandPlay, kPlayerPlaying, true, {}},
        {kPlayerPaused, kCommandPlay, kPlayerPaused, true, {{10, 1, "Cannot play from the current player state (4)"}}},
        {kPlayerIdle, kCommandPause, kPlayerIdle, true, {}},
        {kPlayerReady, kCommandPause, kPlayerReady, true, {}},
        {kPlayerPlaying, kCommandPause, kPlayerPaused, true, {}},
        {kPlayerPaused, kCommandPause, kPlayerPaused, true, {}},
        {kPlayerReady, kCommandResume, kPlayerReady, true, {}},
        {kPlayerPlaying, kCommandResume, kPlayerPlaying, true, {}},
        {kPlayerPaused, kCommandResume, kPlayerPlaying, true, {}},
        {kPlayerIdle, kCommandStop, kPlayerIdle, true, {}},
        {kPlayerPreparing, kCommandStop, kPlayerPreparing, true, {}},
        {kPlayerReady, kCommandStop, kPlayerReady, true, {}},
        {kPlayerPlaying, kCommandStop, kPlayerReady, true, {}},
        {kPlayerPaused, kCommandStop, kPlayerReady, true, {}},
        {kPlayerIdle, kCommandClear, kPlayerIdle, true, {}},
        // The prepare thread ends as a failed prepare before clear forgets the callback.
        {kPlayerPreparing, kCommandClear, kPlayerIdle, true, {failed, {0, 0, ""}}},
        {kPlayerReady, kCommandClear, kPlayerIdle, true, {}},
        {kPlayerPlaying, kCommandClear, kPlayerIdle, true, {}},
        {kPlayerPaused, kCommandClear, kPlayerIdle, true, {}},
        {kPlayerReady, kCommandStereoDisplay, kPlayerReady, true, {}},
        {kPlayerIdle, 8, kPlayerIdle, false, {}},
        {kPlayerPlaying, 8, kPlayerPlaying, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "state " << c.from << ", command " << c.sub);
        enter(c.from);
        bool result;
        if (c.sub == kCommandPrepare) {
            result = m_harness.prepare(storyLine());
        } else {
            result = command(c.sub, c.sub == kCommandStereoDisplay ? 1 : 0);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(player().state(), c.to);
        EXPECT_EQ(notes(), c.sent);
        leave();
    }
}

TEST_F(PlayerTest, PauseStopsTheSoundOutputAndResumeRestartsIt) {
    enter(kPlayerPlaying);
    ASSERT_NE(g_audioManager, nullptr);
    ASSERT_NE(g_audioManager->getDevice(), nullptr);
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_PLAYING);
    // Taken before the pause and compared after the resume, so the two together may clear the
    // queue just once. A clear in both would give two.
    u32 clears = SlesControl::callCount(SlesCall::Clear);
    EXPECT_TRUE(command(kCommandPause));
    EXPECT_EQ(player().state(), kPlayerPaused);
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_STOPPED);
    EXPECT_TRUE(command(kCommandResume));
    EXPECT_EQ(player().state(), kPlayerPlaying);
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_PLAYING);
    EXPECT_EQ(SlesControl::callCount(SlesCall::Clear), clears + 1) << "a fresh ring";
    leave();
}

TEST_F(PlayerTest, CommandsThatDoNothingAnswerFalseInsideThePlayer) {
    enter(kPlayerReady);
    // These answer whether the player did something, unlike onCommand, which answers true for the
    // same commands while ready.
    EXPECT_FALSE(player().pause());
    EXPECT_FALSE(player().resume());
    EXPECT_FALSE(player().stop());
    EXPECT_FALSE(player().frame());
    // A null message is refused, not read.
    EXPECT_FALSE(player().onCommand(nullptr));
    ASSERT_TRUE(player().play());
    EXPECT_TRUE(player().frame());
    EXPECT_TRUE(player().resume()); // playing: nothing to do
}

TEST_F(PlayerTest, TheCommandLineIsSplitAtBlanksAndLosesItsQuotesAfterwards) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    };
    // Quotes do not hold words together: -x "a b" first falls into -x, "a and b", and only then
    // are the quotes dropped. An empty pair of quotes still leaves an empty word.
    const Case cases[] = {
        {"-x \"a b\"", {"-x", "a", "b"}},
        {"  -a\t\t-b  c ", {"-a", "-b", "c"}},
        {"a\"b\"c", {"abc"}},
        {"\"\" x", {"", "x"}},
        {"", {}},
        {"   \t ", {}},
        {nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line != nullptr ? c.line : "(null)");
        Array<String> words;
        EXPECT_EQ(Player::splitCommandLine(c.line, &words), c.words.size());
        std::vector<std::string> got;
        for (u32 i = 0; i < words.count(); ++i) {
            got.push_back(words[i].text());
        }
        EXPECT_EQ(got, c.words);
    }
    // Through a prepare: a quoted path without blanks arrives unquoted.
    ASSERT_EQ(m_harness.prepareAndWait("-package \"" + m_story + "\" -scene \"s\""), kPlayerReady);
    EXPECT_EQ(std::string(app().m_package.text()), m_story);
    EXPECT_STREQ(app().m_scene.text(), "s");
}

TEST_F(PlayerTest, APrepareReportsFromItsOwnThread) {
    // A log of its own, handed over by a payload made here instead of by the harness, shows that
    // callback and user are taken from the payload.
    test::NotificationLog log;
    PreparePayload payload;
    std::string line = storyLine();
    payload.commandLine = line.c_str();
    payload.callback = &test::NotificationLog::record;
    payload.user = &log;
    // The record carries the address of payload, not a copy. That is why a new commandLine further
    // down is enough for the second prepare, with the same record.
    EngineCommandMessage record = makePlayerCommand(kCommandPrepare, payloadWord(&payload));
    ASSERT_TRUE(player().onCommand(&record));
    ASSERT_EQ(m_harness.waitWhilePreparing(), kPlayerReady);
    command(kCommandClear); // joins the thread: its last notification has been sent
    std::vector<Notification> sent = log.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Notification{2, 0, ""}));
    EXPECT_EQ(sent[0].thread, "KL_PLAYER_PREP");

    // A missing local package fails there too, and the player ends idle.
    line = "-manifest " + tempDir() + "/missing.kqp -package story";
    payload.commandLine = line.c_str();
    ASSERT_TRUE(player().onCommand(&record));
    ASSERT_EQ(m_harness.waitWhilePreparing(), kPlayerIdle);
    command(kCommandClear);
    sent = log.take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (Notification{10, 1, "Failed to initialize the application"}));
    EXPECT_EQ(sent[1], (Notification{0, 0, ""}));
    EXPECT_EQ(sent[0].thread, "KL_PLAYER_PREP");
    EXPECT_EQ(sent[1].thread, "KL_PLAYER_PREP");
}

TEST_F(PlayerTest, FailedPreparesAreJoinedByTheNextPrepare) {
    const std::string missing = "-manifest " + tempDir() + "/missing.kqp -package story";
    // No clear between the rounds: the next prepare has to join the finished thread of the one
    // before by itself.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(m_harness.prepareAndWait(missing), kPlayerIdle);
    }
    ASSERT_EQ(m_harness.prepareAndWait(storyLine()), kPlayerReady);
    // The second prepare may start while the first is still sending its last
    // notification; nothing is lost or repeated.
    player().cancelPrepare();
    const Notification failed{10, 1, "Failed to initialize the application"};
    // Two failures with two notifications each and one success make five, in the order of the
    // prepares. The cancel has joined the last thread, so its ready notification is in the log
    // too.
    EXPECT_EQ(notes(), (Notes{failed, {0, 0, ""}, failed, {0, 0, ""}, {2, 0, ""}}));
}

TEST_F(PlayerTest, AFileSystemSelectionThatFailsEndsThePrepareAtOnce) {
    // Without a nested file system there is nothing to stack the story on.
    FileSystemRegistry::destroyAll();
    ASSERT_TRUE(FileSystemRegistry::registerFileSystem(new LocalFileSystem()));
    EXPECT_TRUE(m_harness.prepare(storyLine()));
    // Checked without waiting, because the failure comes within the command itself. The command
    // still answers true, and the list holds the error alone, without the {0, 0} that ends a
    // prepare failing on its thread.
    EXPECT_EQ(player().state(), kPlayerIdle);
    EXPECT_EQ(notes(), (Notes{{10, 1, "Failed to select file system"}}));
}

TEST_F(PlayerTest, CapabilityOverridesOfThePrepareReachTheRegistry) {
    // Pins the index, so that the 37 below surely means this capability.
    ASSERT_EQ(DeviceCaps::indexOf("NUM_CORES"), 37u);
    ASSERT_EQ(m_harness.prepareAndWait("-cap NUM_CORES=2 " + storyLine()), kPlayerReady);
    EXPECT_EQ(DeviceCaps::instance()->getInt(37, 0), 2);
    EXPECT_EQ(std::string(app().m_package.text()), m_story);
}

TEST_F(PlayerTest, ANotificationIsCutAt254Characters) {
    // Without a prepare no callback has been handed over, so it is set by hand.
    player().storyManager().setCallback(&test::NotificationLog::record, &m_harness.notes());
    std::string text(300, 'x');
    // 300 characters go in and the first 254 come out. A null format, as in the next call, gives
    // an empty text.
    player().notify(10, 1, "%s", text.c_str());
    player().notify(4, 0, nullptr);
    Notes sent = notes();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].message, std::string(254, 'x'));
    EXPECT_EQ(sent[1], (Notification{4, 0, ""}));
}

TEST_F(PlayerTest, NotificationsFromTwoThreadsArriveWhole) {
    player().storyManager().setCallback(&test::NotificationLog::record, &m_harness.notes());
    // 200 characters stay under the cut at 254, so a whole message can be compared exactly. Two
    // letters make a mix of both threads visible: it would equal neither string.
    const std::string a(200, 'a');
    const std::string b(200, 'b');
    constexpr int kEach = 500;
    std::thread other([&]() {
        for (int i = 0; i < kEach; ++i) {
            player().notify(10, 1, "%s", a.c_str());
        }
    });
    for (int i = 0; i < kEach; ++i) {
        player().notify(10, 1, "%s", b.c_str());
    }
    other.join();
    Notes sent = notes();
    ASSERT_EQ(sent.size(), 2u * kEach);
    for (const Notification& n : sent) {
        ASSERT_TRUE(n.message == a || n.message == b) << n.message;
    }
}

TEST_F(PlayerTest, ThePairCanBeReplacedWhileTheOtherThreadNotifies) {
    enter(kPlayerReady);
    test::NotificationLog first;
    test::NotificationLog second;
    std::string line = storyLine();
    PreparePayload payloads[2];
    // The payloads differ only in user, so the log a note lands in tells which pair was in force
    // when it was sent.
    payloads[0].commandLine = payloads[1].commandLine = line.c_str();
    payloads[0].callback = payloads[1].callback = &test::NotificationLog::record;
    payloads[0].user = &first;
    payloads[1].user = &second;
    constexpr int kNotes = 2000;
    std::atomic<bool> done{false};
    EngineCommandMessage firstPair = makePlayerCommand(kCommandPrepare, payloadWord(&payloads[0]));
    // The first pair must be in place before the notifier starts, or its first notes would go to
    // the harness's log and be missing from the sum.
    ASSERT_TRUE(player().onCommand(&firstPair));
    std::thread notifier([&]() {
        for (int i = 0; i < kNotes; ++i) {
            player().notify(9, 0, "note %d", i);
        }
        done = true;
    });
    // A prepare while ready changes nothing but the pair.
    for (int i = 0; !done; ++i) {
        EngineCommandMessage record = makePlayerCommand(kCommandPrepare, payloadWord(&payloads[i % 2]));
        ASSERT_TRUE(player().onCommand(&record));
        ASSERT_EQ(player().state(), kPlayerReady);
    }
    notifier.join();
    Notes all = first.take();
    Notes more = second.take();
    // How the notes are shared out depends on timing, so only the sum is fixed: each of the 2000
    // must be in exactly one log.
    all.insert(all.end(), more.begin(), more.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kNotes));
    for (const Notification& n : all) {
        ASSERT_EQ(n.message.rfind("note ", 0), 0u) << n.message;
    }
}

TEST_F(PlayerTest, ClearEndsAPrepareThatWaitsForContent) {
    prepareForever();
    // The prepare thread has asked for the package's ranges: it waits for content now.
    ASSERT_TRUE(test::pollUntil([&] { return m_silent->startCount() > 0; }));
    // Timed from here, when the wait has surely begun. The downloader never answers, so only the
    // clear can end it within the second.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(command(kCommandClear));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(player().state(), kPlayerIdle);
    // A new prepare works after it.
    ASSERT_EQ(m_harness.prepareAndWait(storyLine()), kPlayerReady);
}

TEST_F(PlayerTest, AStartThatFailedDoesNotHoldTheNextPlayBack) {
    // The closing brace is missing, so the script does not parse. The prepare still ends ready,
    // because the script is run only by play.
    test::PlayerHarness::writeStory(m_story, "Application = { onInitialize = function() return true end");
    ASSERT_EQ(m_harness.prepareAndWait(storyLine()), kPlayerReady);
    notes();
    EXPECT_TRUE(command(kCommandPlay));
    EXPECT_EQ(player().state(), kPlayerReady);
    // A failed play leaves the engine idle and the player ready, the state from which play can
    // start again.
    EXPECT_EQ(m_harness.engine()->state(), EngineCore::Idle);
    EXPECT_EQ(notes(), (Notes{{10, 1, "Failed to initialize the application"}}));
    // Fixed on disk, the next play (no new prepare) plays.
    test::PlayerHarness::writeStory(m_story, "Application = { onInitialize = function() return true end }");
    // Ready is enough here: play reads the script from disk again.
    EXPECT_TRUE(command(kCommandPlay));
    EXPECT_EQ(player().state(), kPlayerPlaying);
    EXPECT_TRUE(notes().empty());
    EXPECT_TRUE(player().frame());
}

// A model type that only records the reports it is asked for.
std::vector<std::string> g_reports;

class ReportingModel : public Resource {
public:
    KELVO_DECLARE_TYPE();
    bool load(const char*, u32) override { return false; }
    void unload() override {}
    void writeReport(const char* path) override { g_reports.push_back(path); }
};
// The name is the one whose hash the factory is registered under below; a request for a
// ModelResource then gives this class.
KELVO_DEFINE_TYPE(ReportingModel, "ModelResource", Resource::typeRecord())

class ReportingFactory : public ResourceFactory {
public:
    Resource* create() override { return new ReportingModel(); }
};

TEST_F(PlayerTest, TheModelReportModeWritesOneReportPerModelAndPlaysNothing) {
    // Static because the factory service is given its address and may outlive this function.
    static ReportingFactory factory;
    ASSERT_TRUE(test::writeFileMakingDirs(tempDir() + "/models/a.klm", "a"));
    ASSERT_TRUE(test::writeFileMakingDirs(tempDir() + "/models/deeper/b.klm", "b"));
    ASSERT_TRUE(test::writeFileMakingDirs(tempDir() + "/models/notes.txt", "c"));
    ASSERT_TRUE(test::writeFileMakingDirs(tempDir() + "/other/x.txt", "x"));
    const std::string cases[] = {tempDir() + "/models", tempDir() + "/other"};
    for (const std::string& dir : cases) {
        SCOPED_TRACE(dir);
        g_reports.clear();
        ASSERT_EQ(m_harness.prepareAndWait(storyLine() + " -dumpinfo " + dir), kPlayerReady);
        notes();
        Array<String> listed;
        // The expected names come from the listing itself, since a directory has no fixed order.
        // The last argument takes in deeper/b.klm.
        FileSystemRegistry::getDefault()->listFiles(&listed, dir.c_str(), "klm", true);
        std::vector<std::string> expected;
        for (u32 i = 0; i < listed.count(); ++i) {
            expected.push_back(listed[i].text());
        }
        // Without a .klm file the path given is itself taken as the model, so other/ gets one
        // report under its own name.
        if (expected.empty()) {
            expected.push_back(dir);
        }
        // The test's type stands in the factory service before play makes the rest.
        getResourceFactoryService()->registerFactory(fnv1aHash("ModelResource"), &factory);
        EXPECT_TRUE(command(kCommandPlay));
        EXPECT_EQ(player().state(), kPlayerReady);
        EXPECT_EQ(m_harness.engine()->state(), EngineCore::Idle);
        EXPECT_TRUE(notes().empty());
        EXPECT_EQ(g_reports, expected);
        ASSERT_TRUE(command(kCommandClear));
    }
    // Only the last round is left, as g_reports is cleared at the start of each. It shows that
    // other/ was reported once and that the clear added nothing.
    EXPECT_EQ(g_reports, (std::vector<std::string>{tempDir() + "/other"}));
}

TEST_F(PlayerTest, TheManifestChoiceCopiesTheChosenManifest) {
    const char* two = "<StoryConfig><Manifests><Filter URL=\"first.xml\"/><Filter URL=\"second.xml\"/>"
                      "</Manifests></StoryConfig>";
    // The text returned is a new array that the caller must free with delete[]. Both filters fit,
    // and the first one wins.
    char* chosen = player().getCompatibleManifest(two);
    ASSERT_NE(chosen, nullptr);
    EXPECT_STREQ(chosen, "first.xml");
    delete[] chosen;
    EXPECT_EQ(player().getCompatibleManifest("this is not a configuration"), nullptr);
    EXPECT_EQ(player().getCompatibleManifest("<StoryConfig><Manifests/></StoryConfig>"), nullptr);
    // The whitelist asks for at least 64 cores. The only manifest has no condition of its own, but
    // a device outside the whitelist gets none.
    EXPECT_EQ(player().getCompatibleManifest("<StoryConfig><Whitelist><Filter><Param Name=\"NUM_CORES\" Min=\"64\"/>"
                                             "</Filter></Whitelist><Manifests><Filter URL=\"x.xml\"/></Manifests>"
                                             "</StoryConfig>"),
              nullptr);
    EXPECT_EQ(player().getCompatibleManifest(nullptr), nullptr);
}

TEST_F(PlayerTest, ADownloadThatCannotBeHadAnswersFalse) {
    // No Java bridge in this executable: every download fails.
    DownloadPayload payload;
    payload.url = "http://127.0.0.1:1/story/manifest.xml";
    payload.directory = "copy";
    EXPECT_FALSE(command(kCommandDownloadStory, payloadWord(&payload)));
    payload.isConfig = 1;
    EXPECT_FALSE(command(kCommandDownloadStory, payloadWord(&payload)));
    // A payload word of zero is a null pointer and must be refused without being read.
    EXPECT_FALSE(command(kCommandDownloadStory, 0));
    EXPECT_FALSE(fileExists("copy/story.manifest"));
}

TEST_F(PlayerTest, TheLibraryPlayerJoinsAPrepareWhenItGoes) {
    // The threadsafe style runs the test anew in a fresh process instead of going on in a fork of
    // this one. There std::exit runs the static destructors, the player's among them, while the
    // prepare still waits; a join that hung would keep the child from ending.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child: a prepare that waits for ever, then the process ends; the
    // player's destructor ends the prepare and joins its thread.
    EXPECT_EXIT(
        {
            prepareForever();
            std::exit(player().state() == kPlayerPreparing ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
}

} // namespace
} // namespace kelvo
