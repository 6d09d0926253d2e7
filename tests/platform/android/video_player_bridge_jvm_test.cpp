// The video player bridge against the recording Java stand-in, on the JVM:
// what each call sends, the paths open hands over and refuses, and the
// answers read back (duration, texture transform).

#include "platform/android/video_player_bridge.h"

#include "engine/filesystem/filesystem.h"
#include "support/jvm.h"
#include "support/jvm_video.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using Calls = std::vector<std::string>;

// The recorded calls and the Java system properties outlive a single test, so both are cleared
// before and after each one. The working directory is a temporary one, and the bridge's local
// paths are expected beneath it.
class VideoPlayerBridgeTest : public test::JvmTest {
protected:
    void SetUp() override {
        JvmTest::SetUp();
        ASSERT_TRUE(m_temp.enter("video-bridge"));
        FileSystemRegistry::createDefaults();
        test::clearVideoPlayer();
        for (const char* p : {"kelvo.video.durationMs", "kelvo.video.transform"}) {
            clearProperty(p);
        }
    }
    void TearDown() override {
        for (const char* p : {"kelvo.video.durationMs", "kelvo.video.transform"}) {
            clearProperty(p);
        }
        test::clearVideoPlayer();
        FileSystemRegistry::destroyAll();
        m_temp.leave();
        JvmTest::TearDown();
    }

    // System.clearProperty returns the old value, or null if the property was not set, so the
    // result is released only when there is one.
    void clearProperty(const char* name) {
        jclass system = env()->FindClass("java/lang/System");
        jmethodID clear = env()->GetStaticMethodID(system, "clearProperty", "(Ljava/lang/String;)Ljava/lang/String;");
        jstring key = env()->NewStringUTF(name);
        jobject old = env()->CallStaticObjectMethod(system, clear, key);
        ASSERT_FALSE(env()->ExceptionCheck());
        if (old != nullptr) {
            env()->DeleteLocalRef(old);
        }
        env()->DeleteLocalRef(key);
        env()->DeleteLocalRef(system);
    }

    test::TempDir m_temp;
    VideoPlayerBridge m_bridge;
};

TEST_F(VideoPlayerBridgeTest, CommandsSendMillisecondsAndMirrorTheirFlags) {
    EXPECT_FALSE(m_bridge.isPlaying());
    EXPECT_FALSE(m_bridge.isPaused());
    m_bridge.play(true, 1.5f, 0.0f);
    EXPECT_TRUE(m_bridge.isPlaying());
    m_bridge.pause();
    EXPECT_TRUE(m_bridge.isPaused());
    m_bridge.resume();
    EXPECT_FALSE(m_bridge.isPaused());
    EXPECT_TRUE(m_bridge.seek(2.25f));
    // Pauses again so that both flags are set when stop has to clear them.
    m_bridge.pause();
    EXPECT_TRUE(m_bridge.stop());
    EXPECT_FALSE(m_bridge.isPlaying());
    EXPECT_FALSE(m_bridge.isPaused()) << "stop clears both flags";
    m_bridge.close();
    // Comparing the whole list also proves the order and that no extra call was sent. The flag
    // passed first to play comes last in the record.
    EXPECT_EQ(test::videoPlayerCalls(), (Calls{"play 1500 0 true", "pause", "resume", "seek 2250", "pause", "stop", "close"}));
}

// Negative and NaN times are 0; times beyond Java's long are its end.
TEST_F(VideoPlayerBridgeTest, TimesOutsideTheRangeAreClampedBeforeTheyAreConverted) {
    struct Case {
        f32 seconds;
        i64 ms;
    };
    // Cutting off the product for 2.376 would give 2375, so the result has to be rounded. 9.2e15
    // seconds is about 9.2e18 ms, just below the largest i64 of about 9.223e18, and must be
    // converted rather than clamped.
    const Case cases[] = {{0.0f, 0},
                          {2.5f, 2500},
                          {2.376f, 2376}, // 2375.99993... as a float
                          {-1.0f, 0},
                          {-0.0f, 0},
                          {NAN, 0},
                          {-INFINITY, 0},
                          {INFINITY, INT64_MAX},
                          {1e30f, INT64_MAX},
                          {9.2e15f, static_cast<i64>(static_cast<f64>(9.2e15f) * 1000.0)}};
    for (const Case& c : cases) {
        EXPECT_EQ(VideoPlayerBridge::toMilliseconds(c.seconds), c.ms) << c.seconds;
    }
    // Out-of-range times are still sent, in clamped form; the calls are not dropped.
    m_bridge.seek(-3.0f);
    m_bridge.seek(NAN);
    m_bridge.play(false, -1.0f, 1e30f);
    EXPECT_EQ(test::videoPlayerCalls(),
              (Calls{"seek 0", "seek 0", "play 0 " + std::to_string(INT64_MAX) + " false"}));
}

