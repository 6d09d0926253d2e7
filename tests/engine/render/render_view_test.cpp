// Render views: defaults, clearing, the resize rules (also with a display
// that fixes the render size), the final blit's viewport, screenshots and
// the refused target scales.

#include "engine/render/camera.h"
#include "engine/render/post_effect.h"
#include "render_graph_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

namespace kelvo {
namespace {

using test::RenderGraphGlTest;

class RenderViewGlTest : public RenderGraphGlTest {
protected:
    // A test may leave a display from its own stack as the current one. The mono display is put
    // back before the base fixture takes the renderer down.
    void TearDown() override {
        m_render->setCurrentDisplay(m_render->getDisplay(DT_MONO));
        RenderGraphGlTest::TearDown();
    }
};

// Binary mode keeps the bytes as written. A file that cannot be opened gives an empty string,
// which the size checks then report.
std::string fileBytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(RenderViewGlTest, AFreshViewHasItsDefaultsAndLoadedBlits) {
    RenderView* view = m_render->createView(String("fresh"));
    EXPECT_STREQ(view->getName(), "fresh");
    EXPECT_EQ(view->getFlags(), 1u);
    EXPECT_EQ(view->getClearBits(), 7u);
    EXPECT_EQ(view->getClearColor(), 0u);
    // Starts outside the expected range, so a getter that writes nothing is noticed.
    f32 lo = -1.0f;
    f32 hi = -1.0f;
    view->getAlphaRange(&lo, &hi);
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 1.0f);
    EXPECT_EQ(view->getRenderTargetScale(), 1.0f);
    // -1 stands for no eye; the same value as a target index names the main target, while 0 and 1
    // name the eyes.
    EXPECT_EQ(view->getEyeIndex(), -1);
    EXPECT_EQ(view->getSampleCount(), 0u);
    ASSERT_NE(view->passthruBlit(), nullptr);
    EXPECT_NE(view->passthruBlit()->shader(), nullptr) << "common:shaders/ui/passthru.shd";
    EXPECT_NE(view->stereoBlit()->shader(), nullptr) << "common:shaders/ui/stereopassthru.shd";
    ASSERT_NE(view->getPostEffectChain(), nullptr);
    EXPECT_EQ(view->getPostEffectChain()->getPassCount(), 0u);
    EXPECT_EQ(view->getRenderTarget(-1), nullptr);
    // 2 is the first index past the eyes and answers null instead of reading beyond the targets.
    EXPECT_EQ(view->getRenderTarget(2), nullptr);
}

TEST_F(RenderViewGlTest, ClearUsesThePackedColourAndBits) {
    RenderView* view = m_render->createView(String("clear"));
    // Red is in the top byte and alpha in the lowest: 0xFF gives 1.0 and 0x80 gives 128 / 255 =
    // 0.502.
    const u32 colour = 0xFF000080u;
    view->setClearColor(&colour);
    // A null colour keeps the previous one, as the checks below show.
    view->setClearColor(nullptr);
    view->clear();
    const f32* c = m_device->getClearColor();
    EXPECT_FLOAT_EQ(c[0], 1.0f);
    EXPECT_FLOAT_EQ(c[1], 0.0f);
    EXPECT_FLOAT_EQ(c[2], 0.0f);
    EXPECT_NEAR(c[3], 0.502f, 0.001f);
}

// The view takes the window size times the scale, and each eye target gets half of that along the
// longer side. With a fixed-size display, the eye size comes from the display and the view follows
// it.
TEST_F(RenderViewGlTest, ResizeScalesTheViewAndSplitsEyeTargetsAlongTheLongerSide) {
    RenderView* view = m_render->createView(String("sizes"));
    RenderTarget* main = m_device->createRenderTarget(1, 1, false, 1);
    RenderTarget* eyes[2] = {m_device->createRenderTarget(1, 1, false, 1), m_device->createRenderTarget(1, 1, false, 1)};
    for (RenderTarget* t : {main, eyes[0], eyes[1]}) {
        ASSERT_TRUE(t->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1));
    }
    view->setRenderTarget(-1, main);
    view->setRenderTarget(0, eyes[0]);
    view->setRenderTarget(1, eyes[1]);
    Camera camera;
    view->setCamera(&camera);

