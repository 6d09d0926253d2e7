// The wire primitives: shapes turned into segments of the line list.

#include "engine/render/camera.h"
#include "engine/render/render_debug.h"
#include "engine/render/render_debug_geometry.h"
#include "engine/render/render_device.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_view.h"

#include <cmath>

namespace kelvo {

namespace {

constexpr u32 kRed = 0xFF0000FFu;
constexpr u32 kGreen = 0x00FF00FFu;
constexpr u32 kBlue = 0x0000FFFFu;

// Angles in radians: a full turn in 32 parts, half a turn in 32 parts, 45 degrees, 30 degrees, and
// the quarter turn from equator to pole. The loop counts in circle and sphere fit these steps, so
// a step and its count have to change together.
constexpr f32 kCircleStep = 0.19634955f;
constexpr f32 kLatitudeStep = 0.09817477f;
constexpr f32 kMeridianStep = 0.7853982f;
constexpr f32 kParallelStep = 0.5235988f;
constexpr f32 kQuarterTurn = 1.5707964f;

// Scripts can ask for any number of divisions or segments.
constexpr f32 kMaxPlaneDivisions = 1024.0f;
// The caps bound what one call can add to the line list: 1024 divisions make 1025 lines each way,
// 2050 segments in all.
constexpr u32 kMaxCurveSegments = 1024;

Vector3 madd(const Vector3& a, const Vector3& b, f32 s) { return Vector3{a.x + b.x * s, a.y + b.y * s, a.z + b.z * s}; }

} // namespace

// The wire shapes below all end here. Each segment adds two positions and two colours, so the
// arrays grow together and equal indices belong to the same vertex.
void RenderDebug::pushSegment(const Vector3& a, const Vector3& b, const Vector4& colour) {
    m_linePositions.pushBack(a);
    m_linePositions.pushBack(b);
    m_lineColours.pushBack(colour);
    m_lineColours.pushBack(colour);
}

void RenderDebug::line(const Vector3* a, const Vector3* b, const u32* colour) {
    if (m_enabled == 0 || a == nullptr || b == nullptr || colour == nullptr) {
        return;
    }
    pushSegment(*a, *b, unpackDebugColour(*colour));
}

// Draws 32 chords around the centre. A zero normal is turned away because it has no axes across
// it, and the circle would shrink to a point.
void RenderDebug::circle(const Vector3* centre, const Vector3* normal, const u32* colour, f32 radius) {
    if (m_enabled == 0 || centre == nullptr || normal == nullptr || colour == nullptr ||
        vec3LengthSquared(*normal) == 0.0f) {
        return;
    }
    Vector3 u, v;
    debugAxesAcross(*normal, &u, &v);
    const Vector4 c = unpackDebugColour(*colour);
    // The angle runs from v towards u: 0 gives centre + v * radius, a quarter turn gives centre +
    // u * radius. u and v are unit axes, so the length of the normal doesn't change the size.
    auto at = [&](f32 x) {
        const f32 s = static_cast<f32>(std::sin(static_cast<f64>(x)));
        const f32 k = static_cast<f32>(std::cos(static_cast<f64>(x)));
        return madd(madd(*centre, u, s * radius), v, k * radius);
    };
    f32 x = 0.0f;
    for (u32 i = 0; i < 32; ++i) {
        // The end angle is the same sum that x takes next, so neighbouring segments meet in the
        // same point.
        pushSegment(at(x), at(x + kCircleStep), c);
        x += kCircleStep;
    }
}

void RenderDebug::aabb(const Box* box, const u32* colour) {
    if (m_enabled == 0 || box == nullptr || colour == nullptr) {
        return;
    }
    const Vector3& c = box->centre;
    const Vector3& e = box->halfExtent;
    // Corners 0 to 3 go around the +z face, and 4 to 7 around the -z face in the same order, so
    // corner i + 4 lies straight across from corner i. The edge table depends on this order.
    const Vector3 k[8] = {
        {c.x + e.x, c.y + e.y, c.z + e.z}, {c.x - e.x, c.y + e.y, c.z + e.z}, {c.x - e.x, c.y - e.y, c.z + e.z},
        {c.x + e.x, c.y - e.y, c.z + e.z}, {c.x + e.x, c.y + e.y, c.z - e.z}, {c.x - e.x, c.y + e.y, c.z - e.z},
        {c.x - e.x, c.y - e.y, c.z - e.z}, {c.x + e.x, c.y - e.y, c.z - e.z},
    };
    // Four edges around the first face, four around the second, then four joining i to i + 4.
    static const u8 edges[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                    {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    const Vector4 col = unpackDebugColour(*colour);
    for (const auto& edge : edges) {
        pushSegment(k[edge[0]], k[edge[1]], col);
    }
}

void RenderDebug::axes(const Matrix4* m, const Vector3* lengths) {
    if (m_enabled == 0 || m == nullptr || lengths == nullptr) {
        return;
    }
    const Matrix4& a = *m;
    const Vector3 o{a[3], a[7], a[11]};
    pushSegment(o, madd(o, Vector3{a[0], a[4], a[8]}, lengths->x), unpackDebugColour(kRed));
    pushSegment(o, madd(o, Vector3{a[1], a[5], a[9]}, lengths->y), unpackDebugColour(kGreen));
    pushSegment(o, madd(o, Vector3{a[2], a[6], a[10]}, lengths->z), unpackDebugColour(kBlue));
}

void RenderDebug::plane(const Vector3* position, const Vector3* normal, const u32* colour, f32 d, f32 size,
                        f32 divisions, f32 normalLength) {
    if (m_enabled == 0 || position == nullptr || normal == nullptr || colour == nullptr) {
        return;
    }
    const Vector3& n = *normal;
    // The grid's centre lies d times the normal back from position, so d is a true distance only
    // for a unit normal.
    const Vector3 c = madd(*position, n, -d);
    const u32 rgba = *colour;
    // Halves red, green and blue and keeps alpha: 0xFF8040FF becomes 0x7F4020FF.
    const u32 dim = (((rgba >> 24) & 0xFF) >> 1) << 24 | (((rgba >> 16) & 0xFF) >> 1) << 16 |
                    (((rgba >> 8) & 0xFF) >> 1) << 8 | (rgba & 0xFF);
    const Vector4 full = unpackDebugColour(rgba);
    const Vector4 half = unpackDebugColour(dim);
    // No grid for divisions that are not finite or below one; at most 1024.
    if (std::isfinite(divisions) && divisions >= 1.0f) {
        if (divisions > kMaxPlaneDivisions) {
            divisions = kMaxPlaneDivisions;
        }
        Vector3 u, v;
        debugAxesAcross(n, &u, &v);
        // Half of size to each side of the centre, so the full grid is size wide.
        u = vec3Scale(u, size * 0.5f);
        v = vec3Scale(v, size * 0.5f);
        // t goes from -1 at one edge to 1 at the other. Four divisions give a step of 0.5 and five
        // lines each way, at -1, -0.5, 0, 0.5 and 1. Lines with an odd index take the halved
        // colour.
        const f32 step = 2.0f / divisions;
        for (u32 i = 0; static_cast<f32>(i) < divisions + 1.0f; ++i) {
            const f32 t = static_cast<f32>(i) * step - 1.0f;
            const Vector4& col = (i & 1) != 0 ? half : full;
            pushSegment(madd(vec3Sub(c, u), v, t), madd(vec3Add(c, u), v, t), col);
            pushSegment(madd(vec3Sub(c, v), u, t), madd(vec3Add(c, v), u, t), col);
        }
    }
    // Independent of the grid, so the normal can be drawn alone. Zero, negative and NaN lengths
    // draw nothing.
    if (normalLength > 0.0f) {
        pushSegment(c, madd(c, n, size * normalLength), full);
    }
}

void RenderDebug::sphere(const Vector3* centre, const u32* colour, f32 radius) {
    if (m_enabled == 0 || centre == nullptr || colour == nullptr) {
        return;
    }
    const Vector3& o = *centre;
    const Vector4 col = unpackDebugColour(*colour);
    // Latitude and longitude to a point, with the poles on the y axis: latitude 0 and longitude 0
    // give centre + (radius, 0, 0), and a quarter turn of latitude gives centre + (0, radius, 0).
    auto at = [&](f32 lat, f32 lon) {
        const f32 cl = std::cos(lat);
        return Vector3{o.x + radius * cl * std::cos(lon), o.y + radius * std::sin(lat),
                       o.z + radius * cl * std::sin(lon)};
    };
    // Meridians: 32 bands of 9 segments.
    f32 lat = -kQuarterTurn;
    // The latitude test at the end of the body stops the loop once the north pole is passed; 64 is
    // only a cap.
    for (u32 band = 0; band < 64; ++band) {
        const f32 next = lat + kLatitudeStep;
        f32 lon = 0.0f;
        for (u32 j = 0; j < 9; ++j) {
            pushSegment(at(next, lon), at(lat, lon), col);
            lon += kMeridianStep;
        }
        lat = next;
        if (lat > kQuarterTurn) {
            break;
        }
    }
    // Parallels: seven latitudes, pole to pole.
    lat = -kQuarterTurn;
    // Latitudes go from -90 to 90 degrees in steps of 30, with the equator fourth. At the two
    // poles the cosine is about 0, so those circles shrink to almost a point.
    for (u32 p = 0; p < 7; ++p) {
        f32 x = 0.0f;
        for (u32 i = 0; i < 32; ++i) {
            pushSegment(at(lat, x), at(lat, x + kCircleStep), col);
            x += kCircleStep;
        }
        lat += kParallelStep;
    }
}

// A cross of three segments along the world axes, each size long and centred on the point.
void RenderDebug::point(const Vector3* p, const u32* colour, f32 size) {
    if (m_enabled == 0 || p == nullptr || colour == nullptr) {
        return;
    }
    const Vector4 col = unpackDebugColour(*colour);
    const f32 h = size * 0.5f;
    const Vector3& c = *p;
    pushSegment(Vector3{c.x, c.y, c.z - h}, Vector3{c.x, c.y, c.z + h}, col);
    pushSegment(Vector3{c.x, c.y - h, c.z}, Vector3{c.x, c.y + h, c.z}, col);
    pushSegment(Vector3{c.x - h, c.y, c.z}, Vector3{c.x + h, c.y, c.z}, col);
}

// Draws the cubic curve in the given colour, with its two control handles and four point markers
// in red. With 0 segments the loop doesn't run, so nothing is divided by zero and only the handles
// and markers appear.
void RenderDebug::curve(const Vector3* p0, const Vector3* p1, const Vector3* p2, const Vector3* p3,
                        const u32* colour, u32 segments) {
    if (m_enabled == 0 || p0 == nullptr || p1 == nullptr || p2 == nullptr || p3 == nullptr || colour == nullptr) {
        return;
    }
    const Vector4 red = unpackDebugColour(kRed);
    pushSegment(*p0, *p1, red);
    pushSegment(*p2, *p3, red);
    if (segments > kMaxCurveSegments) {
        segments = kMaxCurveSegments;
    }
    const Vector4 col = unpackDebugColour(*colour);
    for (u32 i = 0; i < segments; ++i) {
        Vector3 a, b;
        // Both ends are computed from whole indices rather than a running sum, so the last segment
        // ends at t of exactly 1. Four segments use 0, 0.25, 0.5, 0.75 and 1.
        cubicBezierPoint(&a, *p0, *p1, *p2, *p3, static_cast<f32>(i) / static_cast<f32>(segments));
        cubicBezierPoint(&b, *p0, *p1, *p2, *p3, static_cast<f32>(i + 1) / static_cast<f32>(segments));
        pushSegment(a, b, col);
    }
    const u32 marker = kRed;
    point(p0, &marker, 0.1f);
    point(p1, &marker, 0.1f);
    point(p2, &marker, 0.1f);
    point(p3, &marker, 0.1f);
}

void RenderDebug::frustum(const Frustum* f, const u32* colour) {
    if (m_enabled == 0 || f == nullptr || colour == nullptr) {
        return;
    }
    // Expects corners 0 to 3 around one end and 4 to 7 around the other in matching order; a
    // different order would draw diagonals.
    static const u8 edges[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                    {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    const Vector4 col = unpackDebugColour(*colour);
    for (const auto& edge : edges) {
        pushSegment(f->corners[edge[0]], f->corners[edge[1]], col);
    }
}

// Draws a cross at the middle of the main view as two world-space lines. They go through line,
// which drops them when debug drawing is disabled.
void RenderDebug::reticle(const u32* colour, f32 size) {
    RenderManager* manager = findRenderManager();
    RenderView* view = manager != nullptr ? manager->getMainView() : nullptr;
    Camera* camera = debugViewCamera(view);
    if (camera == nullptr || colour == nullptr) {
        return;
    }
    const RenderRect viewport = view->getViewport();
    camera->reshape(viewport);
    const u32 area = static_cast<u32>(viewport.width) * static_cast<u32>(viewport.height);
    // Scales by the square root of the pixel area, so the cross shrinks as the viewport grows: for
    // 1600 by 900 the root is 1200, and a size of 60 gives arms 0.05 long in all.
    const f32 s = size / std::sqrt(static_cast<f32>(area));
    // The camera looks along negative z in eye space. The extra 0.1 puts the cross just beyond the
    // near distance, where it isn't clipped.
    const f32 z = -(camera->nearDistance() + 0.1f);
    Matrix4 w;
    // The inverse view matrix takes eye-space points back to the world, which is what line
    // expects.
    mat4Inverse(camera->view(), &w);
    Vector3 a, b;
    mat34TransformPoint(&a, w, Vector3{-s * 0.5f, 0.0f, z});
    mat34TransformPoint(&b, w, Vector3{s * 0.5f, 0.0f, z});
    line(&a, &b, colour);
    mat34TransformPoint(&a, w, Vector3{0.0f, -s * 0.5f, z});
    mat34TransformPoint(&b, w, Vector3{0.0f, s * 0.5f, z});
    line(&a, &b, colour);
}

} // namespace kelvo