TEST_F(VideoPlayerBridgeTest, OpenSendsTheLocalPathOrTheWholeDashManifest) {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The test creates neither video file: an ordinary path is passed on without checking that it
    // exists, unlike a manifest, which has to be read.
    EXPECT_TRUE(m_bridge.open("videos/a.mp4", nullptr));
    EXPECT_TRUE(m_bridge.open("videos/b.mp4", "video/mp4"));
    {
        FILE* f = std::fopen("live.mpd", "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("<MPD>segments</MPD>", f);
        // Closing flushes the text to disk, so the bridge reads the complete manifest.
        std::fclose(f);
    }
    EXPECT_TRUE(m_bridge.open("live.mpd", "application/dash+xml"));
    // The manifest's text takes the place of its path. A null MIME type arrives as an empty
    // string, which leaves the trailing space in the first entry.
    EXPECT_EQ(test::videoPlayerCalls(),
              (Calls{"open " + std::string(cwd) + "/videos/a.mp4 ", "open " + std::string(cwd) + "/videos/b.mp4 video/mp4",
                     "open <MPD>segments</MPD> application/dash+xml"}));
}

TEST_F(VideoPlayerBridgeTest, OpenRefusesUnreadableManifestsAndPathsOutsideTheRoot) {
    struct Case {
        const char* path;
        const char* mime;
    };
    // /etc/passwd normally exists and can be read on Linux, so its refusal comes from the path
    // rule and not from a missing file. "videos/../../a.mp4" goes down one level and up two, which
    // ends above the root although it starts inside it.
    const Case cases[] = {{"missing.mpd", "application/dash+xml"},
                          {"../outside.mpd", "application/dash+xml"},
                          {"/etc/passwd", "application/dash+xml"},
                          {"videos/../../a.mp4", nullptr},
                          {"/abs/a.mp4", "video/mp4"},
                          {"", nullptr},
                          {nullptr, nullptr}};
    for (const Case& c : cases) {
        EXPECT_FALSE(m_bridge.open(c.path, c.mime)) << (c.path != nullptr ? c.path : "(null)");
    }
    // Refusals happen on the native side, before anything reaches the Java player.
    EXPECT_TRUE(test::videoPlayerCalls().empty());
}

TEST_F(VideoPlayerBridgeTest, DurationReadsTheLowThirtyTwoBitsInSeconds) {
    EXPECT_FLOAT_EQ(m_bridge.getDuration(), 10.0f) << "the stand-in's default";
    test::setJavaProperty("kelvo.video.durationMs", "2500");
    EXPECT_FLOAT_EQ(m_bridge.getDuration(), 2.5f);
    // The low 32 bits of -1 are read as unsigned, 4294967295 ms, so an unknown duration becomes a
    // very long one and never a negative one.
    test::setJavaProperty("kelvo.video.durationMs", "-1");
    EXPECT_FLOAT_EQ(m_bridge.getDuration(), 4294967.295f) << "an unknown duration";
}

TEST_F(VideoPlayerBridgeTest, TransformMatrixIsCopiedInOrderOnlyWhenWhole) {
    f32 m[16];
    // -7 appears in none of the transforms below, so an element overwritten by a refused call
    // would be noticed.
    for (f32& v : m) {
        v = -7.0f;
    }
    test::setJavaProperty("kelvo.video.transform", "null");
    EXPECT_FALSE(m_bridge.getTransformMatrix(m));
    EXPECT_EQ(m[0], -7.0f);
    test::setJavaProperty("kelvo.video.transform", "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14");
    EXPECT_FALSE(m_bridge.getTransformMatrix(m)) << "15 floats";
    EXPECT_EQ(m[0], -7.0f);
    // Each value equals its index, so a transposed or shifted copy fails the loop below.
    test::setJavaProperty("kelvo.video.transform", "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15");
    ASSERT_TRUE(m_bridge.getTransformMatrix(m));
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(m[i], static_cast<f32>(i));
    }
}

} // namespace
} // namespace kelvo
