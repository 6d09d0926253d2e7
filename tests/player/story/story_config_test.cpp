/*
 * Turns story configuration documents into a result code and an ordered list of manifest
 * addresses, and checks both against a device described by the process-wide DeviceCaps registry.
 * Each table row fills the registry, builds its XML with the small string helpers and parses it;
 * parse evaluates the filters at once, so the capabilities must be set before it. The results seen
 * here are 0 for success, 5 for a device turned away by whitelist or blacklist, and 6 when no
 * manifest filter matches. The later tests cover evaluating again, the texts that are logged, and
 * the bounds and kinds derived from parameter text.
 */
#include "player/story/story_config.h"

#include "engine/core/log.h"
#include "platform/android/device_caps.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

// One capability value for a case: the slot, its kind and its text.
struct Cap {
    u32 slot;
    u32 kind;
    // Kept as text whatever the kind is, so that one table column serves them all; setCaps
    // converts it.
    const char* value;
};

// Writes into the registry that exists at the moment of the call, so DeviceCaps::create must have
// run before. Slots the list does not name keep what they hold, which right after a create is
// nothing, and several rows depend on such empty slots.
void setCaps(const std::vector<Cap>& caps) {
    DeviceCaps* registry = DeviceCaps::instance();
    for (const Cap& cap : caps) {
        switch (cap.kind) {
        case Capability::Bool:
            // The comparison is exact: "True" or "1" would store false.
            registry->setBool(cap.slot, std::string(cap.value) == "true");
            break;
        case Capability::Int:
            // std::stoi throws for text that is no number or does not fit an int, so a row's value
            // has to stay within 32 bits, down to -2147483648 at the lowest. Only the filter texts
            // in the XML go beyond that.
            registry->setInt(cap.slot, std::stoi(cap.value));
            break;
        case Capability::Float:
            registry->setFloat(cap.slot, std::stof(cap.value));
            break;
        // Capability::Text arrives here, so a row can put the text "8" into a slot that other rows
        // fill with an integer.
        default:
            registry->setString(cap.slot, String(cap.value));
            break;
        }
    }
}

// The arguments are pasted in as markup without escaping, so each must be complete elements or
// empty. An empty one leaves its section present but without filters.
std::string configText(const std::string& whitelist, const std::string& blacklist, const std::string& manifests) {
    return "<StoryConfig><Whitelist>" + whitelist + "</Whitelist><Blacklist>" + blacklist +
           "</Blacklist><Manifests>" + manifests + "</Manifests></StoryConfig>";
}

// A valid configuration with depth levels of elements inside its one manifest filter.
std::string nested(int depth) {
    // The opening and closing tags grow side by side and are joined once at the end, which keeps
    // them balanced: depth 2 gives <a><a></a></a>.
    std::string open;
    std::string close;
    for (int i = 0; i < depth; ++i) {
        open += "<a>";
        close += "</a>";
    }
    // The text is well formed at every depth and has a manifest filter, so when nested(300) is
    // refused, the depth is the only reason left.
    return "<StoryConfig><Manifests><Filter URL=\"x\">" + open + close + "</Filter></Manifests></StoryConfig>";
}

// The address goes into the attribute as written, so a caller that wants an ampersand passes &amp;
// and expects the plain character back from the parser. Empty params give a filter without
// conditions.
std::string manifestFilter(const std::string& url, const std::string& params) {
    return "<Filter URL=\"" + url + "\">" + params + "</Filter>";
}

// Creates a registry for each test and destroys it afterwards, so no capability is carried from
// one test to the next.
class StoryConfigTest : public ::testing::Test {
protected:
    void SetUp() override { DeviceCaps::create(); }
    void TearDown() override { DeviceCaps::destroy(); }
};

// One row: the device, the document and what parse must leave behind. Rows that do not parse still
// state a result of 0 and an empty address list, and both are checked.
struct Case {
    const char* what;
    std::vector<Cap> caps;
    std::string xml;
    // Expected from parse and from isParsed. It is true even for a document that turns the device
    // away, because incompatibility shows in the result and not as a parse failure.
    bool parsed;
    u32 result;
    std::vector<std::string> urls; // the compatible manifests, in order
};

