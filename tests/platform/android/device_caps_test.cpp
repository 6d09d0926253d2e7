/*
 * Exercises a process-wide table of 54 device capability slots, each either empty or holding one
 * typed value. Values enter through the typed setters or through "-cap NAME=VALUE" option text,
 * which is stored as strings. The typed readers then return the slot's value, convert it where the
 * kind allows, or fall back to the caller's default. Because the table is a single shared
 * instance, the fixture creates it before each of its tests and destroys it afterwards, so each
 * begins with empty slots.
 */
#include "platform/android/device_caps.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kelvo {
namespace {

class DeviceCapsTest : public ::testing::Test {
protected:
    void SetUp() override {
        DeviceCaps::create();
        m_caps = DeviceCaps::instance();
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use m_caps
        // without checking it again.
        ASSERT_NE(m_caps, nullptr);
    }
    void TearDown() override { DeviceCaps::destroy(); }

    // The "<empty>" marker keeps an unfilled slot apart from one that holds an empty string.
    std::string text(u32 index) const {
        const Capability* cap = m_caps->get(index);
        return cap != nullptr ? cap->toString().text() : "<empty>";
    }

    DeviceCaps* m_caps = nullptr;
};

// Uses plain TEST because it has to begin with no instance. A second create() keeps the existing
// table, shown by the 8 that survives it, and destroy() may be called when nothing exists.
TEST(DeviceCapsLifetimeTest, NothingBeforeCreateAndOneInstanceAfter) {
    EXPECT_EQ(DeviceCaps::instance(), nullptr);
    applyCapOptions("-cap NUM_CORES=2"); // nothing to apply to
    EXPECT_EQ(DeviceCaps::instance(), nullptr);
    DeviceCaps::create();
    DeviceCaps* caps = DeviceCaps::instance();
    ASSERT_NE(caps, nullptr);
    caps->setInt(CAP_NUM_CORES, 8);
    DeviceCaps::create();
    EXPECT_EQ(DeviceCaps::instance(), caps);
    EXPECT_EQ(caps->getInt(CAP_NUM_CORES, 0), 8);
    DeviceCaps::destroy();
    EXPECT_EQ(DeviceCaps::instance(), nullptr);
    DeviceCaps::destroy();
}

TEST(DeviceCapsNamesTest, IndexOfIsCaseSensitive) {
    EXPECT_EQ(DeviceCaps::indexOf("NUM_CORES"), 37u);
    // The not-found answer is far past the last slot, so passing it on as an index is refused by
    // the setters and readers, as the loop over bad indices below checks.
    EXPECT_EQ(DeviceCaps::indexOf("num_cores"), 0xFFFFFFFFu);
    EXPECT_EQ(DeviceCaps::indexOf(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(DeviceCaps::indexOf("GRAPHICS_LAYER_VERSION"), 0u);
    EXPECT_EQ(DeviceCaps::indexOf("android.os.Build.MODEL"), 42u);
    EXPECT_EQ(DeviceCaps::indexOf("ANDROID_APK_VERSION_NAME"), 53u);
    // Every slot's name leads back to its slot.
    for (u32 i = 0; i < DeviceCaps::kCount; ++i) {
        EXPECT_EQ(DeviceCaps::indexOf(DeviceCaps::nameOf(i)), i);
    }
    EXPECT_EQ(DeviceCaps::nameOf(54), nullptr);
}

TEST_F(DeviceCapsTest, SetsReplaceWhateverKindWasThere) {
    EXPECT_FALSE(m_caps->has(CAP_NUM_CORES));
    m_caps->setString(CAP_NUM_CORES, String("four"));
    m_caps->setInt(CAP_NUM_CORES, 4);
    EXPECT_EQ(m_caps->get(CAP_NUM_CORES)->type(), Capability::Int);
    EXPECT_EQ(text(CAP_NUM_CORES), "4");
    // Floats print with six decimals, so 16.0f reads "16.000000".
    m_caps->setFloat(CAP_CPU_CLOCK_SPEED, 16.0f);
    EXPECT_EQ(text(CAP_CPU_CLOCK_SPEED), "16.000000");
    m_caps->setBool(CAP_AUDIO_LOW_LATENCY, true);
    EXPECT_EQ(text(CAP_AUDIO_LOW_LATENCY), "true");
    m_caps->setBool(CAP_AUDIO_LOW_LATENCY, false);
    EXPECT_EQ(text(CAP_AUDIO_LOW_LATENCY), "false");
    m_caps->setInt(CAP_SENSOR_TYPE, -5);
    EXPECT_EQ(text(CAP_SENSOR_TYPE), "-5");
    // Outside the 54 slots nothing happens.
    for (u32 index : {54u, 1000u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(m_caps->setInt(index, 1));
        EXPECT_FALSE(m_caps->setString(index, String("x")));
        EXPECT_FALSE(m_caps->has(index));
        EXPECT_EQ(m_caps->get(index), nullptr);
        EXPECT_EQ(m_caps->getInt(index, -1), -1);
    }
}

TEST_F(DeviceCapsTest, SetVersionFillsTheVersionSlots) {
    m_caps->setVersion(2, 0, 8, 0, 2, String("v2.0b8p0"));
    EXPECT_EQ(text(CAP_KELVO_VERSION_MAJOR), "2");
    EXPECT_EQ(text(CAP_KELVO_VERSION_MINOR), "0");
    EXPECT_EQ(text(CAP_KELVO_VERSION_BUILD), "8");
    EXPECT_EQ(text(CAP_KELVO_VERSION_PATCH), "0");
    EXPECT_EQ(m_caps->get(CAP_KELVO_VERSION_NAME)->type(), Capability::Text);
    EXPECT_EQ(text(CAP_KELVO_VERSION_NAME), "v2.0b8p0");
    EXPECT_EQ(text(CAP_KELVO_API_LEVEL), "2");
    // Pins the slot numbers: the six version values fill slots 46 to 51, and the checks on 45 and
    // 52 show that neither neighbour is written.
    EXPECT_EQ(CAP_KELVO_VERSION_MAJOR, 46u);
    EXPECT_EQ(CAP_KELVO_API_LEVEL, 51u);
    EXPECT_FALSE(m_caps->has(45));
    EXPECT_FALSE(m_caps->has(52));
}

TEST_F(DeviceCapsTest, CapOptionsStoreStrings) {
    m_caps->setInt(CAP_NUM_CORES, 8);
    applyCapOptions("-cap NUM_CORES=2 -cap android.os.Build.MODEL=X1");
    ASSERT_TRUE(m_caps->has(37));
    EXPECT_EQ(m_caps->get(37)->type(), Capability::Text); // the filters see a string
    EXPECT_EQ(text(37), "2");
    EXPECT_EQ(text(42), "X1");

    // The value ends at a second '=', so "B=C" stores just "B".
    m_caps->parseCapOptions("-cap NUM_CORES=B=C");
    EXPECT_EQ(text(37), "B");
    // The first of two for one name is applied last, so it stays.
    m_caps->parseCapOptions("-cap NUM_CORES=2 -cap NUM_CORES=4");
    EXPECT_EQ(text(37), "2");
    // The option word matches in any letter case, although slot names do not. Quotes keep the
    // space inside one word, and the unrelated -other option is passed over.
    m_caps->parseCapOptions("-CAP \"android.os.Build.BOARD=my board\" -other 1");
    EXPECT_EQ(text(43), "my board");
}

// The four lines cover an unknown name, a missing '=', an empty name and a name in the wrong case.
TEST_F(DeviceCapsTest, BadCapWordsChangeNoSlotAndWarnOnce) {
    test::LogCapture log;
    for (const char* line : {"-cap FOO=1", "-cap NUM_CORES", "-cap =3", "-cap num_cores=1"}) {
        SCOPED_TRACE(line);
        // Cleared for each line so that the count of one belongs to that line alone.
        log.clear();
        m_caps->parseCapOptions(line);
        for (u32 i = 0; i < DeviceCaps::kCount; ++i) {
            EXPECT_FALSE(m_caps->has(i)) << "slot " << i;
        }
        EXPECT_EQ(log.count(), 1u);
        EXPECT_EQ(log.countContaining("ignoring capability override"), 1u);
        EXPECT_EQ(log.lines()[0].priority, 5);
    }
    // A good word beside a bad one still applies.
    m_caps->parseCapOptions("-cap FOO=1 -cap NUM_CORES=3");
    EXPECT_EQ(text(37), "3");
}

TEST_F(DeviceCapsTest, TypedReadersCheckTheKind) {
    struct Case {
        const char* line;
        i32 asInt;
        f32 asFloat;
        bool asBool;
    };
    // Each row gives the line and what the three readers return, with -1, -1.0f and false as
    // defaults. "2.5" is no integer but is a float and non-zero, so true. "99999999999" exceeds 32
    // bits, so only the int reader falls back. "1e40" is beyond the float range and fails all
    // three, as does "2x" with its trailing letter. "TRUE" is accepted by the bool reader alone.
    const Case cases[] = {
        {"-cap NUM_CORES=2", 2, 2.0f, true},
        {"-cap NUM_CORES=two", -1, -1.0f, false},
        {"-cap NUM_CORES=0", 0, 0.0f, false},
        {"-cap NUM_CORES=2.5", -1, 2.5f, true},
        {"-cap NUM_CORES=TRUE", -1, -1.0f, true},
        {"-cap NUM_CORES=99999999999", -1, 99999999999.0f, true},
        {"-cap NUM_CORES=1e40", -1, -1.0f, false},
        {"-cap NUM_CORES=2x", -1, -1.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Every row writes slot 37 again, replacing the previous row's string.
        m_caps->parseCapOptions(c.line);
        EXPECT_EQ(m_caps->getInt(37, -1), c.asInt);
        EXPECT_FLOAT_EQ(m_caps->getFloat(37, -1.0f), c.asFloat);
        EXPECT_EQ(m_caps->getBool(37, false), c.asBool);
        // The string reader hands back the raw text after '=', even where the number readers
        // refused it.
        EXPECT_STREQ(m_caps->getString(37, String("none")).text(), strchr(c.line, '=') + 1);
    }
    // Values set with a type convert less freely than strings: an int can be read as float or bool
    // but not as a string, while a float or a bool cannot be read as an int.
    m_caps->setInt(37, 6);
    EXPECT_EQ(m_caps->getInt(37, -1), 6);
    EXPECT_EQ(m_caps->getFloat(37, -1.0f), 6.0f);
    EXPECT_TRUE(m_caps->getBool(37, false));
    EXPECT_STREQ(m_caps->getString(37, String("none")).text(), "none");
    m_caps->setFloat(38, 1.5f);
    EXPECT_EQ(m_caps->getInt(38, -1), -1);
    EXPECT_EQ(m_caps->getFloat(38, -1.0f), 1.5f);
    m_caps->setBool(34, true);
    EXPECT_TRUE(m_caps->getBool(34, false));
    EXPECT_EQ(m_caps->getInt(34, -1), -1);
    // Empty slots give the reader's default.
    EXPECT_EQ(m_caps->getInt(40, 77), 77);
    EXPECT_TRUE(m_caps->getBool(40, true));
}

} // namespace
} // namespace kelvo
