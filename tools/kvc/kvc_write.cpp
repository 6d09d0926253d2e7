// kvc_write: writes the six face files of a video cube.
//
//   kvc_write [--word4 N] OUT_DIR FACE_SIZE TILE_SIZE LEVELS [PAYLOAD_DIR]
//
// Tile k of face F is PAYLOAD_DIR/F_k (F 0 to 5: posx, negx, posy, negy,
// posz, negz; k in tile order: level, row, column) when that file exists;
// otherwise, or without PAYLOAD_DIR, a short text naming the tile.

#include "kvc/kvc_writer.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace kelvo;
using namespace kelvo::tools;

namespace {

bool readFile(const std::string& path, std::vector<u8>* out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    u8 chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) {
        out->insert(out->end(), chunk, chunk + n);
    }
    std::fclose(f);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    KvcFaceSpec spec;
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--word4") == 0) {
        spec.words[4] = static_cast<u32>(std::strtoul(argv[i + 1], nullptr, 10));
        i += 2;
    }
    if (argc - i < 4) {
        std::fprintf(stderr, "usage: kvc_write [--word4 N] OUT_DIR FACE_SIZE TILE_SIZE LEVELS [PAYLOAD_DIR]\n");
        return 2;
    }
    const std::string dir = argv[i];
    spec.faceSize = static_cast<u32>(std::strtoul(argv[i + 1], nullptr, 10));
    spec.tileSize = static_cast<u32>(std::strtoul(argv[i + 2], nullptr, 10));
    spec.levels = static_cast<u32>(std::strtoul(argv[i + 3], nullptr, 10));
    if (spec.tileSize == 0 || spec.levels == 0 || spec.levels >= 32 || spec.faceSize < spec.tileSize) {
        std::fprintf(stderr, "kvc_write: the tile size must be at most the face size, 1 to 31 levels\n");
        return 2;
    }
    const std::string payloads = argc - i > 4 ? argv[i + 4] : "";
    mkdir(dir.c_str(), 0755);
    std::vector<std::vector<std::vector<u8>>> faces;
    for (u32 face = 0; face < 6; ++face) {
        std::vector<std::vector<u8>> tiles = kvcLabelTiles(spec, face);
        for (size_t k = 0; k < tiles.size() && !payloads.empty(); ++k) {
            std::vector<u8> bytes;
            if (readFile(payloads + "/" + std::to_string(face) + "_" + std::to_string(k), &bytes)) {
                tiles[k] = bytes;
            }
        }
        faces.push_back(std::move(tiles));
    }
    std::string error;
    if (!writeKvcCube(dir, spec, faces, &error)) {
        std::fprintf(stderr, "kvc_write: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
