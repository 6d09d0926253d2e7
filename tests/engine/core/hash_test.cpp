/*
 * Pins the two hash functions to known results, at run time and in constant expressions. FNV-1a
 * goes through text, null included; CRC-32 goes through whole, split, empty and null input.
 */
#include "engine/core/hash.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kelvo {

TEST(Fnv1aHash, KnownValues) {
    struct Case {
        const char* text;
        u32 hash;
    };
    // Null and "" both give the starting basis, since no byte is mixed in. "\xFF" has to enter as
    // 255: a sign-extended char would change the upper bits. The two .bin names collide, so equal
    // hashes do not prove equal names.
    const Case cases[] = {
        {nullptr, 0x811c9dc5u},     {"", 0x811c9dc5u},           {"a", 0xe40c292cu},
        {"foobar", 0xbf9cf968u},    {"\xFF", 0x7a0b824eu},       {"f3498b.bin", 0x28bc3620u},
        {"f778b8.bin", 0x28bc3620u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fnv1aHash(c.text), c.hash) << (c.text ? c.text : "(null)");
    }
}

TEST(Fnv1aHash, UsableAtCompileTime) {
    static_assert(fnv1aHash("a") == 0xe40c292cu);
    static_assert(fnv1aHash(nullptr) == kFnv1aBasis);
}

TEST(Crc32, CheckValueAndChaining) {
    const char* digits = "123456789";
    EXPECT_EQ(crc32(reinterpret_cast<const u8*>(digits), 9, 0), 0xCBF43926u);
    EXPECT_EQ(crc32(static_cast<const void*>(digits), 9, 0), 0xCBF43926u);
    u32 running = crc32(static_cast<const void*>(digits), 4, 0);
    // The first result is the third argument of the next call, so 4 + 5 bytes give the checksum of
    // all 9.
    running = crc32(static_cast<const void*>(digits + 4), 5, running);
    EXPECT_EQ(running, 0xCBF43926u);
}

TEST(Crc32, EmptyInputKeepsTheRunningValue) {
    EXPECT_EQ(crc32(static_cast<const void*>(nullptr), 0, 0), 0u);
    EXPECT_EQ(crc32(static_cast<const void*>("x"), 0, 0x1234u), 0x1234u);
    EXPECT_EQ(crc32(static_cast<const u8*>(nullptr), 5, 0x1234u), 0x1234u);
}

TEST(Crc32, AllByteValues) {
    u8 bytes[256];
    for (int i = 0; i < 256; ++i) {
        bytes[i] = static_cast<u8>(i);
    }
    // The CRC-32 of the bytes 0..255 (as zlib, PNG and gzip compute it).
    EXPECT_EQ(crc32(bytes, 256, 0), 0x29058C73u);
}

} // namespace kelvo
