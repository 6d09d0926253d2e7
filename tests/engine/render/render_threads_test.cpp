#include "engine/render/render_device.h"

#include "engine/core/job_queue.h"
#include "engine/filesystem/filesystem.h"
#include "engine/render/egl_wrappers.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/texture.h"
#include "support/gl_recorder.h"
#include "support/log_capture.h"
#include "support/render_fixture.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

using test::GlCallRecorder;

// A device on a 1001 x 1001 stand-in window, with a temporary directory as
// the working directory and the local file system registered.
class ScreenshotTest : public test::RenderDeviceTest {
protected:
    // 1001 is not a multiple of four, so a capture of this surface has to be padded to 1004 in
    // both directions.
    EGLint surfaceWidth() const override { return 1001; }
    EGLint surfaceHeight() const override { return 1001; }

    // mkdtemp rewrites the pattern in place, so it needs a writable array. The old working
    // directory is stored before the switch, because TearDown has to return to it.
    void SetUp() override {
        char pattern[] = "/tmp/kelvo_render_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_previous = std::filesystem::current_path();
        std::filesystem::current_path(m_dir);
        FileSystemRegistry::createDefaults();
        test::RenderDeviceTest::SetUp();
    }
    // Undoes SetUp in reverse: the device goes first, while the file systems and the working
    // directory that its captures use are still there.
    void TearDown() override {
        test::RenderDeviceTest::TearDown();
        FileSystemRegistry::destroyAll();
        std::filesystem::current_path(m_previous);
        // With an error code, a failed removal is not thrown as a filesystem error out of
        // TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // A missing file gives an empty string, so the size checks in the tests also catch a capture
    // that was never written.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static bool exists(const std::string& path) { return std::ifstream(path).good(); }

    std::filesystem::path m_dir;
    std::filesystem::path m_previous;
};

// Little-endian read. The casts through u8 stop a byte above 127 from being sign-extended: EC 03
// gives 0xEC | 0x300 = 1004.
u32 u16At(const std::string& bytes, size_t at) {
    return static_cast<u8>(bytes[at]) | static_cast<u32>(static_cast<u8>(bytes[at + 1])) << 8;
}

TEST_F(ScreenshotTest, TheViewportIsSavedAsAPaddedTga) {
    m_device->setViewport(RenderRect{0, 0, 1001, 1001}, true);
    m_device->setClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    m_device->clear(1);
    m_device->screenshot(String("shot.tga"), nullptr, false);
    const std::string tga = read("shot.tga");
    // 18 header bytes plus 1004 x 1004 pixels of three bytes, 3024066 in all.
    ASSERT_EQ(tga.size(), 18u + 1004u * 1004u * 3u);
    EXPECT_EQ(tga[2], 2) << "uncompressed true colour";
    EXPECT_EQ(u16At(tga, 12), 1004u);
    EXPECT_EQ(u16At(tga, 14), 1004u);
    EXPECT_EQ(static_cast<u8>(tga[16]), 24);
    EXPECT_EQ(static_cast<u8>(tga[17]) & 0x20, 0) << "bottom-left origin";
    size_t red = 0;
    size_t padding = 0;
    for (u32 y = 0; y < 1004; ++y) {
        for (u32 x = 0; x < 1004; ++x) {
            // Rows follow each other without gaps, so pixel (x, y) starts at 18 + (y * 1004 + x) *
            // 3.
            const size_t at = 18 + (static_cast<size_t>(y) * 1004 + x) * 3;
            const u8 b = static_cast<u8>(tga[at]);
            const u8 g = static_cast<u8>(tga[at + 1]);
            const u8 r = static_cast<u8>(tga[at + 2]);
            // The image sits at the low end of both axes; the padding is the last three columns
            // and the last three rows, and must be black.
            if (x < 1001 && y < 1001) {
                red += (b == 0 && g == 0 && r == 255) ? 1 : 0;
            } else {
                padding += (b == 0 && g == 0 && r == 0) ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(red, 1001u * 1001u);
    // 1008016 - 1002001 = 6015 padding pixels. Both counts must match, so a red pixel in the
    // padding fails as surely as a black one in the image.
    EXPECT_EQ(padding, 1004u * 1004u - 1001u * 1001u);
}

TEST_F(ScreenshotTest, ATextureCaptureHoldsTheTexture) {
    const u8 pixels[4 * 2 * 4] = {0,  0,  255, 255, 0,  255, 0,  255, 255, 0,  0,  255, 10, 20, 30, 255,
                                  40, 50, 60,  255, 70, 80,  90, 255, 1,   2,  3,  255, 4,  5,  6,  255};
    Image image(4, 2, 0, PF_RGBA8, Image::Type2D, 1, 1, pixels, sizeof(pixels));
    TextureGL* texture = m_device->createTexture(image);
    ASSERT_NE(texture, nullptr);
    m_device->screenshot(String("texture.tga"), texture, false);
    const std::string tga = read("texture.tga");
    // The width of 4 needs no padding, but the height of 2 grows to 4.
    ASSERT_EQ(tga.size(), 18u + 4u * 4u * 3u);
    for (u32 p = 0; p < 8; ++p) {
        // The first eight file pixels are the two real rows in upload order, so no row is flipped.
        // The source is RGBA and the file is BGR, hence offset 2 for red.
        EXPECT_EQ(static_cast<u8>(tga[18 + p * 3 + 2]), pixels[p * 4]) << p;
        EXPECT_EQ(static_cast<u8>(tga[18 + p * 3 + 1]), pixels[p * 4 + 1]) << p;
        EXPECT_EQ(static_cast<u8>(tga[18 + p * 3]), pixels[p * 4 + 2]) << p;
    }
    // Capturing a texture must leave the default framebuffer bound, or later draws would land
    // elsewhere.
    GLint framebuffer = -1;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &framebuffer);
    EXPECT_EQ(framebuffer, 0);
    m_device->destroyTexture(texture);
}

TEST_F(ScreenshotTest, AsynchronousCapturesAreWrittenOnTheQueueAndCollectedByUpdate) {
    m_device->setViewport(RenderRect{0, 0, 8, 8}, true);
    m_device->screenshot(String("sync.tga"), nullptr, false);
    EXPECT_TRUE(exists("sync.tga")) << "at once";
    m_device->screenshot(String("async.tga"), nullptr, true);
    // Read before any update call, so the capture still counts as pending even if its file is
    // already written.
    EXPECT_EQ(m_device->pendingScreenshots(), 1u);
    EXPECT_TRUE(test::pollUntil([&] {
        m_device->update();
        return m_device->pendingScreenshots() == 0;
    }));
    EXPECT_EQ(read("async.tga").size(), 18u + 8u * 8u * 3u);
}

// No update runs between the captures and stop, so stop itself has to wait for the five files and
// collect them.
TEST_F(ScreenshotTest, CapturesTakenRightBeforeStopAreWritten) {
    m_device->setViewport(RenderRect{0, 0, 64, 64}, true);
    for (int i = 0; i < 5; ++i) {
        m_device->screenshot(String(("last" + std::to_string(i) + ".tga").c_str()), nullptr, true);
    }
    EXPECT_TRUE(m_device->stop());
    EXPECT_EQ(m_device->pendingScreenshots(), 0u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(read("last" + std::to_string(i) + ".tga").size(), 18u + 64u * 64u * 3u) << i;
    }
}

TEST_F(ScreenshotTest, APathInAMissingDirectoryLogsAndWritesNothing) {
    test::LogCapture log;
    m_device->setViewport(RenderRect{0, 0, 8, 8}, true);
    m_device->screenshot(String("missing/dir/shot.tga"), nullptr, false);
    EXPECT_FALSE(exists("missing/dir/shot.tga"));
    EXPECT_EQ(log.countContaining("cannot open \"missing/dir/shot.tga\""), 1u);
    // A path is never a format.
    m_device->screenshot(String("missing/%s%n%d.tga"), nullptr, false);
    // The name must reach the log character for character; used as a format, its conversions would
    // be expanded instead.
    EXPECT_EQ(log.countContaining("missing/%s%n%d.tga"), 1u);
}

TEST_F(ScreenshotTest, AFailedReadSavesNothing) {
    // Static because the replacement must be a plain function pointer, and a lambda that captures
    // cannot become one.
    static GlDispatch s_real;
    s_real = g_gl;
    g_gl.glReadPixels = [](GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*) {
        // 0x1234 is no texture target, so GL raises an error and the pixel buffer stays unwritten.
        s_real.glBindTexture(0x1234, 0); // the read fails with a GL error
    };
    test::LogCapture log;
    m_device->setViewport(RenderRect{0, 0, 8, 8}, true);
    m_device->screenshot(String("failed.tga"), nullptr, false);
    EXPECT_FALSE(exists("failed.tga"));
    EXPECT_EQ(log.countContaining("reading the pixels for \"failed.tga\" failed"), 1u);
}

using SharedContextTest = test::RenderDeviceTest;

TEST_F(SharedContextTest, ATextureMadeOnAWorkerContextIsSeenOnTheMainContext) {
    // made starts null and workerIsMain starts true, so a worker that leaves early at its ASSERT,
    // which only returns from the lambda, still fails the checks after the join.
    TextureGL* made = nullptr;
    bool workerCurrent = true;
    bool workerIsMain = true;
    std::thread worker([&]() {
        ASSERT_TRUE(m_device->makeSharedContextCurrent1());
        workerIsMain = m_device->mainContext()->isCurrent();
        workerCurrent = m_device->sharedContext(1)->isCurrent();
        const u8 pixel[4] = {11, 22, 33, 44};
        Image image(1, 1, 0, PF_RGBA8, Image::Type2D, 1, 1, pixel, 4);
        m_device->lock();
        made = m_device->createTexture(image);
        m_device->flushAndUnlock();
        // The upload has to be complete before another context uses the texture; glFinish waits
        // for that.
        glFinish();
        m_device->releaseSharedContext();
        EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    });
    worker.join();
    EXPECT_FALSE(workerIsMain);
    EXPECT_TRUE(workerCurrent);
    EXPECT_TRUE(m_device->mainContext()->isCurrent());
    ASSERT_NE(made, nullptr);
    // OpenGL ES has no call to read a texture back, so it is attached to a framebuffer and read
    // from there.
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, made->name(), 0);
    std::vector<unsigned char> back = test::readPixels(0, 0, 1, 1);
    EXPECT_EQ(back, (std::vector<unsigned char>{11, 22, 33, 44}));
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    m_device->destroyTexture(made);
}

TEST_F(SharedContextTest, AWorkerContextGetsEveryCallAndLeavesTheCacheAlone) {
    const RenderState before = *m_device->getRenderState();
    unsigned workerCalls = 0;
    {
        GlCallRecorder gl;
        std::thread worker([&]() {
            ASSERT_TRUE(m_device->makeSharedContextCurrent1());
            // Drops the calls recorded so far, leaving only those made from here on in the counts.
            gl.clear();
            m_device->applyRenderState(&defaultRenderState);
            // A switch is sent as either an enable or a disable, depending on its value, so the
            // sum counts the switches.
            workerCalls = gl.count("glEnable") + gl.count("glDisable");
            // Binds bypass the caches too.
            m_device->bindTexture2D(0, nullptr);
            m_device->bindArrayBuffer(0);
            // Sets the viewport the device already has, a call that a cache would drop.
            m_device->setViewport(m_device->viewport(), false);
            EXPECT_EQ(gl.count("glBindTexture"), 1u);
            EXPECT_EQ(gl.count("glBindBuffer"), 1u);
            EXPECT_EQ(gl.count("glViewport"), 1u);
            m_device->releaseSharedContext();
        });
        worker.join();
    }
    EXPECT_EQ(workerCalls, 7u) << "every switch was sent, though the main context's cache holds the same";
    EXPECT_EQ(std::memcmp(&before, m_device->getRenderState(), sizeof(RenderState)), 0);
}

TEST_F(SharedContextTest, ThreeSharedContextsForThreeThreads) {
    // Each thread writes its own element, and the joins come before the read, so no lock is
    // needed.
    bool ok[3] = {};
    std::thread a([&]() {
        ok[0] = m_device->makeSharedContextCurrent1();
        m_device->releaseSharedContext();
    });
    std::thread b([&]() {
        ok[1] = m_device->makeSharedContextCurrent2();
        m_device->releaseSharedContext();
    });
    std::thread c([&]() {
        ok[2] = m_device->makeSharedContextCurrent3();
        m_device->releaseSharedContext();
    });
    a.join();
    b.join();
    c.join();
    EXPECT_TRUE(ok[0] && ok[1] && ok[2]);
    EXPECT_TRUE(m_device->mainContext()->isCurrent());
}

} // namespace
} // namespace kelvo
