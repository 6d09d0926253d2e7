// The render manager: the display chosen at start, switching displays,
// views and graphs (shared views, the active graph's successor), one frame
// per display kind, the high-quality weights and a clean stop.

#include "engine/core/hash.h"
#include "engine/lua/application_base.h"
#include "engine/lua/lua_class.h"
#include "engine/render/automatic_uniforms.h"
#include "engine/render/render_graph.h"
#include "engine/render/texture.h"
#include "render_graph_fixture.h"
#include "support/hmd_double.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

namespace kelvo {
namespace {

// Drives the render manager through its whole life: start with different options, display
// switches, graph and view ownership, drawing and stop. This application does nothing itself and
// exists so that option words can be parsed; the manager chooses its display when it starts, so
// new options need a stop and a start. The other tests build graphs of one scene node over a view
// and read the manager's state after each switch, draw or destruction. Pointers taken from the
// manager before a restart must not be used after it.
class OptionsApplication : public ApplicationBase {
public:
    bool start() override { return true; }
    void pause() override {}
    void resume() override {}
    void stop() override {}
    void rotation(u32) override {}
    void update() override {}
    void render() override {}
    bool loadStory() override { return true; }
};

// A cube display whose activation the test refuses.
class RefusingDisplay : public CubeDisplay {
public:
    RefusingDisplay() : CubeDisplay(DisplayDescription{}) {}
    // Refuses without calling the base class, so none of the cube display's own setup takes place.
    // The count shows how often the manager tried.
    bool activate() override {
        ++activations;
        return false;
    }
    bool deactivate() override {
        ++deactivations;
        return true;
    }
    u32 activations = 0;
    u32 deactivations = 0;
};

class RenderManagerGlTest : public test::RenderGraphGlTest {
protected:
    void TearDown() override {
        // Deleting null is harmless, so tests that never parsed options need no check.
        delete m_app;
        test::RenderGraphGlTest::TearDown();
    }

    // The application is created on first use and then kept, while the manager is restarted on
    // every call. A failed assertion here leaves only this helper, not the test that called it.
    void restartWith(std::vector<const char*> words) {
        if (m_app == nullptr) {
            m_app = new OptionsApplication();
        }
        m_app->parseArgs(words.data(), static_cast<u32>(words.size()));
        ASSERT_TRUE(m_render->stop());
        ASSERT_TRUE(m_render->start());
    }

    // A graph of one scene node in a branch, over a view of the name.
    RenderGraph* graphWithView(const char* name, RenderView* view, u32 branch = 0, bool mainView = false) {
        RenderGraph* graph = m_render->createRenderGraph(String(name));
        RGNodeDesc desc;
        desc.branch = branch;
        desc.name.assign("scene");
        desc.view = view;
        // The flag ties the view to the graph: destroying the graph destroys its main view too,
        // even when another graph still draws it.
        desc.isMainView = mainView ? 1 : 0;
        EXPECT_NE(graph->addNode(&desc), nullptr);
        graph->init();
        return graph;
    }

