// Lights, projectors, fog, atmospherics, depth and render-graph nodes as a
// story's scene has them: rendered by the scene into the real render queue,
// the queue run into the render manager's light list and fog state, and
// animated from a model instance's bone through their animators.
#include "engine/animation/skeletal/anim_set_fixture.h"
#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/filesystem/stream.h"
#include "engine/filesystem/uri.h"
#include "engine/render/camera.h"
#include "engine/render/render_commands.h"
#include "engine/render/material.h"
#include "engine/render/material_parameter.h"
#include "engine/render/render_device.h"
#include "engine/render/render_graph.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_queue.h"
#include "engine/render/render_view.h"
#include "engine/render/vertex_stream_set.h"
#include "engine/resource/anim_resource.h"
#include "engine/resource/depth_resource.h"
#include "engine/resource/model_resource.h"
#include "engine/resource/resource_manager.h"
#include "engine/resource/texture_resource.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_depth.h"
#include "engine/scene/sg_fog.h"
#include "engine/scene/sg_light.h"
#include "engine/scene/sg_model_instance.h"
#include "engine/scene/sg_projector.h"
#include "engine/scene/sg_render_graph.h"
#include "anim_writer.h"
#include "dds/dds_writer.h"
#include "depth/depth_writer.h"
#include "model_writer.h"
#include "scene_fixture.h"
#include "support/engine_gl_fixture.h"
#include "support/log_capture.h"
#include "support/render_fixture.h"
#include "support/zip_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {
namespace {

using test::key;

// One command decoded from the queue's arena: the key comes from its entry, the type and size from
// its own 8-byte header. The payload points into the arena rather than holding a copy, so a
// Command is good only until the queue is cleared or written to again.
struct Command {
    u64 key;
    u32 type;
    u32 size;
    const u8* payload;
};

// Matrices are stored row by row, so the offsets go into the last element of each of the first
// three rows: 3, 7 and 11. The view matrices expected further down are built the same way.
Matrix4 translation(f32 x, f32 y, f32 z) {
    Matrix4 m = mat4Identity();
    m.m[3] = x;
    m.m[7] = y;
    m.m[11] = z;
    return m;
}

// Finds the first component whose type record is exactly T's, which is what makes the static_cast
// valid. A component of a class derived from T is not matched, and a node without one gives null.
template <typename T>
T* componentOf(SGNode* node) {
    for (SGComponent* c : node->components()) {
        if (c->getType() == T::typeRecord()) {
            return static_cast<T*>(c);
        }
    }
    return nullptr;
}

// Counts the depth draws the nodes hand the device.
class DepthRecordingDevice : public RenderDevice {
public:
    // Keeps the mesh and the flag of a draw instead of issuing it, so a test can check how many
    // draws came, which mesh they named and what flag they carried.
    void drawDepthMesh(VertexStreamSet* mesh, bool flag) override { calls.emplace_back(mesh, flag); }
    std::vector<std::pair<VertexStreamSet*, bool>> calls;
};

// Gives each test a started engine, an empty scene and its own render queue installed as the
// render manager's main queue. Teardown undoes this from the inside out: the scene goes while the
// engine still runs, the manager lets go of the queue, the queue is freed, and the engine stops
// last.
class SpecialNodesTest : public test::EngineGlTest {
protected:
    void SetUp() override {
        test::EngineGlTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function. Without this check
        // the lines below would go on to use a device and a manager that may not exist.
        if (HasFatalFailure()) {
            return;
        }
        m_queue = std::make_unique<RenderQueue>(g_renderDevice);
        // The manager gets a plain pointer while the fixture keeps ownership, so TearDown has to
        // take the pointer back before it frees the queue.
        getRenderManager()->setMainQueue(m_queue.get());
        // Empties the light list so that a lookup by id finds only what the test's own commands
        // put there.
        getRenderManager()->clearLights();
        // One radian, square, near 0.1 and far 100. With no view matrix set, the camera stands at
        // the origin and looks down negative z, so a node at z = -5 is in front of it.
        const FieldOfView fov = FieldOfView::fromAngleAndAspect(1.0f, 1.0f);
        m_camera.setPerspective(&fov, 0.1f, 100.0f);
        m_camera.reshape(RenderRect{0, 0, 64, 64});
        m_view.setCamera(&m_camera);
        m_scene = new Scene();
    }
    void TearDown() override {
        delete m_scene;
        m_scene = nullptr;
        // Uses the find call and tests for null because TearDown also runs after a failed SetUp,
        // when there may be no manager to reset.
        if (RenderManager* manager = findRenderManager()) {
            manager->setMainQueue(nullptr);
            manager->clearLights();
        }
        // Freed once the manager no longer points at it, and before the base class takes down the
        // engine whose device the queue was built on.
        m_queue.reset();
        test::EngineGlTest::TearDown();
    }

    // Attaches the node to the scene and then puts it under the given parent, or under the root
    // when there is none. It returns the node with its own type, so tests can configure it
    // directly. Nodes that belong at a bone do not use this: they are attached to the scene and
    // then passed to addAttachment.
    template <typename T>
    T* add(T* node, SGGroup* parent = nullptr) {
        m_scene->attachNode(node, false);
        (parent != nullptr ? parent : m_scene->getRoot())->addChild(node);
        return node;
    }