// Whitelist and blacklist decide first whether the device may play at all; then the matching
// manifests are listed. On 2 cores a whitelist Min of 4 gives 5 and an empty list, although
// any.xml alone would match, while Min 2 gives 0 and any.xml. Bounds are inclusive and a missing
// one does not restrict: SDK_INT 28 passes Max 28, 29 does not and ends in 6, and 40 passes a lone
// Min 21.
TEST_F(StoryConfigTest, FiltersChooseTheManifests) {
    // Has no conditions and so matches any device; in the rows that use it, the outcome depends on
    // the whitelist and blacklist alone.
    const std::string any = manifestFilter("any.xml", "");
    // Integer bounds saturate at 32 bits. Min 3000000000 becomes 2147483647, so 2147483646 misses
    // it by one and the result is 6; a wrapped bound would be negative and would match. The kind
    // of the text counts as well: "1" is an integer text and fails against a float slot holding 1,
    // while "1.0" matches. A Match pattern must cover the whole value, and one that is refused or
    // does not compile simply leaves its filter unmatched.
    const std::vector<Case> cases = {
        {"no filters: the manifest without parameters", {}, configText("", "", any), true, 0, {"any.xml"}},
        {"whitelist NUM_CORES >= 4 on 2 cores",
         {{CAP_NUM_CORES, Capability::Int, "2"}},
         configText("<Filter><Param Name=\"NUM_CORES\" Min=\"4\"/></Filter>", "", any),
         true, 5, {}},
        {"whitelist NUM_CORES >= 2 on 2 cores",
         {{CAP_NUM_CORES, Capability::Int, "2"}},
         configText("<Filter><Param Name=\"NUM_CORES\" Min=\"2\"/></Filter>", "", any),
         true, 0, {"any.xml"}},
        {"an empty whitelist filter matches every device",
         {},
         configText("<Filter/>", "", any),
         true, 0, {"any.xml"}},
        {"a matching blacklist filter refuses",
         {{CAP_ANDROID_BUILD_MODEL, Capability::Text, "X1"}},
         configText("", "<Filter><Param Name=\"android.os.Build.MODEL\" Value=\"X1\"/></Filter>", any),
         true, 5, {}},
        {"SDK_INT 28 with only Max 28",
         {{CAP_ANDROID_BUILD_VERSION_SDK_INT, Capability::Int, "28"}},
         configText("", "", manifestFilter("old.xml", "<Param Name=\"android.os.Build.VERSION.SDK_INT\" Max=\"28\"/>")),
         true, 0, {"old.xml"}},
        {"SDK_INT 29 with only Max 28: no manifest for this host",
         {{CAP_ANDROID_BUILD_VERSION_SDK_INT, Capability::Int, "29"}},
         configText("", "", manifestFilter("old.xml", "<Param Name=\"android.os.Build.VERSION.SDK_INT\" Max=\"28\"/>")),
         true, 6, {}},
        {"SDK_INT 40 with only Min 21",
         {{CAP_ANDROID_BUILD_VERSION_SDK_INT, Capability::Int, "40"}},
         configText("", "", manifestFilter("new.xml", "<Param Name=\"android.os.Build.VERSION.SDK_INT\" Min=\"21\"/>")),
         true, 0, {"new.xml"}},
        {"SDK_INT 20 with only Min 21",
         {{CAP_ANDROID_BUILD_VERSION_SDK_INT, Capability::Int, "20"}},
         configText("", "", manifestFilter("new.xml", "<Param Name=\"android.os.Build.VERSION.SDK_INT\" Min=\"21\"/>")),
         true, 6, {}},
        {"a float with only Max matches zero",
         {{CAP_AVAILABLE_RAM, Capability::Float, "0"}},
         configText("", "", manifestFilter("f.xml", "<Param Name=\"AVAILABLE_RAM\" Max=\"1.5\"/>")),
         true, 0, {"f.xml"}},
        {"a float with only Max matches negative values",
         {{CAP_AVAILABLE_RAM, Capability::Float, "-1e30"}},
         configText("", "", manifestFilter("f.xml", "<Param Name=\"AVAILABLE_RAM\" Max=\"1.5\"/>")),
         true, 0, {"f.xml"}},
        {"a float above Max",
         {{CAP_AVAILABLE_RAM, Capability::Float, "2"}},
         configText("", "", manifestFilter("f.xml", "<Param Name=\"AVAILABLE_RAM\" Max=\"1.5\"/>")),
         true, 6, {}},
        {"an integer text against a float capability is invalid",
         {{CAP_CPU_CLOCK_SPEED, Capability::Float, "1"}},
         configText("", "", manifestFilter("f.xml", "<Param Name=\"CPU_CLOCK_SPEED\" Value=\"1\"/>")),
         true, 6, {}},
        {"a float text against a float capability",
         {{CAP_CPU_CLOCK_SPEED, Capability::Float, "1"}},
         configText("", "", manifestFilter("f.xml", "<Param Name=\"CPU_CLOCK_SPEED\" Value=\"1.0\"/>")),
         true, 0, {"f.xml"}},
        {"two matching manifests are both listed, in document order",
         {},
         configText("", "", manifestFilter("first.xml", "") + manifestFilter("second.xml", "")),
         true, 0, {"first.xml", "second.xml"}},
        {"Value true on a true boolean",
         {{CAP_AUDIO_LOW_LATENCY, Capability::Bool, "true"}},
         configText("", "", manifestFilter("b.xml", "<Param Name=\"AUDIO_LOW_LATENCY\" Value=\"true\"/>")),
         true, 0, {"b.xml"}},
        {"Value true on a false boolean",
         {{CAP_AUDIO_LOW_LATENCY, Capability::Bool, "false"}},
         configText("", "", manifestFilter("b.xml", "<Param Name=\"AUDIO_LOW_LATENCY\" Value=\"true\"/>")),
         true, 6, {}},
        {"a Param with only a Name is ignored",
         {},
         configText("", "", manifestFilter("n.xml", "<Param Name=\"NUM_CORES\"/>")),
         true, 0, {"n.xml"}},
        {"Min beyond 32 bits saturates and never matches",
         {{CAP_NUM_CORES, Capability::Int, "2147483646"}},
         configText("", "", manifestFilter("m.xml", "<Param Name=\"NUM_CORES\" Min=\"3000000000\"/>")),
         true, 6, {}},
        {"Max beyond 32 bits saturates and always matches",
         {{CAP_NUM_CORES, Capability::Int, "-2147483648"}},
         configText("", "", manifestFilter("m.xml", "<Param Name=\"NUM_CORES\" Max=\"3000000000\"/>")),
         true, 0, {"m.xml"}},
        {"Min below 32 bits saturates and always matches",
         {{CAP_NUM_CORES, Capability::Int, "-2147483648"}},
         configText("", "", manifestFilter("m.xml", "<Param Name=\"NUM_CORES\" Min=\"-99999999999999999999\"/>")),
         true, 0, {"m.xml"}},
        {"mixed kinds make a parameter invalid",
         {{CAP_NUM_CORES, Capability::Int, "2"}},
         configText("", "", manifestFilter("m.xml", "<Param Name=\"NUM_CORES\" Min=\"1\" Max=\"many\"/>")),
         true, 6, {}},
        {"an unknown capability name fails its filter",
         {},
         configText("", "", manifestFilter("u.xml", "<Param Name=\"NUM_CPUS\" Value=\"1\"/>")),
         true, 6, {}},
        {"an empty capability fails its filter",
         {},
         configText("", "", manifestFilter("e.xml", "<Param Name=\"NUM_CORES\" Min=\"1\"/>")),
         true, 6, {}},
        {"graphics slots are empty before play",
         {},
         configText("", "", manifestFilter("g.xml", "<Param Name=\"GRAPHICS_MAX_TEXTURE_SIZE\" Min=\"2048\"/>")),
         true, 6, {}},
        {"a -cap override is text, so a numeric filter on it is invalid",
         {{CAP_NUM_CORES, Capability::Text, "8"}},
         configText("", "", manifestFilter("c.xml", "<Param Name=\"NUM_CORES\" Min=\"4\"/>")),
         true, 6, {}},
        {"a string range compares bytes",
         {{CAP_ANDROID_BUILD_MODEL, Capability::Text, "N10"}},
         configText("", "", manifestFilter("s.xml", "<Param Name=\"android.os.Build.MODEL\" Min=\"M\" Max=\"P\"/>")),
         true, 0, {"s.xml"}},
        {"a string outside its range",
         {{CAP_ANDROID_BUILD_MODEL, Capability::Text, "Q"}},
         configText("", "", manifestFilter("s.xml", "<Param Name=\"android.os.Build.MODEL\" Min=\"M\" Max=\"P\"/>")),
         true, 6, {}},
        {"a later parameter of one name replaces the earlier",
         {{CAP_NUM_CORES, Capability::Int, "2"}},
         configText("", "",
                manifestFilter("d.xml", "<Param Name=\"NUM_CORES\" Min=\"8\"/><Param Name=\"NUM_CORES\" Min=\"1\"/>")),
         true, 0, {"d.xml"}},
        {"Match: the whole model text",
         {{CAP_ANDROID_BUILD_MODEL, Capability::Text, "Pixel 7"}},
         configText("", "", manifestFilter("r.xml", "<Param Name=\"android.os.Build.MODEL\" Match=\"Pixel [0-9]+\"/>")),
         true, 0, {"r.xml"}},
        {"Match: a match inside the text is not enough",
         {{CAP_ANDROID_BUILD_MODEL, Capability::Text, "My Pixel 7 Pro"}},
         configText("", "", manifestFilter("r.xml", "<Param Name=\"android.os.Build.MODEL\" Match=\"Pixel [0-9]+\"/>")),
         true, 6, {}},
        {"Match: the longest alternative covers the whole text",
         {{CAP_ANDROID_BUILD_MODEL, Capability::Text, "ab"}},
         configText("", "", manifestFilter("r.xml", "<Param Name=\"android.os.Build.MODEL\" Match=\"a|ab\"/>")),
         true, 0, {"r.xml"}},
        {"Match: a number's text form",
         {{CAP_NUM_CORES, Capability::Int, "12"}},
         configText("", "", manifestFilter("r.xml", "<Param Name=\"NUM_CORES\" Match=\"[0-9]{2}\"/>")),
         true, 0, {"r.xml"}},
        {"Match: an empty capability never matches",
         {},
         configText("", "", manifestFilter("r.xml", "<Param Name=\"android.os.Build.MODEL\" Match=\".*\"/>")),
         true, 6, {}},
        {"Match: an empty text never matches",
         {{CAP_ANDROID_BUILD_MODEL, Capability::Text, ""}},
         configText("", "", manifestFilter("r.xml", "<Param Name=\"android.os.Build.MODEL\" Match=\".*\"/>")),
         true, 6, {}},
        {"Match: a pattern that does not compile never matches",
         {{CAP_ANDROID_BUILD_MODEL, Capability::Text, "("}},
         configText("", "", manifestFilter("r.xml", "<Param Name=\"android.os.Build.MODEL\" Match=\"(\"/>")),
         true, 6, {}},
        {"Match: counted repetitions",
         {{CAP_ANDROID_BUILD_MODEL, Capability::Text, "SM-G9910"}},
         configText("", "", manifestFilter("r.xml", "<Param Name=\"android.os.Build.MODEL\" Match=\"SM-[A-Z][0-9]{3,4}0\"/>")),
         true, 0, {"r.xml"}},
        {"Match: stacked repetitions are refused before they exhaust memory",
         {{CAP_ANDROID_BUILD_MODEL, Capability::Text, "PPPP"}},
         configText("", "", manifestFilter("r.xml", "<Param Name=\"android.os.Build.MODEL\" Match=\"P" +
                                                        std::string(40, '+') + "\"/>")),
         true, 6, {}},
        {"Match: nested counted repetitions are refused",
         {{CAP_ANDROID_BUILD_MODEL, Capability::Text, "a"}},
         configText("", "", manifestFilter("r.xml", "<Param Name=\"android.os.Build.MODEL\" Match=\"((a{0,99}){99}){99}\"/>")),
         true, 6, {}},
        {"Match: back references are refused",
         {{CAP_ANDROID_BUILD_MODEL, Capability::Text, "aa"}},
         configText("", "", manifestFilter("r.xml", "<Param Name=\"android.os.Build.MODEL\" Match=\"(a)\\1\"/>")),
         true, 6, {}},
        {"Match in a blacklist refuses only the devices it names",
         {{CAP_ANDROID_BUILD_MODEL, Capability::Text, "Good 1"}},
         configText("", "<Filter><Param Name=\"android.os.Build.MODEL\" Match=\"Bad.*\"/></Filter>", any),
         true, 0, {"any.xml"}},
        {"Match in a blacklist that names the device",
         {{CAP_ANDROID_BUILD_MODEL, Capability::Text, "Bad 1"}},
         configText("", "<Filter><Param Name=\"android.os.Build.MODEL\" Match=\"Bad.*\"/></Filter>", any),
         true, 5, {}},
        {"entities are processed",
         {{CAP_ANDROID_BUILD_MODEL, Capability::Text, "A&B"}},
         configText("", "", manifestFilter("a&amp;b.xml", "<Param Name=\"android.os.Build.MODEL\" Value=\"A&amp;B\"/>")),
         true, 0, {"a&b.xml"}},
        {"not XML", {}, "<StoryConfig><Manifests>", false, 0, {}},
        {"another root", {}, "<Config><Manifests><Filter URL=\"a\"/></Manifests></Config>", false, 0, {}},
        {"no manifest filter", {}, configText("<Filter/>", "", ""), false, 0, {}},
        {"nesting deeper than the parser allows", {}, nested(300), false, 0, {}},
    };

    // The rows share one test body, so the fixture's SetUp does not run between them and the loop
    // has to restore the starting state itself.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops what the previous row set. Otherwise the cores given to one row would still be
        // there in the row that expects NUM_CORES to be empty.
        DeviceCaps::destroy();
        DeviceCaps::create();
        setCaps(c.caps);
        // A new object for each row, so the result 0 and the empty list of a failed parse cannot
        // be left over from an earlier document.
        StoryConfig config;
        // Has to exist before parse is called, or the message of a failed parse would be missed.
        test::LogCapture log;
        EXPECT_EQ(config.parse(c.xml.c_str()), c.parsed);
        EXPECT_EQ(config.isParsed(), c.parsed);
        EXPECT_EQ(config.result(), c.result);
        // A wrong count ends the whole test here, so the rows after it do not run.
        ASSERT_EQ(config.manifestCount(), c.urls.size());
        for (u32 i = 0; i < c.urls.size(); ++i) {
            EXPECT_STREQ(config.manifest(i).text(), c.urls[i].c_str());
        }
        // An index one past the end gives an empty text. For two manifests this asks for index 2,
        // for none it asks for index 0.
        EXPECT_STREQ(config.manifest(static_cast<u32>(c.urls.size())).text(), "");
        if (!c.parsed) {
            // Only a lower limit: a failed parse must say something, but how many lines it writes
            // is left open.
            EXPECT_GE(log.countContaining("Story configuration"), 1u);
        }
    }
}