    struct Case {
        u32 w, h;
        f32 scale;
        bool fixed;
        u32 viewW, viewH, eyeW, eyeH;
    };
    // In the first row 1280 x 720 doubles to 2560 x 1440 and the wider side is halved, giving eyes
    // of 1280 x 1440. A square view halves its height, so the width is split only when it is
    // strictly larger.
    const Case cases[] = {
        {1280, 720, 2.0f, false, 2560, 1440, 1280, 1440},
        {720, 1280, 1.0f, false, 720, 1280, 720, 640},
        {100, 100, 1.0f, false, 100, 100, 100, 50},
        // A display with a fixed render size gives the eyes (and then the
        // view) that size times the scale.
        {1280, 720, 1.0f, true, 960, 1080, 960, 1080},
        {1280, 720, 2.0f, true, 1920, 2160, 1920, 2160},
    };
    // Declared outside the loop because the renderer is handed its address and uses it during
    // resize.
    test::FixedSizeDisplay fixed(DT_LENS_STEREO, 960, 1080);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " scale " + std::to_string(c.scale) +
                     (c.fixed ? " fixed" : ""));
        // The display and the scale are both set before resize, which is where the sizes are
        // worked out from them.
        m_render->setCurrentDisplay(c.fixed ? static_cast<DisplayDevice*>(&fixed) : m_render->getDisplay(DT_MONO));
        ASSERT_TRUE(view->setRenderTargetScale(c.scale));
        view->resize(c.w, c.h);
        EXPECT_EQ(view->width(), c.viewW);
        EXPECT_EQ(view->height(), c.viewH);
        // The main target follows the window even with a fixed display: in the fifth case it is
        // 1280 x 720 while the view is 960 x 1080.
        EXPECT_EQ(main->getWidth(), static_cast<u32>(c.w * c.scale));
        EXPECT_EQ(main->getHeight(), static_cast<u32>(c.h * c.scale));
        for (RenderTarget* eye : eyes) {
            EXPECT_EQ(eye->getWidth(), c.eyeW);
            EXPECT_EQ(eye->getHeight(), c.eyeH);
        }
        const RenderRect eye1 = view->getEyeViewport(1);
        EXPECT_EQ(eye1.width, static_cast<i32>(c.eyeW));
        EXPECT_EQ(view->getViewport().width, static_cast<i32>(c.viewW));
    }
    // An index past the last eye ends at the second eye's target, so 5 acts like 1.
    view->setEyeIndex(5);
    EXPECT_EQ(view->getCurrentRenderTarget(), eyes[1]);
    view->setEyeIndex(0);
    EXPECT_EQ(view->getCurrentRenderTarget(), eyes[0]);
    view->setEyeIndex(-1);
    EXPECT_EQ(view->getCurrentRenderTarget(), main);
    m_render->destroyView(view);
}

// The view is rendered at 2560 x 1440 but shown in a 1280 x 720 window, so the blit has to divide
// both sides by 2 again.
TEST_F(RenderViewGlTest, TheMonoBlitDividesTheViewportByTheScale) {
    RenderView* view = m_render->createView(String("blit"));
    ASSERT_TRUE(view->setRenderTargetScale(2.0f));
    view->resize(1280, 720);
    ASSERT_EQ(view->width(), 2560u);
    view->presentMono();
    EXPECT_EQ(m_device->viewport(), (RenderRect{0, 0, 1280, 720}));
}

TEST_F(RenderViewGlTest, ScalesThatAreNotFinitePositiveNumbersAreRefused) {
    RenderView* view = m_render->createView(String("scale"));
    ASSERT_TRUE(view->setRenderTargetScale(1.5f));
    test::LogCapture log;
    // Negative zero compares equal to zero, and NaN fails every ordered comparison, so a plain
    // test for values below zero would let both through.
    const f32 bad[] = {0.0f, -1.0f, -0.0f, std::numeric_limits<f32>::quiet_NaN(),
                       std::numeric_limits<f32>::infinity(), -std::numeric_limits<f32>::infinity()};
    for (f32 s : bad) {
        EXPECT_FALSE(view->setRenderTargetScale(s)) << s;
        // A refused scale leaves the last good one in place.
        EXPECT_EQ(view->getRenderTargetScale(), 1.5f);
    }
    EXPECT_EQ(log.countContaining("is not a usable scale"), std::size(bad));
    // Huge sizes saturate rather than wrap.
    ASSERT_TRUE(view->setRenderTargetScale(1.0e30f));
    view->resize(1000, 1000);
    EXPECT_EQ(view->width(), 0xFFFFFFFFu);
    view->presentMono();
    EXPECT_EQ(m_device->viewport().width, 0) << "4294967295 / 1e30 truncates to 0";
    // Values below zero and NaN become 0, and fractions are cut off, not rounded. Converting such
    // values with a plain cast would be undefined in C++.
    EXPECT_EQ(scaleToU32(-3.0), 0u);
    EXPECT_EQ(scaleToU32(std::nan("")), 0u);
    EXPECT_EQ(scaleToU32(7.9), 7u);
}

