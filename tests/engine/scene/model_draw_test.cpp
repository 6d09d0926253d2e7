// A model's draws as the render queue receives them: the commands of each
// group read back from the queue's arena, per mesh, transform entry, range
// and pass. Models are built in code and uploaded on Mesa.
#include "engine/core/service.h"
#include "engine/render/camera.h"
#include "engine/render/material.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_queue.h"
#include "engine/render/render_view.h"
#include "engine/render/shader.h"
#include "engine/render/vertex_stream_set.h"
#include "engine/resource/model_render_limit.h"
#include "engine/resource/model_resource.h"
#include "engine/scene/enable_manager.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_model_instance.h"
#include "model_writer.h"
#include "shader_packer.h"
#include "support/render_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kelvo {
namespace {

const char* kVertex = "attribute vec4 a_pos;\nuniform mat4 u_projMatrix;\n"
                      "void main() { gl_Position = u_projMatrix * a_pos; }\n";
const char* kFragment = "precision mediump float;\nvoid main() { gl_FragColor = vec4(1.0); }\n";

// Stands in for the material resource lookup and returns an empty handle for every Uri, so no test
// depends on resource files.
ResourceHandle noResource(const Uri&, u32) { return ResourceHandle(); }

Matrix4 translation(f32 x, f32 y, f32 z) {
    Matrix4 m = mat4Identity();
    // The offsets go into elements 3, 7 and 11, the last column of a row-major matrix; the tests
    // read x back from m[3].
    m.m[3] = x;
    m.m[7] = y;
    m.m[11] = z;
    return m;
}

struct Command {
    u32 type;
    u32 size;
    // Points into the queue's arena and owns nothing, so it has to be read before the queue is
    // cleared or takes more draws.
    const u8* payload;
};

// The commands of queue entry i, as they lie in the arena.
std::vector<Command> commandsOf(RenderQueue& queue, u32 i) {
    std::vector<Command> out;
    const RenderQueue::Entry& e = queue.entry(i);
    const u8* p = queue.arena().data() + e.firstOffset;
    for (u32 c = 0; c < e.commandCount; ++c) {
        Command cmd;
        // Each command is an 8-byte header, type then payload size, followed by the payload.
        // memcpy reads the header without relying on the alignment of p.
        std::memcpy(&cmd.type, p, 4);
        std::memcpy(&cmd.size, p + 4, 4);
        cmd.payload = p + 8;
        out.push_back(cmd);
        // The stored size leaves out the header, so a 64-byte payload moves p on by 72.
        p += 8 + cmd.size;
    }
    return out;
}

// A payload that cannot be read as T is recorded as a test failure, but the function still
// returns, so later checks on the result may fail too.
template <typename T>
T payloadOf(const Command& c) {
    T out;
    EXPECT_TRUE(readPayload(c.payload, c.size, &out));
    return out;
}

class ModelDrawTest : public test::RenderDeviceTest {
protected:
    void SetUp() override {
        // The base fixture goes first because the shader and the queue below need its device.
        test::RenderDeviceTest::SetUp();
        ServiceRegistry::init();
        setMaterialResourceLookup(noResource);
        std::string error;
        m_program.reset(new ShaderGL_ES2());
        ASSERT_TRUE(tools::scanShader(kVertex, kFragment, "test:model.shd", 0, m_program.get(), &error)) << error;
        ASSERT_TRUE(m_program->compile()) << m_program->getErrorText().text();
        const Matrix4 identity;
        // With identity projection and view, a draw's worldView equals its world matrix, so tests
        // can compare it directly with the pose they passed in.
        m_camera.setProjectionMatrix(&identity);
        m_camera.setViewMatrix(&identity);
        m_camera.update();
        m_view.setCamera(&m_camera);
        m_queue.reset(new RenderQueue(m_device));
        // submitDraws is given no queue; the draws reach m_queue because it is registered here as
        // the main one.
        getRenderManager()->setMainQueue(m_queue.get());
    }
    void TearDown() override {
        // Unregistered before it is destroyed, so the render manager is not left with a dangling
        // pointer.
        getRenderManager()->setMainQueue(nullptr);
        // A test may end with culling off. Setting the switch is not enough: a scene render has to
        // latch it before the next test sees it.
        getEnableManager()->setEnabled(EnableManager::kCulling, true);
        latchCulling();
        g_maxRenderModels = 0;
        g_numRenderedModels = 0;
        // Models are unloaded while the device that built their buffers still exists; the base
        // TearDown therefore comes last.
        for (auto& model : m_models) {
            model->unload();
        }
        m_models.clear();
        m_queue.reset();
        m_program.reset();
        setMaterialResourceLookup(nullptr);
        ServiceRegistry::destroyAll();
        test::RenderDeviceTest::TearDown();
    }

