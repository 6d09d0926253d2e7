// Text layout alone: quads, texture coordinates and colours in the batch
// arrays, the text width and the line height, and the text's edges (bytes
// without glyphs, runs past the batch, starts and lengths past the end).

#include "engine/render/text_layout.h"

#include "engine/render/font.h"
#include "support/text_fonts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using test::heapText;

// Vertex arrays for one full batch, filled with -7 so that a test can see which entries layoutText
// left alone. A quad takes 12 position floats, 8 texture coordinates and 16 colour floats.
struct Batch {
    std::vector<f32> positions = std::vector<f32>(kTextBatchVertices * 3, -7.0f);
    std::vector<f32> texCoords = std::vector<f32>(kTextBatchVertices * 2, -7.0f);
    std::vector<f32> colors = std::vector<f32>(kTextBatchVertices * 4, -7.0f);

    // Hands out raw pointers into the vectors, so the Batch has to outlive the result. The quad
    // capacity stays at its default.
    TextBatchArrays arrays() {
        TextBatchArrays a;
        a.positions = positions.data();
        a.texCoords = texCoords.data();
        a.colors = colors.data();
        return a;
    }
    // Corner c of quad q: x, y.
    f32 x(u32 q, u32 c) const { return positions[q * 12 + c * 3]; }
    f32 y(u32 q, u32 c) const { return positions[q * 12 + c * 3 + 1]; }
};

const u8 kWhite[4] = {255, 255, 255, 255};

// 'A' is 8 x 10 at atlas (8, 16) with advance 10, 'B' advance 12, 'C' 14.
std::unique_ptr<FontGlyphTable> abcFont() {
    return test::glyphTable(test::spaceToZ(6, 6, 7,
                                           {{'A', {0, 8, 16, 8, 10, 0, 10}},
                                            {'B', {0, 16, 16, 8, 10, 0, 12}},
                                            {'C', {0, 24, 16, 8, 10, 0, 14}}}));
}

// At scale 2 the pen goes from 5 by A's advance of 10 x 2 to 25, where B starts, and by 12 x 2 to
// 49. getTextWidth knows no scale and gives 10 + 12 = 22.
TEST(TextLayoutTest, ScaledAdvancesPlaceEachQuadAndTheWidthStaysUnscaled) {
    std::unique_ptr<FontGlyphTable> font = abcFont();
    ASSERT_NE(font, nullptr);
    Batch b;
    f32 pen = 5.0f;
    const TextLayoutResult r = layoutText(*font, "AB", 0, 0, &pen, 3.0f, 2.0f, 0.0f, kWhite, b.arrays());
    EXPECT_EQ(r.quads, 2u);
    EXPECT_EQ(r.consumed, 2u);
    EXPECT_FLOAT_EQ(b.x(0, 0), 5.0f);
    EXPECT_FLOAT_EQ(b.x(1, 0), 25.0f) << "B's quad at pen x + 20";
    EXPECT_FLOAT_EQ(b.x(1, 1), 25.0f + 16.0f);
    EXPECT_FLOAT_EQ(b.y(1, 2), 3.0f + 20.0f);
    EXPECT_FLOAT_EQ(pen, 5.0f + 20.0f + 24.0f);
    EXPECT_EQ(font->getTextWidth("AB", 0, 0), 22u);
}

TEST(TextLayoutTest, ARotationTurnsTheCornersAboutTheOrigin) {
    std::unique_ptr<FontGlyphTable> font = abcFont();
    ASSERT_NE(font, nullptr);
    Batch b;
    f32 pen = 100.0f;
    // Pi / 2 radians, a quarter turn in spite of the name.
    const f32 halfTurn = static_cast<f32>(M_PI / 2);
    ASSERT_EQ(layoutText(*font, "A", 0, 0, &pen, 0.0f, 1.0f, halfTurn, kWhite, b.arrays()).quads, 1u);
    // (100, 0), (108, 0), (108, 10), (100, 10) turned a quarter: (-y, x).
    const f32 expected[4][2] = {{0, 100}, {0, 108}, {-10, 108}, {-10, 100}};
    for (u32 c = 0; c < 4; ++c) {
        EXPECT_NEAR(b.x(0, c), expected[c][0], 1e-4) << c;
        EXPECT_NEAR(b.y(0, c), expected[c][1], 1e-4) << c;
        EXPECT_EQ(b.positions[c * 3 + 2], 0.0f);
    }
}

