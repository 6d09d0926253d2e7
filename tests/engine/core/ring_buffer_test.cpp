/*
 * Drives a byte ring from a single thread, so each pointer and length can be predicted exactly. A
 * writer acquires a contiguous block, fills it and commits the bytes used; a reader acquires
 * committed bytes and releases what it has consumed, which gives the space back to the writer. The
 * tests choose sizes that put the wrap point at a known offset, then check what both sides are
 * offered just before and after it. Sizes mostly come from minimumSize(), which leaves room behind
 * the usable part for a read block that crosses the wrap.
 */
#include "engine/core/ring_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kelvo {
namespace {

TEST(StreamRingBuffer, MinimumSize) {
    struct Case {
        u32 minRead;
        u32 minWrite;
        u32 requested;
        u32 expected;
    };
    // The usable part is the larger of the request and 2 * minWrite + minRead, and a read block of
    // at least 2 adds its length once more. For 1024, 512, 0 that is 2 * 512 + 1024 = 2048, plus
    // 1024, giving 3072. With all inputs 0 the result is still 2.
    const Case cases[] = {
        {0, 0, 0, 2},
        {1024, 512, 0, 3072},
        {1024, 512, 10000, 11024},
        {1, 0, 0, 2},        // a read block below 2 is no block
        {0, 0, 3, 3},        // above 2 * minWrite + minRead: as requested
        {256, 1, 258, 514},  // exactly 2 * minWrite + minRead
        {256, 1, 259, 515},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StreamRingBuffer::minimumSize(c.minRead, c.minWrite, c.requested), c.expected)
            << c.minRead << ", " << c.minWrite << ", " << c.requested;
    }
}

