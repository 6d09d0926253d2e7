/*
 * Sets up an EGL display, configuration and pbuffer without a window system, writing each result
 * into out as soon as it exists. The order is fixed: choosing a configuration needs an initialised
 * display, and the surface needs the configuration. out must come in with its default values,
 * since a configuration already there would end the search before it starts.
 */
#include "platform/linux/probe_surface.h"

#include "engine/core/log.h"

namespace kelvo {

bool createProbeSurface(ANativeWindow* window, ProbeSurface* out) {
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(g_gl.eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay == nullptr) {
        logError("Device probe: no eglGetPlatformDisplayEXT\n");
        return false;
    }
    EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display == EGL_NO_DISPLAY) {
        logError("Device probe: no surfaceless display\n");
        return false;
    }
    out->display = display;
    // Mesa gives every caller this one display and eglTerminate ends it for
    // all of them: whoever initialised it keeps it.
    bool initialised = g_gl.eglQueryString(display, EGL_VENDOR) != nullptr;
    if (!initialised) {
        // Reads and thereby clears the error eglQueryString left for the uninitialised display, so
        // the log below cannot show that older one.
        g_gl.eglGetError();
        if (g_gl.eglInitialize(display, nullptr, nullptr) != EGL_TRUE) {
            logError("Device probe: eglInitialize failed (0x%x)\n", g_gl.eglGetError());
            return false;
        }
        // Tells the caller that this initialisation is its own to end; it stays false when another
        // user had the display first.
        out->initialisedDisplay = true;
    }
    const EGLint attributes[] = {EGL_SURFACE_TYPE,    EGL_PBUFFER_BIT,     EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
                                 EGL_RED_SIZE,        8,                   EGL_GREEN_SIZE,      8,
                                 EGL_BLUE_SIZE,       8,                   EGL_ALPHA_SIZE,      8,
                                 EGL_NONE};
    EGLConfig configs[64];
    EGLint count = 0;
    // A failed call counts as no configurations, so both cases end in the one error after the
    // loop.
    if (g_gl.eglChooseConfig(display, attributes, configs, 64, &count) != EGL_TRUE) {
        count = 0;
    }
    // Larger sizes also match; only exactly 8/8/8/8 is taken (Mesa lists 565 and 10-bit ones too).
    for (EGLint i = 0; i < count && out->config == nullptr; ++i) {
        EGLint r = 0, g = 0, b = 0, a = 0;
        g_gl.eglGetConfigAttrib(display, configs[i], EGL_RED_SIZE, &r);
        g_gl.eglGetConfigAttrib(display, configs[i], EGL_GREEN_SIZE, &g);
        g_gl.eglGetConfigAttrib(display, configs[i], EGL_BLUE_SIZE, &b);
        g_gl.eglGetConfigAttrib(display, configs[i], EGL_ALPHA_SIZE, &a);
        if (r == 8 && g == 8 && b == 8 && a == 8) {
            out->config = configs[i];
        }
    }
    if (out->config == nullptr) {
        logError("Device probe: no 8/8/8/8 configuration\n");
        return false;
    }
    EGLint visual = 0;
    g_gl.eglGetConfigAttrib(display, out->config, EGL_NATIVE_VISUAL_ID, &visual);
    ANativeWindow_setBuffersGeometry(window, 0, 0, visual);
    EGLint width = ANativeWindow_getWidth(window);
    EGLint height = ANativeWindow_getHeight(window);
    // A window that reports 0 or a negative size still gets a pbuffer of at least one pixel each
    // way: 0 × 720 becomes 1 × 720.
    const EGLint size[] = {EGL_WIDTH, width > 0 ? width : 1, EGL_HEIGHT, height > 0 ? height : 1, EGL_NONE};
    out->surface = g_gl.eglCreatePbufferSurface(display, out->config, size);
    if (out->surface == EGL_NO_SURFACE) {
        logError("Device probe: no surface (0x%x)\n", g_gl.eglGetError());
        return false;
    }
    return true;
}

} // namespace kelvo