TEST(TextLayoutTest, TextureCoordinatesFollowTheTableAndTheColourIsRepeated) {
    std::unique_ptr<FontGlyphTable> font = abcFont();
    ASSERT_NE(font, nullptr);
    Batch b;
    f32 pen = 0.0f;
    const u8 colour[4] = {255, 128, 0, 255};
    ASSERT_EQ(layoutText(*font, "A", 0, 0, &pen, 0.0f, 1.0f, 0.0f, colour, b.arrays()).quads, 1u);
    // The atlas is 64 x 64: A runs from 8 / 64 = 0.125 to 16 / 64 = 0.25 across, and from 16 / 64
    // = 0.25 to 26 / 64 = 0.40625 down.
    const f32 uv[4][2] = {{0.125f, 0.25f}, {0.25f, 0.25f}, {0.25f, 0.40625f}, {0.125f, 0.40625f}};
    for (u32 c = 0; c < 4; ++c) {
        EXPECT_FLOAT_EQ(b.texCoords[c * 2], uv[c][0]) << c;
        EXPECT_FLOAT_EQ(b.texCoords[c * 2 + 1], uv[c][1]) << c;
        EXPECT_FLOAT_EQ(b.colors[c * 4 + 0], 1.0f);
        EXPECT_NEAR(b.colors[c * 4 + 1], 0.501961f, 1e-6);
        EXPECT_FLOAT_EQ(b.colors[c * 4 + 2], 0.0f);
        EXPECT_FLOAT_EQ(b.colors[c * 4 + 3], 1.0f);
    }
    // Quad 1 would start at float 12, four corners of three floats each.
    EXPECT_EQ(b.positions[12], -7.0f) << "nothing past the one quad";
}

// Bytes below 32, past the table and from 128 have no glyph: no quad and no
// advance (fault 1).
TEST(TextLayoutTest, BytesWithoutAGlyphAddNothing) {
    std::unique_ptr<FontGlyphTable> font = abcFont();
    ASSERT_NE(font, nullptr);
    // Each string has A and B as its only characters with glyphs, so all must give the layout of
    // "AB". '[' is the first code after Z, where the table ends. The split literals keep a hex
    // escape from taking the letter after it as another digit.
    for (const char* text : {"A\x01\xC3" "B", "\x7F" "A\xFF\x1F" "B[", "A\x80\x9F" "B"}) {
        SCOPED_TRACE(std::to_string(static_cast<u8>(text[1])));
        std::unique_ptr<char[]> copy = heapText(text);
        Batch b;
        f32 pen = 0.0f;
        const TextLayoutResult r = layoutText(*font, copy.get(), 0, 0, &pen, 0.0f, 1.0f, 0.0f, kWhite, b.arrays());
        EXPECT_EQ(r.quads, 2u);
        EXPECT_FLOAT_EQ(b.x(1, 0), 10.0f);
        EXPECT_FLOAT_EQ(pen, 22.0f);
        // The width has to skip the same bytes as the layout, or text placed by its width would be
        // off.
        EXPECT_EQ(font->getTextWidth(copy.get(), 0, 0), font->getTextWidth("AB", 0, 0));
    }
    // A table without glyphs draws nothing at all.
    tools::FontFileSpec none;
    std::unique_ptr<FontGlyphTable> empty = test::glyphTable(none);
    ASSERT_NE(empty, nullptr);
    Batch b;
    f32 pen = 0.0f;
    EXPECT_EQ(layoutText(*empty, "AB", 0, 0, &pen, 0.0f, 1.0f, 0.0f, kWhite, b.arrays()).quads, 0u);
    EXPECT_EQ(empty->getTextWidth("AB", 0, 0), 0u);
    EXPECT_EQ(empty->lineHeight(), 0u);
}

