// The render queue's radix sort of random sort keys against std::sort and
// std::stable_sort of copies of the same entries, at 1,000, 10,000 and
// 100,000 submissions. Every run copies the unsorted entries first, the
// baselines too.

#include "engine/render/render_queue.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

using kelvo::RenderQueue;

// All three sorters are timed on the same entries, built once and handed out by entries() as a
// prefix of the requested length. The reference it returns is to one shared vector that the next
// call overwrites, so each benchmark takes its own copy before timing. In the timed loop that copy
// is written into a work buffer, which is then sorted. n must not exceed the 100,000 entries
// built.
const std::vector<RenderQueue::Entry>& entries(size_t n) {
    static std::vector<RenderQueue::Entry> all = [] {
        // The fixed seed gives the same keys on every run of a build, so times can be compared
        // between runs.
        std::mt19937_64 random(115);
        std::vector<RenderQueue::Entry> out(100000);
        for (size_t i = 0; i < out.size(); ++i) {
            // Keys as the recorders make them: group, translucency, material
            // and depth from random scene values.
            std::uniform_real_distribution<float> depth(0.0f, 1.0f);
            // Groups run from 0 to 7, and about one entry in four is translucent. The material
            // keeps the low 32 bits of its random number.
            out[i].key = RenderQueue::makeSortKey(static_cast<kelvo::u32>(random() % 8),
                                                  static_cast<kelvo::u8>(random() % 4 == 0),
                                                  static_cast<kelvo::u32>(random()), 127, depth(random));
            // The offset differs for every entry; the largest, 99,999 * 64 = 6,399,936, fits 32
            // bits.
            out[i].firstOffset = static_cast<kelvo::u32>(i * 64);
            out[i].commandCount = 5;
        }
        return out;
    }();
    static std::vector<RenderQueue::Entry> prefix;
    prefix.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    return prefix;
}

// Only keys are compared. Entries with equal keys keep their order under std::stable_sort, but
// std::sort may swap them.
bool byKey(const RenderQueue::Entry& a, const RenderQueue::Entry& b) { return a.key < b.key; }

void BM_QueueRadixSort(benchmark::State& state) {
    const std::vector<RenderQueue::Entry> source = entries(static_cast<size_t>(state.range(0)));
    // The buffers are made outside the loop, so their allocation is not timed.
    std::vector<RenderQueue::Entry> work(source.size());
    std::vector<RenderQueue::Entry> sorted(source.size());
    RenderQueue::Histograms histograms;
    for (auto _ : state) {
        // Without this copy, a later pass could start from entries already in order, which is
        // different work. memcpy requires Entry to be trivially copyable.
        std::memcpy(work.data(), source.data(), source.size() * sizeof(RenderQueue::Entry));
        RenderQueue::radixSort(work.data(), sorted.data(), static_cast<kelvo::u32>(source.size()), &histograms);
        benchmark::DoNotOptimize(sorted.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_QueueRadixSort)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_QueueStdSort(benchmark::State& state) {
    const std::vector<RenderQueue::Entry> source = entries(static_cast<size_t>(state.range(0)));
    std::vector<RenderQueue::Entry> work(source.size());
    for (auto _ : state) {
        std::memcpy(work.data(), source.data(), source.size() * sizeof(RenderQueue::Entry));
        std::sort(work.begin(), work.end(), byKey);
        // These two calls make the compiler treat the sorted memory as read, so it cannot drop the
        // sort.
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_QueueStdSort)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_QueueStdStableSort(benchmark::State& state) {
    const std::vector<RenderQueue::Entry> source = entries(static_cast<size_t>(state.range(0)));
    std::vector<RenderQueue::Entry> work(source.size());
    for (auto _ : state) {
        std::memcpy(work.data(), source.data(), source.size() * sizeof(RenderQueue::Entry));
        std::stable_sort(work.begin(), work.end(), byKey);
        benchmark::DoNotOptimize(work.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_QueueStdStableSort)->Arg(1000)->Arg(10000)->Arg(100000);

} // namespace

// Each size is part of a benchmark's name, so these strings must match the Arg values above. If
// std::sort takes 100 us, the radix sort may take 70.
KELVO_BENCH_RATIO(RadixSort10k, "BM_QueueRadixSort/10000", "BM_QueueStdSort/10000", 0.7);
KELVO_BENCH_RATIO(RadixSort100k, "BM_QueueRadixSort/100000", "BM_QueueStdSort/100000", 0.7);
