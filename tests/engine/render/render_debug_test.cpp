// The debug drawing's CPU side: the line list the wire primitives fill, the
// solid shapes' unit meshes and their count clamping, text items and the
// label's screen position. No GL: the service is made without a device.

#include "engine/render/camera.h"
#include "engine/render/font.h"
#include "engine/render/render_debug.h"
#include "engine/render/render_debug_geometry.h"
#include "engine/render/render_device.h"
#include "support/text_fonts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace kelvo {
namespace {

constexpr u32 kWhite = 0xFFFFFFFFu;
constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();

// Each test gets a fresh service, as gtest builds the fixture anew. Positions and colours are
// parallel lists: entry i of one belongs to entry i of the other, and entries 2k and 2k + 1 are
// the two ends of segment k.
class DebugLines : public ::testing::Test {
protected:
    void SetUp() override {
        m_debug.init();
        m_debug.setEnabled(true);
    }
    u32 count() const { return m_debug.linePositions().count(); }
    Vector3 pos(u32 i) const { return m_debug.linePositions()[i]; }
    Vector4 col(u32 i) const { return m_debug.lineColours()[i]; }

    RenderDebug m_debug{nullptr};
};

// Compares component by component with an inclusive limit. A NaN on either side makes its
// comparison false, so an undefined position cannot pass as near.
bool nearVec(const Vector3& a, const Vector3& b, f32 eps = 1e-5f) {
    return std::fabs(a.x - b.x) <= eps && std::fabs(a.y - b.y) <= eps && std::fabs(a.z - b.z) <= eps;
}

// Runs each row twice on the same service, once enabled and once disabled, so a primitive that
// forgets the enabled check fails under its own name.
TEST_F(DebugLines, EachPrimitiveAddsItsFixedNumberOfVertices) {
    const Vector3 o{1.0f, 2.0f, 3.0f};
    const Vector3 n{0.0f, 1.0f, 0.0f};
    const u32 c = 0x11223344u;
    Box box;
    box.set(o, Vector3{1.0f, 1.0f, 1.0f});
    Frustum f{};
    const Matrix4 identity;
    const Vector3 ones{1.0f, 1.0f, 1.0f};
    struct Row {
        const char* name;
        std::function<void(RenderDebug&)> call;
        u32 vertices;
    };
    // A segment costs two vertices. The circle is 32 segments, 64 vertices; the plane has 10 + 1
    // lines in each of two directions, 22 * 2 = 44, and its normal adds 2. The curve is 10
    // segments (20), two arms (4) and four point markers of 3 lines each (24).
    const std::vector<Row> rows = {
        {"line", [&](RenderDebug& d) { d.line(&o, &n, &c); }, 2},
        {"circle", [&](RenderDebug& d) { d.circle(&o, &n, &c, 2.0f); }, 64},
        {"aabb", [&](RenderDebug& d) { d.aabb(&box, &c); }, 24},
        {"axes", [&](RenderDebug& d) { d.axes(&identity, &ones); }, 6},
        {"plane", [&](RenderDebug& d) { d.plane(&o, &n, &c, 0.0f, 10.0f, 10.0f, 0.0f); }, 44},
        {"plane+normal", [&](RenderDebug& d) { d.plane(&o, &n, &c, 0.0f, 10.0f, 10.0f, 1.0f); }, 46},
        {"sphere", [&](RenderDebug& d) { d.sphere(&o, &c, 1.0f); }, 1024},
        {"point", [&](RenderDebug& d) { d.point(&o, &c, 1.0f); }, 6},
        {"curve", [&](RenderDebug& d) { d.curve(&o, &n, &o, &n, &c, 10); }, 20 + 4 + 24},
        {"frustum", [&](RenderDebug& d) { d.frustum(&f, &c); }, 24},
    };
    for (const Row& row : rows) {
        m_debug.clear();
        row.call(m_debug);
        EXPECT_EQ(count(), row.vertices) << row.name;
        EXPECT_EQ(m_debug.lineColours().count(), row.vertices) << row.name;
        // Disabled, none adds anything.
        m_debug.clear();
        m_debug.setEnabled(false);
        row.call(m_debug);
        EXPECT_EQ(count(), 0u) << row.name << " while disabled";
        // The rows share one service; left disabled, the next one would record nothing and fail.
        m_debug.setEnabled(true);
    }
}

TEST_F(DebugLines, ColoursAreUnpackedPerVertexAndClearKeepsTheCapacity) {
    const Vector3 a{0, 0, 0};
    const Vector3 b{1, 0, 0};
    // Red is in the top byte and alpha in the lowest: FF, 80, 00 and CC unpack to 255, 128, 0 and
    // 204 over 255.
    const u32 c = 0xFF8000CCu;
    m_debug.line(&a, &b, &c);
    ASSERT_EQ(count(), 2u);
    for (u32 i = 0; i < 2; ++i) {
        EXPECT_FLOAT_EQ(col(i).x, 1.0f);
        EXPECT_FLOAT_EQ(col(i).y, 128.0f / 255.0f);
        EXPECT_FLOAT_EQ(col(i).z, 0.0f);
        EXPECT_FLOAT_EQ(col(i).w, 204.0f / 255.0f);
    }
    // Two vertices cannot have grown the array to 8000, so the room was reserved beforehand.
    // Clearing resets the count but keeps that storage, which spares a reallocation when the list
    // fills again.
    EXPECT_GE(m_debug.linePositions().capacity(), 8000u);
    m_debug.clear();
    EXPECT_EQ(count(), 0u);
    EXPECT_GE(m_debug.linePositions().capacity(), 8000u);
}

TEST_F(DebugLines, CirclePointsLieOnTheRadiusAcrossTheNormal) {
    const Vector3 centre{1.0f, -2.0f, 0.5f};
    // (0, 3, 0) has length 3 and (1, 1, 0) ties its two largest components: the radius must not
    // follow the normal's length, and a tie must still yield two axes across it.
    const Vector3 normals[] = {{0, 0, 1}, {0, 3, 0}, {1, 1, 0}, {0.3f, -0.2f, 0.9f}};
    for (const Vector3& raw : normals) {
        m_debug.clear();
        m_debug.circle(&centre, &raw, &kWhite, 2.5f);
        ASSERT_EQ(count(), 64u);
        Vector3 n = raw;
        vec3Normalize(&n);
        for (u32 i = 0; i < count(); ++i) {
            const Vector3 d = vec3Sub(pos(i), centre);
            EXPECT_NEAR(std::sqrt(vec3LengthSquared(d)), 2.5f, 1e-5f);
            EXPECT_NEAR(vec3Dot(d, n), 0.0f, 1e-5f);
        }
        // Consecutive segments join.
        for (u32 i = 1; i + 1 < count(); i += 2) {
            // i is odd: vertex 1 ends the first segment and vertex 2 starts the second. The last
            // end, 63, has no successor and is not compared.
            EXPECT_TRUE(nearVec(pos(i), pos(i + 1)));
        }
    }
    // (1, 1, 0): neither y nor z is strictly larger than x, so h is Y and u
    // = n x Y lies along +Z.
    Vector3 u, v;
    debugAxesAcross(Vector3{1, 1, 0}, &u, &v);
    EXPECT_TRUE(nearVec(u, Vector3{0, 0, 1}));
    // A zero normal has no direction to take axes across, so circle adds nothing instead of NaN
    // points.
    const Vector3 zero;
    m_debug.clear();
    m_debug.circle(&centre, &zero, &kWhite, 1.0f);
    EXPECT_EQ(count(), 0u);
}

TEST_F(DebugLines, AabbEdgesAndAxesFollowTheirOrder) {
    Box box;
    // The second vector is a half size: about the origin, (1, 2, 3) gives corners at +-1, +-2 and
    // +-3.
    box.set(Vector3{0, 0, 0}, Vector3{1, 2, 3});
    m_debug.aabb(&box, &kWhite);
    const Vector3 k[8] = {{1, 2, 3},  {-1, 2, 3},  {-1, -2, 3},  {1, -2, 3},
                          {1, 2, -3}, {-1, 2, -3}, {-1, -2, -3}, {1, -2, -3}};
    // Four edges round the +z face, four round the -z face, then four joining corner i to corner i
    // + 4.
    const int edges[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                              {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    ASSERT_EQ(count(), 24u);
    // Edge e owns vertices 2e and 2e + 1; edge 8, from corner 0 to corner 4, is vertices 16 and
    // 17.
    for (u32 e = 0; e < 12; ++e) {
        EXPECT_TRUE(nearVec(pos(2 * e), k[edges[e][0]])) << e;
        EXPECT_TRUE(nearVec(pos(2 * e + 1), k[edges[e][1]])) << e;
    }
    m_debug.clear();
    const Matrix4 identity;
    const Vector3 ones{1, 1, 1};
    m_debug.axes(&identity, &ones);
    ASSERT_EQ(count(), 6u);
    const Vector3 ends[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const Vector4 colours[3] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}};
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_TRUE(nearVec(pos(2 * i), Vector3{}));
        EXPECT_TRUE(nearVec(pos(2 * i + 1), ends[i]));
        EXPECT_EQ(col(2 * i).x, colours[i].x);
        EXPECT_EQ(col(2 * i).y, colours[i].y);
        EXPECT_EQ(col(2 * i).z, colours[i].z);
    }
}

TEST_F(DebugLines, PlaneGridDimsOddLinesAndKeepsAlpha) {
    const Vector3 p{0, 0, 0};
    const Vector3 n{0, 1, 0};
    // Odd lines halve the three colour bytes, FF to 7F, 80 to 40 and 40 to 20, while the alpha
    // byte 7F stays as it is.
    const u32 c = 0xFF80407Fu;
    m_debug.plane(&p, &n, &c, -1.0f, 4.0f, 10.0f, 0.5f);
    ASSERT_EQ(count(), 46u);
    // Step i adds one line in each direction, so it owns the four vertices 4i to 4i + 3, which
    // share a colour. Eleven steps use up 44 vertices and leave 44 and 45 for the normal.
    for (u32 i = 0; i < 11; ++i) {
        const Vector4 expected = unpackDebugColour((i & 1) != 0 ? 0x7F40207Fu : c);
        for (u32 k = 0; k < 4; ++k) {
            EXPECT_EQ(col(4 * i + k).x, expected.x) << i;
            EXPECT_EQ(col(4 * i + k).w, 127.0f / 255.0f) << i;
        }
        // The grid lies in the plane y = 1 (moved along n by -d).
        EXPECT_NEAR(pos(4 * i).y, 1.0f, 1e-6f);
    }
    // The normal: from the centre, size * normalLength long, full colour.
    EXPECT_TRUE(nearVec(pos(44), Vector3{0, 1, 0}));
    // The normal starts at y = 1 and ends at 1 + 4 * 0.5 = 3.
    EXPECT_TRUE(nearVec(pos(45), Vector3{0, 3, 0}));
    EXPECT_EQ(col(45).x, 1.0f);
}

TEST_F(DebugLines, PlaneDivisionsAndCurveSegmentsAreBounded) {
    const Vector3 p{0, 0, 0};
    const Vector3 n{0, 0, 1};
    // None of these gives a usable number of divisions: 0.5 is below one, NaN fails ordinary
    // comparisons and infinity fits no integer. The grid is dropped each time, while the normal
    // does not depend on it and stays.
    for (f32 divisions : {0.0f, kNaN, -3.0f, 0.5f, std::numeric_limits<f32>::infinity()}) {
        m_debug.clear();
        m_debug.plane(&p, &n, &kWhite, 0.0f, 1.0f, divisions, 1.0f);
        EXPECT_EQ(count(), 2u) << divisions << ": the normal only";
    }
    m_debug.clear();
    // 1e9 is cut to 1024 divisions: 1025 lines in two directions with two vertices each, 4100 in
    // total.
    m_debug.plane(&p, &n, &kWhite, 0.0f, 1.0f, 1e9f, 0.0f);
    EXPECT_EQ(count(), 2u * 2u * 1025u);
    for (u32 i = 0; i < count(); ++i) {
        ASSERT_TRUE(std::isfinite(pos(i).x) && std::isfinite(pos(i).y)) << i;
    }
    m_debug.clear();
    const Vector3 q{1, 1, 1};
    // The segment count is limited to 1024 as well. The further 14 segments are the two arms and
    // the four markers' 3 lines each, 2 + 12.
    m_debug.curve(&p, &n, &q, &p, &kWhite, 0xFFFFFFFFu);
    EXPECT_EQ(count(), 2u * (1024u + 14u));
}

TEST_F(DebugLines, SphereAddsExactly1024Vertices) {
    const Vector3 c{5, 0, 0};
    m_debug.sphere(&c, &kWhite, 2.0f);
    ASSERT_EQ(count(), 1024u);
    for (u32 i = 0; i < count(); ++i) {
        EXPECT_NEAR(std::sqrt(vec3LengthSquared(vec3Sub(pos(i), c))), 2.0f, 1e-5f) << i;
    }
}

TEST_F(DebugLines, PointAndCurve) {
    const Vector3 p{1, 2, 3};
    m_debug.point(&p, &kWhite, 2.0f);
    ASSERT_EQ(count(), 6u);
    // Along Z, then Y, then X, each of length size centred on p.
    EXPECT_TRUE(nearVec(pos(0), Vector3{1, 2, 2}));
    EXPECT_TRUE(nearVec(pos(1), Vector3{1, 2, 4}));
    EXPECT_TRUE(nearVec(pos(2), Vector3{1, 1, 3}));
    EXPECT_TRUE(nearVec(pos(5), Vector3{2, 2, 3}));

    m_debug.clear();
    const Vector3 p0{0, 0, 0};
    const Vector3 p1{1, 2, 0};
    const Vector3 p2{3, 2, 0};
    const Vector3 p3{4, 0.5f, -2};
    const u32 green = 0x00FF00FFu;
    m_debug.curve(&p0, &p1, &p2, &p3, &green, 10);
    // Vertices 0 to 3 are the two arms, 4 to 23 the ten curve segments and 24 to 47 the markers.
    ASSERT_EQ(count(), 48u);
    // Arms red, then the curve in its colour, ending exactly at p3.
    EXPECT_EQ(col(0).x, 1.0f);
    EXPECT_EQ(col(3).y, 0.0f);
    EXPECT_EQ(col(4).y, 1.0f);
    EXPECT_EQ(pos(4).x, p0.x);
    const Vector3 last = pos(23);
    // Compared exactly, not within a tolerance: the curve has to end on p3 itself, with no
    // rounding left over from the last step.
    EXPECT_EQ(last.x, p3.x);
    EXPECT_EQ(last.y, p3.y);
    EXPECT_EQ(last.z, p3.z);
    // Markers: red, 0.1 long, centred on each control point.
    for (u32 i = 24; i < 48; i += 2) {
        EXPECT_EQ(col(i).x, 1.0f);
        EXPECT_EQ(col(i).y, 0.0f);
        EXPECT_NEAR(std::sqrt(vec3LengthSquared(vec3Sub(pos(i + 1), pos(i)))), 0.1f, 1e-6f);
    }
    // A marker takes six vertices, so the fourth one, at p3, starts at 24 + 3 * 6 = 42. Its first
    // line runs along z from -2 - 0.05.
    EXPECT_TRUE(nearVec(pos(42), Vector3{4, 0.5f, -2.05f}));
}

TEST(DebugGeometry, LerpIsAFusedMultiplyAdd) {
    Vector3 out;
    const Vector3 a{1.0f, -3.0f, 0.1f};
    const Vector3 b{2.0f, 5.0f, 0.7f};
    // Checked for exact equality: std::fma rounds once, while a separate multiply and add round
    // twice and can differ in the last bit.
    vec3Lerp(&out, a, b, 0.3f);
    EXPECT_EQ(out.x, std::fma(b.x - a.x, 0.3f, a.x));
    EXPECT_EQ(out.z, std::fma(b.z - a.z, 0.3f, a.z));
    cubicBezierPoint(&out, a, b, a, b, 0.0f);
    EXPECT_EQ(out.x, a.x);
}

// ---------------------------------------------------------------- solids

struct SolidCase {
    u32 kind;
    // The counts handed to debugSolidKey. Cylinder, cone and capsule take one and pass 0 for b;
    // plane and cube take none.
    i64 a;
    i64 b;
    u32 vertices;
    u32 indices;
};

TEST(DebugSolidMeshes, VertexAndIndexCountsPerKind) {
    // The torus has one more row than quads each way: 9 * 7 = 63 vertices for 8 * 6 quads of six
    // indices. The cube has four vertices per face, 24, so that a corner can carry a different
    // normal on each face it touches.
    const SolidCase cases[] = {
        {kDebugSolidSphere, 8, 8, 64, 7 * 8 * 6},
        {kDebugSolidTorus, 8, 6, 9 * 7, 8 * 6 * 6},
        {kDebugSolidCylinder, 12, 0, 52, 12 * 12},
        {kDebugSolidCone, 12, 0, 52, 12 * 12},
        {kDebugSolidCapsule, 16, 0, 2 * 5 * 17, 9 * 16 * 6},
        {kDebugSolidPlane, 0, 0, 4, 6},
        {kDebugSolidCube, 0, 0, 24, 36},
    };
    for (const SolidCase& c : cases) {
        // The counts reach the mesh through the key, which holds them after clamping;
        // tessellateDebugSolid and debugSolidVertexCount both work from it and have to agree.
        const u32 key = debugSolidKey(c.kind, c.a, c.b);
        DebugMeshData mesh;
        tessellateDebugSolid(c.kind, key, &mesh);
        EXPECT_EQ(mesh.positions.count(), c.vertices) << c.kind;
        EXPECT_EQ(mesh.normals.count(), c.vertices) << c.kind;
        EXPECT_EQ(debugSolidVertexCount(c.kind, key), c.vertices) << c.kind;
        EXPECT_EQ(mesh.indices.count(), c.indices) << c.kind;
    }
    // The first count is in the upper 16 bits and the second in the lower: 8 and 12 give
    // 0x0008000C.
    EXPECT_EQ(debugSolidKey(kDebugSolidSphere, 8, 12), (8u << 16) | 12u);
    EXPECT_EQ(debugSolidKey(kDebugSolidCube, 5, 5), 0u);
}

// The centre a triangle should face away from: the origin, the tube's
// centre circle for the torus, the axis for the sides of cylinder and cone
// (their discs from the axis point at their height), the nearer hemisphere
// centre for the capsule.
Vector3 insidePoint(u32 kind, const Vector3& p) {
    switch (kind) {
    case kDebugSolidTorus: {
        // The tube's centre circle has radius 1 in the plane y = 0, so dropping y and normalising
        // gives the ring point nearest to p. The origin would not do, because the tube's inner
        // side faces towards it.
        Vector3 ring{p.x, 0.0f, p.z};
        vec3Normalize(&ring);
        return ring;
    }
    case kDebugSolidCylinder:
    case kDebugSolidCone: return Vector3{0.0f, 0.5f, 0.0f};
    // A centroid at z = 1.4 is measured from the hemisphere centre at 1, while one at z = 0.3
    // keeps its own height, so the straight side is measured directly outwards from the axis.
    case kDebugSolidCapsule: return Vector3{0.0f, 0.0f, p.z > 0.0f ? std::fmin(p.z, 1.0f) : std::fmax(p.z, -1.0f)};
    case kDebugSolidPlane: return Vector3{p.x, -1.0f, p.z};
    default: return Vector3{};
    }
}

TEST(DebugSolidMeshes, EveryTriangleFacesOutwards) {
    const SolidCase cases[] = {
        {kDebugSolidSphere, 9, 13, 0, 0},   {kDebugSolidTorus, 10, 7, 0, 0}, {kDebugSolidCylinder, 9, 0, 0, 0},
        {kDebugSolidCone, 7, 0, 0, 0},      {kDebugSolidCapsule, 12, 0, 0, 0}, {kDebugSolidCapsule, 7, 0, 0, 0},
        {kDebugSolidPlane, 0, 0, 0, 0},     {kDebugSolidCube, 0, 0, 0, 0},
    };
    for (const SolidCase& c : cases) {
        DebugMeshData mesh;
        tessellateDebugSolid(c.kind, debugSolidKey(c.kind, c.a, c.b), &mesh);
        u32 faced = 0;
        for (u32 t = 0; t + 2 < mesh.indices.count(); t += 3) {
            const Vector3& a = mesh.positions[mesh.indices[t]];
            const Vector3& b = mesh.positions[mesh.indices[t + 1]];
            const Vector3& d = mesh.positions[mesh.indices[t + 2]];
            // The cross product points to the side from which a, b, d run counter-clockwise. Its
            // sign against the outward direction therefore tests the index order and not the
            // stored normals.
            const Vector3 n = vec3Cross(vec3Sub(b, a), vec3Sub(d, a));
            // A triangle without area has no direction; its dot product would be about 0 and fail
            // the strict comparison below.
            if (vec3LengthSquared(n) < 1e-10f) {
                continue; // a pole's or the cone tip's degenerate triangle
            }
            const Vector3 centroid = vec3Scale(vec3Add(vec3Add(a, b), d), 1.0f / 3.0f);
            const Vector3 out = vec3Sub(centroid, insidePoint(c.kind, centroid));
            EXPECT_GT(vec3Dot(n, out), 0.0f) << "kind " << c.kind << " triangle " << t / 3;
            ++faced;
        }
        // Guards against a mesh of nothing but degenerate triangles, which would skip the check
        // above each time and pass.
        EXPECT_GT(faced, 0u) << c.kind;
    }
}

TEST(DebugSolidMeshes, ScriptCountsAreClampedIntoSoundMeshes) {
    // As i64, 0xFFFFFFFF stays a large positive count; in 32 signed bits it would be -1 and test
    // the lower limit again.
    const i64 counts[] = {-5, 0, 1, 2, 65535, -32768, 0xFFFFFFFFll};
    const u32 kinds[] = {kDebugSolidSphere, kDebugSolidTorus, kDebugSolidCylinder, kDebugSolidCone,
                         kDebugSolidCapsule};
    for (u32 kind : kinds) {
        for (i64 a : counts) {
            for (i64 b : {i64(-5), i64(1), i64(65535)}) {
                const u32 key = debugSolidKey(kind, a, b);
                DebugMeshData mesh;
                tessellateDebugSolid(kind, key, &mesh);
                const u32 n = mesh.positions.count();
                ASSERT_GT(n, 0u) << kind << " " << a << " " << b;
                // Indices are u16, so a mesh with too many vertices could not be addressed.
                ASSERT_LE(n, kDebugMeshMaxVertices) << kind << " " << a << " " << b;
                ASSERT_FALSE(mesh.indices.isEmpty());
                for (u16 index : mesh.indices) {
                    ASSERT_LT(index, n) << kind << " " << a << " " << b;
                }
                for (const Vector3& p : mesh.positions) {
                    ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))
                        << kind << " " << a << " " << b;
                }
            }
        }
    }
    // Counts clamped to the same values make the same key (one mesh).
    EXPECT_EQ(debugSolidKey(kDebugSolidSphere, -5, 1), debugSolidKey(kDebugSolidSphere, 2, 0));
    EXPECT_EQ(debugSolidKey(kDebugSolidTorus, 0, -7), debugSolidKey(kDebugSolidTorus, 3, 3));
    EXPECT_EQ(debugSolidKey(kDebugSolidCapsule, 1, 0), debugSolidKey(kDebugSolidCapsule, 4, 0));
    // Both counts lie above the upper limit and end on it, which gives one key instead of values
    // cut to their low bits.
    EXPECT_EQ(debugSolidKey(kDebugSolidCone, 0xFFFFFFFFll, 0), debugSolidKey(kDebugSolidCone, 1u << 20, 0));
}

