// Model instances over models built by the writer: binding, the pose update
// (bone products, visibility, bounds), attachments, rebinding, material
// instances and the animator's pose.
#include "engine/scene/sg_model_instance.h"

#include "anim_writer.h"
#include "deformer/deformer_writer.h"
#include "engine/animation/skeletal/animation_instance.h"
#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/core/service.h"
#include "engine/filesystem/stream.h"
#include "engine/render/material.h"
#include "engine/render/material_parameter.h"
#include "engine/render/render_view.h"
#include "engine/resource/anim_resource.h"
#include "engine/resource/model_resource.h"
#include "engine/scene/enable_manager.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_custom_animator.h"
#include "engine/scene/sg_factory.h"
#include "model_writer.h"
#include "scene_fixture.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <tuple>

namespace kelvo {
namespace {

// Installed by SetUp as the material resource lookup: whatever is asked for, the answer is an
// empty handle, so models with materials can be read without any resource behind them.
ResourceHandle noResource(const Uri&, u32) { return ResourceHandle(); }

// Matrices are row-major with the translation in the last column, so x, y and z sit at elements 3,
// 7 and 11. positionOf reads the same three elements back.
Matrix4 translation(f32 x, f32 y, f32 z) {
    Matrix4 m = mat4Identity();
    m.m[3] = x;
    m.m[7] = y;
    m.m[11] = z;
    return m;
}

Vector3 positionOf(const Matrix4& m) { return Vector3{m.m[3], m.m[7], m.m[11]}; }

// b0 (root) -> b1 (1, 0, 0, turned 90 degrees about z) -> b2 (1, 0, 0) -> b3 (1, 0, 0),
// with a rigid cube at b3.
std::unique_ptr<ModelResource> chainModel() {
    // A transform names its parent by index in the order of adding, with -1 for the root, so the
    // order of the calls below is the bone order that boneLocal, boneModel and boneVisible are
    // indexed by in the tests.
    auto model = std::make_unique<ModelResource>();
    tools::addTransform(*model, "b0", -1, mat4Identity());
    Matrix4 turn;
    mat4FromAxisAngle(&turn, Vector3{0, 0, 1}, 1.5707963f);
    // Written after the rotation has been filled in. The result turns about b1's own origin and
    // then moves it 1 along x, so the offset itself is not turned.
    turn.m[3] = 1.0f;
    tools::addTransform(*model, "b1", 0, turn);
    tools::addTransform(*model, "b2", 1, translation(1, 0, 0));
    tools::addTransform(*model, "b3", 2, translation(1, 0, 0));
    // One triangle is enough for bounds: its corners span -0.5 to 0.5 on each axis. The last
    // argument is the bone the mesh hangs at, here b3.
    tools::addMesh(*model, {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f, 0.5f, -0.5f, 0.5f}, {0, 1, 2}, 3);
    return model;
}

// Through the file, as a story has it, then the CPU steps of a load.
ResourceHandle loaded(ModelResource& built, u32 uriHash) {
    std::vector<u8> bytes = tools::writeModel(built, 0x2002E);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so compiles
    // only in functions returning void.
    EXPECT_FALSE(bytes.empty());
    MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
    auto model = std::make_unique<ModelResource>();
    EXPECT_TRUE(model->read(stream, "built.klm"));
    // The state is set by hand once the CPU data is ready, as no loader runs here to do it.
    model->prepareCpu();
    model->setState(Resource::stateLoaded);
    // The handle takes over the released pointer. Callers give each model within one test its own
    // uriHash.
    return ResourceHandle::make(model.release(), uriHash, ModelResource::typeRecord()->hash());
}

class ModelInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // In place before a test reads its first model, since materials may ask for resources
        // while they are being read.
        setMaterialResourceLookup(noResource);
        m_scene = new Scene();
    }
    void TearDown() override {
        // The scene goes first, while the services its nodes may use still exist. Culling is
        // switched back on because one test turns it off, and the next test would otherwise see
        // all bones visible.
        delete m_scene;
        getEnableManager()->setEnabled(EnableManager::kCulling, true);
        setMaterialResourceLookup(nullptr);
        ServiceRegistry::init();
        destroyServices();
    }
    // Puts the instance into the scene and under a parent, the root by default, before the model
    // is bound. The returned pointer is borrowed: the tree keeps the node.
    SGModelInstance* addInstance(const ResourceHandle& model, SGGroup* parent = nullptr) {
        SGModelInstance* instance = new SGModelInstance();
        m_scene->attachNode(instance, false);
        (parent != nullptr ? parent : m_scene->getRoot())->addChild(instance);
        EXPECT_TRUE(instance->setModelHandle(model));
        return instance;
    }

