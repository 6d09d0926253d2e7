#pragma once
// Text layout without GL: the quads of a run of characters of a bitmap font
// in screen coordinates (y downwards), written into the three vertex arrays
// of a text batch. The render device's drawText uploads what this writes;
// the fuzz target runs it alone.
//
// Characters are unsigned bytes; one without a glyph in the table adds no
// quad and no advance. A run stops at the text's terminating zero whatever
// its length says, and a start beyond that zero gives an empty run.

#include "engine/core/types.h"

namespace kelvo {

class FontGlyphTable;

// A batch holds at most 256 glyphs (1024 vertices), as the device's text
// stream sets do.
constexpr u32 kTextBatchQuads = 256;
constexpr u32 kTextBatchVertices = kTextBatchQuads * 4;

// The batch's arrays: 3 floats of position, 2 of texture coordinates and 4
// of colour a vertex, room for quadCapacity quads (at most kTextBatchQuads
// are written whatever it says).
struct TextBatchArrays {
    f32* positions = nullptr;
    f32* texCoords = nullptr;
    f32* colors = nullptr;
    u32 quadCapacity = kTextBatchQuads;
};

// Characters start to start + length of text, clipped to its terminating
// zero (length 0: up to that zero); an empty run (count 0) for a null text
// or a start at or past the zero. Reads no byte past the zero.
struct TextRun {
    const char* begin = nullptr;
    u32 count = 0;
};
TextRun textRun(const char* text, u32 start, u32 length);

struct TextLayoutResult {
    u32 quads = 0;    // quads written
    u32 consumed = 0; // characters of the run taken (those without a glyph too)
};

// Lays out the run (textRun of text, start, length) from the pen (penX,
// penY): each glyph corner c becomes q(c x scale + (pen x, pen y, 0)), q the
// rotation by rotation radians about +Z (so text turns about the viewport
// origin, not about its start); then the glyph's texture coordinates and the
// colour (each byte / 255) four times; pen x += advance x scale. Stops when
// the batch is full: the caller lays out the rest from start + consumed with
// the pen where this left it. Any float is taken as it is (NaN gives NaN
// vertices).
TextLayoutResult layoutText(const FontGlyphTable& glyphs, const char* text, u32 start, u32 length, f32* penX,
                            f32 penY, f32 scale, f32 rotation, const u8 rgba[4], const TextBatchArrays& out);

} // namespace kelvo
