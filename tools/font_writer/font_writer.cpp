/*
 * Turns glyphs drawn as text into a white RGBA atlas and turns font descriptions into file bytes.
 * buildDebugFont lays the characters out in a grid of equal cells and returns a filled
 * FontFileSpec; writeFontFile flattens such a description into a little-endian byte stream, and
 * writeFileBytes puts the bytes on disk. The steps pass their results by value and share only the
 * constant glyph table, so a caller may also fill a description by hand and serialise that.
 */
#include "font_writer/font_writer.h"

#include <cstdio>
#include <cstring>

namespace kelvo::tools {

namespace {

// These two sizes also describe the text layout of kGlyphs: seven groups of five characters with a
// space between them, 41 characters a glyph. Changing either means redrawing every string, since
// pixelSet computes its index from them.
constexpr u32 kGlyphColumns = 5;
constexpr u32 kGlyphRows = 7;
constexpr u32 kCellsPerRow = 16;

// Characters 32 to 126, seven rows of five pixels each, '#' set.
const char* const kGlyphs[95] = {
    "..... ..... ..... ..... ..... ..... .....", // space
    "..#.. ..#.. ..#.. ..#.. ..#.. ..... ..#..", // !
    ".#.#. .#.#. ..... ..... ..... ..... .....", // "
    ".#.#. .#.#. ##### .#.#. ##### .#.#. .#.#.", // #
    "..#.. .#### #.#.. .###. ..#.# ####. ..#..", // $
    "##... ##..# ...#. ..#.. .#... #..## ...##", // %
    ".##.. #..#. #.#.. .#... #.#.# #..#. .##.#", // &
    "..#.. ..#.. ..... ..... ..... ..... .....", // '
    "...#. ..#.. .#... .#... .#... ..#.. ...#.", // (
    ".#... ..#.. ...#. ...#. ...#. ..#.. .#...", // )
    "..... ..#.. #.#.# .###. #.#.# ..#.. .....", // *
    "..... ..#.. ..#.. ##### ..#.. ..#.. .....", // +
    "..... ..... ..... ..... .##.. ..#.. .#...", // ,
    "..... ..... ..... ##### ..... ..... .....", // -
    "..... ..... ..... ..... ..... .##.. .##..", // .
    "....# ...#. ...#. ..#.. .#... .#... #....", // /
    ".###. #...# #..## #.#.# ##..# #...# .###.", // 0
    "..#.. .##.. ..#.. ..#.. ..#.. ..#.. .###.", // 1
    ".###. #...# ....# ...#. ..#.. .#... #####", // 2
    "####. ....# ....# .###. ....# ....# ####.", // 3
    "...#. ..##. .#.#. #..#. ##### ...#. ...#.", // 4
    "##### #.... ####. ....# ....# #...# .###.", // 5
    ".###. #.... #.... ####. #...# #...# .###.", // 6
    "##### ....# ...#. ..#.. .#... .#... .#...", // 7
    ".###. #...# #...# .###. #...# #...# .###.", // 8
    ".###. #...# #...# .#### ....# ....# .###.", // 9
    "..... .##.. .##.. ..... .##.. .##.. .....", // :
    "..... .##.. .##.. ..... .##.. ..#.. .#...", // ;
    "...#. ..#.. .#... #.... .#... ..#.. ...#.", // <
    "..... ..... ##### ..... ##### ..... .....", // =
    ".#... ..#.. ...#. ....# ...#. ..#.. .#...", // >
    ".###. #...# ....# ...#. ..#.. ..... ..#..", // ?
    ".###. #...# #.### #.#.# #.### #.... .###.", // @
    ".###. #...# #...# ##### #...# #...# #...#", // A
    "####. #...# #...# ####. #...# #...# ####.", // B
    ".###. #...# #.... #.... #.... #...# .###.", // C
    "####. #...# #...# #...# #...# #...# ####.", // D
    "##### #.... #.... ####. #.... #.... #####", // E
    "##### #.... #.... ####. #.... #.... #....", // F
    ".###. #...# #.... #.### #...# #...# .####", // G
    "#...# #...# #...# ##### #...# #...# #...#", // H
    ".###. ..#.. ..#.. ..#.. ..#.. ..#.. .###.", // I
    "..### ...#. ...#. ...#. ...#. #..#. .##..", // J
    "#...# #..#. #.#.. ##... #.#.. #..#. #...#", // K
    "#.... #.... #.... #.... #.... #.... #####", // L
    "#...# ##.## #.#.# #.#.# #...# #...# #...#", // M
    "#...# ##..# #.#.# #..## #...# #...# #...#", // N
    ".###. #...# #...# #...# #...# #...# .###.", // O
    "####. #...# #...# ####. #.... #.... #....", // P
    ".###. #...# #...# #...# #.#.# #..#. .##.#", // Q
    "####. #...# #...# ####. #.#.. #..#. #...#", // R
    ".#### #.... #.... .###. ....# ....# ####.", // S
    "##### ..#.. ..#.. ..#.. ..#.. ..#.. ..#..", // T
    "#...# #...# #...# #...# #...# #...# .###.", // U
    "#...# #...# #...# #...# #...# .#.#. ..#..", // V
    "#...# #...# #...# #.#.# #.#.# #.#.# .#.#.", // W
    "#...# #...# .#.#. ..#.. .#.#. #...# #...#", // X
    "#...# #...# .#.#. ..#.. ..#.. ..#.. ..#..", // Y
    "##### ....# ...#. ..#.. .#... #.... #####", // Z
    ".###. .#... .#... .#... .#... .#... .###.", // [
    "#.... .#... .#... ..#.. ...#. ...#. ....#", // backslash
    ".###. ...#. ...#. ...#. ...#. ...#. .###.", // ]
    "..#.. .#.#. #...# ..... ..... ..... .....", // ^
    "..... ..... ..... ..... ..... ..... #####", // _
    ".#... ..#.. ..... ..... ..... ..... .....", // `
    "..... ..... .###. ....# .#### #...# .####", // a
    "#.... #.... #.##. ##..# #...# #...# ####.", // b
    "..... ..... .###. #.... #.... #...# .###.", // c
    "....# ....# .##.# #..## #...# #...# .####", // d
    "..... ..... .###. #...# ##### #.... .###.", // e
    "..##. .#..# .#... ###.. .#... .#... .#...", // f
    "..... .#### #...# #...# .#### ....# .###.", // g
    "#.... #.... #.##. ##..# #...# #...# #...#", // h
    "..#.. ..... .##.. ..#.. ..#.. ..#.. .###.", // i
    "...#. ..... ..##. ...#. ...#. #..#. .##..", // j
    "#.... #.... #..#. #.#.. ##... #.#.. #..#.", // k
    ".##.. ..#.. ..#.. ..#.. ..#.. ..#.. .###.", // l
    "..... ..... ##.#. #.#.# #.#.# #...# #...#", // m
    "..... ..... #.##. ##..# #...# #...# #...#", // n
    "..... ..... .###. #...# #...# #...# .###.", // o
    "..... ..... ####. #...# ####. #.... #....", // p
    "..... ..... .##.# #..## .#### ....# ....#", // q
    "..... ..... #.##. ##..# #.... #.... #....", // r
    "..... ..... .###. #.... .###. ....# ####.", // s
    ".#... .#... ###.. .#... .#... .#..# ..##.", // t
    "..... ..... #...# #...# #...# #..## .##.#", // u
    "..... ..... #...# #...# #...# .#.#. ..#..", // v
    "..... ..... #...# #...# #.#.# #.#.# .#.#.", // w
    "..... ..... #...# .#.#. ..#.. .#.#. #...#", // x
    "..... ..... #...# #...# .#### ....# .###.", // y
    "..... ..... ##### ...#. ..#.. .#... #####", // z
    "...#. ..#.. ..#.. .#... ..#.. ..#.. ...#.", // {
    "..#.. ..#.. ..#.. ..#.. ..#.. ..#.. ..#..", // |
    ".#... ..#.. ..#.. ...#. ..#.. ..#.. .#...", // }
    "..... ..... .#... #.#.# ...#. ..... .....", // ~
};

// Shifts the value out low byte first, so the file is little-endian whatever the host's byte
// order: 288 becomes 32, 1, 0, 0.
void putU32(std::vector<u8>& out, u32 value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<u8>(value >> (8 * i)));
    }
}

