// The debug aids that act on a render graph's scene pass, played as a story
// that draws actors through a one-node graph: solids submitted with the scene,
// the render group filter, the model limit, and the draw-sort-order hold
// with what scripts destroy while it holds (run under ASan: a kept queue must
// never draw freed nodes, views or material passes).

#include "engine/core/engine_core.h"
#include "engine/lua/lua_class.h"
#include "engine/render/material.h"
#include "engine/render/render_debug.h"
#include "engine/render/render_device.h"
#include "engine/render/render_graph.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_queue.h"
#include "engine/render/render_target.h"
#include "engine/render/render_view.h"
#include "engine/render/shader.h"
#include "engine/resource/model_render_limit.h"
#include "engine/scene/sg_camera.h"
#include "engine/scene/sg_model_instance.h"
#include "support/audio_layer.h"
#include "support/binding_content.h"
#include "support/binding_story.h"
#include "support/render_fixture.h"
#include "support/shader_fixture.h"
#include "shader_packer.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// One scene node drawing scene through camera "eye" into "mainview"
// (64 x 64, cleared to dark blue), copied by an image node. Actors are the flat triangle (0,0,0)
// (1,0,0) (0,1,0) in front of the camera.
const char* const kGraphStory = R"lua(
def = { renderviews = { mainview = {
    clearcolor = { r = 0, g = 0, b = 0.25, a = 1 },
    width = 64, height = 64,
    surfaces = { { attachment = 0, type = 1, format = 34 } } } } }
Application = {}
function addActor(name, x)
  local a = scene:createActor(name, "story:models/tri")
  a:setPosition({ x = x, y = -0.5, z = -4 })
  return a
end
function Application.onInitialize()
  scene = Scene.create()
  camera = scene:createCamera("eye")
  camera:setPerspective(35, 0.1, 100)
  actor = addActor("a", -1.2)
  graph = RenderManager.createRenderGraph(scene, { name = "main", rendergraph = {
    { type = 0, name = "scene", camera = "eye", inputBindings = { { type = 5, arg0 = "mainview" } } },
    { type = 1, name = "copy",
      material = { pfx = "common:shaders/posteffects/effects.pfb", materialName = "downsample" },
      inputBindings = { { type = 2 } } } } })
  return true
end
function Application.onReshape(w, h) RenderManager.resize(w, h) end
function Application.onRender() if scene then scene:update() end RenderManager.draw() end
)lua";

// The models' "flat" material: plain green.
const char* const kFlatVertex = "attribute vec3 a_position;\n"
                                "uniform mat4 u_worldViewProjMatrix;\n"
                                "void main() { gl_Position = vec4(a_position, 1.0) * u_worldViewProjMatrix; }\n";
const char* const kFlatFragment = "precision mediump float;\n"
                                  "void main() { gl_FragColor = vec4(0.0, 1.0, 0.0, 1.0); }\n";

// A common tree of the build's parts and a flat shader of its own, beside
// the story and its parent (the story support links the build's tree only
// where none is).
void writeCommonTree(const std::string& storyDir) {
    ShaderGL_ES2 flat;
    std::string error;
    ASSERT_TRUE(tools::scanShader(kFlatVertex, kFlatFragment, "common:shaders/flat.shd", 0, &flat, &error)) << error;
    const std::string bytes = tools::shaderFileBytes(flat);
    const std::string parent = storyDir.substr(0, storyDir.find_last_of('/'));
    ASSERT_EQ(mkdir(storyDir.c_str(), 0755) == 0 || errno == EEXIST, true);
    for (const std::string& common : {storyDir + "/common", parent + "/common"}) {
        ASSERT_EQ(mkdir(common.c_str(), 0755), 0) << common;
        ASSERT_EQ(mkdir((common + "/shaders").c_str(), 0755), 0);
        ASSERT_EQ(symlink((test::commonDir() + "/fonts").c_str(), (common + "/fonts").c_str()), 0);
        for (const char* part : {"ui", "posteffects", "misc"}) {
            ASSERT_EQ(symlink((test::commonDir() + "/shaders/" + part).c_str(), (common + "/shaders/" + part).c_str()),
                      0);
        }
        ASSERT_TRUE(test::writeStoryFile(common, "shaders/flat.shd", bytes));
    }
}

struct Counts {
    int lit = 0; // green: the actors' flat material
    int red = 0;
};

class RenderDebugGraphTest : public test::BindingStoryTest {
protected:
    void SetUp() override {
        test::BindingStoryTest::SetUp();
        g_maxRenderModels = 0;
    }
    void TearDown() override {
        RenderGraph::setSceneQueueingSuspended(false);
        g_maxRenderModels = 0;
        test::BindingStoryTest::TearDown();
    }