    // Deleted by hand in TearDown. A smart pointer member would be destroyed only after TearDown
    // had already taken the services down.
    Scene* m_scene = nullptr;
};

// Positions go through the packed vertex block: boxes are as exact as it.
void expectNear(const Vector3& v, f32 x, f32 y, f32 z, f32 tolerance = 1e-4f) {
    // The default tolerance suits bone matrices, which come straight from float products. Checks
    // on mesh boxes pass 2e-3 to allow for packed vertices.
    EXPECT_NEAR(v.x, x, tolerance);
    EXPECT_NEAR(v.y, y, tolerance);
    EXPECT_NEAR(v.z, z, tolerance);
}

TEST_F(ModelInstanceTest, TheFactoryMakesInstancesAfterTransforms) {
    // The hash is written out as a number because it is also the key for the factory lookup below;
    // a changed hash fails here first and names the cause.
    EXPECT_EQ(SGModelInstance::typeRecord()->hash(), 0xC788CDE7u);
    EXPECT_EQ(SGModelInstance::typeRecord()->parent(), SGTransform::typeRecord());
    EXPECT_STREQ(SGAttachmentProxy::typeRecord()->name(), "SGAttachmentProxy");
    EXPECT_STREQ(SGAnimator::typeRecord()->name(), "SGAnimator");
    EXPECT_EQ(SGAnimator::typeRecord()->parent(), SGComponent::typeRecord());
    SGNodeFactory* factory = getSGNodeFactoryService()->lookup(0xC788CDE7u);
    ASSERT_NE(factory, nullptr);
    SGNode* node = factory->create();
    SGModelInstance* instance = SGModelInstance::cast(node);
    ASSERT_NE(instance, nullptr);
    EXPECT_FLOAT_EQ(instance->boneRadius, 0.15f);
    EXPECT_FALSE(instance->bind()); // no model
    // The node was never given to a scene or a parent, so the test takes a reference and drops it
    // to let the node go.
    node->addRef();
    node->release();
}

TEST_F(ModelInstanceTest, BonesAreTheProductsOfTheirLocalMatrices) {
    auto built = chainModel();
    SGModelInstance* instance = addInstance(loaded(*built, 1));
    // Binding alone sizes the bone arrays and creates the animator with its pose; none of these
    // checks needs an update first.
    ASSERT_EQ(instance->boneLocal.count(), 4u);
    ASSERT_NE(instance->animator(), nullptr);
    ASSERT_NE(instance->animator()->getPose(), nullptr);
    EXPECT_EQ(instance->animator()->getSkeleton()->getNumBones(), 4u);
    m_scene->update(0);
    expectNear(positionOf(instance->boneModel[0]), 0, 0, 0);
    expectNear(positionOf(instance->boneModel[1]), 1, 0, 0);
    // b1 turns x into y, so b2's local (1, 0, 0) becomes (0, 1, 0) and is added to b1's (1, 0, 0).
    // b3 inherits the same turn and lands one further up, at (1, 2, 0).
    expectNear(positionOf(instance->boneModel[2]), 1, 1, 0);
    expectNear(positionOf(instance->boneModel[3]), 1, 2, 0);
    // A rigid model's box: its mesh through the bone it hangs at, not empty.
    const Box& box = instance->localBounds();
    ASSERT_FALSE(box.isEmpty());
    // The mesh is centred on its bone, so the box centre is b3's position. A quarter turn about z
    // maps the range of -0.5 to 0.5 onto itself, which leaves the half extents at 0.5.
    expectNear(box.centre, 1.0f, 2.0f, 0.0f, 2e-3f);
    expectNear(box.halfExtent, 0.5f, 0.5f, 0.5f, 2e-3f);
}

