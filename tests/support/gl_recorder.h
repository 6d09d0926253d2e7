#pragma once
// Counts the engine's GL and EGL calls: while alive, every non-null entry of
// the dispatch table is wrapped by a counter that forwards to the entry it
// replaced. Fakes installed on top (g_gl.glGetString = ...) forward to
// original(), which is not counted. Destruction restores the table as it
// was.

#include "engine/render/gl_dispatch.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kelvo::test {

class GlCallRecorder {
public:
    GlCallRecorder();
    ~GlCallRecorder();
    GlCallRecorder(const GlCallRecorder&) = delete;
    GlCallRecorder& operator=(const GlCallRecorder&) = delete;

    // Calls of one entry, and of all, since the last clear.
    unsigned count(const char* name) const;
    unsigned total() const;
    // Entry names in call order.
    std::vector<std::string> calls() const;
    void clear();
    // Counting can pause (calls still forward).
    void setRecording(bool on);

    // The table as it was before the counters went in.
    const GlDispatch& original() const { return m_original; }

    // Called by the counters.
    static void note(const char* name);

private:
    GlDispatch m_original;
    mutable std::mutex m_mutex;
    std::map<std::string, unsigned> m_counts;
    std::vector<std::string> m_calls;
    unsigned m_total = 0;
    bool m_recording = true;
};

// The recorder that is alive, or null.
GlCallRecorder* activeGlRecorder();
// The table without counters, for fakes to forward to: the live recorder's
// original, or the table itself when none is alive.
const GlDispatch& activeGlOriginal();

} // namespace kelvo::test