    void playGraph() {
        writeCommonTree(story().dir());
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(test::writeStoryModel(story().dir(), "models/tri", test::kTriangleModelText));
        ASSERT_TRUE(story().play(kGraphStory));
        ASSERT_EQ(story().eval("graph ~= nil"), "true");
        RenderManager* manager = findRenderManager();
        ASSERT_NE(manager, nullptr);
        m_view = manager->findView("mainview");
        ASSERT_NE(m_view, nullptr);
    }
    void ok(const std::string& chunk) {
        const test::LuaRun r = story().run(chunk);
        ASSERT_TRUE(r.ok) << chunk << ": " << r.error;
    }

    // One frame, then the pixels of the view's target.
    Counts draw() {
        EXPECT_TRUE(story().frame());
        Counts c;
        RenderTarget* target = m_view->getRenderTarget(-1);
        if (target == nullptr) {
            ADD_FAILURE() << "no target";
            return c;
        }
        target->bind();
        const std::vector<unsigned char> p =
            test::readPixels(0, 0, static_cast<int>(target->getWidth()), static_cast<int>(target->getHeight()));
        g_renderDevice->bindDefaultFramebuffer();
        for (size_t i = 0; i + 3 < p.size(); i += 4) {
            if (p[i] < 40 && p[i + 1] > 200 && p[i + 2] < 40) {
                ++c.lit;
            }
            if (p[i] > 200 && p[i + 1] < 40 && p[i + 2] < 40) {
                ++c.red;
            }
        }
        return c;
    }

    // Frames until the condition holds (models load on the loader thread).
    Counts drawUntil(const std::function<bool(const Counts&)>& condition) {
        Counts c;
        for (int i = 0; i < 300; ++i) {
            c = draw();
            if (condition(c)) {
                break;
            }
        }
        return c;
    }

    SGModelInstance* actorOf(const char* global) {
        lua_State* L = story().L();
        lua_getglobal(L, global);
        const LApiObject ref = LApiObject::popFromLua(L);
        return static_cast<SGModelInstance*>(resolveHandle(ref));
    }

    // The bodies, on this context and on an ES 2 one.
    void solidsLimitAndFilter();
    void heldPicture();

    RenderView* m_view = nullptr;
    test::AudioLayerScope m_audio;
};

// The same pictures on an ES 2 context, in a child process.
class RenderDebugGraphEs2Child : public RenderDebugGraphTest {
protected:
    void SetUp() override {
        if (!test::runningWithEs2Override()) {
            GTEST_SKIP() << "runs in the ES 2 child process";
        }
        RenderDebugGraphTest::SetUp();
    }
};

void RenderDebugGraphTest::solidsLimitAndFilter() {
    playGraph();
    const Counts one = drawUntil([](const Counts& c) { return c.lit > 0; });
    ASSERT_GT(one.lit, 0) << "the actor is drawn";
    ok("second = addActor('b', 0.4)");
    const Counts two = drawUntil([&](const Counts& c) { return c.lit > one.lit * 3 / 2; });
    ASSERT_GT(two.lit, one.lit * 3 / 2);

    // One model per scene render, whichever comes first.
    ok("RenderDebug.setMaxRenderModels(1)");
    Counts limited = draw();
    EXPECT_LT(limited.lit, two.lit * 3 / 4);
    EXPECT_GT(limited.lit, 0);
    limited = draw();
    EXPECT_GT(limited.lit, 0) << "the count restarts with every scene render";
    ok("RenderDebug.setMaxRenderModels(0)");
    EXPECT_EQ(draw().lit, two.lit);

    // The filter of the queue the graph's scene node fills: an actor whose
    // pass is in group 5 is left out of groups 2 to 3.
    SGModelInstance* b = actorOf("second");
    ASSERT_NE(b, nullptr);
    Material* material = b->createMaterialInstance(0);
    ASSERT_NE(material, nullptr);
    ASSERT_NE(material->getPass(0), nullptr);
    material->getPass(0)->renderGroup = 5;
    SGModelInstance* a = actorOf("actor");
    ASSERT_NE(a, nullptr);
    Material* kept = a->createMaterialInstance(0);
    ASSERT_NE(kept, nullptr);
    kept->getPass(0)->renderGroup = 2;
    EXPECT_EQ(draw().lit, two.lit);
    RenderGraph* graph = findRenderManager()->getActiveRenderGraph();
    ASSERT_NE(graph, nullptr);
    ASSERT_GE(graph->getNodeCount(), 1u);
    ASSERT_EQ(graph->getNode(0)->kind(), u32(RGK_SCENE));
    RGSceneNode* node = static_cast<RGSceneNode*>(graph->getNode(0));
    findRenderManager()->setCurrentQueue(node->queue());
    ok("RenderDebug.setRenderGroupFilter(2, 3)");
    findRenderManager()->setCurrentQueue(nullptr);
    const Counts filtered = draw();
    EXPECT_GT(filtered.lit, 0);
    EXPECT_LT(filtered.lit, two.lit * 3 / 4);
    node->queue()->setGroupFilter(0, 0xFFFFFFFFu);

    // A solid cube in front of the camera is drawn with the scene.
    EXPECT_EQ(draw().red, 0);
    ok("RenderDebug.solidCube({x = 0, y = 0, z = -3}, {x = 0, y = 0, z = 0}, {x = 1, y = 1, z = 1}, {r = 1, a = 1})");
    EXPECT_GT(draw().red, 0);
}

