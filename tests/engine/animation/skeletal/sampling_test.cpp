// Sampling: the key pair search, each value type, holds, and the clock.
#include "engine/animation/skeletal/animation_instance.h"

#include "anim_writer.h"
#include "engine/resource/anim_resource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelvo {
namespace {

// One track whose attribute 0 is the channel under test, held in memory.
struct OneChannel {
    // Fills the instance by hand, without a set or a file. At 1 frame per second a time in seconds
    // is also the frame number. frames must be at least 1, as the stop frame is an unsigned frames
    // - 1.
    OneChannel(i32 type, std::vector<tools::KeyDesc> keys, u32 frames = 100) {
        tools::ClipDesc clip;
        clip.frames = frames;
        clip.rate = 1;
        tools::TrackDesc track;
        track.name = "t";
        tools::AttributeDesc attribute;
        attribute.kind = 2;
        attribute.channel.type = type;
        attribute.channel.keys = keys;
        track.attributes.push_back(attribute);
        clip.tracks.push_back(track);
        std::string error;
        EXPECT_TRUE(tools::buildClip(clip, &resource, &error)) << error;
        instance.m_framesPerSecond = 1;
        instance.m_startFrame = 0;
        instance.m_stopFrame = frames - 1;
        // Comes after the rate and the range, which the duration follows from: 100 frames at 1 per
        // second last 100 s.
        instance.m_duration = instance.getDuration();
        instance.m_looping = 1;
        instance.m_frameCacheCount = 1;
        instance.m_frameCache.resize(1);
    }
    // The reference points into resource and is good for as long as this object lives.
    const AnimationChannel& channel() const { return resource.tracks[0].attributes[0]; }
    // The clock at frame (1 frame per second), one fresh sample.
    void at(f32 frame) {
        instance.m_time = frame;
        // Each sample moves the index on by one, and the cache has a single slot, so the index
        // returns to 0 first. The cached key stays and carries over to the next sample.
        instance.m_sampleIndex = 0;
    }
    AnimResource resource;
    AnimationInstance instance;
};

// Sets three components; quaternion tests fill v[3] themselves. Bit n of flags holds component n
// until the next key.
tools::KeyDesc key(u32 frame, f64 a, f64 b = 0, f64 c = 0, u32 flags = 0) {
    tools::KeyDesc k;
    k.frame = frame;
    k.v[0] = a;
    k.v[1] = b;
    k.v[2] = c;
    k.flags = flags;
    return k;
}

TEST(SamplingTest, ValuesByTypeTimeAndHold) {
    // Types are 0 for u32, 1 for i32 and 2 for f32. Past the last key a looping clip blends
    // towards the first over one frame: at 10.5, halfway from 5 to 1, that is 3. Integers round,
    // so 1.5 becomes 2 and -1.5 becomes -2, while u32 doesn't blend and keeps the earlier key's
    // value.
    struct Case {
        const char* what;
        i32 type;
        std::vector<tools::KeyDesc> keys;
        f32 frame;
        bool looping;
        f64 expected;
    } cases[] = {
        {"one key, early", 2, {key(5, 7.5)}, 0, true, 7.5},
        {"one key, late", 2, {key(5, 7.5)}, 90, true, 7.5},
        {"halfway", 2, {key(0, 0), key(10, 5)}, 5, true, 2.5},
        {"after the last key blends to the first", 2, {key(0, 1), key(10, 5)}, 10.5f, true, 3.0},
        {"non-looping end shows the second key over a hold", 2, {key(0, 0, 0, 0, 1), key(10, 5)}, 10, false, 5},
        {"a held key holds", 2, {key(0, 0, 0, 0, 1), key(10, 5)}, 5, false, 0},
        {"i32 0 to 3 at 0.5", 1, {key(0, 0), key(10, 3)}, 5, true, 2},
        {"i32 0 to -3 at 0.5", 1, {key(0, 0), key(10, -3)}, 5, true, -2},
        {"u32 steps", 0, {key(0, 4), key(10, 9)}, 9, true, 4},
        {"u32 past the key", 0, {key(0, 4), key(10, 9)}, 10.5f, true, 9},
    };
    for (const Case& c : cases) {
        // A new object per case, so no cached key leaks from one row into the next.
        OneChannel one(c.type, c.keys);
        one.instance.m_looping = c.looping ? 1 : 0;
        one.at(c.frame);
        f64 got = 0;
        if (c.type == 2) {
            f32 v = 0;
            ASSERT_TRUE(sampleReal(one.channel(), one.instance, &v));
            got = v;
        } else if (c.type == 1) {
            i32 v = 0;
            ASSERT_TRUE(sampleInt(one.channel(), one.instance, &v));
            got = v;
        } else {
            u32 v = 0;
            ASSERT_TRUE(sampleUInt(one.channel(), one.instance, &v));
            got = v;
        }
        EXPECT_NEAR(got, c.expected, 1e-5) << c.what;
        // One sample uses exactly one cache slot, whatever its type.
        EXPECT_EQ(one.instance.m_sampleIndex, 1u) << c.what;
    }
}

TEST(SamplingTest, PairAfterTheLastKeyIsLastThenFirstWithSpanOne) {
    OneChannel one(2, {key(0, 0), key(4, 1), key(10, 2)});
    u32 kf0 = 0;
    // The pair goes in as the place to start searching and comes out as the pair found, so the
    // second call starts from the first one's result.
    u32 kf1 = 1;
    f32 t = -1;
    findKeyframePair(one.channel(), 10.25f, &t, &kf0, &kf1);
    EXPECT_EQ(kf0, 2u);
    EXPECT_EQ(kf1, 0u);
    // Key 2 is at frame 10 and the span back to key 0 counts as one frame: (10.25 - 10) / 1 =
    // 0.25.
    EXPECT_FLOAT_EQ(t, 0.25f);
    // Back again: the cached pair walks backwards.
    findKeyframePair(one.channel(), 2.0f, &t, &kf0, &kf1);
    EXPECT_EQ(kf0, 0u);
    EXPECT_EQ(kf1, 1u);
    // Frame 2 lies between the keys at 0 and 4, so t is 2 / 4.
    EXPECT_FLOAT_EQ(t, 0.5f);
}

TEST(SamplingTest, CacheEntriesMoveWithTheClockAndStaleOnesRestart) {
    std::vector<tools::KeyDesc> keys;
    for (u32 f = 0; f < 50; ++f) {
        // Key f sits at frame 2f with value f, so the value at any frame up to the last key is
        // half the frame number.
        keys.push_back(key(f * 2, f));
    }
    OneChannel one(2, keys);
    f32 v = 0;
    one.at(41);
    ASSERT_TRUE(sampleReal(one.channel(), one.instance, &v));
    EXPECT_FLOAT_EQ(v, 20.5f);
    // Frame 41 lies between key 20 at frame 40 and key 21 at frame 42; the slot keeps the earlier
    // of the two.
    EXPECT_EQ(one.instance.m_frameCache[0], 20u);
    one.instance.m_frameCache[0] = 999; // beyond the keys: taken as 0
    one.at(3);
    ASSERT_TRUE(sampleReal(one.channel(), one.instance, &v));
    EXPECT_FLOAT_EQ(v, 1.5f);
    // The search restarted at key 0 and went on to key 1, at frame 2, the one before frame 3.
    EXPECT_EQ(one.instance.m_frameCache[0], 1u);
}

TEST(SamplingTest, VectorHoldsComponentsAndKeylessChannelsLeaveTheValue) {
    // Flag 2 is the bit of the second component: y stays at 0 while x and z reach 5 halfway.
    OneChannel one(4, {key(0, 0, 0, 0, 2), key(10, 10, 10, 10)});
    one.at(5);
    f32 v[3] = {};
    ASSERT_TRUE(sampleVector3(one.channel(), one.instance, v));
    EXPECT_FLOAT_EQ(v[0], 5.0f);
    EXPECT_FLOAT_EQ(v[1], 0.0f);
    EXPECT_FLOAT_EQ(v[2], 5.0f);

    OneChannel none(4, {});
    none.at(5);
    f32 w[3] = {9, 9, 9};
    // Without keys the sampler answers false and leaves the caller's value alone, but it still
    // uses its slot so that the channels after it stay in line.
    EXPECT_FALSE(sampleVector3(none.channel(), none.instance, w));
    EXPECT_EQ(w[0], 9.0f);
    EXPECT_EQ(none.instance.m_sampleIndex, 1u);
}

TEST(SamplingTest, QuaternionsInterpolateOnTheSphere) {
    tools::KeyDesc a = key(0, 0, 0, 0);
    a.v[3] = 1;
    // A quarter turn about z, from the identity. Halfway is 45 degrees, whose quaternion has z =
    // sin(pi/8), about 0.383; averaging the components without normalising would give 0.354.
    tools::KeyDesc b = key(10, 0, 0, std::sqrt(0.5));
    b.v[3] = std::sqrt(0.5);
    OneChannel one(5, {a, b});
    one.at(5);
    f32 q[4];
    ASSERT_TRUE(sampleQuaternion(one.channel(), one.instance, q));
    EXPECT_NEAR(q[2], std::sin(M_PI / 8), 1e-4);
    EXPECT_NEAR(q[3], std::cos(M_PI / 8), 1e-4);
}

TEST(SamplingTest, LerpIntRoundsAwayFromZeroAndSaturates) {
    EXPECT_EQ(lerpInt(0, 3, 0.5f), 2);
    EXPECT_EQ(lerpInt(0, -3, 0.5f), -2);
    EXPECT_EQ(lerpInt(0, 1, 0.4f), 0);
    // The largest i32 has no exact f32: it rounds up to 2147483648, which no longer fits, so the
    // result has to be limited before the conversion back.
    EXPECT_EQ(lerpInt(2147483647, 2147483647, 1.0f), 2147483647);
    // Written as a subtraction because 2147483648 is too large for an int literal.
    EXPECT_EQ(lerpInt(-2147483647 - 1, -2147483647 - 1, 0.0f), -2147483647 - 1);
}

// Equal weight and target keep fading out of tests that are about time; the fade tests change the
// target afterwards.
void clock(AnimationInstance& instance, f32 duration, bool looping) {
    instance.m_duration = duration;
    instance.m_looping = looping ? 1 : 0;
    instance.m_weight = instance.m_targetWeight = 1.0f;
}

TEST(SamplingTest, ClockSteps) {
    AnimationInstance fixed;
    clock(fixed, 10, true);
    // With a fixed step the elapsed time is ignored: each call adds 0.5 x rate 2 = 1 s, whether
    // 0.016 or 3 s went by.
    fixed.m_fixedTimeStep = 0.5f;
    fixed.m_rate = 2.0f;
    advance(fixed, 0.016f);
    EXPECT_FLOAT_EQ(fixed.m_time, 1.0f);
    advance(fixed, 3.0f);
    EXPECT_FLOAT_EQ(fixed.m_time, 2.0f);

    AnimationInstance wrap;
    clock(wrap, 2, true);
    wrap.m_time = 1.9f;
    advance(wrap, 4.2f);
    EXPECT_NEAR(wrap.m_time, 0.1f, 1e-4);
    // 1.9 + 4.2 = 6.1 s is three whole passes of 2 s plus 0.1, all counted in one call.
    EXPECT_EQ(wrap.m_loopCount, 3u);

    AnimationInstance back;
    clock(back, 2, true);
    back.m_time = 0.5f;
    back.m_rate = -1.0f;
    advance(back, 1.0f);
    // 0.5 - 1 = -0.5 wraps to 1.5, and a pass crossed backwards counts as a loop too.
    EXPECT_NEAR(back.m_time, 1.5f, 1e-5);
    EXPECT_EQ(back.m_loopCount, 1u);

    AnimationInstance end;
    clock(end, 2, false);
    advance(end, 5.0f);
    // A clip that doesn't loop stops at its duration instead of wrapping.
    EXPECT_FLOAT_EQ(end.m_time, 2.0f);
}

TEST(SamplingTest, FadesMoveWithoutOvershootAndWhilePaused) {
    for (bool paused : {false, true}) {
        AnimationInstance fade;
    clock(fade, 10, true);
        fade.m_paused = paused ? 1 : 0;
        fade.m_targetWeight = 0.0f;
        // Each call of 0.25 s takes off 0.5, so the second reaches 0 and the third would go below
        // it if the target didn't stop it.
        fade.m_fadeRate = 2.0f;
        advance(fade, 0.25f);
        EXPECT_FLOAT_EQ(fade.m_weight, 0.5f);
        advance(fade, 0.25f);
        EXPECT_FLOAT_EQ(fade.m_weight, 0.0f);
        advance(fade, 0.25f);
        EXPECT_FLOAT_EQ(fade.m_weight, 0.0f);
        // Pausing stops the time but not the fade; otherwise three calls add up to 0.75 s.
        EXPECT_EQ(fade.m_time, paused ? 0.0f : 0.75f);
    }
    AnimationInstance jump;
    clock(jump, 10, true);
    // With no fade rate set, the weight takes the target at once, however short the step.
    jump.m_targetWeight = 0.3f;
    advance(jump, 0.01f);
    EXPECT_FLOAT_EQ(jump.m_weight, 0.3f);
}

TEST(SamplingTest, MaximumLoopCountStopsAtTheEndOfTheLastPass) {
    AnimationInstance loops;
    clock(loops, 1, true);
    loops.m_maxLoopCount = 3;
    for (int i = 0; i < 10; ++i) {
        advance(loops, 0.4f);
    }
    // Ten steps make 4 s, more than the three passes allowed. The count goes up on each wrap, and
    // the third pass ends at 1.0 without wrapping, so it stays at 2.
    EXPECT_EQ(loops.m_loopCount, 2u);
    EXPECT_FLOAT_EQ(loops.m_time, 1.0f);
}

TEST(SamplingTest, HugeClocksTinyDurationsAndNonFiniteValuesEnd) {
    AnimationInstance huge;
    clock(huge, 2, true);
    // About 5e29 passes in one step: too many for the u32 count, which stays at its maximum.
    // Taking off one duration at a time would never end, since 1e30 - 2 is still 1e30 in f32.
    huge.m_rate = 1e30f;
    advance(huge, 1.0f);
    EXPECT_GE(huge.m_time, 0.0f);
    EXPECT_LT(huge.m_time, 2.0f);
    EXPECT_EQ(huge.m_loopCount, 0xFFFFFFFFu);
    advance(huge, 1.0f); // saturated, still bounded
    EXPECT_EQ(huge.m_loopCount, 0xFFFFFFFFu);

    AnimationInstance tiny;
    // About four billion passes in one second, so the cost of a step must not grow with the number
    // of passes.
    clock(tiny, 1.0f / 4e9f, true);
    advance(tiny, 1.0f);
    EXPECT_GE(tiny.m_time, 0.0f);
    EXPECT_LT(tiny.m_time, tiny.m_duration);

    AnimationInstance nan;
    clock(nan, 2, true);
    nan.m_rate = std::numeric_limits<f32>::quiet_NaN();
    advance(nan, 1.0f);
    // A step that isn't finite leaves the time where it was; the infinite one below isn't clamped
    // to the end either.
    EXPECT_EQ(nan.m_time, 0.0f);
    AnimationInstance inf;
    clock(inf, 2, false);
    inf.m_fixedTimeStep = std::numeric_limits<f32>::infinity();
    advance(inf, 1.0f);
    EXPECT_EQ(inf.m_time, 0.0f);

    AnimationInstance script;
    clock(script, 2, true);
    // The setters refuse values that aren't finite and answer false, while a finite time past the
    // end is accepted and clamped to the duration.
    EXPECT_FALSE(script.setTime(std::numeric_limits<f32>::quiet_NaN()));
    EXPECT_FALSE(script.setRate(std::numeric_limits<f32>::infinity()));
    EXPECT_TRUE(script.setTime(5.0f));
    EXPECT_EQ(script.m_time, 2.0f);
    // This flag makes the set's next evaluation apply constant attributes as well.
    EXPECT_EQ(script.m_forceApply, 1u);
}

} // namespace
} // namespace kelvo