    // Every command of every entry, in submission order.
    std::vector<Command> commands() {
        std::vector<Command> out;
        for (u32 i = 0; i < m_queue->entryCount(); ++i) {
            const RenderQueue::Entry& e = m_queue->entry(i);
            // The commands of an entry lie back to back from firstOffset, each an 8-byte header
            // followed by its payload. A light command of size 16 takes 24 bytes, so the next one
            // starts 24 bytes on. The header is read with memcpy, which needs no alignment of the
            // arena bytes.
            const u8* p = m_queue->arena().data() + e.firstOffset;
            for (u32 c = 0; c < e.commandCount; ++c) {
                Command cmd;
                cmd.key = e.key;
                std::memcpy(&cmd.type, p, 4);
                std::memcpy(&cmd.size, p + 4, 4);
                cmd.payload = p + 8;
                out.push_back(cmd);
                p += 8 + cmd.size;
            }
        }
        return out;
    }

    // An update first: it refreshes the visible flags the render tests.
    void renderScene() {
        m_scene->update(0);
        // Drops what an earlier call recorded, so the queue describes one render only. The queue
        // is neither sorted nor run here: tests first look at the commands in submission order,
        // then sort and execute if they want the effects.
        m_queue->clear();
        m_scene->render(&m_view, 0);
    }

    // The skinned bar (bones "bone0", "bone1") as a model instance under the root.
    SGModelInstance* addAnimatedModel() {
        // Writes the model to bytes and reads it back through ModelResource, so the instance gets
        // data that has passed through the file format. The bytes vector must stay alive while the
        // stream reads from it.
        auto built = tools::makeSkinnedBar(false);
        std::vector<u8> bytes = tools::writeModel(*built, 0x2002E);
        MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
        auto model = std::make_unique<ModelResource>();
        EXPECT_TRUE(model->read(stream, "bar.klm"));
        model->prepareCpu();
        // The resource did not come from the resource manager, so its state is set by hand after
        // the read and the CPU preparation.
        model->setState(Resource::stateLoaded);
        SGModelInstance* instance = add(new SGModelInstance());
        // The unique_ptr gives the resource up here. The handle carries the type's hash beside the
        // pointer, so the hash must be that of the class really passed.
        EXPECT_TRUE(
            instance->setModelHandle(ResourceHandle::make(model.release(), 1, ModelResource::typeRecord()->hash())));
        return instance;
    }

    // One property to animate: its name, the channel's data type, and the keys at the two ends of
    // the clip.
    struct Keyed {
        const char* property;
        i32 type;
        tools::KeyDesc first;
        tools::KeyDesc last;
    };
    // A playing clip whose track at boneName keys each attribute channel
    // (first and last keys differ: a constant channel is sampled only when
    // forced); the scene's updates sample its first frame.
    void play(SGModelInstance* instance, const char* boneName, const std::vector<Keyed>& channels) {
        tools::ClipDesc clip;
        // Ten frames, numbered 0 to 9, which is why the callers put their last key at 9.
        clip.frames = 10;
        tools::TrackDesc track;
        track.name = boneName;
        for (const Keyed& k : channels) {
            tools::AttributeDesc a;
            a.kind = 1;
            // The two hashes play different parts. The bare name, such as "range", is the one
            // compared with an animator's property names, while the channel id is the hash of
            // "fx.range", under which the pose's attribute is looked up later.
            a.ids = {fnv1aHash(k.property)};
            a.channel.type = k.type;
            a.channel.id = fnv1aHash((std::string("fx.") + k.property).c_str());
            a.channel.keys = {k.first, k.last};
            track.attributes.push_back(a);
        }
        clip.tracks.push_back(track);
        auto resource = std::make_unique<AnimResource>();
        std::string error;
        // A failed ASSERT in this helper only leaves the helper. The calling test goes on and then
        // fails on the values it expects.
        ASSERT_TRUE(tools::buildClip(clip, resource.get(), &error)) << error;
        resource->setState(Resource::stateLoaded);
        ResourceHandle anim = ResourceHandle::make(resource.release(), 7, AnimResource::typeRecord()->hash());
        // The clip is added under the name "fx" first, since play looks it up by that name.
        ASSERT_NE(instance->animator()->addAnimation("fx", anim, 0, -1, true, false, instance), nullptr);
        ASSERT_TRUE(instance->animator()->play("fx", true));
    }

