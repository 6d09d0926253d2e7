// The command arena, the sort key, the radix sort and the walk over the
// sorted groups (executors stubbed here; the real ones in render_frame_test).

#include "engine/render/render_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace kelvo {
namespace {

// An allocation needs size + used + alignment within the capacity; a growing buffer otherwise
// takes the next power of two, at least 32. With 63 bytes used of 64, one more needs 1 + 63 + 1 =
// 65 and doubles the buffer to 128.
TEST(ByteBuffer, GrowsToPowersOfTwoFromThirtyTwo) {
    ByteBuffer empty;
    ASSERT_NE(empty.allocate(4, 1), nullptr);
    EXPECT_EQ(empty.capacity(), 32u);
    EXPECT_EQ(empty.used(), 4u);
    ByteBuffer exact;
    ASSERT_NE(exact.allocate(63, 1), nullptr) << "need 63 + 0 + 1 = 64";
    EXPECT_EQ(exact.capacity(), 64u);
    ASSERT_NE(exact.allocate(1, 1), nullptr);
    EXPECT_EQ(exact.capacity(), 128u) << "the alignment is always reserved";
    EXPECT_EQ(exact.data()[exact.capacity()], 0) << "the byte past the capacity";
}

TEST(ByteBuffer, AlignmentIsOfTheAbsoluteAddress) {
    ByteBuffer arena;
    for (u32 size : {1u, 3u, 5u, 2u, 7u}) {
        ASSERT_NE(arena.allocate(size, 1), nullptr);
        u8* p = arena.allocate(4, 4);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4, 0u) << size;
        EXPECT_EQ(arena.data()[arena.capacity()], 0);
    }
}

// Fixed storage belongs to the caller and cannot grow. The arena writes a byte at index 16, so a
// capacity of 16 needs 17 bytes of storage.
TEST(ByteBuffer, AFullFixedArenaOrOneWithoutStorageGivesNothing) {
    u8 storage[17] = {};
    storage[16] = 0xEE;
    ByteBuffer fixed(storage, 16, false);
    EXPECT_EQ(storage[16], 0) << "the byte past the capacity is 0";
    ASSERT_NE(fixed.allocate(12, 1), nullptr);
    EXPECT_EQ(fixed.allocate(8, 1), nullptr) << "8 + 12 + 1 > 16";
    const u32 used = fixed.used();
    // Bytes 12 to 15 are still free, yet even at alignment 1 the sum is 4 + 12 + 1 = 17, over 16.
    fixed.pushU32(0xAABBCCDDu);
    EXPECT_EQ(fixed.used(), used);
    EXPECT_EQ(storage[12], 0) << "nothing written";
    ByteBuffer none(nullptr, 64, false);
    EXPECT_EQ(none.allocate(1, 1), nullptr);
    none.pushU32(1);
    EXPECT_EQ(none.used(), 0u);
    // Zero-filling storage clears every allocation.
    u8 dirty[33];
    std::fill(dirty, dirty + 33, 0x5A);
    ByteBuffer zeroed(dirty, 32, true);
    u8* p = zeroed.allocate(8, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::count(p, p + 8, 0), 8);
}

// A command is an 8-byte header, type then payload size, with its payload right behind. From
// offset 4 the second header lands at 4 + 8 + 24 = 36 and its payload at 44.
TEST(RenderCommandRecorder, CommandsFollowEachOtherWithTheirHeaders) {
    ByteBuffer arena;
    arena.allocate(4, 1); // something recorded earlier
    RenderCommandRecorder recorder(&arena);
    EXPECT_EQ(recorder.firstOffset(), 4u);
    u8* a = recorder.add(RC_DRAW, 24);
    ASSERT_NE(a, nullptr);
    u8* b = recorder.add(RC_PROJECTOR_OBJECT, 64);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(recorder.commandCount(), 2u);
    // Taken after both adds, since growing may move the storage: the 36 bytes used after the first
    // command already exceed the initial 32.
    const u8* base = arena.data();
    u32 words[2];
    std::memcpy(words, base + 4, 8);
    EXPECT_EQ(words[0], static_cast<u32>(RC_DRAW));
    EXPECT_EQ(words[1], 24u);
    std::memcpy(words, base + 4 + 8 + 24, 8);
    EXPECT_EQ(words[0], static_cast<u32>(RC_PROJECTOR_OBJECT));
    EXPECT_EQ(words[1], 64u);
    EXPECT_EQ(b - base, 4 + 8 + 24 + 8);
    EXPECT_EQ(recorder.add(RC_DRAW, 6), nullptr) << "payloads are whole words";
    // A fixed arena that cannot take the payload keeps no half command.
    u8 storage[33] = {};
    ByteBuffer fixed(storage, 32, false);
    RenderCommandRecorder small(&fixed);
    // The 8-byte header alone would fit. Left behind without its payload, it would mislead the
    // walk in execute.
    EXPECT_EQ(small.add(RC_PROJECTOR_OBJECT, 64), nullptr);
    EXPECT_EQ(fixed.used(), 0u);
    EXPECT_EQ(small.commandCount(), 0u);
}

