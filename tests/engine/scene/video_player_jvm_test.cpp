// The lat-long video node over the recording Java video player, on a JVM and
// a started engine on Mesa: its clock under a fake clock (and a test sound),
// pause and resume, seeks, the registry, its render command, and the
// generated frame drawn through the real render queue.

#include "engine/audio/audio_device.h"
#include "engine/audio/audio_manager.h"
#include "engine/audio/sound_clock.h"
#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "engine/filesystem/uri.h"
#include "engine/render/camera.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/render_device.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_queue.h"
#include "engine/render/render_view.h"
#include "engine/render/shader.h"
#include "engine/scene/sg_video_player.h"
#include "engine/scene/video_player_registry.h"
#include "platform/android/jni_helpers.h"
#include "platform/android/video_player_bridge.h"
#include "player/engine_api.h"
#include "support/engine_gl_fixture.h"
#include "support/fake_clock.h"
#include "support/jvm.h"
#include "support/jvm_video.h"
#include "support/render_fixture.h"
#include "support/shader_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using Calls = std::vector<std::string>;

// A sound whose clock the test sets by hand. With playing off it reports failure and leaves the
// output untouched, as a sound without a voice would.
struct TestSound : SoundClock {
    bool playing = true;
    u64 ms = 0;
    bool soundClockMs(u64* out) const override {
        if (!playing) {
            return false;
        }
        *out = ms;
        return true;
    }
};

// Starts the engine with a JVM behind it and makes one video node, to which the test holds a
// reference. Calls to the Java player are recorded as strings, which the tests compare. After each
// test the JVM is checked for pending exceptions and reported problems.
class VideoNodeTest : public test::EngineGlTest {
protected:
    void SetUp() override {
        test::testJavaVm();
        // Set before the engine starts, so the code that calls into Java already has its VM.
        setJavaVm(test::testJavaVm());
        setLoadedApiVersion(2);
        // The mark is taken before the engine starts, so problems reported during start-up are
        // caught in TearDown as well.
        m_mark = test::jvmOutputMark();
        EngineGlTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The common: tree under the story root, where the node's program is read.
        const std::string target = tempDir() + "/common/shaders/misc";
        // The shader has to be in place before the node is made below, because the node loads its
        // program in the constructor.
        std::filesystem::create_directories(target);
        std::filesystem::copy_file(test::commonShaderPath("misc/videolatlongandroid"),
                                   target + "/videolatlongandroid.shd");
        // Forgets calls recorded earlier, so each test's list begins with its own.
        test::clearVideoPlayer();
        m_node = new SGVideoLatLongPlayer();
        m_node->addRef();
    }

    void TearDown() override {
        // Null when the test destroyed the node itself. Otherwise the node must go now, while the
        // engine and the Java player can still take its stop and close.
        if (m_node != nullptr) {
            m_node->release();
            m_node = nullptr;
        }
        test::clearVideoPlayer();
        EngineGlTest::TearDown();
        JNIEnv* env = test::testJniEnv();
        // Checked after the engine is down, so an exception left behind by the shutdown is seen
        // too.
        EXPECT_FALSE(env->ExceptionCheck());
        const std::string problems = test::jvmProblems(test::jvmOutputSince(m_mark));
        EXPECT_TRUE(problems.empty()) << "the JVM reported:\n" << problems;
    }

    // The clock moves on and the main timer ticks.
    void advance(u64 microseconds) {
        // Both steps are needed: the fake clock only changes what the timer will read, and the
        // main timer keeps its old time until it is updated. The node's own update stays with the
        // test.
        m_clock.advanceMicroseconds(microseconds);
        getGlobalTime()->update();
    }

    // Opened and playing, the clock at the start.
    void startPlaying(SGVideoLatLongPlayer* node) {
        // A failed ASSERT leaves only this helper, so the calling test continues with its own
        // checks.
        ASSERT_TRUE(node->open(Uri("story:videos/a.mp4"), "video/mp4"));
        node->play();
        ASSERT_TRUE(node->isPlaying());
        // The audio device's latency, subtracted from the video clock.
        m_latencyMs = static_cast<i64>(node->audioLatency() * 1000.0f);
    }

    u64 now() { return getGlobalTime()->mainTimer()->totalMicroseconds(); }

