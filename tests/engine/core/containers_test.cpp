/*
 * Pins down the storage rules of Array, the bucket layout and key rules of HashMap, and the fixed
 * answer of StringTable. Array tests build their input by pushing, so capacities follow from
 * doubling, and they compare data() before and after a call to tell whether the block moved.
 * HashMap tests choose keys by their remainder modulo the bucket count, which lets them place
 * several keys in one bucket and look inside it. Apart from the shared string table, each test
 * works on containers of its own.
 */
#include "engine/core/array.h"
#include "engine/core/hash.h"
#include "engine/core/hashmap.h"
#include "engine/core/string.h"
#include "engine/core/string_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvo {

namespace {
// Copies only the elements in use; slots between count and capacity have to be read through
// data().
template <typename T>
std::vector<T> contents(const Array<T>& a) {
    return std::vector<T>(a.begin(), a.end());
}
} // namespace

TEST(Array, CapacityDoublesFromOne) {
    Array<u32> a;
    std::vector<u32> capacities;
    for (u32 i = 0; i < 9; ++i) {
        a.pushBack(i);
        capacities.push_back(a.capacity());
    }
    // The block doubles only when a push finds it full, which happens at pushes 1, 2, 3, 5 and 9.
    EXPECT_EQ(capacities, (std::vector<u32>{1, 2, 4, 4, 8, 8, 8, 8, 16}));
    EXPECT_EQ(contents(a), (std::vector<u32>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Array, InsertAfterPlacesTheValueBehindIndex) {
    Array<u32> a;
    // On an empty array index 0 is accepted and the value becomes the first element, though there
    // is nothing to stand behind. Index 1 is refused below.
    EXPECT_TRUE(a.insertAfter(0, 10));
    a.pushBack(30);
    EXPECT_TRUE(a.insertAfter(0, 20)); // with growth
    EXPECT_TRUE(a.insertAfter(2, 40)); // without growth, at the end
    EXPECT_TRUE(a.insertAfter(0, 15)); // without growth, in the middle... after a grow
    EXPECT_EQ(contents(a), (std::vector<u32>{10, 15, 20, 30, 40}));
    // Five elements make 4 the last valid index, so an index equal to the count fails and changes
    // nothing.
    EXPECT_FALSE(a.insertAfter(5, 99));
    Array<u32> empty;
    EXPECT_FALSE(empty.insertAfter(1, 99));
    EXPECT_EQ(a.count(), 5u);
    EXPECT_EQ(empty.count(), 0u);
}

TEST(Array, PushingAnOwnElementCopiesItFirst) {
    Array<String> growing;
    growing.pushBack(String("first"));
    // The argument refers into the block that growth replaces, so its value has to be taken before
    // the old block goes.
    growing.pushBack(growing[0]); // grows 1 -> 2 while reading element 0
    EXPECT_STREQ(growing[1].text(), "first");

    Array<u32> shifting;
    for (u32 v : {1u, 2u, 3u}) {
        shifting.pushBack(v);
    }
    ASSERT_EQ(shifting.capacity(), 4u);
    // Shifting puts 2 into slot 2, where the argument points. Reading it only after the shift
    // would insert 2 and give 1 2 2 3.
    shifting.insertAfter(0, shifting[2]); // element 2 moves while inserting
    EXPECT_EQ(contents(shifting), (std::vector<u32>{1, 3, 2, 3}));
}

TEST(Array, CopyIsDeepAndReleaseEmpties) {
    Array<String> a;
    a.pushBack(String("x"));
    a.pushBack(String("y"));
    Array<String> b(a);
    // Changing b after the copy and still finding "x" in a shows that the strings were copied, not
    // shared.
    b[0].assign("changed");
    EXPECT_STREQ(a[0].text(), "x");
    EXPECT_STREQ(b[1].text(), "y");
    a = b;
    EXPECT_STREQ(a[0].text(), "changed");
    // Unlike resize(0), this gives the block back; the next push starts again from no capacity.
    a.release();
    EXPECT_EQ(a.count(), 0u);
    EXPECT_EQ(a.capacity(), 0u);
    EXPECT_EQ(a.data(), nullptr);
    a.pushBack(String("again"));
    EXPECT_EQ(a.count(), 1u);
}

TEST(Array, ArrayCopyHandlesOverlapBothWays) {
    u32 up[6] = {1, 2, 3, 4, 5, 6};
    // The destination lies above the source, so the copy has to run from the end. Going forwards
    // would spread the first value: 1 1 1 1 1 6.
    arrayCopy(up + 1, up, 4);
    EXPECT_EQ(std::vector<u32>(up, up + 6), (std::vector<u32>{1, 1, 2, 3, 4, 6}));
    u32 down[6] = {1, 2, 3, 4, 5, 6};
    // Here the copy has to run from the start. Going backwards would read slots already
    // overwritten and give 5 6 5 6 5 6.
    arrayCopy(down, down + 2, 4);
    EXPECT_EQ(std::vector<u32>(down, down + 6), (std::vector<u32>{3, 4, 5, 6, 5, 6}));
}


namespace {
// Pushes one value at a time, so three values end in a block of four and five in a block of eight.
// Tests that expect those capacities depend on this.
Array<u32> arrayOf(std::initializer_list<u32> values) {
    Array<u32> a;
    for (u32 v : values) {
        a.pushBack(v);
    }
    return a;
}
} // namespace

TEST(Array, RemovalsKeepTheBlockAndResetTheVacatedSlot) {
    struct Case {
        bool swap;
        u32 index;
        bool removed;
        std::vector<u32> after;
    };
    // Five elements in a block of eight: 10 20 30 40 50.
    const Case cases[] = {
        {false, 0, true, {20, 30, 40, 50}}, {false, 2, true, {10, 20, 40, 50}},
        {false, 4, true, {10, 20, 30, 40}}, {false, 5, false, {10, 20, 30, 40, 50}},
        {true, 0, true, {50, 20, 30, 40}},  {true, 2, true, {10, 20, 50, 40}},
        {true, 4, true, {10, 20, 30, 40}},  {true, 5, false, {10, 20, 30, 40, 50}},
        {true, 0xFFFFFFFFu, false, {10, 20, 30, 40, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.swap ? "removeSwap " : "removeAt ") << c.index);
        Array<u32> a = arrayOf({10, 20, 30, 40, 50});
        a.reserve(8);
        const u32* block = a.data();
        // removeAt closes the gap and keeps the order, while removeSwap moves the last element
        // into it: index 0 gives 50 20 30 40. The largest index is among the cases because a
        // bounds check that adds one to it would wrap to 0 and let it through.
        EXPECT_EQ(c.swap ? a.removeSwap(c.index) : a.removeAt(c.index), c.removed);
        EXPECT_EQ(contents(a), c.after);
        EXPECT_EQ(a.data(), block);
        EXPECT_EQ(a.capacity(), 8u);
        if (c.removed) {
            // Slot 4 is past the count now, so it is read through data().
            EXPECT_EQ(a.data()[4], 0u); // the vacated slot
        }
    }

    // Vacated slots of non-trivial elements are emptied, not left holding the value.
    for (bool swap : {false, true}) {
        Array<String> names;
        for (const char* n : {"a", "b", "c"}) {
            names.pushBack(String(n));
        }
        EXPECT_TRUE(swap ? names.removeSwap(0) : names.removeAt(0));
        EXPECT_EQ(names.count(), 2u);
        EXPECT_STREQ(names[0].text(), swap ? "c" : "b");
        EXPECT_STREQ(names[1].text(), swap ? "b" : "c");
        // A slot left with its old string would keep that text's memory alive until the slot was
        // used again.
        EXPECT_TRUE(names.data()[2].isEmpty());
    }

    Array<u32> empty;
    EXPECT_FALSE(empty.removeAt(0));
    EXPECT_FALSE(empty.removeSwap(0));
}

TEST(Array, ResizeValueInitialisesWhatComesIntoUse) {
    Array<u32> a = arrayOf({1, 2, 3});
    ASSERT_TRUE(a.resize(6)); // grows past the capacity of 4
    EXPECT_EQ(contents(a), (std::vector<u32>{1, 2, 3, 0, 0, 0}));
    EXPECT_GE(a.capacity(), 6u);

    const u32* block = a.data();
    u32 capacity = a.capacity();
    // Non-zero values everywhere, so that a slot not reset by the shrink or the later growth would
    // show.
    for (u32 i = 0; i < a.count(); ++i) {
        a[i] = 7;
    }
    ASSERT_TRUE(a.resize(2));
    EXPECT_EQ(contents(a), (std::vector<u32>{7, 7}));
    ASSERT_TRUE(a.resize(5)); // back within the capacity: the old 7s do not return
    EXPECT_EQ(contents(a), (std::vector<u32>{7, 7, 0, 0, 0}));
    EXPECT_EQ(a.data(), block);
    EXPECT_EQ(a.capacity(), capacity);

    Array<String> names;
    names.pushBack(String("kept"));
    names.pushBack(String("dropped"));
    ASSERT_TRUE(names.resize(1));
    ASSERT_TRUE(names.resize(3));
    EXPECT_STREQ(names[0].text(), "kept");
    EXPECT_TRUE(names[1].isEmpty());
    EXPECT_TRUE(names[2].isEmpty());

    // Resizing to nothing keeps the block, and its slots still hold constructed strings, which is
    // why slot 0 can be read afterwards.
    const String* names3 = names.data();
    ASSERT_TRUE(names.resize(0));
    EXPECT_EQ(names.count(), 0u);
    EXPECT_EQ(names.data(), names3);
    EXPECT_STREQ(names.data()[0].text(), "");
}

TEST(Array, CountsBeyondThirtyTwoBitsOfBytesAreRefused) {
    struct Case {
        const char* what;
        u32 n;
    };
    // u32 elements: 0x40000000 of them are 4 GiB, one byte past the limit.
    const Case cases[] = {{"just past", 0x40000000u}, {"largest count", 0xFFFFFFFFu}};
    // 0x40000000 elements of four bytes are 2^32 bytes, which is 0 in 32-bit arithmetic. The
    // refusal has to come before anything is touched: elements, block and capacity stay as they
    // were.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Array<u32> a = arrayOf({1, 2, 3});
        const u32* block = a.data();
        EXPECT_FALSE(a.resize(c.n));
        EXPECT_FALSE(a.reserve(c.n));
        EXPECT_EQ(contents(a), (std::vector<u32>{1, 2, 3}));
        EXPECT_EQ(a.data(), block);
        EXPECT_EQ(a.capacity(), 4u);
    }
    Array<u64> wide;
    EXPECT_FALSE(wide.reserve(0x20000000u)); // 8-byte elements reach the limit sooner
    EXPECT_EQ(wide.data(), nullptr);
    EXPECT_EQ(wide.capacity(), 0u);
}

TEST(Array, ReserveMakesRoomOnceAndKeepsTheElements) {
    struct Case {
        u32 n;
        u32 capacity;
        bool newBlock;
    };
    // Three elements in a block of four.
    const Case cases[] = {{0, 4, false}, {3, 4, false}, {4, 4, false}, {5, 5, true}, {100, 100, true}};
    // reserve takes exactly the room asked for, so 5 gives 5 where a push would have doubled to 8,
    // and it never shrinks.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        Array<u32> a = arrayOf({1, 2, 3});
        const u32* block = a.data();
        EXPECT_TRUE(a.reserve(c.n));
        EXPECT_EQ(a.capacity(), c.capacity);
        EXPECT_EQ(a.data() != block, c.newBlock);
        EXPECT_EQ(contents(a), (std::vector<u32>{1, 2, 3}));
        // Pushing into reserved room does not move the block.
        block = a.data();
        if (c.capacity > 4) {
            a.pushBack(4);
            EXPECT_EQ(a.data(), block);
        }
    }
    Array<String> names;
    ASSERT_TRUE(names.reserve(3));
    EXPECT_EQ(names.count(), 0u);
    names.pushBack(String("x"));
    EXPECT_STREQ(names[0].text(), "x");
}

