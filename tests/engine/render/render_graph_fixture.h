#pragma once
// A started engine on the test's GL context whose temporary folder holds the
// build's common tree as "common", so views load their blits and graphs the
// engine's effects bundle; and display doubles for the render manager.

#include "engine/render/display_device.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_target.h"
#include "engine/render/render_view.h"
#include "support/engine_gl_fixture.h"
#include "support/render_fixture.h"
#include "support/shader_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kelvo::test {

// A mono display that answers a fixed render size.
class FixedSizeDisplay : public MonoDisplay {
public:
    FixedSizeDisplay(u32 type, i32 w, i32 h) : MonoDisplay(DisplayDescription{}), m_type(type), m_w(w), m_h(h) {}
    u32 getType() const override { return m_type; }
    bool hasFixedRenderSize() override { return true; }
    i32 getRenderWidth() override { return m_w; }
    i32 getRenderHeight() override { return m_h; }

private:
    u32 m_type;
    i32 m_w;
    i32 m_h;
};

class RenderGraphGlTest : public EngineGlTest {
protected:
    EGLint surfaceWidth() const override { return 64; }
    EGLint surfaceHeight() const override { return 64; }

    void SetUp() override {
        EngineGlTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(symlink(commonDir().c_str(), "common"), 0);
        m_render = findRenderManager();
        ASSERT_NE(m_render, nullptr);
        m_device = g_renderDevice;
    }

    // A w x h target with one RGBA8 colour attachment cleared to rgba.
    RenderTarget* filledTarget(u32 w, u32 h, const u8 rgba[4]) {
        RenderTarget* target = m_device->createRenderTarget(w, h, false, 1);
        EXPECT_TRUE(target->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1));
        target->bind();
        target->setViewport(RenderRect{}, true);
        m_device->setClearColor(rgba[0] / 255.0f, rgba[1] / 255.0f, rgba[2] / 255.0f, rgba[3] / 255.0f);
        m_device->clear(1);
        m_device->bindDefaultFramebuffer();
        return target;
    }

    // The RGBA pixel at (x, y) of a target's colour attachment.
    std::vector<unsigned char> pixelOf(RenderTarget* target, int x, int y) {
        target->bind();
        std::vector<unsigned char> p = readPixels(x, y, 1, 1);
        m_device->bindDefaultFramebuffer();
        return p;
    }

    std::vector<unsigned char> windowPixel(int x, int y) {
        m_device->bindDefaultFramebuffer();
        return readPixels(x, y, 1, 1);
    }

    static bool near(const std::vector<unsigned char>& p, int r, int g, int b, int tolerance = 1) {
        return p.size() >= 3 && std::abs(int(p[0]) - r) <= tolerance && std::abs(int(p[1]) - g) <= tolerance &&
               std::abs(int(p[2]) - b) <= tolerance;
    }

    RenderManager* m_render = nullptr;
    RenderDevice* m_device = nullptr;
};

inline std::string rgbText(const std::vector<unsigned char>& p) {
    return p.size() < 3 ? "(none)"
                        : "(" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]) + ")";
}

} // namespace kelvo::test
