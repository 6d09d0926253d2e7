#pragma once
// Animation files written byte by byte, beside the writer's, so that a
// mistake shared by the engine's reader and the writer cannot pass.
#include "engine/core/types.h"

#include <cstring>
#include <string>
#include <vector>

namespace kelvo::test {

class AnimBytes {
public:
    AnimBytes& u8v(u8 v) {
        bytes.push_back(v);
        return *this;
    }
    AnimBytes& u16v(u16 v) { return raw(&v, 2); }
    AnimBytes& u32v(u32 v) { return raw(&v, 4); }
    AnimBytes& i32v(i32 v) { return raw(&v, 4); }
    AnimBytes& f32v(f32 v) { return raw(&v, 4); }
    AnimBytes& text(const char* s) { return raw(s, static_cast<u32>(std::strlen(s))); }
    // u32 length, then the bytes.
    AnimBytes& name(const char* s) { return u32v(static_cast<u32>(std::strlen(s))).text(s); }
    AnimBytes& raw(const void* p, u32 n) {
        const u8* b = static_cast<const u8*>(p);
        bytes.insert(bytes.end(), b, b + n);
        return *this;
    }
    // The common header of an animation file.
    AnimBytes& header(u32 version) { return u32v(0x0D00D135u).u32v(0x42A975E4u).u32v(version); }
    // A channel record: id, type, then (frame, offset, flags) keys.
    AnimBytes& channel(i32 type, std::vector<u32> keyTriples, u32 id = 0) {
        u32v(id).i32v(type).u32v(static_cast<u32>(keyTriples.size() / 3));
        for (u32 v : keyTriples) {
            u32v(v);
        }
        return *this;
    }
    std::string str() const { return std::string(bytes.begin(), bytes.end()); }

    std::vector<u8> bytes;
};

// Version 1, 30 frames at 30 per second, one track "root" whose 44-byte blob
// holds position (1, 2, 3) at 0, rotation (0, 0, 0, 1) at 12, scale (1, 1, 1)
// at 28 and visibility 1 at 40, four single-key channels at frame 0, first
// frame 0, no vertex section: 189 bytes.
inline AnimBytes handBuiltRootFile() {
    AnimBytes b;
    b.header(1).u32v(30).u32v(30).u32v(1);
    b.name("root").u32v(44);
    b.f32v(1).f32v(2).f32v(3);
    b.f32v(0).f32v(0).f32v(0).f32v(1);
    b.f32v(1).f32v(1).f32v(1);
    b.u32v(1);
    b.u32v(4).u32v(0);
    b.channel(4, {0, 0, 0});
    b.channel(5, {0, 12, 0});
    b.channel(4, {0, 28, 0});
    b.channel(0, {0, 40, 0});
    b.u32v(0).u8v(0);
    return b;
}

// A version-1 file without bone tracks whose vertex section holds one track
// of one stream: by default one frame of two vertices whose 104-bit block
// header is 04 C0 00 00 00 00 00 11 01 20 00 04 60 (widths 4, offsets 0;
// minima 0 bits, maxima 12 bits, bases 0 bits; code widths 1, 1, 1; maxima
// 512, 1024, 1536 = 2, 4, 6) and whose codes are the 6 bits 2A: vertex 0 at
// (0, 0, 0), vertex 1 at (1, 2, 3). Fields can be changed to make it hostile.
struct VertexFileOptions {
    const char* name = "Body";
    u32 trackFlags = 0;
    i32 streams = 1;
    i32 frames = 1;
    u32 blocks = 1;
    u16 mask = 1;
    i32 streamFrames = 1;
    i32 vertices = 2;
    u32 headerBits = 104;
    std::vector<u8> header = {0x04, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11, 0x01, 0x20, 0x00, 0x04, 0x60};
    u32 codeBits = 6;
    std::vector<u8> codes = {0x2A};
    u32 frameRate = 30;
};

inline AnimBytes handBuiltVertexFile(const VertexFileOptions& o = VertexFileOptions()) {
    AnimBytes b;
    b.header(1).u32v(static_cast<u32>(o.frames > 0 ? o.frames : 1)).u32v(o.frameRate).u32v(0);
    b.u32v(0).u8v(1);
    b.text("VANM").u32v(6).u32v(0).f32v(30.0f).u32v(1);
    b.name(o.name).u32v(o.trackFlags).i32v(o.streams).i32v(o.frames);
    b.u32v(0).u32v(0).u32v(o.blocks);
    for (u32 i = 0; i < o.blocks; ++i) {
        b.u16v(o.mask);
    }
    for (u32 i = 0; i < o.blocks; ++i) {
        b.f32v(0).f32v(0).f32v(0).f32v(1).f32v(2).f32v(3);
    }
    for (i32 s = 0; s < o.streams; ++s) {
        b.i32v(0).i32v(o.streamFrames).i32v(o.vertices);
        i32 headers = o.streamFrames >= 0 ? (o.streamFrames + 15) / 16 : 0;
        for (i32 h = 0; h < headers; ++h) {
            b.u32v(o.headerBits).raw(o.header.data(), static_cast<u32>(o.header.size()));
        }
        b.u32v(o.codeBits).raw(o.codes.data(), static_cast<u32>(o.codes.size()));
    }
    return b;
}

} // namespace kelvo::test
