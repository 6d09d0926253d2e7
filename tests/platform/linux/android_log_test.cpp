/*
 * Checks the Linux version of Android's log calls by looking at what really reaches standard
 * error. captureStderr swaps the process's error descriptor for a temporary file while a callable
 * runs, and the tests compare the text it returns. A LogCapture object diverts lines into memory
 * for as long as it lives, so the last test nests one inside captureStderr to show that nothing
 * gets through, then logs again after its scope has ended.
 */
#include "platform/linux/android_log.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

namespace kelvo {
namespace {

// Runs body with standard error sent to a temporary file; returns what
// reached it.
template <typename Body>
std::string captureStderr(Body body) {
    // Text buffered earlier must go to the real standard error, not into the capture.
    std::fflush(stderr);
    FILE* sink = std::tmpfile();
    int saved = dup(STDERR_FILENO);
    dup2(fileno(sink), STDERR_FILENO);
    body();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    // The redirected descriptor shares its file offset with the sink, so after the writes it
    // stands at the end.
    std::rewind(sink);
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), sink)) > 0) {
        out.append(buffer, n);
    }
    std::fclose(sink);
    return out;
}

TEST(AndroidLog, WritesOneTaggedLinePerCallToStandardError) {
    struct Case {
        const char* tag;
        const char* text;
        const char* expected;
    };
    // Write takes plain text, so percent signs stay as they are; a null tag or text counts as
    // empty.
    const Case cases[] = {
        {"KELVO", "hello", "KELVO: hello\n"},
        {"KELVO", "ends in a newline\n", "KELVO: ends in a newline\n"},
        {"other", "", "other: \n"},
        {"KELVO", "100% %s %d", "KELVO: 100% %s %d\n"},
        {nullptr, nullptr, ": \n"},
    };
    for (const Case& c : cases) {
        std::string out = captureStderr([&] { __android_log_write(ANDROID_LOG_DEBUG, c.tag, c.text); });
        EXPECT_EQ(out, c.expected) << "text: " << (c.text ? c.text : "(null)");
    }
}

TEST(AndroidLog, PrintFormatsAnyLength) {
    std::string out = captureStderr([] { __android_log_print(ANDROID_LOG_WARN, "KELVO", "%d%% of %s", 50, "it"); });
    EXPECT_EQ(out, "KELVO: 50% of it\n");

    // The whole line is 5010 bytes, more than the 4096-byte buffer in captureStderr, so it is also
    // read back in more than one piece.
    std::string longText(5000, 'x');
    out = captureStderr([&] { __android_log_print(ANDROID_LOG_ERROR, "KELVO", "<%s>", longText.c_str()); });
    EXPECT_EQ(out, "KELVO: <" + longText + ">\n");
}

TEST(AndroidLog, CaptureHookReceivesEachLineInsteadOfStandardError) {
    std::string out = captureStderr([] {
        test::LogCapture capture;
        __android_log_write(ANDROID_LOG_DEBUG, "KELVO", "debug");
        __android_log_write(ANDROID_LOG_WARN, "KELVO", "warn\n");
        __android_log_print(ANDROID_LOG_ERROR, "T", "error %d", 6);
        std::vector<test::CapturedLine> lines = capture.lines();
        // A failure here leaves the lambda alone, which still destroys the capture and restores
        // standard error.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0].priority, 3);
        EXPECT_EQ(lines[0].tag, "KELVO");
        EXPECT_EQ(lines[0].text, "debug");
        EXPECT_EQ(lines[1].priority, 5);
        EXPECT_EQ(lines[1].text, "warn\n"); // as given: the newline is stderr's business
        EXPECT_EQ(lines[2].priority, 6);
        EXPECT_EQ(lines[2].tag, "T");
        EXPECT_EQ(lines[2].text, "error 6");
    });
    EXPECT_EQ(out, "");
    // Removing the hook restores standard error.
    out = captureStderr([] { __android_log_write(ANDROID_LOG_DEBUG, "KELVO", "back"); });
    EXPECT_EQ(out, "KELVO: back\n");
}

} // namespace
} // namespace kelvo
