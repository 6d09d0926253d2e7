#pragma once
// Single-precision vector, quaternion and matrix arithmetic, axis-aligned boxes, planes,
// the scale-rotation-position record, fields of view and a 3-D value noise.
//
// Conventions every caller relies on (scene graph, animation, cameras, rendering, scripts):
// - Matrix4 is stored row by row, element [4 * row + column], and applied to column
//   vectors (v' = M v): the translation sits in elements 3, 7 and 11.
// - mat4Multiply(out, a, b) computes b * a: the result applies a first, then b.
// - quatMultiply(out, a, b) computes the Hamilton product a (x) b: the result applies b
//   first, then a. Note the order is the opposite of mat4Multiply's argument order.
// - mat4FromEuler(angles) = Ry(y) * Rz(z) * Rx(x): x applied first, then z, then y.
// - A box whose halfExtent.x is negative is empty; merge, transform and growth treat it
//   as absent.
// - The angle getters measure from the forward axis (0, 0, 1) and the up axis (0, 1, 0);
//   the yaw of the identity is pi/2.
//
// Every function accepts an output that aliases one of its inputs. Normalising a zero
// vector or quaternion leaves it unchanged.

#include "engine/core/types.h"

namespace kelvo {

struct Vector2 {
    f32 x = 0.0f;
    f32 y = 0.0f;
};

struct Vector3 {
    f32 x = 0.0f;
    f32 y = 0.0f;
    f32 z = 0.0f;

    static const Vector3 unitX; // (1, 0, 0), the right axis
    static const Vector3 unitY; // (0, 1, 0), up
    static const Vector3 unitZ; // (0, 0, 1), forward of the angle getters
};

struct Vector4 {
    f32 x = 0.0f;
    f32 y = 0.0f;
    f32 z = 0.0f;
    f32 w = 0.0f;
};

// Rotations are unit quaternions; a default-constructed one is the identity.
struct Quaternion {
    f32 x = 0.0f;
    f32 y = 0.0f;
    f32 z = 0.0f;
    f32 w = 1.0f;

    static const Quaternion identity;
};

// Row-major, applied to column vectors; a default-constructed one is the identity.
struct Matrix4 {
    f32 m[16] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f,
                 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};

    f32& operator[](u32 i) { return m[i]; }
    f32 operator[](u32 i) const { return m[i]; }
};

// The transform T * R * S; a default-constructed one is the identity.
struct SRT {
    Vector3 scale{1.0f, 1.0f, 1.0f};
    Quaternion rotation;
    Vector3 position;
};

struct Ray {
    Vector3 origin;
    Vector3 direction;
};

// The points p with dot(normal, p) + d = 0; the same layout as {x, y, z, d}.
struct Plane {
    Vector3 normal;
    f32 d = 0.0f;
};

// Axis-aligned box; a default-constructed one is empty.
struct Box {
    Vector3 centre;
    Vector3 halfExtent{-1.0f, 0.0f, 0.0f};

    bool isEmpty() const { return halfExtent.x < 0.0f; }
    // Sets halfExtent.x to -1 and leaves the other fields alone.
    void setEmpty() { halfExtent.x = -1.0f; }
    void set(const Vector3& c, const Vector3& h);
    void setMinMax(const Vector3& min, const Vector3& max);
    // Corners in the order (+,+,+), (-,+,+), (-,-,+), (+,-,+), (+,+,-), (-,+,-), (-,-,-),
    // (+,-,-), each sign choosing centre + or - halfExtent on x, y and z.
    void getCorners(Vector3 out[8]) const;
    // An empty box becomes the point (half extent 0) or the sphere's box.
    void expandByPoint(const Vector3& p);
    void expandBySphere(const Vector3& c, f32 radius);

    // An empty box comes back unchanged.
    static Box transformed(const Box& box, const Matrix4& m);
    static Box transformedBySrt(const Box& box, const SRT& srt);
    // An empty operand is absent: the result is the other one.
    static Box merged(const Box& a, const Box& b);
    // True when the origin is inside the box (hit = origin) or the ray meets it in front of
    // the origin. hit may be null; when given it is (0, 0, 0) on a miss.
    static bool intersectsRay(const Box& box, const Ray& ray, Vector3* hit);
};

static_assert(sizeof(Vector3) == 12 && sizeof(Vector4) == 16 && sizeof(Quaternion) == 16);
static_assert(sizeof(Matrix4) == 64 && sizeof(SRT) == 40 && sizeof(Box) == 24);
static_assert(sizeof(Plane) == 16 && sizeof(Ray) == 24);

// Four half-angles in radians, in the order up, down, left, right: the first two are
// vertical, the last two horizontal.
struct FieldOfView {
    f32 angles[4] = {0.0f, 0.0f, 0.0f, 0.0f};

    void clear();
    void set(f32 a0, f32 a1, f32 a2, f32 a3);
    // Entries 0 and 1 = angle / 2, entries 2 and 3 = atan(tan(angle) * aspect) / 2.
    // Meant for angles below pi/2.
    static FieldOfView fromAngleAndAspect(f32 angle, f32 aspect);
};