// The cast to unsigned keeps the two's complement bits, so negative values are written as they
// stand: -2 becomes the bytes 254, 255.
void putI16(std::vector<u8>& out, i16 value) {
    const u16 bits = static_cast<u16>(value);
    out.push_back(static_cast<u8>(bits));
    out.push_back(static_cast<u8>(bits >> 8));
}

// Valid for glyph below 95, column below 5 and row below 7; nothing is checked here. The last
// pixel, row 6 and column 4, is at index 6 x 6 + 4 = 40, the final character of the string.
bool pixelSet(u32 glyph, u32 column, u32 row) {
    // Rows are five characters and a space apart.
    return kGlyphs[glyph][row * (kGlyphColumns + 1) + column] == '#';
}

} // namespace

// The fields follow one another without padding: 12 bytes of header, 14 bytes a glyph, 12 bytes of
// atlas description, then the pixels. With 95 glyphs the pixels start at byte 12 + 95 x 14 + 12 =
// 1354.
std::vector<u8> writeFontFile(const FontFileSpec& spec) {
    std::vector<u8> out;
    putU32(out, spec.headerA);
    putU32(out, spec.headerB);
    // Taken from the vector itself, so the count matches the records that follow and gives the
    // place where they end.
    putU32(out, static_cast<u32>(spec.glyphs.size()));
    for (const FontGlyphSpec& g : spec.glyphs) {
        putI16(out, g.field0);
        putI16(out, g.x);
        putI16(out, g.y);
        putI16(out, g.width);
        putI16(out, g.height);
        putI16(out, g.field5);
        putI16(out, g.advance);
    }
    putU32(out, spec.width);
    putU32(out, spec.height);
    putU32(out, spec.bitsPerPixel);
    // No byte length is stored for the pixels; their expected size follows only from the width,
    // height and depth written just before.
    out.insert(out.end(), spec.pixels.begin(), spec.pixels.end());
    return out;
}

