/*
 * Gives tests an OpenGL ES 2 context without a window system, drawing to an off-screen pbuffer.
 * All contexts share one display, opened on first use by testEglDisplay and not closed here, while
 * each TestEglContext owns its own surface and context. create only builds these; makeCurrent must
 * follow on the thread that will issue GL calls. Failures print a reason to stderr and come back
 * as false or EGL_NO_DISPLAY.
 */
#include "support/egl_context.h"

#include <EGL/eglext.h>

#include <cstdio>
#include <mutex>

namespace kelvo::test {

namespace {

// Among the configurations EGL offers, the first with exactly 8 bits per
// colour channel and a depth buffer (Mesa lists RGB565 ones first).
EGLConfig chooseConfig(EGLDisplay display) {
    // EGL treats the colour and depth sizes as minimums, so deeper formats can match too. That is
    // why the loop below checks for exactly 8 bits.
    const EGLint wanted[] = {EGL_SURFACE_TYPE,    EGL_PBUFFER_BIT,    EGL_RENDERABLE_TYPE,
                             EGL_OPENGL_ES2_BIT, EGL_RED_SIZE,       8,
                             EGL_GREEN_SIZE,      8,                  EGL_BLUE_SIZE,
                             8,                   EGL_ALPHA_SIZE,     8,
                             EGL_DEPTH_SIZE,      16,                 EGL_NONE};
    EGLint count = 0;
    // With no array to fill, this call only reports how many configurations match.
    if (!eglChooseConfig(display, wanted, nullptr, 0, &count) || count <= 0) {
        return nullptr;
    }
    EGLConfig configs[256];
    if (count > 256) {
        count = 256;
    }
    if (!eglChooseConfig(display, wanted, configs, count, &count)) {
        return nullptr;
    }
    // The first match is taken and gives way only to a 24-bit one. Depths 16, 32, 24, 24 select
    // the third entry: 32 does not replace 16, and the second 24 does not replace the first.
    EGLConfig best = nullptr;
    EGLint bestDepth = 0;
    for (EGLint i = 0; i < count; ++i) {
        // Starting from 0 means that a failed query rejects the configuration.
        EGLint r = 0, g = 0, b = 0, a = 0, depth = 0;
        eglGetConfigAttrib(display, configs[i], EGL_RED_SIZE, &r);
        eglGetConfigAttrib(display, configs[i], EGL_GREEN_SIZE, &g);
        eglGetConfigAttrib(display, configs[i], EGL_BLUE_SIZE, &b);
        eglGetConfigAttrib(display, configs[i], EGL_ALPHA_SIZE, &a);
        eglGetConfigAttrib(display, configs[i], EGL_DEPTH_SIZE, &depth);
        if (r != 8 || g != 8 || b != 8 || a != 8 || depth <= 0) {
            continue;
        }
        // Prefer a 24-bit depth buffer, the common one on phones.
        if (best == nullptr || (depth == 24 && bestDepth != 24)) {
            best = configs[i];
            bestDepth = depth;
        }
    }
    return best;
}

} // namespace

EGLDisplay testEglDisplay() {
    static EGLDisplay s_display = EGL_NO_DISPLAY;
    static std::once_flag s_once;
    // Runs once per process, even with several threads asking. A failure is remembered too: later
    // calls return EGL_NO_DISPLAY without trying again.
    std::call_once(s_once, []() {
        // An extension function may not be exported by the library, so its address is asked for at
        // run time.
        auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (getPlatformDisplay == nullptr) {
            fprintf(stderr, "egl: eglGetPlatformDisplayEXT is missing\n");
            return;
        }
        EGLDisplay display =
            getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        EGLint major = 0, minor = 0;
        if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) {
            fprintf(stderr, "egl: no surfaceless display (error 0x%x)\n", eglGetError());
            return;
        }
        // Stored only after eglInitialize succeeded, so callers never see a display they cannot
        // use.
        s_display = display;
    });
    return s_display;
}

TestEglContext::~TestEglContext() { destroy(); }

bool TestEglContext::create(EGLint width, EGLint height) {
    // Lets an object be created again, for example at another size, without leaking its earlier
    // surface and context.
    destroy();
    m_display = testEglDisplay();
    if (m_display == EGL_NO_DISPLAY) {
        return false;
    }
    // The bound API is per-thread state and decides what kind of context eglCreateContext makes.
    if (!eglBindAPI(EGL_OPENGL_ES_API)) {
        fprintf(stderr, "egl: cannot bind OpenGL ES\n");
        return false;
    }
    m_config = chooseConfig(m_display);
    if (m_config == nullptr) {
        fprintf(stderr, "egl: no RGBA8 configuration with depth\n");
        return false;
    }
    const EGLint surfaceAttribs[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    m_surface = eglCreatePbufferSurface(m_display, m_config, surfaceAttribs);
    if (m_surface == EGL_NO_SURFACE) {
        fprintf(stderr, "egl: cannot create a pbuffer (error 0x%x)\n", eglGetError());
        return false;
    }
    const EGLint contextAttribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    m_context = eglCreateContext(m_display, m_config, EGL_NO_CONTEXT, contextAttribs);
    if (m_context == EGL_NO_CONTEXT) {
        fprintf(stderr, "egl: cannot create an ES 2 context (error 0x%x)\n", eglGetError());
        // The pbuffer exists by now and must not outlive the failed attempt.
        destroy();
        return false;
    }
    return true;
}

// One surface serves for both drawing and reading. A context can be current on one thread at a
// time, so release it there before using it on another.
bool TestEglContext::makeCurrent() {
    return m_context != EGL_NO_CONTEXT &&
           eglMakeCurrent(m_display, m_surface, m_surface, m_context) == EGL_TRUE;
}

void TestEglContext::releaseCurrent() {
    // Falls back to the shared display, so this works on an object that was never created. It
    // releases whatever context the calling thread has, not just this object's.
    EGLDisplay display = m_display != EGL_NO_DISPLAY ? m_display : testEglDisplay();
    if (display != EGL_NO_DISPLAY) {
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
}

void TestEglContext::destroy() {
    if (m_display == EGL_NO_DISPLAY) {
        return;
    }
    // This sees the calling thread only. EGL puts off destroying a context that is current on
    // another thread until it is released there.
    if (m_context != EGL_NO_CONTEXT && eglGetCurrentContext() == m_context) {
        releaseCurrent();
    }
    if (m_context != EGL_NO_CONTEXT) {
        eglDestroyContext(m_display, m_context);
        m_context = EGL_NO_CONTEXT;
    }
    if (m_surface != EGL_NO_SURFACE) {
        eglDestroySurface(m_display, m_surface);
        m_surface = EGL_NO_SURFACE;
    }
    // m_display stays set because the display is shared. With the other handles cleared, a further
    // call has nothing left to destroy.
    m_config = nullptr;
}

} // namespace kelvo::test
