/*
 * Wraps the loaded entries of the GL dispatch table in counting functions and puts the table back
 * afterwards. The constructor copies the table and then swaps each loaded entry for a Counter's
 * call, which reports its name to note and forwards to the replaced entry. note finds the live
 * recorder through one atomic pointer, and a mutex guards that recorder's tallies.
 */
#include "support/gl_recorder.h"

#include <atomic>

namespace kelvo::test {

namespace {

std::atomic<GlCallRecorder*> s_active{nullptr};

// A table entry is a plain function pointer and cannot carry state, so the member pointer is a
// template argument: two entries of the same signature still get their own s_next and s_name.
template <auto Member, typename F>
struct Counter;

template <auto Member, typename R, typename... A>
struct Counter<Member, R (*)(A...)> {
    static inline R (*s_next)(A...) = nullptr;
    static inline const char* s_name = nullptr;

    static R call(A... args) {
        GlCallRecorder::note(s_name);
        return s_next(args...);
    }

    static void install(const char* name) {
        if (g_gl.*Member == nullptr) {
            return; // an entry that is not loaded stays absent
        }
        s_name = name;
        // The target is kept before the entry is replaced, or call would forward to itself.
        s_next = g_gl.*Member;
        g_gl.*Member = &call;
    }
};

} // namespace

GlCallRecorder::GlCallRecorder() : m_original(g_gl) {
#define KELVO_RECORD_CORE(name) Counter<&GlDispatch::name, decltype(GlDispatch::name)>::install(#name);
#define KELVO_RECORD_EXT(name, type) Counter<&GlDispatch::name, type>::install(#name);
    KELVO_GL_CORE_ENTRIES(KELVO_RECORD_CORE)
    KELVO_EGL_ENTRIES(KELVO_RECORD_CORE)
    KELVO_GLES_EXT_ENTRIES(KELVO_RECORD_EXT)
#undef KELVO_RECORD_CORE
#undef KELVO_RECORD_EXT
    s_active.store(this);
}

GlCallRecorder::~GlCallRecorder() {
    // A counter pointer copied out of the table earlier still works after this: note returns at
    // once and s_next still forwards.
    s_active.store(nullptr);
    g_gl = m_original;
}

void GlCallRecorder::note(const char* name) {
    GlCallRecorder* self = s_active.load();
    if (self == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(self->m_mutex);
    if (!self->m_recording) {
        return;
    }
    ++self->m_counts[name];
    // Names are added under the same lock as the counts, so calls, count and total agree.
    self->m_calls.push_back(name);
    ++self->m_total;
}

unsigned GlCallRecorder::count(const char* name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_counts.find(name);
    return it != m_counts.end() ? it->second : 0;
}

unsigned GlCallRecorder::total() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_total;
}

std::vector<std::string> GlCallRecorder::calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

void GlCallRecorder::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_counts.clear();
    m_calls.clear();
    m_total = 0;
}

void GlCallRecorder::setRecording(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recording = on;
}

GlCallRecorder* activeGlRecorder() { return s_active.load(); }

const GlDispatch& activeGlOriginal() {
    GlCallRecorder* recorder = s_active.load();
    return recorder != nullptr ? recorder->original() : g_gl;
}

} // namespace kelvo::test