// The group fills bits 31 to 38, just below the layer in bits 39 to 46.
u32 groupOf(u64 key) { return static_cast<u32>((key >> 31) & 0xFF); }

// Smaller keys run first. Depth raises an opaque key, so near surfaces can hide far ones early,
// and lowers a translucent key, so blending goes over what lies behind.
TEST(RenderQueueKey, OrdersOpaqueFrontToBackAndTranslucentBackToFront) {
    const u64 near = RenderQueue::makeSortKey(3, 0, 1000, 5, 0.1f);
    const u64 far = RenderQueue::makeSortKey(3, 0, 1000, 5, 0.9f);
    EXPECT_LT(near, far);
    const u64 clearNear = RenderQueue::makeSortKey(3, 1, 1000, 5, 0.1f);
    const u64 clearFar = RenderQueue::makeSortKey(3, 1, 1000, 5, 0.9f);
    EXPECT_GT(clearNear, clearFar);
    // Every translucent key after every opaque key of its group and layer.
    for (f32 d : {0.0f, 0.5f, 1.0f}) {
        for (u32 m : {0u, 12345u, 0xFFFFFFFFu}) {
            // Depth 1 and material 0 give the lowest translucent key, which must still beat the
            // opaque key with the largest material and depth. The next check guards the border to
            // group 4: the flag weighs more than material and depth but less than the group.
            EXPECT_GT(RenderQueue::makeSortKey(3, 1, 0, 5, 1.0f), RenderQueue::makeSortKey(3, 0, m, 5, d));
            EXPECT_LT(RenderQueue::makeSortKey(3, 1, m, 5, d), RenderQueue::makeSortKey(4, 0, 0, 5, 0.0f));
        }
    }
    // Opaque draws of one material stay together, ordered by depth.
    EXPECT_LT(RenderQueue::makeSortKey(3, 0, 0, 5, 1.0f), RenderQueue::makeSortKey(3, 0, 0x10000000u, 5, 0.0f));
    // 300 is clamped to 255; keeping just its low eight bits would give 44 and move the group
    // forward.
    EXPECT_EQ(groupOf(RenderQueue::makeSortKey(300, 0, 0, 0, 0.0f)), 255u);
    EXPECT_EQ((RenderQueue::makeSortKey(0, 0, 0, 200, 0.0f) >> 39) & 0xFF, 200u);
    EXPECT_EQ(RenderQueue::makeSortKey(0, 0, 0, 0, 0.0f) >> 47, 0u);
    EXPECT_EQ(RenderQueue::makeSortKey(255, 1, 0xFFFFFFFFu, 255, 1.0f) >> 47, 0u);
}

// NaN fails ordered comparisons, so a plain pair of limit checks can let it through, and
// converting it to an integer is undefined in C++. Here NaN of either sign counts as depth 0. Both
// flags are tried because a translucent key holds the depth reversed.
TEST(RenderQueueKey, DepthsOutsideTheRangeAndNoNumberAreClamped) {
    struct Case {
        f32 depth;
        f32 like;
    };
    const Case cases[] = {{-0.5f, 0.0f},           {7.0f, 1.0f},           {std::nanf(""), 0.0f},
                          {-std::nanf(""), 0.0f},  {INFINITY, 1.0f},       {-INFINITY, 0.0f}};
    for (const Case& c : cases) {
        for (u8 translucent : {0, 1}) {
            EXPECT_EQ(RenderQueue::makeSortKey(2, translucent, 77, 1, c.depth),
                      RenderQueue::makeSortKey(2, translucent, 77, 1, c.like))
                << c.depth << " " << int(translucent);
        }
    }
}

// Submits one group per key and returns the entries the queue should hold, in submission order. A
// group takes 8 + 24 = 32 bytes, so firstOffset runs 0, 32, 64 and tells equal keys apart.
std::vector<RenderQueue::Entry> submitKeys(RenderQueue* queue, const std::vector<u64>& keys) {
    std::vector<RenderQueue::Entry> submitted;
    RenderCommandRecorder recorder(&queue->arena());
    for (u64 key : keys) {
        recorder.add(RC_DRAW, 24);
        // Filled before submit, which starts the recorder on a new group and so changes its offset
        // and count.
        RenderQueue::Entry e;
        e.key = key;
        e.firstOffset = recorder.firstOffset();
        e.commandCount = recorder.commandCount();
        submitted.push_back(e);
        queue->submit(key, recorder);
    }
    return submitted;
}