// Takes one object through refusal, evaluating again, a second document and clear, to show what
// each step replaces. An object that has parsed nothing already says "Success", so callers need
// isParsed to tell it from a compatible story.
TEST_F(StoryConfigTest, ResultTextsAndEvaluatingAgain) {
    StoryConfig config;
    EXPECT_STREQ(config.resultText(), "Success");
    DeviceCaps::instance()->setInt(CAP_NUM_CORES, 2);
    // The manifest has no conditions of its own, so only the whitelist stands in the way.
    const std::string fourCores = configText("<Filter><Param Name=\"NUM_CORES\" Min=\"4\"/></Filter>", "",
                                              manifestFilter("a.xml", ""));
    ASSERT_TRUE(config.parse(fourCores.c_str()));
    EXPECT_EQ(config.result(), 5u);
    EXPECT_STREQ(config.resultText(), "Story not compatible with this device");

    // The device changes: evaluating again finds the manifest.
    DeviceCaps::instance()->setInt(CAP_NUM_CORES, 8);
    // Works on the filters kept from the last parse and reads the capabilities anew: 2 cores gave
    // 5, while 8 satisfy Min 4 and give 0, without the XML being passed again.
    config.evaluate();
    EXPECT_EQ(config.result(), 0u);
    EXPECT_STREQ(config.resultText(), "Success");
    EXPECT_STREQ(config.manifest(0).text(), "a.xml");

    // The second document replaces the first one completely. There is no whitelist now, and 8
    // cores exceed the Max of 1 on the only manifest, so the result is 6 and not 5.
    const std::string none = configText("", "", manifestFilter("a.xml", "<Param Name=\"NUM_CORES\" Max=\"1\"/>"));
    ASSERT_TRUE(config.parse(none.c_str()));
    EXPECT_EQ(config.result(), 6u);
    EXPECT_STREQ(config.resultText(), "Update Strevo app to play this story");

    // Brings the result back from 6 to 0 as well, so an old refusal does not outlive its document.
    config.clear();
    EXPECT_FALSE(config.isParsed());
    EXPECT_EQ(config.result(), 0u);
    EXPECT_EQ(config.manifestCount(), 0u);
    config.evaluate(); // nothing parsed: nothing to do
    EXPECT_EQ(config.manifestCount(), 0u);
}