    test::FakeClock m_clock;
    SGVideoLatLongPlayer* m_node = nullptr;
    // Zero until startPlaying has run.
    i64 m_latencyMs = 0;
    size_t m_mark = 0;
};

TEST_F(VideoNodeTest, ConstructionTakesTheProgramAndItsUniforms) {
    ASSERT_NE(m_node->program(), nullptr);
    EXPECT_TRUE(m_node->program()->isLinked()) << m_node->program()->getErrorText().text();
    EXPECT_EQ(m_node->getType()->name(), std::string("SGVideoLatLongPlayer"));
    EXPECT_TRUE(m_node->isA(SGVideo360Player::typeRecord()));
    EXPECT_TRUE(m_node->isA(SGTransform::typeRecord()));
    EXPECT_EQ(m_node->getKind(), 0u);
    EXPECT_EQ(m_node->renderStateWord(), 0x000040ABu);
    EXPECT_EQ(m_node->renderState().depthEnable, 0);
    EXPECT_EQ(m_node->renderState().depthWrite, 0);
    // Every uniform the program's sources use is found; the YUV ones are
    // optimised out of this program (the frame is RGB).
    for (u32 i : {0u, 2u, 5u, 7u, 8u}) {
        // GL gives -1 for a uniform that the linked program does not use, so 0 or more means that
        // it was found.
        EXPECT_GE(m_node->uniformLocation(i), 0) << SGVideoLatLongPlayer::kUniformNames[i];
    }
    const f32* c = m_node->getColor();
    EXPECT_EQ(std::vector<f32>(c, c + 4), (std::vector<f32>{1, 1, 1, 1}));
    // Nothing plays without a platform player.
    m_node->play();
    // Before open there is no platform player, so play must leave the node stopped and make no
    // call to Java at all.
    EXPECT_FALSE(m_node->isPlaying());
    EXPECT_EQ(m_node->getDuration(), 0.0f);
    EXPECT_TRUE(test::videoPlayerCalls().empty());
}

TEST_F(VideoNodeTest, OpenPassesSchemeAndRestOrTheRegisteredNetworkPath) {
    char cwd[4096];
    // Story files reach the player as absolute paths built on the working directory, so the
    // expected strings need it.
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_TRUE(m_node->open(Uri("story:videos/a.mp4"), "video/mp4"));
    // The network scheme is turned into a local path under a directory named after it. The null
    // MIME type is passed on as an empty string, which explains the space at the end of the
    // expected call.
    EXPECT_TRUE(m_node->open(Uri("HTTP:host/v.mp4"), nullptr));
    // A path that climbs out of the story's directory and an address without a scheme are both
    // refused before Java is called: the list below holds only the two opens that succeeded.
    EXPECT_FALSE(m_node->open(Uri("story:../../etc/passwd"), nullptr));
    EXPECT_FALSE(m_node->open(Uri("no-scheme"), nullptr));
    const std::string dir(cwd);
    EXPECT_EQ(test::videoPlayerCalls(),
              (Calls{"open " + dir + "/story/videos/a.mp4 video/mp4", "open " + dir + "/HTTP/host/v.mp4 "}));
}

TEST_F(VideoNodeTest, PlayStartsFromZeroRegistersAndFramesFollowTheMainTimer) {
    startPlaying(m_node);
    EXPECT_TRUE(getVideoPlayerRegistry()->isRegistered(m_node));
    advance(2500000);
    m_node->update(0);
    // 2,500,000 microseconds are 2500 ms, less the audio latency.
    EXPECT_EQ(m_node->position(), 2500 - m_latencyMs);
    if (m_latencyMs == 0) {
        // 2.5 seconds at 30 frames a second make frame 75. A latency would shift the frame number,
        // so it is compared only when there is none.
        EXPECT_EQ(m_node->getFrame(), 75u);
    }
    // The last word is the looping flag: false here, and true in the last check after setLooping.
    EXPECT_EQ(test::videoPlayerCallsStarting("play"), (Calls{"play 0 0 false"}));
    EXPECT_EQ(test::videoPlayerCallsStarting("update").back(), "update " + std::to_string(2500 - m_latencyMs));

    // Stopped: unlisted; a new play starts at 0 again.
    m_node->stop();
    EXPECT_FALSE(getVideoPlayerRegistry()->isRegistered(m_node));
    EXPECT_FALSE(m_node->isPlaying());
    m_node->setLooping(true);
    m_node->play();
    m_node->update(0);
    // No time has passed since play, and the position is exactly 0 whatever the latency is, so it
    // does not go negative at the start.
    EXPECT_EQ(m_node->position(), 0);
    EXPECT_EQ(m_node->getFrame(), 0u);
    EXPECT_EQ(test::videoPlayerCallsStarting("play").back(), "play 0 0 true");
}

