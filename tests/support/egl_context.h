#pragma once
// A headless OpenGL ES 2 context for tests: Mesa's surfaceless platform, an
// RGBA 8/8/8/8 configuration with a depth buffer, and a small pbuffer standing
// in for the host's window surface.
//
// The EGL display is initialised once and stays so for the whole process:
// eglTerminate unloads the driver, and LeakSanitizer would then report the
// driver's own allocations.

#include <EGL/egl.h>

namespace kelvo::test {

// The process's surfaceless display, initialised on first use; EGL_NO_DISPLAY
// when the platform is missing.
EGLDisplay testEglDisplay();

class TestEglContext {
public:
    TestEglContext() = default;
    ~TestEglContext();

    // Makes the pbuffer and the ES 2 context; false (with a message on
    // standard error) when EGL cannot give them.
    bool create(EGLint width = 16, EGLint height = 16);
    // Makes the context current on the calling thread with the pbuffer as
    // draw and read surface.
    bool makeCurrent();
    // Leaves the calling thread without a current context.
    void releaseCurrent();
    // Releases (when current here) and destroys the context and the pbuffer.
    void destroy();

    EGLDisplay display() const { return m_display; }
    EGLConfig config() const { return m_config; }
    EGLSurface surface() const { return m_surface; }
    EGLContext context() const { return m_context; }

    TestEglContext(const TestEglContext&) = delete;
    TestEglContext& operator=(const TestEglContext&) = delete;

private:
    EGLDisplay m_display = EGL_NO_DISPLAY;
    EGLConfig m_config = nullptr;
    EGLSurface m_surface = EGL_NO_SURFACE;
    EGLContext m_context = EGL_NO_CONTEXT;
};

} // namespace kelvo::test
