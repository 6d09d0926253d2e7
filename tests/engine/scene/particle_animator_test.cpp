// The particle animator copies an animated "emitRate" into the settings of
// the system its emitter has bound, which every emitter of that system
// reads; without a system it writes nothing, least of all the defaults. In a
// scene it finds its bone through the attachment proxy above the emitter and
// the pose of the model instance above that.
#include "engine/animation/skeletal/animation_set.h"
#include "engine/animation/skeletal/skeleton.h"
#include "engine/core/hash.h"
#include "engine/filesystem/stream.h"
#include "engine/resource/particle_system_resource.h"
#include "engine/scene/sg_particle_animator.h"
#include "engine/scene/sg_particle_emitter.h"
#include "engine/animation/skeletal/anim_set_fixture.h"
#include "engine/core/engine_core.h"
#include "engine/core/service.h"
#include "engine/resource/anim_resource.h"
#include "engine/resource/model_resource.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_model_instance.h"
#include "anim_writer.h"
#include "model_writer.h"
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

// A system from the writer's text, read as a story's file is.
std::unique_ptr<ParticleSystemResource> systemFrom(const char* text) {
    tools::ParticleSystemDesc desc;
    std::string error;
    std::vector<u8> bytes;
    EXPECT_TRUE(tools::parseParticleSystem(text, &desc, &error)) << error;
    EXPECT_TRUE(tools::writeParticleSystem(desc, &bytes, &error)) << error;
    auto system = std::make_unique<ParticleSystemResource>();
    MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
    EXPECT_TRUE(system->read(stream));
    return system;
}

ResourceHandle noModelMaterial(const Uri&, u32) { return ResourceHandle(); }

class ParticleAnimatorSceneTest : public ::testing::Test {
protected:
    void SetUp() override {
        setMaterialResourceLookup(noModelMaterial);
        m_scene = new Scene();
        // The skinned bar through its file, as a story has it.
        auto built = tools::makeSkinnedBar(false);
        std::vector<u8> bytes = tools::writeModel(*built, 0x2002E);
        ASSERT_FALSE(bytes.empty());
        MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
        auto model = std::make_unique<ModelResource>();
        ASSERT_TRUE(model->read(stream, "bar.klm"));
        model->prepareCpu();
        model->setState(Resource::stateLoaded);
        m_instance = new SGModelInstance();
        m_scene->attachNode(m_instance, false);
        m_scene->getRoot()->addChild(m_instance);
        ASSERT_TRUE(m_instance->setModelHandle(
            ResourceHandle::make(model.release(), 1, ModelResource::typeRecord()->hash())));
    }
    void TearDown() override {
        delete m_scene;
        setMaterialResourceLookup(nullptr);
        ServiceRegistry::init();
        destroyServices();
    }
    SGParticleEmitter* emitter(ParticleSystemResource* system) {
        SGParticleEmitter* node = new SGParticleEmitter();
        m_scene->attachNode(node, false);
        if (system != nullptr) {
            node->bind(system);
        }
        return node;
    }
    // A clip keying "emitRate" (real, 40 then 49) and "numFrames" (real 6
    // then 15, written as an integer) at boneName, playing.
    void play(const char* boneName) {
        tools::ClipDesc clip;
        clip.frames = 10;
        tools::TrackDesc track;
        track.name = boneName;
        const std::pair<const char*, f64> keyed[] = {{"emitRate", 40.0}, {"numFrames", 6.0}};
        for (const auto& [name, value] : keyed) {
            tools::AttributeDesc a;
            a.kind = 1;
            a.ids = {fnv1aHash(name)};
            a.channel.type = ANIMCHANNELDATATYPE_REAL;
            a.channel.id = fnv1aHash((std::string("spark.") + name).c_str());
            // Two different keys: a constant channel is sampled only when forced.
            a.channel.keys = {key(0, value), key(9, value + 9)};
            track.attributes.push_back(a);
        }
        clip.tracks.push_back(track);
        auto resource = std::make_unique<AnimResource>();
        std::string error;
        ASSERT_TRUE(tools::buildClip(clip, resource.get(), &error)) << error;
        resource->setState(Resource::stateLoaded);
        ResourceHandle anim = ResourceHandle::make(resource.release(), 7, AnimResource::typeRecord()->hash());
        ASSERT_NE(m_instance->animator()->addAnimation("spark", anim, 0, -1, true, false, m_instance), nullptr);
        ASSERT_TRUE(m_instance->animator()->play("spark", true));
    }

    Scene* m_scene = nullptr;
    SGModelInstance* m_instance = nullptr;
};

TEST_F(ParticleAnimatorSceneTest, EmittersAtABoneTakeItsAnimatedSettingsIntoTheirSystems) {
    auto atBone = systemFrom("set emitRate 5\n");
    auto nested = systemFrom("set emitRate 5\n");
    auto loose = systemFrom("set emitRate 5\n");
    auto later = systemFrom("set emitRate 5\n");
    const u32 numFrames = atBone->settings().numFrames;

    SGParticleEmitter* attached = emitter(atBone.get());
    m_instance->addAttachment("bone1", attached);
    // Below a plain transform that hangs at the bone: still that bone.
    SGTransform* holder = new SGTransform();
    m_scene->attachNode(holder, false);
    m_instance->addAttachment("bone1", holder);
    SGParticleEmitter* deep = emitter(nested.get());
    holder->addChild(deep);
    // A child of the instance under no proxy, and one at the bone with no system.
    SGParticleEmitter* direct = emitter(loose.get());
    m_instance->addChild(direct);
    SGParticleEmitter* unbound = emitter(nullptr);
    m_instance->addAttachment("bone1", unbound);

    m_scene->update(0); // nothing plays yet: nothing written
    EXPECT_EQ(atBone->settings().emitRate, 5.0f);

    play("bone1");
    m_scene->update(0);
    EXPECT_EQ(atBone->settings().emitRate, 40.0f);
    EXPECT_EQ(atBone->settings().numFrames, 6u);
    EXPECT_EQ(attached->getEmitRate(), 40.0f);
    EXPECT_EQ(nested->settings().emitRate, 40.0f);
    EXPECT_EQ(loose->settings().emitRate, 5.0f);
    EXPECT_EQ(loose->settings().numFrames, numFrames);
    EXPECT_EQ(unbound->getEmitRate(), 10.0f);
    EXPECT_EQ(defaultParticleSettings().emitRate, 10.0f);
    EXPECT_EQ(defaultParticleSettings().numFrames, numFrames);

    // The target is the system bound at the copy, not at attach.
    attached->bind(later.get());
    atBone->settings().emitRate = 5.0f;
    m_scene->update(0);
    EXPECT_EQ(later->settings().emitRate, 40.0f);
    EXPECT_EQ(atBone->settings().emitRate, 5.0f);
}

} // namespace
} // namespace kelvo
