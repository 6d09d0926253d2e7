/*
 * Holds the table of GL and EGL entry points and fills its extension half by name. Loading asks
 * the current resolver for each extension entry, with eglGetProcAddress, itself taken from the
 * table, as the fallback. The resolver and the loaded flag are atomics, while the table entries
 * are plain pointers. A replacement resolver has to be set before load to affect the entries.
 */
#include "engine/render/gl_dispatch.h"

#include "platform/linux/android_log.h"

#include <atomic>

namespace kelvo {

// Constant-initialised: the linked entries are usable before any code runs.
GlDispatch g_gl;

namespace {

constexpr int kLogPriorityInfo = 4; // ANDROID_LOG_INFO
constexpr const char* kTag = "GLESExtLib";

std::atomic<GlProcResolver> s_resolver{nullptr};
std::atomic<bool> s_extLoaded{false};

// Null, which glGetString returns without a current context, is replaced because the result goes
// to a %s.
const char* glText(GLenum name) {
    const GLubyte* text = g_gl.glGetString(name);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

} // namespace

GlProc defaultGlProcResolver(const char* name) {
    return reinterpret_cast<GlProc>(g_gl.eglGetProcAddress(name));
}

void setGlProcResolver(GlProcResolver resolver) { s_resolver.store(resolver); }

GlProc resolveGlProc(const char* name) {
    // One load into a local, so the null test and the call see the same resolver even if another
    // thread replaces it in between.
    GlProcResolver resolver = s_resolver.load();
    return resolver != nullptr ? resolver(name) : defaultGlProcResolver(name);
}

bool GLESExtLib::load() {
    __android_log_print(kLogPriorityInfo, kTag, "Vendor: %s\n", glText(GL_VENDOR));
    __android_log_print(kLogPriorityInfo, kTag, "Renderer: %s\n", glText(GL_RENDERER));
    __android_log_print(kLogPriorityInfo, kTag, "Version: %s\n", glText(GL_VERSION));
#define KELVO_GLES_EXT_LOAD(name, type)                                                      \
    g_gl.name = reinterpret_cast<type>(resolveGlProc(#name));                                \
    if (g_gl.name == nullptr) {                                                              \
        __android_log_print(kLogPriorityInfo, kTag,                                          \
                            "The function '%s' is not supported by the OpenGL driver on this " \
                            "device\n",                                                      \
                            #name);                                                          \
    }
    KELVO_GLES_EXT_ENTRIES(KELVO_GLES_EXT_LOAD)
#undef KELVO_GLES_EXT_LOAD
    s_extLoaded.store(true);
    // A missing entry does not fail the load, so the result says nothing about which functions
    // exist.
    return true;
}

void GLESExtLib::unload() {
#define KELVO_GLES_EXT_CLEAR(name, type) g_gl.name = nullptr;
    KELVO_GLES_EXT_ENTRIES(KELVO_GLES_EXT_CLEAR)
#undef KELVO_GLES_EXT_CLEAR
    s_extLoaded.store(false);
}

bool GLESExtLib::isLoaded() { return s_extLoaded.load(); }

} // namespace kelvo