TEST(DebugSolids, WorldIsTranslationRotationScale) {
    RenderDebug debug(nullptr);
    const Vector3 position{1, 2, 3};
    const Vector3 rotation{0, 0, 90};
    const Vector3 scale{2, 1, 1};
    const u32 c = 0xFF0000FFu;
    debug.solidCube(&position, &rotation, &scale, &c);
    // Recorded though drawing is disabled.
    ASSERT_EQ(debug.solids().count(), 1u);
    const DebugSolid& s = debug.solids()[0];
    EXPECT_EQ(s.kind, static_cast<u32>(kDebugSolidCube));
    EXPECT_EQ(s.colour, c);
    Vector3 lo{1e9f, 1e9f, 1e9f};
    Vector3 hi{-1e9f, -1e9f, -1e9f};
    DebugMeshData mesh;
    tessellateDebugSolid(kDebugSolidCube, 0, &mesh);
    for (const Vector3& p : mesh.positions) {
        Vector3 w;
        mat34TransformPoint(&w, s.world, p);
        lo = Vector3{std::fmin(lo.x, w.x), std::fmin(lo.y, w.y), std::fmin(lo.z, w.z)};
        hi = Vector3{std::fmax(hi.x, w.x), std::fmax(hi.y, w.y), std::fmax(hi.z, w.z)};
    }
    // Scale is applied first: x is stretched to 2, then the turn of 90 degrees about z brings that
    // side onto y. Rotating first would leave the length of 2 on x.
    EXPECT_NEAR(hi.y - lo.y, 2.0f, 1e-5f);
    EXPECT_NEAR(hi.x - lo.x, 1.0f, 1e-5f);
    EXPECT_NEAR(hi.z - lo.z, 1.0f, 1e-5f);
    EXPECT_NEAR(0.5f * (hi.x + lo.x), 1.0f, 1e-5f);

    // A cone turns like a cylinder of the same rotation; a sphere is T * radius.
    const Vector3 turn{90, 0, 0};
    const Vector3 one{1, 1, 1};
    debug.solidCone(&position, &turn, &one, 8, &c);
    debug.solidCylinder(&position, &turn, &one, 8, &c);
    debug.solidSphere(&position, 4, 4, &c, 3.0f);
    ASSERT_EQ(debug.solids().count(), 4u);
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(debug.solids()[1].world[i], debug.solids()[2].world[i]) << i;
    }
    Vector3 tip;
    // The cone's tip is at (0, 1, 0) in its own space. The turn of 90 degrees about x takes it to
    // (0, 0, 1), and the position (1, 2, 3) moves it to (1, 2, 4).
    mat34TransformPoint(&tip, debug.solids()[1].world, Vector3{0, 1, 0});
    EXPECT_TRUE(nearVec(tip, Vector3{1, 2, 4}, 1e-5f)) << tip.x << " " << tip.y << " " << tip.z;
    const Matrix4& sphere = debug.solids()[3].world;
    EXPECT_EQ(sphere[0], 3.0f);
    EXPECT_EQ(sphere[5], 3.0f);
    EXPECT_EQ(sphere[10], 3.0f);
    EXPECT_EQ(sphere[1], 0.0f);
    // This 3 is the position's z and not the radius: element 11 is the fourth entry of the third
    // row, where the translation sits.
    EXPECT_EQ(sphere[11], 3.0f);
}

