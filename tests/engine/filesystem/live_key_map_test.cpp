/*
 * Tests that LiveKeyMap tells keys apart by their full 64 bits and not just by a 32-bit hash, and
 * that it survives many inserts and removals. collidingKeys supplies two different keys with equal
 * fastHashU64 values for the first test. The second fills and empties one map in 20 rounds.
 */
#include "engine/filesystem/live_key_map.h"

#include <gtest/gtest.h>

#include <unordered_map>

namespace kelvo {
namespace {

// Two keys whose 32-bit mix is equal, found by search.
void collidingKeys(u64* a, u64* b) {
    std::unordered_map<u32, u64> seen;
    // Needs no upper bound: a 32-bit result must repeat after at most 2^32 + 1 different keys.
    for (u64 key = 0x10000;; key += 8) {
        auto [it, fresh] = seen.emplace(fastHashU64(key), key);
        if (!fresh) {
            *a = it->second;
            *b = key;
            return;
        }
    }
}

TEST(LiveKeyMap, KeysWithAnEqualMixStayApart) {
    u64 a = 0;
    u64 b = 0;
    collidingKeys(&a, &b);
    ASSERT_NE(a, b);
    ASSERT_EQ(fastHashU64(a), fastHashU64(b));

    LiveKeyMap<int> map;
    map.insert(a, 1);
    EXPECT_FALSE(map.contains(b)); // a stale key with the same mix finds nothing
    map.insert(b, 2);
    EXPECT_EQ(map.count(), 2u);
    int value = 0;
    ASSERT_TRUE(map.find(a, &value));
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(map.find(b, &value));
    EXPECT_EQ(value, 2);
    EXPECT_TRUE(map.remove(a));
    EXPECT_FALSE(map.remove(a));
    EXPECT_FALSE(map.contains(a));
    ASSERT_TRUE(map.find(b, &value));
    EXPECT_EQ(value, 2);
    // Inserting a key that is present replaces its value, so the count stays 1.
    map.insert(b, 3);
    EXPECT_EQ(map.count(), 1u);
    EXPECT_EQ(*map.findValue(b), 3);
}

TEST(LiveKeyMap, ManyKeysComeAndGo) {
    LiveKeyMap<u64> map;
    for (u64 round = 0; round < 20; ++round) {
        for (u64 k = 0; k < 500; ++k) {
            // Each round uses new keys, 257 to 756 and then 1257 to 1756, so room left by removed
            // keys must serve others.
            map.insert(round * 1000 + k + 257, k);
        }
        for (u64 k = 0; k < 500; ++k) {
            ASSERT_TRUE(map.remove(round * 1000 + k + 257));
        }
        EXPECT_TRUE(map.isEmpty());
    }
    map.insert(42, 7);
    u32 seen = 0;
    map.forEach([&seen](u64 key, const u64& value) {
        EXPECT_EQ(key, 42u);
        EXPECT_EQ(value, 7u);
        ++seen;
    });
    EXPECT_EQ(seen, 1u);
}

} // namespace
} // namespace kelvo