    OptionsApplication* m_app = nullptr;
    test::HmdFactoryGuard m_factory;
};

TEST_F(RenderManagerGlTest, TheDisplayFollowsTheOptionsAndTheProbeAnswersNo) {
    struct Case {
        std::vector<const char*> words;
        u32 type;
    };
    // An empty list gives the plain mono display. In the last row "off" is the value of the word
    // before it, so stereo is declined and the next word decides.
    const Case cases[] = {
        {{}, DT_MONO},
        {{"-vr"}, DT_LENS_STEREO},
        {{"-stereoscopic", "on"}, DT_LENS_STEREO},
        {{"-mono", "-360"}, DT_MONO_360},
        {{"-latlong"}, DT_CUBE},
        {{"-stereoscopic", "off", "-latlong"}, DT_CUBE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.empty() ? "(none)" : c.words[0]);
        restartWith(c.words);
        ASSERT_NE(m_render->getCurrentDisplay(), nullptr);
        EXPECT_EQ(m_render->getCurrentDisplay()->getType(), c.type);
        EXPECT_EQ(m_render->getDisplayType(), c.type);
        // A display's slot equals its type number, and all slots are filled at start whichever
        // display was chosen. Switching by type relies on both.
        for (u32 t = 0; t < RenderManager::kDisplayCount; ++t) {
            ASSERT_NE(m_render->getDisplay(t), nullptr);
            EXPECT_EQ(m_render->getDisplay(t)->getType(), t);
        }
        EXPECT_NE(m_render->getMainQueue(), nullptr);
    }
    // Without a display the options answer.
    restartWith({"-360"});
    // With no display to ask, the type is worked out from the parsed options, so it still answers
    // 360 here.
    m_render->setCurrentDisplay(nullptr);
    EXPECT_EQ(m_render->getDisplayType(), DT_MONO_360);
}

TEST_F(RenderManagerGlTest, SwitchingDisplaysActivatesOnceAndRollsBackAFailure) {
    DisplayDevice* mono = m_render->getCurrentDisplay();
    ASSERT_EQ(mono->getType(), DT_MONO);
    // A number that names no display is refused, and mono stays current.
    EXPECT_FALSE(m_render->setDisplayType(4));
    EXPECT_TRUE(m_render->setDisplayType(DT_CUBE));
    auto* cube = static_cast<CubeDisplay*>(m_render->getDisplay(DT_CUBE));
    // The lat-long target exists only while the cube display is active, so its pointer tells
    // whether activation or deactivation has happened.
    RenderTarget* latLong = cube->latLongTarget();
    ASSERT_NE(latLong, nullptr) << "activated";
    // Choosing the current type again succeeds without a round of deactivation and activation. The
    // unchanged target pointer shows it.
    EXPECT_TRUE(m_render->setDisplayType(DT_CUBE));
    EXPECT_EQ(cube->latLongTarget(), latLong) << "the type already current deactivates nothing";
    EXPECT_TRUE(m_render->setDisplayType(DT_MONO));
    EXPECT_EQ(cube->latLongTarget(), nullptr);

    RenderGraph* graph = m_render->createRenderGraph(String("g"));
    auto* refusing = new RefusingDisplay();
    // The replacement is handed to the manager and not deleted by the test. It takes the cube slot
    // while mono is current, so nothing is activated yet.
    m_render->setDisplay(DT_CUBE, refusing);
    EXPECT_FALSE(m_render->setDisplayType(DT_CUBE));
    EXPECT_EQ(refusing->activations, 1u);
    // The refused switch is rolled back completely: mono is current again and the graph still
    // points at it, not at the display that failed.
    EXPECT_EQ(m_render->getCurrentDisplay(), mono);
    EXPECT_EQ(graph->display(), mono);
    EXPECT_TRUE(m_render->setDisplayType(DT_LENS_STEREO));
    EXPECT_EQ(graph->display(), m_render->getDisplay(DT_LENS_STEREO)) << "graphs follow the display";
}

TEST_F(RenderManagerGlTest, DrawRendersOncePerFrameFacePerCubeAndEyePerStereo) {
    RenderGraph* graph = graphWithView("count", m_render->createView(String("v")));
    // The graph was never set active by the test; the first graph made becomes the active one.
    ASSERT_EQ(m_render->getActiveRenderGraph(), graph);
    m_render->resize(64, 64);
    // One draw is one call per picture the display needs: six cube faces, two stereo eyes and one
    // for each of the others.
    const struct {
        u32 type;
        u32 frames;
    } cases[] = {{DT_MONO, 1}, {DT_CUBE, 6}, {DT_LENS_STEREO, 2}, {DT_MONO_360, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        ASSERT_TRUE(m_render->setDisplayType(c.type));
        // The graph's counter keeps growing from row to row, so the difference around a single
        // draw is compared.
        const u32 before = graph->framesRendered();
        m_render->draw();
        EXPECT_EQ(graph->framesRendered() - before, c.frames);
    }
    m_render->setActiveRenderGraph(nullptr);
    const u32 before = graph->framesRendered();
    m_render->draw();
    EXPECT_EQ(graph->framesRendered(), before) << "nothing without an active graph";
}

TEST_F(RenderManagerGlTest, GraphsByNameIndexAndTheActiveOnesSuccessor) {
    RenderGraph* a = graphWithView("same", m_render->createView(String("a")));
    RenderGraph* b = graphWithView("same", m_render->createView(String("b")));
    // The successor reads branch 2 once activated (forced), branch 0 before.
    RenderGraph* c = m_render->createRenderGraph(String("third"));
    // Both nodes belong to one graph but use separate views, although the two views share the name
    // "c".
    for (u32 branch : {0u, 2u}) {
        RGNodeDesc desc;
        desc.branch = branch;
        desc.view = m_render->createView(String("c"));
        ASSERT_NE(c->addNode(&desc), nullptr);
    }
    c->init();
    // Forcing a branch after init() only records the wish. The current branch stays 0 until the
    // graph is activated, which is when the manager passes on to it.
    c->setForcedBranch(2);
    // Two graphs may share a name, and the lookup gives the one made later. Indices follow the
    // order of creation and give null when out of range, negative ones included.
    EXPECT_EQ(m_render->getRenderGraphByName(String("same")), b);
    EXPECT_EQ(m_render->getRenderGraphByName(String("none")), nullptr);
    EXPECT_EQ(m_render->getRenderGraphByIndex(0), a);
    EXPECT_EQ(m_render->getRenderGraphByIndex(3), nullptr);
    EXPECT_EQ(m_render->getRenderGraphByIndex(-1), nullptr);
    EXPECT_EQ(m_render->getActiveRenderGraph(), a) << "the first one made";

    EXPECT_TRUE(m_render->setActiveRenderGraph(b));
    EXPECT_EQ(c->currentBranch(), 0u);
    // The active graph's target named by a global sampler goes with it.
    AutomaticUniforms::setGlobalTexture(fnv1aHash("u_scene"), g_defaultTexture);
    ASSERT_TRUE(AutomaticUniforms::hasGlobalTextures());
    m_render->destroyRenderGraph(a);
    EXPECT_EQ(m_render->getActiveRenderGraph(), b) << "not active: nothing changes";
    // Destroying the active graph makes the manager choose a remaining one and activate it, which
    // moves c to its forced branch 2. Global textures are dropped at the same time.
    m_render->destroyRenderGraph(b);
    EXPECT_EQ(m_render->getActiveRenderGraph(), c);
    EXPECT_EQ(c->currentBranch(), 2u) << "the successor was activated";
    EXPECT_FALSE(AutomaticUniforms::hasGlobalTextures());
    m_render->destroyRenderGraph(c);
    EXPECT_EQ(m_render->getActiveRenderGraph(), nullptr);
    EXPECT_EQ(m_render->getRenderGraphCount(), 0u);
    // Four views were made: one for a, one for b and two for c. Each destroyed graph took one with
    // it, so 4 - 3 = 1 is left.
    EXPECT_EQ(m_render->getViewCount(), 1u) << "only the main views go with their graphs (c keeps its branch-2 view)";
}

TEST_F(RenderManagerGlTest, ASharedMainViewLeavesTheOtherGraphDrawing) {
    RenderView* shared = m_render->createView(String("mainview"));
    // The temporary array lives until the end of the full expression, so the pointer stays valid
    // for the whole call.
    RenderTarget* target = filledTarget(64, 64, std::array<u8, 4>{0, 0, 0, 255}.data());
    shared->setRenderTarget(-1, target);
    // Only a marks the view as its main one, so destroying a destroys the view while b still
    // refers to it.
    RenderGraph* a = graphWithView("a", shared, 0, true);
    RenderGraph* b = graphWithView("b", shared, 0, false);
    // An image input of another pass bound to the view.
    RGNodeDesc image;
    image.type = RGK_IMAGE;
    image.name.assign("reads");
    image.inputCount = 1;
    image.inputs[0].type = RGI_VIEW;
    image.inputs[0].view = shared;
    RGNode* node = b->addNode(&image);
    ASSERT_NE(node, nullptr);
    auto* pass = static_cast<RGImageNode*>(node)->passData();
    ASSERT_EQ(pass->input(0).view, shared);
    // Making b active first keeps the destruction of a from choosing a successor, and makes b the
    // graph drawn below.
    EXPECT_TRUE(m_render->setActiveRenderGraph(b));
    m_render->destroyRenderGraph(a);
    EXPECT_EQ(m_render->findView("mainview"), nullptr) << "a's main view went with it";
    // Every reference b held must be cleared: the scene node's view, the image pass's view and
    // target, and the graph's main view. One left behind would point to freed memory in the next
    // draw.
    auto* scene = static_cast<RGSceneNode*>(b->getNode(0));
    EXPECT_EQ(scene->view(), nullptr);
    EXPECT_EQ(pass->input(0).view, nullptr);
    EXPECT_EQ(pass->input(0).target, nullptr);
    EXPECT_EQ(b->mainView(), nullptr);
    m_render->resize(64, 64);
    // The draws run with the scene node's view gone. The graph must get through them and still
    // count both frames.
    m_render->draw();
    m_render->draw();
    EXPECT_EQ(b->framesRendered(), 2u);
}

TEST_F(RenderManagerGlTest, TheHighQualityWeightsFollowTheSharpness) {
    struct Case {
        u32 samples;
        f32 width, sharpness;
        u32 wantSamples;
        f32 wantWidth, centre, side;
    };
    // Samples are held between 2 and 256 and width between 0.5 and 2. In every row the centre
    // weight plus twice the side weight is 1, which keeps brightness unchanged: 1/3 + 2 * 1/3 at
    // sharpness 0.5, 0 + 2 * 0.5 at 1. A sharpness that is not a number gives the weights of 0.
    const Case cases[] = {
        {1, 3.0f, 0.5f, 2, 2.0f, 1.0f / 3.0f, 1.0f / 3.0f},
        {128, 2.0f, 0.0f, 128, 2.0f, 1.0f, 0.0f},
        {300, 0.1f, 1.0f, 256, 0.5f, 0.0f, 0.5f},
        {16, 1.0f, std::nanf(""), 16, 1.0f, 1.0f, 0.0f},
    };
    RenderGraph* graph = graphWithView("hq", m_render->createView(String("v")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sharpness);
        m_render->enableHighQualityFilter(false, c.samples, c.width, c.sharpness);
        EXPECT_TRUE(m_render->highQualityEnabled());
        EXPECT_EQ(m_render->highQualitySamples(), c.wantSamples);
        EXPECT_FLOAT_EQ(m_render->highQualityWidth(), c.wantWidth);
        EXPECT_NEAR(m_render->highQualityCentreWeight(), c.centre, 1e-4);
        EXPECT_NEAR(m_render->highQualitySideWeight(), c.side, 1e-4);
    }
    // The view's sample count is separate from the filter's: it is 8, although the last row asked
    // for 16.
    EXPECT_EQ(static_cast<RGSceneNode*>(graph->getNode(0))->view()->getSampleCount(), 8u);
}

TEST_F(RenderManagerGlTest, StopLeavesNothingAlive) {
    // The state before the stop includes each kind of object the manager holds: an active cube
    // display with its target, a graph with its main view, and a view no graph uses.
    ASSERT_TRUE(m_render->setDisplayType(DT_CUBE));
    graphWithView("one", m_render->createView(String("mainview")), 0, true);
    m_render->createView(String("loose"));
    m_render->resize(64, 64);
    m_render->draw();
    ASSERT_NE(static_cast<CubeDisplay*>(m_render->getDisplay(DT_CUBE))->latLongTarget(), nullptr);
    // Stop has to release all of this itself, since nothing was destroyed beforehand. The manager
    // is started again at the end so the fixture's teardown finds it running as usual.
    ASSERT_TRUE(m_render->stop());
    EXPECT_EQ(m_render->getRenderGraphCount(), 0u);
    EXPECT_EQ(m_render->getViewCount(), 0u);
    EXPECT_EQ(m_render->getCurrentDisplay(), nullptr);
    EXPECT_EQ(m_render->getActiveRenderGraph(), nullptr);
    EXPECT_EQ(m_render->getMainQueue(), nullptr);
    for (u32 t = 0; t < RenderManager::kDisplayCount; ++t) {
        EXPECT_EQ(m_render->getDisplay(t), nullptr);
    }
    // Leak checking of this build finds any target, view or graph left over.
    ASSERT_TRUE(m_render->start());
}

} // namespace
} // namespace kelvo