    // Owned here; the render manager only holds a pointer to it between SetUp and TearDown.
    std::unique_ptr<RenderQueue> m_queue;
    Camera m_camera;
    // Holds a pointer to m_camera, so a test that changes the camera changes what this view shows
    // without setting it again.
    RenderView m_view;
    // A raw pointer because its end must come at a chosen moment: in TearDown before the engine
    // stops, or earlier in a test that deletes the scene itself and sets this to null.
    Scene* m_scene = nullptr;
};

TEST_F(SpecialNodesTest, LightsSubmitInOrOutOfTheFrustumButNotWhenInvisible) {
    SGLight* inside = add(new SGLight());
    inside->setRange(0.0f, 1.0f);
    inside->setLocalPosition({0.0f, 0.0f, -5.0f});
    SGLight* outside = add(new SGLight());
    outside->setRange(0.0f, 1.0f);
    // At depth 5 a one-radian view reaches less than 3 units up, so a light of range 1 at height
    // 1000 is far outside the frustum.
    outside->setLocalPosition({0.0f, 1000.0f, -5.0f});
    auto* inChild = add(new test::ProbeTransform("in"), inside);
    auto* outChild = add(new test::ProbeTransform("out"), outside);
    SGLight* hidden = add(new SGLight());
    hidden->setVisible(false);
    m_scene->update(0);
    renderScene();

    const std::vector<Command> c = commands();
    // Two commands for three lights: the hidden one submits nothing, while the one outside the
    // frustum still does, since a light out of view can reach things in view.
    ASSERT_EQ(c.size(), 2u);
    const SGNode* expected[2] = {inside, outside};
    for (u32 i = 0; i < 2; ++i) {
        EXPECT_EQ(c[i].type, static_cast<u32>(RC_LIGHT));
        EXPECT_EQ(c[i].size, 16u);
        // Both lights use the same key, with every part zero, so position and distance play no
        // part in the key of a light command.
        EXPECT_EQ(c[i].key, RenderQueue::makeSortKey(0, 0, 0, 0, 0.0f));
        NodeViewCommand payload;
        // The 16 bytes are two pointers, the node and the view, and not a copy of the light's
        // values. The node must therefore live until the queue has run, and what it holds at that
        // time is what counts.
        ASSERT_TRUE(readPayload(c[i].payload, c[i].size, &payload));
        EXPECT_EQ(payload.node, expected[i]);
        EXPECT_EQ(payload.view, &m_view);
    }
    // Only the children of the light outside the frustum are culled.
    EXPECT_EQ(inChild->renders, 1);
    EXPECT_EQ(outChild->renders, 0);

    // A light made later takes the next id.
    SGLight* next = add(new SGLight());
    EXPECT_EQ(next->getId(), hidden->getId() + 1);
    // Ids follow the order of construction. The first light is only bounded from below, because
    // its exact id depends on how many lights were made before it.
    EXPECT_EQ(hidden->getId(), outside->getId() + 1);
    EXPECT_GE(inside->getId(), 1u);
}

TEST_F(SpecialNodesTest, TheLightCommandListsTheLightInViewSpaceWhereItIsWhenRun) {
    // Moves the world 5 units down negative z, as seen by a camera standing at z = 5. It makes
    // view space differ from world space, so a light listed in world space would fail the test.
    const Matrix4 view = translation(0.0f, 0.0f, -5.0f);
    m_camera.setViewMatrix(&view);
    m_camera.update();
    SGTransform* parent = add(new SGTransform());
    // The parent's height of 10 and the light's own x of 100 must both show up in the result,
    // which proves that the world transform is used and not the local one.
    parent->setLocalPosition({0.0f, 10.0f, 0.0f});
    SGLight* light = add(new SGLight(), parent);
    light->setLocalPosition({100.0f, 0.0f, 0.0f});
    light->setType(LT_SPOT);
    light->setPriority(3);
    light->setColor(0.5f, 0.25f, 1.0f);
    light->setRange(2.0f, 8.0f);
    m_scene->update(0);
    renderScene();
    // At x = 100 this light is outside the frustum too, and its command is still recorded.
    ASSERT_EQ(commands().size(), 1u);
    // Moved after recording: the command brings the world transform up to date.
    light->setLocalPosition({100.0f, 0.0f, 1.0f});
    m_queue->sort();
    // The light joins the manager's list only now, when the command runs; recording it did not put
    // it there.
    m_queue->execute();

    const LightRecord* record = getRenderManager()->lights().findById(light->getId());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->priority, 3u);
    // The light stands at (100, 10, 1) in the world after the move. The view subtracts 5 from z,
    // which gives (100, 10, -4). Had the transform from recording time been used, z would be -5.
    EXPECT_NEAR(record->position.x, 100.0f, 1e-4f);
    EXPECT_NEAR(record->position.y, 10.0f, 1e-4f);
    EXPECT_NEAR(record->position.z, -4.0f, 1e-4f);
    // The first two components hold the start and end of the range, as given to setRange.
    EXPECT_EQ(record->rangeSpotAngle.x, 2.0f);
    EXPECT_EQ(record->rangeSpotAngle.y, 8.0f);
    EXPECT_EQ(record->color.x, 0.5f);
    EXPECT_EQ(record->color.z, 1.0f);
}

TEST_F(SpecialNodesTest, BoundsSpheresSitAtTheNodesOwnPosition) {
    SGTransform* parent = add(new SGTransform());
    // Gives the parent a default box of its own, so the reach checked at the end comes from its
    // children.
    parent->setLocalBounds(Box());
    SGLight* light = add(new SGLight(), parent);
    light->setRange(0.0f, 1.0f);
    light->setLocalPosition({100.0f, 0.0f, 0.0f});
    SGProjector* projector = add(new SGProjector(), parent);
    // The far distance of 2 becomes the radius of the projector's bounds, just as the range end of
    // 1 does for the light.
    projector->setProjectionPerspective(0.2f, 0.2f, 0.2f, 0.2f, 0.5f, 2.0f);
    projector->setLocalPosition({0.0f, 50.0f, 0.0f});
    m_scene->update(0);

    const Box& lightBox = light->worldBounds();
    EXPECT_NEAR(lightBox.centre.x, 100.0f, 1e-4f);
    EXPECT_NEAR(lightBox.halfExtent.x, 1.0f, 1e-4f);
    const Box& projectorBox = projector->worldBounds();
    EXPECT_NEAR(projectorBox.centre.y, 50.0f, 1e-4f);
    EXPECT_NEAR(projectorBox.halfExtent.y, 2.0f, 1e-4f);
    // The parent's box reaches the children where they are, not twice as far.
    const Box& all = parent->worldBounds();
    // The light's right edge is 100 + 1 = 101 and the projector's top is 50 + 2 = 52. If a child's
    // position were applied a second time on the way up, these would be 201 and 102.
    EXPECT_NEAR(all.centre.x + all.halfExtent.x, 101.0f, 1e-3f);
    EXPECT_NEAR(all.centre.y + all.halfExtent.y, 52.0f, 1e-3f);
}

