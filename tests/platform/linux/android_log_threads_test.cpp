/*
 * Eight threads log through __android_log_print at the same time while a capture collects the
 * output. Once they are joined, each captured line is parsed back to show that none was lost, torn
 * or reordered within its thread.
 */
#include "platform/linux/android_log.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

TEST(AndroidLogThreads, ConcurrentWritersDeliverWholeLines) {
    test::LogCapture capture;
    const int kThreads = 8;
    const int kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                __android_log_print(ANDROID_LOG_DEBUG, "KELVO", "thread %d line %d", t, i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<test::CapturedLine> lines = capture.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // Each thread's lines arrive whole and in its own order.
    std::vector<int> next(kThreads, 0);
    for (const test::CapturedLine& line : lines) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(line.text.c_str(), "thread %d line %d", &t, &i), 2) << line.text;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        // next[t] is the line number due from thread t. Lines of different threads may interleave
        // freely, so only the order within one thread counts.
        EXPECT_EQ(i, next[t]++);
    }
}

} // namespace
} // namespace kelvo