// A missing bound is logged as empty text and not as the extreme value used in comparisons, so
// "max: " is followed directly by the newline.
TEST_F(StoryConfigTest, ParametersLogTheirTextsAndABadPatternIsReported) {
    test::LogCapture log;
    ParamRange range("NUM_CORES", "4", "");
    range.log();
    ParamRegex regex("android.os.Build.MODEL", "Pixel.*");
    regex.log();
    // The capture was already running when both parameters were constructed, so a count of two
    // also shows that constructing valid ones logs nothing.
    ASSERT_EQ(log.count(), 2u);
    EXPECT_EQ(log.lines()[0].text, "Param Range NUM_CORES, min: 4, max: \n");
    EXPECT_EQ(log.lines()[1].text, "Param Regex android.os.Build.MODEL, regex: Pixel.*\n");
    EXPECT_EQ(log.lines()[0].priority, kLogPriorityMessage);

    // Emptied so that the single line counted below belongs to the next constructor alone.
    log.clear();
    // The bracket expression is never closed, so compiling fails. The object still exists
    // afterwards and reports its state through isCompiled instead of throwing.
    ParamRegex broken("android.os.Build.MODEL", "[a-");
    EXPECT_FALSE(broken.isCompiled());
    ASSERT_EQ(log.count(), 1u);
    EXPECT_EQ(log.lines()[0].priority, kLogPriorityError);
}