TEST_F(SpecialNodesTest, TheProjectorCommandCarriesItsViewProjectionColourStateAndCookie) {
    tools::RgbaPicture picture;
    picture.width = picture.height = 4;
    // Four by four pixels of four bytes each, 64 bytes in all, every one 200. The content does not
    // matter to the test, which only follows the texture pointer into the command.
    picture.pixels.assign(4 * 4 * 4, 200);
    tools::DdsHeaderSpec spec;
    std::vector<u8> payloadBytes;
    std::string error;
    ASSERT_TRUE(tools::buildUncompressed({picture}, tools::DdsLayout::Rgba8, 1, false, 0, &spec, &payloadBytes,
                                         &error))
        << error;
    std::vector<u8> dds;
    ASSERT_TRUE(tools::writeDds(spec, payloadBytes, &dds, &error)) << error;
    // Written below the directory that the "file:" scheme reads, so setCookie can load it by
    // address like any other texture.
    ASSERT_TRUE(test::writeFileMakingDirs("file/cookie.dds", std::string(dds.begin(), dds.end())));

    SGProjector* projector = add(new SGProjector());
    EXPECT_EQ(projector->fields().color[0], 1.0f);
    projector->setLocalPosition({1.0f, 2.0f, 3.0f});
    projector->setColor(0.5f, 0.25f, 0.125f);
    // The near distance of 0 is deliberate: a perspective matrix cannot be built with it, and the
    // projector raises it to 0.001. The first two angles add up to the horizontal one, 0.2 + 0.3 =
    // 0.5, and the other two to the vertical one, 0.4 + 0.5 = 0.9.
    projector->setProjectionPerspective(0.2f, 0.3f, 0.4f, 0.5f, 0.0f, 50.0f);
    EXPECT_EQ(projector->camera().nearDistance(), 0.001f);
    EXPECT_NEAR(projector->fields().verticalAngle, 0.9f, 1e-6f);
    EXPECT_NEAR(projector->fields().horizontalAngle, 0.5f, 1e-6f);
    projector->setCookie(Uri("file:cookie.dds"));
    // The texture is there straight after setCookie, with no update or render in between, so its
    // pointer can be compared with the one in the command.
    TextureGL* cookie = projector->cookieTexture();
    ASSERT_NE(cookie, nullptr);
    renderScene();

    const std::vector<Command> c = commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].type, static_cast<u32>(RC_PROJECTOR));
    // The payload is packed as view matrix at 0, projection at 64, colour at 128, state word at
    // 144 and texture pointer at 152. The 4 bytes after the state word are padding that puts the
    // pointer on a multiple of 8. A change to the command's layout has to be matched by the
    // offsets below.
    ASSERT_EQ(c[0].size, 160u);
    EXPECT_EQ(c[0].key, RenderQueue::makeSortKey(0, 0, 0, 0, 0.0f));
    f32 view[16];
    std::memcpy(view, c[0].payload, 64);
    // The view matrix is the inverse of the node's world transform, so a node at (1, 2, 3) with no
    // rotation gives a translation by (-1, -2, -3).
    const Matrix4 expectedView = translation(-1.0f, -2.0f, -3.0f);
    for (int i = 0; i < 16; ++i) {
        EXPECT_NEAR(view[i], expectedView.m[i], 1e-5f) << i;
    }
    // Compared bit for bit: the command takes the camera's projection as it is and does not
    // compute it again.
    EXPECT_EQ(std::memcmp(c[0].payload + 64, projector->camera().projection().m, 64), 0);
    f32 colour[4];
    std::memcpy(colour, c[0].payload + 128, 16);
    EXPECT_EQ(colour[0], 0.5f);
    EXPECT_EQ(colour[1], 0.25f);
    EXPECT_EQ(colour[2], 0.125f);
    // setColor takes three values, and the fourth stays at 1.
    EXPECT_EQ(colour[3], 1.0f);
    u32 state = 0;
    std::memcpy(&state, c[0].payload + 144, 4);
    EXPECT_EQ(state, 0x000040ABu);
    TextureGL* texture = nullptr;
    std::memcpy(static_cast<void*>(&texture), c[0].payload + 152, sizeof(texture));
    EXPECT_EQ(texture, cookie);
    m_queue->sort();
    // Runs the command on the real device. No result is read back; the values it carries were
    // checked above.
    m_queue->execute();
}

TEST_F(SpecialNodesTest, OnlyAPerspectiveProjectorWhoseAngleMovedIsRebuilt) {
    SGProjector* ortho = add(new SGProjector());
    ortho->setOrthographicPerspective(-1.0f, 1.0f, -1.0f, 1.0f, 0.1f, 10.0f);
    SGProjector* cone = add(new SGProjector());
    cone->setProjectionPerspective(0.3f, 0.3f, 0.2f, 0.2f, 1.0f, 10.0f);
    // The camera's version changes when it is rebuilt, so comparing versions tells whether an
    // update rebuilt it, even if the resulting matrix would be equal.
    const u32 orthoVersion = ortho->camera().version();
    u32 coneVersion = cone->camera().version();
    m_scene->update(0); // the first update applies the vertical angle
    EXPECT_NE(cone->camera().version(), coneVersion);
    EXPECT_NEAR(cone->appliedAngle(), 0.4f, 1e-6f);
    // The vertical angle of 0.2 + 0.2 = 0.4 is split evenly, so each of the two vertical halves is
    // 0.2.
    EXPECT_NEAR(cone->camera().getFieldOfView()->angles[2], 0.2f, 1e-6f);
    coneVersion = cone->camera().version();
    m_scene->update(0);
    m_scene->update(0);
    // Two more updates with the angle still at 0.4, which equals the applied angle, leave the
    // camera alone.
    EXPECT_EQ(cone->camera().version(), coneVersion);
    EXPECT_EQ(ortho->camera().version(), orthoVersion);
    // An orthographic projector has no angle to apply, so the applied angle stays at 0 and the
    // camera keeps the version it had before the updates.
    EXPECT_EQ(ortho->appliedAngle(), 0.0f);
}

