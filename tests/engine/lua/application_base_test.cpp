/*
 * Exercises the command line and display state of `ApplicationBase` through a subclass with empty
 * hooks. Most tests build an application, feed it a list of words and compare its public fields,
 * either one by one or as a whole `PlatformOptions`. Three things live outside the object and are
 * shared by the whole process: the `g_application` pointer, the image colour mips switch and the
 * `EngineCore` instance. A test that touches one of them has to set it before relying on it, or
 * put it back, so that the order of the tests does not matter.
 */
#include "engine/lua/application_base.h"

#include "engine/core/engine_core.h"
#include "engine/core/string.h"
#include "engine/resource/image_flags.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// The overrides do nothing and report success, so every value the tests read comes from
// `ApplicationBase` itself. `touchDown` and `query` are not overridden, which lets the defaults
// test see the base class answers.
class TestApplication : public ApplicationBase {
public:
    bool start() override { return true; }
    void pause() override {}
    void resume() override {}
    void stop() override {}
    void rotation(u32) override {}
    void update() override {}
    void render() override {}
    bool loadStory() override { return true; }
};

// What a parse of no words leaves: the defaults, with the latitude-longitude
// size taken from the window's as every parse ends.
PlatformOptions parsedDefaults() {
    PlatformOptions options;
    options.m_latlongWidth = options.m_width;
    options.m_latlongHeight = options.m_height;
    return options;
}

// The words are options only, with no program name in front. `parseArgs` is expected to return
// true for every list passed here, malformed values included: bad input shows in the fields, not
// in the result.
void parse(ApplicationBase& app, const std::vector<const char*>& words) {
    EXPECT_TRUE(app.parseArgs(words.data(), static_cast<u32>(words.size())));
}

TEST(ApplicationBaseTest, DefaultsAndTheGlobalPointer) {
    // Holds only while no other application is alive, so a test that leaked one would fail here.
    EXPECT_EQ(g_application, nullptr);
    {
        TestApplication first;
        TestApplication second;
        // The first application made takes the pointer and a second one does not displace it. At
        // the end of the block `second` is destroyed before `first`, and the pointer is null once
        // both are gone.
        EXPECT_EQ(g_application, &first);
        EXPECT_EQ(first.m_windowWidth, 720u);
        EXPECT_EQ(first.m_windowHeight, 1280u);
        EXPECT_EQ(first.m_width, 720u);
        EXPECT_EQ(first.m_height, 1280u);
        EXPECT_EQ(first.m_sampleCount, 1u);
        EXPECT_FLOAT_EQ(first.m_supersampleScale, 1.0f);
        // The flags are numbers holding 0 or 1, so a sum of 2 means both are on, and the sum of 0
        // below means all four are off.
        EXPECT_EQ(first.m_osd + first.m_vsync, 2);
        EXPECT_EQ(first.m_stereo + first.m_displayChosen + first.m_threeSixty + first.m_latlong, 0);
        EXPECT_STREQ(first.m_commonPackagePath.text(), "../../../packages/common");
        EXPECT_STREQ(first.m_storyPackagePath.text(), "../../../packages/story");
        EXPECT_FALSE(first.touchDown(0, 0, 0, 0, 0));
        EXPECT_FALSE(first.query());
    }
    EXPECT_EQ(g_application, nullptr);
}

