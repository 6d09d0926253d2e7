// The VideoCubePlayer table, played as a small story on the JVM: the video
// opens through the node's confined open on the recording Java stand-in, the
// tiled-cube methods do nothing, the tint keeps what is not given, and
// destroy releases only the handle.

#include "engine/scene/sg_video_player.h"
#include "script_objects.h"
#include "support/binding_story.h"
#include "support/jvm.h"
#include "support/jvm_video.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

using Texts = std::vector<std::string>;

class VideoCubePlayerBindingTest : public test::JvmTest {
protected:
    void SetUp() override {
        JvmTest::SetUp();
        ASSERT_TRUE(m_temp.enter("video-cube-player"));
        m_story.setUp(m_temp.path() + "/story");
        test::clearVideoPlayer();
        ASSERT_TRUE(m_story.play(test::readFixture(__FILE__, "video_cube_player.lua")));
        m_node = test::globalObject<SGVideo360Player>(m_story.L(), "player");
        ASSERT_NE(m_node, nullptr);
    }
    void TearDown() override {
        m_story.tearDown();
        test::clearVideoPlayer();
        m_temp.leave();
        JvmTest::TearDown();
    }
    Texts call(const std::string& function) {
        test::LuaRun r = m_story.run("return " + function + "()");
        EXPECT_TRUE(r.ok) << function << ": " << r.error;
        return r.values;
    }

    test::TempDir m_temp;
    test::BindingStory m_story;
    SGVideo360Player* m_node = nullptr;
};

TEST_F(VideoCubePlayerBindingTest, TheVideoOpensConfinedAndPlays) {
    EXPECT_EQ(call("playback"), (Texts{"false", "true", "true"}));
    // The story's address reaches the stand-in as its path, with the MIME
    // type; the one that leaves the story's root does not.
    EXPECT_EQ(test::videoPlayerCallsStarting("open"),
              (Texts{"open " + m_story.dir() + "/videos/a.mp4 video/mp4"}));
    EXPECT_TRUE(m_node->looping());
    EXPECT_TRUE(m_node->isPaused());
    ASSERT_TRUE(m_story.run("player:stop() player:close()").ok);
    EXPECT_FALSE(m_node->isPlaying());
    EXPECT_FALSE(test::videoPlayerCallsStarting("close").empty());
}

TEST_F(VideoCubePlayerBindingTest, TiledCubeMethodsTintAndDestroy) {
    EXPECT_EQ(call("tiled"), (Texts{"0", "0", "true", "0"}));
    EXPECT_EQ(call("colours"), (Texts{"0.5", "0.25", "1", "0.75", "0.5", "1", "true", "false"}));
    EXPECT_FLOAT_EQ(m_node->getColor()[3], 0.75f);

    ASSERT_TRUE(m_story.run("player:setVideo('story:videos/a.mp4', 'video/mp4')").ok);
    EXPECT_EQ(call("destroyed"), (Texts{"0", "0", "true"}));
    EXPECT_TRUE(m_node->isPlaying()) << "the node plays on";
    EXPECT_TRUE(m_story.frame());
    EXPECT_TRUE(m_node->isPlaying());
    EXPECT_TRUE(test::PlayerHarness::fatalCalls().empty());
}

} // namespace
} // namespace kelvo
