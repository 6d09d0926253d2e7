#pragma once
// Glyph tables for text tests, written with the font writer and parsed back.

#include "engine/render/font.h"
#include "font_writer/font_writer.h"

#include <cstring>
#include <memory>
#include <vector>

namespace kelvo::test {

// Parses spec's file into a new table (null when the parse fails).
inline std::unique_ptr<FontGlyphTable> glyphTable(const tools::FontFileSpec& spec) {
    const std::vector<u8> bytes = tools::writeFontFile(spec);
    std::unique_ptr<FontGlyphTable> table(new FontGlyphTable());
    if (!table->parse(bytes.data(), bytes.size())) {
        return nullptr;
    }
    return table;
}

// Glyphs for characters 32 to 90 over a 64 x 64 opaque white atlas: each one
// w x h at atlas (x, y) = ((k % 8) * 8, (k / 8) * 8) with advance adv; entries
// of overrides replace single glyphs by character.
struct GlyphOverride {
    char character;
    tools::FontGlyphSpec glyph;
};
inline tools::FontFileSpec spaceToZ(i16 width, i16 height, i16 advance,
                                    const std::vector<GlyphOverride>& overrides = {}) {
    tools::FontFileSpec spec;
    for (i16 k = 0; k <= 'Z' - 32; ++k) {
        tools::FontGlyphSpec g;
        g.x = static_cast<i16>((k % 8) * 8);
        g.y = static_cast<i16>((k / 8) * 8);
        g.width = width;
        g.height = height;
        g.advance = advance;
        spec.glyphs.push_back(g);
    }
    for (const GlyphOverride& o : overrides) {
        spec.glyphs[static_cast<size_t>(o.character - 32)] = o.glyph;
    }
    spec.width = 64;
    spec.height = 64;
    spec.pixels.assign(64 * 64 * 4, 255);
    return spec;
}

// An exact-size heap copy of text with its terminating zero, so a read past
// it is an AddressSanitizer error.
inline std::unique_ptr<char[]> heapText(const char* text, size_t length) {
    std::unique_ptr<char[]> copy(new char[length + 1]);
    std::memcpy(copy.get(), text, length);
    copy[length] = 0;
    return copy;
}
inline std::unique_ptr<char[]> heapText(const char* text) { return heapText(text, std::strlen(text)); }

} // namespace kelvo::test
