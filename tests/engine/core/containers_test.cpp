#include "engine/core/array.h"
#include "engine/core/hash.h"
#include "engine/core/hashmap.h"
#include "engine/core/string.h"
#include "engine/core/string_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvo {

namespace {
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
    EXPECT_EQ(capacities, (std::vector<u32>{1, 2, 4, 4, 8, 8, 8, 8, 16}));
    EXPECT_EQ(contents(a), (std::vector<u32>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Array, InsertAfterPlacesTheValueBehindIndex) {
    Array<u32> a;
    EXPECT_TRUE(a.insertAfter(0, 10));
    a.pushBack(30);
    EXPECT_TRUE(a.insertAfter(0, 20)); // with growth
    EXPECT_TRUE(a.insertAfter(2, 40)); // without growth, at the end
    EXPECT_TRUE(a.insertAfter(0, 15)); // without growth, in the middle... after a grow
    EXPECT_EQ(contents(a), (std::vector<u32>{10, 15, 20, 30, 40}));
    EXPECT_FALSE(a.insertAfter(5, 99));
    Array<u32> empty;
    EXPECT_FALSE(empty.insertAfter(1, 99));
    EXPECT_EQ(a.count(), 5u);
    EXPECT_EQ(empty.count(), 0u);
}

TEST(Array, PushingAnOwnElementCopiesItFirst) {
    Array<String> growing;
    growing.pushBack(String("first"));
    growing.pushBack(growing[0]); // grows 1 -> 2 while reading element 0
    EXPECT_STREQ(growing[1].text(), "first");

    Array<u32> shifting;
    for (u32 v : {1u, 2u, 3u}) {
        shifting.pushBack(v);
    }
    ASSERT_EQ(shifting.capacity(), 4u);
    shifting.insertAfter(0, shifting[2]); // element 2 moves while inserting
    EXPECT_EQ(contents(shifting), (std::vector<u32>{1, 3, 2, 3}));
}

TEST(Array, CopyIsDeepAndReleaseEmpties) {
    Array<String> a;
    a.pushBack(String("x"));
    a.pushBack(String("y"));
    Array<String> b(a);
    b[0].assign("changed");
    EXPECT_STREQ(a[0].text(), "x");
    EXPECT_STREQ(b[1].text(), "y");
    a = b;
    EXPECT_STREQ(a[0].text(), "changed");
    a.release();
    EXPECT_EQ(a.count(), 0u);
    EXPECT_EQ(a.capacity(), 0u);
    EXPECT_EQ(a.data(), nullptr);
    a.pushBack(String("again"));
    EXPECT_EQ(a.count(), 1u);
}

TEST(Array, ArrayCopyHandlesOverlapBothWays) {
    u32 up[6] = {1, 2, 3, 4, 5, 6};
    arrayCopy(up + 1, up, 4);
    EXPECT_EQ(std::vector<u32>(up, up + 6), (std::vector<u32>{1, 1, 2, 3, 4, 6}));
    u32 down[6] = {1, 2, 3, 4, 5, 6};
    arrayCopy(down, down + 2, 4);
    EXPECT_EQ(std::vector<u32>(down, down + 6), (std::vector<u32>{3, 4, 5, 6, 5, 6}));
}

TEST(HashMap, InitBucketsPicksOddPrimes) {
    struct Case {
        u32 requested;
        u32 buckets;
    };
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
    map.insert(fnv1aHash("f778b8.bin"), String("second"));
    String out;
    ASSERT_TRUE(map.find(fnv1aHash("f3498b.bin"), &out));
    EXPECT_STREQ(out.text(), "second");
    EXPECT_EQ(map.buckets()[fnv1aHash("f3498b.bin") % 257].count(), 1u);
}

TEST(HashMap, SmallBucketCountsAndCopies) {
    HashMap<u32> one;
    one.initBuckets(1);
    for (u32 k = 0; k < 50; ++k) {
        one.insert(k * 7919u, k);
    }
    for (u32 k = 0; k < 50; ++k) {
        u32 v = 0;
        ASSERT_TRUE(one.find(k * 7919u, &v));
        EXPECT_EQ(v, k);
    }
    HashMap<u32> copy(one);
    *copy.findValue(0) = 99;
    u32 v = 0;
    one.find(0, &v);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(*copy.findValue(0), 99u);
    EXPECT_EQ(one.findValue(12345), nullptr);
}

TEST(StringTable, EveryLookupIsTheEmptyText) {
    StringTable& table = StringTable::instance();
    EXPECT_EQ(table.count(), 0u);
    EXPECT_STREQ(table.get(0).text(), "");
    EXPECT_STREQ(table.get(0xFFFFFFFFu).text(), "");
    EXPECT_EQ(&table.get(0), &table.get(5));
}

} // namespace kelvo