TEST_F(ModelInstanceTest, ScriptVisibilityHidesDescendantsAndCullingOffShowsAll) {
    auto built = chainModel();
    SGModelInstance* instance = addInstance(loaded(*built, 1));
    // boneLocalVisible is the input a script writes, and boneVisible is what the update derives
    // from it and from the parents. Only b1 is cleared here, yet b2 and b3 must come out hidden
    // too.
    instance->boneLocalVisible[1] = 0;
    m_scene->update(0);
    EXPECT_EQ(instance->boneVisible[0], 1u);
    EXPECT_EQ(instance->boneVisible[1], 0u);
    EXPECT_EQ(instance->boneVisible[2], 0u);
    EXPECT_EQ(instance->boneVisible[3], 0u);
    // The script's 0 for b1 is still in place, so the ones expected below show that the switch
    // overrides the flags and doesn't depend on them being reset.
    getEnableManager()->setEnabled(EnableManager::kCulling, false);
    m_scene->update(0);
    for (u32 b = 0; b < 4; ++b) {
        EXPECT_EQ(instance->boneVisible[b], 1u) << b;
    }
}

TEST_F(ModelInstanceTest, SkinnedBoundsHoldSpheresAroundBoundsBonesAndTheMeshThroughEachBone) {
    auto bar = tools::makeSkinnedBar(false);
    SGModelInstance* instance = addInstance(loaded(*bar, 2));
    m_scene->update(0);
    const Box& box = instance->localBounds();
    ASSERT_FALSE(box.isEmpty());
    // The bar's box (0..2 x +-0.25) at bone0 and moved by 1 at bone1: x up
    // to 3; the 0.15 sphere around bone0 reaches x = -0.15.
    EXPECT_NEAR(box.centre.x - box.halfExtent.x, -0.15f, 2e-3f);
    // The box moved by bone1 covers x from 1 to 3, while the sphere around bone1 ends at 1.15, so
    // the mesh decides this side and the sphere at bone0 the other. In y the mesh's 0.25 beats the
    // sphere's 0.15.
    EXPECT_NEAR(box.centre.x + box.halfExtent.x, 3.0f, 2e-3f);
    EXPECT_NEAR(box.halfExtent.y, 0.25f, 2e-3f);
    // A bigger radius reaches past the mesh.
    instance->boneRadius = 1.0f;
    m_scene->update(0);
    // The radius is read on each update, so changing it needs no rebinding. The sphere now reaches
    // 1.0 in y, past the mesh's 0.25.
    EXPECT_NEAR(instance->localBounds().halfExtent.y, 1.0f, 2e-3f);
}

