/*
 * Turns a stretch of zero-terminated text into textured, coloured quads, and measures text with
 * the same rules. Both paths first cut the text to a run, then look up a glyph per byte and skip
 * bytes that have none. Layout writes into the caller's arrays and moves the caller's pen, so a
 * string too long for one batch can be continued by a further call.
 */
#include "engine/render/text_layout.h"

#include "engine/core/math.h"
#include "engine/render/font.h"

namespace kelvo {

namespace {

// About 1/255, so a colour byte of 255 becomes roughly 1.0.
constexpr f32 kByteToUnit = 0.003921569f;

} // namespace

TextRun textRun(const char* text, u32 start, u32 length) {
    TextRun run;
    if (text == nullptr) {
        return run;
    }
    // Walk up to start: a zero before it ends the text first.
    for (u32 i = 0; i < start; ++i) {
        if (text[i] == 0) {
            return run;
        }
    }
    const char* begin = text + start;
    u32 n = 0;
    // A length of 0 means up to the terminator: for "abcdef" from 2, length 3 gives "cde" and
    // length 0 gives "cdef".
    while ((length == 0 || n < length) && begin[n] != 0) {
        ++n;
    }
    run.begin = begin;
    run.count = n;
    return run;
}

TextLayoutResult layoutText(const FontGlyphTable& glyphs, const char* text, u32 start, u32 length, f32* penX,
                            f32 penY, f32 scale, f32 rotation, const u8 rgba[4], const TextBatchArrays& out) {
    TextLayoutResult result;
    const TextRun run = textRun(text, start, length);
    if (run.count == 0 || penX == nullptr || rgba == nullptr || out.positions == nullptr ||
        out.texCoords == nullptr || out.colors == nullptr) {
        return result;
    }
    const u32 capacity = out.quadCapacity < kTextBatchQuads ? out.quadCapacity : kTextBatchQuads;

    // The rotation as the quaternion about +Z gives it: for q = (0, 0, z, w),
    // q(v) = (x c - y s, x s + y c, v.z) with c = 1 - 2z^2, s = 2wz.
    Quaternion q;
    quatFromAxisAngle(&q, Vector3{0.0f, 0.0f, 1.0f}, rotation);
    const f32 c = 1.0f - 2.0f * q.z * q.z;
    const f32 s = 2.0f * q.w * q.z;
    const f32 colour[4] = {rgba[0] * kByteToUnit, rgba[1] * kByteToUnit, rgba[2] * kByteToUnit,
                           rgba[3] * kByteToUnit};

    f32 pen = *penX;
    u32 quads = 0;
    u32 i = 0;
    for (; i < run.count; ++i) {
        // The cast keeps bytes above 127 from turning negative where char is signed.
        const FontGlyph* g = glyphs.glyphFor(static_cast<u8>(run.begin[i]));
        if (g == nullptr) {
            continue;
        }
        // Tested after the glyph lookup, so bytes without a glyph are still consumed when the
        // batch is full. The byte that stops here is not counted, and the next call must start
        // with it.
        if (quads == capacity) {
            break;
        }
        // Four corners of 3, 2 and 4 floats: quad 2 starts at positions 24, texCoords 16 and
        // colors 32.
        f32* p = out.positions + quads * 12;
        f32* t = out.texCoords + quads * 8;
        f32* k = out.colors + quads * 16;
        for (u32 corner = 0; corner < 4; ++corner) {
            const f32 x = g->corners[corner][0] * scale + pen;
            const f32 y = g->corners[corner][1] * scale + penY;
            const f32 z = g->corners[corner][2] * scale;
            // Pen and penY are already added, so the whole line turns about the origin, not each
            // glyph about itself.
            p[corner * 3 + 0] = x * c - y * s;
            p[corner * 3 + 1] = x * s + y * c;
            p[corner * 3 + 2] = z;
            t[corner * 2 + 0] = g->texCoords[corner][0];
            t[corner * 2 + 1] = g->texCoords[corner][1];
            k[corner * 4 + 0] = colour[0];
            k[corner * 4 + 1] = colour[1];
            k[corner * 4 + 2] = colour[2];
            k[corner * 4 + 3] = colour[3];
        }
        // The pen advances along the unrotated line, so it can be passed back in with the same
        // rotation.
        pen += static_cast<f32>(g->advance) * scale;
        ++quads;
    }
    *penX = pen;
    result.quads = quads;
    result.consumed = i;
    return result;
}

// The width is in unscaled advances; multiplied by the scale it matches, up to rounding, how far
// layoutText moves the pen over the same bytes.
u32 FontGlyphTable::getTextWidth(const char* text, u32, u32 length) const {
    const TextRun run = textRun(text, 0, length);
    i64 width = 0;
    for (u32 i = 0; i < run.count; ++i) {
        if (const FontGlyph* g = glyphFor(static_cast<u8>(run.begin[i]))) {
            width += g->advance;
        }
    }
    // Negative advances may make it negative: as the u32 it wraps to.
    return static_cast<u32>(width);
}

} // namespace kelvo
