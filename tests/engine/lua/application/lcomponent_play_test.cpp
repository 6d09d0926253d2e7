// A script component left in a live scene when the story stops: the scripts
// stop before the scenes are destroyed, so its last hook must not reach the
// closed state; the next play starts clean.

#include "engine/core/service.h"
#include "engine/lua/lapi/lapitransform.h"
#include "engine/lua/lapplication.h"
#include "engine/lua/lcomponent.h"
#include "engine/lua/lua_class.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_node.h"
#include "player/player.h"
#include "support/player_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <lua.hpp>

namespace kelvo {
namespace {

class LComponentPlayTest : public test::TempDirTest {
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

// The script counts the hooks it sees in globals of its own state.
const char* const kScript =
    "Application = {}\n"
    "updates = 0\n"
    "destroyed = 0\n"
    "Transform.__onUpdate = function(t) updates = updates + 1 end\n"
    "Transform.__onDestroy = function(t) destroyed = destroyed + 1 end\n";

int globalInt(lua_State* L, const char* name) {
    lua_getglobal(L, name);
    int value = static_cast<int>(lua_tointeger(L, -1));
    lua_pop(L, 1);
    return value;
}

TEST_F(LComponentPlayTest, AComponentLeftInALiveSceneSurvivesStopAndPlayAgain) {
    std::string dir = test::PlayerHarness::writeStory(tempDir() + "/story", kScript);
    ASSERT_EQ(m_harness.prepareAndWait("-package " + dir), kPlayerReady);
    for (int play = 0; play < 2; ++play) {
        SCOPED_TRACE(play);
        ASSERT_TRUE(m_harness.command(kCommandPlay));
        ASSERT_EQ(m_harness.player().state(), kPlayerPlaying);
        lua_State* L = test::PlayerHarness::luaState();
        ASSERT_NE(L, nullptr);
        Scene* scene = getSceneManager()->createScene();
        SGTransform* node = new SGTransform();
        scene->attachNode(node, false);
        scene->getRoot()->addChild(node);
        LApiTransform ref(getHandle(node, LApiTransform::typeRecord(), LApiObject::nullReference()).handle);
        node->addComponent(new LComponent(L, ref));
        scene->update(0);
        EXPECT_EQ(globalInt(L, "updates"), 1);
        EXPECT_EQ(globalInt(L, "destroyed"), 0);
        // The scene stays: the stop destroys it after the scripts are gone.
        ASSERT_TRUE(m_harness.command(kCommandStop));
        EXPECT_EQ(m_harness.player().state(), kPlayerReady);
        EXPECT_TRUE(test::PlayerHarness::fatalCalls().empty());
    }
}

} // namespace
} // namespace kelvo
