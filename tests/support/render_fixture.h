#pragma once
// Fixtures for rendering tests on Mesa's llvmpipe: an ES context current on
// the test thread (a pbuffer standing in for the host's window), the
// capability registry, and optionally a render device made on it. The GL
// dispatch table, the resolver and the extension entries are restored after
// every test.

#include "engine/render/gl_dispatch.h"
#include "engine/render/render_device.h"
#include "support/egl_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::test {

// Mesa's shader cache off and few llvmpipe threads, unless the caller's
// environment says otherwise. Must run before EGL is first used.
void setMesaTestEnvironment();

// The environment asks Mesa for ES 2.0 contexts.
bool runningWithEs2Override();

class GlContextTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The stand-in window's size.
    virtual EGLint surfaceWidth() const { return 64; }
    virtual EGLint surfaceHeight() const { return 64; }

    TestEglContext m_context;
    GlDispatch m_savedGl;
};

class RenderDeviceTest : public GlContextTest {
protected:
    void SetUp() override;
    void TearDown() override;

    RenderDevice* m_device = nullptr;
};

// Reads back the w x h pixels at (x, y) of the bound read framebuffer as RGBA.
std::vector<unsigned char> readPixels(int x, int y, int w, int h);

// With the default state, draws level 0 of a 2-D texture with nearest
// sampling into a viewport of its own size at the surface's origin, one pixel
// per texel, and reads those pixels back as RGBA (rows as readPixels gives
// them). Works for compressed textures, which no framebuffer can read. The
// current surface must be at least the texture's size.
std::vector<unsigned char> drawTextureAndRead(RenderDevice* device, const TextureGL* texture);

// Runs this test program again with extra environment entries ("NAME=value",
// each replacing an inherited entry of that name) and arguments; gives its
// exit status and fills output with what it wrote.
int runSelf(const std::vector<std::string>& environment, const std::vector<std::string>& arguments,
            std::string* output);

} // namespace kelvo::test
