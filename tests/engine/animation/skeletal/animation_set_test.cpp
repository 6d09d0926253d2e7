// Animation sets: frame ranges, play and crossfade, blending of bones and
// attributes, and what removal leaves behind.
#include "anim_set_fixture.h"

#include "engine/core/hash.h"
#include "engine/lua/lua_class.h"
#include "engine/lua/object_manager.h"
#include "engine/resource/anim_resource.h"

#include <cstring>

namespace kelvo {
namespace {

using test::key;
using test::movingClip;

// Runs an AnimationSet end to end: a clip described in memory goes through save to a file, comes
// back through addAnimation by its address, and is then played, crossfaded or weighted by hand.
// From there step moves the fake clock and evaluates, and the checks read the instances, the set's
// pose and the material parameters. The tests call posed before adding clips, so bones and
// attribute records have a pose to land in. evaluate samples at the current time and moves the
// clock afterwards, so a value shows the time the previous step left behind.
class AnimationSetTest : public test::AnimSetTest {
protected:
    void SetUp() override {
        test::AnimSetTest::SetUp();
        String names[2] = {String("root"), String("arm")};
        // The order fixes the indices the pose checks use: bones[0] is root, bones[1] is arm.
        m_skeleton.reset(new Skeleton(2, names, nullptr));
    }
    void TearDown() override {
        // The sets hold this skeleton by raw pointer, but they are locals of the test bodies and
        // are gone before TearDown runs.
        m_skeleton.reset();
        test::AnimSetTest::TearDown();
    }
    void posed(AnimationSet& set) {
        set.setSkeleton(m_skeleton.get());
        set.createPose(nullptr);
    }
    std::unique_ptr<Skeleton> m_skeleton;
};

TEST_F(AnimationSetTest, FrameRangesStayInsideTheFile) {
    tools::ClipDesc clip = movingClip("root", 100, 30, 0, 1);
    // Relative cases count from this number, so 1010 to 1050 becomes frames 10 to 50 of the file.
    clip.firstFrame = 1000;
    std::string address = save("hundred", clip);
    tools::ClipDesc empty;
    // Zero frames means there is no last frame to clamp to; the checks at the end of the test
    // cover it.
    empty.frames = 0;
    std::string none = save("empty", empty);
    // A stop of -1 means the last frame. Both ends are clamped to 0..99, and a stop before the
    // start is raised to it, so 50 to 10 gives the single frame 50. The row with the smallest and
    // largest i32 must yield the whole clip without overflowing on the way.
    struct Case {
        i32 start;
        i32 stop;
        bool relative;
        u32 first;
        u32 last;
    } cases[] = {
        {0, -1, false, 0, 99},   {10, 200, false, 10, 99}, {-5, 50, false, 0, 50},
        {200, -1, false, 99, 99}, {1010, 1050, true, 10, 50}, {1010, -1, true, 10, 99},
        {50, 10, false, 50, 50},  {-2147483647 - 1, 2147483647, false, 0, 99},
    };
    AnimationSet set;
    posed(set);
    int n = 0;
    for (const Case& c : cases) {
        // Each case needs its own name, since adding a known name answers the earlier instance
        // with its old range.
        std::string name = "clip" + std::to_string(n++);
        AnimationInstance* instance = add(set, name.c_str(), address, c.start, c.stop, true, c.relative);
        ASSERT_NE(instance, nullptr);
        EXPECT_EQ(instance->m_startFrame, c.first) << c.start << " " << c.stop;
        EXPECT_EQ(instance->m_stopFrame, c.last) << c.start << " " << c.stop;
        // The stop frame is included: 10 to 50 is 41 frames, 41/30 s, and even 50 to 50 lasts 1/30
        // s.
        EXPECT_FLOAT_EQ(instance->m_duration, (c.last + 1 - c.first) / 30.0f);
    }
    // An empty clip is still added, and its range becomes 0 to 0 rather than an unsigned 0 - 1.
    AnimationInstance* zero = add(set, "zero", none, 200, -1);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->m_startFrame, 0u);
    EXPECT_EQ(zero->m_stopFrame, 0u);
    EXPECT_EQ(add(set, "missing", "a:missing.anim"), nullptr);
}

TEST_F(AnimationSetTest, AddingANameTwiceAnswersTheFirstAndRemovalMakesRoom) {
    std::string address = save("walk", movingClip("root", 30, 30, 0, 1));
    AnimationSet set;
    posed(set);
    AnimationInstance* walk = add(set, "walk", address);
    EXPECT_EQ(add(set, "walk", address), walk);
    EXPECT_EQ(set.getNumAnimations(), 1u);

    // A script's handle on the clip goes with it.
    ObjectManager* objects = getObjectManager();
    objects->start();
    // Resolving needs the type record the handle was made with, so the same one is passed here and
    // below.
    ScriptHandle handle = objects->getHandle(walk, AnimResource::typeRecord(), 0).handle;
    ASSERT_EQ(objects->resolve(handle, AnimResource::typeRecord()), walk);
    set.removeAnimation(walk);
    // From here on walk is stale, so the test asks the handle and the name and doesn't read
    // through the pointer.
    EXPECT_EQ(objects->resolve(handle, AnimResource::typeRecord()), nullptr);
    EXPECT_EQ(set.getNumAnimations(), 0u);
    EXPECT_EQ(set.findAnimation("walk"), nullptr);
    // Null is accepted and does nothing; the add that follows shows the set still works.
    set.removeAnimation(nullptr);
    AnimationInstance* again = add(set, "walk", address);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(set.findAnimation("walk"), again);
    EXPECT_FALSE(set.play("run", false));
    EXPECT_FALSE(set.crossfade("run", false, 1.0f));
}

TEST_F(AnimationSetTest, PlayRestartsAndStopsTheLayer) {
    std::string address = save("walk", movingClip("root", 30, 30, 0, 1));
    AnimationSet set;
    posed(set);
    AnimationInstance* walk = add(set, "walk", address);
    AnimationInstance* run = add(set, "run", address);
    // Either value of restart rewinds a clip that is already playing.
    for (bool restart : {false, true}) {
        ASSERT_TRUE(set.play("walk", restart));
        walk->m_time = 0.5f;
        ASSERT_TRUE(set.play("walk", restart));
        EXPECT_EQ(walk->m_time, 0.0f);
        EXPECT_EQ(walk->m_playing, 1u);
        EXPECT_EQ(walk->m_weight, 1.0f);
    }
    // play leaves one clip running: walk is stopped and loses its weight in the same call, with no
    // step in between.
    ASSERT_TRUE(set.play("run", false));
    EXPECT_EQ(walk->m_playing, 0u);
    EXPECT_EQ(walk->m_weight, 0.0f);
    EXPECT_EQ(run->m_playing, 1u);
    // Stopping a clip keeps the bone map that play bound for it.
    EXPECT_FALSE(walk->boneMap.isEmpty());
}

TEST_F(AnimationSetTest, CrossfadeFadesSwitchesAndKeepsTime) {
    std::string quarter = save("short", movingClip("root", 30, 30, 0, 1));     // 1 s
    std::string twoSeconds = save("long", movingClip("root", 60, 30, 0, 1));   // 2 s
    AnimationSet set;
    posed(set);
    AnimationInstance* a = add(set, "a", quarter);
    AnimationInstance* b = add(set, "b", twoSeconds);
    ASSERT_TRUE(set.play("a", false));
    // To the playing clip: false, and it fades out.
    EXPECT_FALSE(set.crossfade("a", false, 0.5f));
    // The rate is weight per second: 1 / 0.5 s = 2. The clip keeps playing while its weight sinks
    // to the target.
    EXPECT_EQ(a->m_targetWeight, 0.0f);
    EXPECT_EQ(a->m_fadeRate, 2.0f);
    EXPECT_EQ(a->m_playing, 1u);

    // Playing again undoes the fade begun above, so the next crossfade starts from full weight.
    ASSERT_TRUE(set.play("a", false));
    a->m_time = 0.25f;
    ASSERT_TRUE(set.crossfade("b", true, 0.5f));
    EXPECT_FLOAT_EQ(b->m_time, 1.0f);
    // No step has run since the crossfade, so the weights are still the starting ones; only the
    // targets have been set.
    EXPECT_EQ(b->m_weight, 0.0f);
    EXPECT_EQ(b->m_targetWeight, 1.0f);
    EXPECT_EQ(a->m_weight, 1.0f);

    // At once: the others stop, the target is at full weight.
    ASSERT_TRUE(set.play("a", false));
    ASSERT_TRUE(set.crossfade("b", false, 0.0f));
    EXPECT_EQ(a->m_playing, 0u);
    EXPECT_EQ(a->m_weight, 0.0f);
    EXPECT_EQ(b->m_weight, 1.0f);
    // The time isn't carried over here, so the target starts from its beginning.
    EXPECT_EQ(b->m_time, 0.0f);
    // A negative duration may be answered either way; what must not happen is a true answer with
    // the clip left stopped. The && reads m_playing after the call.
    EXPECT_FALSE(set.crossfade("b", false, -1.0f) && b->m_playing == 0);
}

TEST_F(AnimationSetTest, TwoClipsBlendAndAThirdDoesNotMove) {
    AnimationSet set;
    posed(set);
    AnimationInstance* a = add(set, "a", save("a", movingClip("root", 30, 30, 0, 0)));
    AnimationInstance* b = add(set, "b", save("b", movingClip("root", 30, 30, 4, 4)));
    AnimationInstance* c = add(set, "c", save("c", movingClip("root", 30, 30, 9, 9)));
    for (AnimationInstance* i : {a, b, c}) {
        // play would stop the other clips, so bones are bound and the playing flag is set by hand.
        set.bindBones(i);
        i->m_playing = 1;
        // Weight and target are equal so that no fade moves them during the step.
        i->m_weight = i->m_targetWeight = 0.5f;
    }
    step(set, 0.1f);
    // Two weights of 0.5 give the second clip a factor of 0.25: 0 + (4 - 0) x 0.25 = 1. Any share
    // of c, which sits at 9, would pull the result away from 1.
    EXPECT_FLOAT_EQ(set.getPose()->bones[0].position.x, 1.0f);
    EXPECT_FLOAT_EQ(secondClipBlendFactor(0.5f, 0.5f), 0.25f);
    EXPECT_NEAR(a->m_time, 0.1f, 1e-6);
    EXPECT_NEAR(b->m_time, 0.1f, 1e-6);
    // The third clip is neither sampled nor advanced, although it still counts as playing.
    EXPECT_EQ(c->m_time, 0.0f);
    EXPECT_TRUE(set.anyPlaying());
}

TEST_F(AnimationSetTest, OneClipDrivesBonesAndStopsAtItsEnd) {
    // With 31 frames from 0 to 30, x equals the frame number, and the clip lasts 31/30 s.
    tools::ClipDesc clip = movingClip("arm", 31, 30, 0, 30);
    clip.tracks[0].channels[3] = tools::visibilityChannel();
    // The bone is hidden from frame 15 on, the frame the second step samples.
    clip.tracks[0].channels[3].keys = {key(0, 1), key(15, 0)};
    AnimationSet set;
    posed(set);
    add(set, "move", save("move", clip), 0, -1, false);
    ASSERT_TRUE(set.play("move", false));
    step(set, 0.5f); // samples frame 0, then the clock moves to 0.5 s
    EXPECT_FLOAT_EQ(set.getPose()->bones[1].position.x, 0.0f);
    EXPECT_EQ(set.getPose()->visible[1], 1u);
    // Samples at 0.5 s x 30 = frame 15. The clock would then reach 1.1 s, past the clip's 1.033 s.
    step(set, 0.6f);
    EXPECT_NEAR(set.getPose()->bones[1].position.x, 15.0f, 1e-4);
    EXPECT_EQ(set.getPose()->visible[1], 0u);
    step(set, 0.1f); // past the end: clamped, stopped
    EXPECT_EQ(set.findAnimation("move")->m_playing, 0u);
    step(set, 0.1f);
    EXPECT_FALSE(set.anyPlaying());
}

TEST_F(AnimationSetTest, NamespacedTracksAnimateThroughPlay) {
    AnimationSet set;
    posed(set);
    add(set, "ns", save("ns", movingClip("rig:arm", 30, 30, 7, 7)));
    ASSERT_TRUE(set.play("ns", false));
    // A step of no time still samples. The track "rig:arm" must find the bone "arm", and play does
    // the binding itself.
    step(set, 0.0f);
    EXPECT_FLOAT_EQ(set.getPose()->bones[1].position.x, 7.0f);
}

// The id is written twice: TargetingSet matches the channel's copy. The last of ids is the
// element, the index of the float to write in the target. Type 1 is a signed integer, type 2 a
// float.
tools::AttributeDesc attribute(i32 type, u32 id, u32 element, std::vector<tools::KeyDesc> keys) {
    tools::AttributeDesc a;
    a.kind = 0;
    a.ids = {1, id, 0, element};
    a.channel.type = type;
    a.channel.id = id;
    a.channel.keys = keys;
    return a;
}

// The attributes ride on a root track whose position stays at 0.
tools::ClipDesc attributeClip(std::vector<tools::AttributeDesc> attributes) {
    tools::ClipDesc clip = movingClip("root", 30, 30, 0, 0);
    clip.tracks[0].attributes = attributes;
    return clip;
}

// Reads the i-th float of the parameter by copying its bytes; i must stay inside the parameter's
// size.
f32 floatOf(MaterialValueParameter& p, u32 i) {
    f32 v;
    std::memcpy(&v, static_cast<u8*>(p.getData()) + 4 * i, 4);
    return v;
}

TEST_F(AnimationSetTest, BlendedIntegerAttributesStayIntegersAndReachTargetsAsFloats) {
    // Eight bytes hold two floats: element 1 is driven and element 0 shows whether a write strays.
    MaterialValueParameter param(fnv1aHash("u_level"), 8);
    test::TargetingSet set;
    // resolveAttributeTarget searches this list when it is called, so it is filled before the
    // clips are added.
    set.targets.push_back({fnv1aHash("u_level"), &param});
    posed(set);
    int owner = 0;
    AnimationInstance* a = add(set, "a", save("a", attributeClip({attribute(1, fnv1aHash("u_level"), 1, {key(0, 1), key(29, 1)})})), 0, -1, true, false, &owner);
    AnimationInstance* b = add(set, "b", save("b", attributeClip({attribute(1, fnv1aHash("u_level"), 1, {key(0, 4), key(29, 4)})})), 0, -1, true, false, &owner);
    // Both clips name the same attribute and share one record, which is what lets their values
    // blend.
    ASSERT_EQ(set.getPose()->attributes.count(), 1u);
    for (AnimationInstance* i : {a, b}) {
        set.bindBones(i);
        i->m_playing = 1;
        i->m_weight = i->m_targetWeight = 0.5f;
    }
    u32 hashBefore = param.dataHash;
    step(set, 0.1f);
    const AnimAttribute& record = set.getPose()->attributes[0];
    EXPECT_EQ(record.m_type, ANIMCHANNELDATATYPE_INT);
    i32 value = 0;
    std::memcpy(&value, record.value, 4);
    EXPECT_EQ(value, 2); // 1 + (4 - 1) x 0.25, rounded
    // The target receives the rounded integer as a float, 2.0 and not the unrounded 1.75.
    EXPECT_EQ(floatOf(param, 1), 2.0f);
    EXPECT_EQ(floatOf(param, 0), 0.0f);
    // A write must also change the hash, not just the bytes.
    EXPECT_NE(param.dataHash, hashBefore);
}

TEST_F(AnimationSetTest, ConstantAttributesApplyOnlyWhenForcedAndWritesStayInsideTheTarget) {
    MaterialValueParameter param(fnv1aHash("u_alpha"), 8);
    test::TargetingSet set;
    set.targets.push_back({fnv1aHash("u_alpha"), &param});
    // u_far uses element 2, which would cover bytes 8 to 11 of an 8-byte parameter.
    set.targets.push_back({fnv1aHash("u_far"), &param});
    posed(set);
    int owner = 0;
    // The single key makes u_alpha constant; u_far has two keys, so it is no constant even though
    // its value stays at 9.
    AnimationInstance* clip = add(set, "c",
                                  save("c", attributeClip({attribute(2, fnv1aHash("u_alpha"), 0, {key(0, 3)}),
                                                           attribute(2, fnv1aHash("u_far"), 2, {key(0, 9), key(29, 9)})})),
                                  0, -1, true, false, &owner);
    ASSERT_TRUE(set.play("c", false)); // the set's play does not force
    step(set, 0.1f);
    EXPECT_EQ(floatOf(param, 0), 0.0f);
    ASSERT_TRUE(clip->setTime(0.0f)); // a script's setTime does
    step(set, 0.1f);
    EXPECT_EQ(floatOf(param, 0), 3.0f);
    EXPECT_EQ(floatOf(param, 1), 0.0f); // element 2 lies past the 8 bytes
    // Forcing lasts for one evaluation, then the flag is cleared.
    EXPECT_EQ(clip->m_forceApply, 0u);
    // Overwrites element 0 from outside. Since nothing forces the next step, the constant 3 must
    // not come back.
    param.set("\0\0\0\0", 4);
    step(set, 0.1f);
    EXPECT_EQ(floatOf(param, 0), 0.0f);
}

TEST_F(AnimationSetTest, TracksWithFewChannelsAndSharedBones) {
    // Position only: no rotation, scale or visibility channel to read.
    tools::ClipDesc clip = movingClip("root", 30, 30, 2, 2);
    tools::TrackDesc twin = clip.tracks[0]; // a second track of the same bone
    twin.attributes = {attribute(2, 5, 0, {key(0, 1), key(29, 2)})};
    clip.tracks.push_back(twin);
    tools::TrackDesc bare;
    bare.name = "arm";
    bare.attributes = {attribute(2, 6, 0, {key(0, 1), key(29, 2)}), attribute(2, 7, 0, {})};
    clip.tracks.push_back(bare);
    AnimationSet set;
    posed(set);
    AnimationInstance* a = add(set, "a", save("few", clip));
    AnimationInstance* b = add(set, "b", save("few2", clip));
    // One slot per channel: the first track's position, the twin's position and attribute, and the
    // bare track's two attributes. The channel without keys has a slot too.
    EXPECT_EQ(a->m_frameCacheCount, 1u + 2u + 2u);
    // Seeds values the clip has no channels for: visibility falls back to 1, while the rotation
    // keeps what was there.
    set.getPose()->visible[0] = 0;
    set.getPose()->bones[0].rotation = Quaternion{0, 0, 1, 0};
    ASSERT_TRUE(set.play("a", false));
    step(set, 0.1f);
    EXPECT_EQ(set.getPose()->visible[0], 1u);
    EXPECT_EQ(set.getPose()->bones[0].position.x, 2.0f);
    EXPECT_EQ(set.getPose()->bones[0].rotation.z, 1.0f); // untouched
    // Channels find their slots by counting, so each one must use up its own, even on a shared
    // bone or without keys; otherwise later channels would read another's cached key.
    EXPECT_EQ(a->m_sampleIndex, a->m_frameCacheCount);
    for (AnimationInstance* i : {a, b}) {
        i->m_playing = 1;
        i->m_weight = i->m_targetWeight = 0.5f;
    }
    // Only b needs binding, as play has already bound a.
    set.bindBones(b);
    step(set, 0.1f);
    EXPECT_EQ(a->m_sampleIndex, a->m_frameCacheCount);
    EXPECT_EQ(b->m_sampleIndex, b->m_frameCacheCount);
    // Both clips hold x at 2, so the blend must give 2 as well, and the doubled track must not add
    // to it.
    EXPECT_EQ(set.getPose()->bones[0].position.x, 2.0f);
}

} // namespace
} // namespace kelvo
