// The Animation table on clips of a written actor, played as a small story
// on a fixed frame time: the clock set, wrapped and clamped (never NaN),
// frames and stepping in 64 bits, fades, crossfades, and stale clips.

#include "engine/animation/skeletal/animation_instance.h"
#include "engine/animation/skeletal/animation_set.h"
#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "engine/lua/lapi/lapianimation.h"
#include "engine/scene/sg_model_instance.h"
#include "script_objects.h"
#include "support/binding_content.h"
#include "support/binding_story.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using Texts = std::vector<std::string>;

const char* const kLongClip = R"(clip 60 30
track b1
  position 0  0 1 0
  position 59 0 2 0
)";

const char* const kBlinkClip = R"(clip 1 2
track b1
  position 0  0 1 0
)";

class AnimationBindingTest : public test::BindingStoryTest {
protected:
    void play() {
        ASSERT_TRUE(test::writeStoryModel(story().dir(), "models/three", test::kThreeBoneModelText));
        ASSERT_TRUE(test::writeStoryClip(story().dir(), "anims/long", kLongClip));
        ASSERT_TRUE(test::writeStoryClip(story().dir(), "anims/blink", kBlinkClip));
        ASSERT_TRUE(story().play(test::readFixture(__FILE__, "animation.lua")));
        // Every update advances a tenth of a second.
        GlobalTime* time = getGlobalTime();
        ASSERT_NE(time, nullptr);
        time->mainTimer()->setExternal(time->mainTimer()->lastTime(), 100000);
        ASSERT_NE(test::globalObject<AnimationInstance>(story().L(), "loop"), nullptr);
    }
    Texts call(const std::string& function) {
        test::LuaRun r = story().run("return " + function + "()");
        EXPECT_TRUE(r.ok) << function << ": " << r.error;
        return r.values;
    }
};

TEST_F(AnimationBindingTest, SettingTheTimeWrapsClampsAndNeverLeavesNaN) {
    play();
    EXPECT_EQ(call("times"), (Texts{"0", "0",   // -1 on a looping clip
                                    "0", "0",   // and on one that is not
                                    "1", "30",  // duration + 1 wraps to 1
                                    "0", "0",   // NaN, looping
                                    "0", "0",   // NaN, not looping
                                    "0", "0",   // infinity, looping
                                    "2", "60",  // infinity clamps to the duration
                                    "0", "0"})); // 0.5 on a clip of half a second
    EXPECT_TRUE(test::PlayerHarness::fatalCalls().empty());
}

TEST_F(AnimationBindingTest, FramesSteppingAndTheClipsFields) {
    play();
    EXPECT_EQ(call("frames"), (Texts{"0", "60", "true", "1", "0", "true", "true", "0", "59", "59", "30", "2", "3",
                                     "true", "0.5", "0.25", "2", "true", "false", "false"}));
    // A stale clip answers 0, false and -1, and its setters do nothing.
    EXPECT_EQ(call("stale"), (Texts{"false", "false", "-1", "0", "0", "0", "0"}));
    SGModelInstance* actor = test::globalObject<SGModelInstance>(story().L(), "actor");
    ASSERT_NE(actor, nullptr);
    EXPECT_EQ(actor->animator()->getNumAnimations(), 3u) << "destroy took the clip out of the set";
    EXPECT_EQ(actor->animator()->findAnimation("gone"), nullptr);
    // Too few arguments raise.
    EXPECT_NE(story().eval("loop:crossfade(1)").find("error:"), std::string::npos);
    EXPECT_NE(story().eval("loop:setTime()").find("error:"), std::string::npos);
}

TEST_F(AnimationBindingTest, FadesAndCrossfadesOnAFixedStep) {
    play();
    EXPECT_EQ(call("fades"), (Texts{"0", "true", "1", "0", "1", "1", "0.5", "1", "true", "false", "0", "true"}));
    EXPECT_EQ(call("crossfades"), (Texts{"true", "0", "0", "true", "true", "1", "false", "true"}));
}

// The clock rule itself, where no file can take a story: a clip without
// duration, and every value that is not finite.
TEST(AnimationTimeTest, NonFiniteValuesAndClipsWithoutDurationGiveTimeZero) {
    const f32 inf = std::numeric_limits<f32>::infinity();
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    struct Case {
        f32 duration;
        bool looping;
        f32 value;
        f32 time;
    };
    const Case cases[] = {
        {0.0f, true, 0.5f, 0.0f},  {0.0f, false, 0.5f, 0.0f}, {-1.0f, false, 3.0f, 0.0f},
        {2.0f, true, nan, 0.0f},   {2.0f, false, nan, 0.0f},  {2.0f, true, inf, 0.0f},
        {2.0f, true, -inf, 0.0f},  {2.0f, false, inf, 2.0f},  {2.0f, false, -inf, 0.0f},
        {2.0f, true, -0.5f, 0.0f}, {2.0f, true, 5.0f, 1.0f},  {2.0f, false, 1.5f, 1.5f},
    };
    for (const Case& c : cases) {
        AnimationInstance clip;
        clip.m_duration = c.duration;
        clip.m_looping = c.looping ? 1 : 0;
        clip.m_time = 7.0f;
        setAnimationTime(&clip, c.value);
        EXPECT_EQ(clip.m_time, c.time) << c.duration << " " << c.looping << " " << c.value;
        EXPECT_EQ(clip.m_forceApply, 1);
    }
}

} // namespace
} // namespace kelvo