TEST_F(ModelInstanceTest, AttachmentsFollowTheirBoneInTheSameFrame) {
    auto built = chainModel();
    SGModelInstance* instance = addInstance(loaded(*built, 1));
    instance->setLocalPosition(Vector3{10, 0, 0});
    auto* a = new test::ProbeTransform("a");
    auto* b = new test::ProbeTransform("b");
    m_scene->attachNode(a, false);
    m_scene->attachNode(b, false);
    // Only a gets a parent beforehand. Attaching must take it away from the root, whereas b is
    // attached without ever having had one.
    m_scene->getRoot()->addChild(a);
    instance->addAttachment("b3", a);
    instance->addAttachment("b3", b);
    // Attached nodes hang under a proxy that stands for the bone, not under the instance itself:
    // node, proxy, instance.
    EXPECT_EQ(a->parent()->parent(), instance);
    m_scene->update(0);
    // The instance's 10 along x plus b3's model position (1, 2, 0).
    expectNear(a->worldSrt().position, 11, 2, 0);
    // Bones move, attachments follow within the frame.
    instance->boneLocal[0] = translation(0, 0, 5);
    m_scene->update(0);
    // b0 is the root of the chain, so moving it by 5 in z carries b3 along, and b picks up the new
    // position without a second update.
    expectNear(b->worldSrt().position, 11, 2, 5);
    // The world box includes them.
    const Box& world = instance->worldBounds();
    EXPECT_GE(world.centre.z + world.halfExtent.z, 5.0f);

    EXPECT_EQ(instance->removeAttachment("nope"), nullptr);
    // Removal goes by bone, not by node: one call detaches both a and b, returns the one added
    // last, and leaves no proxy behind under the instance.
    SGNode* last = instance->removeAttachment("b3");
    EXPECT_EQ(last, b);
    EXPECT_EQ(a->parent(), nullptr);
    EXPECT_EQ(b->parent(), nullptr);
    EXPECT_EQ(instance->childCount(), 0u);
    // Removal leaves each node alive with exactly one reference, which the test then has to give
    // up for both, not just for the returned one.
    EXPECT_EQ(a->refCount(), 1);
    EXPECT_EQ(b->refCount(), 1);
    a->release();
    b->release();
}

TEST_F(ModelInstanceTest, UnknownBonesAndLoopsAreRefused) {
    auto built = chainModel();
    auto* group = new test::ProbeTransform("group");
    m_scene->attachNode(group, false);
    m_scene->getRoot()->addChild(group);
    SGModelInstance* instance = addInstance(loaded(*built, 1), group);
    auto* free = new test::ProbeTransform("free");
    m_scene->attachNode(free, false);
    // An unknown bone name leaves the node as it was, without a parent, so the test still has to
    // release it at the end.
    instance->addAttachment("no bone", free);
    EXPECT_EQ(free->parent(), nullptr);
    instance->addAttachment("b1", nullptr);
    test::LogCapture log;
    // Attaching the instance to itself, or its own parent to it, would close a loop in the tree
    // that a walk over the children could not leave. Both calls must change nothing and log one
    // line each.
    instance->addAttachment("b1", instance);
    instance->addAttachment("b1", group);
    EXPECT_EQ(instance->childCount(), 0u);
    EXPECT_EQ(instance->parent(), group);
    EXPECT_EQ(group->parent(), m_scene->getRoot());
    EXPECT_EQ(log.countContaining("ancestors"), 2u);
    m_scene->update(0); // completes
    free->release();
}

TEST_F(ModelInstanceTest, AProxyWithoutItsBoneKeepsItsLastTransform) {
    auto built = chainModel();
    SGModelInstance* instance = addInstance(loaded(*built, 1));
    auto* node = new test::ProbeTransform("n");
    m_scene->attachNode(node, false);
    instance->addAttachment("b3", node);
    m_scene->update(0);
    SGAttachmentProxy* proxy = SGAttachmentProxy::cast(node->parent());
    ASSERT_NE(proxy, nullptr);
    // The proxy's local transform is the bone's matrix in model space, so it holds b3's (1, 2, 0).
    expectNear(proxy->localSrt().position, 1, 2, 0);
    // Rebound to a model of one bone: bone 3 is gone.
    auto cube = tools::makeCube(1.0f, false);
    // Rebinding keeps existing proxies under the instance, even when the new model has no bone for
    // their index.
    EXPECT_TRUE(instance->setModelHandle(loaded(*cube, 2)));
    m_scene->update(0);
    expectNear(proxy->localSrt().position, 1, 2, 0);
    // Moved under a plain transform.
    instance->removeChild(proxy);
    // With the scene root as its parent, the proxy has no model instance to take a bone from, so
    // the last transform has to stand.
    m_scene->getRoot()->addChild(proxy);
    m_scene->update(0);
    expectNear(proxy->localSrt().position, 1, 2, 0);
}

