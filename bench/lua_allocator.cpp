// The Lua block allocator against the system's malloc and free, over the same
// mix of Lua-sized requests (32 bytes to 4 KiB): a window of live blocks in
// which each step frees the oldest and allocates the next size.

#include "engine/lua/lua_allocator.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

constexpr unsigned kSizes = 4096;
constexpr unsigned kLive = 512;

struct Mix {
    Mix() {
        unsigned x = 12345;
        for (unsigned i = 0; i < kSizes; ++i) {
            x = x * 1103515245u + 12345u;
            // Mostly small, as a Lua state's strings, tables and closures are.
            unsigned shift = (x >> 16) % 8; // 32 .. 4096
            unsigned base = 32u << shift;
            sizes[i] = base / 2 + 1 + (x >> 8) % (base / 2);
        }
    }
    unsigned sizes[kSizes];
};

const Mix& mix() {
    static Mix m;
    return m;
}

void BM_LBlockAllocatorMix(benchmark::State& state) {
    const Mix& m = mix();
    kelvo::LBlockAllocator allocator;
    void* live[kLive] = {};
    unsigned liveSize[kLive] = {};
    unsigned i = 0;
    for (auto _ : state) {
        unsigned slot = i % kLive;
        allocator.alloc(live[slot], liveSize[slot], 0);
        unsigned n = m.sizes[i % kSizes];
        live[slot] = allocator.alloc(nullptr, 0, n);
        liveSize[slot] = n;
        static_cast<char*>(live[slot])[0] = 1;
        benchmark::DoNotOptimize(live[slot]);
        ++i;
    }
    for (unsigned s = 0; s < kLive; ++s) {
        allocator.alloc(live[s], liveSize[s], 0);
    }
}
BENCHMARK(BM_LBlockAllocatorMix);

void BM_MallocMix(benchmark::State& state) {
    const Mix& m = mix();
    void* live[kLive] = {};
    unsigned i = 0;
    for (auto _ : state) {
        unsigned slot = i % kLive;
        std::free(live[slot]);
        live[slot] = std::malloc(m.sizes[i % kSizes]);
        static_cast<char*>(live[slot])[0] = 1;
        benchmark::DoNotOptimize(live[slot]);
        ++i;
    }
    for (unsigned s = 0; s < kLive; ++s) {
        std::free(live[s]);
    }
}
BENCHMARK(BM_MallocMix);

} // namespace

KELVO_BENCH_RATIO(LuaBlockAllocator, "BM_LBlockAllocatorMix", "BM_MallocMix", 1.0);
