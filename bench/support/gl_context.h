/*
 * Brings up EGL step by step and leaves an OpenGL ES 2 context current on the calling thread. Each
 * step depends on the one before, and any failure returns false at once. Success is remembered in
 * a static flag, so later calls return true without making a second context, while a failed
 * attempt is tried again on the next call.
 */
#pragma once
// A headless ES context on Mesa's llvmpipe for the rendering benchmarks:
// surfaceless display, an 8/8/8/8 configuration with depth, a small pbuffer,
// current on the calling thread for the rest of the program.

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdlib>

namespace kelvo::bench {

inline bool makeBenchGlContext() {
    static bool s_made = false;
    if (s_made) {
        return true;
    }
    // Both variables are set before EGL is initialised, so that the driver can see them. The final
    // 0 keeps a value that the caller's environment already has.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
    setenv("LP_NUM_THREADS", "2", 0);
    // This is an extension function, so it is looked up at run time and may be absent.
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay == nullptr) {
        return false;
    }
    EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr) || !eglBindAPI(EGL_OPENGL_ES_API)) {
        return false;
    }
    // Colour sizes in an EGL request are minimums, and deeper formats sort first, so the list may
    // begin with configurations of more than 8 bits.
    const EGLint wanted[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
                             EGL_RED_SIZE,     8,               EGL_ALPHA_SIZE,      8,
                             EGL_DEPTH_SIZE,   16,              EGL_NONE};
    EGLConfig configs[64];
    EGLint count = 0;
    if (!eglChooseConfig(display, wanted, configs, 64, &count)) {
        return false;
    }
    EGLConfig config = nullptr;
    // Takes the first configuration with exactly 8 bits in all four channels; a 10/10/10/2 one,
    // for instance, is passed over.
    for (EGLint i = 0; i < count && config == nullptr; ++i) {
        EGLint r = 0, g = 0, b = 0, a = 0;
        eglGetConfigAttrib(display, configs[i], EGL_RED_SIZE, &r);
        eglGetConfigAttrib(display, configs[i], EGL_GREEN_SIZE, &g);
        eglGetConfigAttrib(display, configs[i], EGL_BLUE_SIZE, &b);
        eglGetConfigAttrib(display, configs[i], EGL_ALPHA_SIZE, &a);
        if (r == 8 && g == 8 && b == 8 && a == 8) {
            config = configs[i];
        }
    }
    if (config == nullptr) {
        return false;
    }
    const EGLint surfaceAttributes[] = {EGL_WIDTH, 16, EGL_HEIGHT, 16, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(display, config, surfaceAttributes);
    const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes);
    // The one pbuffer serves as both the draw and the read surface.
    if (surface == EGL_NO_SURFACE || context == EGL_NO_CONTEXT ||
        !eglMakeCurrent(display, surface, surface, context)) {
        return false;
    }
    s_made = true;
    return true;
}

} // namespace kelvo::bench