// ---------------------------------------------------------------- text

class DebugText : public ::testing::Test {
protected:
    void SetUp() override {
        // Glyphs 7 wide with advance 7 and 24 high: "ABC" is 21 wide.
        m_glyphs = test::glyphTable(test::spaceToZ(7, 24, 7));
        ASSERT_NE(m_glyphs, nullptr);
        ASSERT_EQ(m_glyphs->lineHeight(), 24u);
        m_font.reset(new Font(m_glyphs.get(), nullptr));
        m_style.font = m_font.get();
        m_debug.init();
        m_debug.setEnabled(true);
    }
    const Array<DebugTextItem>& items() const { return m_debug.textItems(); }

    // Members are destroyed in reverse order, so the font, which was given a bare pointer to this
    // table, goes first.
    std::unique_ptr<FontGlyphTable> m_glyphs;
    std::unique_ptr<Font> m_font;
    DebugTextStyle m_style;
    RenderDebug m_debug{nullptr};
};

TEST_F(DebugText, LinesStepByTheScaledLineHeight) {
    m_debug.queueText(10, 20, &m_style, "a\nb");
    ASSERT_EQ(items().count(), 2u);
    EXPECT_STREQ(items()[0].text, "a");
    EXPECT_EQ(items()[0].x, 10);
    EXPECT_EQ(items()[0].y, 20);
    EXPECT_STREQ(items()[1].text, "b");
    EXPECT_EQ(items()[1].y, 44);
    EXPECT_EQ(items()[1].font, m_font.get());

    m_debug.clear();
    m_style.scale = 2.0f;
    m_style.colour = 0x12345678u;
    m_style.rotation = 0.5f;
    m_debug.queueText(10, 20, &m_style, "a\nb");
    ASSERT_EQ(items().count(), 2u);
    EXPECT_EQ(items()[1].y, 68);
    EXPECT_EQ(items()[1].colour, 0x12345678u);
    EXPECT_EQ(items()[1].scale, 2.0f);
    EXPECT_EQ(items()[1].rotation, 0.5f);
}