void RenderDebugGraphTest::heldPicture() {
    playGraph();
    const Counts one = drawUntil([](const Counts& c) { return c.lit > 0; });
    ASSERT_GT(one.lit, 0);
    ok("second = addActor('b', 0.4)");
    const Counts two = drawUntil([&](const Counts& c) { return c.lit > one.lit * 3 / 2; });
    ASSERT_GT(two.lit, one.lit * 3 / 2);

    ok("RenderDebug.enableDrawSortOrder()");
    EXPECT_EQ(draw().lit, two.lit);
    // Moving an actor changes nothing on screen while the picture is held.
    ok("second:setPosition({x = 40, y = 0, z = -4})");
    EXPECT_EQ(draw().lit, two.lit);
    EXPECT_EQ(draw().lit, two.lit);

    // Destroying a drawn actor: the kept queue is rebuilt from the scene as
    // it now stands (the moved actor is out of view, the other stays).
    ok("actor:destroy() scene:update()");
    EXPECT_EQ(draw().lit, 0);
    EXPECT_EQ(draw().lit, 0);
    ok("actor = addActor('c', -1.2)");
    EXPECT_EQ(draw().lit, 0) << "held again: the new actor is not queued";

    // Resetting a drawn material instance frees the passes the queue holds.
    ok("RenderDebug.disableDrawSortOrder()");
    const Counts back = drawUntil([](const Counts& c) { return c.lit > 0; });
    ASSERT_GT(back.lit, 0) << "queued every frame again";
    ok("material = actor:createMaterialInstanceByIndex(0)");
    ASSERT_EQ(story().eval("material ~= nil"), "true");
    EXPECT_EQ(draw().lit, back.lit);
    ok("RenderDebug.enableDrawSortOrder()");
    EXPECT_EQ(draw().lit, back.lit);
    ok("material:reset()");
    EXPECT_EQ(draw().lit, back.lit);
    EXPECT_EQ(draw().lit, back.lit);

    // The scene itself destroyed while the picture is held.
    ok("scene:destroy() scene = nil");
    draw();
    draw();
    ok("RenderDebug.disableDrawSortOrder()");
    draw();
    EXPECT_TRUE(test::PlayerHarness::fatalCalls().empty());
}

TEST_F(RenderDebugGraphTest, SolidsJoinTheScenePassAndTheModelLimitAndGroupFilterApply) { solidsLimitAndFilter(); }
TEST_F(RenderDebugGraphTest, TheDrawSortOrderHoldKeepsThePictureUntilSomethingDrawnIsDestroyed) { heldPicture(); }
TEST_F(RenderDebugGraphEs2Child, SolidsLimitAndFilter) { solidsLimitAndFilter(); }
TEST_F(RenderDebugGraphEs2Child, HeldPicture) { heldPicture(); }

TEST(RenderDebugGraphEs2Test, TheSolidsLimitFilterAndHeldPictureHoldOnEs2) {
    std::string output;
    const int status =
        test::runSelf({"MESA_GLES_VERSION_OVERRIDE=2.0"}, {"--gtest_filter=RenderDebugGraphEs2Child.*"}, &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 2 tests"), std::string::npos) << output;
}

TEST_F(RenderDebugGraphTest, LabelsSitAtTheProjectedPointAndReadTheAlignment) {
    playGraph();
    ASSERT_NE(g_renderDebug, nullptr);
    ok("RenderDebug.setEnabled(true)");
    draw();
    // The default font loads on the loader thread; each call asks again.
    bool queued = false;
    for (int i = 0; i < 400 && !queued; ++i) {
        g_renderDebug->clear();
        ok("RenderDebug.label({x = 0, y = 0, z = -4}, nil, 'abc')");
        queued = g_renderDebug->textItems().count() == 1;
        if (!queued) {
            draw();
        }
    }
    ASSERT_TRUE(queued);
    const DebugTextItem plain = g_renderDebug->textItems()[0];
    EXPECT_STREQ(plain.text, "abc");
    EXPECT_NEAR(plain.x, 32, 1) << "the middle of the 64-pixel view";
    EXPECT_NEAR(plain.y, 32, 1);
    g_renderDebug->clear();
    ok("RenderDebug.label({x = 0, y = 0, z = -4}, {align = 2, color = {g = 1, a = 1}}, 'abc')");
    ASSERT_EQ(g_renderDebug->textItems().count(), 1u);
    const DebugTextItem right = g_renderDebug->textItems()[0];
    EXPECT_LT(right.x, plain.x) << "aligned by its right edge";
    EXPECT_EQ(right.y, plain.y);
    EXPECT_EQ(right.colour, 0x00FF00FFu);
    // Behind the camera: nothing.
    g_renderDebug->clear();
    ok("RenderDebug.label({x = 0, y = 0, z = 4}, nil, 'behind')");
    EXPECT_EQ(g_renderDebug->textItems().count(), 0u);
}

} // namespace
} // namespace kelvo
