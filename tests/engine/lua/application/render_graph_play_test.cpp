// A story that draws through its render graph, played by the real player:
// Scene.create, scene:createCamera, RenderManager.createRenderGraph with its
// description reader, resize and draw; the pause tint on the stereo display,
// the display keys, and the capture and supersampling options.

#include "engine/core/engine_core.h"
#include "engine/core/service.h"
#include "platform/android/input_manager.h"
#include "player/engine_message.h"
#include "engine/lua/lapplication.h"
#include "engine/lua/lapi/lapirenderview.h"
#include "engine/lua/lapi/lapiscene.h"
#include "engine/lua/lua_binding.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_camera.h"
#include "engine/lua/lua_class.h"
#include "engine/render/display_device.h"
#include "engine/render/render_device.h"
#include "engine/render/render_graph.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_target.h"
#include "engine/render/render_view.h"
#include "player/player.h"
#include "support/hmd_double.h"
#include "support/log_capture.h"
#include "support/player_harness.h"
#include "support/render_fixture.h"
#include "support/shader_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// A graph of a scene node (view "mainview" cleared to (0.25, 0.5, 0.75, 1))
// and an image node copying it through the engine's downsample effect.
const char* const kGraphScript = R"lua(
def = { renderviews = { mainview = {
    clearcolor = { r = 0.25, g = 0.5, b = 0.75, a = 1 },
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
  built = graph ~= nil
  return true
end
function Application.onReshape(w, h) RenderManager.resize(w, h) end
function Application.onRender() RenderManager.draw() end
)lua";

// A path that does not exist or names a directory gives false. The mode is read only after stat
// succeeds.
bool isFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Plays a story with chosen options and gives the tests ways to read script globals, press keys
// and sample render targets. play() comes first in each test: it starts the Lua state that
// global() reads and sets m_render.
class RenderGraphPlayTest : public test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        m_harness.setUp();
    }
    // The player goes down before the temporary directory that holds its story and links is
    // removed.
    void TearDown() override {
        m_harness.tearDown();
        TempDirTest::TearDown();
    }

    // Plays the story (with the build's common tree beside it) with options.
    void play(const std::string& script, const std::string& options) {
        // The story directory has to exist before the first link can be made inside it.
        const std::string dir = test::PlayerHarness::writeStory(tempDir() + "/mystory", script);
        ASSERT_EQ(symlink(test::commonDir().c_str(), (dir + "/common").c_str()), 0);
        ASSERT_EQ(symlink(test::commonDir().c_str(), (tempDir() + "/common").c_str()), 0);
        // The 64 x 64 resolution is shared by all the tests, and the pixel positions and target
        // sizes they expect depend on it. The test's own options come last on the command line.
        ASSERT_EQ(m_harness.prepareAndWait("-package " + dir + " -res 64 64 " + options), kPlayerReady);
        m_harness.notes().take();
        ASSERT_TRUE(m_harness.command(kCommandPlay));
        ASSERT_EQ(m_harness.player().state(), kPlayerPlaying);
        // Looked up once the story is playing, and kept for the rest of the test.
        m_render = findRenderManager();
        ASSERT_NE(m_render, nullptr);
    }

    // Gives a script global as text: true becomes "true", a number or string its own text, and
    // anything else, a table included, "nil".
    std::string global(const char* name) {
        lua_State* L = test::PlayerHarness::luaState();
        lua_getglobal(L, name);
        // Booleans are handled first because lua_tostring returns null for them, which would read
        // as "nil".
        const char* text = lua_isboolean(L, -1) ? (lua_toboolean(L, -1) ? "true" : "false") : lua_tostring(L, -1);
        // Copied before the pop, since Lua owns the characters and may free them once the value is
        // off the stack.
        std::string out = text != nullptr ? text : "nil";
        lua_pop(L, 1);
        return out;
    }

    // Makes a key look pressed for exactly one update.
    void press(u32 key) {
        InputManager* input = getInputManager();
        // One bit per key in 32-bit words: key 41 is bit 9 of word 1, and key 32 is bit 0 of word
        // 1.
        input->state()->keysPressed.words[key / 32] |= 1u << (key % 32);
        m_harness.app().update();
        // Cleared so that a later update does not take the same press for a new one.
        input->state()->keysPressed = KeySet();
    }

    // Reads one pixel of a target and puts the default framebuffer back, so that the next frame
    // does not start with this target bound. The target must not be null.
    std::vector<unsigned char> pixelOf(RenderTarget* target, int x, int y) {
        target->bind();
        std::vector<unsigned char> p = test::readPixels(x, y, 1, 1);
        g_renderDevice->bindDefaultFramebuffer();
        return p;
    }

    // Compares red, green and blue and ignores alpha. The size test comes first, so a short read
    // gives false without indexing past its end. The default tolerance of 1 absorbs 8-bit
    // rounding.
    static bool near(const std::vector<unsigned char>& p, int r, int g, int b, int tolerance = 1) {
        return p.size() >= 3 && std::abs(int(p[0]) - r) <= tolerance && std::abs(int(p[1]) - g) <= tolerance &&
               std::abs(int(p[2]) - b) <= tolerance;
    }

    // Declared before the harness, so it is built first and destroyed last, and the guard is in
    // place for the player's whole life.
    test::HmdFactoryGuard m_viewers;
    test::PlayerHarness m_harness;
    // Null until play() has found it; the fixture does not own it.
    RenderManager* m_render = nullptr;
};