TEST_F(ModelInstanceTest, RebindingReplacesMaterialInstancesAnimatorAndDeformers) {
    // Two meshes with gather deformers.
    auto deformed = tools::makeCube(1.0f);
    tools::addMesh(*deformed, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, 0);
    tools::GatherDeformerRecord record;
    record.outputCount = 1;
    record.listLength = 3;
    record.lists = {0, 1, 2};
    record.workingShapes = {3, 3};
    record.outputComponents = {3};
    record.outputMask = 1;
    // One entry for each mesh, in mesh order. Entry 0 stays at its defaults and gives a null slot
    // in the instance; entry 1 carries the gather record and gives a deformer.
    std::vector<tools::ModelDeformerBytes> deformers(2);
    deformers[1].kind = 1;
    deformers[1].record = tools::writeGatherDeformer(record);
    // Done by hand and not through loaded(), which passes no deformers to the writer.
    std::vector<u8> bytes = tools::writeModel(*deformed, 0x2002E, &deformers);
    MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
    auto model = std::make_unique<ModelResource>();
    ASSERT_TRUE(model->read(stream, "deformed.klm"));
    model->prepareCpu();
    model->setState(Resource::stateLoaded);
    ResourceHandle first = ResourceHandle::make(model.release(), 3, ModelResource::typeRecord()->hash());

    SGModelInstance* instance = addInstance(first);
    ASSERT_EQ(instance->deformers.count(), 2u);
    EXPECT_EQ(instance->deformers[0], nullptr);
    EXPECT_NE(instance->deformers[1], nullptr);
    EXPECT_EQ(instance->createMaterialInstance(1), nullptr);
    Material* made = instance->createMaterialInstance(0);
    ASSERT_NE(made, nullptr);
    EXPECT_STREQ(made->name().text(), "cube_inst");
    // Asking again returns the existing copy, so callers may ask freely without losing values
    // already set on it.
    EXPECT_EQ(instance->createMaterialInstance(0), made);
    SGAnimator* oldAnimator = instance->animator();

    // Rigid, three meshes.
    auto rigid = tools::makeCube(1.0f, false);
    // Three meshes now, where the old model had two, one of them at no bone (-1). Anything still
    // sized or indexed for the old model would be met by the update and render below.
    tools::addMesh(*rigid, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, 0);
    tools::addMesh(*rigid, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, -1);
    ASSERT_TRUE(instance->setModelHandle(loaded(*rigid, 4)));
    EXPECT_TRUE(instance->deformers.isEmpty());
    EXPECT_EQ(instance->materialInstances.count(), 0u);
    EXPECT_NE(instance->animator(), nullptr);
    // Exactly one component: the new animator has replaced the old one and not joined it.
    EXPECT_EQ(instance->components().count(), 1u);
    (void)oldAnimator;
    RenderView view;
    m_scene->update(0);
    m_scene->render(&view, 0);
}

TEST_F(ModelInstanceTest, AVariantWithoutItsSourceBindsNothing) {
    auto variant = std::make_unique<ModelResource>();
    variant->flags = 1;
    variant->setState(Resource::stateLoaded);
    ResourceHandle handle = ResourceHandle::make(variant.release(), 5, ModelResource::typeRecord()->hash());
    SGModelInstance* instance = new SGModelInstance();
    m_scene->attachNode(instance, false);
    m_scene->getRoot()->addChild(instance);
    // Being in the loaded state isn't enough: a variant with no source is refused. addInstance
    // can't be used here, as it expects the binding to succeed.
    EXPECT_FALSE(instance->setModelHandle(handle));
    EXPECT_EQ(instance->animator(), nullptr);
    RenderView view;
    // An instance that failed to bind stays in the scene, so updating and rendering it must cope
    // with empty bone arrays and no animator.
    m_scene->update(0);
    m_scene->render(&view, 0);
    EXPECT_TRUE(instance->boneModel.isEmpty());
}

