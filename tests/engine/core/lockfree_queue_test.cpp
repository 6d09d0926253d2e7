/*
 * Follows the queue's nodes from a single thread through its counters, and checks when stored
 * values are released. A push takes a node from the cache, or allocates one when the cache is
 * empty. A pop only leaves its node behind as spent; the next push collects the spent nodes, so it
 * is the pushing side that refills the cache and frees the surplus.
 */
#include "engine/core/lockfree_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kelvo {
namespace {

TEST(LockFreeQueue, RecyclesNodesThroughItsCache) {
    LockFreeQueue<u32> queue;
    EXPECT_EQ(queue.cacheCount(), 128u);

    for (u32 i = 0; i < 200; ++i) {
        queue.push(i);
    }
    EXPECT_EQ(queue.nodesTakenFromCache(), 128u);
    // The cache covers the first 128 of 200 pushes, and the other 72 are allocated.
    EXPECT_EQ(queue.nodesAllocated(), 72u);
    EXPECT_EQ(queue.cacheCount(), 0u);
    EXPECT_EQ(queue.count(), 200u);

    u32 value = 0;
    for (u32 i = 0; i < 200; ++i) {
        ASSERT_TRUE(queue.pop(&value));
        ASSERT_EQ(value, i);
    }
    EXPECT_FALSE(queue.pop(&value));
    EXPECT_EQ(queue.nodesFreed(), 0u) << "popping frees nothing; the producer recycles";

    // The 200 spent nodes: 128 back to the cache, 72 freed, one taken again.
    queue.push(1000);
    EXPECT_EQ(queue.nodesFreed(), 72u);
    EXPECT_EQ(queue.cacheCount(), 127u);
    EXPECT_EQ(queue.nodesTakenFromCache(), 129u);
    EXPECT_EQ(queue.nodesAllocated(), 72u);

    // Steady traffic allocates nothing.
    for (u32 i = 0; i < 10000; ++i) {
        // The 1000 from above is still queued, so each pop returns the value pushed one round
        // earlier. Every push reuses the node spent by the previous pop.
        queue.push(i);
        ASSERT_TRUE(queue.pop(&value));
    }
    EXPECT_EQ(queue.nodesAllocated(), 72u);
    EXPECT_EQ(queue.nodesFreed(), 72u);
}

TEST(LockFreeQueue, PeekPopAndAnEmptyCache) {
    // With false the cache starts empty, so both pushes below have to allocate.
    LockFreeQueue<std::string> queue(false);
    EXPECT_EQ(queue.cacheCount(), 0u);
    EXPECT_EQ(queue.peek(), nullptr);
    EXPECT_FALSE(queue.pop(nullptr));

    queue.push("a");
    queue.push("b");
    EXPECT_EQ(queue.nodesAllocated(), 2u);
    ASSERT_NE(queue.peek(), nullptr);
    EXPECT_EQ(*queue.peek(), "a");
    EXPECT_TRUE(queue.pop(nullptr)); // discards without copying
    std::string out;
    EXPECT_TRUE(queue.pop(&out));
    EXPECT_EQ(out, "b");
    EXPECT_TRUE(queue.isEmpty());
}

TEST(LockFreeQueue, PoppedValuesAreReleased) {
    // The node that becomes the divider keeps no copy of its value.
    std::shared_ptr<int> shared = std::make_shared<int>(5);
    {
        LockFreeQueue<std::shared_ptr<int>> queue;
        queue.push(shared);
        EXPECT_EQ(shared.use_count(), 2);
        std::shared_ptr<int> out;
        ASSERT_TRUE(queue.pop(&out));
        out.reset();
        // After the pop, out and shared hold the object. Resetting out leaves 1 only if the spent
        // node has let go of its copy.
        EXPECT_EQ(shared.use_count(), 1);
        queue.push(shared);
    } // destroy frees what is still queued
    EXPECT_EQ(shared.use_count(), 1);
}

} // namespace
} // namespace kelvo
