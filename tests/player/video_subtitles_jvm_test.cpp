// The subtitles bridge and the video players as the player reaches them: a
// story played by the library's player on the JVM under a fake clock, its
// frames polling the recording SubtitlesManager stand-in, and the player's
// pause and resume reaching a playing video node.

#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "engine/filesystem/uri.h"
#include "engine/scene/sg_video_player.h"
#include "engine/scene/video_player_registry.h"
#include "platform/android/subtitles_bridge.h"
#include "player/player.h"
#include "support/fake_clock.h"
#include "support/jvm.h"
#include "support/jvm_video.h"
#include "support/player_harness.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using Calls = std::vector<std::string>;

constexpr u64 kFrame = 16666;

class VideoSubtitlesTest : public test::JvmTest {
protected:
    void SetUp() override {
        JvmTest::SetUp();
        ASSERT_TRUE(m_temp.enter("video-subtitles"));
        m_harness.setUp();
        test::clearSubtitles();
        test::clearVideoPlayer();
        const std::string story = test::PlayerHarness::writeStory(m_temp.path() + "/story", "Application = {}");
        ASSERT_EQ(m_harness.prepareAndWait("-package " + story), kPlayerReady);
        // The main timer is made by play, on this clock.
        m_clock = std::make_unique<test::FakeClock>();
        ASSERT_TRUE(m_harness.command(kCommandPlay));
        ASSERT_EQ(m_harness.player().state(), kPlayerPlaying);
    }
    void TearDown() override {
        m_harness.tearDown();
        m_clock.reset();
        test::clearSubtitles();
        test::clearVideoPlayer();
        m_temp.leave();
        JvmTest::TearDown();
    }

    void frame() {
        m_clock->advanceMicroseconds(kFrame);
        ASSERT_TRUE(m_harness.player().frame());
    }

    static size_t updates() {
        size_t n = 0;
        for (const std::string& c : test::subtitlesCalls()) {
            n += c.compare(0, 7, "update ") == 0 ? 1 : 0;
        }
        return n;
    }

    test::TempDir m_temp;
    test::PlayerHarness m_harness;
    std::unique_ptr<test::FakeClock> m_clock;
};

// The countdown is 0 until a poll answers, so the first frame polls; an
// answer of 250000 brings the next poll on the 16th frame after it
// (250000 - 15 x 16666 is still above 0).
TEST_F(VideoSubtitlesTest, FramesPollWhenTheJavaCountdownRunsOut) {
    if (m_harness.player().subtitlesCountdown() == 0) {
        frame();
        EXPECT_EQ(updates(), 1u) << "the first frame polls";
    } else {
        // An earlier test of this process played frames: poll until Java answers.
        for (int i = 0; i < 40 && updates() == 0; ++i) {
            frame();
        }
        ASSERT_EQ(updates(), 1u);
    }
    EXPECT_EQ(m_harness.player().subtitlesCountdown(), 250000);
    for (int i = 1; i <= 15; ++i) {
        frame();
    }
    EXPECT_EQ(updates(), 1u) << "15 frames later the countdown is still above 0";
    frame();
    EXPECT_EQ(updates(), 2u) << "the 16th frame polls";
    // The total goes with the poll.
    const Calls calls = test::subtitlesCalls();
    const u64 total = getGlobalTime()->mainTimer()->totalMicroseconds();
    EXPECT_EQ(calls.back(), "update " + std::to_string(total));

    // A shorter answer polls sooner.
    test::setSubtitlesUpdateDelay(20000);
    for (int i = 0; i < 16; ++i) {
        frame();
    }
    EXPECT_EQ(updates(), 3u);
    frame();
    frame();
    EXPECT_EQ(updates(), 4u) << "20000 runs out on the second frame";
}

TEST_F(VideoSubtitlesTest, EachCallReachesTheJavaManagerWithTheTrackName) {
    for (int i = 0; i < 3; ++i) {
        frame();
    }
    test::clearSubtitles();
    String text;
    subtitlesAdd("intro", &text);
    const std::string cue = "WEBVTT\n\n 00:00.000 --> 05:00.000 \nPlaying: intro";
    EXPECT_EQ(std::string(text.text()), cue);
    subtitlesPlay("intro");
    const u64 total = getGlobalTime()->mainTimer()->totalMicroseconds();
    EXPECT_GT(total, 0u);
    subtitlesPause("intro");
    subtitlesSeek("intro", 4000000000u);
    subtitlesLoop("intro", true);
    subtitlesStop(nullptr);
    subtitlesRemove("intro");
    EXPECT_EQ(test::subtitlesCalls(),
              (Calls{"add intro " + cue, "play intro " + std::to_string(total), "pause intro", "seek intro 4000000000",
                     "loop intro true", "stop ", "remove intro"}));
}

TEST_F(VideoSubtitlesTest, ThePlayersPauseAndResumeReachAPlayingVideo) {
    SGVideoLatLongPlayer* node = new SGVideoLatLongPlayer();
    node->addRef();
    SGVideoLatLongPlayer* idle = new SGVideoLatLongPlayer();
    idle->addRef();
    ASSERT_TRUE(node->open(Uri("story:videos/a.mp4"), "video/mp4"));
    ASSERT_TRUE(idle->open(Uri("story:videos/b.mp4"), "video/mp4"));
    node->play();
    ASSERT_NE(findVideoPlayerRegistry(), nullptr) << "made at start-up";
    EXPECT_TRUE(findVideoPlayerRegistry()->isRegistered(node));
    frame();
    frame();
    test::clearVideoPlayer();

    ASSERT_TRUE(m_harness.command(kCommandPause));
    EXPECT_TRUE(node->isPaused());
    EXPECT_FALSE(idle->isPaused());
    ASSERT_TRUE(m_harness.command(kCommandResume));
    EXPECT_FALSE(node->isPaused());
    EXPECT_TRUE(node->isPlaying());
    EXPECT_FALSE(idle->isPlaying());
    EXPECT_EQ(test::videoPlayerCalls(), (Calls{"pause", "resume"}));

    // Stopping the player ends the services; a node that outlives them
    // finds no registry and creates none.
    idle->release();
    ASSERT_TRUE(m_harness.command(kCommandStop));
    EXPECT_EQ(findVideoPlayerRegistry(), nullptr);
    node->release();
    EXPECT_EQ(findVideoPlayerRegistry(), nullptr);
}

} // namespace
} // namespace kelvo