// 3-D value noise over the 256-entry reference permutation. The tables are built once, on
// first use from any thread.
class ValueNoise {
public:
    static void init();
    // In [-1, 1]; lattice values at whole numbers; 0 for a non-finite coordinate.
    static f32 sample(f32 x, f32 y, f32 z);
};

// Vectors.
Vector3 vec3Add(const Vector3& a, const Vector3& b);
Vector3 vec3Sub(const Vector3& a, const Vector3& b);
Vector3 vec3Scale(const Vector3& v, f32 s);
f32 vec3Dot(const Vector3& a, const Vector3& b);
Vector3 vec3Cross(const Vector3& a, const Vector3& b);
f32 vec3LengthSquared(const Vector3& v);
void vec3Normalize(Vector3* v);
// Normalises in place and returns the former length; a zero vector returns 0.
f32 vec3NormalizeLength(Vector3* v);

// Matrices.
void mat4SetIdentity(Matrix4* m);
const Matrix4& mat4Identity();
// out = b * a (a applied first).
void mat4Multiply(Matrix4* out, const Matrix4& a, const Matrix4& b);
// The whole matrix: rotation Ry * Rz * Rx of angles (x, y, z) in radians, no translation.
void mat4FromEuler(Matrix4* out, const Vector3& angles);
// The axis is normalised first.
void mat4FromAxisAngle(Matrix4* out, const Vector3& axis, f32 angle);
// Rows s, u, -f with f = normalise(target - eye), s = normalise(f x up), u = s x f.
void mat4LookAt(Matrix4* out, const Vector3& eye, const Vector3& target, const Vector3& up);
// OpenGL-style projections (depth in [-1, 1]).
void mat4Frustum(Matrix4* out, f32 left, f32 right, f32 bottom, f32 top, f32 near, f32 far);
// fov is the full horizontal angle.
void mat4PerspectiveFovX(Matrix4* out, f32 fov, f32 aspect, f32 near, f32 far);
// fov is the full vertical angle.
void mat4PerspectiveFovY(Matrix4* out, f32 fov, f32 aspect, f32 near, f32 far);
// Depth near -> 0, far -> 1.
void mat4Ortho(Matrix4* out, f32 left, f32 right, f32 bottom, f32 top, f32 near, f32 far);
// False for a zero determinant; the destination then holds the source unchanged.
bool mat4Inverse(const Matrix4& src, Matrix4* dst);
bool mat4InverseOf(Matrix4* dst, const Matrix4& src);
// In place; on failure the matrix is left as it was.
bool mat4Invert(Matrix4* m);
// Rows 0 to 2 of m applied to p as a point, each row as fused multiply-adds.
void mat34TransformPoint(Vector3* out, const Matrix4& m, const Vector3& p);

// Quaternions.
void quatNormalize(Quaternion* q);
// (axis * sin(angle / 2), cos(angle / 2)), then normalised.
void quatFromAxisAngle(Quaternion* out, const Vector3& axis, f32 angle);
void quatToMatrix4(const Quaternion& q, Matrix4* out);
// From the rotation part of m, normalised.
void quatFromMatrix4(Quaternion* out, const Matrix4& m);
// v + 2w (q x v) + 2 q x (q x v); the all-zero quaternion leaves v unchanged.
Vector3 quatRotateVec3(const Quaternion& q, const Vector3& v);
// The conjugate, normalised.
Quaternion quatInverse(const Quaternion& q);
// out = a (x) b, Hamilton product with a on the left: b is applied first, then a.
void quatMultiply(Quaternion* out, const Quaternion& a, const Quaternion& b);
// Component-wise a + (b - a) t, normalised.
void quatNlerp(Quaternion* out, const Quaternion& a, const Quaternion& b, f32 t);
// Along the shorter arc.
void quatSlerp(Quaternion* out, const Quaternion& a, const Quaternion& b, f32 t);
// The rotation whose matrix has the columns right = up x forward, up' = forward x right and
// forward, each normalised.
void quatLookRotation(Quaternion* out, const Vector3& forward, const Vector3& up);
f32 quatGetYawAngle(const Quaternion& q);
// Forward tilted up gives a negative pitch.
f32 quatGetPitchAngle(const Quaternion& q);
f32 quatGetRollAngle(const Quaternion& q);

// Planes. d is snapped to exactly 0 when |d| < 1e-6.
void planeFromPoints(Plane* out, const Vector3& a, const Vector3& b, const Vector3& c);
Plane planeFromPoints(const Vector3& a, const Vector3& b, const Vector3& c);
void planeFromNormalPoint(Plane* out, const Vector3& normal, const Vector3& point);

// SRT.
Matrix4 srtToMatrix4(const SRT& srt);
// Scale from the column lengths (x negated for a mirrored basis), rotation from the
// normalised columns, position from elements 3, 7 and 11.
void srtFromMatrix4(SRT* out, const Matrix4& m);
SRT srtFromMatrix4(const Matrix4& m);
const SRT& srtIdentity();
// The child expressed in the parent's space.
SRT srtCompose(const SRT& child, const SRT& parent);

} // namespace kelvo
