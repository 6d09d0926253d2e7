#pragma once
// A started engine on the test thread's GL context, as the host gives it: the
// test thread is the render thread, g_renderDevice the real device, loads run
// on "KL_LOAD_Q" through the device's first shared context, and the default
// file systems read the test's temporary folder.

#include "engine/core/engine_core.h"
#include "engine/render/gl_dispatch.h"
#include "engine/resource/resource.h"
#include "engine/resource/resource_manager.h"
#include "support/egl_context.h"
#include "support/temp_dir.h"

#include <EGL/egl.h>
#include <gtest/gtest.h>

namespace kelvo::test {

class EngineGlTest : public TempDirTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // The stand-in window's size.
    virtual EGLint surfaceWidth() const { return 64; }
    virtual EGLint surfaceHeight() const { return 64; }

    // Runs ResourceManager::update on this thread, as the render thread
    // would, until the resource is in state or failed; at most ms.
    ::testing::AssertionResult waitForState(const ResourceHandle& handle, u32 state, int ms = 10000);

    TestEglContext m_context;
    EngineCore* m_engine = nullptr;
    ResourceManager* m_manager = nullptr;

private:
    GlDispatch m_savedGl;
};

} // namespace kelvo::test
