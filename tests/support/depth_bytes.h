#pragma once
// Depth-file fixtures built byte by byte from the file's layout, shared by
// the depth tests and the fuzz seeds.

#include "depth/depth_writer.h"

#include <lz4.h>

#include <cstring>
#include <utility>
#include <vector>

namespace kelvo::test {

inline void putDepthU32(std::vector<u8>* out, u32 v) {
    for (int i = 0; i < 4; ++i) {
        out->push_back(static_cast<u8>(v >> (8 * i)));
    }
}

inline void putDepthU16(std::vector<u8>* out, u16 v) {
    out->push_back(static_cast<u8>(v));
    out->push_back(static_cast<u8>(v >> 8));
}

// One record: p from (x, y, exponent), then d0, d1, d2 and, when d0 is odd, d3.
inline void putDepthRecord(std::vector<u8>* out, u32 x, u32 y, u32 exponent, u16 d0, u16 d1, u16 d2, u16 d3 = 0) {
    putDepthU32(out, x | (y << 14) | (exponent << 28));
    putDepthU16(out, d0);
    putDepthU16(out, d1);
    putDepthU16(out, d2);
    if ((d0 & 1u) != 0) {
        putDepthU16(out, d3);
    }
}

// A file over quad data stored as it stands (S = U).
inline std::vector<u8> rawDepthFile(const std::vector<u8>& data, u32 quadCount, u32 width = 100, u32 height = 100,
                                    u32 resolution = 50) {
    const u32 n = static_cast<u32>(data.size());
    std::vector<u8> out = tools::depthHeader(0x10000000u, width, height, resolution, quadCount, n, n);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A file whose quad data is one LZ4 block (U = the data's size).
inline std::vector<u8> packedDepthFile(const std::vector<u8>& data, u32 quadCount, u32 width = 100,
                                       u32 height = 100, u32 resolution = 50) {
    std::vector<u8> block(static_cast<size_t>(LZ4_compressBound(static_cast<int>(data.size()))));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(data.data()),
                                       reinterpret_cast<char*>(block.data()), static_cast<int>(data.size()),
                                       static_cast<int>(block.size()));
    block.resize(n > 0 ? static_cast<size_t>(n) : 0);
    std::vector<u8> out = tools::depthHeader(0x10000000u, width, height, resolution, quadCount,
                                             static_cast<u32>(data.size()), static_cast<u32>(block.size()));
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

// Quad data that packs well: count plane records at (10, 10) size 4.
inline std::vector<u8> repeatedPlaneData(u32 count) {
    std::vector<u8> data;
    for (u32 i = 0; i < count; ++i) {
        putDepthRecord(&data, 10, 10, 2, 1000, 0, 0);
    }
    return data;
}

// Named fixtures for the fuzz seeds: good and bad files of each shape.
inline std::vector<std::pair<const char*, std::vector<u8>>> depthFixtures() {
    std::vector<std::pair<const char*, std::vector<u8>>> out;
    std::vector<u8> one;
    putDepthRecord(&one, 10, 10, 2, 1000, 0, 0);
    out.emplace_back("raw_one_plane", rawDepthFile(one, 1));
    std::vector<u8> mixed;
    putDepthRecord(&mixed, 8, 8, 3, 2001, 100, 200, 300);
    putDepthRecord(&mixed, 24, 8, 3, 5000, 10, static_cast<u16>(-10));
    out.emplace_back("raw_corner_then_plane", rawDepthFile(mixed, 2, 32, 16, 16));
    out.emplace_back("packed_planes", packedDepthFile(repeatedPlaneData(64), 64));
    std::vector<u8> magic = rawDepthFile(one, 1);
    magic[2] = 'X';
    out.emplace_back("bad_magic", magic);
    std::vector<u8> version = rawDepthFile(one, 1);
    version[7] = 0x20;
    out.emplace_back("bad_version", version);
    out.emplace_back("width_zero", rawDepthFile(one, 1, 0, 100, 50));
    out.emplace_back("too_many_quads", rawDepthFile(one, 0x40000000u));
    std::vector<u8> huge = tools::depthHeader(0x10000000u, 100, 100, 50, 1, 0xFFFFFFF0u, 4);
    putDepthU32(&huge, 0x12345678u);
    out.emplace_back("unpacked_size_too_large", huge);
    return out;
}

} // namespace kelvo::test