TEST_F(VideoNodeTest, PauseKeepsTheVideoTimeAndASecondPauseKeepsTheFirstPauseTime) {
    startPlaying(m_node);
    advance(2000000);
    m_node->update(0);
    const i64 atPause = m_node->position();
    m_node->pause();
    EXPECT_TRUE(m_node->isPaused());
    advance(5000000);
    // Comes 5 seconds into the pause. If it moved the start of the pause, only the last 3 seconds
    // would be taken off at resume and the position would jump ahead by 5000 ms.
    m_node->pause(); // a second pause while paused
    advance(3000000);
    m_node->update(0);
    EXPECT_EQ(m_node->position(), atPause) << "paused: the clock stands";
    // On a paused node play resumes: the position carries on from where it stood, and the player
    // hears "resume" and no second "play".
    m_node->play();
    EXPECT_FALSE(m_node->isPaused());
    m_node->update(0);
    EXPECT_EQ(m_node->position(), atPause) << "the time spent paused is not played";
    advance(1000000);
    m_node->update(0);
    EXPECT_EQ(m_node->position(), atPause + 1000);
    // The second pause is not passed on to the player either.
    EXPECT_EQ(test::videoPlayerCallsStarting("pause").size(), 1u);
    EXPECT_EQ(test::videoPlayerCallsStarting("resume").size(), 1u);
}

TEST_F(VideoNodeTest, PlayOnAPlayingVideoChangesNothing) {
    startPlaying(m_node);
    advance(1000000);
    // If this restarted the clock, the position below would be near 0 and not at 1000 ms.
    m_node->play();
    m_node->update(0);
    EXPECT_EQ(m_node->position(), 1000 - m_latencyMs);
    EXPECT_EQ(test::videoPlayerCallsStarting("play").size(), 1u);
    EXPECT_TRUE(test::videoPlayerCallsStarting("resume").empty());
}

TEST_F(VideoNodeTest, SeeksAreClampedToTheDurationAndSkipIsRelative) {
    startPlaying(m_node);
    EXPECT_FLOAT_EQ(m_node->getDuration(), 10.0f);
    m_node->seek(25.0f);
    m_node->seek(-4.0f);
    // The video lasts 10 seconds, so 25 becomes 10000 ms and -4 becomes 0.
    EXPECT_EQ(test::videoPlayerCallsStarting("seek"), (Calls{"seek 10000", "seek 0"}));
    test::clearVideoPlayer();
    // From 3 s of playback, skip (2) lands on 5 s.
    m_node->stop();
    m_node->play();
    advance(3000000);
    m_node->skip(2.0f);
    // 3 s played plus 2 s gives 5000 ms, with no latency taken off in the call. The latency shows
    // only in the position the node reports.
    EXPECT_EQ(test::videoPlayerCallsStarting("seek"), (Calls{"seek 5000"}));
    m_node->update(0);
    EXPECT_EQ(m_node->position(), 5000 - m_latencyMs);
}

TEST_F(VideoNodeTest, ClockJumpsToTheSoundOnlyBeyond120MillisecondsOfDrift) {
    TestSound sound;
    m_node->setSound(&sound);
    startPlaying(m_node);
    advance(1000000);
    const i64 video = 1000 - m_latencyMs;
    // First 100 ms behind the video, then 100 ms ahead. Both are within the 120 ms allowed, so the
    // limit holds in either direction.
    sound.ms = static_cast<u64>(video - 100);
    m_node->update(0);
    EXPECT_EQ(m_node->position(), video) << "100 ms of drift is left";
    sound.ms = static_cast<u64>(video + 100);
    m_node->update(0);
    EXPECT_EQ(m_node->position(), video);
    sound.ms = static_cast<u64>(video - 121);
    m_node->update(0);
    // At 121 ms the clock is set to the sound's time, and the latency is then taken off that as
    // from any clock time.
    EXPECT_EQ(m_node->position(), video - 121 - m_latencyMs) << "121 ms corrected in one step";
    // The clock now runs from the sound's position.
    sound.ms += 500;
    advance(500000);
    m_node->update(0);
    EXPECT_EQ(m_node->position(), video - 121 + 500 - m_latencyMs);
    // A sound without a playing voice is not followed.
    sound.playing = false;
    advance(500000);
    m_node->update(0);
    EXPECT_EQ(m_node->position(), video - 121 + 1000 - m_latencyMs);
}

