// The Scene table through a fixture story played by the real player: the
// creators and their name counters, stale scenes, find, inspect, parented
// emitters, segments, pixels of a scene rendered into a handed view, pick,
// and views and graphs that outlive their camera node or scene.

#include "engine/core/math.h"
#include "engine/lua/lapi/lapirenderview.h"
#include "engine/lua/lua_class.h"
#include "engine/render/camera.h"
#include "engine/render/pixel_format.h"
#include "engine/render/render_device.h"
#include "engine/render/render_graph.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_target.h"
#include "engine/render/render_view.h"
#include "engine/scene/sg_camera.h"
#include "platform/android/input_manager.h"
#include "support/binding_content.h"
#include "support/binding_story.h"
#include "support/hmd_double.h"
#include "support/render_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using Texts = std::vector<std::string>;

// A model whose "rooted|RootNode" bone sits 3 up.
const char* const kRootedModelText = R"(material m
transform top -1
transform rooted|RootNode 0 0 3 0
mesh 0
v 0 0 0
v 1 0 0
v 0 1 0
i 0 1 2
range 0 0 3
)";

// Tests call play() first, which writes the content and starts the fixture script. After that
// call() runs Lua chunks in one lasting state, so globals such as scene, cam and tri made by one
// chunk are there for the next. object() turns a script global into its engine pointer, and
// handView() goes the other way.
class SceneBindingsTest : public test::BindingStoryTest {
protected:
    // The files are written before the story starts, so its script can load them by "story:" path.
    // It returns void because gtest's ASSERT macros need that.
    void play(const std::string& options = "") {
        const std::string& dir = story().dir();
        ASSERT_TRUE(test::writeStoryFlatShader(dir, "shaders/red.shd", 1.0f, 0.0f, 0.0f));
        ASSERT_TRUE(test::writeStoryModel(dir, "models/tri", test::kTriangleModelText, "story:shaders/red.shd"));
        ASSERT_TRUE(test::writeStoryModel(dir, "models/rooted", kRootedModelText));
        ASSERT_TRUE(test::writeStoryParticles(dir, "fx/puffs", test::kParticleText));
        ASSERT_TRUE(story().play(test::readFixture(__FILE__, "scene.lua"), options));
    }
    void renderAndPick();
    // A Lua error is recorded as a non-fatal failure together with its chunk, and the values are
    // returned regardless, so check the size before indexing into them.
    Texts call(const std::string& chunk) {
        test::LuaRun r = story().run(chunk);
        EXPECT_TRUE(r.ok) << chunk << ": " << r.error;
        return r.values;
    }
    // The engine object of a script global.
    template <typename T>
    T* object(const char* global) {
        lua_State* L = story().L();
        lua_getglobal(L, global);
        const ScriptHandle h = toScriptHandle(L, "LApiObject");
        // The cast is unchecked: T must be the class the global really holds. A handle that
        // resolves to null stays null.
        return static_cast<T*>(getObjectManager()->resolve(h, nullptr));
    }
    // A 64 x 64 view with a colour target, handed to the script as "view".
    RenderView* handView(const char* name, u32 clear) {
        RenderView* view = test::makeTargetView(name, 64, 64, clear);
        test::setGlobalObject(story().L(), "view", view, LApiRenderView::typeRecord());
        return view;
    }
    std::vector<unsigned char> pixel(RenderView* view, int x, int y) { return test::viewPixel(view, x, y); }
    // A 90-degree camera 3 in front of the triangle, looking at (0.25, 0.25, 0).
    SGCamera* placeCamera(RenderView* view) {
        call("cam = scene:createCamera('cam') cam:setPosition(Vector3.new(0.25, 0.25, 3))");
        SGCamera* cam = object<SGCamera>("cam");
        EXPECT_NE(cam, nullptr);
        // 1.5707963 is 90 degrees in radians, and aspect 1 fits the square target. At distance 3
        // the view then reaches 3 units to each side, so x runs from -2.75 to 3.25 and one unit is
        // about 10.7 pixels.
        const FieldOfView fov = FieldOfView::fromAngleAndAspect(1.5707963f, 1.0f);
        cam->camera().setPerspective(&fov, 0.1f, 100.0f);
        // The view points at the camera inside the node, and this is the link that must become
        // null when the node is destroyed.
        view->setCamera(&cam->camera());
        return cam;
    }
};

