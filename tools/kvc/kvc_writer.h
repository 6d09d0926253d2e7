#pragma once
// Writes the six face files of a video cube ("posx.kvc" ... "negz.kvc"): a
// 36-byte header of nine u32 words (1 face size, 2 level count, 3 tile size,
// 5 tile count; 0, 4, 6, 7 and 8 as given), the tile index of {u64 offset,
// u64 size} entries, then the tiles' payloads. Tiles run level by level, row
// by row, column by column. Used by the kvc_write command, the tests and the
// fuzz seeds.

#include "engine/core/types.h"

#include <string>
#include <vector>

namespace kelvo::tools {

struct KvcFaceSpec {
    u32 faceSize = 0;
    u32 tileSize = 0;
    u32 levels = 0;
    u32 words[9] = {}; // words 0, 4, 6, 7 and 8 are written as they stand
    i64 tileCount = -1; // -1: exactly the tiles the levels need
};

// The tiles the levels need: the sum of ((faceSize >> l) / tileSize)^2.
u64 kvcTilesNeeded(u32 faceSize, u32 tileSize, u32 levels);

// One face file in memory; tiles beyond the given payloads are empty.
std::vector<u8> buildKvcFace(const KvcFaceSpec& spec, const std::vector<std::vector<u8>>& tiles);
// The six files in dir (which must exist); payload(face, k) gives tile k.
bool writeKvcCube(const std::string& dir, const KvcFaceSpec& spec,
                  const std::vector<std::vector<std::vector<u8>>>& tilesPerFace, std::string* error);
// Payloads that name their tile: "face F level L row R column C".
std::vector<std::vector<u8>> kvcLabelTiles(const KvcFaceSpec& spec, u32 face);

} // namespace kelvo::tools
