// HashMap find of 1,000 present keys in 257 buckets (about four pairs per
// bucket, scanned in order) against std::unordered_map.

#include "engine/core/hash.h"
#include "engine/core/hashmap.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <unordered_map>
#include <vector>

namespace {

constexpr kelvo::u32 kKeys = 1000;

// Formatting and hashing happen once, before either timed loop. Both benchmarks insert and look up
// from this one list, so they see the same keys in the same order.
const std::vector<kelvo::u32>& keys() {
    static const std::vector<kelvo::u32> list = [] {
        std::vector<kelvo::u32> out;
        // The longest name, "story/resource_999.bin", takes 22 characters and a terminator, which
        // fits in 32.
        char name[32];
        for (kelvo::u32 i = 0; i < kKeys; ++i) {
            std::snprintf(name, sizeof(name), "story/resource_%u.bin", i);
            out.push_back(kelvo::fnv1aHash(name));
        }
        return out;
    }();
    return list;
}

void BM_KelvoHashMapFind(benchmark::State& state) {
    kelvo::HashMap<kelvo::u32> map;
    map.initBuckets(kelvo::kDefaultBucketCount);
    for (kelvo::u32 i = 0; i < kKeys; ++i) {
        map.insert(keys()[i], i);
    }
    for (auto _ : state) {
        kelvo::u32 sum = 0;
        for (kelvo::u32 key : keys()) {
            kelvo::u32 value = 0;
            map.find(key, &value);
            // With distinct keys a pass adds up 0 to 999, which is 499,500 and well within a u32.
            sum += value;
        }
        // Using the sum keeps the compiler from dropping the lookups as dead code.
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_KelvoHashMapFind);

void BM_StdUnorderedMapFind(benchmark::State& state) {
    std::unordered_map<kelvo::u32, kelvo::u32> map;
    for (kelvo::u32 i = 0; i < kKeys; ++i) {
        // Assignment overwrites, so two names with the same hash would leave one entry holding the
        // later index.
        map[keys()[i]] = i;
    }
    for (auto _ : state) {
        kelvo::u32 sum = 0;
        for (kelvo::u32 key : keys()) {
            auto it = map.find(key);
            sum += it != map.end() ? it->second : 0;
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_StdUnorderedMapFind);

} // namespace

KELVO_BENCH_RATIO(HashMapFind, "BM_KelvoHashMapFind", "BM_StdUnorderedMapFind", 2.0);
