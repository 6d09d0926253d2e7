/*
 * Runs one writer thread against a reader on the test's own thread and checks that the byte stream
 * arrives complete and in order. Each byte is computed from its position in the stream, so the
 * reader can verify it without sharing anything but the ring and a done flag. Both sides use
 * random block lengths, and the test repeats for several ring shapes.
 */
#include "engine/core/ring_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>

namespace kelvo {
namespace {

// The two block sizes go to init() as they are, while requested passes through minimumSize()
// first, so 0 asks for the smallest ring that fits the blocks.
struct RingShape {
    u32 minRead;
    u32 minWrite;
    u32 requested;
};

class StreamRingBufferThreads : public ::testing::TestWithParam<RingShape> {};

// A writer streams a counter byte sequence in random blocks; the reader must
// see every byte in order, in blocks of at least minRead, except for a last
// remainder shorter than a read block.
TEST_P(StreamRingBufferThreads, ReaderSeesTheStreamInOrder) {
    const RingShape shape = GetParam();
    // 8 MiB, many times the size of each ring used, so the stream wraps again and again.
    const u64 kTotal = 8u << 20;
    StreamRingBuffer ring;
    ring.init(StreamRingBuffer::minimumSize(shape.minRead, shape.minWrite, shape.requested), nullptr, shape.minRead,
              shape.minWrite);
    ASSERT_GT(ring.size(), 0u);

    std::atomic<bool> writerDone{false};
    std::thread writer([&] {
        std::mt19937 random(1234);
        u64 sent = 0;
        while (sent < kTotal) {
            u32 length = 0;
            u8* block = ring.acquireWrite(&length);
            if (block == nullptr) {
                std::this_thread::yield();
                continue;
            }
            // Limited by the space offered, the rest of the stream and 4096, so the writer cannot
            // overrun any of them.
            u32 limit = static_cast<u32>(std::min<u64>({length, kTotal - sent, 4096}));
            u32 n = std::uniform_int_distribution<u32>(1, limit)(random);
            for (u32 i = 0; i < n; ++i) {
                block[i] = static_cast<u8>((sent + i) * 131 >> 3);
            }
            ring.commitWrite(n);
            sent += n;
        }
        writerDone.store(true);
    });

    std::mt19937 random(99);
    u64 received = 0;
    u64 wrong = 0;
    u64 shortBlocks = 0;
    u64 spills = 0; // blocks completed through the spill area
    for (;;) {
        // Must be read before acquireRead(). Read afterwards, it could turn true just after a
        // failed acquire, and the reader would leave while the last bytes were waiting.
        bool done = writerDone.load();
        u32 length = 0;
        const u8* block = ring.acquireRead(&length);
        if (block == nullptr) {
            if (done) {
                break; // everything committed has been offered
            }
            std::this_thread::yield();
            continue;
        }
        shortBlocks += length < shape.minRead ? 1 : 0;
        spills += block + length > ring.data() + ring.usable() ? 1 : 0;
        // Releases a random part of the block, so the read position reaches the wrap at varying
        // distances.
        u32 n = std::uniform_int_distribution<u32>(1, length)(random);
        for (u32 i = 0; i < n; ++i) {
            wrong += block[i] != static_cast<u8>((received + i) * 131 >> 3) ? 1 : 0;
        }
        ring.releaseRead(n);
        received += n;
    }
    writer.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(shortBlocks, 0u);
    if (shape.minRead > 1) {
        EXPECT_GT(spills, 0u) << "the stream crossed the wrap point in read blocks";
    }
    EXPECT_LE(received, kTotal);
    // With a read block of 256 up to 255 bytes may remain. The max with 1 makes shapes without a
    // read block deliver everything.
    EXPECT_LT(kTotal - received, std::max<u64>(shape.minRead, 1)) << "only a remainder below a read block stays";
}

INSTANTIATE_TEST_SUITE_P(Shapes, StreamRingBufferThreads,
                         ::testing::Values(RingShape{0, 1, 4096}, RingShape{256, 1, 4096}, RingShape{256, 64, 3000},
                                           RingShape{1024, 512, 0}, RingShape{4096, 700, 16384},
                                           RingShape{300, 200, 0}, RingShape{512, 128, 2048}),
                         [](const ::testing::TestParamInfo<RingShape>& info) {
                             return "read" + std::to_string(info.param.minRead) + "_write" +
                                    std::to_string(info.param.minWrite) + "_size" +
                                    std::to_string(info.param.requested);
                         });

} // namespace
} // namespace kelvo
