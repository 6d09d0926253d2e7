#pragma once
// Bitmap fonts: the glyph table read from a ".fnt" file and the device font
// (table plus atlas texture) the render device makes from it.
//
// File layout, little-endian, no magic:
//   u32 A, u32 B (kept, not used in drawing), u32 glyph count N,
//   N records of 7 i16 (unused, atlas x, atlas y, width, height, unused, advance),
//   u32 atlas width W, u32 atlas height H, u32 bits per pixel,
//   W x H x (bits / 8) atlas bytes, rows top to bottom.
// Record k is the glyph of character code 32 + k.

#include "engine/core/types.h"

namespace kelvo {

class TextureGL;
class TypeRecord;

inline constexpr u32 kFontFirstCharacter = 32;

struct FontGlyph {
    i16 field0;  // as read; not used
    i16 atlasX;  // rectangle in the atlas, pixels, y downwards
    i16 atlasY;
    i16 width;
    i16 height;
    i16 field5;  // as read; not used
    i16 advance; // pen step after the glyph, pixels
    // (0, 0, 0), (w, 0, 0), (w, h, 0), (0, h, 0)
    f32 corners[4][3];
    // The same corners in the atlas: (x / W, y / H), ((x + w) / W, y / H),
    // ((x + w) / W, (y + h) / H), (x / W, (y + h) / H).
    f32 texCoords[4][2];
};

// Slots: destructor, deleting destructor.
class FontGlyphTable {
public:
    FontGlyphTable() = default;
    // Frees the glyph records and the atlas pixels.
    virtual ~FontGlyphTable();

    // Reads the whole file through the default file system and parses it.
    // False (logged, naming the path) when it cannot be read or is malformed;
    // the table is then empty.
    bool load(const char* path);
    // Parses a whole file held in memory. Every count and size is checked
    // against size before anything is allocated; false (the table empty) when
    // the bytes are fewer than the glyphs or the atlas need. Any bit depth is
    // accepted here; the device only draws 32-bit atlases.
    bool parse(const u8* data, u64 size);
    // Frees everything; the table is empty again.
    void clear();

    // The glyph of character code c, or null below 32 or past the table.
    const FontGlyph* glyphFor(u32 c) const;
    // The sum of the advances of the first length characters (0: up to the
    // terminating zero, which ends the text in any case), unscaled; bytes
    // without a glyph add nothing. The second argument is not used.
    // (text_layout.cpp)
    u32 getTextWidth(const char* text, u32 unused, u32 length) const;
    // The largest glyph height, for lines of text; 0 for an empty table.
    // Computed once after the parse.
    u32 lineHeight() const { return m_lineHeight; }

    u32 headerA() const { return m_headerA; }
    u32 headerB() const { return m_headerB; }
    const FontGlyph* glyphs() const { return m_glyphs; }
    u32 glyphCount() const { return m_glyphCount; }
    u32 atlasWidth() const { return m_atlasWidth; }
    u32 atlasHeight() const { return m_atlasHeight; }
    u32 atlasBitsPerPixel() const { return m_atlasBits; }
    // Owned; null when the atlas is empty.
    const u8* atlasPixels() const { return m_atlasPixels; }
    // W x H x (bits / 8).
    u32 atlasByteSize() const { return m_atlasSize; }

    FontGlyphTable(const FontGlyphTable&) = delete;
    FontGlyphTable& operator=(const FontGlyphTable&) = delete;

private:
    u32 m_headerA = 0;
    u32 m_headerB = 0;
    FontGlyph* m_glyphs = nullptr;
    u32 m_glyphCount = 0;
    u32 m_atlasWidth = 0;
    u32 m_atlasHeight = 0;
    u32 m_atlasBits = 0;
    u8* m_atlasPixels = nullptr;
    u32 m_atlasSize = 0;
    u32 m_lineHeight = 0;
};

// The device font: made by RenderDevice::createFont, destroyed by
// RenderDevice::destroyFont. The glyph table stays its owner's (the font
// resource); the texture is the device's, made over the table's atlas.
class Font {
public:
    // "Font", no parent.
    static const TypeRecord* typeRecord();
    virtual const TypeRecord* getType() const { return typeRecord(); }
    virtual ~Font() = default;

    Font(const FontGlyphTable* glyphs, TextureGL* texture) : m_glyphs(glyphs), m_texture(texture) {}

    const FontGlyphTable* glyphs() const { return m_glyphs; }
    // Null when the device could not make it.
    TextureGL* texture() const { return m_texture; }

    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

private:
    friend class RenderDevice;
    const FontGlyphTable* m_glyphs;
    TextureGL* m_texture;
};

} // namespace kelvo
