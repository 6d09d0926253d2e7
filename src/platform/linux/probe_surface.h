#pragma once
// The platform part of the device probe's temporary EGL context on Linux:
// Mesa's surfaceless display (initialised when it was not), one configuration
// of exactly 8/8/8/8 bits that renders OpenGL ES 2 into pbuffers, and a
// pbuffer of the native window's size standing in for a window surface. The
// configuration's native visual identifier is still set as the window's
// buffer format.

#include "engine/core/types.h"
#include "engine/render/gl_dispatch.h"
#include "platform/linux/native_window.h"

namespace kelvo {

struct ProbeSurface {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLConfig config = nullptr;
    EGLSurface surface = EGL_NO_SURFACE;
    // The display was initialised here (nobody else had it initialised).
    bool initialisedDisplay = false;
};

// Fills out as far as it gets; false at the first step that fails, leaving
// what was made for the caller to destroy.
bool createProbeSurface(ANativeWindow* window, ProbeSurface* out);

} // namespace kelvo