// Batches hold 256 glyphs; the rest is laid out from where the first
// stopped, the pen running on (fault 2).
TEST(TextLayoutTest, LongRunsStopAtTheBatchAndGoOnFromThere) {
    std::unique_ptr<FontGlyphTable> font = abcFont();
    ASSERT_NE(font, nullptr);
    std::string text(600, 'A');
    text[300] = '\x02'; // no glyph: consumed, not drawn
    std::unique_ptr<char[]> copy = heapText(text.c_str(), text.size());
    f32 pen = 0.0f;
    std::vector<u32> quads;
    u32 done = 0;
    while (done < 600) {
        Batch b;
        // The length passed is never 0 inside the loop, which matters because 0 would mean "to the
        // end of the string".
        const TextLayoutResult r = layoutText(*font, copy.get(), done, 600 - done, &pen, 0.0f, 1.0f, 0.0f, kWhite,
                                              b.arrays());
        // A call that consumed nothing would keep this loop going for ever.
        ASSERT_GT(r.consumed, 0u);
        if (done == 0) {
            // The last quad of the first batch starts after 255 advances of 10.
            EXPECT_FLOAT_EQ(b.x(255, 0), 2550.0f);
        }
        if (r.quads < kTextBatchQuads) {
            EXPECT_EQ(b.positions[r.quads * 12], -7.0f) << "nothing past the quads written";
        }
        done += r.consumed;
        quads.push_back(r.quads);
    }
    // The second batch consumes 257 bytes for its 256 quads, because byte 300 has no glyph, so the
    // third begins at 513 and has 87 left. The pen ends after 599 advances of 10.
    EXPECT_EQ(quads, (std::vector<u32>{256, 256, 87}));
    EXPECT_FLOAT_EQ(pen, 5990.0f);
    // A smaller batch is never overrun either.
    Batch b;
    TextBatchArrays small = b.arrays();
    small.quadCapacity = 3;
    f32 p = 0.0f;
    EXPECT_EQ(layoutText(*font, copy.get(), 0, 0, &p, 0.0f, 1.0f, 0.0f, kWhite, small).quads, 3u);
    // Float 36 is where a fourth quad would begin.
    EXPECT_EQ(b.positions[36], -7.0f);
}

// Lengths past the terminating zero stop there; a start past it is empty;
// length 0 runs from the start to the zero (fault 3). Exact-size copies.
TEST(TextLayoutTest, StartsAndLengthsStopAtTheTerminatingZero) {
    std::unique_ptr<FontGlyphTable> font = abcFont();
    ASSERT_NE(font, nullptr);
    struct Case {
        const char* text;
        u32 start;
        u32 length;
        u32 quads;
        f32 firstAdvanceFrom; // pen after the run
    };
    // A start of 5 or 3 in "AB" lies beyond the copy's last byte, so the zero has to be noticed
    // before the start is reached. For "ABC" from 1, B and C advance 12 + 14 = 26; with length 1
    // only B's 12 remains.
    const Case cases[] = {
        {"AB", 0, 10, 2, 22.0f}, {"AB", 5, 0, 0, 0.0f}, {"AB", 2, 0, 0, 0.0f}, {"AB", 3, 4, 0, 0.0f},
        {"ABC", 1, 0, 2, 26.0f}, {"ABC", 1, 1, 1, 12.0f}, {"", 0, 0, 0, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + std::to_string(c.start) + " " + std::to_string(c.length));
        std::unique_ptr<char[]> copy = heapText(c.text);
        Batch b;
        f32 pen = 0.0f;
        const TextLayoutResult r =
            layoutText(*font, copy.get(), c.start, c.length, &pen, 0.0f, 1.0f, 0.0f, kWhite, b.arrays());
        EXPECT_EQ(r.quads, c.quads);
        EXPECT_FLOAT_EQ(pen, c.firstAdvanceFrom);
    }
    std::unique_ptr<char[]> bc = heapText("ABC");
    Batch b;
    f32 pen = 0.0f;
    layoutText(*font, bc.get(), 1, 0, &pen, 0.0f, 1.0f, 0.0f, kWhite, b.arrays());
    // B's left edge in the atlas, 16 / 64; A's would be 0.125.
    EXPECT_FLOAT_EQ(b.texCoords[0], 0.25f) << "the run starts with B";
    std::unique_ptr<char[]> ab = heapText("AB");
    EXPECT_EQ(font->getTextWidth(ab.get(), 0, 10), 22u);
    EXPECT_EQ(font->getTextWidth(ab.get(), 0, 1), 10u);
    EXPECT_EQ(font->getTextWidth(nullptr, 0, 0), 0u);
}

