#include "engine/core/string.h"

#include <gtest/gtest.h>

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
                c = b;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(liveStringCount(), start);
}

} // namespace kelvo