TEST_F(SpecialNodesTest, AnAnimatedAngleRebuildsTheProjectorOnce) {
    SGModelInstance* instance = addAnimatedModel();
    SGProjector* projector = new SGProjector();
    m_scene->attachNode(projector, false);
    // Attached to the bone and not merely to the model: the animator takes its values from the
    // bone that the node hangs on.
    instance->addAttachment("bone1", projector);
    projector->setProjectionPerspective(0.3f, 0.3f, 0.2f, 0.2f, 1.0f, 10.0f);
    // This update applies the static angle of 0.4 and uses up the rebuild that the first update
    // brings. The version is read after it, so any later change is owed to the clip.
    m_scene->update(0);
    const u32 before = projector->camera().version();
    play(instance, "bone1", {{"angle", ANIMCHANNELDATATYPE_REAL, key(0, 0.8), key(9, 1.7)}});
    m_scene->update(0);
    // The first key, 0.8, arrives in the node's field and is applied in the same update, so
    // sampling comes before the check that rebuilds the camera. Half of it, 0.4, goes to each
    // side.
    EXPECT_NEAR(projector->fields().verticalAngle, 0.8f, 1e-6f);
    EXPECT_NEAR(projector->appliedAngle(), 0.8f, 1e-6f);
    EXPECT_NEAR(projector->camera().getFieldOfView()->angles[3], 0.4f, 1e-6f);
    const u32 after = projector->camera().version();
    EXPECT_NE(after, before);
    // The clip gives 0.8 again. Writing the same value into the field must not count as a change.
    m_scene->update(0);
    EXPECT_EQ(projector->camera().version(), after);
}

TEST_F(SpecialNodesTest, AtmosphericsHandTheLastFogOrTheDefaultToTheRenderer) {
    SGAtmospherics* atmospherics = add(new SGAtmospherics());
    renderScene();
    // A reference to the manager's own state, so the checks after each later render see the new
    // values without fetching it again. The queue is not executed in this test: rendering the
    // scene sets the fog by itself.
    const FogState& fog = getRenderManager()->fog();
    EXPECT_EQ(fog.color[0], 0.0f);
    EXPECT_EQ(fog.color[2], 0.0f);
    EXPECT_EQ(fog.color[3], 1.0f);
    // With no fog listed the default is black with alpha 1, and both distances are 10000.
    EXPECT_EQ(fog.start, 10000.0f);
    EXPECT_EQ(fog.end, 10000.0f);

    SGFog* first = add(new SGFog(), atmospherics);
    first->setFogColor(1.0f, 0.0f, 0.0f);
    first->setFogStart(5.0f);
    first->setFogEnd(50.0f);
    SGFog* second = add(new SGFog(), atmospherics);
    second->setFogType(2);
    second->setFogColor(0.25f, 0.5f, 0.75f);
    second->setFogStart(20.0f);
    second->setFogEnd(80.0f);
    // The list filled by addFog is separate from the tree, and its order decides: the fog added
    // last is the one handed on.
    atmospherics->addFog(first);
    atmospherics->addFog(second);
    renderScene();
    // All values come from the second fog. Nothing is mixed with the first, whose red of 1 would
    // show in the colour.
    EXPECT_EQ(fog.color[0], 0.25f);
    EXPECT_EQ(fog.color[1], 0.5f);
    EXPECT_EQ(fog.color[2], 0.75f);
    EXPECT_EQ(fog.color[3], 1.0f);
    EXPECT_EQ(fog.start, 20.0f);
    EXPECT_EQ(fog.end, 80.0f);

    // removeFog takes every entry of that fog.
    atmospherics->addFog(second);
    atmospherics->removeFog(second);
    // The second fog was added again and then removed with one call. One entry must be left, the
    // first fog, and its start of 5 returns at the next render.
    ASSERT_EQ(atmospherics->fogs().count(), 1u);
    renderScene();
    EXPECT_EQ(fog.start, 5.0f);
}

TEST_F(SpecialNodesTest, AFogDestroyedWithItsSubtreeOrItsAtmosphericsLeavesNoPointerBehind) {
    SGAtmospherics* atmospherics = add(new SGAtmospherics());
    SGTransform* elsewhere = add(new SGTransform());
    // The fog is listed by one node and has another as its parent, so it can die without its
    // atmospherics node being touched.
    SGFog* fog = add(new SGFog(), elsewhere);
    fog->setFogStart(3.0f);
    atmospherics->addFog(fog);
    EXPECT_EQ(fog->atmospherics(), atmospherics);
    // Only the parent is marked. The fog goes as part of the subtree and has to take itself off
    // the list on its way out.
    elsewhere->setDestroyPending(true);
    m_scene->update(0); // the removal pass destroys the subtree and its fog
    EXPECT_EQ(atmospherics->fogs().count(), 0u);
    renderScene();
    // The emptied list falls back to the default distance; a stale entry would have given 3 or
    // read freed memory.
    EXPECT_EQ(getRenderManager()->fog().start, 10000.0f);

    // The atmospherics node first: its fog forgets it, then goes on its own.
    SGAtmospherics* first = add(new SGAtmospherics());
    SGFog* survivor = add(new SGFog());
    first->addFog(survivor);
    first->setDestroyPending(true);
    m_scene->update(0);
    // The back pointer is cleared when the atmospherics node goes, so the fog's own removal two
    // lines on does not reach into a destroyed node.
    EXPECT_EQ(survivor->atmospherics(), nullptr);
    survivor->setDestroyPending(true);
    m_scene->update(0);

    // A fog under its own atmospherics node, both with the scene.
    SGAtmospherics* owner = add(new SGAtmospherics());
    // Here the fog is both child and list entry of the same node, so when the scene is deleted in
    // TearDown the two are torn down together and each has to cope with the other going.
    owner->addFog(add(new SGFog(), owner));
    // A fog moves to the atmospherics node that takes it last.
    SGFog* moved = add(new SGFog());
    owner->addFog(moved);
    atmospherics->addFog(moved);
    // The owner listed two fogs, its child and the moved one. One is left, because addFog on
    // another node takes the fog off its previous list and keeps the back pointer in step.
    EXPECT_EQ(owner->fogs().count(), 1u);
    EXPECT_EQ(moved->atmospherics(), atmospherics);
    renderScene();
}