TEST(ApplicationBaseTest, PlatformOptions) {
    using Check = std::function<void(const TestApplication&)>;
    // One command line and the checks on the application that parsed it. A check sets only the
    // fields its words are about against expected values.
    struct Case {
        std::vector<const char*> words;
        Check check;
    };
    const Case cases[] = {
        {{"-res", "800"},
         [](const TestApplication& a) {
             EXPECT_EQ(a.m_windowWidth, 800u);
             EXPECT_EQ(a.m_width, 800u);
             // With a single number after "-res" only the widths change, and both heights keep
             // their default.
             EXPECT_EQ(a.m_windowHeight, 1280u);
             EXPECT_EQ(a.m_height, 1280u);
             EXPECT_EQ(a.m_latlongWidth, 800u);
         }},
        {{"-res", "640", "480", "-msaa", "4", "-ssaa", "1.5"},
         [](const TestApplication& a) {
             EXPECT_EQ(a.m_height, 480u);
             EXPECT_EQ(a.m_sampleCount, 4u);
             EXPECT_FLOAT_EQ(a.m_supersampleScale, 1.5f);
         }},
        {{"-res", "wide", "-5", "-msaa", "99999999999", "-ssaa", "nan"},
         [](const TestApplication& a) {
             // Text that is no number reads as 0. "-5" is taken as the height word, not as an
             // option, and gives 0 as well.
             EXPECT_EQ(a.m_width, 0u);
             EXPECT_EQ(a.m_height, 0u);
             // Too large a number saturates instead of wrapping: 99999999999 modulo 2^32 would
             // have been 1215752191.
             EXPECT_EQ(a.m_sampleCount, 0xFFFFFFFFu);
             // A NaN left in the field would fail this comparison, since NaN equals nothing.
             EXPECT_FLOAT_EQ(a.m_supersampleScale, 0.0f);
         }},
        {{"-display", "landscape"},
         [](const TestApplication& a) {
             EXPECT_EQ(a.m_orientation, 1u);
             // Landscape swaps the window's size only; the render size below stays 720 by 1280.
             EXPECT_EQ(a.m_windowWidth, 1280u);
             EXPECT_EQ(a.m_windowHeight, 720u);
             EXPECT_EQ(a.m_width, 720u);
             EXPECT_EQ(a.m_height, 1280u);
         }},
        {{"-display", "inv_landscape"}, [](const TestApplication& a) { EXPECT_EQ(a.m_windowWidth, 1280u); }},
        {{"-display", "inv_portrait"},
         [](const TestApplication& a) {
             // Upside-down portrait changes the orientation number but swaps nothing.
             EXPECT_EQ(a.m_orientation, 2u);
             EXPECT_EQ(a.m_windowWidth, 720u);
         }},
        {{"-display", "sideways"}, [](const TestApplication& a) { EXPECT_EQ(a.m_orientation, 0u); }},
        {{"-display"}, [](const TestApplication& a) { EXPECT_EQ(a.m_windowWidth, 720u); }},
        {{"-storyConfig"}, [](const TestApplication& a) { EXPECT_TRUE(a.m_storyConfigPath.isEmpty()); }},
        {{"-manifest"}, [](const TestApplication& a) { EXPECT_TRUE(a.m_manifestPath.isEmpty()); }},
        {{"-dumpinfo"}, [](const TestApplication& a) { EXPECT_TRUE(a.m_dumpInfoPath.isEmpty()); }},
        {{"-storyConfig", "c.xml", "-manifest", "m.kqp", "-dumpinfo", "models", "-webeditor", "e"},
         [](const TestApplication& a) {
             EXPECT_STREQ(a.m_storyConfigPath.text(), "c.xml");
             EXPECT_STREQ(a.m_manifestPath.text(), "m.kqp");
             EXPECT_STREQ(a.m_dumpInfoPath.text(), "models");
             EXPECT_STREQ(a.m_webEditor.text(), "e");
         }},
        {{"-latlong", "-vr"},
         [](const TestApplication& a) {
             // The word after "-latlong" is taken as its size whatever it looks like. "-vr" is
             // therefore consumed and read as 0, which leaves stereo off and the sizes at 0.
             EXPECT_EQ(a.m_latlong, 1);
             EXPECT_EQ(a.m_stereo, 0);
             EXPECT_EQ(a.m_displayChosen, 0);
             EXPECT_EQ(a.m_width, 0u);
             EXPECT_EQ(a.m_windowHeight, 0u);
             EXPECT_EQ(a.m_latlongWidth, 0u);
         }},
        {{"-latlong"},
         [](const TestApplication& a) {
             EXPECT_EQ(a.m_latlong, 1);
             EXPECT_EQ(a.m_latlongWidth, 720u);
             EXPECT_EQ(a.m_latlongHeight, 1280u);
         }},
        {{"-latlong", "512", "2048", "1024", "-360"},
         [](const TestApplication& a) {
             // The first number is the side of a square for window and render size, the next two
             // are the latitude-longitude size. After three numbers the option is complete, so
             // "-360" is read as an option of its own.
             EXPECT_EQ(a.m_windowWidth, 512u);
             EXPECT_EQ(a.m_height, 512u);
             EXPECT_EQ(a.m_latlongWidth, 2048u);
             EXPECT_EQ(a.m_latlongHeight, 1024u);
             EXPECT_EQ(a.m_threeSixty, 1);
         }},
        {{"-pkgpath", "-vr", "-pkgname", "common", "-pkgpath", "c", "-pkgname", "story", "-pkgpath", "s"},
         [](const TestApplication& a) {
             EXPECT_EQ(a.m_stereo, 1); // the first -pkgpath left "-vr" to be read
             // "-pkgname" selects which of the two paths the next "-pkgpath" writes.
             EXPECT_STREQ(a.m_commonPackagePath.text(), "c");
             EXPECT_STREQ(a.m_storyPackagePath.text(), "s");
         }},
        {{"-pkgname", "other", "-pkgpath", "-debug"},
         [](const TestApplication& a) {
             // An unknown package name selects nothing, so "-pkgpath" takes no value and "-debug"
             // is still read as an option.
             EXPECT_EQ(a.m_debug, 1);
             EXPECT_STREQ(a.m_commonPackagePath.text(), "../../../packages/common");
         }},
        {{"-sdk", "/opt/sdk"},
         [](const TestApplication& a) {
             EXPECT_STREQ(a.m_commonPackagePath.text(), "/opt/sdk/packages/common");
             EXPECT_STREQ(a.m_storyPackagePath.text(), "/opt/sdk/packages/story");
         }},
        {{"-osd", "OFF", "-vsync", "off", "-perf", "On"},
         [](const TestApplication& a) {
             // The values "on" and "off" are matched without regard to case.
             EXPECT_EQ(a.m_osd, 0);
             EXPECT_EQ(a.m_vsync, 0);
             EXPECT_EQ(a.m_perf, 1);
         }},
        {{"-stereoscopic", "ON"},
         [](const TestApplication& a) {
             EXPECT_EQ(a.m_stereo, 1);
             EXPECT_EQ(a.m_displayChosen, 1);
         }},
        {{"-vr", "-mono", "unknown", "-osd"},
         [](const TestApplication& a) {
             // The later "-mono" wins over "-vr", yet the display still counts as chosen. The
             // unknown word is passed over, and "-osd" without a value keeps its default.
             EXPECT_EQ(a.m_stereo, 0);
             EXPECT_EQ(a.m_displayChosen, 1);
             EXPECT_EQ(a.m_osd, 1);
         }},
    };
    for (const Case& c : cases) {
        std::string text;
        for (const char* w : c.words) {
            text += std::string(w) + " ";
        }
        // The checks run inside lambdas, so the trace is what tells which command line failed.
        SCOPED_TRACE(text);
        TestApplication app;
        parse(app, c.words);
        c.check(app);
    }
}