TEST(HashMap, InitBucketsPicksOddPrimes) {
    struct Case {
        u32 requested;
        u32 buckets;
    };
    // A request moves up to the next odd prime: 258 passes 259 (7 x 37) and 261 (9 x 29) to reach
    // 263, and 25 goes to 29. Requests 0, 1 and 2 are taken as they are.
    const Case cases[] = {{257, 257}, {258, 263}, {9, 11}, {2, 2}, {1, 1}, {0, 0}, {3, 3}, {4, 5}, {25, 29}};
    for (const Case& c : cases) {
        HashMap<u32> map;
        map.initBuckets(c.requested);
        EXPECT_EQ(map.bucketCount(), c.buckets) << c.requested;
    }
}

TEST(HashMap, InsertFindAndRelease) {
    HashMap<u32> map;
    EXPECT_FALSE(map.find(1, nullptr));
    // The first insert into a map without buckets makes the default 257.
    map.insert(1, 100);
    EXPECT_EQ(map.bucketCount(), 257u);
    // 1 and 258 share a bucket and stay two keys.
    map.insert(258, 200);
    u32 value = 0;
    ASSERT_TRUE(map.find(1, &value));
    EXPECT_EQ(value, 100u);
    ASSERT_TRUE(map.find(258, &value));
    EXPECT_EQ(value, 200u);
    EXPECT_TRUE(map.find(258, nullptr));
    // 515 is 2 x 257 + 1, so it lands in the bucket that holds 1 and 258 and is told apart only by
    // its key.
    EXPECT_FALSE(map.find(515, &value));
    EXPECT_EQ(map.buckets()[1].count(), 2u);

    map.release();
    EXPECT_EQ(map.bucketCount(), 0u);
    EXPECT_FALSE(map.find(1, &value));
    map.insert(7, 70);
    EXPECT_EQ(map.bucketCount(), 257u);
    EXPECT_TRUE(map.find(7, &value));
    EXPECT_EQ(value, 70u);
}

