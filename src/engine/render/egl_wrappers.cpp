/*
 * Wraps the EGL surfaces and contexts the render device works with, and keeps the per-thread
 * memory of the current context in step with them. Wrapping the host's objects reads what is
 * current on the calling thread, so it must run on the thread where the host made them current. A
 * context reaches its display only through its surface, so the surface wrapper must outlive an
 * owned context, whose destructor still uses it. The factories return null on failure and
 * otherwise a heap object for the caller to delete.
 */
#include "engine/render/egl_wrappers.h"

#include "engine/core/array.h"

namespace kelvo {

namespace {

// EGL_NO_CONTEXT is stored as a known answer too, so a thread without a context does not ask EGL
// again on each currentContext() call.
void remember(EGLContext context) {
    detail::t_currentContext.known = true;
    detail::t_currentContext.context = context;
}

} // namespace

EGLContext detail::refreshCurrentContext() {
    remember(g_gl.eglGetCurrentContext());
    return t_currentContext.context;
}

EGLConfig findConfigById(EGLDisplay display, EGLint id) {
    EGLint count = 0;
    // A null array asks only for the number of configurations, which sizes the allocation below.
    if (!g_gl.eglGetConfigs(display, nullptr, 0, &count) || count <= 0) {
        return nullptr;
    }
    EGLConfig* configs = new EGLConfig[count];
    EGLConfig found = nullptr;
    // The second call overwrites count with the number of entries written, so the loop never reads
    // an unfilled one.
    if (g_gl.eglGetConfigs(display, configs, count, &count)) {
        for (EGLint i = 0; i < count && found == nullptr; ++i) {
            EGLint value = 0;
            if (g_gl.eglGetConfigAttrib(display, configs[i], EGL_CONFIG_ID, &value) && value == id) {
                found = configs[i];
            }
        }
    }
    delete[] configs;
    return found;
}

i32 EglSurface::getWidth() const {
    EGLint value = 0;
    return g_gl.eglQuerySurface(m_display, m_surface, EGL_WIDTH, &value) ? value : 0;
}

i32 EglSurface::getHeight() const {
    EGLint value = 0;
    return g_gl.eglQuerySurface(m_display, m_surface, EGL_HEIGHT, &value) ? value : 0;
}

bool EglSurface::swap() {
    if (g_gl.eglSwapBuffers(m_display, m_surface)) {
        return true;
    }
    // eglGetError reports on the latest EGL call of this thread, so no other call may come between
    // it and the swap. Other errors still return true: success here does not prove that a frame
    // was shown.
    return g_gl.eglGetError() != EGL_CONTEXT_LOST;
}

// EGL applies the interval to the draw surface current on the calling thread, so this surface must
// be current first.
bool EglSurface::setSwapInterval(u8 interval) {
    return g_gl.eglSwapInterval(m_display, interval) == EGL_TRUE;
}

EglWindowSurface* EglWindowSurface::createCurrent() {
    forgetCurrentContext();
    EGLDisplay display = g_gl.eglGetCurrentDisplay();
    EGLSurface surface = g_gl.eglGetCurrentSurface(EGL_DRAW);
    if (display == EGL_NO_DISPLAY || surface == EGL_NO_SURFACE) {
        return nullptr;
    }
    EGLint id = 0;
    // A surface gives out only the id of its configuration; the handle, which new contexts and
    // pbuffers need, has to be searched for.
    if (!g_gl.eglQuerySurface(display, surface, EGL_CONFIG_ID, &id)) {
        return nullptr;
    }
    EGLConfig config = findConfigById(display, id);
    if (config == nullptr) {
        return nullptr;
    }
    return new EglWindowSurface(display, config, surface);
}

EglPbufferSurface::~EglPbufferSurface() {
    if (m_surface != EGL_NO_SURFACE) {
        g_gl.eglDestroySurface(m_display, m_surface);
    }
}

EglPbufferSurface* EglPbufferSurface::create(EGLDisplay display, EGLConfig config, u32 width,
                                             u32 height) {
    const EGLint attributes[] = {EGL_WIDTH, static_cast<EGLint>(width), EGL_HEIGHT,
                                 static_cast<EGLint>(height), EGL_NONE};
    EGLSurface surface = g_gl.eglCreatePbufferSurface(display, config, attributes);
    if (surface == EGL_NO_SURFACE) {
        return nullptr;
    }
    return new EglPbufferSurface(display, config, surface);
}

EglPbufferSurface* EglPbufferSurface::createLike(const EglSurface* like, u32 width, u32 height) {
    if (like == nullptr) {
        return nullptr;
    }
    return create(like->display(), like->config(), width, height);
}

bool EglContext::makeCurrent() {
    if (m_surface == nullptr || m_context == EGL_NO_CONTEXT) {
        return false;
    }
    EGLSurface surface = m_surface->surface();
    const bool made = g_gl.eglMakeCurrent(m_surface->display(), surface, surface, m_context) == EGL_TRUE;
    // Forgotten after a failed switch as well, so the next currentContext() asks EGL instead of
    // assuming an outcome.
    forgetCurrentContext();
    return made;
}

void EglContext::releaseCurrent() {
    if (m_surface != nullptr) {
        g_gl.eglMakeCurrent(m_surface->display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        forgetCurrentContext();
    }
}

EglContext* EglContext::createShared(bool share) {
    return EglOwnedContext::create(m_surface, share ? this : nullptr);
}

bool EglContext::isCurrent() const {
    // Without the first test, a wrapper holding no context would count as current on a thread that
    // has none.
    return m_context != EGL_NO_CONTEXT && g_gl.eglGetCurrentContext() == m_context;
}

EglCurrentContext* EglCurrentContext::createCurrent(EglSurface* surface) {
    if (surface == nullptr) {
        return nullptr;
    }
    EGLContext context = g_gl.eglGetCurrentContext();
    // Remembered before the null check, so even a failed wrap leaves the thread's entry up to
    // date.
    remember(context);
    if (context == EGL_NO_CONTEXT) {
        return nullptr;
    }
    return new EglCurrentContext(surface, context);
}

EglOwnedContext::~EglOwnedContext() {
    // Asks EGL rather than the remembered value, since a stale entry could release the host's
    // context. Releasing comes first because EGL puts off destroying a context that is still
    // current.
    if (isCurrent()) {
        releaseCurrent();
    }
    if (m_surface != nullptr && m_context != EGL_NO_CONTEXT) {
        g_gl.eglDestroyContext(m_surface->display(), m_context);
    }
}

EglOwnedContext* EglOwnedContext::create(EglSurface* surface, const EglContext* shareWith) {
    if (surface == nullptr) {
        return nullptr;
    }
    const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext share = shareWith != nullptr ? shareWith->context() : EGL_NO_CONTEXT;
    EGLContext context =
        g_gl.eglCreateContext(surface->display(), surface->config(), share, attributes);
    if (context == EGL_NO_CONTEXT) {
        return nullptr;
    }
    return new EglOwnedContext(surface, context);
}

} // namespace kelvo