TEST(TextLayoutTest, NanScaleAndRotationGiveNanVertices) {
    std::unique_ptr<FontGlyphTable> font = abcFont();
    ASSERT_NE(font, nullptr);
    // One round has a NaN scale with no rotation, the other a NaN rotation at scale 1. The quad
    // count comes from the glyphs alone, so both still give two quads.
    for (f32 scale : {NAN, 1.0f}) {
        Batch b;
        f32 pen = 0.0f;
        const f32 rotation = std::isnan(scale) ? 0.0f : NAN;
        ASSERT_EQ(layoutText(*font, "AB", 0, 0, &pen, 0.0f, scale, rotation, kWhite, b.arrays()).quads, 2u);
        EXPECT_TRUE(std::isnan(b.x(1, 1)));
        // Float 8 is the first coordinate of the second quad, B's left edge at 16 / 64.
        EXPECT_FLOAT_EQ(b.texCoords[8], 0.25f) << "texture coordinates stay the table's";
    }
}

TEST(TextLayoutTest, NegativeSizesAndAdvancesAreDrawnAsGiven) {
    std::unique_ptr<FontGlyphTable> font =
        test::glyphTable(test::spaceToZ(4, 4, 5, {{'A', {0, 8, 16, -8, -10, 0, -3}}}));
    ASSERT_NE(font, nullptr);
    Batch b;
    f32 pen = 0.0f;
    ASSERT_EQ(layoutText(*font, "AA", 0, 0, &pen, 0.0f, 1.0f, 0.0f, kWhite, b.arrays()).quads, 2u);
    EXPECT_FLOAT_EQ(b.x(0, 1), -8.0f);
    EXPECT_FLOAT_EQ(b.y(0, 2), -10.0f);
    EXPECT_FLOAT_EQ(b.x(1, 0), -3.0f);
    // The width is unsigned, so two advances of -3 wrap round; read as signed it is -6 again.
    EXPECT_EQ(static_cast<i32>(font->getTextWidth("AA", 0, 0)), -6);
}

TEST(TextLayoutTest, TheLineHeightIsTheTallestGlyph) {
    // The tallest glyph is neither the first nor the last in the table, so a height taken from
    // either end would be wrong.
    tools::FontFileSpec spec = test::spaceToZ(4, 20, 5, {{'B', {0, 0, 0, 4, 24, 0, 5}}, {'C', {0, 0, 0, 4, 22, 0, 5}}});
    std::unique_ptr<FontGlyphTable> font = test::glyphTable(spec);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->lineHeight(), 24u);
    // The same with three glyphs, where the loop over the table is short enough for an error at
    // either end to show.
    spec.glyphs = {{0, 0, 0, 4, 20, 0, 5}, {0, 0, 0, 4, 24, 0, 5}, {0, 0, 0, 4, 22, 0, 5}};
    font = test::glyphTable(spec);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->lineHeight(), 24u);
    font->clear();
    EXPECT_EQ(font->lineHeight(), 0u);
}

} // namespace
} // namespace kelvo