TEST(HashMap, EqualHashesAreOneKey) {
    HashMap<String> map;
    map.insert(fnv1aHash("f3498b.bin"), String("first"));
    // The two names have the same hash. The map sees only that number, so the second insert
    // replaces the first value instead of adding a pair.
    map.insert(fnv1aHash("f778b8.bin"), String("second"));
    String out;
    ASSERT_TRUE(map.find(fnv1aHash("f3498b.bin"), &out));
    EXPECT_STREQ(out.text(), "second");
    EXPECT_EQ(map.buckets()[fnv1aHash("f3498b.bin") % 257].count(), 1u);
}

TEST(HashMap, SmallBucketCountsAndCopies) {
    HashMap<u32> one;
    // With one bucket every key shares it, so each lookup depends on key comparison alone.
    one.initBuckets(1);
    for (u32 k = 0; k < 50; ++k) {
        one.insert(k * 7919u, k);
    }
    for (u32 k = 0; k < 50; ++k) {
        u32 v = 0;
        ASSERT_TRUE(one.find(k * 7919u, &v));
        EXPECT_EQ(v, k);
    }
    // The copy has its own pairs: writing through its findValue pointer leaves the original's
    // value at 0.
    HashMap<u32> copy(one);
    *copy.findValue(0) = 99;
    u32 v = 0;
    one.find(0, &v);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(*copy.findValue(0), 99u);
    EXPECT_EQ(one.findValue(12345), nullptr);
}