TEST_F(RenderGraphPlayTest, TheStoryDrawsThroughItsGraphAndPlayblastCapturesIt) {
    EngineCore::instance();
    play(kGraphScript, "-playblast out");
    EXPECT_EQ(global("built"), "true");
    RenderGraph* graph = m_render->getActiveRenderGraph();
    ASSERT_NE(graph, nullptr);
    EXPECT_STREQ(graph->name().text(), "main");
    ASSERT_EQ(graph->getNodeCount(), 2u);
    RenderView* view = m_render->findView("mainview");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(graph->namedMainView(), view);
    // Red is the highest byte: 0.25 * 255 = 63.75 gives 0x3F, 0.5 gives 127.5 and 0x7F, 0.75 gives
    // 191.25 and 0xBF, and alpha 1 gives 0xFF.
    EXPECT_EQ(view->getClearColor(), 0x3F7FBFFFu) << "channels truncate: 63, 127, 191";
    EXPECT_NE(view->getCamera(), nullptr) << "the camera node's camera";
    EXPECT_TRUE(graph->capturing()) << "-playblast";
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(m_harness.player().frame());
    }
    // Captured under the engine's temporary directory.
    const std::string root = EngineCore::instance()->m_tempDir.isEmpty() ? "." : EngineCore::instance()->m_tempDir.text();
    // The option's "out" becomes a directory under that root, and the frame numbers start at
    // 00000.
    const std::string first = root + "/out/screenshot_00000.tga";
    ASSERT_TRUE(isFile(first)) << first;
    const std::string tga = readFile(first.c_str());
    // A TGA header takes 18 bytes, and one more pixel of three bytes is needed for the checks
    // below.
    ASSERT_GE(tga.size(), 18u + 3u);
    // TGA stores blue, green, red, so red is the third byte after the header and blue the first.
    EXPECT_NEAR(static_cast<u8>(tga[18 + 2]), 63, 1);
    EXPECT_NEAR(static_cast<u8>(tga[18 + 1]), 127, 1);
    EXPECT_NEAR(static_cast<u8>(tga[18]), 191, 1);
    // The image node's output holds the scene's colour.
    RGNode* copy = graph->getNode(1);
    ASSERT_NE(copy->getOutput(), nullptr);
    EXPECT_TRUE(near(pixelOf(copy->getOutput(), 4, 4), 63, 127, 191));
    // Only the image node is counted here, although the graph has two nodes. Index 0 of this list
    // is therefore the same object as node 1 of the graph.
    EXPECT_EQ(graph->getImageNodeCount(), 1u);
    EXPECT_EQ(graph->getImageNode(0), copy);
    EXPECT_NE(graph->getImageNode(0)->material(), nullptr);
}

