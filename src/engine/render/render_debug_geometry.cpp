/*
 * Does the arithmetic behind the debug drawing without touching the GPU: unit meshes for the solid
 * shapes, curve points, helper axes, colour unpacking and the placing of text and labels. For a
 * solid, debugSolidKey() first clamps the requested counts and packs them into a key, which
 * debugSolidVertexCount() and tessellateDebugSolid() then unpack. Those two do not clamp again, so
 * they need a key made by debugSolidKey() for the same kind. Indices are 16 bits wide, which is
 * why the counts are limited by the vertices they produce. The functions share no mutable state,
 * and results go to the caller's output or the return value.
 */
#include "engine/render/render_debug_geometry.h"

#include "engine/render/camera.h"
#include "engine/render/render_debug.h"

#include <cmath>
#include <limits>

namespace kelvo {

namespace {

constexpr f32 kPi = 3.14159265f;
constexpr f32 kTwoPi = 6.28318531f;

// Takes i64 so that negative i16 counts and large u32 counts both arrive unchanged before the
// comparison. With a least of 3, -5 becomes 3.
u32 clampCount(i64 v, u32 least, u32 most) {
    if (v < static_cast<i64>(least)) {
        return least;
    }
    if (v > static_cast<i64>(most)) {
        return most;
    }
    return static_cast<u32>(v);
}

// Rows of one capsule hemisphere: about a quarter of the segments, at least 1.
u32 capsuleRows(u32 segments) { return segments / 4 > 0 ? segments / 4 : 1; }
// Two hemispheres, each with one row more than its bands and one column more than the segments for
// the seam. For 8 segments that is 2 * (2 + 1) * 9 = 54.
u32 capsuleVertices(u32 segments) { return 2 * (capsuleRows(segments) + 1) * (segments + 1); }

i32 saturateI32(i64 v) {
    if (v > std::numeric_limits<i32>::max()) {
        return std::numeric_limits<i32>::max();
    }
    if (v < std::numeric_limits<i32>::min()) {
        return std::numeric_limits<i32>::min();
    }
    return static_cast<i32>(v);
}

void push(DebugMeshData* out, const Vector3& p, const Vector3& n) {
    out->positions.pushBack(p);
    out->normals.pushBack(n);
}

// The casts drop anything above 16 bits, so a mesh with more than 65536 vertices would silently
// join the wrong corners. The clamping in debugSolidKey() prevents that.
void tri(DebugMeshData* out, u32 a, u32 b, u32 c) {
    out->indices.pushBack(static_cast<u16>(a));
    out->indices.pushBack(static_cast<u16>(b));
    out->indices.pushBack(static_cast<u16>(c));
}

// Unit sphere around the origin, its rows running from the pole at y = -1 to the one at y = 1:
// three rings give y = -1, 0 and 1. Both counts must be at least 2, because the angles divide by
// rings - 1 and segments - 1. The last column is at a full turn and so lies on the first.
void sphereMesh(u32 rings, u32 segments, DebugMeshData* out) {
    out->positions.reserve(rings * segments);
    out->normals.reserve(rings * segments);
    for (u32 i = 0; i < rings; ++i) {
        const f32 phi = static_cast<f32>(i) * kPi / static_cast<f32>(rings - 1);
        for (u32 j = 0; j < segments; ++j) {
            const f32 theta = static_cast<f32>(j) * kTwoPi / static_cast<f32>(segments - 1);
            Vector3 p{std::cos(theta) * std::sin(phi), std::sin(phi - kPi * 0.5f), std::sin(theta) * std::sin(phi)};
            Vector3 n = p;
            vec3Normalize(&n);
            push(out, p, n);
        }
    }
    out->indices.reserve((rings - 1) * segments * 6);
    for (u32 i = 0; i + 1 < rings; ++i) {
        const u32 r = i * segments;
        const u32 s = r + segments;
        for (u32 j = 0; j < segments; ++j) {
            const u32 k = (j + 1) % segments;
            tri(out, r + j, s + j, s + k);
            tri(out, r + j, s + k, r + k);
        }
    }
}

// A tube of radius 0.3 around a unit circle in the xz plane. Both loops run one step past the
// count to repeat the seam, and the modulo brings that step back to angle 0: with 4 rings the
// angles are 0, 90, 180, 270 and 0 degrees, so the seam closes without a rounding gap.
void torusMesh(u32 rings, u32 sides, DebugMeshData* out) {
    const u32 columns = sides + 1;
    for (u32 i = 0; i <= rings; ++i) {
        const f32 a = static_cast<f32>(i % rings) / static_cast<f32>(rings) * kTwoPi;
        for (u32 j = 0; j <= sides; ++j) {
            const f32 b = static_cast<f32>(j % sides) / static_cast<f32>(sides) * kTwoPi;
            const f32 r = 1.0f + 0.3f * std::sin(b);
            Vector3 p{r * std::cos(a), 0.3f * std::cos(b), r * std::sin(a)};
            // The direction from the centre of the tube to the point, not from the centre of the
            // torus.
            Vector3 n = vec3Sub(p, Vector3{std::cos(a), 0.0f, std::sin(a)});
            vec3Normalize(&n);
            push(out, p, n);
        }
    }
    for (u32 i = 0; i < rings; ++i) {
        for (u32 j = 0; j < sides; ++j) {
            const u32 v00 = i * columns + j;
            const u32 v10 = (i + 1) * columns + j;
            tri(out, v00, v10, v10 + 1);
            tri(out, v00, v10 + 1, v00 + 1);
        }
    }
}

// Shape of height 1 standing on y = 0 with base radius 1. A topRadius of 1 gives the cylinder and
// 0 the cone, whose top rim collapses into one point but keeps its vertices, so both kinds have 4
// * segments + 4 of them: 36 for 8 segments.
void coneOrCylinderMesh(u32 segments, f32 topRadius, DebugMeshData* out) {
    const f32 step = kTwoPi / static_cast<f32>(segments);
    // Bottom disc: centre, then the rim.
    const u32 bottom = 0;
    push(out, Vector3{0.0f, 0.0f, 0.0f}, Vector3{0.0f, -1.0f, 0.0f});
    for (u32 k = 0; k < segments; ++k) {
        const f32 t = static_cast<f32>(k) * step;
        push(out, Vector3{std::cos(t), 0.0f, std::sin(t)}, Vector3{0.0f, -1.0f, 0.0f});
    }
    const u32 top = out->positions.count();
    push(out, Vector3{0.0f, 1.0f, 0.0f}, Vector3{0.0f, 1.0f, 0.0f});
    for (u32 k = 0; k < segments; ++k) {
        const f32 t = static_cast<f32>(k) * step;
        push(out, Vector3{std::cos(t) * topRadius, 1.0f, std::sin(t) * topRadius}, Vector3{0.0f, 1.0f, 0.0f});
    }
    for (u32 k = 0; k < segments; ++k) {
        const u32 next = (k + 1) % segments;
        // The two discs wind in opposite order, so that the bottom one faces down and the top one
        // up.
        tri(out, bottom, bottom + 1 + k, bottom + 1 + next);
        tri(out, top, top + 1 + next, top + 1 + k);
    }
    // The side: a bottom and a top row with the seam repeated.
    const u32 side = out->positions.count();
    // The side has its own vertices because its normals point outwards while those of the discs
    // point along y. Each step pushes bottom then top, hence the stride of 2 in the index loop
    // below.
    for (u32 k = 0; k <= segments; ++k) {
        const f32 t = static_cast<f32>(k % segments) * step;
        const Vector3 n{std::cos(t), 0.0f, std::sin(t)};
        push(out, Vector3{n.x, 0.0f, n.z}, n);
        push(out, Vector3{n.x * topRadius, 1.0f, n.z * topRadius}, n);
    }
    for (u32 k = 0; k < segments; ++k) {
        const u32 b0 = side + 2 * k;
        const u32 t0 = b0 + 1;
        const u32 b1 = b0 + 2;
        const u32 t1 = b0 + 3;
        tri(out, b0, t0, t1);
        tri(out, b0, t1, b1);
    }
}

// Capsule along z with radius 1, reaching from z = -2 to z = 2. No wall is built separately: the
// strip between the last row of the bottom half and the first row of the top half joins the two
// equators and forms it.
void capsuleMesh(u32 segments, DebugMeshData* out) {
    const u32 rows = capsuleRows(segments);
    const u32 columns = segments + 1;
    const f32 lonStep = kTwoPi / static_cast<f32>(segments);
    const f32 latStep = kPi * 0.5f / static_cast<f32>(rows);
    // Bottom hemisphere (centre z = -1) from its pole to its equator, then
    // the top one (z = +1) from its equator to its pole.
    for (u32 h = 0; h < 2; ++h) {
        const f32 centre = h == 0 ? -1.0f : 1.0f;
        for (u32 r = 0; r <= rows; ++r) {
            // With 2 rows the latitudes are -90, -45 and 0 degrees for the bottom half, then 0, 45
            // and 90 for the top.
            const f32 lat = h == 0 ? -kPi * 0.5f + static_cast<f32>(r) * latStep : static_cast<f32>(r) * latStep;
            for (u32 k = 0; k < columns; ++k) {
                const f32 lon = static_cast<f32>(k % segments) * lonStep;
                const Vector3 n{std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
                push(out, Vector3{n.x, n.y, n.z + centre}, n);
            }
        }
    }
    const u32 totalRows = 2 * (rows + 1);
    // Treats both halves as one stack of rows. For 8 segments there are 6 rows and 5 strips, and
    // the middle strip is the cylinder wall.
    for (u32 r = 0; r + 1 < totalRows; ++r) {
        for (u32 k = 0; k < segments; ++k) {
            const u32 a = r * columns + k;
            const u32 b = (r + 1) * columns + k;
            tri(out, a, b + 1, b);
            tri(out, a, a + 1, b + 1);
        }
    }
}

// Spans -1 to 1 in x and z, so a scale of 1 gives a side of 2, while the cube below has an edge of
// 1.
void planeMesh(DebugMeshData* out) {
    const Vector3 up{0.0f, 1.0f, 0.0f};
    push(out, Vector3{-1.0f, 0.0f, -1.0f}, up);
    push(out, Vector3{-1.0f, 0.0f, 1.0f}, up);
    push(out, Vector3{1.0f, 0.0f, 1.0f}, up);
    push(out, Vector3{1.0f, 0.0f, -1.0f}, up);
    tri(out, 0, 1, 2);
    tri(out, 2, 3, 0);
}

void cubeMesh(DebugMeshData* out) {
    // Per face its normal and two axes u, w with u x w = normal; the corners
    // go (-,-), (-,+), (+,+), (+,-) in (u, w) so that (f+3, f+1, f) and
    // (f+3, f+2, f+1) face outwards.
    struct Face {
        Vector3 n, u, w;
    };
    static const Face faces[6] = {
        {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},  {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}}, {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
        {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}, {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},  {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}},
    };
    static const f32 signs[4][2] = {{-1, -1}, {-1, 1}, {1, 1}, {1, -1}};
    // Corners are not shared between faces, since each face needs its own flat normal; that makes
    // 24 vertices. On the +x face the signs (-1, 1) give the corner (0.5, -0.5, 0.5).
    for (const Face& f : faces) {
        const u32 first = out->positions.count();
        for (const auto& s : signs) {
            Vector3 p = vec3Scale(f.n, 0.5f);
            p = vec3Add(p, vec3Scale(f.u, 0.5f * s[0]));
            p = vec3Add(p, vec3Scale(f.w, 0.5f * s[1]));
            push(out, p, f.n);
        }
        tri(out, first + 3, first + 1, first);
        tri(out, first + 3, first + 2, first + 1);
    }
}

} // namespace

// Requests that clamp to the same counts get the same key and can share one mesh. The first count
// is clamped alone, and the second then gets what the vertex limit leaves. For a sphere of 1000
// rings and 100 segments under a limit of 65536, the segments drop to 65 and the key is (1000 <<
// 16) | 65.
u32 debugSolidKey(u32 kind, i64 a, i64 b) {
    switch (kind) {
    case kDebugSolidSphere: {
        const u32 rings = clampCount(a, 2, kDebugMeshMaxVertices / 2);
        const u32 segments = clampCount(b, 2, kDebugMeshMaxVertices / rings);
        // Each count also fits its 16 bits of the key.
        return (clampCount(rings, 2, 0xFFFF) << 16) | clampCount(segments, 2, 0xFFFF);
    }
    case kDebugSolidTorus: {
        // The - 1 leaves room for the repeated seam in both directions. With a limit of 65536, the
        // most rings are 16383, which still leaves the 3 sides a torus needs.
        const u32 rings = clampCount(a, 3, kDebugMeshMaxVertices / 4 - 1);
        const u32 sides = clampCount(b, 3, kDebugMeshMaxVertices / (rings + 1) - 1);
        return (rings << 16) | sides;
    }
    case kDebugSolidCylinder:
    case kDebugSolidCone:
        // Solves 4 * segments + 4 <= limit, the vertex count of coneOrCylinderMesh().
        return clampCount(a, 3, (kDebugMeshMaxVertices - 4) / 4);
    case kDebugSolidCapsule: {
        u32 segments = clampCount(a, 4, 1024);
        // The row count steps with segments / 4, so the largest fit is found by counting down from
        // at most 1024. With a limit of 65536 it ends at 359 segments, which make 64800 vertices.
        while (capsuleVertices(segments) > kDebugMeshMaxVertices) {
            --segments;
        }
        return segments;
    }
    default:
        return 0;
    }
}

// Must agree with what the mesh builders push, so a change in a builder's rows or columns belongs
// here too.
u32 debugSolidVertexCount(u32 kind, u32 key) {
    switch (kind) {
    case kDebugSolidSphere: return (key >> 16) * (key & 0xFFFF);
    case kDebugSolidTorus: return ((key >> 16) + 1) * ((key & 0xFFFF) + 1);
    case kDebugSolidCylinder:
    case kDebugSolidCone: return 4 * key + 4;
    case kDebugSolidCapsule: return capsuleVertices(key);
    case kDebugSolidPlane: return 4;
    case kDebugSolidCube: return 24;
    default: return 0;
    }
}

// Empties the output first, so one DebugMeshData can be reused, and an unknown kind leaves it
// empty. A key of 0 for a cylinder or cone would reach k % 0 in the side loop.
void tessellateDebugSolid(u32 kind, u32 key, DebugMeshData* out) {
    out->positions.resize(0);
    out->normals.resize(0);
    out->indices.resize(0);
    switch (kind) {
    case kDebugSolidSphere: sphereMesh(key >> 16, key & 0xFFFF, out); break;
    case kDebugSolidTorus: torusMesh(key >> 16, key & 0xFFFF, out); break;
    case kDebugSolidCylinder: coneOrCylinderMesh(key, 1.0f, out); break;
    case kDebugSolidCone: coneOrCylinderMesh(key, 0.0f, out); break;
    case kDebugSolidCapsule: capsuleMesh(key, out); break;
    case kDebugSolidPlane: planeMesh(out); break;
    case kDebugSolidCube: cubeMesh(out); break;
    default: break;
    }
}

void vec3Lerp(Vector3* out, const Vector3& a, const Vector3& b, f32 t) {
    out->x = std::fma(b.x - a.x, t, a.x);
    out->y = std::fma(b.y - a.y, t, a.y);
    out->z = std::fma(b.z - a.z, t, a.z);
}

// Blends neighbouring points in three rounds until one is left. For the values 0, 0, 1, 1 at t =
// 0.5 the rounds give 0, 0.5, 1, then 0.25, 0.75, then 0.5.
void cubicBezierPoint(Vector3* out, const Vector3& p0, const Vector3& p1, const Vector3& p2, const Vector3& p3,
                      f32 t) {
    Vector3 a, b, c, d, e;
    vec3Lerp(&a, p0, p1, t);
    vec3Lerp(&b, p1, p2, t);
    vec3Lerp(&c, p2, p3, t);
    vec3Lerp(&d, a, b, t);
    vec3Lerp(&e, b, c, t);
    vec3Lerp(out, d, e, t);
}

// Finds two unit axes across n, which itself need not have length 1. The helper h is the axis
// after the one where n is largest, so it cannot be parallel to n: for (0, 1, 0) it is z, which
// gives u = (1, 0, 0) and v = (0, 0, -1). On a tie k stays 0, and h = y still works because n then
// has another component that is not zero.
void debugAxesAcross(const Vector3& n, Vector3* u, Vector3* v) {
    const f32 ax = std::fabs(n.x);
    const f32 ay = std::fabs(n.y);
    const f32 az = std::fabs(n.z);
    u32 k = 0;
    if (ay > ax && ay > az) {
        k = 1;
    } else if (az > ax && az > ay) {
        k = 2;
    }
    Vector3 h;
    const u32 axis = (k + 1) % 3;
    (axis == 0 ? h.x : axis == 1 ? h.y : h.z) = 1.0f;
    *u = vec3Cross(n, h);
    vec3Normalize(u);
    *v = vec3Cross(n, *u);
    vec3Normalize(v);
}

// Red is the highest byte and alpha the lowest: 0xFF800040 gives about (1, 0.502, 0, 0.251).
Vector4 unpackDebugColour(u32 rgba) {
    return Vector4{static_cast<f32>((rgba >> 24) & 0xFF) / 255.0f, static_cast<f32>((rgba >> 16) & 0xFF) / 255.0f,
                   static_cast<f32>((rgba >> 8) & 0xFF) / 255.0f, static_cast<f32>(rgba & 0xFF) / 255.0f};
}

// Code 5 splits into column 2 and row 1: text of 100 by 20 at (200, 50) moves to (100, 40). The
// sums are done in i64 and saturated at the end, so a huge size cannot overflow the position.
void alignDebugText(u32 align, i64 width, i64 height, i32* x, i32* y) {
    if (align == 0 || align > 8) {
        return;
    }
    const u32 column = align % 3; // 0 unchanged, 1 half the width, 2 the whole
    const u32 row = align / 3;
    i64 nx = *x;
    i64 ny = *y;
    if (column == 1) {
        nx -= width / 2;
    } else if (column == 2) {
        nx -= width;
    }
    if (row == 1) {
        ny -= height / 2;
    } else if (row == 2) {
        ny -= height;
    }
    *x = saturateI32(nx);
    *y = saturateI32(ny);
}

// A negative or non-finite step becomes 0, which puts the lines on top of each other. Values from
// 2^32 upwards are capped because converting them to u32 is undefined. Fractions are dropped: 15 *
// 1.1 gives 16.
u32 debugTextLineStep(u32 lineHeight, f32 scale) {
    const f32 step = static_cast<f32>(lineHeight) * scale;
    if (!std::isfinite(step) || step < 0.0f) {
        return 0;
    }
    if (step >= 4294967296.0f) {
        return 0xFFFFFFFFu;
    }
    return static_cast<u32>(step);
}

// Returns false and leaves x and y untouched when the label cannot be placed. The depth test turns
// p.z into a distance: with near 1 and far 101, p.z = 0.98 gives 2 and passes, while 0.995 gives
// 0.5 and fails.
bool debugLabelScreenPosition(const Camera& camera, u32 viewportWidth, u32 viewportHeight, const Vector3& world,
                              i32* x, i32* y) {
    const Vector3 p = cameraProject(camera, world);
    const f32 nearDistance = camera.nearDistance();
    const f32 z = (1.0f - p.z) * (camera.farDistance() - nearDistance);
    // A NaN depth fails this test too.
    if (!(z >= nearDistance)) {
        return false;
    }
    // Maps -1..1 to pixels, with y flipped because the screen origin is at the top left. On an 800
    // by 600 viewport, (0.5, 0.5) lands at (600, 150).
    const f64 sx = (static_cast<f64>(p.x) * 0.5 + 0.5) * static_cast<f64>(viewportWidth);
    const f64 sy = (1.0 - (static_cast<f64>(p.y) * 0.5 + 0.5)) * static_cast<f64>(viewportHeight);
    // Truncation toward zero must land inside i32.
    constexpr f64 kLow = -2147483649.0;
    constexpr f64 kHigh = 2147483648.0;
    // Both bounds are exclusive: -2147483648.5 still truncates to the lowest i32, whereas
    // converting a value at or beyond either bound would be undefined.
    if (!std::isfinite(sx) || !std::isfinite(sy) || !(sx > kLow && sx < kHigh) || !(sy > kLow && sy < kHigh)) {
        return false;
    }
    *x = static_cast<i32>(sx);
    *y = static_cast<i32>(sy);
    return true;
}

} // namespace kelvo
