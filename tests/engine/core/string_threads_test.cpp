/*
 * Runs string code on eight threads at once and checks the results after joining them. One test
 * creates, copies, formats and destroys strings, then expects the live count back at its start
 * value; the other expects the millisecond formatter's text to survive what other threads format
 * meanwhile.
 */
#include "engine/core/string.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace kelvo {

TEST(StringThreads, LiveCountEndsWhereItStarted) {
    constexpr int kThreads = 8;
    constexpr int kStringsPerThread = 100000;
    i32 start = liveStringCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kStringsPerThread; ++i) {
                String a("thread");
                String b(a);
                b.format("%d:%d", t, i);
                String c(static_cast<const char*>(nullptr));
                // This assignment goes to a string built from null. The three strings die at the
                // end of the pass, so a count that isn't atomic would drift over 800,000 passes.
                c = b;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(liveStringCount(), start);
}

TEST(StringThreads, FormatMillisecondsKeepsOneBufferPerThread) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::vector<int> mismatches(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &mismatches] {
            char expected[32];
            for (u32 i = 0; i < 2000; ++i) {
                // For t = 3 and i = 1999 this is 3000 + 999 = 3999, so the text is 00:00:03:999.
                u32 ms = static_cast<u32>(t) * 1000u + (i % 1000u);
                std::snprintf(expected, sizeof(expected), "00:00:%02u:%03u", ms / 1000u, ms % 1000u);
                if (std::strcmp(formatMilliseconds(ms), expected) != 0) {
                    // Each thread writes its own element, so no lock is needed.
                    ++mismatches[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(mismatches[t], 0) << t;
    }
}

} // namespace kelvo