// Glyph positions are stored as i16. The last column starts at x = 15 x 6 x scale = 90 x scale, so
// scale must stay at 364 or below for the coordinates to fit.
FontFileSpec buildDebugFont(u32 scale) {
    // A scale of zero would give empty cells and an atlas without pixels, so it is treated as 1.
    if (scale == 0) {
        scale = 1;
    }
    // The extra column and row are the spacing between characters. It is part of the cell, so
    // neighbouring glyphs do not touch when cells are drawn side by side.
    const u32 cellWidth = (kGlyphColumns + 1) * scale;
    const u32 cellHeight = (kGlyphRows + 1) * scale;
    const u32 count = sizeof(kGlyphs) / sizeof(kGlyphs[0]);
    // Rounds up so that a partly filled last row still gets its space: (95 + 15) / 16 = 6 rows,
    // the last with one unused cell.
    const u32 cellRows = (count + kCellsPerRow - 1) / kCellsPerRow;

    FontFileSpec spec;
    spec.headerA = cellHeight;
    spec.headerB = kGlyphRows * scale;
    spec.width = kCellsPerRow * cellWidth;
    spec.height = cellRows * cellHeight;
    spec.bitsPerPixel = 32;
    // The cast comes first so that the whole product is computed as size_t and not in 32 bits.
    // Scale 3 gives 288 x 144 x 4 = 165888 bytes, all zero at first, alpha included.
    spec.pixels.assign(static_cast<size_t>(spec.width) * spec.height * 4, 0);
    // Colour is white even where nothing is drawn, so filtering across a glyph's edge mixes only
    // alpha and does not darken the colour. Alpha keeps its zero from the assign above.
    for (size_t i = 0; i < spec.pixels.size(); i += 4) {
        spec.pixels[i] = spec.pixels[i + 1] = spec.pixels[i + 2] = 255; // transparent white
    }
    // Glyphs are appended in table order, which is what ties glyph k to character 32 + k. 'A' is k
    // = 33, so it lies in column 1, row 2, at (18, 48) for scale 3.
    for (u32 k = 0; k < count; ++k) {
        const u32 cellX = (k % kCellsPerRow) * cellWidth;
        const u32 cellY = (k / kCellsPerRow) * cellHeight;
        FontGlyphSpec glyph;
        glyph.x = static_cast<i16>(cellX);
        glyph.y = static_cast<i16>(cellY);
        // The rectangle covers the whole cell, spacing included, and the advance equals its width,
        // so the font is monospaced. field0 and field5 keep their default of zero.
        glyph.width = static_cast<i16>(cellWidth);
        glyph.height = static_cast<i16>(cellHeight);
        glyph.advance = static_cast<i16>(cellWidth);
        spec.glyphs.push_back(glyph);
        // Half a pixel of margin on each side keeps neighbours from bleeding
        // under linear filtering.
        const u32 originX = cellX + scale / 2;
        // The division rounds down: at scale 3 the drawing starts 1 pixel into the cell and is 15
        // wide, which leaves 2 pixels on the right. The offset is below scale, so the drawing
        // stays inside its cell.
        const u32 originY = cellY + scale / 2;
        for (u32 row = 0; row < kGlyphRows; ++row) {
            for (u32 column = 0; column < kGlyphColumns; ++column) {
                if (!pixelSet(k, column, row)) {
                    continue;
                }
                // Repeats one source pixel as a solid scale x scale block, which keeps the edges
                // sharp.
                for (u32 dy = 0; dy < scale; ++dy) {
                    for (u32 dx = 0; dx < scale; ++dx) {
                        const size_t px = originX + column * scale + dx;
                        const size_t py = originY + row * scale + dy;
                        // Only the alpha byte, the fourth of the pixel, has to change, because the
                        // colour is already white.
                        spec.pixels[(py * spec.width + px) * 4 + 3] = 255;
                    }
                }
            }
        }
    }
    return spec;
}

// Binary mode keeps the bytes free of newline translation. An existing file is truncated on
// opening, so a failed write can leave a partial file behind.
bool writeFileBytes(const std::string& path, const std::vector<u8>& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    // An empty vector may return a null data pointer, so fwrite is skipped and an empty file
    // counts as success.
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose stands first so that the file is closed even after a short write. Its result matters
    // too, because buffered bytes may reach the disk only then.
    return std::fclose(file) == 0 && ok;
}

} // namespace kelvo::tools