TEST_F(VideoNodeTest, RegistryListsANodeOnceAndReachesOnlyListedNodes) {
    VideoPlayerRegistry* registry = getVideoPlayerRegistry();
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(registry, findVideoPlayerRegistry());
    // The registry is also found under the plain service type's hash, so a lookup by that hash
    // must keep giving this object.
    EXPECT_EQ(ServiceRegistry::find(IService::typeRecord()->hash()), registry);
    SGVideoLatLongPlayer* other = new SGVideoLatLongPlayer();
    other->addRef();
    startPlaying(m_node);
    ASSERT_TRUE(other->open(Uri("story:b.mp4"), nullptr));
    // play has already listed the node, so these are the second and third attempts, and the count
    // stays at 1.
    registry->registerPlayer(m_node);
    registry->registerPlayer(m_node);
    EXPECT_EQ(registry->count(), 1u);

    registry->pauseAll();
    EXPECT_TRUE(m_node->isPaused());
    EXPECT_FALSE(other->isPaused()) << "not listed";
    // Resuming reaches the listed node alone. The other node has been opened but never played, and
    // must not start because of this.
    registry->resumeAll();
    EXPECT_FALSE(m_node->isPaused());
    EXPECT_FALSE(other->isPlaying());

    // A second playing node goes to the end; unregistering the first moves
    // the last into its place.
    other->play();
    EXPECT_EQ(registry->count(), 2u);
    // The remaining node has changed its place in the list, so a lookup has to find it wherever it
    // now stands.
    registry->unregisterPlayer(m_node);
    EXPECT_EQ(registry->count(), 1u);
    EXPECT_TRUE(registry->isRegistered(other));
    registry->registerPlayer(m_node);

    // close stops first: unlisted, and the platform player hears stop then close.
    test::clearVideoPlayer();
    // The node is still playing, so close has to stop it first; that step is also what takes it
    // off the list.
    other->close();
    EXPECT_FALSE(registry->isRegistered(other));
    EXPECT_EQ(test::videoPlayerCalls(), (Calls{"stop", "close"}));
    other->release();
}

// A node destroyed while it plays leaves the registry, so the player's
// next pause does not reach freed memory.
TEST_F(VideoNodeTest, ANodeDestroyedWhilePlayingLeavesTheRegistry) {
    startPlaying(m_node);
    VideoPlayerRegistry* registry = getVideoPlayerRegistry();
    ASSERT_TRUE(registry->isRegistered(m_node));
    test::clearVideoPlayer();
    // Drops the last reference. The destructor has to stop and close by itself, since nobody
    // called either.
    m_node->release();
    m_node = nullptr;
    EXPECT_EQ(registry->count(), 0u);
    EXPECT_EQ(test::videoPlayerCalls(), (Calls{"stop", "close"}));
    // With the list empty these calls do nothing; a node left in it would be used after it was
    // freed.
    registry->pauseAll();
    registry->resumeAll();
}

TEST_F(VideoNodeTest, RenderSubmitsOneCommandWithoutFrustumTestOrChildren) {
    SGVideoLatLongPlayer* child = new SGVideoLatLongPlayer();
    ASSERT_TRUE(m_node->addChild(child));
    // The test's own reference keeps the child alive through removeChild below, so it can be
    // released explicitly.
    child->addRef();
    // Far behind the camera, well outside any frustum.
    m_node->setLocalPosition(Vector3{0.0f, 0.0f, 1.0e6f});
    Camera camera;
    FieldOfView fov = FieldOfView::fromAngleAndAspect(1.0f, 1.0f);
    camera.setPerspective(&fov, 0.1f, 100.0f);
    const Matrix4 identity;
    camera.setViewMatrix(&identity);
    camera.update();
    RenderView view;
    view.setCamera(&camera);
    // Without an update the node would not be marked visible and would submit nothing.
    m_node->update(0); // visible
    RenderQueue queue(g_renderDevice);
    // The queue lives on this function's stack, so the manager's pointer to it is cleared again
    // right after the render.
    getRenderManager()->setMainQueue(&queue);
    m_node->render(&view, 0);
    getRenderManager()->setMainQueue(nullptr);
    // One entry with one command, although the node has a child that is a video node too: children
    // are not rendered.
    ASSERT_EQ(queue.entryCount(), 1u);
    EXPECT_EQ(queue.entry(0).key, 0u);
    EXPECT_EQ(queue.entry(0).commandCount, 1u);
    u32 type = 0;
    // The first 4 bytes of a command in the arena are its type.
    std::memcpy(&type, queue.arena().data() + queue.entry(0).firstOffset, 4);
    EXPECT_EQ(type, static_cast<u32>(RC_VIDEO));
    m_node->removeChild(child);
    child->release();
}