TEST_F(SceneBindingsTest, CreatorsCountersAndStaleScenes) {
    play();
    const Texts first = call("return counters()");
    const Texts second = call("return counters()");
    ASSERT_EQ(first.size(), 4u);
    ASSERT_EQ(second.size(), 4u);
    // The starting numbers are read from the first run, so nodes the script made earlier do not
    // matter. With a = 3 and l = 1 the first run gives 3, 4, 1, 2 and the second must give 5, 6,
    // 3, 4.
    const int a = std::stoi(first[0]), l = std::stoi(first[2]);
    // Consecutive per class: the lights' counter ignores the transforms.
    EXPECT_EQ(first, (Texts{std::to_string(a), std::to_string(a + 1), std::to_string(l), std::to_string(l + 1)}));
    EXPECT_EQ(second,
              (Texts{std::to_string(a + 2), std::to_string(a + 3), std::to_string(l + 2), std::to_string(l + 3)}));
    EXPECT_EQ(call("return creators()"),
              (Texts{"Light Projector Atmospherics Depth VideoCubePlayer Camera ParticleEmitter Transform", "li", "0",
                     "true"}));
    EXPECT_EQ(call("return staleScene()"), (Texts{"1", "true", "0", "0", "0", "0", "0", "0", "0"}));
    EXPECT_EQ(call("return finding()"), (Texts{"true", "true", "0"}));
    EXPECT_EQ(call("return inspecting()"), (Texts{"1", "2", "table", "true"}));
    EXPECT_EQ(call("return segments()"), (Texts{"1", "true", "0"}));
    EXPECT_EQ(call("return parentedEmitters()"), (Texts{"true", "0", "1", "1", "true", "3"}));
    // The calls on stale scenes above must not have reached the player's fatal path either.
    EXPECT_TRUE(test::PlayerHarness::fatalCalls().empty());
}

void SceneBindingsTest::renderAndPick() {
    play();
    RenderView* view = handView("pixels", 0x0000FFFFu);
    placeCamera(view);
    call("tri = scene:createActor('tri', 'story:models/tri') scene:update() scene:render(view, cam)");
    // The triangle's centroid through the camera's matrices.
    SGCamera* cam = object<SGCamera>("cam");
    Vector4 eye, clip;
    // In eye space the centroid is 0.0833 right of the axis and 3 ahead, so clip.x / clip.w is
    // about 0.0278 and x = 1.0278 * 32 = 32.9, cut to pixel 32.
    mat4TransformVec4(&eye, cam->camera().view(), Vector4{0.3333f, 0.3333f, 0.0f, 1.0f});
    mat4TransformVec4(&clip, cam->camera().projection(), eye);
    // A positive w puts the point in front of the camera and keeps the divisions below from
    // dividing by zero.
    ASSERT_GT(clip.w, 0.0f);
    const int x = static_cast<int>((clip.x / clip.w + 1.0f) * 32.0f);
    const int y = static_cast<int>((clip.y / clip.w + 1.0f) * 32.0f);
    EXPECT_EQ(pixel(view, x, y), (std::vector<unsigned char>{255, 0, 0, 255})) << x << "," << y;
    // Pixel (2, 2) looks at about x = -2.5 on the triangle's plane, far outside it.
    EXPECT_EQ(pixel(view, 2, 2), (std::vector<unsigned char>{0, 0, 255, 255})) << "the clear colour";

    InputManager* input = getInputManager();
    // pick() takes no position; it is read from the input state. The middle of the 64 x 64 view
    // sends the ray along the camera's axis through (0.25, 0.25, 0), which is inside the triangle.
    input->state()->pointerX = 32.0f;
    input->state()->pointerY = 32.0f;
    EXPECT_EQ(call("return scene:pick(view)"), (Texts{"tri"}));
    // Turned away, the ray meets only the root's box (which holds the camera
    // node's), and in a scene of nothing, nothing at all.
    EXPECT_EQ(call("cam:setRotation({x = 0, y = 1, z = 0, w = 0}) scene:update() scene:render(view, cam) "
                   "return scene:pick(view)"),
              (Texts{"root"}));
    // The view and its camera are unchanged, only the scene differs. select('#') counts results,
    // so "0" means that pick returned no value at all, not a nil.
    EXPECT_EQ(call("empty = Scene.create() empty:update() return select('#', empty:pick(view))"), (Texts{"0"}));
}