TEST(RenderQueueSort, EqualsAStableSortOfTheSameEntries) {
    std::mt19937_64 random(29);
    for (u32 n : {0u, 1u, 2u, 1000u, 100000u}) {
        SCOPED_TRACE(n);
        RenderQueue queue(nullptr);
        std::vector<u64> keys(n);
        for (u64& key : keys) {
            // Few distinct low digits as well, so that equal keys occur.
            key = (random() & 0x7FFFFFFFFFFFull) | (random() % 3 == 0 ? 0 : (random() << 47));
            // About a quarter of the keys keep just their low byte. Of 100000 entries that is some
            // 25000 over 256 values, near 100 of each, so a sort that is not stable shows up in
            // firstOffset.
            if (random() % 4 == 0) {
                key &= 0xFF;
            }
        }
        std::vector<RenderQueue::Entry> expected = submitKeys(&queue, keys);
        std::stable_sort(expected.begin(), expected.end(),
                         [](const RenderQueue::Entry& a, const RenderQueue::Entry& b) { return a.key < b.key; });
        queue.sort();
        ASSERT_EQ(queue.sortedCount(), n);
        for (u32 i = 0; i < n; ++i) {
            ASSERT_EQ(queue.sortedEntry(i).key, expected[i].key) << i;
            ASSERT_EQ(queue.sortedEntry(i).firstOffset, expected[i].firstOffset) << i;
        }
        queue.execute();
        EXPECT_EQ(queue.executedCount(), n);
    }
}

// recordPayload is a plain function and cannot capture, so it reaches the running test's local
// vector through this pointer. A test sets it before execute and resets it before the vector is
// gone.
std::vector<u32>* s_seen = nullptr;

void recordPayload(RenderQueue&, u8* payload, u32 size) {
    u32 word = 0;
    if (size >= 4) {
        std::memcpy(&word, payload, 4);
    }
    s_seen->push_back(word);
}

// Records n commands of type RC_TWO_VEC2 carrying first, first + 1 ...
void recordGroup(RenderCommandRecorder* recorder, u32 first, u32 n) {
    for (u32 i = 0; i < n; ++i) {
        // location is the first word of the payload, the one recordPayload reads, so the numbers
        // seen identify the commands.
        TwoVec2Command c{};
        c.location = static_cast<i32>(first + i);
        recorder->record(RC_TWO_VEC2, c);
    }
}

// One recorder serves three groups: submit closes the current group, and the next record opens
// another behind it in the arena. The commands 30 to 32 are submitted first but have the higher
// group, so they run last.
TEST(RenderQueueExecute, WalksEveryCommandOfEveryGroupInKeyOrder) {
    std::vector<u32> seen;
    s_seen = &seen;
    RenderQueue queue(nullptr);
    for (u32 type = 0; type < RC_TYPE_COUNT; ++type) {
        queue.setExecutor(type, recordPayload);
    }
    RenderCommandRecorder recorder(&queue.arena());
    recordGroup(&recorder, 30, 3);
    queue.submit(RenderQueue::makeSortKey(1, 0, 0, 0, 0.5f), recorder);
    recordGroup(&recorder, 10, 2);
    queue.submit(RenderQueue::makeSortKey(0, 0, 0, 0, 0.5f), recorder);
    recordGroup(&recorder, 20, 1);
    queue.submit(RenderQueue::makeSortKey(0, 0, 0, 0, 0.5f), recorder); // equal key: after the one before
    queue.sort();
    queue.execute();
    EXPECT_EQ(seen, (std::vector<u32>{10, 11, 20, 30, 31, 32}));
    EXPECT_EQ(queue.executedCount(), 6u);
    // Executing again walks the same commands; clear empties everything.
    seen.clear();
    queue.execute();
    EXPECT_EQ(seen.size(), 6u);
    queue.clear();
    EXPECT_EQ(queue.arena().used(), 0u);
    seen.clear();
    queue.sort();
    queue.execute();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(queue.executedCount(), 0u);
    s_seen = nullptr;
}

// Both limits belong to the range, so groups 2 and 3 stay. The others are dropped in submit,
// before any sort, which is why the filter is set first. A dropped group must still restart the
// recorder, or the commands of groups 0 and 1 would run as part of group 2.
TEST(RenderQueueExecute, TheGroupFilterDropsWholeGroupsThatNeverRun) {
    std::vector<u32> seen;
    s_seen = &seen;
    RenderQueue queue(nullptr);
    queue.setExecutor(RC_TWO_VEC2, recordPayload);
    queue.setGroupFilter(2, 3);
    RenderCommandRecorder recorder(&queue.arena());
    for (u32 group = 0; group < 6; ++group) {
        recordGroup(&recorder, group * 10, 2);
        queue.submit(RenderQueue::makeSortKey(group, 0, 0, 0, 0.0f), recorder);
    }
    EXPECT_EQ(queue.entryCount(), 2u);
    queue.sort();
    queue.execute();
    EXPECT_EQ(seen, (std::vector<u32>{20, 21, 30, 31}));
    s_seen = nullptr;
}

} // namespace
} // namespace kelvo