    // A material of passCount passes drawn with the test program.
    Material* addMaterial(ModelResource& model, u32 passCount, u16 overrideMask = 1) {
        Material* material = new Material();
        material->setName("m");
        material->setPassCount(passCount);
        for (u32 p = 0; p < passCount; ++p) {
            // The passes point at the fixture's program, which TearDown resets only after the
            // models are gone.
            material->getPass(p)->setProgram(m_program.get(), false);
        }
        // A bit mask: an override replaces this material only if the two masks share a bit.
        material->overrideMask = overrideMask;
        model.materials.pushBack(material);
        return material;
    }

    // The CPU steps and the GPU build; kept until the test ends.
    ModelResource* upload(std::unique_ptr<ModelResource> model) {
        model->prepareCpu();
        EXPECT_TRUE(model->buildGpu(m_device));
        m_models.push_back(std::move(model));
        // The raw pointer stays valid when m_models grows, since the vector moves the unique_ptrs
        // and not the models.
        return m_models.back().get();
    }

    bool submit(ModelResource* model, const Matrix4* pose = nullptr, const u8* visibility = nullptr,
                Material* const* materials = nullptr, i32 overrideCount = 0, const Box* bounds = nullptr) {
        // The world matrix is identity, so a draw's position comes from the pose alone. The
        // recorded lights command keeps the address of m_lights, so the array has to outlive the
        // queued draws.
        return model->submitDraws(&m_view, mat4Identity(), bounds != nullptr ? *bounds : Box(), pose, visibility,
                                  materials, nullptr, m_lights, 0, 0, overrideCount);
    }

    void drawTriangleAndCheck();

    // The scene takes the culling switch at the start of each render.
    void latchCulling() {
        // An empty scene is enough, since only the latch matters and no draws are added to the
        // queue.
        Scene scene;
        scene.render(&m_view, 0);
    }