// A range derives integer and float bounds from the same two texts, whichever of them a comparison
// will need later.
TEST_F(StoryConfigTest, RangeBoundsAndKinds) {
    ParamRange both("NUM_CORES", "2", "8");
    EXPECT_TRUE(both.isValid());
    EXPECT_EQ(both.minInt(), 2);
    EXPECT_EQ(both.maxInt(), 8);

    // The missing minimum becomes the lowest value of each type. For floats that is the largest
    // magnitude with a minus sign, not the smallest positive number, which would shut out zero and
    // negative values.
    ParamRange onlyMax("AVAILABLE_RAM", "", "1.5");
    EXPECT_EQ(onlyMax.minInt(), INT32_MIN);
    EXPECT_EQ(onlyMax.minFloat(), -3.4028235e38f);
    EXPECT_EQ(onlyMax.maxFloat(), 1.5f);

    // The mirror image: a missing maximum becomes the highest value of each type.
    ParamRange onlyMin("NUM_CORES", "-7", "");
    EXPECT_EQ(onlyMin.maxInt(), INT32_MAX);
    EXPECT_EQ(onlyMin.maxFloat(), 3.4028235e38f);

    // Boolean texts turn into numbers, with true as 1 and 1.0, so the same bounds can serve a
    // boolean capability.
    ParamRange flag("AUDIO_LOW_LATENCY", "true", "true");
    EXPECT_TRUE(flag.isValid());
    EXPECT_EQ(flag.minInt(), 1);
    EXPECT_EQ(flag.maxFloat(), 1.0f);

    // Both texts lie about 850 million outside the 32-bit range. They are clamped to its ends and
    // the range stays valid.
    ParamRange huge("NUM_CORES", "-3000000000", "3000000000");
    EXPECT_TRUE(huge.isValid());
    EXPECT_EQ(huge.minInt(), INT32_MIN);
    EXPECT_EQ(huge.maxInt(), INT32_MAX);

    // Without any bound there is nothing to compare with, so the range is not valid.
    ParamRange neither("NUM_CORES", "", "");
    EXPECT_FALSE(neither.isValid());

    // The kind follows from the shape of the text and not from its size: a run of nines far beyond
    // 32 bits is still an integer. One stray character, even a trailing space, makes it a string,
    // and so does a sign without digits. The boolean words are case sensitive.
    const struct {
        const char* text;
        u32 kind;
    } kinds[] = {
        {"", kTextEmpty},        {"12", kTextInt},          {"-4", kTextInt},      {"+4", kTextInt},
        {"99999999999999999999", kTextInt},                 {"1.0", kTextFloat},   {".5", kTextFloat},
        {"-1e3", kTextFloat},    {"1x", kTextString},       {"-", kTextString},    {"true", kTextBool},
        {"false", kTextBool},    {"True", kTextString},     {"Pixel", kTextString}, {"12 ", kTextString},
    };
    for (const auto& k : kinds) {
        EXPECT_EQ(textKind(k.text), k.kind) << k.text;
    }
    // A null pointer is classified like empty text.
    EXPECT_EQ(textKind(nullptr), kTextEmpty);
}

} // namespace
} // namespace kelvo
