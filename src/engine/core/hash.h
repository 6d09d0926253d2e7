#pragma once
// FNV-1a and CRC-32. Stored data (type hashes in resource headers, path hashes
// in packages, cache keys) depends on these exact functions.

#include "engine/core/types.h"

namespace kelvo {

inline constexpr u32 kFnv1aBasis = 0x811c9dc5u;
inline constexpr u32 kFnv1aPrime = 16777619u;

// FNV-1a 32 of a C string; bytes are taken as unsigned. Null hashes like "".
constexpr u32 fnv1aHash(const char* text) {
    u32 hash = kFnv1aBasis;
    if (text == nullptr) {
        return hash;
    }
    for (; *text != 0; ++text) {
        hash = (hash ^ static_cast<u8>(*text)) * kFnv1aPrime;
    }
    return hash;
}

// Reflected CRC-32 (polynomial 0xEDB88320, complemented on entry and exit).
// Start with crc = 0; passing the previous result continues a running checksum.
u32 crc32(const u8* data, u32 length, u32 crc);
u32 crc32(const void* data, u32 length, u32 crc);

} // namespace kelvo