    std::unique_ptr<ShaderGL_ES2> m_program;
    std::unique_ptr<RenderQueue> m_queue;
    std::vector<std::unique_ptr<ModelResource>> m_models;
    Camera m_camera;
    RenderView m_view;
    Array<u32> m_lights;
};

// Records one skinned draw and checks the command list as a whole, then the payloads one at a
// time. The indices into c follow the expected list, and a rigid mesh has one command fewer.
TEST_F(ModelDrawTest, ASkinnedMeshRecordsEveryCommandInOrder) {
    std::unique_ptr<ModelResource> built = tools::makeSkinnedBar(false);
    Material* material = addMaterial(*built, 1);
    ModelResource* model = upload(std::move(built));
    const Matrix4 pose[2] = {mat4Identity(), translation(1.0f, 0.0f, 0.0f)};
    Box bounds;
    bounds.set({1.0f, 0.0f, 0.0f}, {1.0f, 0.25f, 0.25f});
    m_lights.pushBack(7);
    ASSERT_TRUE(submit(model, pose, nullptr, nullptr, 0, &bounds));
    ASSERT_EQ(m_queue->entryCount(), 1u);
    const std::vector<Command> c = commandsOf(*m_queue, 0);
    // Pairs of type and payload size, in order: projector object, lights, apply pass, bone
    // palette, transforms, vertex streams, draw. The palette takes 16400 bytes although only two
    // bones are in use, so the count has to be read from its payload.
    const std::vector<std::pair<u32, u32>> expected = {{5, 64}, {11, 32}, {10, 16}, {6, 16400},
                                                       {9, 736}, {7, 16},  {0, 24}};
    ASSERT_EQ(c.size(), expected.size());
    for (size_t i = 0; i < c.size(); ++i) {
        EXPECT_EQ(c[i].type, expected[i].first) << i;
        EXPECT_EQ(c[i].size, expected[i].second) << i;
    }
    const LightsCommand lights = payloadOf<LightsCommand>(c[1]);
    EXPECT_EQ(lights.lightIds, &m_lights);
    EXPECT_NEAR(lights.centre[0], 1.0f, 1e-5f);
    // Half the length of the half-extent vector (1, 0.25, 0.25).
    EXPECT_NEAR(lights.radius, 0.5f * std::sqrt(1.125f), 1e-5f);
    const ApplyPassCommand apply = payloadOf<ApplyPassCommand>(c[2]);
    EXPECT_EQ(apply.material, material);
    EXPECT_EQ(apply.pass, material->getPass(0));
    u32 boneCount = 0;
    std::memcpy(&boneCount, c[3].payload + offsetof(BonePaletteCommand, boneCount), 4);
    EXPECT_EQ(boneCount, 2u);
    // Bone 1: its bind matrix (x - 1) then its pose (x + 1) cancel out.
    Matrix4 bone1;
    // Bone 1 lies one Matrix4 past the start of the bones array, so it is copied from that offset
    // without reading the whole palette.
    std::memcpy(&bone1, c[3].payload + offsetof(BonePaletteCommand, bones) + sizeof(Matrix4), sizeof(Matrix4));
    EXPECT_NEAR(bone1.m[3], 0.0f, 1e-5f);
    const TransformsCommand transforms = payloadOf<TransformsCommand>(c[4]);
    EXPECT_EQ(transforms.view, &m_view);
    // The command records the camera's version along with the view; the camera has not been
    // updated since SetUp, so the two still match.
    EXPECT_EQ(transforms.viewVersion[0], m_camera.version());
    const VertexStreamsCommand streams = payloadOf<VertexStreamsCommand>(c[5]);
    EXPECT_EQ(streams.streams, model->meshes[0]->streams);
    const DrawCommand draw = payloadOf<DrawCommand>(c[6]);
    EXPECT_EQ(draw.indices, model->meshes[0]->streams->indexBuffer());
    EXPECT_EQ(draw.first, 0u);
    EXPECT_EQ(draw.count, 12u);
}

// One cube hung at three transforms, posed at x = 0.1, 0.2 and 0.3.
std::unique_ptr<ModelResource> threeCubes() {
    std::unique_ptr<ModelResource> model = tools::makeCube(0.25f, false);
    // The cube comes with transform 0 and one entry for it, so the two added here get the indices
    // 1 and 2, which are then pushed as further entries of the same mesh.
    tools::addTransform(*model, "a", 0, mat4Identity());
    tools::addTransform(*model, "b", 0, mat4Identity());
    model->meshes[0]->transforms.pushBack(1);
    model->meshes[0]->transforms.pushBack(2);
    return model;
}

// Each transform entry becomes a queue entry of its own, in entry order, and a zero in the
// visibility array drops its entry only while culling is on.
TEST_F(ModelDrawTest, EachTransformEntryDrawsWithItsPoseAndVisibilityCountsOnlyWithCulling) {
    std::unique_ptr<ModelResource> built = threeCubes();
    addMaterial(*built, 1);
    ModelResource* model = upload(std::move(built));
    const Matrix4 pose[3] = {translation(0.1f, 0, 0), translation(0.2f, 0, 0), translation(0.3f, 0, 0)};
    const u8 visibility[3] = {1, 0, 1};
    struct Case {
        bool culling;
        const u8* visibility;
        std::vector<f32> xs;
    };
    // With visibility {1, 0, 1}, culling drops the middle cube and leaves 0.1 and 0.3. With
    // culling off the same array is ignored and all three are drawn.
    const Case cases[] = {
        {true, nullptr, {0.1f, 0.2f, 0.3f}},
        {true, visibility, {0.1f, 0.3f}},
        {false, visibility, {0.1f, 0.2f, 0.3f}},
    };
    for (const Case& k : cases) {
        m_queue->clear();
        getEnableManager()->setEnabled(EnableManager::kCulling, k.culling);
        // Has to follow setEnabled and come before submit; otherwise the draws would still use the
        // switch of the previous case.
        latchCulling();
        ASSERT_TRUE(submit(model, pose, k.visibility));
        ASSERT_EQ(m_queue->entryCount(), k.xs.size()) << k.culling;
        for (u32 i = 0; i < m_queue->entryCount(); ++i) {
            const std::vector<Command> c = commandsOf(*m_queue, i);
            // Without the bone palette the transforms command moves up from index 4 to index 3.
            ASSERT_EQ(c.size(), 6u) << "rigid: no palette";
            EXPECT_NEAR(payloadOf<ProjectorObjectCommand>(c[0]).world.m[3], k.xs[i], 1e-6f);
            EXPECT_NEAR(payloadOf<TransformsCommand>(c[3]).worldView[0].m[3], k.xs[i], 1e-6f);
        }
    }
}

// One submit gives one entry even with two passes: the view's pass id picks which pass is
// recorded, so drawing both takes two submits with different ids.
TEST_F(ModelDrawTest, ATwoPassMaterialDrawsOnlyTheViewsPass) {
    std::unique_ptr<ModelResource> built = tools::makeCube(0.25f, false);
    Material* material = addMaterial(*built, 2);
    ModelResource* model = upload(std::move(built));
    for (u32 passId : {0u, 1u}) {
        m_queue->clear();
        m_view.setPassId(passId);
        ASSERT_TRUE(submit(model));
        ASSERT_EQ(m_queue->entryCount(), 1u);
        EXPECT_EQ(payloadOf<ApplyPassCommand>(commandsOf(*m_queue, 0)[2]).pass, material->getPass(passId));
    }
}

// The same materials argument has two meanings. With an override count above zero it is a list
// searched by mask; with a count of 0 it holds the instance's replacements for the model's
// materials.
TEST_F(ModelDrawTest, OverridesAndInstanceMaterialsChooseTheDrawnMaterial) {
    std::unique_ptr<ModelResource> built = tools::makeCube(0.25f, false);
    Material* own = addMaterial(*built, 1, 2);
    ModelResource* model = upload(std::move(built));
    Material first;
    Material second;
    Material third;
    for (Material* m : {&first, &second, &third}) {
        m->setPassCount(1);
        m->getPass(0)->setProgram(m_program.get(), false);
    }
    first.overrideMask = 1;
    second.overrideMask = 6;
    third.overrideMask = 2;
    Material* overrides[3] = {&first, &second, &third};
    ASSERT_TRUE(submit(model, nullptr, nullptr, overrides, 3));
    // The model's mask is 2. The first override has 1 and shares no bit; the second has 6, which
    // contains 2, and wins. The third would match as well, so the order of the list decides.
    EXPECT_EQ(payloadOf<ApplyPassCommand>(commandsOf(*m_queue, 0)[2]).material, &second);
    // No override shares a bit: the model's own.
    m_queue->clear();
    Material* none[1] = {&first};
    ASSERT_TRUE(submit(model, nullptr, nullptr, none, 1));
    EXPECT_EQ(payloadOf<ApplyPassCommand>(commandsOf(*m_queue, 0)[2]).material, own);
    // Without overrides an instance's entry replaces the model's.
    m_queue->clear();
    // The replacement sits at index 0, the index of the model's only material. No masks are needed
    // to choose it.
    Material* instances[1] = {&third};
    ASSERT_TRUE(submit(model, nullptr, nullptr, instances, 0));
    EXPECT_EQ(payloadOf<ApplyPassCommand>(commandsOf(*m_queue, 0)[2]).material, &third);
}

TEST_F(ModelDrawTest, TheDebugLimitStopsTheSecondModel) {
    std::unique_ptr<ModelResource> built = tools::makeCube(0.25f, false);
    addMaterial(*built, 1);
    ModelResource* model = upload(std::move(built));
    // With a limit of 1 the first submit uses up the allowance, and the second returns false
    // without adding an entry. The 0 that TearDown puts back means no limit.
    g_maxRenderModels = 1;
    g_numRenderedModels = 0;
    EXPECT_TRUE(submit(model));
    EXPECT_FALSE(submit(model));
    EXPECT_EQ(m_queue->entryCount(), 1u);
    // A new scene render resets the count.
    g_numRenderedModels = 0;
    EXPECT_TRUE(submit(model));
    // The queue was not cleared in between, so the accepted draw adds to the first one.
    EXPECT_EQ(m_queue->entryCount(), 2u);
}

// Goes through a scene node instead of calling submitDraws, and shows that the node's own copy of
// a material is drawn and not the one shared through the model.
TEST_F(ModelDrawTest, AnInstanceSubmitsItsModelThroughTheScene) {
    std::unique_ptr<ModelResource> built = tools::makeCube(0.25f, false);
    Material* material = addMaterial(*built, 1);
    built->prepareCpu();
    ASSERT_TRUE(built->buildGpu(m_device));
    // No loader runs here, so the state a loaded model would have is set by hand.
    built->setState(Resource::stateLoaded);
    // release() passes the model on to the handle. It is not in m_models, so TearDown will not
    // unload it and the test has to do so at its end.
    ResourceHandle handle = ResourceHandle::make(built.release(), 1, ModelResource::typeRecord()->hash());
    {
        // The inner scope destroys the scene and its instance before the model they draw is
        // unloaded.
        Scene scene;
        SGModelInstance* instance = new SGModelInstance();
        scene.attachNode(instance, false);
        scene.getRoot()->addChild(instance);
        ASSERT_TRUE(instance->setModelHandle(handle));
        // Has to come before renderNode, as the recorded command carries whichever material is
        // current at that moment.
        Material* own = instance->createMaterialInstance(0);
        ASSERT_NE(own, nullptr);
        instance->updateNode(0);
        instance->renderNode(&m_view, 0);
        ASSERT_EQ(m_queue->entryCount(), 1u);
        const ApplyPassCommand apply = payloadOf<ApplyPassCommand>(commandsOf(*m_queue, 0)[2]);
        EXPECT_EQ(apply.material, own);
        EXPECT_NE(apply.material, material);
    }
    ModelResource* model = ModelResource::fromHandle(handle, false);
    ASSERT_NE(model, nullptr);
    model->unload();
}

// The whole path on Mesa: a one-triangle model rendered by the scene into the
// queue, the queue run, the pixels read back.
void ModelDrawTest::drawTriangleAndCheck() {
    const char* vertex = "attribute vec4 a_position;\nuniform mat4 u_worldViewProjMatrix;\n"
                         "void main() { gl_Position = u_worldViewProjMatrix * a_position; }\n";
    const char* fragment = "precision mediump float;\nvoid main() { gl_FragColor = vec4(1.0, 0.0, 0.0, 1.0); }\n";
    // Declared outside the scene's scope and alive until the function returns, so the program
    // outlasts both the execution of the queue and the unloading of the model.
    std::unique_ptr<ShaderGL_ES2> flat(new ShaderGL_ES2());
    std::string error;
    ASSERT_TRUE(tools::scanShader(vertex, fragment, "test:flat.shd", 0, flat.get(), &error)) << error;
    ASSERT_TRUE(flat->compile()) << flat->getErrorText().text();
    auto built = std::make_unique<ModelResource>();
    tools::addTransform(*built, "root", -1, mat4Identity());
    // The corners are already in clip space: with identity matrices the triangle spans x and y
    // from -0.5 to 0.5, its tip at the top centre.
    tools::addMesh(*built, {-0.5f, -0.5f, 0.0f, 0.5f, -0.5f, 0.0f, 0.0f, 0.5f, 0.0f}, {0, 1, 2}, 0);
    Material* material = addMaterial(*built, 1);
    MaterialPass* pass = material->getPass(0);
    pass->setProgram(flat.get(), false);
    // Face culling and the depth test are off, so neither the winding nor old depth values can
    // hide the triangle.
    pass->renderState.cullingEnable = 0;
    pass->renderState.depthEnable = 0;
    built->prepareCpu();
    ASSERT_TRUE(built->buildGpu(m_device));
    built->setState(Resource::stateLoaded);
    ResourceHandle handle = ResourceHandle::make(built.release(), 2, ModelResource::typeRecord()->hash());
    {
        Scene scene;
        SGModelInstance* instance = new SGModelInstance();
        scene.attachNode(instance, false);
        scene.getRoot()->addChild(instance);
        ASSERT_TRUE(instance->setModelHandle(handle));
        scene.update(0);
        m_device->bindDefaultFramebuffer();
        m_device->setViewport(RenderRect{0, 0, 64, 64}, true);
        m_device->setClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        m_device->clear(1);
        // Rendering only records the draw. No triangle pixel exists until the queue is executed
        // below, so the framebuffer, viewport and clear have to be set before that.
        scene.render(&m_view, 0);
        ASSERT_EQ(m_queue->entryCount(), 1u);
        m_queue->sort();
        m_queue->execute();
        // Identity camera: (0, -0.1) in clip space is inside, (-0.9, 0.9) outside.
        const std::vector<unsigned char> inside = test::readPixels(32, 29, 1, 1);
        const std::vector<unsigned char> outside = test::readPixels(3, 60, 1, 1);
        EXPECT_EQ(inside, (std::vector<unsigned char>{255, 0, 0, 255}));
        EXPECT_EQ(outside, (std::vector<unsigned char>{0, 0, 0, 255}));
    }
    ModelResource* model = ModelResource::fromHandle(handle, false);
    ASSERT_NE(model, nullptr);
    model->unload();
}

TEST_F(ModelDrawTest, ATriangleShowsItsColourInsideAndTheClearColourOutside) { drawTriangleAndCheck(); }

// The same on an ES 2 context, in a child process.
TEST(ModelDrawEs2Test, ATriangleShowsItsColourOnEs2) {
    std::string output;
    // Mesa takes the version override from the environment, so the test binary is run again with
    // it set and filtered down to the child fixture.
    const int status =
        test::runSelf({"MESA_GLES_VERSION_OVERRIDE=2.0"}, {"--gtest_filter=ModelDrawEs2Child.*"}, &output);
    EXPECT_EQ(status, 0) << output;
    // A zero status is not enough, since a skipped test or a filter that matches nothing also
    // exits with 0. The output must report one test as passed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// Has a fixture name of its own so that the parent's filter selects this test alone.
class ModelDrawEs2Child : public ModelDrawTest {};

TEST_F(ModelDrawEs2Child, ATriangleShowsItsColour) {
    // An ordinary run of the whole binary reaches this test too, without the override, and skips
    // it there.
    if (!test::runningWithEs2Override()) {
        GTEST_SKIP() << "runs in the ES 2 child process";
    }
    // Confirms that the override took effect; otherwise the check would just repeat the test on
    // the default context.
    ASSERT_EQ(m_device->glMajor(), 2u);
    drawTriangleAndCheck();
}

} // namespace
} // namespace kelvo