TEST_F(SceneBindingsTest, RenderShowsTheActorInAHandedViewAndPickFindsIt) { renderAndPick(); }

// The same on an ES 2 context, in a child process.
TEST(SceneBindingsEs2Test, RenderShowsTheActorOnEs2) {
    std::string output;
    // The override is an environment variable for Mesa, so this binary is started again with it
    // set, and the filter selects just the child fixture.
    const int status = test::runSelf({"MESA_GLES_VERSION_OVERRIDE=2.0"},
                                     {"--gtest_filter=SceneBindingsEs2Child.*"}, &output);
    EXPECT_EQ(status, 0) << output;
    // The exit status alone is not enough: gtest also returns 0 when the test was skipped or the
    // filter matched nothing.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// A fixture name of its own lets the filter above run this test and no other.
class SceneBindingsEs2Child : public SceneBindingsTest {};

TEST_F(SceneBindingsEs2Child, RenderShowsTheActor) {
    if (!test::runningWithEs2Override()) {
        GTEST_SKIP() << "runs in the ES 2 child process";
    }
    renderAndPick();
}

// A graph over scene S whose camera node, then S itself, go away.
const char* const kGraphChunk = R"lua(
def = { renderviews = { mainview = {
    clearcolor = { r = 0, g = 1, b = 0, a = 1 }, width = 64, height = 64,
    surfaces = { { attachment = 0, type = 1, format = 34 } } } } }
S = Scene.create()
gcam = S:createCamera("gcam")
S:createActor("tri", "story:models/tri")
graph = RenderManager.createRenderGraph(S, { name = "main", rendergraph = {
    { type = 0, name = "scene", camera = "gcam", inputBindings = { { type = 5, arg0 = "mainview" } } } } })
RenderManager.resize(64, 64)
RenderManager.draw()
return graph ~= nil
)lua";

// The globals S, gcam and graph that kGraphChunk leaves behind are used by the later chunks. The
// camera node goes first and the scene second, with a draw after each while the graph still
// exists.
void forgottenCameraAndScene(SceneBindingsTest* t, test::BindingStory& story) {
    ASSERT_EQ(story.run(kGraphChunk).values, (Texts{"true"}));
    RenderManager* render = findRenderManager();
    RenderView* main = render->findView("mainview");
    ASSERT_NE(main, nullptr);
    // The draw inside the chunk must have given the view its camera, or the null checks below
    // would prove nothing.
    EXPECT_NE(main->getCamera(), nullptr);
    test::LuaRun r = story.run("gcam:destroy() S:update() RenderManager.draw()");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(main->getCamera(), nullptr);
    EXPECT_EQ(main->getStereoCamera(), nullptr);
    // The script still holds the graph, so this draw and the full frame after it run a graph whose
    // scene is gone.
    r = story.run("S:destroy() RenderManager.draw()");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(story.frame());
    (void)t;
}

TEST_F(SceneBindingsTest, ViewsAndGraphsForgetACameraNodeOrSceneThatGoes) {
    play();
    forgottenCameraAndScene(this, story());
    // A view whose camera went away only clears, and picks nothing.
    RenderView* view = handView("orphan", 0x0000FFFFu);
    placeCamera(view);
    call("tri = scene:createActor('tri', 'story:models/tri') cam:destroy() scene:update()");
    EXPECT_EQ(view->getCamera(), nullptr);
    // cam2 stands where the first camera stood, so a drawn triangle would cover the centre pixel.
    // Passing a camera to render() does not replace the one the view has lost.
    call("cam2 = scene:createCamera('cam2') cam2:setPosition(Vector3.new(0.25, 0.25, 3)) scene:render(view, cam2)");
    EXPECT_EQ(pixel(view, 32, 32), (std::vector<unsigned char>{0, 0, 255, 255}));
    getInputManager()->state()->pointerX = 32.0f;
    getInputManager()->state()->pointerY = 32.0f;
    EXPECT_EQ(call("return select('#', scene:pick(view))"), (Texts{"0"}));
}

TEST_F(SceneBindingsTest, OnTheLensDisplayTooViewsForgetTheirCameraAndScene) {
    // Declared before play() so that it is in place when the player starts with -vr, and it lasts
    // until the test ends.
    test::HmdFactoryGuard viewers;
    play("-vr");
    forgottenCameraAndScene(this, story());
}

} // namespace
} // namespace kelvo
