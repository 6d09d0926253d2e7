#pragma once
// Writes ".fnt" bitmap font files, and the engine's debug font: the embedded
// 5 x 7 glyph set below (drawn for this project), scaled up and rasterised
// into a 32-bit RGBA atlas.

#include "engine/core/types.h"

#include <string>
#include <vector>

namespace kelvo::tools {

struct FontGlyphSpec {
    i16 field0 = 0;
    i16 x = 0;
    i16 y = 0;
    i16 width = 0;
    i16 height = 0;
    i16 field5 = 0;
    i16 advance = 0;
};

struct FontFileSpec {
    u32 headerA = 0;
    u32 headerB = 0;
    std::vector<FontGlyphSpec> glyphs; // glyph k is character 32 + k
    u32 width = 0;
    u32 height = 0;
    u32 bitsPerPixel = 32;
    std::vector<u8> pixels; // width x height x bits / 8 bytes, rows top down
};

// The file's bytes, exactly as the description holds them (no check of the pixel
// count: tests write malformed files with it too).
std::vector<u8> writeFontFile(const FontFileSpec& spec);

// The debug font: characters 32 to 126 of the embedded glyph set, each pixel
// scale x scale atlas pixels, in cells of (5 + 1) x scale by (7 + 1) x scale
// pixels, 16 cells a row; headerA is the cell height, headerB the baseline.
// Set pixels are opaque white, the rest transparent white.
FontFileSpec buildDebugFont(u32 scale);

// Writes bytes to path; false when it cannot.
bool writeFileBytes(const std::string& path, const std::vector<u8>& bytes);

} // namespace kelvo::tools
