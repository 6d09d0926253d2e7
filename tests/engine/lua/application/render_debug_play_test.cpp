// The debug drawing in a played story: play loads its four programs from the
// packed common tree, and a shape added before RenderManager.draw is drawn
// by the graph's scene pass.

#include "engine/core/engine_core.h"
#include "engine/render/camera.h"
#include "engine/render/render_debug.h"
#include "engine/render/render_device.h"
#include "engine/render/render_graph.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_target.h"
#include "engine/render/render_view.h"
#include "engine/render/shader.h"
#include "player/player.h"
#include "support/player_harness.h"
#include "support/render_fixture.h"
#include "support/shader_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace kelvo {
namespace {

// Plays a story whose graph has a scene pass, adds a debug cube from C++ and reads back the pixels
// that pass produced. The script builds the view, the camera and the graph in onInitialize, and
// the test then finds the same view by its name "mainview". Order matters: the camera gets its
// projection and the cube is added before the one player frame, since that frame's onRender is
// what draws. The black clear colour lets the red cube stand out from its surroundings.
const char* const kStory = R"lua(
def = { renderviews = { mainview = {
    clearcolor = { r = 0, g = 0, b = 0, a = 1 },
    width = 64, height = 64,
    surfaces = { { attachment = 0, type = 1, format = 34 } } } } }
Application = {}
function Application.onInitialize()
  scene = Scene.create()
  camera = scene:createCamera("eye")
  graph = RenderManager.createRenderGraph(scene, { name = "main", rendergraph = {
    { type = 0, name = "scene", camera = "eye", inputBindings = { { type = 5, arg0 = "mainview" } } },
    { type = 1, name = "copy",
      material = { pfx = "common:shaders/posteffects/effects.pfb", materialName = "downsample" },
      inputBindings = { { type = 2 } } } } })
  return true
end
function Application.onReshape(w, h) RenderManager.resize(w, h) end
function Application.onRender() RenderManager.draw() end
)lua";

class RenderDebugPlayTest : public test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        m_harness.setUp();
    }
    void TearDown() override {
        m_harness.tearDown();
        TempDirTest::TearDown();
    }
    test::PlayerHarness m_harness;
};

TEST_F(RenderDebugPlayTest, PlayLoadsTheProgramsAndScenePassesDrawTheShapes) {
    const std::string dir = test::PlayerHarness::writeStory(tempDir() + "/mystory", kStory);
    // The common tree is linked inside the story directory and also beside it. Both links must
    // exist before the player prepares the story.
    ASSERT_EQ(symlink(test::commonDir().c_str(), (dir + "/common").c_str()), 0);
    ASSERT_EQ(symlink(test::commonDir().c_str(), (tempDir() + "/common").c_str()), 0);
    ASSERT_EQ(m_harness.prepareAndWait("-package " + dir + " -res 64 64"), kPlayerReady);
    ASSERT_TRUE(m_harness.command(kCommandPlay));
    ASSERT_EQ(m_harness.player().state(), kPlayerPlaying);

    RenderDebug* debug = g_renderDebug;
    ASSERT_NE(debug, nullptr);
    // The pointers are fetched after play, because the programs are loaded by it.
    ShaderGL_ES2* programs[4] = {debug->linesProgram(), debug->solidProgram(), debug->billboardProgram(),
                                 debug->texturedBillboardProgram()};
    for (ShaderGL_ES2* p : programs) {
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->isLinked()) << p->getErrorText().text();
    }

    RenderManager* render = findRenderManager();
    ASSERT_NE(render, nullptr);
    RenderGraph* graph = render->getActiveRenderGraph();
    ASSERT_NE(graph, nullptr);
    RenderView* view = render->findView("mainview");
    ASSERT_NE(view, nullptr);
    ASSERT_NE(view->getCamera(), nullptr);
    FieldOfView fov;
    // Four equal sides make the projection symmetric, so a cube on the view axis lands in the
    // middle of the image.
    fov.set(0.5f, 0.5f, 0.5f, 0.5f);
    view->getCamera()->setPerspective(&fov, 0.1f, 100.0f);

    // Straight ahead of the camera and well between the near plane at 0.1 and the far plane at
    // 100.
    const Vector3 position{0, 0, -5};
    const Vector3 none{0, 0, 0};
    const Vector3 size{3, 3, 3};
    // Opaque red whether the red byte is read as the highest or the lowest one.
    const u32 red = 0xFF0000FFu;
    debug->solidCube(&position, &none, &size, &red);
    ASSERT_TRUE(m_harness.player().frame());
    // Node 0 is the scene pass, first in the script's list. Its own output is read, so the copy
    // node's downsampling has no part in the result.
    RenderTarget* out = graph->getNode(0)->getOutput();
    ASSERT_NE(out, nullptr);
    // The pixels come from the bound framebuffer, so the target is bound first and the default one
    // restored after both reads.
    out->bind();
    const std::vector<unsigned char> centre = test::readPixels(32, 32, 1, 1);
    const std::vector<unsigned char> corner = test::readPixels(1, 1, 1, 1);
    g_renderDevice->bindDefaultFramebuffer();
    // The bounds leave a little room for rounding. High red with low blue tells the cube from a
    // white one, and the dark corner shows that it does not fill the 64 x 64 image.
    EXPECT_GT(centre[0], 250) << int(centre[0]) << "," << int(centre[1]) << "," << int(centre[2]);
    EXPECT_LT(centre[2], 5);
    EXPECT_LT(corner[0], 5) << "the clear colour round the cube";
}

} // namespace
} // namespace kelvo
