// Render graphs: branch choice, the last node straight to the screen or into
// a target, stereo queueing once per frame, image-node sizes, the image-pass
// registry across graphs, and the cube display's faces.

#include "engine/core/hash.h"
#include "engine/render/render_graph.h"
#include "engine/render/render_queue.h"
#include "engine/render/texture.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_camera.h"
#include "engine/scene/sg_node.h"
#include "render_graph_fixture.h"
#include "support/hmd_double.h"

#include <gtest/gtest.h>

#include <array>

namespace kelvo {
namespace {

// Checks how a render graph picks a branch, prepares and executes its nodes, and decides where the
// last one draws. The fixture builds one scene with a camera and a probe node; rendering that
// scene into a view makes the probe queue a command, and an executor installed on the node's queue
// counts it when it runs. Comparing the two file-level counters shows whether work was prepared
// once and executed per eye, or prepared again per face. Colours are read back from the window or
// from targets to show where a frame went. The last test repeats these suites in a child process
// on an ES 2 context.
u32 s_executed = 0;
// Counts visits to the probe, including one made with no current queue, where nothing is
// submitted.
u32 s_queued = 0;

// Takes the place of the real executor for the probe's command, so running the queue raises a
// number and draws nothing.
void countExecution(RenderQueue&, u8*, u32) { ++s_executed; }

// A transform that queues one counted command into the current queue each
// time the scene is rendered into a view.
class QueueProbe : public SGTransform {
public:
    void renderNode(RenderView*, u32) override {
        ++s_queued;
        RenderManager* manager = findRenderManager();
        RenderQueue* queue = manager != nullptr ? manager->getCurrentQueue() : nullptr;
        // A scene can be walked with no queue current. The visit has been counted by then, and
        // there is nowhere to record a command.
        if (queue == nullptr) {
            return;
        }
        // The recorder writes into the arena of the queue it submits to, so the command's memory
        // belongs to that queue and not to this stack frame.
        RenderCommandRecorder recorder(&queue->arena());
        // Four floats make up the two vec2 values of the command. They stay zero because the
        // counting executor ignores them.
        const std::array<f32, 4> payload{};
        recorder.record(RC_TWO_VEC2, payload);
        queue->submit(0, recorder);
    }
};

// A display of any type and view count, with no size rules of its own.
class TypedDisplay : public MonoDisplay {
public:
    TypedDisplay(u32 type, u32 views) : MonoDisplay(DisplayDescription{}), m_type(type), m_views(views) {}
    u32 getType() const override { return m_type; }
    u32 getViewCount() const override { return m_views; }

private:
    u32 m_type;
    u32 m_views;
};

// Each test gets a new scene but shares the manager that the base fixture started. Every scene
// node made by the helper below uses this one scene, so the probe is visited once for each
// preparation of such a node.
class RenderGraphTest : public test::RenderGraphGlTest {
protected:
    void SetUp() override {
        test::RenderGraphGlTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked here before the engine is used.
        if (HasFatalFailure()) {
            return;
        }
        // The counters are file-level variables and would otherwise carry their values from one
        // test into the next.
        s_executed = 0;
        s_queued = 0;
        m_scene = new Scene();
        m_camera = new SGCamera();
        FieldOfView fov;
        fov.set(0.6f, 0.6f, 0.6f, 0.6f);
        m_camera->camera().setPerspective(&fov, 0.1f, 100.0f);
        m_scene->attachNode(m_camera, false);
        m_scene->getRoot()->addChild(m_camera);
        auto* probe = new QueueProbe();
        m_scene->attachNode(probe, false);
        m_scene->getRoot()->addChild(probe);
        // The update pass makes the nodes visible.
        m_scene->update(0);
    }
    void TearDown() override {
        if (m_render != nullptr) {
            // The order matters: graphs hold views, scene nodes hold the scene, and views hold the
            // address of the camera inside m_camera. All of them go before the scene is deleted.
            m_render->setCurrentDisplay(m_render->getDisplay(DT_MONO));
            m_render->destroyAllRenderGraphs();
            m_render->destroyAllViews();
        }
        delete m_scene;
        test::RenderGraphGlTest::TearDown();
    }