TEST(ApplicationBaseTest, ColourMipsTakesTheFirstCharacter) {
    // Only a first character of '0' turns the switch off. "off" starts with 'o' and an empty value
    // has no '0', so both turn it on.
    const std::vector<std::pair<const char*, bool>> cases = {{"1", true}, {"0", false}, {"off", true},
                                                             {"00", false}, {"", true}};
    for (auto [value, on] : cases) {
        // Starts from the opposite value, so a parse that never wrote the switch would fail.
        setImageColourMips(!on);
        TestApplication app;
        parse(app, {"-colormips", value});
        EXPECT_EQ(imageColourMips(), on) << value;
    }
    // Without its value word the flag is the default of every parse: off.
    setImageColourMips(true);
    TestApplication app;
    parse(app, {"-colormips"});
    EXPECT_FALSE(imageColourMips());
}

// A full command line, then an empty one: the second parse leaves exactly the
// defaults, so no option of one prepare reaches the next.
TEST(ApplicationBaseTest, EveryParseStartsFromTheDefaults) {
    TestApplication app;
    parse(app, {"-res", "100", "200", "-msaa", "8", "-ssaa", "2", "-vr", "-debug", "-360", "-latlong", "5",
                "6", "7", "-osd", "off", "-perf", "on", "-vsync", "off", "-display", "landscape",
                "-webeditor", "w", "-sdk", "/sdk", "-storyConfig", "c", "-manifest", "m", "-dumpinfo", "d",
                "-colormips", "1"});
    // Makes sure the first parse really changed something; otherwise the comparison after the
    // empty one would prove nothing.
    EXPECT_FALSE(app.platformOptions() == parsedDefaults());
    // The switch is not part of `PlatformOptions`, so the comparison of options cannot cover it.
    EXPECT_TRUE(imageColourMips());
    parse(app, {});
    EXPECT_TRUE(app.platformOptions() == parsedDefaults());
    EXPECT_FALSE(imageColourMips());

    // The window size the host reported is the window's, not an option: it
    // outlives a prepare, and "-res" overrides it for one prepare only.
    app.windowResized(1920, 1080);
    EXPECT_EQ(app.m_width, 1920u);
    parse(app, {"-res", "10", "20"});
    EXPECT_EQ(app.m_windowWidth, 10u);
    parse(app, {});
    // Only the window fields differ from the defaults: the render size, 1920 wide after the
    // resize, is back at 720 by 1280.
    PlatformOptions expected = parsedDefaults();
    expected.m_windowWidth = 1920;
    expected.m_windowHeight = 1080;
    EXPECT_TRUE(app.platformOptions() == expected);
}

