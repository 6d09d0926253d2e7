#pragma once
// Flipbook images and flipbooks written byte by byte from the file layout,
// beside the writer's, so that a mistake shared by the engine's reader and
// the writer cannot pass.
#include "engine/core/types.h"

#include <cstring>
#include <string>
#include <vector>

namespace kelvo::test {

class FlipbookBytes {
public:
    FlipbookBytes& u8v(u8 v) {
        bytes.push_back(v);
        return *this;
    }
    FlipbookBytes& u32v(u32 v) { return raw(&v, 4); }
    FlipbookBytes& f32v(f32 v) { return raw(&v, 4); }
    FlipbookBytes& text(const char* s) { return raw(s, static_cast<u32>(std::strlen(s))); }
    FlipbookBytes& raw(const void* p, u32 n) {
        const u8* b = static_cast<const u8*>(p);
        bytes.insert(bytes.end(), b, b + n);
        return *this;
    }
    // The nine header words of an image.
    FlipbookBytes& imageHeader(u32 marker, u32 code, u32 flags, u32 width, u32 height, u32 records, u32 tableCount) {
        return u32v(0).u32v(marker).u32v(code).u32v(flags).u32v(width).u32v(height).u32v(records).u32v(tableCount).u32v(0);
    }
    // One frame record with its blob.
    FlipbookBytes& record(u32 decompressedSize, const std::vector<u8>& blob, f32 su = 1.0f, f32 sv = 1.0f,
                          f32 ou = 0.0f, f32 ov = 0.0f) {
        u32v(decompressedSize).f32v(su).f32v(sv).f32v(ou).f32v(ov).u32v(static_cast<u32>(blob.size()));
        return raw(blob.data(), static_cast<u32>(blob.size()));
    }
    // The binary form of an address, field by field: u8 valid, u32 hash,
    // bufferSize, length, kind, the split copy, the whole copy, u32 offsets
    // of scheme, rest and fragment. For "scheme:rest" without a fragment.
    FlipbookBytes& uri(const char* text, u32 hash, u32 kind) {
        const u32 length = static_cast<u32>(std::strlen(text));
        const char* colon = std::strchr(text, ':');
        const u32 bufferSize = 2 * (length + 1);
        u8v(1).u32v(hash).u32v(bufferSize).u32v(length).u32v(kind);
        std::string split(text, length + 1);
        split[static_cast<size_t>(colon - text)] = '\0';
        raw(split.data(), length + 1);
        raw(text, length + 1);
        const u32 restOffset = static_cast<u32>(colon - text) + 1;
        return u32v(0).u32v(restOffset).u32v(0);
    }

    std::vector<u8> bytes;
};

// FNV-1a of a text, as the engine keys addresses.
inline u32 flipbookTextHash(const char* text) {
    u32 h = 0x811C9DC5u;
    for (const char* p = text; *p != 0; ++p) {
        h = (h ^ static_cast<u8>(*p)) * 0x01000193u;
    }
    return h;
}

} // namespace kelvo::test
