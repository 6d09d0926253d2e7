// The particle animator copies an animated "emitRate" into the settings of
// the system its emitter has bound, which every emitter of that system
// reads; without a system it writes nothing, least of all the defaults.
#include "engine/animation/skeletal/animation_set.h"
#include "engine/animation/skeletal/skeleton.h"
#include "engine/core/hash.h"
#include "engine/filesystem/stream.h"
#include "engine/resource/particle_system_resource.h"
#include "engine/scene/sg_particle_animator.h"
#include "engine/scene/sg_particle_emitter.h"
#include "engine/animation/skeletal/anim_set_fixture.h"
#include "particle_writer.h"

#include <gtest/gtest.h>

#include <memory>

namespace kelvo {
namespace {

using test::key;

class ParticleAnimatorTest : public test::AnimSetTest {};

SGParticleAnimator* animatorOf(SGParticleEmitter* emitter) {
    for (SGComponent* c : emitter->components()) {
        if (c->getType() == SGParticleAnimator::typeRecord()) {
            return static_cast<SGParticleAnimator*>(c);
        }
    }
    return nullptr;
}

TEST_F(ParticleAnimatorTest, AKeyedEmitRateReachesTheBoundSystem) {
    tools::ClipDesc clip = test::movingClip("root", 30, 30, 0, 0);
    tools::AttributeDesc rate;
    rate.kind = 1;
    rate.ids = {fnv1aHash("emitRate"), fnv1aHash("sparkRate"), 0};
    rate.channel.type = ANIMCHANNELDATATYPE_REAL;
    rate.channel.id = fnv1aHash("sparkRate");
    rate.channel.keys = {key(0, 20), key(29, 310)}; // 10 more per frame
    clip.tracks[0].attributes = {rate};
    const std::string address = save("rate", clip);

    String names[1] = {String("root")};
    Skeleton skeleton(1, names, nullptr);
    AnimationSet set;
    set.setSkeleton(&skeleton);
    set.createPose(nullptr);
    AnimationInstance* instance = add(set, "rate", address);
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(set.play("rate", true));
    step(set, 0.1f);
    step(set, 0.1f); // the first step samples frame 0

    tools::ParticleSystemDesc desc;
    std::string error;
    std::vector<u8> bytes;
    ASSERT_TRUE(tools::parseParticleSystem("set emitRate 5\n", &desc, &error));
    ASSERT_TRUE(tools::writeParticleSystem(desc, &bytes, &error));
    ParticleSystemResource system;
    MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
    ASSERT_TRUE(system.read(stream));

    SGParticleEmitter* unbound = new SGParticleEmitter();
    unbound->addRef();
    animatorOf(unbound)->copyFrom(set, 0);
    EXPECT_EQ(defaultParticleSettings().emitRate, 10.0f);
    EXPECT_EQ(unbound->getEmitRate(), 10.0f);

    SGParticleEmitter* a = new SGParticleEmitter();
    SGParticleEmitter* b = new SGParticleEmitter();
    a->addRef();
    b->addRef();
    a->bind(&system);
    b->bind(&system);
    animatorOf(a)->copyFrom(set, 0);
    const f32 animated = system.settings().emitRate;
    EXPECT_GT(animated, 20.0f);
    EXPECT_LT(animated, 310.0f);
    EXPECT_EQ(a->getEmitRate(), animated);
    EXPECT_EQ(b->getEmitRate(), animated);
    EXPECT_EQ(defaultParticleSettings().emitRate, 10.0f);
    a->release();
    b->release();
    unbound->release();
}

} // namespace
} // namespace kelvo
