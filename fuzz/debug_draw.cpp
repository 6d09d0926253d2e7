// Debug drawing takes any float, count and text a script passes. The input is
// a sequence of calls: one op byte, then its arguments as raw little-endian
// bytes (floats taken bit for bit). Wire primitives go to the line list,
// solid kinds are tessellated into CPU arrays (no GL), text is queued with a
// fixed glyph table, and labels are placed by a fixed camera. Each call adds
// at most its bounded number of vertices; every index stays in its mesh.

#include "engine/render/camera.h"
#include "engine/render/font.h"
#include "engine/render/render_debug.h"
#include "engine/render/render_debug_geometry.h"
#include "engine/render/render_device.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using namespace kelvo;

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

// Past the end of the input byte() gives 0 and m_at stays put, so a call cut short still gets a
// full set of arguments, padded with zeros.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool more() const { return m_at < m_size; }
    u8 byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    // The lowest byte comes first: 01 02 00 00 gives 0x0201, or 513.
    u32 u32v() {
        u32 v = 0;
        for (u32 i = 0; i < 4; ++i) {
            v |= static_cast<u32>(byte()) << (8 * i);
        }
        return v;
    }
    // Copying the bits lets NaN, infinities and denormals through unchanged; a numeric cast could
    // never produce them.
    f32 f32v() {
        const u32 bits = u32v();
        f32 f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    // Separate statements fix the order x, y, z. C++ leaves the order of function arguments open,
    // which is also why the calls below have at most one read inside their argument list.
    Vector3 vec3() {
        Vector3 v;
        v.x = f32v();
        v.y = f32v();
        v.z = f32v();
        return v;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Glyphs 32 to 126, 5 x 9 with advance 6, no atlas.
std::vector<u8> glyphFile() {
    std::vector<u8> out;
    auto put32 = [&](u32 v) {
        for (u32 i = 0; i < 4; ++i) {
            out.push_back(static_cast<u8>(v >> (8 * i)));
        }
    };
    auto put16 = [&](u16 v) {
        out.push_back(static_cast<u8>(v));
        out.push_back(static_cast<u8>(v >> 8));
    };
    put32(0);
    put32(0);
    // 95 is 126 - 32 + 1. The table comes to 12 + 95 * 14 + 12 = 1354 bytes, and this count must
    // agree with the loop below.
    put32(95);
    for (u32 k = 0; k < 95; ++k) {
        // Seven u16 fields make the 14 bytes of one glyph; 5, 9 and 6 are the size and the
        // advance.
        const u16 fields[7] = {0, 0, 0, 5, 9, 0, 6};
        for (u16 f : fields) {
            put16(f);
        }
    }
    put32(0);
    put32(0);
    put32(32);
    return out;
}

// Built once, on the first input, and kept for the later ones. The glyph table is parsed and
// checked before the font is made from it.
struct Fixture {
    Fixture() {
        const std::vector<u8> bytes = glyphFile();
        check(glyphs.parse(bytes.data(), bytes.size()));
        font = new Font(&glyphs, nullptr);
        RenderRect viewport;
        viewport.width = 640;
        viewport.height = 480;
        camera.reshape(viewport);
        FieldOfView fov;
        fov.set(0.5f, 0.5f, 0.6f, 0.6f);
        camera.setPerspective(&fov, 0.1f, 100.0f);
        camera.update();
    }
    FontGlyphTable glyphs;
    Font* font = nullptr;
    Camera camera;
};

// Comes to 4102 vertices, or 2051 line segments.
constexpr u32 kMaxPlaneVertices = 2 * 2 * 1025 + 2;
// Comes to 2076 vertices, or 1038 line segments.
constexpr u32 kMaxCurveVertices = 2 * (1024 + 14);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    // Made anew for each input, so no lines or text carry over and a failing input fails on its
    // own.
    RenderDebug debug(nullptr);
    debug.init();
    debug.setEnabled(true);
    Reader in(data, size);
    u32 calls = 0;
    // The 64-call limit keeps long inputs from running slowly; bytes after the last call are
    // ignored.
    while (in.more() && calls++ < 64) {
        const u8 op = in.byte();
        const u32 before = debug.linePositions().count();
        // Stays 0 for solids, text and labels, so the check after the switch also proves that they
        // leave the line list alone.
        u32 bound = 0;
        // Read for every op, even those that draw without a colour; ops 9 to 11 also take choices
        // and numbers from its bits.
        const u32 colour = in.u32v();
        switch (op % 12) {
        case 0: {
            const Vector3 a = in.vec3();
            const Vector3 b = in.vec3();
            debug.line(&a, &b, &colour);
            bound = 2;
            break;
        }
        case 1: {
            const Vector3 c = in.vec3();
            const Vector3 n = in.vec3();
            debug.circle(&c, &n, &colour, in.f32v());
            bound = 64;
            break;
        }
        case 2: {
            Box box;
            box.centre = in.vec3();
            box.halfExtent = in.vec3();
            debug.aabb(&box, &colour);
            // Twelve edges with two ends each.
            bound = 24;
            break;
        }
        case 3: {
            Matrix4 m;
            for (u32 i = 0; i < 16; ++i) {
                m[i] = in.f32v();
            }
            const Vector3 lengths = in.vec3();
            debug.axes(&m, &lengths);
            bound = 6;
            break;
        }
        case 4: {
            const Vector3 p = in.vec3();
            const Vector3 n = in.vec3();
            const f32 d = in.f32v();
            const f32 s = in.f32v();
            const f32 divisions = in.f32v();
            debug.plane(&p, &n, &colour, d, s, divisions, in.f32v());
            bound = kMaxPlaneVertices;
            break;
        }
        case 5: {
            const Vector3 c = in.vec3();
            debug.sphere(&c, &colour, in.f32v());
            bound = 1024;
            break;
        }
        case 6: {
            const Vector3 p = in.vec3();
            debug.point(&p, &colour, in.f32v());
            bound = 6;
            break;
        }
        case 7: {
            const Vector3 p0 = in.vec3();
            const Vector3 p1 = in.vec3();
            const Vector3 p2 = in.vec3();
            const Vector3 p3 = in.vec3();
            debug.curve(&p0, &p1, &p2, &p3, &colour, in.u32v());
            bound = kMaxCurveVertices;
            break;
        }
        case 8: {
            Frustum f{};
            for (Vector3& c : f.corners) {
                c = in.vec3();
            }
            debug.frustum(&f, &colour);
            bound = 24;
            break;
        }
        case 9: {
            // A kind, and counts as the scripts give them: i16 or u32.
            const u32 kind = colour % kDebugSolidKindCount;
            const u32 raw = in.u32v();
            // Bit 8 of the colour picks the width of the first count. With raw 0x0001FFFF, a is -1
            // when the bit is set and 131071 when it is clear; b is 1 either way.
            const i64 a = (colour & 0x100) != 0 ? static_cast<i64>(static_cast<i16>(raw)) : static_cast<i64>(raw);
            const i64 b = static_cast<i64>(static_cast<i16>(raw >> 16));
            // The key is all that the tessellator and the vertex count get of a and b, so the two
            // must agree on any key made here, even from negative or huge counts.
            const u32 key = debugSolidKey(kind, a, b);
            DebugMeshData mesh;
            tessellateDebugSolid(kind, key, &mesh);
            const u32 n = mesh.positions.count();
            // No counts may give an empty mesh, and the predicted vertex count must be exact, not
            // just an upper limit.
            check(n > 0 && n <= kDebugMeshMaxVertices && n == debugSolidVertexCount(kind, key));
            check(mesh.normals.count() == n && mesh.indices.count() % 3 == 0);
            for (u16 index : mesh.indices) {
                check(index < n);
            }
            for (const Vector3& p : mesh.positions) {
                check(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
            }
            break;
        }
        case 10: {
            DebugTextStyle style;
            style.colour = colour;
            style.align = in.u32v();
            style.scale = in.f32v();
            style.rotation = in.f32v();
            style.font = (colour & 1) != 0 ? fixture.font : nullptr;
            const i32 x = static_cast<i32>(in.u32v());
            const i32 y = static_cast<i32>(in.u32v());
            char text[300];
            // One byte, so at most 255: the terminator written at text[length] always fits in the
            // 300 bytes.
            const u32 length = in.byte();
            for (u32 i = 0; i < length; ++i) {
                text[i] = static_cast<char>(in.byte());
            }
            text[length] = 0;
            const u32 items = debug.textItems().count();
            u32 breaks = 0;
            // Stops at the first zero byte, because the queue gets a C string and sees nothing
            // after it. Each \r and \n counts by itself, so "a\r\nb" gives 2 breaks and allows 1
            // to 3 items.
            for (u32 i = 0; i < length && text[i] != 0; ++i) {
                breaks += text[i] == '\n' || text[i] == '\r' ? 1 : 0;
            }
            debug.queueText(x, y, &style, text);
            const u32 added = debug.textItems().count() - items;
            // Even an empty text must add one item.
            check(added >= 1 && added <= breaks + 1);
            for (u32 i = items; i < debug.textItems().count(); ++i) {
                // A length below the array size shows that the stored text is terminated inside
                // its own array.
                check(std::strlen(debug.textItems()[i].text) < sizeof(debug.textItems()[i].text));
            }
            if (debug.textItems().count() > 4096) {
                debug.clear();
            }
            break;
        }
        case 11: {
            const Vector3 p = in.vec3();
            i32 x = 0;
            i32 y = 0;
            // The halves of the colour serve as two numbers from 0 to 65535. The position is not
            // checked; the call only has to return for any point, NaN included.
            debugLabelScreenPosition(fixture.camera, colour & 0xFFFF, colour >> 16, p, &x, &y);
            break;
        }
        default: break;
        }
        const u32 after = debug.linePositions().count();
        // The first comparison guards the subtraction, which would wrap if the list had shrunk.
        // The growth must be even because two vertices make a line.
        check(after >= before && after - before <= bound && (after - before) % 2 == 0);
        check(debug.lineColours().count() == after);
        // A single plane may add 4102 vertices, so 64 calls could pile up over 260000. Clearing
        // after the checks is harmless to them, as the next pass takes a new starting count.
        if (after > 100000) {
            debug.clear();
        }
    }
    return 0;
}