TEST(ApplicationBaseTest, NullWordsAreSkippedAndTheCountIsNeverPassed) {
    TestApplication app;
    // Nulls between an option and its values do not end the option: 800 and 600 still become width
    // and height.
    parse(app, {"-res", nullptr, "800", nullptr, "600"});
    EXPECT_EQ(app.m_width, 800u);
    EXPECT_EQ(app.m_height, 600u);
    parse(app, {nullptr, "-vr", nullptr});
    EXPECT_EQ(app.m_stereo, 1);

    // Only the first two words count: the height word lies past them.
    const char* words[] = {"-res", "800", "600"};
    EXPECT_TRUE(app.parseArgs(words, 2));
    EXPECT_EQ(app.m_width, 800u);
    EXPECT_EQ(app.m_height, 1280u);
    // A null array counts as no words, whatever the count says.
    EXPECT_TRUE(app.parseArgs(nullptr, 5));
    EXPECT_TRUE(app.platformOptions() == parsedDefaults());
}

// GoogleTest wants one fixture class per suite, so a test with a fixture cannot join the plain
// `ApplicationBaseTest` suite.
class ApplicationStatsTest : public test::TempDirTest {};

TEST_F(ApplicationStatsTest, StatsNeedTheEngineObject) {
    TestApplication app;
    parse(app, {"-stats", "on"}); // no engine object: consumed, nothing set
    EngineCore engine;
    EngineCore::setInstance(&engine);
    parse(app, {"-stats", "ON"});
    EXPECT_TRUE(engine.statsEnabled());
    // Anything but "on" turns the statistics off, even when they were on before.
    parse(app, {"-stats", "yes"});
    EXPECT_FALSE(engine.statsEnabled());
    // `engine` is a local, so the instance pointer must be cleared before it goes out of scope.
    EngineCore::setInstance(nullptr);
}

TEST(ApplicationBaseTest, ResetKeepsItsSixFieldsAndTheLockBlocksReshape) {
    TestApplication app;
    parse(app, {"-res", "100", "200", "-msaa", "8", "-ssaa", "2", "-vr", "-debug", "-360", "-latlong", "5",
                "-osd", "off", "-display", "landscape", "-manifest", "m", "-storyConfig", "c", "-dumpinfo",
                "d", "-webeditor", "w", "-perf", "on", "-vsync", "off"});
    app.resetDisplaySettings();
    // "-latlong 5" came after "-res 100 200" and made the window 5 by 5, a size the landscape swap
    // leaves as it is.
    EXPECT_EQ(app.m_windowWidth, 5u); // kept
    EXPECT_EQ(app.m_windowHeight, 5u);
    EXPECT_EQ(app.m_sampleCount, 8u);
    EXPECT_FLOAT_EQ(app.m_supersampleScale, 2.0f);
    EXPECT_EQ(app.m_displayChosen, 1);
    EXPECT_EQ(app.m_debug, 1);
    EXPECT_EQ(app.m_width, 720u); // reset
    EXPECT_EQ(app.m_height, 1280u);
    // The reset leaves 0 here, unlike a parse, which fills in the render size.
    EXPECT_EQ(app.m_latlongWidth + app.m_latlongHeight, 0u);
    EXPECT_EQ(app.m_osd + app.m_vsync, 2);
    EXPECT_EQ(app.m_perf + app.m_stereo + app.m_threeSixty + app.m_latlong, 0);
    EXPECT_EQ(app.m_orientation, 0u);
    EXPECT_TRUE(app.m_manifestPath.isEmpty());
    EXPECT_TRUE(app.m_storyConfigPath.isEmpty());
    EXPECT_TRUE(app.m_dumpInfoPath.isEmpty());
    EXPECT_TRUE(app.m_webEditor.isEmpty());
    // The package paths become empty too, not the default paths a parse leaves.
    EXPECT_TRUE(app.m_commonPackagePath.isEmpty());
    EXPECT_TRUE(app.m_storyPackagePath.isEmpty());

    app.reshape(1080, 1920);
    EXPECT_EQ(app.m_width, 1080u);
    app.setReshapeLock(true);
    EXPECT_TRUE(app.getReshapeLock());
    // While locked the call is dropped without an effect on either dimension.
    app.reshape(10, 10);
    EXPECT_EQ(app.m_width, 1080u);
    EXPECT_EQ(app.m_height, 1920u);
    app.setReshapeLock(false);
    // The height differs from the refused 10, so the check can only pass through this call.
    app.reshape(10, 20);
    EXPECT_EQ(app.m_height, 20u);
}

} // namespace
} // namespace kelvo
