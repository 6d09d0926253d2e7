#pragma once
// Small wrappers over the EGL objects the render device uses: the host's
// current draw surface and context (never destroyed by the engine), and the
// pbuffers and contexts the engine creates for its worker threads.

#include "engine/core/types.h"
#include "engine/render/gl_dispatch.h"

namespace kelvo {

// The context current on the calling thread, remembered per thread: asking
// EGL costs far more than a whole cached state commit. Every change made
// through these wrappers, and every wrap of the current context, refreshes
// it; code that switches the calling thread's context directly with EGL calls
// forgetCurrentContext() afterwards.
namespace detail {
struct ThreadContext {
    bool known = false;
    EGLContext context = EGL_NO_CONTEXT;
};
inline thread_local ThreadContext t_currentContext;
EGLContext refreshCurrentContext();
} // namespace detail

inline EGLContext currentContext() {
    return detail::t_currentContext.known ? detail::t_currentContext.context : detail::refreshCurrentContext();
}
inline void forgetCurrentContext() { detail::t_currentContext.known = false; }

// The first configuration of display whose EGL_CONFIG_ID is id, or null.
EGLConfig findConfigById(EGLDisplay display, EGLint id);

class EglSurface {
public:
    virtual ~EglSurface() = default;
    // eglQuerySurface; 0 when the query fails.
    virtual i32 getWidth() const;
    virtual i32 getHeight() const;
    // eglSwapBuffers. A failed swap is false only for a lost context.
    virtual bool swap();
    virtual bool setSwapInterval(u8 interval);

    EGLDisplay display() const { return m_display; }
    EGLConfig config() const { return m_config; }
    EGLSurface surface() const { return m_surface; }

    EglSurface(const EglSurface&) = delete;
    EglSurface& operator=(const EglSurface&) = delete;

protected:
    EglSurface(EGLDisplay display, EGLConfig config, EGLSurface surface)
        : m_display(display), m_config(config), m_surface(surface) {}

    EGLDisplay m_display;
    EGLConfig m_config;
    EGLSurface m_surface;
};

// The draw surface current on the calling thread; the host owns it.
class EglWindowSurface : public EglSurface {
public:
    // Null without a current display or draw surface, or when its
    // configuration cannot be found.
    static EglWindowSurface* createCurrent();

private:
    using EglSurface::EglSurface;
};

// An off-screen surface the engine owns; destroyed with the wrapper.
class EglPbufferSurface : public EglSurface {
public:
    ~EglPbufferSurface() override;
    static EglPbufferSurface* create(EGLDisplay display, EGLConfig config, u32 width, u32 height);
    // On like's display, with its configuration.
    static EglPbufferSurface* createLike(const EglSurface* like, u32 width, u32 height);

private:
    using EglSurface::EglSurface;
};

class EglContext {
public:
    virtual ~EglContext() = default;
    // Current on the calling thread with the surface as draw and read surface.
    virtual bool makeCurrent();
    // Leaves the calling thread without a context, through this context's
    // display (EGL refuses a release without one).
    virtual void releaseCurrent();
    // A new engine-owned context on the same surface, sharing objects with
    // this one when share is set; null when EGL refuses.
    virtual EglContext* createShared(bool share);
    // This context is the one current on the calling thread (asks EGL).
    virtual bool isCurrent() const;
    // The same through currentContext().
    bool isCurrentCached() const { return m_context != EGL_NO_CONTEXT && currentContext() == m_context; }

    EglSurface* surface() const { return m_surface; }
    EGLContext context() const { return m_context; }

    EglContext(const EglContext&) = delete;
    EglContext& operator=(const EglContext&) = delete;

protected:
    EglContext(EglSurface* surface, EGLContext context) : m_surface(surface), m_context(context) {}

    EglSurface* m_surface;
    EGLContext m_context;
};

// The context current when it was made; the host owns it.
class EglCurrentContext : public EglContext {
public:
    // Null without a surface or a current context.
    static EglCurrentContext* createCurrent(EglSurface* surface);

private:
    using EglContext::EglContext;
};

// A context the engine created (client version 2). The destructor releases
// it first only when it is current on the calling thread, so the host's
// context stays current on the render thread.
class EglOwnedContext : public EglContext {
public:
    ~EglOwnedContext() override;
    // Null without a surface or when EGL refuses the context.
    static EglOwnedContext* create(EglSurface* surface, const EglContext* shareWith);

private:
    using EglContext::EglContext;
};

} // namespace kelvo