TEST_F(SpecialNodesTest, FogAtABoneTakesItsAnimatedStartAndOneBesideTheBoneKeepsItsOwn) {
    SGModelInstance* instance = addAnimatedModel();
    SGFog* atBone = new SGFog();
    m_scene->attachNode(atBone, false);
    instance->addAttachment("bone1", atBone);
    // A child of the model instance itself, with no bone between them. It shares the model with
    // the other fog, but no track of the clip applies to it.
    SGFog* direct = add(new SGFog(), instance);
    SGLight* light = new SGLight();
    m_scene->attachNode(light, false);
    instance->addAttachment("bone1", light);
    // Both channels sit on the track of one bone. Each of the two nodes there takes only the
    // property that it knows: the fog its start, the light its range.
    play(instance, "bone1",
         {{"fogStart", ANIMCHANNELDATATYPE_REAL, key(0, 42.0), key(9, 51.0)},
          {"range", ANIMCHANNELDATATYPE_REAL, key(0, 4.0), key(9, 13.0)}});
    m_scene->update(0);
    EXPECT_EQ(atBone->fields().fogStart, 42.0f);
    // The clip has no channel for the end distance, so the default stays; only keyed properties
    // are written.
    EXPECT_EQ(atBone->fields().fogEnd, 10000.0f);
    EXPECT_EQ(direct->fields().fogStart, 10000.0f);
    EXPECT_EQ(light->description().range[0], 4.0f);
    // A channel with one float writes the first end of the range only. The second keeps the value
    // it had.
    EXPECT_EQ(light->description().range[1], 1e10f);

    // A value of two floats (type 3) on "range" sets both ends at once.
    SGAttachmentProxy* proxy = SGAttachmentProxy::cast(light->parent());
    ASSERT_NE(proxy, nullptr);
    AnimAttribute* record = instance->animator()->getPose()->findAttribute(proxy->boneIndex, fnv1aHash("fx.range"));
    ASSERT_NE(record, nullptr);
    // Turns the record into a two-float value in place. Type and bytes must change together, since
    // the type tells the animator how much to copy.
    record->m_type = 3;
    const f32 both[2] = {6.0f, 9.0f};
    std::memcpy(record->value, both, sizeof(both));
    SGLightAnimator* lightAnimator = componentOf<SGLightAnimator>(light);
    ASSERT_NE(lightAnimator, nullptr);
    // Called directly and not through a scene update, which would sample the clip and overwrite
    // the values just placed in the record.
    lightAnimator->copyFromSet(*instance->animator(), proxy->boneIndex, lightAnimator->propertyTarget());
    EXPECT_EQ(light->description().range[0], 6.0f);
    EXPECT_EQ(light->description().range[1], 9.0f);
    // The spot angle is untouched, so the two floats went into the range and nowhere else.
    EXPECT_EQ(light->description().spotAngle[1], 0.2617994f);

    SGFogAnimator* animator = componentOf<SGFogAnimator>(atBone);
    ASSERT_NE(animator, nullptr);
    EXPECT_EQ(animator->node(), atBone);
    // The properties are read by index below, so adding or reordering one in the animator means
    // changing these checks.
    ASSERT_EQ(animator->getNumProperties(), 4u);
    EXPECT_EQ(animator->getProperty(0).nameHash, fnv1aHash("fogType"));
    EXPECT_EQ(animator->getProperty(1).extent, 12u);
    EXPECT_EQ(lightAnimator->getNumProperties(), 4u);
    EXPECT_EQ(lightAnimator->getProperty(3).nameHash, fnv1aHash("wrap"));
    // Each animator takes only its own node type.
    SGFogAnimator stray;
    stray.attach(light);
    // Attaching to a node of the wrong type leaves the animator unbound and without properties, so
    // it has nothing to write to.
    EXPECT_EQ(stray.node(), nullptr);
    EXPECT_EQ(stray.getNumProperties(), 0u);
}

TEST_F(SpecialNodesTest, ADepthNodeHandsItsMeshToTheDevice) {
    tools::DepthFileDesc desc;
    std::string error;
    ASSERT_TRUE(tools::parseDepthDescription("grid 2 2 2\nplane 30000 0 0\n", &desc, &error)) << error;
    const std::vector<u8> bytes = tools::writeDepthFile(desc);
    // Stored where the "file:" scheme reads, so the node loads it through the resource manager by
    // address.
    ASSERT_TRUE(test::writeFileMakingDirs("file/scene.kld", std::string(bytes.begin(), bytes.end())));
    SGDepth* depth = add(new SGDepth());
    SGDepth* other = add(new SGDepth());
    depth->setDepth(Uri("file:scene.kld"));
    // Acquired at once.
    EXPECT_EQ(depth->depth().getState(), static_cast<u32>(Resource::stateLoaded));
    // fromHandle gives the resource only if the handle's type fits, so the null check below covers
    // the type as well as the load.
    DepthResource* resource = DepthResource::fromHandle(depth->depth(), false);
    ASSERT_NE(resource, nullptr);
    ASSERT_NE(resource->getMesh(), nullptr);
    // A handle of another type draws nothing.
    other->setDepthHandle(ResourceHandle::make(new TextureResource(), 9, TextureResource::typeRecord()->hash()));

    renderScene(); // the real device draws nothing
    // The next address replaces the handle.
    depth->setDepth(Uri("file:missing.kld"));
    // The new file does not exist, so nothing comes back. The mesh loaded before must not stay in
    // use after a failed load.
    EXPECT_EQ(DepthResource::fromHandle(depth->depth(), false), nullptr);
}

