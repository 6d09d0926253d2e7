/*
 * Drives the allocator that serves Lua through one function, where alloc(pointer, old size, new
 * size) allocates, resizes or, with new size 0, frees. Requests are rounded up to size classes,
 * and a header in front of each block names its class, so a freed block can go back to the list it
 * came from. Blocks come first from one preallocated table and then from the system. The plain
 * base allocator is checked at the end.
 */
#include "engine/lua/lua_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kelvo {
namespace {

// The header starts kHeaderSize bytes before the pointer Lua sees and holds the magic number, then
// the class. It is copied out with memcpy, which needs no cast to an u32 pointer.
u32 classOf(const void* p) {
    u32 header[2];
    std::memcpy(header, static_cast<const u8*>(p) - LBlockAllocator::kHeaderSize, sizeof header);
    EXPECT_EQ(header[0], LBlockAllocator::kMagic);
    return header[1];
}

TEST(LBlockAllocatorTest, PreallocatesTheTableInOneSystemBlock) {
    LBlockAllocator a;
    EXPECT_EQ(a.preallocatedBytes(), 13028960u);
    EXPECT_EQ(a.systemBlockCount(), 1u);
    EXPECT_EQ(a.freeCount(0), 29000u);
    EXPECT_EQ(a.freeCount(2), 30000u);
    EXPECT_EQ(a.freeCount(14), 1u);
    EXPECT_EQ(a.freeCount(15), 0u);
    EXPECT_EQ(a.getType()->name(), std::string("LBlockAllocator"));
    EXPECT_EQ(a.getType()->parent(), LAllocator::typeRecord());
    EXPECT_EQ(a.m_allocatedBytes + a.m_allocationCount + a.m_totalAllocationCount, 0u);
}

TEST(LBlockAllocatorTest, SizeClasses) {
    // Class c holds up to 32 << c bytes: 4096 is 32 << 7, so 4097 moves on to class 8, and 2^32 is
    // 32 << 27. The result 28 means no class fits. The sizes near the top of size_t would wrap to
    // something small if they were rounded up carelessly.
    const std::vector<std::pair<size_t, u32>> cases = {
        {1, 0}, {32, 0}, {33, 1}, {64, 1}, {65, 2}, {4096, 7}, {4097, 8},
        {size_t(1) << 32, 27}, {(size_t(1) << 32) + 1, 28}, {SIZE_MAX, 28}, {SIZE_MAX / 2 + 2, 28},
    };
    for (auto [n, c] : cases) {
        EXPECT_EQ(LBlockAllocator::sizeClass(n), c) << n;
    }
    LBlockAllocator a;
    void* one = a.alloc(nullptr, 0, 1);
    void* full = a.alloc(nullptr, 0, 32);
    void* over = a.alloc(nullptr, 0, 33);
    EXPECT_EQ(classOf(one), 0u);
    EXPECT_EQ(classOf(full), 0u);
    EXPECT_EQ(classOf(over), 1u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(one) % 16, 0u);
}

TEST(LBlockAllocatorTest, FreeThenAllocateGivesTheSameBlock) {
    LBlockAllocator a;
    void* p = a.alloc(nullptr, 0, 100);
    EXPECT_EQ(a.alloc(p, 100, 0), nullptr);
    // 100 and 120 bytes both belong to class 2, which covers 65 to 128, so the block freed last is
    // the one handed out.
    EXPECT_EQ(a.alloc(nullptr, 0, 120), p);
    EXPECT_EQ(a.alloc(nullptr, 0, 0), nullptr); // freeing nothing
}

TEST(LBlockAllocatorTest, GrowMovesAndShrinkStays) {
    LBlockAllocator a;
    u8* p = static_cast<u8*>(a.alloc(nullptr, 0, 40));
    for (u32 i = 0; i < 40; ++i) {
        p[i] = static_cast<u8>(i + 1);
    }
    u32 free64 = a.freeCount(1);
    // 40 and 50 bytes share class 1, yet growing still moves the data to a new block.
    u8* q = static_cast<u8*>(a.alloc(p, 40, 50));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    for (u32 i = 0; i < 40; ++i) {
        ASSERT_EQ(q[i], i + 1);
    }
    EXPECT_EQ(a.freeCount(1), free64); // one taken, the old one back
    EXPECT_EQ(a.alloc(nullptr, 0, 64), p);
    // Shrinking keeps the block although 10 bytes alone would fit class 0.
    EXPECT_EQ(a.alloc(q, 50, 10), q);
    EXPECT_EQ(q[9], 10);
}

TEST(LBlockAllocatorTest, BeyondThePreallocatedBlocksComesFromTheSystem) {
    LBlockAllocator a;
    std::vector<void*> taken;
    // 29000 is the whole preallocated stock of class 0, so the next request has to go to the
    // system.
    for (u32 i = 0; i < 29000; ++i) {
        taken.push_back(a.alloc(nullptr, 0, 32));
        ASSERT_TRUE(a.isPreallocated(taken.back()));
    }
    void* extra = a.alloc(nullptr, 0, 32);
    EXPECT_FALSE(a.isPreallocated(extra));
    EXPECT_EQ(classOf(extra), 0u);
    EXPECT_EQ(a.systemBlockCount(), 2u);
    // Freed, it joins the class like any other block.
    a.alloc(extra, 32, 0);
    EXPECT_EQ(a.alloc(nullptr, 0, 20), extra);
}

TEST(LBlockAllocatorTest, RequestsNoClassHoldsGiveNullAndKeepTheBlock) {
    LBlockAllocator a(nullptr);
    EXPECT_EQ(a.preallocatedBytes(), 0u);
    EXPECT_EQ(a.alloc(nullptr, 0, (size_t(1) << 32) + 1), nullptr);
    EXPECT_EQ(a.alloc(nullptr, 0, SIZE_MAX), nullptr);
    u8* p = static_cast<u8*>(a.alloc(nullptr, 0, 8));
    ASSERT_NE(p, nullptr);
    p[0] = 42;
    // A refused resize must return null and leave the old block and its contents alone, which is
    // what Lua expects of its allocator. Adding a header to this size would overflow.
    EXPECT_EQ(a.alloc(p, 8, SIZE_MAX - 4), nullptr);
    EXPECT_EQ(p[0], 42); // still ours
    EXPECT_EQ(a.systemBlockCount(), 1u);
    a.alloc(p, 8, 0);
}

TEST(LAllocatorTest, UsesTheSystemAllocator) {
    LAllocator a;
    char* p = static_cast<char*>(a.alloc(nullptr, 0, 10));
    ASSERT_NE(p, nullptr);
    // The ten bytes include the terminating zero, so the text can be compared as a string after
    // the move.
    std::memcpy(p, "abcdefghi", 10);
    p = static_cast<char*>(a.alloc(p, 10, 1000));
    EXPECT_STREQ(p, "abcdefghi");
    EXPECT_EQ(a.alloc(p, 1000, 0), nullptr);
    EXPECT_EQ(a.getType()->name(), std::string("LAllocator"));
    EXPECT_EQ(a.getType()->parent(), nullptr);
}

} // namespace
} // namespace kelvo
