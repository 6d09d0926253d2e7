#include "engine/core/math.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

// The noise tables are built on first use; several threads may make that first use at once.
TEST(MathNoiseThreads, FirstUseFromManyThreads) {
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::vector<f32> results(kThreads, 0.0f);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            results[i] = ValueNoise::sample(1.0f, 1.0f, 1.0f);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (f32 r : results) {
        EXPECT_FLOAT_EQ(r, 135.0f / 255.0f);
    }
}

} // namespace
} // namespace kelvo