// The draw itself, with a device that records it: no engine, so no loader
// thread reads the device pointer while the test swaps it.
class DepthNodeDrawTest : public test::RenderDeviceTest {};

TEST_F(DepthNodeDrawTest, OnlyADepthHandleWithALoadedMeshReachesTheDevice) {
    // Without an engine nobody has set up the services that the scene and the render manager need,
    // so the test starts them here and destroys them at the end.
    ServiceRegistry::init();
    tools::DepthFileDesc desc;
    std::string error;
    ASSERT_TRUE(tools::parseDepthDescription("grid 2 1 3\ncorners 10 20 30 40\n", &desc, &error)) << error;
    const std::vector<u8> bytes = tools::writeDepthFile(desc);
    DepthResource* resource = new DepthResource();
    ASSERT_TRUE(resource->loadFromMemory(m_device, bytes.data(), bytes.size(), "test:d.kld"));
    resource->setState(Resource::stateLoaded);
    {
        Scene scene;
        SGDepth* loaded = new SGDepth();
        SGDepth* unloaded = new SGDepth();
        SGDepth* wrongType = new SGDepth();
        SGDepth* empty = new SGDepth();
        // All four nodes take part in the same render, so the single recorded draw shows both that
        // the good one is drawn and that the other three are skipped.
        for (SGDepth* node : {loaded, unloaded, wrongType, empty}) {
            scene.attachNode(node, false);
            scene.getRoot()->addChild(node);
        }
        // The handle takes the resource. The raw pointer is kept only for the comparison below,
        // which happens while the node still holds the handle.
        loaded->setDepthHandle(ResourceHandle::make(resource, 1, DepthResource::typeRecord()->hash()));
        DepthResource* notLoaded = new DepthResource();
        // The right type in a failed state, with no mesh. This separates the test of the state
        // from the test of the type, which the next node covers.
        notLoaded->setState(Resource::stateFailed);
        unloaded->setDepthHandle(ResourceHandle::make(notLoaded, 2, DepthResource::typeRecord()->hash()));
        wrongType->setDepthHandle(ResourceHandle::make(new TextureResource(), 3, TextureResource::typeRecord()->hash()));

        DepthRecordingDevice recorder;
        RenderDevice* saved = g_renderDevice;
        // The recorder stands in for the global device during one render. The manager is started
        // and stopped inside this span, so it does not run across the change of device.
        g_renderDevice = &recorder;
        RenderManager* manager = getRenderManager();
        manager->start();
        RenderView view;
        scene.update(0);
        scene.render(&view, 0);
        manager->stop();
        // Put back before any check. A failing ASSERT leaves the function, and the global pointer
        // would otherwise go on pointing at a recorder that no longer exists.
        g_renderDevice = saved;
        recorder.stop();
        // One draw for four nodes. The empty node, which never got a handle, also passes through
        // the render without a draw.
        ASSERT_EQ(recorder.calls.size(), 1u);
        EXPECT_EQ(recorder.calls[0].first, resource->getMesh());
        EXPECT_TRUE(recorder.calls[0].second);
    }
    ServiceRegistry::destroyAll();
}

TEST_F(SpecialNodesTest, ARenderGraphNodeAnimatesThroughTheModelItNames) {
    auto built = tools::makeSkinnedBar(false);
    const std::vector<u8> bytes = tools::writeModel(*built, 0x2002E);
    ASSERT_TRUE(test::writeFileMakingDirs("file/bar.klm", std::string(bytes.begin(), bytes.end())));
    SGRenderGraph* node = add(new SGRenderGraph());
    // A new node has neither graph nor animator; both arrive with setRenderGraph.
    EXPECT_EQ(node->renderGraph(), nullptr);
    EXPECT_EQ(node->animator(), nullptr);
    {
        test::LogCapture log;
        // A null graph is allowed. The animator depends on the model named in the second argument,
        // which supplies the skeleton, so an address that loads no model gives a log message and
        // no animator.
        node->setRenderGraph(nullptr, "file:none.klm");
        EXPECT_EQ(node->animator(), nullptr);
        EXPECT_EQ(log.countContaining("gives no skeleton"), 1u);
    }
    node->setRenderGraph(nullptr, "file:bar.klm");
    SGRenderGraphAnimator* animator = node->animator();
    ASSERT_NE(animator, nullptr);
    EXPECT_TRUE(TypeRecord::isA(animator->getType(), SGAnimator::typeRecord()));
    EXPECT_STREQ(animator->getType()->name(), "SGRenderGraphAnimator");
    EXPECT_EQ(animator->node(), node);
    ModelResource* model = ModelResource::fromHandle(node->animationModel(), false);
    ASSERT_NE(model, nullptr);
    // The animator uses the very skeleton of the loaded model, not a copy, so the node must keep
    // the model's handle as long as the animator lives.
    EXPECT_EQ(animator->getSkeleton(), model->getGeometrySource()->skeleton);
    EXPECT_NE(animator->getPose(), nullptr);
    EXPECT_EQ(node->components().count(), 1u);
    // A second graph replaces the animator.
    node->setRenderGraph(nullptr, "file:bar.klm");
    EXPECT_EQ(node->components().count(), 1u);
    // The count alone would not show which animator is left. The one in the component list must be
    // the one the node returns, or the node would keep a pointer to the old one.
    EXPECT_EQ(node->components()[0], node->animator());
    // An update with an animator but a null graph has to pass without touching the graph.
    m_scene->update(0);

    SGRenderGraphAnimator stray;
    SGTransform* plain = new SGTransform();
    // The test takes its own reference to the plain node, which no scene holds, and gives it up at
    // the end. The animator refuses the node, since it is not a render-graph node.
    plain->addRef();
    stray.attach(plain);
    EXPECT_EQ(stray.node(), nullptr);
    plain->release();
}

