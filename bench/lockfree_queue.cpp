// A million u64 values from a producer thread to a consumer thread: the
// lock-free queue against a mutex-guarded std::deque doing the same.

#include "engine/core/lockfree_queue.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <deque>
#include <mutex>
#include <thread>

namespace {

using kelvo::u64;

// The values 0 to 999,999 add up to 499,999,500,000, which does not fit in 32 bits, hence the u64
// sums.
constexpr u64 kValues = 1000000;

// Both consumers back off the same way when they find their queue empty.
inline void backOff() {
    // Sixteen pause hints keep the thread on its core and ease the spinning, without a call into
    // the scheduler.
    for (int i = 0; i < 16; ++i) {
        _mm_pause();
    }
}

void BM_LockFreeQueue(benchmark::State& state) {
    for (auto _ : state) {
        // The queue and the thread are created in each timed pass. The mutex version does the
        // same, so both carry that cost.
        kelvo::LockFreeQueue<u64> queue;
        std::thread producer([&] {
            for (u64 i = 0; i < kValues; ++i) {
                queue.push(i);
            }
        });
        u64 sum = 0;
        u64 received = 0;
        // Counts values instead of stopping at an empty queue, since empty may only mean that the
        // producer is behind. Success comes from pop's return value, because 0 is itself a valid
        // value.
        while (received < kValues) {
            u64 value = 0;
            if (queue.pop(&value)) {
                sum += value;
                ++received;
            } else {
                backOff();
            }
        }
        // The producer holds the queue by reference, so it must have ended before the queue goes
        // out of scope.
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValues));
}

void BM_MutexDeque(benchmark::State& state) {
    for (auto _ : state) {
        std::deque<u64> queue;
        std::mutex mutex;
        std::thread producer([&] {
            for (u64 i = 0; i < kValues; ++i) {
                std::lock_guard<std::mutex> hold(mutex);
                queue.push_back(i);
            }
        });
        u64 sum = 0;
        u64 received = 0;
        while (received < kValues) {
            bool empty = false;
            {
                // The inner block releases the mutex before backOff(), so the producer can push
                // while this thread waits. The result is copied to a local because the deque may
                // not be read once the lock is gone.
                std::lock_guard<std::mutex> hold(mutex);
                empty = queue.empty();
                if (!empty) {
                    sum += queue.front();
                    queue.pop_front();
                    ++received;
                }
            }
            if (empty) {
                backOff();
            }
        }
        producer.join();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kValues));
}

// Two threads share the work, so wall time is reported and not the CPU time of the consumer alone.
BENCHMARK(BM_LockFreeQueue)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutexDeque)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

KELVO_BENCH_RATIO(LockFreeQueue, "BM_LockFreeQueue/real_time", "BM_MutexDeque/real_time", 0.5);