// Adds real drawing to the video tests, so that the Java frame, its texture and the shader are
// checked by the pixels they produce.
class VideoPixelsTest : public VideoNodeTest {
protected:
    // The frame drawn through the queue; the pixels read back.
    std::vector<unsigned char> drawFrame() {
        // The frame arrives in an external texture. Checking the extension here names the cause on
        // a driver without it, where the pixel checks alone would just find the wrong colour.
        const char* extensions = reinterpret_cast<const char*>(g_gl.glGetString(GL_EXTENSIONS));
        EXPECT_NE(extensions != nullptr ? std::strstr(extensions, "GL_OES_EGL_image_external") : nullptr, nullptr)
            << "the frame latch needs GL_OES_EGL_image_external";
        Camera camera;
        FieldOfView fov = FieldOfView::fromAngleAndAspect(1.2f, 1.0f);
        camera.setPerspective(&fov, 0.1f, 100.0f);
        const Matrix4 identity;
        camera.setViewMatrix(&identity);
        camera.update();
        g_renderDevice->bindDefaultFramebuffer();
        g_renderDevice->setViewport(RenderRect{0, 0, 64, 64}, true);
        // Cleared to black, so a pixel that the video does not cover reads 0 and fails the check
        // for 200.
        g_renderDevice->setClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        g_renderDevice->clear(1);
        RenderView view;
        view.setCamera(&camera);
        RenderQueue queue(g_renderDevice);
        getRenderManager()->setMainQueue(&queue);
        m_node->render(&view, 0);
        getRenderManager()->setMainQueue(nullptr);
        // The render above only recorded the command; drawing happens in execute, and the pixels
        // can be read after that.
        queue.sort();
        queue.execute();
        return test::readPixels(0, 0, 64, 64);
    }
};

TEST_F(VideoPixelsTest, TheGeneratedFrameFillsTheViewAndTheTintScalesIt) {
    startPlaying(m_node);
    advance(2500000);
    m_node->update(0);
    const u32 frame = m_node->getFrame();
    std::vector<unsigned char> pixels = drawFrame();
    // Four bytes a pixel in rows of 64, so (32, 1) starts at byte (64 + 32) * 4 = 384. The lambda
    // refers to the vector itself, so after the second draw it reads the new pixels.
    auto at = [&](int x, int y) { return &pixels[static_cast<size_t>((y * 64 + x) * 4)]; };
    // Points next to the edges as well as the middle, to show that the picture fills the whole
    // view.
    for (int y : {1, 32, 62}) {
        for (int x : {1, 32, 62}) {
            EXPECT_NEAR(at(x, y)[0], 200, 2) << x << "," << y;
            // The generated frame carries its number in green, so this proves that the frame on
            // screen is the one the clock asked for. One byte holds the low 8 bits only, hence the
            // mask.
            EXPECT_NEAR(at(x, y)[1], static_cast<int>(frame & 0xFF), 1) << "the frame number";
        }
    }
    EXPECT_FALSE(test::videoPlayerCallsStarting("bindTexture").empty());
    EXPECT_FALSE(test::videoPlayerCallsStarting("getTransformMatrix").empty());

    // Halves red and leaves the rest: 200 becomes 100, while green still shows the same frame
    // number because the node was not updated in between.
    m_node->setColor(0.5f, 1.0f, 1.0f, 1.0f);
    pixels = drawFrame();
    EXPECT_NEAR(at(32, 32)[0], 100, 2) << "half the frame's red";
    EXPECT_NEAR(at(32, 32)[1], static_cast<int>(frame & 0xFF), 1);
}

} // namespace
} // namespace kelvo
