// The Transform and Trigger tables, through a fixture story played by the
// real player: value round trips, view flags, the world transform, the
// rotation check of setLocal, parents and handles, refused cycles, the depth
// limit, recording and replay, script components and the look-at triggers.

#include "engine/lua/lapi/lapirenderview.h"
#include "engine/lua/lua_class.h"
#include "engine/render/camera.h"
#include "engine/render/render_view.h"
#include "engine/scene/sg_camera.h"
#include "support/binding_content.h"
#include "support/binding_story.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

using Texts = std::vector<std::string>;

class TransformBindingsTest : public test::BindingStoryTest {
protected:
    void play(const std::string& options = "") {
        ASSERT_TRUE(test::writeStoryModel(story().dir(), "models/bones", test::kThreeBoneModelText));
        ASSERT_TRUE(story().play(test::readFixture(__FILE__, "transform.lua"), options));
    }
    Texts call(const std::string& chunk) {
        test::LuaRun r = story().run(chunk);
        EXPECT_TRUE(r.ok) << chunk << ": " << r.error;
        return r.values;
    }
};

TEST_F(TransformBindingsTest, ValuesFlagsAndTheWorldTransform) {
    play();
    // setTranslation / getPosition answer for their aliases; a missing key
    // keeps the node's component.
    EXPECT_EQ(call("return positions()"), (Texts{"1", "2", "3", "1", "5", "3", "1", "4", "1", "true"}));
    EXPECT_EQ(call("return viewFlags()"), (Texts{"4294967295", "4294967295"}));
    EXPECT_EQ(call("return rootWorld()"), (Texts{"0 0 0 0 0 0 1 1 1 1", "true"}));
    // NaN, infinite and all-zero rotations raise and leave the local transform.
    EXPECT_EQ(call("return localChecks()"), (Texts{"false false false", "1", "1"}));
    EXPECT_EQ(call("return worldFollowsParent()"), (Texts{"0", "5", "1", "true", "0"}));
    EXPECT_EQ(call("return recording()"), (Texts{"false", "false", "1"}));
    EXPECT_TRUE(test::PlayerHarness::fatalCalls().empty());
}

TEST_F(TransformBindingsTest, ParentsHandlesCyclesAndTheDepthLimit) {
    play();
    EXPECT_EQ(call("return destroyedParent()"), (Texts{"0", "0"}));
    EXPECT_EQ(call("return cycles()"), (Texts{"1", "0", "true", "true", "true"}));
    const Texts deep = call("return deepChain()");
    ASSERT_EQ(deep.size(), 4u);
    EXPECT_EQ(deep[0], "false");
    EXPECT_NE(deep[1].find("more than 1000 levels"), std::string::npos) << deep[1];
    EXPECT_EQ(deep[2], "true") << "the refused child stays where it was";
    EXPECT_EQ(deep[3], "0");
    EXPECT_EQ(call("return deepSubtree()"), (Texts{"false", "true", "1", "true"}));
    EXPECT_EQ(call("return handleMoves()"), (Texts{"hc", "true", "hc"}));
    // The 1000-level tree and the refused moves leave a scene that updates
    // and renders.
    RenderView* view = test::makeTargetView("deep", 32, 32, 0x000000FFu);
    test::setGlobalObject(story().L(), "view", view, LApiRenderView::typeRecord());
    call("cam = scene:createCamera('cam') cam:setPosition(Vector3.new(0, 0, 5))");
    lua_getglobal(story().L(), "cam");
    auto* cam = static_cast<SGCamera*>(getObjectManager()->resolve(toScriptHandle(story().L(), "LApiCamera"), nullptr));
    ASSERT_NE(cam, nullptr);
    const FieldOfView fov = FieldOfView::fromAngleAndAspect(1.5f, 1.0f);
    cam->camera().setPerspective(&fov, 0.1f, 100.0f);
    view->setCamera(&cam->camera());
    EXPECT_EQ(call("scene:update() scene:render(view, cam) return deepest:getNumChildren(), root:getNumChildren() > 0"),
              (Texts{"0", "true"}));
    EXPECT_TRUE(story().frame());
    EXPECT_TRUE(test::PlayerHarness::fatalCalls().empty());
}

TEST_F(TransformBindingsTest, ARecordedNodeReplaysOnAnotherNode) {
    play("-fixedtimestep 10");
    EXPECT_EQ(call("return startRecording()"), (Texts{"true"}));
    for (int k = 1; k <= 3; ++k) {
        call("rec:setPosition(Vector3.new(" + std::to_string(k) + ", 0, 0)) scene:update()");
    }
    // Destroying the node flushes its table.
    call("rec:destroy() scene:update()");
    EXPECT_EQ(call("play = scene:createTransform('play') play:replay('take.csv') return play:isReplaying()"),
              (Texts{"true"}));
    Texts seen;
    for (int k = 1; k <= 3; ++k) {
        seen.push_back(call("scene:update() return play:getPosition().x")[0]);
    }
    EXPECT_EQ(seen[0], "1");
    EXPECT_EQ(seen[1], "2");
    EXPECT_EQ(call("return play:isReplaying()"), (Texts{"false"})) << "the last pair ends playback";
}

TEST_F(TransformBindingsTest, ScriptComponentsAndLookAtTriggers) {
    play();
    EXPECT_EQ(call("return component()"), (Texts{"1", "true"}));
    call("bones = scene:createActor('bones', 'story:models/bones') scene:update()");
    EXPECT_EQ(call("return triggers(bones)"),
              (Texts{"true false false false true true false false false false false", "false", "false"}));
    // A stale actor falls back to the given space.
    EXPECT_EQ(call("bones:destroy() return (triggers(bones))"),
              (Texts{"true false false false true false false false false false false"}));
}

} // namespace
} // namespace kelvo