TEST_F(DebugText, LineBreaks) {
    struct Row {
        const char* text;
        std::vector<std::string> lines;
    };
    // CR LF is one break, while CR or LF alone is one each, so LF CR LF makes two. A break at the
    // end opens an empty last line, and empty text still gives one item.
    const std::vector<Row> rows = {
        {"a\r\nb", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\rb", {"a", "", "b"}},
        {"a\n\r\nb", {"a", "", "b"}},
        {"a\n", {"a", ""}},
        {"", {""}},
    };
    for (const Row& row : rows) {
        m_debug.clear();
        m_debug.queueText(0, 0, &m_style, row.text);
        ASSERT_EQ(items().count(), row.lines.size()) << row.text;
        for (u32 i = 0; i < items().count(); ++i) {
            EXPECT_EQ(items()[i].text, row.lines[i]) << row.text;
            EXPECT_EQ(items()[i].y, static_cast<i32>(24 * i)) << row.text;
        }
    }
}

TEST_F(DebugText, AlignmentCodes) {
    // Width 21 (half 10), height 24 (half 12), from (100, 200); also from a
    // negative x, where halves truncate toward zero.
    const i32 expected[10][2] = {{100, 200}, {90, 200}, {79, 200}, {100, 188}, {90, 188},
                                 {79, 188},  {100, 176}, {90, 176}, {79, 176}, {100, 200}};
    // code % 3 picks a shift left of 0, 10 or 21 and code / 3 a shift up of 0, 12 or 24: code 5
    // gives 100 - 21 = 79 and 200 - 12 = 188. Code 9 is out of range and acts like 0.
    for (u32 code = 0; code < 10; ++code) {
        m_debug.clear();
        m_style.align = code;
        m_debug.queueText(100, 200, &m_style, "ABC");
        ASSERT_EQ(items().count(), 1u);
        EXPECT_EQ(items()[0].x, expected[code][0]) << code;
        EXPECT_EQ(items()[0].y, expected[code][1]) << code;
    }
    i32 x = -5;
    i32 y = -5;
    // The size is halved before it is subtracted: 21 / 2 = 10 gives -15, and 25 / 2 = 12 gives
    // -17.
    alignDebugText(4, 21, 25, &x, &y);
    EXPECT_EQ(x, -15);
    EXPECT_EQ(y, -17);
    // Every line is aligned on its own position.
    m_debug.clear();
    m_style.align = 4;
    m_debug.queueText(100, 200, &m_style, "A\nABC");
    ASSERT_EQ(items().count(), 2u);
    // "A" is 7 wide, so its half is 3 and x is 97; the wider second line moves by 10 on its own.
    EXPECT_EQ(items()[0].x, 97);
    EXPECT_EQ(items()[1].x, 90);
    EXPECT_EQ(items()[1].y, 212);
}

TEST_F(DebugText, TextIsDataAndIsCutAt255) {
    // The plain call stores the percent sign as it stands, while text further down runs its string
    // through formatting.
    m_debug.textPlain(1, 2, &m_style, "%d");
    ASSERT_EQ(items().count(), 1u);
    EXPECT_STREQ(items()[0].text, "%d");
    m_debug.clear();
    const std::string longText(400, 'A');
    m_debug.textPlain(0, 0, &m_style, longText.c_str());
    ASSERT_EQ(items().count(), 1u);
    EXPECT_EQ(std::string(items()[0].text), std::string(255, 'A'));
    m_debug.clear();
    m_debug.text(3, 4, &m_style, "%d%%", 100);
    ASSERT_EQ(items().count(), 1u);
    EXPECT_STREQ(items()[0].text, "100%");
    m_debug.clear();
    m_debug.setEnabled(false);
    m_debug.textPlain(1, 2, &m_style, "x");
    m_debug.text(1, 2, &m_style, "x");
    EXPECT_EQ(items().count(), 0u);
    // clear gives fresh items back to the array.
    m_debug.setEnabled(true);
    m_debug.textPlain(1, 2, &m_style, "x");
    m_debug.clear();
    EXPECT_EQ(items().count(), 0u);
}

TEST_F(DebugText, LineStepsAndPositionsAreDefinedForAnyScale) {
    const f32 scales[] = {kNaN, -2.0f, 1e30f, std::numeric_limits<f32>::infinity(), 0.0f};
    for (f32 scale : scales) {
        m_debug.clear();
        m_style.scale = scale;
        // The first line starts 10 below the i32 maximum, so a step of 24 or more would overflow.
        // The position has to stop at the maximum; a wrapped one would be negative and fail the
        // check.
        m_debug.queueText(0, std::numeric_limits<i32>::max() - 10, &m_style, "a\nb\nc");
        ASSERT_EQ(items().count(), 3u) << scale;
        for (u32 i = 0; i < 3; ++i) {
            EXPECT_GE(items()[i].y, std::numeric_limits<i32>::max() - 10) << scale;
        }
    }
    EXPECT_EQ(debugTextLineStep(24, kNaN), 0u);
    EXPECT_EQ(debugTextLineStep(24, -2.0f), 0u);
    // The product is far beyond 32 bits, and C++ leaves such a float conversion undefined, so the
    // step is held at the u32 maximum.
    EXPECT_EQ(debugTextLineStep(24, 1e30f), 0xFFFFFFFFu);
    EXPECT_EQ(debugTextLineStep(24, 1.5f), 36u);
}

Camera labelCamera() {
    Camera camera;
    RenderRect viewport;
    viewport.width = 100;
    viewport.height = 100;
    camera.reshape(viewport);
    FieldOfView fov;
    fov.set(0.5f, 0.5f, 0.5f, 0.5f);
    camera.setPerspective(&fov, 1.0f, 3.0f);
    return camera;
}

TEST(DebugLabel, ScreenPositionIsSkippedWhereItIsNotDefined) {
    const Camera camera = labelCamera();
    // 7 is a marker value: a refused point must leave the outputs as they were.
    i32 x = 7;
    i32 y = 7;
    // Straight ahead at distance 2: the centre; its depth there is exactly near.
    ASSERT_TRUE(debugLabelScreenPosition(camera, 100, 100, Vector3{0, 0, -2}, &x, &y));
    EXPECT_EQ(x, 50);
    EXPECT_EQ(y, 50);
    struct Row {
        const char* name;
        Vector3 p;
    };
    const Row refused[] = {
        {"behind the camera", {0, 0, 2}},
        {"NaN", {kNaN, 0, -2}},
        {"NaN depth", {0, 0, kNaN}},
        {"huge", {1e30f, 0, -1.5f}},
    };
    for (const Row& row : refused) {
        x = 7;
        y = 7;
        EXPECT_FALSE(debugLabelScreenPosition(camera, 100, 100, row.p, &x, &y)) << row.name;
        EXPECT_EQ(x, 7) << row.name;
    }
    // On the camera plane w is 0: the projection's fallback gives a finite
    // position, which is kept inside the i32 range.
    EXPECT_TRUE(debugLabelScreenPosition(camera, 100, 100, Vector3{1, 1, 0}, &x, &y));
    EXPECT_GT(x, 100);
}

TEST(DebugLabel, WithoutAMainViewNothingIsQueued) {
    RenderDebug debug(nullptr);
    // Drawing is enabled, so the missing main view is what keeps the labels and the reticle out.
    debug.setEnabled(true);
    DebugTextStyle style;
    const Vector3 p{0, 0, -2};
    debug.labelPlain(&p, &style, "x");
    debug.label(&p, &style, "%s", "x");
    EXPECT_EQ(debug.textItems().count(), 0u);
    const u32 c = kWhite;
    debug.reticle(&c, 10.0f);
    EXPECT_EQ(debug.linePositions().count(), 0u);
}

} // namespace
} // namespace kelvo
