/*
 * Builds font files in memory from a FontFileSpec, parses them into a FontGlyphTable and, in the
 * DeviceFont cases, turns the table into a Font with a GL texture. The table cases need no GL
 * context and cover lookup, quad geometry, truncated files and oversized counts. Most cases start
 * from threeGlyphs and change one property, so its numbers are the base of the expected values. A
 * Font points at the table it was made from, so the table has to outlive it.
 */
#include "engine/render/font.h"

#include "engine/render/render_device.h"
#include "engine/render/texture.h"
#include "font_writer/font_writer.h"
#include "support/render_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// Three glyphs over a 4 x 4 atlas of 32 bits, every texel distinct.
tools::FontFileSpec threeGlyphs() {
    tools::FontFileSpec spec;
    spec.headerA = 24;
    spec.headerB = 7;
    // The checks below show the order: field0, atlasX, atlasY, width, height, field5, advance. The
    // second glyph thus fills the right half of the atlas, and the third lies in the bottom row
    // from x = 1 with a negative advance.
    spec.glyphs = {{9, 0, 0, 2, 2, 8, 3}, {0, 2, 0, 2, 4, 0, 5}, {0, 1, 3, 3, 1, 0, -1}};
    spec.width = 4;
    spec.height = 4;
    for (u32 i = 0; i < 4 * 4 * 4; ++i) {
        // Runs from 1 to 63 x 3 + 1 = 190, so no byte wraps and no two are alike; a misplaced
        // texel shows up in any comparison.
        spec.pixels.push_back(static_cast<u8>(i * 3 + 1));
    }
    return spec;
}

bool parse(FontGlyphTable& table, const std::vector<u8>& bytes) { return table.parse(bytes.data(), bytes.size()); }

TEST(FontGlyphTable, GlyphRectanglesCornersAndTextureCoordinates) {
    const std::vector<u8> bytes = tools::writeFontFile(threeGlyphs());
    FontGlyphTable table;
    ASSERT_TRUE(parse(table, bytes));
    EXPECT_EQ(table.headerA(), 24u);
    EXPECT_EQ(table.headerB(), 7u);
    ASSERT_EQ(table.glyphCount(), 3u);
    EXPECT_EQ(table.atlasWidth(), 4u);
    EXPECT_EQ(table.atlasHeight(), 4u);
    EXPECT_EQ(table.atlasBitsPerPixel(), 32u);
    ASSERT_EQ(table.atlasByteSize(), 64u);
    EXPECT_EQ(std::memcmp(table.atlasPixels(), threeGlyphs().pixels.data(), 64), 0);

    // Glyph 0 belongs to the space, code 32, and the codes after it follow in file order: '!' is
    // glyph 1, '"' is glyph 2.
    const FontGlyph* first = table.glyphFor(' ');
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->field0, 9);
    EXPECT_EQ(first->field5, 8);
    EXPECT_EQ(first->advance, 3);

    const FontGlyph* b = table.glyphFor('!');
    ASSERT_EQ(b, &table.glyphs()[1]);
    EXPECT_EQ(b->atlasX, 2);
    EXPECT_EQ(b->width, 2);
    EXPECT_EQ(b->height, 4);
    // Corners go round the quad from (0, 0) by way of (width, 0), and texCoords uses the same
    // order. For this glyph u runs from 2 / 4 to (2 + 2) / 4 and v from 0 to 4 / 4.
    const f32 corners[4][3] = {{0, 0, 0}, {2, 0, 0}, {2, 4, 0}, {0, 4, 0}};
    const f32 uv[4][2] = {{0.5f, 0.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}, {0.5f, 1.0f}};
    for (int c = 0; c < 4; ++c) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_FLOAT_EQ(b->corners[c][k], corners[c][k]) << "corner " << c;
        }
        for (int k = 0; k < 2; ++k) {
            EXPECT_FLOAT_EQ(b->texCoords[c][k], uv[c][k]) << "corner " << c;
        }
    }
    const FontGlyph* c = table.glyphFor('"');
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->advance, -1);
    EXPECT_FLOAT_EQ(c->texCoords[0][0], 0.25f);
    EXPECT_FLOAT_EQ(c->texCoords[0][1], 0.75f);
    EXPECT_FLOAT_EQ(c->texCoords[2][0], 1.0f);
    EXPECT_FLOAT_EQ(c->texCoords[2][1], 1.0f);

    // One code below the first glyph and one past the last: both ends of the range must be
    // checked, as 31 - 32 would wrap in unsigned arithmetic.
    EXPECT_EQ(table.glyphFor(31), nullptr);
    EXPECT_EQ(table.glyphFor('#'), nullptr);
}

