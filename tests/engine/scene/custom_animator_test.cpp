/*
 * Checks how a custom animator describes the fields of a plain struct and writes animated values
 * into them by byte offset. TestAnimator registers four fields of Settings, and the tests build
 * typed records and pass them with a property to the static writeProperty. Accepted writes must
 * convert to the field's kind and leave the rest of the struct alone; refused ones must return
 * false and change no byte.
 */
#include "engine/scene/sg_custom_animator.h"

#include "engine/animation/skeletal/skeleton.h"
#include "engine/core/hash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>

namespace kelvo {
namespace {

// Settings as a node would hold them, guarded on both sides.
struct Settings {
    // The two guard words take fixed patterns, so a write that runs off either end of the fields
    // shows up as a changed guard.
    u32 before = 0xAAAAAAAAu;
    f32 range = 1.0f;
    u32 count = 7;
    u8 flag = 3;
    // Fills the gap between the one-byte flag and the next float by name, so no byte is left
    // indeterminate and the memcmp over the whole struct is meaningful.
    u8 pad[3] = {};
    f32 colors[6] = {1, 1, 1, 1, 1, 1};
    u32 after = 0xBBBBBBBBu;
};

class TestAnimator : public SGCustomAnimator {
public:
    TestAnimator() {
        // The order of these calls gives the indices 0 to 3 that the tests pass to getProperty.
        registerProperty("range", offsetof(Settings, range), AnimPropertyKind::f32Value);
        registerProperty("count", offsetof(Settings, count), AnimPropertyKind::u32Value);
        registerProperty("flag", offsetof(Settings, flag), AnimPropertyKind::u8Value);
        // Only the array passes an extent: six floats, 24 bytes, which bounds the element index of
        // a write.
        registerProperty("colors", offsetof(Settings, colors), AnimPropertyKind::f32Value, sizeof(Settings::colors));
    }
};

AnimAttribute record(i32 type, const void* value, u32 size, u32 element = 0) {
    AnimAttribute r;
    r.m_type = type;
    // Copies size bytes whatever the type says, so size must fit in r.value and the caller must
    // keep the two in step.
    std::memcpy(r.value, value, size);
    r.elementIndex = element;
    return r;
}

AnimAttribute real(f32 v, u32 element = 0) { return record(2, &v, 4, element); }

TEST(CustomAnimatorTest, PropertiesKeepRegistrationOrderAndExtents) {
    TestAnimator animator;
    EXPECT_TRUE(TypeRecord::isA(animator.getType(), SGComponent::typeRecord()));
    EXPECT_STREQ(SGCustomAnimator::typeRecord()->name(), "SGCustomAnimator");
    ASSERT_EQ(animator.getNumProperties(), 4u);
    EXPECT_EQ(animator.getProperty(0).nameHash, fnv1aHash("range"));
    EXPECT_EQ(animator.getProperty(2).extent, 1u);
    EXPECT_EQ(animator.getProperty(3).extent, 24u);
    // Compares addresses: the lookup returns the stored property itself, not a copy.
    EXPECT_EQ(animator.findProperty(fnv1aHash("count")), &animator.getProperty(1));
    EXPECT_EQ(animator.findProperty(fnv1aHash("missing")), nullptr);
}

// Scalars are converted to the element kind; nothing lands outside a property.
TEST(CustomAnimatorTest, WritesAreConvertedAndBounded) {
    TestAnimator animator;
    const AnimProperty& range = animator.getProperty(0);
    const AnimProperty& count = animator.getProperty(1);
    const AnimProperty& flag = animator.getProperty(2);
    const AnimProperty& colors = animator.getProperty(3);
    const u32 u300 = 300;
    const i32 minusOne = -1;
    const i32 seven = 7;
    struct Case {
        const AnimProperty* property;
        AnimAttribute value;
        u32 count;
        u8 flag;
        f32 range;
    };
    // Integer targets clamp and truncate: -5.5, NaN and -1 give 0, 1e20 gives the largest u32, 300
    // into a byte gives 255 and 12.9 gives 12. Columns a case does not target hold the defaults 7,
    // 3 and 1.0.
    const Case cases[] = {
        {&count, real(100.0f), 100, 3, 1.0f},
        {&count, real(-5.5f), 0, 3, 1.0f},
        {&count, real(NAN), 0, 3, 1.0f},
        {&count, real(1e20f), 0xFFFFFFFFu, 3, 1.0f},
        {&count, record(1, &minusOne, 4), 0, 3, 1.0f},
        {&flag, record(0, &u300, 4), 7, 255, 1.0f},
        {&flag, real(12.9f), 7, 12, 1.0f},
        {&range, record(1, &seven, 4), 7, 3, 7.0f},
        {&range, record(0, &u300, 4), 7, 3, 300.0f},
    };
    for (const Case& c : cases) {
        Settings s;
        EXPECT_TRUE(SGCustomAnimator::writeProperty(&s, *c.property, c.value));
        EXPECT_EQ(s.count, c.count);
        EXPECT_EQ(s.flag, c.flag);
        EXPECT_EQ(s.range, c.range);
        EXPECT_EQ(s.before, 0xAAAAAAAAu);
        EXPECT_EQ(s.after, 0xBBBBBBBBu);
    }

    const f32 quad[4] = {5, 6, 7, 8};
    const f32 triple[3] = {2, 3, 4};
    const Settings pristine;
    struct Refused {
        const AnimProperty* property;
        AnimAttribute value;
    };
    // An element index counts in units of the value's own size, so a 12-byte value at index 2
    // covers bytes 24 to 36. Index 0xFFFFFFFF is the overflow case: in 32 bits its end, 0xFFFFFFFF
    // * 4 + 4, would wrap to 0 and look in range.
    const Refused refused[] = {
        {&range, record(5, quad, 16)},       // 16 bytes into 4
        {&colors, record(4, triple, 12, 2)}, // ends at 36 of 24
        {&count, record(4, triple, 12)},     // a vector into an integer
        {&range, real(1.0f, 1)},             // the next element is not the property's
        {&colors, real(1.0f, 6)},            // one past the array
        {&colors, real(1.0f, 0xFFFFFFFFu)},
        {&range, record(7, quad, 16)},       // unknown type
        {&range, record(-1, quad, 4)},
    };
    for (const Refused& r : refused) {
        Settings s;
        EXPECT_FALSE(SGCustomAnimator::writeProperty(&s, *r.property, r.value));
        EXPECT_EQ(std::memcmp(&s, &pristine, sizeof s), 0);
    }

    // Element 1 of a three-float value lands 12 bytes in.
    Settings s;
    EXPECT_TRUE(SGCustomAnimator::writeProperty(&s, colors, record(4, triple, 12, 1)));
    EXPECT_EQ(s.colors[0], 1.0f);
    EXPECT_EQ(s.colors[2], 1.0f);
    EXPECT_EQ(s.colors[3], 2.0f);
    EXPECT_EQ(s.colors[5], 4.0f);
    EXPECT_EQ(s.after, 0xBBBBBBBBu);
    EXPECT_FALSE(SGCustomAnimator::writeProperty(nullptr, colors, real(1.0f)));
}

} // namespace
} // namespace kelvo
