/*
 * One thread pushes 0 to 999999 while the test thread pops, so each value must equal the number of
 * pops before it.
 */
#include "engine/core/lockfree_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelvo {
namespace {

TEST(LockFreeQueueThreads, AMillionValuesArriveInOrder) {
    const u64 kValues = 1000000;
    LockFreeQueue<u64> queue;
    std::thread producer([&] {
        for (u64 i = 0; i < kValues; ++i) {
            queue.push(i);
        }
    });
    u64 expected = 0;
    u64 outOfOrder = 0;
    while (expected < kValues) {
        u64 value = 0;
        if (queue.pop(&value)) {
            // Mismatches are counted, not asserted: a fatal assertion would return with the
            // producer unjoined, and destroying a joinable std::thread ends the program.
            outOfOrder += value != expected ? 1 : 0;
            ++expected;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_FALSE(queue.pop(nullptr));
}

} // namespace
} // namespace kelvo
