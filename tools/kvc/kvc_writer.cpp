/*
 * Builds the six face files of a tiled cube in memory and writes them to a folder. writeKvcCube
 * goes through the faces, takes the given payloads or the labels from kvcLabelTiles, and has
 * buildKvcFace put header, index and payloads together. kvcTilesNeeded and kvcLabelTiles must walk
 * the levels alike, since the index is sized by one and filled from the other.
 */
#include "kvc/kvc_writer.h"

#include <cstdio>

namespace kelvo::tools {

namespace {

void putU32(std::vector<u8>* out, u32 v) {
    for (u32 i = 0; i < 4; ++i) {
        out->push_back(static_cast<u8>(v >> (8 * i)));
    }
}

void putU64(std::vector<u8>* out, u64 v) {
    putU32(out, static_cast<u32>(v));
    putU32(out, static_cast<u32>(v >> 32));
}

// Indexed by face number, so the order must match that of tilesPerFace.
const char* const kFaceFiles[6] = {"posx.kvc", "negx.kvc", "posy.kvc", "negy.kvc", "posz.kvc", "negz.kvc"};

} // namespace

// Faces of 1024 with tiles of 256 and 3 levels need 16 + 4 + 1 = 21 tiles. A tile size of zero
// gives none instead of dividing by zero.
u64 kvcTilesNeeded(u32 faceSize, u32 tileSize, u32 levels) {
    if (tileSize == 0) {
        return 0;
    }
    u64 n = 0;
    // Shifting a 32-bit value by 32 or more is undefined, hence the second bound.
    for (u32 l = 0; l < levels && l < 32; ++l) {
        const u64 side = (faceSize >> l) / tileSize;
        n += side * side;
    }
    return n;
}

// A tileCount of zero or more replaces the computed count, in the header and the index alike.
std::vector<u8> buildKvcFace(const KvcFaceSpec& spec, const std::vector<std::vector<u8>>& tiles) {
    const u64 count = spec.tileCount >= 0 ? static_cast<u64>(spec.tileCount)
                                          : kvcTilesNeeded(spec.faceSize, spec.tileSize, spec.levels);
    std::vector<u8> out;
    u32 words[9];
    for (u32 i = 0; i < 9; ++i) {
        words[i] = spec.words[i];
    }
    words[1] = spec.faceSize;
    words[2] = spec.levels;
    words[3] = spec.tileSize;
    words[5] = static_cast<u32>(count);
    for (u32 w : words) {
        putU32(&out, w);
    }
    // Offsets count from the start of the file: nine words of 4 bytes, then 16 bytes an entry.
    // With 21 tiles the first payload is at 36 + 336 = 372.
    u64 offset = 36 + 16 * count;
    for (u64 k = 0; k < count; ++k) {
        const u64 size = k < tiles.size() ? tiles[k].size() : 0;
        putU64(&out, offset);
        putU64(&out, size);
        offset += size;
    }
    // Must follow the same order and bound as the index loop, or the offsets no longer match.
    // Payloads past count are dropped.
    for (u64 k = 0; k < count && k < tiles.size(); ++k) {
        out.insert(out.end(), tiles[k].begin(), tiles[k].end());
    }
    return out;
}

std::vector<std::vector<u8>> kvcLabelTiles(const KvcFaceSpec& spec, u32 face) {
    std::vector<std::vector<u8>> tiles;
    for (u32 l = 0; l < spec.levels && l < 32 && spec.tileSize > 0; ++l) {
        const u32 side = (spec.faceSize >> l) / spec.tileSize;
        for (u32 r = 0; r < side; ++r) {
            for (u32 c = 0; c < side; ++c) {
                // Four numbers of ten digits and the words make 65 characters at most, so the text
                // is not cut off and n is its true length.
                char text[96];
                const int n = std::snprintf(text, sizeof(text), "face %u level %u row %u column %u", face, l, r, c);
                tiles.emplace_back(text, text + n);
            }
        }
    }
    return tiles;
}

// Stops at the first face that fails and leaves the earlier files in place. error must point to a
// string; it is set only on failure.
bool writeKvcCube(const std::string& dir, const KvcFaceSpec& spec,
                  const std::vector<std::vector<std::vector<u8>>>& tilesPerFace, std::string* error) {
    for (u32 face = 0; face < 6; ++face) {
        const std::vector<u8> bytes =
            buildKvcFace(spec, face < tilesPerFace.size() ? tilesPerFace[face] : kvcLabelTiles(spec, face));
        const std::string path = dir + "/" + kFaceFiles[face];
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) {
            *error = "cannot write " + path;
            return false;
        }
        const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (std::fclose(f) != 0 || !ok) {
            *error = "cannot write " + path;
            return false;
        }
    }
    return true;
}

} // namespace kelvo::tools