TEST_F(ModelInstanceTest, APlayingClipReachesTheBonesInTheSameUpdate) {
    auto built = chainModel();
    SGModelInstance* instance = addInstance(loaded(*built, 1));
    // With nothing playing, what a script writes stays.
    instance->boneLocal[2] = translation(0, 7, 0);
    m_scene->update(0);
    // The update doesn't put the bind pose back when no clip is playing; boneLocal keeps the
    // scripted (0, 7, 0).
    expectNear(positionOf(instance->boneLocal[2]), 0, 7, 0);

    tools::ClipDesc clip;
    clip.frames = 10;
    for (const char* name : {"b0", "b1", "b2", "b3"}) {
        tools::TrackDesc track;
        track.name = name;
        track.channels[0] = tools::positionChannel();
        tools::KeyDesc key;
        key.frame = 0;
        key.v[0] = 0.0;
        // Component 1 is y, so the clip holds b2 at (0, 3, 0) and the other bones at the origin.
        // The same value at frames 0 and 9, the first and last of ten, makes the position constant
        // throughout.
        key.v[1] = std::string(name) == "b2" ? 3.0 : 0.0;
        track.channels[0].keys.push_back(key);
        key.frame = 9;
        track.channels[0].keys.push_back(key);
        clip.tracks.push_back(track);
    }
    auto resource = std::make_unique<AnimResource>();
    std::string error;
    ASSERT_TRUE(tools::buildClip(clip, resource.get(), &error)) << error;
    resource->setState(Resource::stateLoaded);
    ResourceHandle anim = ResourceHandle::make(resource.release(), 9, AnimResource::typeRecord()->hash());
    ASSERT_NE(instance->animator()->addAnimation("hold", anim, 0, -1, true, false, instance), nullptr);
    ASSERT_TRUE(instance->animator()->play("hold", true));
    m_scene->update(0);
    EXPECT_TRUE(instance->animator()->anyPlaying());
    // The clip's 3 has replaced the script's 7 in boneLocal, within the first update after play.
    expectNear(positionOf(instance->boneLocal[2]), 0, 3, 0);
}

} // namespace
} // namespace kelvo