TEST_F(RenderGraphPlayTest, PauseTintsOnlyTheStereoFrameAndResumeClearsIt) {
    play(kGraphScript, "-vr");
    ASSERT_EQ(m_render->getDisplayType(), DT_LENS_STEREO);
    RenderGraph* graph = m_render->getActiveRenderGraph();
    ASSERT_NE(graph, nullptr);
    // The viewer renders each eye at 32 x 64.
    auto* viewer = static_cast<test::HmdDouble*>(test::HmdFactoryGuard::last());
    // The double exists only because -vr made the player create a viewer, so it is fetched after
    // play().
    ASSERT_NE(viewer, nullptr);
    viewer->renderWidth = 32;
    viewer->renderHeight = 64;
    // The new eye size takes effect through a reshape. Without it the eye targets would keep the
    // size they were made with.
    m_harness.app().reshape(64, 64);
    ASSERT_EQ(graph->eyeTarget(0)->getWidth(), 32u);
    ASSERT_TRUE(m_harness.player().frame());
    // Sampled before the pause, to show that the colour is untinted until then.
    const auto before = pixelOf(graph->eyeTarget(0), 4, 4);
    EXPECT_TRUE(near(before, 63, 127, 191)) << "untinted " << int(before[0]) << "," << int(before[1]) << "," << int(before[2]);
    ASSERT_TRUE(m_harness.command(kCommandPause));
    ASSERT_TRUE(graph->overlayNode()->enabled());
    // Index 3 is the alpha, 127 of 255, or about one half.
    EXPECT_NEAR(graph->overlayColor()[3], 127.0f / 255.0f, 1e-6);
    // One frame rendered while paused.
    m_render->draw();
    // Black at this alpha leaves 128/255 of the scene: 63 becomes 32, 127 becomes 64 and 191
    // becomes 96.
    const f32 a = 127.0f / 255.0f;
    EXPECT_TRUE(near(pixelOf(graph->eyeTarget(0), 4, 4), int(std::lround(63 * (1 - a))), int(std::lround(127 * (1 - a))),
                     int(std::lround(191 * (1 - a)))))
        << "mixed with black at alpha 127";
    ASSERT_TRUE(m_harness.command(kCommandResume));
    EXPECT_FALSE(graph->overlayNode()->enabled());
    ASSERT_TRUE(m_harness.command(kCommandPause));
    EXPECT_TRUE(graph->overlayNode()->enabled());
    // Sent while the story is still paused with the tint on, so it is the switch to mono that has
    // to turn the overlay off.
    ASSERT_TRUE(m_harness.command(kCommandStereoDisplay, 0));
    EXPECT_EQ(m_render->getDisplayType(), DT_MONO);
    EXPECT_FALSE(graph->overlayNode()->enabled()) << "setStereoDisplay(false) turns it off";
    // A fresh pause in mono, to show that pausing itself leaves the overlay off and not just the
    // switch before it.
    ASSERT_TRUE(m_harness.command(kCommandResume));
    ASSERT_TRUE(m_harness.command(kCommandPause));
    EXPECT_FALSE(graph->overlayNode()->enabled()) << "mono is never tinted";
}

TEST_F(RenderGraphPlayTest, ThePellwickStoryPausesToWhite) {
    play(kGraphScript, "-vr");
    // The name is changed after play has begun and still takes effect, because the tint is chosen
    // when the pause arrives.
    m_harness.app().m_package.assign("pellwick");
    RenderGraph* graph = m_render->getActiveRenderGraph();
    ASSERT_TRUE(m_harness.command(kCommandPause));
    // A red channel of 1 instead of black, at alpha 51/255 = 0.2, so this tint is lighter than the
    // usual 127/255.
    EXPECT_EQ(graph->overlayColor()[0], 1.0f);
    EXPECT_NEAR(graph->overlayColor()[3], 51.0f / 255.0f, 1e-6);
}

TEST_F(RenderGraphPlayTest, TheDisplayKeysSwitchTheTypeAndTheLensFlag) {
    play(kGraphScript, "");
    ASSERT_EQ(m_render->getDisplayType(), DT_MONO);
    // The lens display can be fetched while mono is active, so its flag is readable before and
    // after the switch.
    auto* lens = static_cast<LensStereoDisplay*>(m_render->getDisplay(DT_LENS_STEREO));
    press(32);
    EXPECT_EQ(lens->debugFlag(), 0u) << "type 0: key 32 does nothing";
    // Key 41 toggles: mono to lens stereo here, and back to mono at the end of the test.
    press(41);
    ASSERT_EQ(m_render->getDisplayType(), DT_LENS_STEREO);
    press(32);
    // The same key that did nothing in mono now sets the flag and marks the display as changed.
    EXPECT_EQ(lens->debugFlag(), 1u);
    EXPECT_TRUE(lens->changed());
    press(41);
    EXPECT_EQ(m_render->getDisplayType(), DT_MONO);
}

