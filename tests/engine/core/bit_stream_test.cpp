#include "engine/core/bit_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

namespace kelvo {
namespace {

std::vector<u8> bytesOf(const BitStream& s) { return std::vector<u8>(s.bytes(), s.bytes() + s.byteCount()); }

TEST(BitStreamTest, FieldsPackLeastSignificantBitFirst) {
    BitStream s;
    s.writeBits(0b101, 3);
    s.writeBits(0b111111, 6);
    EXPECT_EQ(bytesOf(s), (std::vector<u8>{0xFD, 0x01}));
    EXPECT_EQ(s.bitCount(), 9u);
    EXPECT_EQ(s.writeBit(), 9u);
    EXPECT_EQ(s.readBits(0, 3), 5u);
    EXPECT_EQ(s.readBits(3, 6), 63u);
    // Fields that straddle bytes, read from a block built by hand.
    const u8 block[] = {0x34, 0x12, 0xCD, 0xAB};
    BitStream r;
    r.attachRead(block, sizeof block);
    EXPECT_EQ(r.readBits(0, 16), 0x1234u);
    EXPECT_EQ(r.readBits(4, 12), 0x123u);
    EXPECT_EQ(r.readBits(12, 8), 0xD1u);
    EXPECT_EQ(r.readBits(0, 32), 0xABCD1234u);
    EXPECT_EQ(r.readBits(0, 0), 0u);
    EXPECT_EQ(r.readBits(0, 33), 0u);
}

TEST(BitStreamTest, AWideValueAtAnOddOffsetReadsBack) {
    BitStream s;
    s.writeBits(0b10110, 5);
    s.writeBits(0xDEADBEEF, 32);
    s.writeBits(1, 1);
    EXPECT_EQ(s.bitCount(), 38u);
    EXPECT_EQ(s.readBits(0, 5), 0b10110u);
    EXPECT_EQ(s.readBits(5, 32), 0xDEADBEEFu);
    EXPECT_EQ(s.readBits(37, 1), 1u);
    // The narrow forms write their low n bits.
    s.writeBits8(0xFF, 3);
    s.writeBits16(0xFFFF, 12);
    EXPECT_EQ(s.readBits(38, 3), 7u);
    EXPECT_EQ(s.readBits(41, 12), 0xFFFu);
    EXPECT_EQ(s.bitCount(), 53u);
}

TEST(BitStreamTest, WhatWasJustWrittenReadsBackAcrossGrowth) {
    // Thousands of fields make the byte array move many times; reads always
    // see the bytes where they are now.
    std::mt19937 random(11);
    BitStream s;
    std::vector<std::pair<u32, u32>> fields;
    u64 at = 0;
    for (int i = 0; i < 5000; ++i) {
        u32 n = 1 + random() % 32;
        u32 v = n == 32 ? static_cast<u32>(random()) : static_cast<u32>(random()) & ((1u << n) - 1);
        s.writeBits(v, n);
        fields.push_back({v, n});
        ASSERT_EQ(s.readBits(at, n), v);
        at += n;
    }
    at = 0;
    for (auto [v, n] : fields) {
        ASSERT_EQ(s.readBits(at, n), v);
        at += n;
    }
    EXPECT_EQ(s.bitCount(), at);
}

TEST(BitStreamTest, ArrayReadersAndWriters) {
    BitStream s;
    const u32 wide[] = {0xABC, 0x123, 0xFFF, 0};
    s.writeU32Array(wide, 4, 12);
    const u16 mid[] = {1, 2, 3};
    s.writeU16Array(mid, 3, 2);
    const u8 narrow[] = {5, 6};
    s.writeU8Array(narrow, 2, 3);
    s.writeU8Array(narrow, 0, 3); // nothing
    s.writeU8Array(narrow, 2, 0); // nothing
    EXPECT_EQ(s.bitCount(), 48u + 6u + 6u);

    u32 out32[4] = {};
    EXPECT_EQ(s.readBitsU32Array(0, 12, out32, 4), 48u);
    EXPECT_EQ(out32[0], 0xABCu);
    EXPECT_EQ(out32[3], 0u);
    // u8 and u16 keep the low bits of wider fields.
    u8 out8[4] = {};
    EXPECT_EQ(s.readBitsU8Array(0, 12, out8, 4), 48u);
    EXPECT_EQ(out8[0], 0xBCu);
    EXPECT_EQ(out8[2], 0xFFu);
    u16 out16[3] = {};
    EXPECT_EQ(s.readBitsU16Array(48, 2, out16, 3), 54u);
    EXPECT_EQ(out16[2], 3u);
    EXPECT_EQ(s.readBitsU8Array(54, 3, out8, 2), 60u);
    EXPECT_EQ(out8[1], 6u);

    // n = 0 zero-fills and leaves the offset; n above 32 reads zeros but
    // still moves over its fields, in 64 bits.
    u32 filled[3] = {7, 7, 7};
    EXPECT_EQ(s.readBitsU32Array(5, 0, filled, 3), 5u);
    EXPECT_EQ(filled[0] | filled[1] | filled[2], 0u);
    filled[0] = 7;
    EXPECT_EQ(s.readBitsU32Array(1, 40, filled, 3), 121u);
    EXPECT_EQ(filled[0], 0u);
    EXPECT_EQ(s.readBitsU32Array(0, 33, nullptr, 0xFFFFFFFFu), 33ull * 0xFFFFFFFFull);
    // Nothing to read: zeros, offset unchanged.
    BitStream empty;
    u16 none[2] = {9, 9};
    EXPECT_EQ(empty.readBitsU16Array(3, 4, none, 2), 3u);
    EXPECT_EQ(none[0] | none[1], 0);
    EXPECT_EQ(empty.readBits(0, 8), 0u);
}

TEST(BitStreamTest, ResizeDiscardsOnGrowthAndZeroFills) {
    BitStream s;
    s.writeBits(0xFFFFFFFF, 32);
    ASSERT_EQ(s.byteCount(), 4u); // capacity 4
    // Within the capacity the bytes kept stay; past it they go.
    ASSERT_TRUE(s.resize(2, 0));
    EXPECT_EQ(s.byteCount(), 2u);
    EXPECT_EQ(s.readBits(0, 16), 0xFFFFu);
    EXPECT_EQ(s.readBits(16, 16), 0u);
    ASSERT_TRUE(s.resize(64, 8));
    EXPECT_EQ(s.byteCount(), 64u);
    EXPECT_EQ(s.writeBit(), 8u);
    EXPECT_EQ(s.bitCount(), 8u);
    for (u32 i = 0; i < 64; ++i) {
        ASSERT_EQ(s.bytes()[i], 0u) << i;
    }
    // Writes go on at the position given, into the zeroed block.
    s.writeBits(0x3, 2);
    EXPECT_EQ(s.bytes()[1], 0x3u);
    EXPECT_EQ(s.readBits(8, 2), 3u);
    // A position past the block is refused.
    EXPECT_FALSE(s.resize(1, 9));
    s.reset();
    EXPECT_EQ(s.byteCount(), 0u);
    EXPECT_EQ(s.bitCount(), 0u);
    EXPECT_EQ(s.readBits(0, 8), 0u);
}

TEST(BitStreamTest, BitsPastAnAttachedBlockReadAsZero) {
    // A block allocated to its exact size: any read past it is an ASan fault.
    std::unique_ptr<u8[]> block(new u8[3]{0xFF, 0xFF, 0xAF});
    BitStream s;
    s.attachRead(block.get(), 3);
    EXPECT_TRUE(s.isAttached());
    EXPECT_EQ(s.readableBits(), 24u);
    // 32 bits read 4 bits before the end: those 4 bits (0xA) and zeros above.
    EXPECT_EQ(s.readBits(20, 32), 0xAu);
    EXPECT_EQ(s.readBits(24, 32), 0u);
    EXPECT_EQ(s.readBits(1000, 32), 0u);
    EXPECT_EQ(s.readBits(~u64{0} - 8, 32), 0u);
    u32 fields[4] = {1, 1, 1, 1};
    EXPECT_EQ(s.readBitsU32Array(16, 8, fields, 4), 48u);
    EXPECT_EQ(fields[0], 0xAFu);
    EXPECT_EQ(fields[1] | fields[2] | fields[3], 0u);
    // A null block reads nothing.
    s.attachRead(nullptr, 100);
    EXPECT_EQ(s.readableBits(), 0u);
    EXPECT_EQ(s.readBits(0, 8), 0u);
}

TEST(BitStreamTest, WritesOfAnAttachedStreamGoToItsOwnBytes) {
    const u8 block[] = {0x0F};
    BitStream s;
    s.attachRead(block, 1);
    s.writeBits(0x1, 4);
    EXPECT_EQ(s.readBits(0, 8), 0x0Fu); // still the block
    EXPECT_EQ(s.bytes()[0], 0x1u);
    // resize reads the own bytes again.
    ASSERT_TRUE(s.resize(1, 4));
    EXPECT_FALSE(s.isAttached());
    EXPECT_EQ(s.readBits(0, 8), 0x1u);
}

} // namespace
} // namespace kelvo
