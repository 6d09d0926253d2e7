// Video-cube face files come from stories. The input holds six face files:
// six little-endian u32 lengths, then the files one after the other (each
// length cut to what is left; the last face takes the rest). They are written
// into one temporary directory made at start-up, then opened and closed.

#include "engine/resource/cube_faces.h"
#include "platform/linux/android_log.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

using namespace kelvo;

namespace {

void quiet(void*, int, const char*, const char*) {}

std::string s_dir;

// The directory goes with the process.
void removeDirectory() {
    for (u32 face = 0; face < kCubeFaceCount; ++face) {
        std::remove((s_dir + "/" + CubeFaceReader::kFaceNames[face]).c_str());
    }
    rmdir(s_dir.c_str());
}

std::string makeDirectory() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kelvo-cube-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    s_dir = pattern;
    std::atexit(removeDirectory);
    return pattern;
}

u32 readU32(const uint8_t* p) {
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = []() {
        setAndroidLogHook(&quiet, nullptr); // every bad face logs an error
        return makeDirectory();
    }();
    size_t at = 24;
    for (u32 face = 0; face < kCubeFaceCount; ++face) {
        size_t length = 0;
        if (size >= 24) {
            const size_t left = at < size ? size - at : 0;
            length = face == kCubeFaceCount - 1 ? left : readU32(data + 4 * face);
            length = length < left ? length : left;
        }
        const std::string path = dir + "/" + CubeFaceReader::kFaceNames[face];
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) {
            std::abort();
        }
        if (length > 0 && std::fwrite(data + at, 1, length, f) != length) {
            std::abort();
        }
        std::fclose(f);
        at += length;
    }
    CubeFaceReader reader;
    if (reader.open(dir.c_str())) {
        for (u32 face = 0; face < kCubeFaceCount; ++face) {
            for (u32 k = 0; k < reader.tileCount(face); ++k) {
                const CubeTileRecord* t = reader.tile(face, k);
                if (t->file != nullptr && t->dataOffset + t->dataSize > t->file->size()) {
                    std::abort();
                }
            }
        }
    }
    reader.close();
    return 0;
}