TEST_F(RenderGraphPlayTest, HighQualityOfflineAndSupersampling) {
    play(kGraphScript, "-hqoffline hq -aasharpness 0.5");
    EXPECT_TRUE(m_render->highQualityEnabled());
    // A sharpness of 0.5 gives the centre and the side the same weight of one third.
    EXPECT_NEAR(m_render->highQualityCentreWeight(), 1.0f / 3.0f, 1e-4);
    EXPECT_NEAR(m_render->highQualitySideWeight(), 1.0f / 3.0f, 1e-4);
    EXPECT_TRUE(m_render->renderToDisk());
    // The downsample node exists without -supersample too, but stays disabled.
    EXPECT_EQ(m_render->getActiveRenderGraph()->downsampleNode()->enabled(), false);
}

TEST_F(RenderGraphPlayTest, SupersampleAppendsTheDownsampleNodeOnce) {
    play(kGraphScript, "-supersample on");
    RenderGraph* graph = m_render->getActiveRenderGraph();
    ASSERT_NE(graph, nullptr);
    RGImageNode* down = graph->downsampleNode();
    ASSERT_NE(down, nullptr);
    EXPECT_TRUE(down->enabled());
    // Counts by pointer over the whole branch, so a node appended twice would give 2. Merely
    // finding it would not show that.
    u32 n = 0;
    for (u32 i = 0; i < graph->getBranchNodeCount(0); ++i) {
        n += graph->getBranchNode(0, i) == down ? 1u : 0u;
    }
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(m_render->findView("mainview")->getRenderTargetScale(), 2.0f);
}

// Runs a chunk in the story's state; its error text, empty on success.
std::string run(const std::string& chunk) {
    lua_State* L = test::PlayerHarness::luaState();
    // A failed chunk leaves its error value on the stack, which is popped to keep the stack level.
    // A chunk that returned values would leave them there, so the chunks passed in return none.
    if (luaL_dostring(L, chunk.c_str()) != 0) {
        // The fallback covers an error value that is not a string or number, for which
        // lua_tostring gives null.
        std::string error = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "?";
        lua_pop(L, 1);
        return error;
    }
    return "";
}