TEST(StreamRingBuffer, TooSmallARingIsUnusable) {
    // 100 bytes cannot hold a read block of 1024: no ring at all, and in
    // particular no space offered past the external buffer.
    std::vector<u8> external(100, 0xAB);
    StreamRingBuffer ring;
    ring.init(100, external.data(), 1024, 512);
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(ring.usable(), 0u);
    // Starts at a nonzero value so that the check for 0 proves the failed call wrote to it.
    u32 length = 99;
    EXPECT_EQ(ring.acquireWrite(&length), nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(ring.writeAvailable(), 0u);
    EXPECT_EQ(ring.acquireRead(&length), nullptr);
    EXPECT_EQ(ring.readAvailable(), 0u);

    StreamRingBuffer own;
    // One byte is too small even without block sizes, in line with the minimum of 2.
    own.init(1, nullptr, 0, 0);
    EXPECT_EQ(own.size(), 0u);
    EXPECT_EQ(own.acquireWrite(&length), nullptr);

    own.init(64, nullptr, 0, 0); // made again, now usable and zeroed
    EXPECT_EQ(own.size(), 64u);
    for (u32 i = 0; i < 64; ++i) {
        ASSERT_EQ(own.data()[i], 0);
    }
}

TEST(StreamRingBuffer, WrapsToReleasedSpace) {
    StreamRingBuffer ring;
    // Without a read block nothing is set aside, so all 4096 bytes are usable.
    ring.init(4096, nullptr, 0, 1);
    u32 length = 0;
    u8* w = ring.acquireWrite(&length);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(length, 4096u);
    EXPECT_EQ(ring.writeAvailable(), 4096u);
    std::memset(w, 1, 4000);
    ring.commitWrite(4000);
    EXPECT_EQ(ring.readAvailable(), 4000u);
    EXPECT_EQ(ring.writeAvailable(), 96u);

    u8* r = ring.acquireRead(&length);
    EXPECT_EQ(r, w);
    EXPECT_EQ(length, 4000u);
    ring.releaseRead(4000);
    EXPECT_EQ(ring.readAvailable(), 0u);

    // The 96 bytes before the end come first, then the writer wraps.
    u8* tail = ring.acquireWrite(&length);
    EXPECT_EQ(tail, w + 4000);
    EXPECT_EQ(length, 96u);
    ring.commitWrite(96);
    u8* wrapped = ring.acquireWrite(&length);
    EXPECT_EQ(wrapped, w);
    // The writer may go up to offset 4000 and no further, because the 96 bytes behind it are
    // committed but not yet read.
    EXPECT_EQ(length, 4000u);

    // The reader takes the tail, then follows the wrap.
    r = ring.acquireRead(&length);
    EXPECT_EQ(r, w + 4000);
    EXPECT_EQ(length, 96u);
    ring.releaseRead(96);
    // Commits into the block acquired before the reader moved: a read may come between an acquire
    // and its commit.
    ring.commitWrite(10);
    r = ring.acquireRead(&length);
    EXPECT_EQ(r, w);
    EXPECT_EQ(length, 10u);
}

TEST(StreamRingBuffer, SkippedTailReturnsOnceTheReaderPassesTheWrapPoint) {
    // With write blocks of 100, the last 50 bytes before the end are skipped
    // at the wrap and come back when everything before them is released.
    StreamRingBuffer ring;
    ring.init(StreamRingBuffer::minimumSize(0, 100, 1000), nullptr, 0, 100);
    ASSERT_EQ(ring.usable(), 1000u);
    u32 length = 0;
    u8* base = ring.acquireWrite(&length);
    ASSERT_EQ(length, 1000u);
    ring.commitWrite(950);
    EXPECT_EQ(ring.acquireWrite(&length), nullptr) << "50 bytes are less than a write block";
    EXPECT_EQ(length, 0u);
    u8* r = ring.acquireRead(&length);
    EXPECT_EQ(r, base);
    EXPECT_EQ(length, 950u);
    ring.releaseRead(950);
    // The released 950 bytes and the skipped 50 are offered together as one block from the start
    // of the ring.
    EXPECT_EQ(ring.acquireWrite(&length), base);
    EXPECT_EQ(length, 1000u);
}

TEST(StreamRingBuffer, ReadBlockAcrossTheWrapIsMadeContiguous) {
    const u32 kMinRead = 256;
    StreamRingBuffer ring;
    // Makes 4096 + 256 = 4352 bytes, of which the last 256 lie past the usable end and take the
    // continuation of a read block.
    ring.init(StreamRingBuffer::minimumSize(kMinRead, 1, 4096), nullptr, kMinRead, 1);
    ASSERT_EQ(ring.usable(), 4096u);
    u32 length = 0;
    u8* base = ring.acquireWrite(&length);
    ASSERT_EQ(length, 4096u);
    for (u32 i = 0; i < 4096; ++i) {
        // The tail and the head get different patterns, so the check below can tell which side of
        // the wrap each byte came from.
        base[i] = static_cast<u8>(i * 7);
    }
    ring.commitWrite(4000);
    ring.acquireWrite(&length);
    ring.commitWrite(96);
    u8* r = ring.acquireRead(&length);
    ASSERT_EQ(length, 4096u);
    ring.releaseRead(3996); // 100 bytes stay before the wrap point

    u8* head = ring.acquireWrite(&length);
    ASSERT_EQ(head, base);
    for (u32 i = 0; i < 300; ++i) {
        head[i] = static_cast<u8>(200 + i);
    }
    ring.commitWrite(300);

    r = ring.acquireRead(&length);
    ASSERT_EQ(r, base + 3996);
    // The block holds the 100 bytes left before the wrap point followed by 156 from the head,
    // although the two parts are far apart in the ring.
    ASSERT_EQ(length, kMinRead);
    for (u32 i = 0; i < 100; ++i) {
        ASSERT_EQ(r[i], static_cast<u8>((3996 + i) * 7)) << i;
    }
    for (u32 i = 100; i < kMinRead; ++i) {
        ASSERT_EQ(r[i], static_cast<u8>(200 + (i - 100))) << i;
    }

    // Releasing the block crosses the wrap: 144 of the 300 remain, at 156.
    ring.releaseRead(kMinRead);
    EXPECT_EQ(ring.readAvailable(), 0u) << "144 bytes are below a read block";
    EXPECT_EQ(ring.acquireRead(&length), nullptr);
    head = ring.acquireWrite(&length);
    ASSERT_EQ(head, base + 300);
    for (u32 i = 0; i < 112; ++i) {
        head[i] = static_cast<u8>(200 + 300 + i);
    }
    ring.commitWrite(112);
    // The 144 bytes left and the 112 just added make exactly 256, so a read block is available
    // again, starting at offset 156.
    r = ring.acquireRead(&length);
    ASSERT_EQ(r, base + 156);
    EXPECT_EQ(length, 256u);
    for (u32 i = 0; i < 256; ++i) {
        ASSERT_EQ(r[i], static_cast<u8>(200 + 156 + i)) << i;
    }
}

TEST(StreamRingBuffer, ResetEmptiesTheRing) {
    StreamRingBuffer ring;
    ring.init(512, nullptr, 0, 1);
    u32 length = 0;
    ring.acquireWrite(&length);
    ring.commitWrite(300);
    ring.acquireRead(&length);
    ring.releaseRead(100);
    // Drops the 200 bytes still unread and moves both sides back to the start, so the whole 512
    // bytes can be written again.
    ring.reset();
    EXPECT_EQ(ring.readAvailable(), 0u);
    EXPECT_EQ(ring.acquireRead(&length), nullptr);
    EXPECT_EQ(ring.acquireWrite(&length), ring.data());
    EXPECT_EQ(length, 512u);
}

} // namespace
} // namespace kelvo