    // A view cleared to rgba with a 64 x 64 main target (and eye targets).
    RenderView* colourView(const char* name, u32 rgba, bool eyes = false) {
        RenderView* view = m_render->createView(String(name));
        // Targets start black, so any other colour read back must come from the view's own clear
        // during the frame.
        const u8 black[4] = {0, 0, 0, 255};
        view->setRenderTarget(-1, filledTarget(64, 64, black));
        if (eyes) {
            // The eye targets are 32 wide, half of the 64-wide window, because the two eyes share
            // its width.
            view->setRenderTarget(0, filledTarget(32, 64, black));
            view->setRenderTarget(1, filledTarget(32, 64, black));
        }
        view->setClearColor(&rgba);
        view->setCamera(&m_camera->camera());
        return view;
    }

    // Gives null when the graph refuses the node, since the cast keeps a null pointer null. Tests
    // that use the result later assert on it first.
    RGSceneNode* sceneNode(RenderGraph* graph, RenderView* view, u32 branch = 0, const char* name = "scene") {
        RGNodeDesc desc;
        desc.branch = branch;
        desc.name.assign(name);
        desc.view = view;
        desc.scene = m_scene;
        desc.camera = m_camera;
        return static_cast<RGSceneNode*>(graph->addNode(&desc));
    }

    // With a divisor of 1 the node is full size and may draw into a target that is not its own. A
    // larger divisor gives it a smaller target that it must draw into itself.
    RGImageNode* imageNode(RenderGraph* graph, const char* name, u32 divisor = 1, u32 branch = 0) {
        RGNodeDesc desc;
        desc.type = RGK_IMAGE;
        desc.branch = branch;
        desc.name.assign(name);
        desc.sizeDivisorX = desc.sizeDivisorY = divisor;
        desc.pfx.assign("common:shaders/posteffects/effects.pfb");
        desc.materialName.assign("downsample");
        desc.inputCount = 1;
        desc.inputs[0].type = RGI_INPUT;
        return static_cast<RGImageNode*>(graph->addNode(&desc));
    }

