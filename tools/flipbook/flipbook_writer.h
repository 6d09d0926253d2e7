#pragma once
// Writes flipbooks the engine reads: the image file (every picture as an LZ4
// block with its placement, code 28 RGBA8 or 500 RGB8, the residency flag,
// optionally the legacy header) and the flipbook file (the image's address in
// its binary form, the frame table, the second table and the rate). Pictures
// come from uncompressed TGA or binary PPM files, or a test pattern. Used by
// the fb_write command, the tests, the fuzz seeds and the benchmarks.

#include "engine/core/types.h"

#include <string>
#include <vector>

namespace kelvo::tools {

struct FlipbookFrame {
    std::vector<u8> pixels; // the picture's bytes in the image's code
    f32 rect[4] = {1.0f, 1.0f, 0.0f, 0.0f}; // scale U, scale V, offset U, offset V
    // Write the blob as it stands instead of packing pixels (for bad-input
    // fixtures); with it, decompressedSize is written as given.
    bool rawBlob = false;
    std::vector<u8> blob;
    u32 decompressedSize = 0;
};

struct FlipbookImageSpec {
    u32 code = 28;
    u32 width = 0;
    u32 height = 0;
    bool allResident = false;
    // Header word 1 = 0x3FFFF and word 2 the legacy code of code (28 -> 5,
    // 500 -> 4, 77 -> 3, 71 -> 2, 402 -> 1, 401 -> 0).
    bool legacy = false;
    // An all-zero picture is written as an empty blob.
    bool emptyZeroFrames = true;
    std::vector<u32> table;
    std::vector<FlipbookFrame> frames;
};

struct FlipbookSpec {
    std::string imageUri;       // e.g. "story:fx/smoke.kfi"
    std::vector<u32> frames;    // image frame of each animation frame
    std::vector<u32> second;    // the second table; zeros when shorter
    f32 framesPerSecond = 12.0f;
    u32 version = 0x40000;
};

// Bytes per pixel of the writer's codes (4 for 28, 3 for 500), 0 otherwise.
u32 flipbookWriterPixelBytes(u32 code);
// The image file; empty with error set on a bad spec.
std::string writeFlipbookImage(const FlipbookImageSpec& spec, std::string* error = nullptr);
std::string writeFlipbook(const FlipbookSpec& spec);
// A recognisable w x h picture of code: picture index stripes of colour.
std::vector<u8> flipbookTestPattern(u32 width, u32 height, u32 code, u32 index);
// A picture of one colour (r, g, b, a; alpha dropped for code 500).
std::vector<u8> flipbookSolidPicture(u32 width, u32 height, u32 code, const u8 rgba[4]);
// An uncompressed TGA (types 2, 24 or 32 bits), a binary PPM (P6, maxval
// 255) or a plain-text PPM (P3, maxval up to 65535, scaled to 8 bits) as a
// picture of code; false with error set otherwise.
bool readFlipbookPicture(const std::string& bytes, u32 code, u32* width, u32* height, std::vector<u8>* pixels,
                         std::string* error);

} // namespace kelvo::tools
