#pragma once
// Captures every line of the Android log layer while alive (in place of
// standard error), with its priority and tag.

#include <mutex>
#include <string>
#include <vector>

namespace kelvo::test {

struct CapturedLine {
    int priority = 0;
    std::string tag;
    std::string text;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> lines() const;
    size_t count() const;
    void clear();
    // Lines whose text contains part.
    size_t countContaining(const std::string& part) const;

private:
    static void hook(void* user, int prio, const char* tag, const char* text);

    mutable std::mutex m_mutex;
    std::vector<CapturedLine> m_lines;
};

} // namespace kelvo::test