TEST(HashMap, RemoveTakesOnePairAndKeepsItsBucketInOrder) {
    HashMap<u32> map; // 257 buckets: 5, 262 and 519 share bucket 5
    EXPECT_FALSE(map.remove(5)); // nothing there yet, not even buckets
    map.insert(5, 50);
    map.insert(262, 2620);
    map.insert(519, 5190);
    map.insert(6, 60);

    // 776 is 3 x 257 + 5, so the search walks the three pairs of bucket 5 before it fails.
    EXPECT_FALSE(map.remove(776)); // absent, in the same bucket
    EXPECT_FALSE(map.remove(7));
    EXPECT_EQ(map.buckets()[5].count(), 3u);

    EXPECT_TRUE(map.remove(5));
    EXPECT_FALSE(map.find(5, nullptr));
    EXPECT_FALSE(map.remove(5));
    // The later pairs move up in order; a swap with the last would have put 519 before 262.
    const HashMap<u32>::Bucket& bucket = map.buckets()[5];
    ASSERT_EQ(bucket.count(), 2u);
    EXPECT_EQ(bucket[0].key, 262u);
    EXPECT_EQ(bucket[1].key, 519u);
    u32 value = 0;
    ASSERT_TRUE(map.find(262, &value));
    EXPECT_EQ(value, 2620u);
    ASSERT_TRUE(map.find(519, &value));
    EXPECT_EQ(value, 5190u);
    ASSERT_TRUE(map.find(6, &value));
    EXPECT_EQ(value, 60u);

    map.insert(5, 51); // comes back at the bucket's end
    EXPECT_EQ(map.buckets()[5][2].key, 5u);
    EXPECT_EQ(*map.findValue(5), 51u);
}

TEST(StringTable, EveryLookupIsTheEmptyText) {
    StringTable& table = StringTable::instance();
    EXPECT_EQ(table.count(), 0u);
    EXPECT_STREQ(table.get(0).text(), "");
    EXPECT_STREQ(table.get(0xFFFFFFFFu).text(), "");
    // Equal addresses show that lookups share one empty string, whatever the index.
    EXPECT_EQ(&table.get(0), &table.get(5));
}

} // namespace kelvo
