#pragma once
// CPU-side geometry of the debug drawing: the solid shapes' unit meshes with
// their count clamping, the wire helpers, the text alignment and the label's
// screen position. No GL: the fuzz target and the tests call these directly.

#include "engine/core/array.h"
#include "engine/core/math.h"
#include "engine/core/types.h"

namespace kelvo {

class Camera;
class RenderView;

// A unit mesh before upload: counter-clockwise 16-bit triangles seen from
// outside, never more than 65536 vertices.
struct DebugMeshData {
    Array<Vector3> positions;
    Array<Vector3> normals;
    Array<u16> indices;
};

inline constexpr u32 kDebugMeshMaxVertices = 65536;

// Counts as a script gives them (sign-extended i16 or u32, as i64) clamped to
// the least the kind's tessellation needs (sphere 2, torus 3, cylinder and
// cone 3, capsule 4) and to the largest that keeps the mesh within 65536
// vertices. a is rings (sphere, torus) or segments, b segments or sides
// (ignored by cylinder, cone and capsule). The key is made from the clamped
// counts; plane and cube give 0.
u32 debugSolidKey(u32 kind, i64 a, i64 b);
// The vertex count of a clamped key.
u32 debugSolidVertexCount(u32 kind, u32 key);
// The unit mesh of a key (from debugSolidKey).
void tessellateDebugSolid(u32 kind, u32 key, DebugMeshData* out);

// a + (b - a) * t per component, as fused multiply-adds.
void vec3Lerp(Vector3* out, const Vector3& a, const Vector3& b, f32 t);
void cubicBezierPoint(Vector3* out, const Vector3& p0, const Vector3& p1, const Vector3& p2, const Vector3& p3,
                      f32 t);
// The two axes across a normal (circle, plane): unit u and v, or unchanged
// zero vectors for a zero normal.
void debugAxesAcross(const Vector3& n, Vector3* u, Vector3* v);
// 0xRRGGBBAA to four floats 0..1.
Vector4 unpackDebugColour(u32 rgba);

// Moves (x, y) by the alignment code for a line of the given width and the
// font's line height (halves truncated toward zero), saturating to i32.
void alignDebugText(u32 align, i64 width, i64 height, i32* x, i32* y);
// The line step of one line: the line height times scale truncated; 0 for a
// step that is not finite or negative, at most 0xFFFFFFFF.
u32 debugTextLineStep(u32 lineHeight, f32 scale);
// The pixel position (origin top left) of a world point in a viewport, as
// the label draws it. False when the point is nearer than the camera's near
// distance, or its position is not finite or outside the i32 range.
bool debugLabelScreenPosition(const Camera& camera, u32 viewportWidth, u32 viewportHeight, const Vector3& world,
                              i32* x, i32* y);

// The camera debug drawing uses for a view: the stereo camera's source when
// the view has one, else the view's camera; null without a view.
Camera* debugViewCamera(RenderView* view);
// The per-draw matrices of an object placed by world: MV = V * world,
// MVP = P * MV, and the normal matrix, the transpose of MV's inverse.
void debugObjectMatrices(const Matrix4& world, const Matrix4& v, const Matrix4& p, Matrix4* mv, Matrix4* mvp,
                         Matrix4* normal);
// The sort depth of an object: its distance from the eye over the camera's
// far distance, within 0..1 (0 for NaN).
f32 debugObjectDepth(const Matrix4& v, const Vector3& position, const Camera* camera);

} // namespace kelvo
