/*
 * Parses a bitmap font into glyph quads with texture coordinates and a copy of the atlas pixels,
 * then looks glyphs up by character code. Loading reads the file into a stream and hands its bytes
 * to the parser, which copies what it keeps, so the source may be freed afterwards. The parser
 * empties the table first and fills the members only after every check and allocation has passed,
 * so a failed parse leaves an empty table.
 */
#include "engine/render/font.h"

#include <cstring>
#include <new>

#include "engine/core/log.h"
#include "engine/core/typerecord.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"

namespace kelvo {

namespace {

// Two stored words and the glyph count, then seven 16-bit values per glyph, then the atlas width,
// height and bits per pixel; the pixels follow.
constexpr u64 kFontHeaderBytes = 12;
constexpr u64 kGlyphRecordBytes = 14;
constexpr u64 kAtlasHeaderBytes = 12;

// Copied with memcpy because offsets need not be aligned: after one glyph the atlas header starts
// at byte 26. Values are taken in the machine's own byte order.
u32 readU32At(const u8* data, u64 offset) {
    u32 value;
    std::memcpy(&value, data + offset, 4);
    return value;
}

i16 readI16At(const u8* data, u64 offset) {
    i16 value;
    std::memcpy(&value, data + offset, 2);
    return value;
}

} // namespace

KELVO_DEFINE_TYPE(Font, "Font", nullptr)

FontGlyphTable::~FontGlyphTable() { clear(); }

void FontGlyphTable::clear() {
    delete[] m_glyphs;
    delete[] m_atlasPixels;
    m_glyphs = nullptr;
    m_atlasPixels = nullptr;
    m_headerA = m_headerB = 0;
    m_glyphCount = m_atlasWidth = m_atlasHeight = m_atlasBits = m_atlasSize = 0;
    m_lineHeight = 0;
}

// A null path or an unreadable file keeps the earlier table; a malformed file empties it.
bool FontGlyphTable::load(const char* path) {
    if (path == nullptr) {
        return false;
    }
    MemoryStream stream;
    if (!stream.load(FileSystemRegistry::getDefault(), path)) {
        logError("FontGlyphTable: cannot read \"%s\"\n", path);
        return false;
    }
    if (!parse(stream.buffer().data(), stream.buffer().size())) {
        logError("FontGlyphTable: malformed font file \"%s\"\n", path);
        return false;
    }
    return true;
}

bool FontGlyphTable::parse(const u8* data, u64 size) {
    clear();
    if (data == nullptr || size < kFontHeaderBytes) {
        return false;
    }
    const u32 count = readU32At(data, 8);
    // All sizes in 64 bits: N x 14 and W x H x bits cannot wrap there.
    const u64 atlasHeader = kFontHeaderBytes + static_cast<u64>(count) * kGlyphRecordBytes;
    // Two glyphs put the atlas header at 12 + 28 = 40, so such a file needs at least 52 bytes.
    if (atlasHeader + kAtlasHeaderBytes > size) {
        return false;
    }
    const u32 width = readU32At(data, atlasHeader);
    const u32 height = readU32At(data, atlasHeader + 4);
    const u32 bits = readU32At(data, atlasHeader + 8);
    const u64 pixelsAt = atlasHeader + kAtlasHeaderBytes;
    // Whole bytes per pixel: 32 bits give 4, while fewer than 8 give 0, and the font then loads
    // without pixels.
    const u64 pixelBytes = static_cast<u64>(width) * height * (bits / 8);
    // The subtraction cannot wrap, as the check above ensured size reaches pixelsAt. The second
    // limit lets the size fit the 32-bit m_atlasSize.
    if (pixelBytes > size - pixelsAt || pixelBytes > 0xFFFFFFFFull) {
        return false;
    }

    FontGlyph* glyphs = nullptr;
    if (count != 0) {
        // The trailing () zeroes the glyphs; the corner coordinates not assigned below depend on
        // it.
        glyphs = new (std::nothrow) FontGlyph[count]();
        if (glyphs == nullptr) {
            return false;
        }
    }
    u8* pixels = nullptr;
    if (pixelBytes != 0) {
        pixels = new (std::nothrow) u8[pixelBytes];
        if (pixels == nullptr) {
            delete[] glyphs;
            return false;
        }
        std::memcpy(pixels, data + pixelsAt, pixelBytes);
    }

    const f32 w = static_cast<f32>(width);
    const f32 h = static_cast<f32>(height);
    for (u32 k = 0; k < count; ++k) {
        const u64 at = kFontHeaderBytes + static_cast<u64>(k) * kGlyphRecordBytes;
        FontGlyph& g = glyphs[k];
        g.field0 = readI16At(data, at);
        g.atlasX = readI16At(data, at + 2);
        g.atlasY = readI16At(data, at + 4);
        g.width = readI16At(data, at + 6);
        g.height = readI16At(data, at + 8);
        g.field5 = readI16At(data, at + 10);
        g.advance = readI16At(data, at + 12);
        const f32 gx = g.atlasX;
        const f32 gy = g.atlasY;
        const f32 gw = g.width;
        const f32 gh = g.height;
        // Corners run (0, 0), (w, 0), (w, h), (0, h), and texCoords uses the same order, so one
        // index serves both.
        g.corners[1][0] = gw;
        g.corners[2][0] = gw;
        g.corners[2][1] = gh;
        g.corners[3][1] = gh;
        // An empty atlas has no coordinates to give; they stay 0.
        if (width != 0 && height != 0) {
            // In a 256 x 128 atlas, a 16 x 32 glyph at (64, 32) spans 0.25 to 0.3125 across and
            // 0.25 to 0.5 down.
            g.texCoords[0][0] = gx / w;
            g.texCoords[0][1] = gy / h;
            g.texCoords[1][0] = (gx + gw) / w;
            g.texCoords[1][1] = gy / h;
            g.texCoords[2][0] = (gx + gw) / w;
            g.texCoords[2][1] = (gy + gh) / h;
            g.texCoords[3][0] = gx / w;
            g.texCoords[3][1] = (gy + gh) / h;
        }
    }

    m_headerA = readU32At(data, 0);
    m_headerB = readU32At(data, 4);
    m_glyphs = glyphs;
    m_glyphCount = count;
    m_atlasWidth = width;
    m_atlasHeight = height;
    m_atlasBits = bits;
    m_atlasPixels = pixels;
    m_atlasSize = static_cast<u32>(pixelBytes);
    for (u32 k = 0; k < count; ++k) {
        // The sign is tested before the cast, since a height of -1 would become 4294967295 and
        // win.
        if (glyphs[k].height > 0 && static_cast<u32>(glyphs[k].height) > m_lineHeight) {
            m_lineHeight = static_cast<u32>(glyphs[k].height);
        }
    }
    return true;
}

// Record k serves character kFontFirstCharacter + k. The first test keeps the subtraction from
// wrapping, and an empty table gives null for every character. The pointer is good only until the
// next clear() or parse().
const FontGlyph* FontGlyphTable::glyphFor(u32 c) const {
    if (c < kFontFirstCharacter || c - kFontFirstCharacter >= m_glyphCount) {
        return nullptr;
    }
    return &m_glyphs[c - kFontFirstCharacter];
}

} // namespace kelvo