// All cases share one played story. Each graph gets its own name, because the test finds it again
// through getRenderGraphByName.
TEST_F(RenderGraphPlayTest, TheDescriptionReaderCases) {
    play(kGraphScript, "");
    // Taken before the cases add graphs, for the comparison at the end.
    const u32 graphs = m_render->getRenderGraphCount();
    // No "rendergraph": an empty graph, initialised.
    ASSERT_EQ(run("g = RenderManager.createRenderGraph(scene, { name = 'empty' })"), "");
    EXPECT_EQ(run("assert(g ~= nil)"), "");
    RenderGraph* empty = m_render->getRenderGraphByName(String("empty"));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->getNodeCount(), 0u);
    EXPECT_NE(empty->overlayNode(), nullptr) << "initialised";

    // Version 1: both nodes in branch 0, in order; samplers from the fields.
    ASSERT_EQ(run(R"(RenderManager.createRenderGraph(scene, { name = 'v1', rendergraph = { version = 1,
        { type = 0, name = 'a' },
        { type = 1, name = 'b', inputBindings = { [0] = { type = 2 }, [9] = { type = 2 },
            { type = 2, maxAnisotropy = 4.0, filterModeMin = 0, addressMode = { s = 2, t = 0 } },
            { type = 2, maxAnisotropy = 40.0, filterModeMip = 1 } } } } }))"),
              "");
    RenderGraph* v1 = m_render->getRenderGraphByName(String("v1"));
    ASSERT_NE(v1, nullptr);
    ASSERT_EQ(v1->getBranchNodeCount(0), 2u);
    EXPECT_STREQ(v1->getBranchNode(0, 0)->name().text(), "a");
    EXPECT_STREQ(v1->getBranchNode(0, 1)->name().text(), "b");
    // The cast holds because type 1 describes an image node.
    auto* b = static_cast<RGImageNode*>(v1->getBranchNode(0, 1));
    // Four bindings are given: the explicit keys 0 and 9 are dropped, and the two positional ones,
    // keys 1 and 2, become inputs 0 and 1.
    ASSERT_EQ(b->passData()->inputCount(), 2u) << "keys outside 1 to 8 are ignored";
    const u32 s0 = b->passData()->input(0).sampler;
    const u32 s1 = b->passData()->input(1).sampler;
    // Ten bits from bit 9 hold the anisotropy in steps of 1/32, so 4.0 is stored as 4 * 32 = 128.
    EXPECT_EQ((s0 >> 9) & 0x3FFu, 128u);
    EXPECT_EQ(s0 & 1u, 0u) << "nearest minification";
    // Two bits for each address mode: s = 2 sits at bit 3 and t = 0 at bit 5. R follows at bit 7
    // and is not taken from the description.
    EXPECT_EQ((s0 >> 3) & 3u, 2u);
    EXPECT_EQ((s0 >> 5) & 3u, 0u);
    EXPECT_EQ((s0 >> 7) & 3u, 1u) << "R always clamps";
    // 40 * 32 = 1280 does not fit in ten bits, so it is held at the largest value, 1023, and does
    // not spill into higher bits.
    EXPECT_EQ((s1 >> 9) & 0x3FFu, 1023u);
    // Bit 2 carries filterModeMip = 1.
    EXPECT_EQ((s1 >> 2) & 1u, 1u);

    // Version 2: only the branches named.
    ASSERT_EQ(run(R"(RenderManager.createRenderGraph(scene, { name = 'v2', rendergraph = { version = 2,
        branches = { handheld = { { name = 'h' } }, other = { { name = 'x' } } } } }))"),
              "");
    RenderGraph* v2 = m_render->getRenderGraphByName(String("v2"));
    ASSERT_NE(v2, nullptr);
    for (u32 branch = 0; branch < kRenderGraphBranchCount; ++branch) {
        // "handheld" is branch 1. The name "other" matches no branch, so its node must not turn up
        // in any of them.
        EXPECT_EQ(v2->getBranchNodeCount(branch), branch == 1 ? 1u : 0u) << branch;
    }

    // Surfaces give the clear bits; an attachment outside 0 to 5 is skipped.
    test::LogCapture log;
    ASSERT_EQ(run(R"(def.renderviews.three = { width = 16, height = 8,
                       surfaces = { { attachment = 0 }, { attachment = 4 }, { attachment = 9 } } }
                     def.renderviews.seven = { width = 8, height = 8,
                       surfaces = { { attachment = 0 }, { attachment = 4 }, { attachment = 5 } } }
        RenderManager.createRenderGraph(scene, { name = 'views', rendergraph = {
          { name = 's3', inputBindings = { { type = 5, arg0 = 'three' } } },
          { name = 's7', inputBindings = { { type = 5, arg0 = 'seven' } } } } }))"),
              "");
    RenderView* three = m_render->findView("three");
    RenderView* seven = m_render->findView("seven");
    ASSERT_NE(three, nullptr);
    ASSERT_NE(seven, nullptr);
    // Attachments 0 and 4 together give bits 0 and 1, which is 3, and the skipped 9 adds nothing.
    // Attachment 5 adds bit 2, which makes 7 for the other view.
    EXPECT_EQ(three->getClearBits(), 3u);
    EXPECT_EQ(seven->getClearBits(), 7u);
    // Made at the surface size, then resized with the graph.
    EXPECT_EQ(three->getRenderTarget(-1)->getWidth(), 64u);
    ASSERT_NE(three->getRenderTarget(1), nullptr);
    // The 16 x 8 surface keeps its 2:1 shape when widened to 64: 8 * 64 / 16 = 32.
    EXPECT_EQ(three->getRenderTarget(1)->getHeight(), 32u);
    // The bad attachment is logged once. The capture began just before this chunk, so earlier
    // messages are not in it.
    EXPECT_EQ(log.countContaining("names attachment 9"), 1u);

    // A node that fails: the graph stays, uninitialised, and nothing returns.
    ASSERT_EQ(run(R"(failed = RenderManager.createRenderGraph(scene, { name = 'fails', rendergraph = {
        { type = 1, name = 'p', inputBindings = { { type = 1, arg0 = 'no such pass' } } },
        { name = 'never' } } }))"),
              "");
    EXPECT_EQ(global("failed"), "nil");
    RenderGraph* fails = m_render->getRenderGraphByName(String("fails"));
    ASSERT_NE(fails, nullptr);
    // Reading stops at the failing first node, so neither it nor "never" is in the graph.
    EXPECT_EQ(fails->getNodeCount(), 0u);
    // The overlay node is made by initialisation, so a null one marks a graph that never got that
    // far, unlike "empty" above.
    EXPECT_EQ(fails->overlayNode(), nullptr) << "not initialised";

    // A field of the wrong type is a Lua error before the node is built.
    const u32 nodes = v1->getNodeCount();
    EXPECT_NE(run("RenderManager.createRenderGraph(scene, { name = 'bad', rendergraph = { { type = 'x' } } })"), "");
    // The second bad type is one level deeper, a number where the table of bindings belongs.
    EXPECT_NE(run("RenderManager.createRenderGraph(scene, { rendergraph = { { inputBindings = 3 } } })"), "");
    EXPECT_EQ(v1->getNodeCount(), nodes);
    // Nothing without a scene or a description.
    EXPECT_EQ(run("nothing = RenderManager.createRenderGraph(nil, { name = 'z' })"), "");
    EXPECT_EQ(run("nothing = RenderManager.createRenderGraph(scene, nil)"), "");
    EXPECT_EQ(global("nothing"), "nil");
    // With a nil scene the call returns before any graph is registered under the name.
    EXPECT_EQ(m_render->getRenderGraphByName(String("z")), nullptr);
    // A nil that is passed still counts as an argument and gives a quiet nil; leaving it out
    // raises an error.
    EXPECT_NE(run("RenderManager.createRenderGraph(scene)"), "") << "too few arguments";
    EXPECT_GT(m_render->getRenderGraphCount(), graphs);
}