// The graph outlives the node that animates it, as its bindings keep it.
TEST_F(SpecialNodesTest, TheRenderGraphAnimatorBindsTheLastImageNodeOfTheCurrentBranch) {
    auto built = tools::makeSkinnedBar(false);
    const std::vector<u8> bytes = tools::writeModel(*built, 0x2002E);
    ASSERT_TRUE(test::writeFileMakingDirs("file/bar.klm", std::string(bytes.begin(), bytes.end())));
    const u32 glow = fnv1aHash("glow");
    auto graph = std::make_unique<RenderGraph>("g", g_renderDevice, nullptr);
    // A node that is no image node comes first in the graph, so the search for parameters has to
    // pass over other kinds.
    RGNodeDesc sceneDesc;
    sceneDesc.name.assign("scene");
    ASSERT_NE(graph->addNode(&sceneDesc), nullptr);
    // Image nodes of branch 0: the parameter in pass 0, in pass 1, as a
    // texture, and none; one of branch 1 has it too.
    std::vector<std::unique_ptr<Material>> materials;
    // One image node to build: its branch, the pass that gets the parameter, or -1 for none, and
    // whether the parameter is a value or a texture.
    struct Spec {
        u32 branch;
        i32 pass;
        u16 type;
    };
    const Spec specs[] = {{0, 0, MaterialParameter::typeValue},
                          {0, 1, MaterialParameter::typeValue},
                          {0, 0, MaterialParameter::typeTexture},
                          {0, -1, MaterialParameter::typeValue},
                          {1, 0, MaterialParameter::typeValue}};
    for (const Spec& spec : specs) {
        RGNodeDesc desc;
        desc.branch = spec.branch;
        // The kind set here is what makes the cast to RGImageNode below valid.
        desc.type = RGK_IMAGE;
        desc.name.assign(("image" + std::to_string(materials.size())).c_str());
        RGImageNode* image = static_cast<RGImageNode*>(graph->addNode(&desc));
        ASSERT_NE(image, nullptr);
        auto material = std::make_unique<Material>();
        material->setPassCount(2);
        if (spec.pass >= 0) {
            ASSERT_NE(material->getPass(static_cast<u32>(spec.pass))->createParameter(spec.type, glow), nullptr);
        }
        // The image node gets a plain pointer. The materials vector owns the materials and must
        // outlive every use the graph makes of them.
        image->passData()->setMaterial(material.get());
        materials.push_back(std::move(material));
    }
    // Selected before the node takes the graph and the clip is added, so the branch is already
    // settled when the animator looks for targets.
    graph->setBranch(0);

    SGRenderGraph* node = add(new SGRenderGraph());
    node->setRenderGraph(graph.get(), "file:bar.klm");
    ASSERT_NE(node->animator(), nullptr);
    EXPECT_EQ(node->renderGraph(), graph.get());
    // Builds the same kind of clip as play does, but that helper works on a model instance, and
    // this animator belongs to the render-graph node. The clip is only added, never played: adding
    // it is enough to create the pose's attributes and bind their targets.
    tools::ClipDesc clip;
    clip.frames = 10;
    tools::TrackDesc track;
    track.name = "bone1";
    tools::AttributeDesc a;
    a.kind = 1;
    a.ids = {glow};
    a.channel.type = ANIMCHANNELDATATYPE_REAL;
    a.channel.id = fnv1aHash("fx.glow");
    a.channel.keys = {key(0, 0.5), key(9, 1.5)};
    track.attributes.push_back(a);
    clip.tracks.push_back(track);
    auto resource = std::make_unique<AnimResource>();
    std::string error;
    ASSERT_TRUE(tools::buildClip(clip, resource.get(), &error)) << error;
    resource->setState(Resource::stateLoaded);
    ResourceHandle anim = ResourceHandle::make(resource.release(), 8, AnimResource::typeRecord()->hash());
    ASSERT_NE(node->animator()->addAnimation("fx", anim, 0, -1, true, false, node), nullptr);

    const AnimAttribute* record = nullptr;
    // The attributes are searched by the channel's id, the hash of "fx.glow"; the bare "glow"
    // names the material parameter.
    for (const AnimAttribute& r : node->animator()->getPose()->attributes) {
        if (r.key == fnv1aHash("fx.glow")) {
            record = &r;
        }
    }
    ASSERT_NE(record, nullptr);
    // Five candidates: image0 has a matching value in pass 0, and image1 in pass 1 comes later and
    // replaces it. image2 holds a texture, image3 has no such parameter, and image4 is in branch 1
    // while branch 0 is current. So the target is the parameter in pass 1 of the second material.
    EXPECT_EQ(static_cast<MaterialParameter*>(record->target), materials[1]->getPass(1)->findParameterByHash(glow));

    // The node goes first, then the graph and its materials.
    delete m_scene;
    // Set to null so that TearDown does not delete the scene a second time.
    m_scene = nullptr;
    // Destroys the graph while the materials still exist. Left to the end of the function, the
    // vector, declared later, would go first and leave the graph with pointers to freed materials.
    graph.reset();
}

} // namespace
} // namespace kelvo
