// The deprecated sounds on the JVM: the calls the recording SubtitlesManager
// stand-in receives for a sound's life, and a sound's instance as the clock
// of a video node on the recording VideoPlayer, up to its removal while the
// node still follows it.

#include "audio_support.h"
#include "script_objects.h"

#include "engine/audio/laudio_emitter.h"
#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "engine/scene/sg_video_player.h"
#include "support/fake_clock.h"
#include "support/jvm.h"
#include "support/jvm_video.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using Calls = std::vector<std::string>;

// Frames of exactly 16 ms, so the video clock moves in whole milliseconds.
constexpr u64 kFrameMicros = 16000;

class AudioBindingJvmTest : public test::JvmTest {
protected:
    void SetUp() override {
        JvmTest::SetUp();
        ASSERT_TRUE(m_temp.enter("audio-bindings-jvm"));
        m_story.setUp(m_temp.path() + "/story");
        ASSERT_TRUE(test::writeAudioContent(m_story.dir()));
        test::clearSubtitles();
        test::clearVideoPlayer();
        // The main timer is made by play, on this clock.
        m_clock = std::make_unique<test::FakeClock>();
        ASSERT_TRUE(m_story.play(test::readFixture(__FILE__, "audio_jvm.lua")));
        ASSERT_NE(test::audioEngine(), nullptr);
    }
    void TearDown() override {
        m_story.tearDown();
        m_clock.reset();
        test::clearSubtitles();
        test::clearVideoPlayer();
        m_temp.leave();
        JvmTest::TearDown();
    }

    void frame() {
        m_clock->advanceMicroseconds(kFrameMicros);
        ASSERT_TRUE(m_story.frame());
    }
    // The stand-in's calls without the frames' polls.
    static Calls subtitles() {
        Calls out;
        for (const std::string& c : test::subtitlesCalls()) {
            if (c.compare(0, 7, "update ") != 0) {
                out.push_back(c);
            }
        }
        return out;
    }
    SGVideo360Player* node() { return test::globalObject<SGVideo360Player>(m_story.L(), "player"); }

    test::AudioLayerScope m_layer;
    test::TempDir m_temp;
    test::BindingStory m_story;
    std::unique_ptr<test::FakeClock> m_clock;
};

// Names reach Java as data: a name with a format directive stays as it is.
TEST_F(AudioBindingJvmTest, ASoundsLifeAsTheSubtitlesSeeIt) {
    frame();
    test::clearSubtitles();
    const std::string name = "voice 50%s";
    ASSERT_TRUE(m_story.run("subtitleSequence('" + name + "')").ok);
    const u64 total = getGlobalTime()->mainTimer()->totalMicroseconds();
    const std::string cue = "WEBVTT\n\n 00:00.000 --> 05:00.000 \nPlaying: " + name;
    EXPECT_EQ(subtitles(), (Calls{"add " + name + " " + cue, "play " + name + " " + std::to_string(total),
                                  "pause " + name, "seek " + name + " 1500", "loop " + name + " true",
                                  "remove " + name, "remove nobody"}));
}

TEST_F(AudioBindingJvmTest, APlayingSoundIsTheVideosClock) {
    ASSERT_TRUE(m_story.run("followTrack()").ok);
    SGVideo360Player* video = node();
    ASSERT_NE(video, nullptr);
    SoundEntry* track = test::globalObject<SoundEntry>(m_story.L(), "track");
    ASSERT_NE(track, nullptr);
    ASSERT_NE(track->instance, nullptr);
    EXPECT_EQ(video->sound(), track->instance);
    ASSERT_TRUE(video->isPlaying());
    // The ring mixed ahead: the sound's position stands still until buffers finish.
    ASSERT_TRUE(g_audioManager->waitOutputFilled(5000));
    frame();
    const i64 latency = static_cast<i64>(
        static_cast<SGVideoLatLongPlayer*>(video)->audioLatency() * 1000.0f);

    // A seek a second ahead of the video: the video jumps to it.
    const i64 next = video->position() + static_cast<i64>(kFrameMicros / 1000);
    ASSERT_TRUE(m_story.run("track:setSeekPosition(" + std::to_string(next + 1000) + ")").ok);
    const i64 ahead = static_cast<i64>(track->instance->getTimeMs());
    frame();
    EXPECT_EQ(video->position(), ahead - latency) << "corrected in one update";

    // A seek leaves the sound 121 ms behind the next update's video time.
    const i64 target = video->position() + static_cast<i64>(kFrameMicros / 1000) - 121;
    ASSERT_GT(target, 0);
    ASSERT_TRUE(m_story.run("track:setSeekPosition(" + std::to_string(target) + ")").ok);
    const i64 sound = static_cast<i64>(track->instance->getTimeMs());
    ASSERT_LE(sound, target);
    frame();
    EXPECT_EQ(video->position(), sound - latency) << "121 ms of drift corrected in one update";

    ASSERT_TRUE(m_story.run("player:setSound(nil)").ok);
    EXPECT_EQ(video->sound(), nullptr);
    const i64 before = video->position();
    ASSERT_TRUE(m_story.run("track:setSeekPosition(0)").ok);
    frame();
    EXPECT_EQ(video->position(), before + 16) << "a cleared clock is not followed";
}

// A sound removed while a video follows it: the node lets go of it first
// and keeps its own clock.
TEST_F(AudioBindingJvmTest, RemovingTheSoundAVideoFollowsClearsTheClock) {
    ASSERT_TRUE(m_story.run("followTrack()").ok);
    SGVideo360Player* video = node();
    ASSERT_NE(video, nullptr);
    ASSERT_NE(video->sound(), nullptr);
    ASSERT_TRUE(m_story.run("track:setSeekPosition(2000)").ok);
    frame();
    ASSERT_GT(video->position(), 1000) << "the video follows the sound";
    ASSERT_TRUE(m_story.run("em:removeSound('track')").ok);
    EXPECT_EQ(video->sound(), nullptr);
    const i64 before = video->position();
    frame();
    frame();
    EXPECT_EQ(video->position(), before + 32);
    EXPECT_EQ(m_story.eval("select('#', track:getVolume())"), "0");

    // A replacing addSound and the emitter's destroy clear it the same way.
    ASSERT_TRUE(m_story.run("followTrack() em:addSound('track', tone, 0, 0, false, false)").ok);
    EXPECT_EQ(video->sound(), nullptr);
    ASSERT_TRUE(m_story.run("followTrack() em:destroy()").ok);
    EXPECT_EQ(video->sound(), nullptr);
    frame();
}

} // namespace
} // namespace kelvo