TEST_F(RenderGraphPlayTest, CamerasAreNamedAndHandlesGoWithTheirObjects) {
    play(kGraphScript, "");
    // An empty name makes the scene choose one, "unnamed" followed by a number.
    ASSERT_EQ(run("c0 = scene:createCamera('') c1 = scene:createCamera('')"), "");
    lua_State* L = test::PlayerHarness::luaState();
    lua_getglobal(L, "scene");
    const LApiScene sceneRef(toScriptHandle(L, LApiScene::typeRecord()->name()));
    // From the script's global to the C++ scene: the Lua value gives a handle, and the handle
    // resolves to the object.
    Scene* scene = resolveAs<Scene>(sceneRef);
    ASSERT_NE(scene, nullptr);
    SGCamera* first = nullptr;
    u32 n = 0;
    // The first number in use is not assumed, so up to 64 are tried. The increment also runs after
    // a hit: if "unnamed0" matches, n is 1 when the loop ends, the number expected for the second
    // camera.
    for (; n < 64 && first == nullptr; ++n) {
        first = scene->getRoot()->findCameraByName(("unnamed" + std::to_string(n)).c_str());
    }
    ASSERT_NE(first, nullptr);
    EXPECT_NE(scene->getRoot()->findCameraByName(("unnamed" + std::to_string(n)).c_str()), nullptr)
        << "the next number";
    EXPECT_NE(scene->getRoot()->findCameraByName("eye"), nullptr);
    RenderGraph* graph = m_render->getActiveRenderGraph();
    ASSERT_NE(graph, nullptr);
    RenderView* main = graph->mainView();
    ASSERT_NE(main, nullptr);
    // Taken while the graph is alive, to show that the handle was there before the graph is
    // destroyed.
    const ScriptHandle graphHandle = findHandle(graph);
    EXPECT_NE(graphHandle, 0u) << "the script holds the graph";
    // Makes sure that the view has a handle too, and keeps its number for the stale lookup at the
    // end.
    const HandleNode viewNode = getHandle(main, LApiRenderView::typeRecord(), LApiObject::nullReference());
    ASSERT_NE(viewNode.handle, 0u);
    // The graph's view goes with it. From here on the two pointers are only passed to findHandle
    // as keys and must not be dereferenced.
    m_render->destroyRenderGraph(graph);
    EXPECT_EQ(findHandle(graph), 0u);
    EXPECT_EQ(findHandle(main), 0u);
    // The script's variable is not reset to nil; only the link from its handle to the object is
    // gone.
    EXPECT_EQ(run("assert(graph ~= nil)"), "");
    const LApiRenderView stale(viewNode.handle);
    // A wrapper built from the old handle number resolves to null, so a script still holding one
    // does not reach freed memory.
    EXPECT_EQ(resolveHandle(stale), nullptr);
}

} // namespace
} // namespace kelvo