TEST(FontGlyphTable, EveryFileCutShortFailsAndLeavesTheTableEmpty) {
    const std::vector<u8> bytes = tools::writeFontFile(threeGlyphs());
    FontGlyphTable table;
    for (size_t n = 0; n < bytes.size(); ++n) {
        // The whole file is parsed again in each round, so the table is full when the short parse
        // fails. A failure that merely kept the old glyphs would be caught.
        ASSERT_TRUE(parse(table, bytes));
        EXPECT_FALSE(table.parse(bytes.data(), n)) << n << " bytes";
        EXPECT_EQ(table.glyphCount(), 0u);
        EXPECT_EQ(table.glyphs(), nullptr);
        EXPECT_EQ(table.atlasPixels(), nullptr);
    }
}

TEST(FontGlyphTable, SizesThatWouldWrapIn32BitsAreRefusedBeforeAllocating) {
    struct Case {
        const char* name;
        u32 count;
        u32 width;
        u32 height;
        u32 bits;
    };
    // Each count or size times its record size wraps a 32-bit product to a
    // few bytes; only 64-bit arithmetic sees the file is far too short.
    const Case cases[] = {
        {"glyph count", 0x12492493u, 1, 1, 32}, // x 14 = 2^32 + 2
        {"atlas", 3, 0x10000u, 0x10000u, 32},   // x 4 = 2^34
        {"atlas of 8 bits", 3, 0x10000u, 0x10001u, 8},
        {"bits", 3, 1, 1, 0xFFFFFFF8u},
    };
    for (const Case& k : cases) {
        tools::FontFileSpec spec = threeGlyphs();
        spec.width = k.width;
        spec.height = k.height;
        spec.bitsPerPixel = k.bits;
        std::vector<u8> bytes = tools::writeFontFile(spec);
        // The writer fills in the count from the glyph list, so the count is patched afterwards,
        // as the four bytes at offset 8. For the rows with 3 this changes nothing.
        std::memcpy(bytes.data() + 8, &k.count, 4);
        FontGlyphTable table;
        EXPECT_FALSE(parse(table, bytes)) << k.name;
        EXPECT_EQ(table.atlasPixels(), nullptr) << k.name;
    }
}

TEST(FontGlyphTable, AnEmptyAtlasAndNoGlyphsParse) {
    tools::FontFileSpec spec;
    FontGlyphTable table;
    ASSERT_TRUE(parse(table, tools::writeFontFile(spec)));
    EXPECT_EQ(table.glyphCount(), 0u);
    // A null atlas is therefore no sign of failure; only the result of parse tells an empty font
    // from a bad file.
    EXPECT_EQ(table.atlasPixels(), nullptr);
    EXPECT_EQ(table.glyphFor(' '), nullptr);
}

