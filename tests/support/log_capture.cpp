/*
 * Hooks the log layer for the object's lifetime and appends each line to a list; one mutex guards
 * the list, so threads may log while the test reads.
 */
#include "support/log_capture.h"

#include "platform/linux/android_log.h"

namespace kelvo::test {

LogCapture::LogCapture() {
    setAndroidLogHook(&LogCapture::hook, this);
}

LogCapture::~LogCapture() {
    // This sets no hook at all rather than an earlier one, so captures must not overlap.
    setAndroidLogHook(nullptr, nullptr);
}

void LogCapture::hook(void* user, int prio, const char* tag, const char* text) {
    LogCapture* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> hold(self->m_mutex);
    self->m_lines.push_back(CapturedLine{prio, tag, text});
}

std::vector<CapturedLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    // The copy is made under the lock, so the caller can walk it while logging goes on.
    return m_lines;
}

size_t LogCapture::count() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_lines.size();
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_lines.clear();
}

size_t LogCapture::countContaining(const std::string& part) const {
    std::lock_guard<std::mutex> hold(m_mutex);
    size_t n = 0;
    for (const CapturedLine& line : m_lines) {
        if (line.text.find(part) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

} // namespace kelvo::test