// Renders two frames in different colours and checks that each capture holds its own frame,
// although both files are collected only after the second one.
TEST_F(RenderViewGlTest, ScreenshotsOfTwoFramesHoldTheViewsColour) {
    RenderView* view = m_render->createView(String("shots"));
    RenderTarget* main = m_device->createRenderTarget(16, 16, false, 1);
    ASSERT_TRUE(main->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1));
    view->setRenderTarget(-1, main);
    view->resize(16, 16);
    const u32 colours[2] = {0x336699FFu, 0xCC8800FFu};
    for (u32 frame = 0; frame < 2; ++frame) {
        view->setClearColor(&colours[frame]);
        view->beginRender(false);
        view->clear();
        view->endRender(false);
        ASSERT_EQ(view->getOutputTexture(), main->getTexture(0));
        // Requested once the frame is rendered and before present, so that the capture belongs to
        // this frame's output.
        view->requestScreenshot();
        // The frame was drawn into the view's own target; the final blit needs the window's
        // framebuffer bound.
        m_device->bindDefaultFramebuffer();
        view->present();
    }
    EXPECT_EQ(view->screenshotCounter(), 2u);
    // The captures finish in the background, so the files are read only after update has collected
    // both.
    ASSERT_TRUE(test::pollUntil([&] {
        m_device->update();
        return m_device->pendingScreenshots() == 0;
    }));
    for (u32 frame = 0; frame < 2; ++frame) {
        const std::string name = "screenshot_" + std::to_string(frame) + ".tga";
        const std::string tga = fileBytes(name.c_str());
        ASSERT_EQ(tga.size(), 18u + 16u * 16u * 3u) << name;
        const u32 c = colours[frame];
        for (size_t at = 18; at < tga.size(); at += 3) {
            // For 0x336699FF the file holds 99 66 33, so red comes from the third byte. The
            // tolerance of 1 allows for rounding between float and byte colours.
            ASSERT_NEAR(static_cast<u8>(tga[at + 2]), (c >> 24) & 255u, 1) << name;
            ASSERT_NEAR(static_cast<u8>(tga[at + 1]), (c >> 16) & 255u, 1) << name;
            ASSERT_NEAR(static_cast<u8>(tga[at]), (c >> 8) & 255u, 1) << name;
        }
    }
    // The final blit showed the last frame's colour in the window.
    EXPECT_TRUE(near(windowPixel(4, 4), 0xCC, 0x88, 0x00)) << test::rgbText(windowPixel(4, 4));
    m_render->destroyView(view);
}

// Selecting an eye has to switch the camera and the target together. Both eyes are rendered and
// read back to show that.
TEST_F(RenderViewGlTest, EyeRendersUseTheEyeTargetsAndStereoCamera) {
    RenderView* view = m_render->createView(String("eyes"));
    Camera camera;
    const FieldOfView fov{};
    camera.setPerspective(&fov, 0.5f, 50.0f);
    view->setCamera(&camera);
    RenderTarget* eyes[2] = {m_device->createRenderTarget(8, 8, false, 1), m_device->createRenderTarget(8, 8, false, 1)};
    for (RenderTarget* t : eyes) {
        ASSERT_TRUE(t->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1));
    }
    view->setRenderTarget(0, eyes[0]);
    view->setRenderTarget(1, eyes[1]);
    view->resize(32, 16);
    view->createStereoCamera();
    StereoViewCamera* stereo = view->getStereoCamera();
    ASSERT_NE(stereo, nullptr);
    // The new stereo camera starts in mode 1 and takes its near and far distances from the view's
    // camera.
    EXPECT_EQ(stereo->mode(), 1u);
    EXPECT_EQ(stereo->nearDistance(), camera.nearDistance());
    EXPECT_EQ(stereo->farDistance(), camera.farDistance());
    view->createStereoCamera();
    EXPECT_EQ(view->getStereoCamera(), stereo) << "made once";
    // On a mono display the update switches it back to mono.
    view->update();
    EXPECT_EQ(stereo->mode(), 0u);
    // update sets the mode from the current display, so the display must change first; mode 1 then
    // comes back.
    m_render->setCurrentDisplay(m_render->getDisplay(DT_LENS_STEREO));
    view->update();
    EXPECT_EQ(stereo->mode(), 1u);
    // Opaque green in the packed order of red, green, blue, alpha.
    const u32 colour = 0x00FF00FFu;
    view->setClearColor(&colour);
    for (i32 eye = 0; eye < 2; ++eye) {
        view->setEyeIndex(eye);
        EXPECT_EQ(view->getCamera(), eye == 0 ? stereo->getLeftCamera() : stereo->getRightCamera());
        view->beginRender(false);
        view->clear();
        view->endRender(false);
        EXPECT_EQ(view->getOutputTexture(), eyes[eye]->getTexture(0));
        EXPECT_TRUE(near(pixelOf(eyes[eye], 2, 2), 0, 255, 0));
    }
    m_render->destroyView(view);
}

} // namespace
} // namespace kelvo
