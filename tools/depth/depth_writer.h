#pragma once
// Writes depth files the engine reads: a list of square quads, each a depth
// plane (a depth and two signed slopes) or four corner depths, after the
// 32-byte header, stored as they stand or as one LZ4 block. A description
// gives a grid of equal quads and any single quads. Used by the depth_write
// command, the tests and the fuzz seeds.

#include "engine/core/types.h"

#include <string>
#include <vector>

namespace kelvo::tools {

struct DepthQuadDesc {
    u32 x = 0;        // centre, 14 bits
    u32 y = 0;        // centre, 14 bits
    u32 exponent = 0; // the quad reaches 1 << exponent from its centre
    bool corners = false;
    // Plane: depth, slope x, slope y (signed). Corners: four depths in the
    // order (x0, y0), (x1, y0), (x0, y1), (x1, y1).
    u16 d[4] = {0, 0, 0, 0};
};

struct DepthFileDesc {
    // 0: the extent the quads cover.
    u32 width = 0;
    u32 height = 0;
    // 0: half the larger side, rounded up.
    u32 resolution = 0;
    // A grid of columns x rows quads of 1 << exponent, side by side from the
    // origin, all of the grid quad's kind and depths.
    u32 columns = 0;
    u32 rows = 0;
    u32 exponent = 0;
    DepthQuadDesc gridQuad;
    std::vector<DepthQuadDesc> quads;
    // An LZ4 block when it is smaller than the data.
    bool packed = false;
};

// "size W H", "resolution R", "grid COLUMNS ROWS EXPONENT", "plane D SX SY"
// or "corners A B C D" (the grid's quads), "quad X Y EXPONENT plane D SX SY"
// or "quad X Y EXPONENT corners A B C D", "packed"; '#' starts a comment.
bool parseDepthDescription(const std::string& text, DepthFileDesc* out, std::string* error);

// The quad records alone (the unpacked quad data).
std::vector<u8> depthQuadData(const DepthFileDesc& desc, u32* quadCount);
// The whole file.
std::vector<u8> writeDepthFile(const DepthFileDesc& desc);
// A header over any quad data, for fixtures: the fields as given.
std::vector<u8> depthHeader(u32 version, u32 width, u32 height, u32 resolution, u32 quadCount, u32 unpacked,
                            u32 stored);

} // namespace kelvo::tools