TEST(FontGlyphTable, TheDebugFontCoversPrintableAsciiWithInkInItsCells) {
    const tools::FontFileSpec spec = tools::buildDebugFont(3);
    FontGlyphTable table;
    // The file bytes are a temporary that dies with this statement, while atlasPixels is read
    // further down, so the table must not point into its input.
    ASSERT_TRUE(parse(table, tools::writeFontFile(spec)));
    ASSERT_EQ(table.glyphCount(), 95u);
    EXPECT_EQ(table.headerA(), 24u);
    const auto ink = [&](char ch) {
        const FontGlyph* g = table.glyphFor(static_cast<u8>(ch));
        u32 opaque = 0;
        for (i32 y = g->atlasY; y < g->atlasY + g->height; ++y) {
            for (i32 x = g->atlasX; x < g->atlasX + g->width; ++x) {
                // Texels are four bytes with alpha last. In an atlas 4 wide, the alpha of (2, 1)
                // would be at (1 x 4 + 2) x 4 + 3 = 27.
                opaque += table.atlasPixels()[(static_cast<u32>(y) * table.atlasWidth() + static_cast<u32>(x)) * 4 + 3] == 255;
            }
        }
        return opaque;
    };
    // Zero also proves that no neighbour reaches into the cell of the space.
    EXPECT_EQ(ink(' '), 0u);
    EXPECT_EQ(ink('.'), 4u * 9u);
    EXPECT_GT(ink('A'), 0u);
    EXPECT_GT(ink('~'), 0u);
    EXPECT_EQ(table.glyphFor('A')->advance, 18);
    EXPECT_EQ(table.glyphFor('A')->height, 24);
}

class DeviceFont : public test::RenderDeviceTest {};

TEST_F(DeviceFont, TheAtlasBecomesATextureAndTheTableStaysItsOwners) {
    FontGlyphTable table;
    ASSERT_TRUE(parse(table, tools::writeFontFile(threeGlyphs())));
    Font* font = m_device->createFont(&table);
    ASSERT_NE(font, nullptr);
    EXPECT_STREQ(font->getType()->name(), "Font");
    EXPECT_EQ(font->glyphs(), &table);
    ASSERT_NE(font->texture(), nullptr);
    EXPECT_NE(font->texture()->name(), 0u);
    EXPECT_EQ(font->texture()->getWidth(), 4u);
    EXPECT_EQ(font->texture()->getHeight(), 4u);
    EXPECT_EQ(font->texture()->getType(), static_cast<u32>(TEXTURE_2D));
    const std::vector<unsigned char> texels = test::drawTextureAndRead(m_device, font->texture());
    ASSERT_EQ(texels.size(), 64u);
    const std::vector<u8> file = threeGlyphs().pixels;
    std::vector<u8> flipped;
    for (int row = 3; row >= 0; --row) {
        flipped.insert(flipped.end(), file.begin() + row * 16, file.begin() + row * 16 + 16);
    }
    const std::vector<u8> read(texels.begin(), texels.end());
    // Either row order passes; what counts is that each 16-byte row arrives whole and the rows
    // keep their sequence.
    EXPECT_TRUE(read == file || read == flipped);
    m_device->destroyFont(font);
    EXPECT_EQ(table.glyphCount(), 3u);
    EXPECT_NE(table.atlasPixels(), nullptr);
}

TEST_F(DeviceFont, AnAtlasOfAnotherDepthGetsNoTexture) {
    tools::FontFileSpec spec = threeGlyphs();
    spec.bitsPerPixel = 8;
    // 4 x 4 texels at one byte need 16 bytes, not the 64 of the 32-bit atlas. The parse succeeds
    // and a font is made, so users of a Font must expect a null texture.
    spec.pixels.resize(16);
    FontGlyphTable table;
    ASSERT_TRUE(parse(table, tools::writeFontFile(spec)));
    Font* font = m_device->createFont(&table);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->texture(), nullptr);
    m_device->destroyFont(font);
}

TEST_F(DeviceFont, NullTablesAndFontsAreHarmless) {
    EXPECT_EQ(m_device->createFont(nullptr), nullptr);
    m_device->destroyFont(nullptr);
}

} // namespace
} // namespace kelvo