    Scene* m_scene = nullptr;
    SGCamera* m_camera = nullptr;
    test::HmdFactoryGuard m_factory;
};

TEST_F(RenderGraphTest, TheBranchFollowsTheDisplayUnlessForced) {
    RenderGraph* graph = m_render->createRenderGraph(String("branches"));
    sceneNode(graph, colourView("h", 0xFFu), 1);
    graph->init();
    TypedDisplay stereo(DT_LENS_STEREO, 1);
    EXPECT_EQ(graph->chooseBranch(), 1u) << "mono: handheld";
    graph->setDisplay(&stereo);
    // The stereo display asks for branch 2, which has no nodes, and default branch 0 has none
    // either. The search then goes on to branch 1, the only one filled.
    EXPECT_EQ(graph->chooseBranch(), 1u) << "stereo: mobilevr is empty, default too; the next with nodes";
    sceneNode(graph, colourView("m", 0xFFu), 2);
    // Once branch 2 has a node, the display's own choice is met and no fallback is needed.
    EXPECT_EQ(graph->chooseBranch(), 2u);
    sceneNode(graph, colourView("c", 0xFFu), 4);
    // Forcing wins over the display, which would still choose 2. The forced value takes effect
    // through activate().
    graph->setForcedBranch(4);
    graph->activate();
    EXPECT_EQ(graph->activeBranch(), 4u);
    EXPECT_EQ(graph->currentBranch(), 4u);
    EXPECT_STREQ(renderGraphBranchName(4), "cinematic");
    // The stereo display is a local, so the graph must stop pointing at it before this function
    // ends.
    graph->setDisplay(m_render->getCurrentDisplay());
}

TEST_F(RenderGraphTest, TheLastFullSizeNodeDrawsToTheScreenUnlessACaptureRuns) {
    RenderGraph* graph = m_render->createRenderGraph(String("mono"));
    RenderView* view = colourView("mainview", 0x4080C0FFu);
    sceneNode(graph, view)->queue()->setExecutor(RC_TWO_VEC2, countExecution);
    graph->init();
    m_render->resize(64, 64);
    // A null result means there is no target left to show: the last node has already drawn into
    // the window, which the pixel read next confirms.
    EXPECT_EQ(graph->renderFrame(0), nullptr) << "straight to the screen";
    EXPECT_TRUE(near(windowPixel(10, 10), 0x40, 0x80, 0xC0)) << test::rgbText(windowPixel(10, 10));
    EXPECT_EQ(s_queued, 1u);
    EXPECT_EQ(s_executed, 1u);
    CapturePattern pattern = buildCapturePattern(String("frames"), DT_MONO);
    // Saving a frame needs a texture to read from, so while a capture runs the same node draws
    // into the view's main target and that target is returned. Stopping the capture brings back
    // the direct path.
    graph->startCaptureAt(pattern, 0);
    RenderTarget* out = graph->renderFrame(0);
    EXPECT_EQ(out, view->getRenderTarget(-1));
    EXPECT_TRUE(near(pixelOf(out, 5, 5), 0x40, 0x80, 0xC0));
    EXPECT_EQ(RenderGraph::captureFrameCounter(), 1u);
    graph->stopCapture();
    EXPECT_EQ(graph->renderFrame(0), nullptr);
}

TEST_F(RenderGraphTest, StereoQueuesOnceAndRendersEachEye) {
    ASSERT_TRUE(m_render->setDisplayType(DT_LENS_STEREO));
    RenderGraph* graph = m_render->createRenderGraph(String("stereo"));
    RenderView* view = colourView("eyes", 0x00FF00FFu, true);
    RGSceneNode* scene = sceneNode(graph, view);
    ASSERT_NE(scene, nullptr);
    scene->queue()->setExecutor(RC_TWO_VEC2, countExecution);
    graph->init();
    m_render->resize(64, 64);
    // A braced list is evaluated from left to right, so eye 0 is rendered first. Eye 1 depends on
    // that order because it reuses the queue filled at eye 0.
    RenderTarget* eyes[2] = {graph->renderFrame(0), graph->renderFrame(1)};
    EXPECT_EQ(s_queued, 1u) << "prepared at eye 0 only";
    EXPECT_EQ(s_executed, 2u) << "executed for both eyes";
    EXPECT_EQ(eyes[0], view->getRenderTarget(0));
    EXPECT_EQ(eyes[1], view->getRenderTarget(1));
    ASSERT_NE(view->getStereoCamera(), nullptr) << "made for the two-view display";

    // A full-size image node at the end draws into the graph's eye target;
    // a divided one into its own target, which the display then receives.
    RGImageNode* full = imageNode(graph, "full");
    ASSERT_NE(full, nullptr);
    ASSERT_NE(full->material(), nullptr);
    graph->setBranch(0);
    EXPECT_TRUE(full->isFullSize());
    // The view's own eye target now serves only as the input of the image node. The picture to
    // show is in the target the graph keeps for that eye.
    EXPECT_EQ(graph->renderFrame(1), graph->eyeTarget(1));
    graph->disableOverlay();
    RGImageNode* half = imageNode(graph, "half", 2);
    ASSERT_NE(half, nullptr);
    graph->setBranch(0);
    EXPECT_FALSE(half->isFullSize());
    // A half-size node cannot fill the eye target directly, so its own output is returned and the
    // caller is left to scale it.
    EXPECT_EQ(graph->renderFrame(0), half->getOutput());
    m_render->setCurrentDisplay(m_render->getDisplay(DT_MONO));
}

TEST_F(RenderGraphTest, ImageNodeSizesScaleRoundAndHalveOnStereo) {
    RenderGraph* graph = m_render->createRenderGraph(String("sizes"));
    RGImageNode* node = imageNode(graph, "scaled");
    ASSERT_NE(node, nullptr);
    // The node asks the manager for the current display when it is resized, so this local display
    // has to be current during the call and replaced before the test ends.
    TypedDisplay stereo(DT_LENS_STEREO, 2);
    m_render->setCurrentDisplay(&stereo);
    node->setScale(0.5f);
    node->resize(1000, 500);
    // Width: 1000 * 0.5 = 500, already a multiple of four, then halved for the two eyes to 250.
    // Height: 500 * 0.5 = 250, rounded to 252 and not halved. Since 250 is no multiple of four,
    // the rounding comes before the halving.
    EXPECT_EQ(node->width(), 250u);
    EXPECT_EQ(node->height(), 252u);
    m_render->setCurrentDisplay(m_render->getDisplay(DT_MONO));
    node->resize(1000, 500);
    EXPECT_EQ(node->width(), 500u);
    EXPECT_EQ(node->height(), 252u);
    EXPECT_FALSE(node->isFullSize());
    RGImageNode* divided = imageNode(graph, "divided", 4);
    divided->resize(1280, 720);
    EXPECT_EQ(divided->getOutput()->getWidth(), 320u);
    EXPECT_EQ(divided->getOutput()->getHeight(), 180u);
}

TEST_F(RenderGraphTest, ByNameInputsFindTheFirstLivePassAndAreUnboundWhenItGoes) {
    RenderGraph* a = m_render->createRenderGraph(String("a"));
    RenderGraph* b = m_render->createRenderGraph(String("b"));
    RenderGraph* c = m_render->createRenderGraph(String("c"));
    RGImageNode* first = imageNode(a, "shared");
    RGImageNode* second = imageNode(b, "shared");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    RGNodeDesc desc;
    desc.type = RGK_IMAGE;
    desc.name.assign("reader");
    desc.inputCount = 1;
    desc.inputs[0].type = RGI_IMAGE_PASS;
    desc.inputs[0].arg0.assign("shared");
    auto* reader = static_cast<RGImageNode*>(c->addNode(&desc));
    ASSERT_NE(reader, nullptr);
    // Graphs a and b both have a pass called "shared". The one created first is bound, although
    // the reader lives in a third graph.
    EXPECT_EQ(reader->passData()->input(0).pass, first->passData());
    desc.inputs[0].arg0.assign("nothing");
    // The count is taken before the failing call to show that a refused node leaves nothing behind
    // in the graph.
    const u32 nodes = c->getNodeCount();
    EXPECT_EQ(c->addNode(&desc), nullptr) << "a name that matches no pass fails the node";
    EXPECT_EQ(c->getNodeCount(), nodes);
    m_render->destroyRenderGraph(a);
    // The input becomes null and is not moved over to the pass of the same name in b. Names are
    // looked up when a node is added, so only the node added later finds b's pass.
    EXPECT_EQ(reader->passData()->input(0).pass, nullptr) << "unbound, not dangling";
    // Rendering the reader with the input gone samples nothing.
    const u8 red[4] = {255, 0, 0, 255};
    RenderTarget* input = filledTarget(8, 8, red);
    reader->resize(8, 8);
    reader->render(input, false);
    EXPECT_EQ(reader->passData()->boundTexture(0), nullptr);
    desc.inputs[0].arg0.assign("shared");
    auto* later = static_cast<RGImageNode*>(c->addNode(&desc));
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->passData()->input(0).pass, second->passData());
    m_device->destroyRenderTarget(input);
}

TEST_F(RenderGraphTest, TheCubeDisplayComposesEveryFaceItsNodesDrew) {
    ASSERT_TRUE(m_render->setDisplayType(DT_CUBE));
    RenderGraph* graph = m_render->createRenderGraph(String("cube"));
    sceneNode(graph, colourView("mainview", 0xC04020FFu));
    graph->init();
    m_render->resize(64, 64);
    m_render->draw();
    // A stereo frame shares one preparation between its eyes, but each cube face looks in its own
    // direction and needs its own. One probe times six faces gives 6.
    EXPECT_EQ(s_queued, 6u) << "queued again for every face";
    auto* cube = static_cast<CubeDisplay*>(m_render->getDisplay(DT_CUBE));
    ASSERT_NE(cube->latLongTarget(), nullptr);
    const u32 w = cube->latLongTarget()->getWidth();
    const u32 h = cube->latLongTarget()->getHeight();
    // Starting an eighth in and stepping by a quarter gives a 4 x 4 grid; a side of 64 is read at
    // 8, 24, 40 and 56. A face that was left out would show another colour at the points it
    // covers.
    for (u32 y = h / 8; y < h; y += h / 4) {
        for (u32 x = w / 8; x < w; x += w / 4) {
            const auto p = pixelOf(cube->latLongTarget(), static_cast<int>(x), static_cast<int>(y));
            EXPECT_TRUE(near(p, 0xC0, 0x40, 0x20, 2)) << x << "," << y << " " << test::rgbText(p);
        }
    }
}

TEST(RenderGraphEs2Run, TheViewGraphAndManagerCasesPassOnAnEs2Context) {
    // The child process runs this same binary. This check, together with a filter that leaves this
    // suite out, keeps it from starting a child of its own.
    if (test::runningWithEs2Override()) {
        GTEST_SKIP() << "this is the ES 2 process itself";
    }
    std::string output;
    // The first variable makes Mesa report ES 2.0, the second keeps shaders cached by other runs
    // out of this one, and the third limits the software rasteriser's threads. Suites are listed
    // by name, so a renamed suite has to be renamed here too.
    const int status = test::runSelf(
        {"MESA_GLES_VERSION_OVERRIDE=2.0", "MESA_SHADER_CACHE_DISABLE=true", "LP_NUM_THREADS=2"},
        {"--gtest_filter=RenderViewGlTest.*:RenderManagerGlTest.*:RenderGraphTest.*:RenderGraphEffectsTest.*",
         "--gtest_color=no"},
        &output);
    EXPECT_EQ(status, 0) << output;
}

} // namespace
} // namespace kelvo