namespace kelvo {
namespace {

// Settings a node holds, animated from the bone it hangs at.
struct Glow {
    // The defaults differ from what the clips write, so a node that was never touched can be told
    // from one that was.
    f32 range = 1.0f;
    u32 count = 7;
    f32 colors[6] = {1, 1, 1, 1, 1, 1};
};

class GlowNode : public SGTransform {
public:
    Glow glow;
};

// Describes the fields of Glow by offset, and propertyTarget supplies the address those offsets
// count from. Both must refer to the same struct, or writes land in the wrong place.
class GlowAnimator : public SGCustomAnimator {
public:
    void attach(SGNode* node) override {
        SGCustomAnimator::attach(node);
        // attach may be called with null or more than once; the properties are registered only the
        // first time there is a node.
        if (node != nullptr && getNumProperties() == 0) {
            registerProperty("range", offsetof(Glow, range), AnimPropertyKind::f32Value);
            registerProperty("count", offsetof(Glow, count), AnimPropertyKind::u32Value);
            // An array needs its full size, here 24 bytes, since the kind alone describes a single
            // f32.
            registerProperty("colors", offsetof(Glow, colors), AnimPropertyKind::f32Value, sizeof(Glow::colors));
        }
    }
    // The cast is unchecked, so this animator may only be added to a GlowNode. Without a node
    // there is no target.
    void* propertyTarget() const override { return m_node != nullptr ? &static_cast<GlowNode*>(m_node)->glow : nullptr; }
};

// In these tests kind 1 aims at a property of an attached node and kind 0 at a material. The ids
// name the target by hash, while channelId identifies the record in the pose.
tools::AttributeDesc attribute(u32 kind, std::vector<u32> ids, u32 channelId, i32 type, f64 value) {
    tools::AttributeDesc a;
    a.kind = kind;
    a.ids = std::move(ids);
    a.channel.type = type;
    a.channel.id = channelId;
    // Two different keys: a constant channel is sampled only when forced.
    for (u32 frame : {0u, 9u}) {
        tools::KeyDesc key;
        key.frame = frame;
        // The key at frame 0 holds the plain value and the one at frame 9 holds 9 more, for
        // example 4.5 and 13.5. The tests update at time 0 and so expect the plain value.
        key.v[0] = value + frame;
        a.channel.keys.push_back(key);
    }
    return a;
}

ResourceHandle clipHandle(const tools::ClipDesc& clip, u32 uriHash) {
    auto resource = std::make_unique<AnimResource>();
    std::string error;
    EXPECT_TRUE(tools::buildClip(clip, resource.get(), &error)) << error;
    resource->setState(Resource::stateLoaded);
    return ResourceHandle::make(resource.release(), uriHash, AnimResource::typeRecord()->hash());
}

tools::TrackDesc attributeTrack(const char* bone, std::vector<tools::AttributeDesc> attributes) {
    tools::TrackDesc track;
    track.name = bone;
    track.attributes = std::move(attributes);
    return track;
}

// The node is known to the scene but has no parent yet; the caller decides whether it goes under a
// proxy or straight under the instance.
GlowNode* glowNode(Scene* scene) {
    GlowNode* node = new GlowNode();
    scene->attachNode(node, false);
    node->addComponent(new GlowAnimator());
    return node;
}

TEST_F(ModelInstanceTest, AttachedNodesTakeTheirBonesAnimatedAttributes) {
    auto built = chainModel();
    SGModelInstance* instance = addInstance(loaded(*built, 1));
    GlowNode* attached = glowNode(m_scene);
    GlowNode* direct = glowNode(m_scene);
    instance->addAttachment("b1", attached);
    instance->addChild(direct);
    tools::ClipDesc clip;
    clip.frames = 10;
    clip.tracks.push_back(attributeTrack(
        "b1", {attribute(1, {fnv1aHash("range")}, fnv1aHash("glowRange"), 2, 4.5),
               attribute(1, {fnv1aHash("count")}, fnv1aHash("glowCount"), 2, 100.0),
               attribute(1, {fnv1aHash("colors"), 0, 1}, fnv1aHash("glowColour"), 4, 0.5)}));
    ASSERT_NE(instance->animator()->addAnimation("glow", clipHandle(clip, 7), 0, -1, true, false, instance),
              nullptr);
    ASSERT_TRUE(instance->animator()->play("glow", true));
    m_scene->update(0);
    EXPECT_FLOAT_EQ(attached->glow.range, 4.5f);
    EXPECT_EQ(attached->glow.count, 100u);
    // The blender samples only scalar types: the vector record keeps the 0
    // it was made with, written 12 bytes in; the first element stays.
    for (u32 i = 0; i < 3; ++i) {
        // Twelve bytes are three floats, so the write covers colors[3] to colors[5].
        EXPECT_EQ(attached->glow.colors[i], 1.0f) << i;
        EXPECT_EQ(attached->glow.colors[3 + i], 0.0f) << i;
    }
    // Not under a proxy: untouched.
    EXPECT_FLOAT_EQ(direct->glow.range, 1.0f);
    EXPECT_EQ(direct->glow.count, 7u);
}

TEST_F(ModelInstanceTest, TheLaterOfTwoClipsCarryingAChannelWins) {
    auto built = chainModel();
    SGModelInstance* instance = addInstance(loaded(*built, 1));
    GlowNode* attached = glowNode(m_scene);
    instance->addAttachment("b1", attached);
    for (const auto& [name, value, hash] : {std::tuple<const char*, f64, u32>{"a", 2.0, 11},
                                            std::tuple<const char*, f64, u32>{"b", 3.0, 12}}) {
        tools::ClipDesc clip;
        clip.frames = 10;
        // Each clip's own attribute, both aimed at "range".
        clip.tracks.push_back(attributeTrack(
            "b1", {attribute(1, {fnv1aHash("range")}, fnv1aHash(name), 2, value)}));
        // The channel id comes from the clip's name, so the pose holds two separate records, both
        // aimed at the same property.
        ASSERT_NE(instance->animator()->addAnimation(name, clipHandle(clip, hash), 0, -1, true, false, instance),
                  nullptr);
    }
    ASSERT_TRUE(instance->animator()->play("a", true));
    ASSERT_TRUE(instance->animator()->play("b", true));
    m_scene->update(0);
    // The records are written one after the other and not mixed: a blend of the two would give
    // 2.5.
    EXPECT_FLOAT_EQ(attached->glow.range, 3.0f);
}

TEST_F(ModelInstanceTest, MaterialChannelsBindToTheInstancesOwnMaterial) {
    auto built = chainModel();
    tools::addMaterial(*built, "skin");
    // Created before the model is written, so that it goes through the file and is there when the
    // instance binds.
    MaterialParameter* tint = built->materials[0]->getPass(0)->createParameter(0, fnv1aHash("tint"));
    ASSERT_NE(tint, nullptr);
    tint->copyFrom(MaterialValueParameter(fnv1aHash("tint"), 16));
    SGModelInstance* instance = addInstance(loaded(*built, 1));
    // Added to the loaded model directly, but before addAnimation, which is when channels look for
    // their targets.
    ASSERT_NE(instance->model()->materials[0]->getPass(0)->createParameter(1, fnv1aHash("map")), nullptr);
    ASSERT_EQ(instance->materialInstances.count(), 1u);
    // There is a slot for each material, but the instance has no copy of its own until something
    // needs one.
    EXPECT_EQ(instance->materialInstances[0], nullptr);
    const u32 skin = fnv1aHash("skin");
    const u32 group = fnv1aHash("RenderGroupOverride");
    tools::ClipDesc clip;
    clip.frames = 10;
    // The first id is the material's name, the second either a parameter of it or the render group
    // override.
    clip.tracks.push_back(attributeTrack("b1", {attribute(0, {skin, group}, 101, 2, 7.9),
                                                attribute(0, {skin, fnv1aHash("tint")}, 102, 2, 0.25),
                                                attribute(0, {skin, fnv1aHash("map")}, 103, 2, 1.0),
                                                attribute(0, {fnv1aHash("none"), fnv1aHash("tint")}, 104, 2, 1.0)}));
    clip.tracks.push_back(attributeTrack("b2", {attribute(0, {skin, group}, 105, 2, 300.0)}));
    ASSERT_NE(instance->animator()->addAnimation("look", clipHandle(clip, 8), 0, -1, true, false, instance),
              nullptr);
    // Channels are bound by addAnimation, so the copy and the targets can be checked before
    // anything plays.
    Material* own = instance->materialInstances[0];
    ASSERT_NE(own, nullptr); // made by the override channel
    ASSERT_NE(own->renderGroupOverride(), nullptr);
    EXPECT_TRUE(own->ownsRenderGroupOverride());
    Pose* pose = instance->animator()->getPose();
    EXPECT_EQ(pose->findAttribute(1, 101)->target, own->renderGroupOverride());
    EXPECT_EQ(pose->findAttribute(2, 105)->target, own->renderGroupOverride()); // one override, shared
    EXPECT_EQ(pose->findAttribute(1, 103)->target, nullptr);                    // a texture
    EXPECT_EQ(pose->findAttribute(1, 104)->target, nullptr);                    // no such material
    ASSERT_NE(pose->findAttribute(1, 102)->target, nullptr);
    ASSERT_TRUE(instance->animator()->play("look", true));
    m_scene->update(0);
    // The later record of the two wins, capped at 255.
    EXPECT_EQ(own->effectiveRenderGroup(*own->getPass(0)), 255u);
    f32 value = 0.0f;
    // Parameter data is raw bytes, so the float is copied out and not read through a cast pointer.
    std::memcpy(&value, own->getPass(0)->findParameterByHash(fnv1aHash("tint"))->getData(), 4);
    EXPECT_FLOAT_EQ(value, 0.25f);
    ModelResource* model = instance->model();
    std::memcpy(&value, model->materials[0]->getPass(0)->findParameterByHash(fnv1aHash("tint"))->getData(), 4);
    // The model's own tint is still 0: the clip wrote to the instance's copy, so other instances
    // of the model would not change with it.
    EXPECT_FLOAT_EQ(value, 0.0f);
}

} // namespace
} // namespace kelvo
