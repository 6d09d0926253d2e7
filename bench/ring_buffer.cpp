// 64 MiB from a writer thread to a reader thread through a 256 KiB stream
// ring in random blocks of up to 4 KiB, against one thread copying the same
// bytes twice with memcpy in the same blocks.

#include "engine/core/ring_buffer.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using kelvo::u32;
using kelvo::u64;
using kelvo::u8;

// Bytes go from source through the ring to destination, with a writer thread filling blocks and
// the benchmark's own thread emptying them. Both sides poll when the ring has nothing to offer.
// The baseline copies source to destination twice, to match the copy into the ring and the copy
// out of it. Both draw block sizes from one fixture, made once.
constexpr u64 kBytes = 64u << 20;
// 262,144 bytes, room for 64 blocks of the largest size.
constexpr u32 kRing = 256u << 10;
constexpr u32 kMaxBlock = 4096;

struct Fixture {
    std::vector<u8> source;
    std::vector<u8> destination;
    std::vector<u32> writeBlocks; // random sizes, reused cyclically
    std::vector<u32> readBlocks;

    Fixture() : source(kBytes), destination(kBytes) {
        std::mt19937 random(7);
        for (u64 i = 0; i < kBytes; ++i) {
            source[i] = static_cast<u8>(random());
        }
        // Both ends are included. A size of 0 would move no bytes, so the smallest is 1.
        std::uniform_int_distribution<u32> size(1, kMaxBlock);
        for (int i = 0; i < 4096; ++i) {
            writeBlocks.push_back(size(random));
            readBlocks.push_back(size(random));
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_StreamRingBuffer(benchmark::State& state) {
    Fixture& f = fixture();
    kelvo::StreamRingBuffer ring;
    for (auto _ : state) {
        // No other thread uses the ring here: the writer of the round before has been joined and
        // the next has not started.
        ring.init(kRing, nullptr, 0, 1);
        std::thread writer([&] {
            u64 sent = 0;
            size_t next = 0;
            while (sent < kBytes) {
                u32 length = 0;
                u8* block = ring.acquireWrite(&length);
                if (block == nullptr) {
                    continue;
                }
                // A block is cut to the space offered and to the bytes left. With 1000 bytes free
                // and a size of 3000, 1000 are sent and the next turn takes a new size, not the
                // missing 2000.
                u32 n = static_cast<u32>(std::min<u64>({length, f.writeBlocks[next], kBytes - sent}));
                next = (next + 1) % f.writeBlocks.size();
                std::memcpy(block, f.source.data() + sent, n);
                // The commit follows the copy, so the reader is not offered bytes that are still
                // being written.
                ring.commitWrite(n);
                sent += n;
            }
        });
        u64 received = 0;
        size_t next = 0;
        while (received < kBytes) {
            u32 length = 0;
            const u8* block = ring.acquireRead(&length);
            if (block == nullptr) {
                continue;
            }
            // The bytes left need no check here: the writer sends exactly kBytes in a round, so
            // destination cannot overflow.
            u32 n = std::min(length, f.readBlocks[next]);
            next = (next + 1) % f.readBlocks.size();
            std::memcpy(f.destination.data() + received, block, n);
            ring.releaseRead(n);
            received += n;
        }
        writer.join();
        benchmark::ClobberMemory();
    }
    // Each byte counts once though it is copied twice; the baseline counts the same way, so the
    // rates compare.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_MemcpyTwice(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        for (int pass = 0; pass < 2; ++pass) {
            u64 done = 0;
            size_t next = 0;
            while (done < kBytes) {
                u32 n = static_cast<u32>(std::min<u64>(f.writeBlocks[next], kBytes - done));
                next = (next + 1) % f.writeBlocks.size();
                std::memcpy(f.destination.data() + done, f.source.data() + done, n);
                done += n;
            }
            // Keeps the compiler from dropping the first pass, whose result the second overwrites.
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// The work spans two threads, so wall time is measured. This also adds "/real_time" to the name
// used in the ratio below.
BENCHMARK(BM_StreamRingBuffer)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyTwice)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

KELVO_BENCH_RATIO(StreamRingBuffer, "BM_StreamRingBuffer/real_time", "BM_MemcpyTwice/real_time", 3.0);
