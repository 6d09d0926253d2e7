/*
 * Implements the float geometry of the engine: vectors, 4x4 matrices, quaternions, boxes, planes,
 * scale-rotation-translation transforms and value noise. Matrices are stored row by row and act on
 * column vectors, so the translation sits in elements 3, 7 and 11 and the basis vectors are the
 * columns. Conversions pass through quatToMatrix4 and quatFromMatrix4, which the SRT functions
 * build on. Many functions finish their result in a local before writing the output, so that it
 * may be one of the inputs. Degenerate input is mostly handled by leaving a value unchanged or
 * returning false. The noise tables, built on first use, are constant afterwards.
 */
#include "engine/core/math.h"

#include <cmath>

#ifdef __FAST_MATH__
#error "build without -ffast-math: non-finite inputs are detected with std::isfinite"
#endif

namespace kelvo {

const Vector3 Vector3::unitX{1.0f, 0.0f, 0.0f};
const Vector3 Vector3::unitY{0.0f, 1.0f, 0.0f};
const Vector3 Vector3::unitZ{0.0f, 0.0f, 1.0f};
const Quaternion Quaternion::identity{0.0f, 0.0f, 0.0f, 1.0f};

namespace {

constexpr f32 kHalfPi = 1.5707964f;

// Rounding can push the dot product of two unit vectors just past 1, where acos would return NaN;
// the angle functions clamp with this first. A NaN input passes through.
f32 clampUnit(f32 v) {
    return v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
}

// With a NaN on either side the comparison fails and a is returned. expandBySphere relies on the
// argument order: the old bound comes first, so a NaN coordinate leaves a non-empty box's bound
// alone. maxF works the same way.
f32 minF(f32 a, f32 b) {
    return b < a ? b : a;
}

f32 maxF(f32 a, f32 b) {
    return b > a ? b : a;
}

// Gives planes that pass through the origin an exact 0, hiding rounding noise and also turning -0
// into 0.
f32 snapPlaneDistance(f32 d) {
    return std::fabs(d) < 1e-6f ? 0.0f : d;
}

Vector3 boxMin(const Box& b) {
    return vec3Sub(b.centre, b.halfExtent);
}

Vector3 boxMax(const Box& b) {
    return vec3Add(b.centre, b.halfExtent);
}

void setZero(Matrix4* m) {
    for (f32& e : m->m) {
        e = 0.0f;
    }
}

// Compared exactly, since the affine inverse writes the bottom row as 0, 0, 0, 1 without looking
// at these elements again.
bool bottomRowIsAffine(const Matrix4& m) {
    return m[12] == 0.0f && m[13] == 0.0f && m[14] == 0.0f && m[15] == 1.0f;
}

bool upper3x3IsIdentity(const Matrix4& m) {
    for (u32 r = 0; r < 3; ++r) {
        for (u32 c = 0; c < 3; ++c) {
            const f32 expected = r == c ? 1.0f : 0.0f;
            // Negated so that a NaN element counts as a mismatch; a plain "greater than" test
            // would let it through as identity.
            if (!(std::fabs(m[4 * r + c] - expected) <= 1e-6f)) {
                return false;
            }
        }
    }
    return true;
}

// Inverts the 3x3 part as adjugate over determinant, then derives the translation. Only a
// determinant of exactly 0 is refused, and out is left untouched in that case.
bool inverseAffine(const Matrix4& m, Matrix4* out) {
    const f32 c00 = m[5] * m[10] - m[6] * m[9];
    const f32 c01 = m[6] * m[8] - m[4] * m[10];
    const f32 c02 = m[4] * m[9] - m[5] * m[8];
    // Expansion along the first row; the three cofactors are reused as the first column of the
    // inverse.
    const f32 det = m[0] * c00 + m[1] * c01 + m[2] * c02;
    if (det == 0.0f) {
        return false;
    }
    const f32 inv = 1.0f / det;
    Matrix4 r;
    r[0] = c00 * inv;
    r[1] = (m[2] * m[9] - m[1] * m[10]) * inv;
    r[2] = (m[1] * m[6] - m[2] * m[5]) * inv;
    r[4] = c01 * inv;
    r[5] = (m[0] * m[10] - m[2] * m[8]) * inv;
    r[6] = (m[2] * m[4] - m[0] * m[6]) * inv;
    r[8] = c02 * inv;
    r[9] = (m[1] * m[8] - m[0] * m[9]) * inv;
    r[10] = (m[0] * m[5] - m[1] * m[4]) * inv;
    // From p' = R p + t follows p = R^-1 p' - R^-1 t, so these lines need the finished 3x3
    // elements above.
    r[3] = -(r[0] * m[3] + r[1] * m[7] + r[2] * m[11]);
    r[7] = -(r[4] * m[3] + r[5] * m[7] + r[6] * m[11]);
    r[11] = -(r[8] * m[3] + r[9] * m[7] + r[10] * m[11]);
    r[12] = 0.0f;
    r[13] = 0.0f;
    r[14] = 0.0f;
    r[15] = 1.0f;
    *out = r;
    return true;
}

// The shape of a projection matrix: element 0 alone, and a 3x3 block on rows and columns
// 1 to 3 with elements 6, 9 and 13 zero.
bool isProjectionShape(const Matrix4& m) {
    return m[1] == 0.0f && m[2] == 0.0f && m[3] == 0.0f && m[4] == 0.0f && m[6] == 0.0f &&
           m[8] == 0.0f && m[9] == 0.0f && m[12] == 0.0f && m[13] == 0.0f;
}

// With the shape checked by isProjectionShape, only the 2x2 block of elements 10, 11, 14 and 15
// needs a real inversion; elements 0 and 5 are plain reciprocals. A symmetric mat4Frustum matrix
// fits, while an off-centre one has element 2 or 6 set and goes to inverseGeneral.
bool inverseProjectionShape(const Matrix4& m, Matrix4* out) {
    const f32 lower = m[10] * m[15] - m[11] * m[14];
    const f32 det = m[0] * m[5] * lower;
    if (det == 0.0f) {
        return false;
    }
    const f32 invLower = 1.0f / lower;
    const f32 inv5 = 1.0f / m[5];
    Matrix4 r;
    setZero(&r);
    r[0] = 1.0f / m[0];
    r[5] = inv5;
    // Element 7 couples row 1 to the 2x2 block: these two are -m[7] / m[5] times the bottom row of
    // the block's inverse.
    r[6] = m[7] * m[14] * inv5 * invLower;
    r[7] = -m[7] * m[10] * inv5 * invLower;
    r[10] = m[15] * invLower;
    r[11] = -m[11] * invLower;
    r[14] = -m[14] * invLower;
    r[15] = m[10] * invLower;
    *out = r;
    return true;
}

bool inverseGeneral(const Matrix4& m, Matrix4* out) {
    // 2x2 determinants of the top two rows and of the bottom two rows.
    const f32 s0 = m[0] * m[5] - m[4] * m[1];
    const f32 s1 = m[0] * m[6] - m[4] * m[2];
    const f32 s2 = m[0] * m[7] - m[4] * m[3];
    const f32 s3 = m[1] * m[6] - m[5] * m[2];
    const f32 s4 = m[1] * m[7] - m[5] * m[3];
    const f32 s5 = m[2] * m[7] - m[6] * m[3];
    const f32 c5 = m[10] * m[15] - m[14] * m[11];
    const f32 c4 = m[9] * m[15] - m[13] * m[11];
    const f32 c3 = m[9] * m[14] - m[13] * m[10];
    const f32 c2 = m[8] * m[15] - m[12] * m[11];
    const f32 c1 = m[8] * m[14] - m[12] * m[10];
    const f32 c0 = m[8] * m[13] - m[12] * m[9];
    // Laplace expansion over row pairs: each s is multiplied by the c of the two remaining
    // columns. s0 covers columns 0 and 1, so it pairs with c5 of columns 2 and 3. The signs
    // alternate with the column choice.
    const f32 det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
    if (det == 0.0f) {
        return false;
    }
    const f32 inv = 1.0f / det;
    Matrix4 r;
    // Each element is a signed 3x3 cofactor, transposed, put together from three of the 2x2
    // determinants. Columns 0 and 1 of the result use the c values, columns 2 and 3 the s values.
    r[0] = (m[5] * c5 - m[6] * c4 + m[7] * c3) * inv;
    r[1] = (-m[1] * c5 + m[2] * c4 - m[3] * c3) * inv;
    r[2] = (m[13] * s5 - m[14] * s4 + m[15] * s3) * inv;
    r[3] = (-m[9] * s5 + m[10] * s4 - m[11] * s3) * inv;
    r[4] = (-m[4] * c5 + m[6] * c2 - m[7] * c1) * inv;
    r[5] = (m[0] * c5 - m[2] * c2 + m[3] * c1) * inv;
    r[6] = (-m[12] * s5 + m[14] * s2 - m[15] * s1) * inv;
    r[7] = (m[8] * s5 - m[10] * s2 + m[11] * s1) * inv;
    r[8] = (m[4] * c4 - m[5] * c2 + m[7] * c0) * inv;
    r[9] = (-m[0] * c4 + m[1] * c2 - m[3] * c0) * inv;
    r[10] = (m[12] * s4 - m[13] * s2 + m[15] * s0) * inv;
    r[11] = (-m[8] * s4 + m[9] * s2 - m[11] * s0) * inv;
    r[12] = (-m[4] * c3 + m[5] * c1 - m[6] * c0) * inv;
    r[13] = (m[0] * c3 - m[1] * c1 + m[2] * c0) * inv;
    r[14] = (-m[12] * s3 + m[13] * s1 - m[14] * s0) * inv;
    r[15] = (m[8] * s3 - m[9] * s1 + m[10] * s0) * inv;
    *out = r;
    return true;
}

// Ken Perlin's reference permutation.
constexpr u8 kPermutation[256] = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,
    103, 30,  69,  142, 8,   99,  37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,
    0,   26,  197, 62,  94,  252, 219, 203, 117, 35,  11,  32,  57,  177, 33,  88,  237, 149,
    56,  87,  174, 20,  125, 136, 171, 168, 68,  175, 74,  165, 71,  134, 139, 48,  27,  166,
    77,  146, 158, 231, 83,  111, 229, 122, 60,  211, 133, 230, 220, 105, 92,  41,  55,  46,
    245, 40,  244, 102, 143, 54,  65,  25,  63,  161, 1,   216, 80,  73,  209, 76,  132, 187,
    208, 89,  18,  169, 200, 196, 135, 130, 116, 188, 159, 86,  164, 100, 109, 198, 173, 186,
    3,   64,  52,  217, 226, 250, 124, 123, 5,   202, 38,  147, 118, 126, 255, 82,  85,  212,
    207, 206, 59,  227, 47,  16,  58,  17,  182, 189, 28,  42,  223, 183, 170, 213, 119, 248,
    152, 2,   44,  154, 163, 70,  221, 153, 101, 155, 167, 43,  172, 9,   129, 22,  39,  253,
    19,  98,  108, 110, 79,  113, 224, 232, 178, 185, 112, 104, 218, 246, 97,  228, 251, 34,
    242, 193, 238, 210, 144, 12,  191, 179, 162, 241, 81,  51,  145, 235, 249, 14,  239, 107,
    49,  192, 214, 31,  181, 199, 106, 157, 184, 84,  204, 176, 115, 121, 50,  45,  127, 4,
    150, 254, 138, 236, 205, 93,  222, 114, 67,  29,  24,  72,  243, 141, 128, 195, 78,  66,
    215, 61,  156, 180};

// The permutation is stored twice in a row so that sample can add a cell index and 1 without
// wrapping: the largest index is 255 + 255 + 1 = 511. value maps the same bytes from 0..255 to
// -1..1.
struct NoiseTables {
    u8 perm[512];
    f32 value[512];

    NoiseTables() {
        for (u32 i = 0; i < 512; ++i) {
            perm[i] = kPermutation[i & 255];
            value[i] = static_cast<f32>(perm[i]) / 255.0f * 2.0f - 1.0f;
        }
    }
};

// Built on first use; the language makes the first construction thread-safe.
const NoiseTables& noiseTables() {
    static const NoiseTables tables;
    return tables;
}

// Cell index trunc(v) for v > 0, trunc(v) - 1 otherwise, reduced modulo 256, and the
// fraction v - index. The index is kept in double so that no float-to-integer conversion
// can leave the integer range; the fraction is taken in float as an integer index would
// give it.
void noiseCell(f32 v, u32* cell, f32* fraction) {
    const f64 t = std::trunc(static_cast<f64>(v));
    // For 2.25 the index is 2 and the fraction 0.25; for -0.5 they are -1 and 0.5. Exactly 0 gives
    // index -1 and fraction 1, which is still continuous because a full fraction selects the next
    // cell's corner.
    const f64 index = v > 0.0f ? t : t - 1.0;
    *fraction = v - static_cast<f32>(index);
    // fmod keeps the sign of its first argument, so index -1 stays -1 and needs the 256 added to
    // become cell 255.
    f64 wrapped = std::fmod(index, 256.0);
    if (wrapped < 0.0) {
        wrapped += 256.0;
    }
    *cell = static_cast<u32>(wrapped) & 255u;
}

// Goes from 0 to 1 with zero slope at both ends, so neighbouring noise cells join without a
// visible crease. fade(0.5) is 0.5, fade(0.25) is 0.15625.
f32 fade(f32 t) {
    return t * t * (3.0f - 2.0f * t);
}

// The weight comes first: t = 0 gives a, t = 1 gives b up to rounding.
f32 lerp(f32 t, f32 a, f32 b) {
    return a + t * (b - a);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Vectors

Vector3 vec3Add(const Vector3& a, const Vector3& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

Vector3 vec3Sub(const Vector3& a, const Vector3& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

Vector3 vec3Scale(const Vector3& v, f32 s) {
    return {v.x * s, v.y * s, v.z * s};
}

f32 vec3Dot(const Vector3& a, const Vector3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Right-handed: unitX cross unitY is unitZ. Swapping the arguments flips the sign, which decides
// the facing of planes and the handedness of the bases built below.
Vector3 vec3Cross(const Vector3& a, const Vector3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

f32 vec3LengthSquared(const Vector3& v) {
    return v.x * v.x + v.y * v.y + v.z * v.z;
}

void vec3Normalize(Vector3* v) {
    vec3NormalizeLength(v);
}

// Returns the length before normalising. A zero vector, or one so short that its squares underflow
// to 0, is left as it is and reported as 0, so callers can detect it.
f32 vec3NormalizeLength(Vector3* v) {
    const f32 length = std::sqrt(vec3LengthSquared(*v));
    if (length == 0.0f) {
        return 0.0f;
    }
    // Dividing (rather than multiplying by the reciprocal) keeps axis vectors exact.
    v->x /= length;
    v->y /= length;
    v->z /= length;
    return length;
}

// ---------------------------------------------------------------------------------------
// Matrices

void mat4SetIdentity(Matrix4* m) {
    setZero(m);
    m->m[0] = 1.0f;
    m->m[5] = 1.0f;
    m->m[10] = 1.0f;
    m->m[15] = 1.0f;
}

const Matrix4& mat4Identity() {
    // Depends on a default-constructed Matrix4 being the identity. Builders below that fill only
    // the 3x3 part or the upper three rows depend on the same default for the rest.
    static const Matrix4 identity;
    return identity;
}

// Computes b times a, so on column vectors a is applied first and b second. Note that quatMultiply
// has the opposite convention: there the second argument acts first.
void mat4Multiply(Matrix4* out, const Matrix4& a, const Matrix4& b) {
    // Collected in a local because each element needs whole rows and columns of the inputs, and
    // out may be a or b.
    Matrix4 r;
    for (u32 row = 0; row < 4; ++row) {
        for (u32 col = 0; col < 4; ++col) {
            f32 sum = 0.0f;
            for (u32 k = 0; k < 4; ++k) {
                sum += b[4 * row + k] * a[4 * k + col];
            }
            r[4 * row + col] = sum;
        }
    }
    *out = r;
}

// Angles are in radians. The product is Ry * Rz * Rx, so a vector is turned about x first, then z,
// then y. With only angles.y = pi/2, the third column becomes (1, 0, 0): +Z turns to +X.
void mat4FromEuler(Matrix4* out, const Vector3& angles) {
    const f32 cx = std::cos(angles.x), sx = std::sin(angles.x);
    const f32 cy = std::cos(angles.y), sy = std::sin(angles.y);
    const f32 cz = std::cos(angles.z), sz = std::sin(angles.z);
    Matrix4 r;
    r[0] = cy * cz;
    r[1] = sy * sx - cy * sz * cx;
    r[2] = cy * sz * sx + sy * cx;
    r[4] = sz;
    r[5] = cz * cx;
    r[6] = -cz * sx;
    r[8] = -sy * cz;
    r[9] = sy * sz * cx + cy * sx;
    r[10] = cy * cx - sy * sz * sx;
    *out = r;
}

// Rodrigues' formula, with the angle in radians. The axis may have any length except 0: a zero
// axis stays zero through the normalisation and leaves only the cosine on the diagonal, which is
// not a rotation.
void mat4FromAxisAngle(Matrix4* out, const Vector3& axis, f32 angle) {
    Vector3 a = axis;
    vec3Normalize(&a);
    const f32 c = std::cos(angle);
    const f32 s = std::sin(angle);
    const f32 t = 1.0f - c;
    Matrix4 r;
    r[0] = a.x * a.x * t + c;
    r[1] = a.x * a.y * t - a.z * s;
    r[2] = a.x * a.z * t + a.y * s;
    r[4] = a.x * a.y * t + a.z * s;
    r[5] = a.y * a.y * t + c;
    r[6] = a.y * a.z * t - a.x * s;
    r[8] = a.x * a.z * t - a.y * s;
    r[9] = a.y * a.z * t + a.x * s;
    r[10] = a.z * a.z * t + c;
    *out = r;
}

// Builds a view matrix whose rows are the side, up and backward directions, so the camera looks
// along -Z. With eye (0, 0, 5) and target at the origin, f is (0, 0, -1), element 11 is -5 and the
// origin lands at z = -5. up must not be parallel to the view direction, or the side vector
// becomes zero.
void mat4LookAt(Matrix4* out, const Vector3& eye, const Vector3& target, const Vector3& up) {
    Vector3 f = vec3Sub(target, eye);
    vec3Normalize(&f);
    Vector3 s = vec3Cross(f, up);
    vec3Normalize(&s);
    // s and f are perpendicular unit vectors, so their cross product is already of unit length.
    const Vector3 u = vec3Cross(s, f);
    Matrix4 r;
    r[0] = s.x;
    r[1] = s.y;
    r[2] = s.z;
    r[3] = -vec3Dot(s, eye);
    r[4] = u.x;
    r[5] = u.y;
    r[6] = u.z;
    r[7] = -vec3Dot(u, eye);
    r[8] = -f.x;
    r[9] = -f.y;
    r[10] = -f.z;
    r[11] = vec3Dot(f, eye);
    *out = r;
}

// Maps view depth -near to -1 and -far to +1 after the divide by w, which element 14 sets to -z.
// With near 1 and far 3, elements 10 and 11 are -2 and -3: z = -1 gives -1 / 1, z = -3 gives 3 /
// 3. The two bounds of each pair must differ, and out must not be read as an input here.
void mat4Frustum(Matrix4* out, f32 left, f32 right, f32 bottom, f32 top, f32 near, f32 far) {
    setZero(out);
    out->m[0] = 2.0f * near / (right - left);
    out->m[2] = (right + left) / (right - left);
    out->m[5] = 2.0f * near / (top - bottom);
    out->m[6] = (top + bottom) / (top - bottom);
    out->m[10] = -(far + near) / (far - near);
    out->m[11] = -2.0f * far * near / (far - near);
    out->m[14] = -1.0f;
}

// fov is the full horizontal angle in radians and aspect is width over height, so the height is
// derived from the width. mat4PerspectiveFovY starts from the vertical angle instead and
// multiplies by aspect.
void mat4PerspectiveFovX(Matrix4* out, f32 fov, f32 aspect, f32 near, f32 far) {
    const f32 halfWidth = near * std::tan(fov * 0.5f);
    const f32 halfHeight = halfWidth / aspect;
    mat4Frustum(out, -halfWidth, halfWidth, -halfHeight, halfHeight, near, far);
}

void mat4PerspectiveFovY(Matrix4* out, f32 fov, f32 aspect, f32 near, f32 far) {
    const f32 halfHeight = near * std::tan(fov * 0.5f);
    const f32 halfWidth = halfHeight * aspect;
    mat4Frustum(out, -halfWidth, halfWidth, -halfHeight, halfHeight, near, far);
}

// Unlike mat4Frustum, depth runs from 0 to 1 and z is taken as positive going in. With near 1 and
// far 3, elements 10 and 11 are 0.5 and -0.5, so z = 1 gives 0 and z = 3 gives 1.
void mat4Ortho(Matrix4* out, f32 left, f32 right, f32 bottom, f32 top, f32 near, f32 far) {
    setZero(out);
    out->m[0] = 2.0f / (right - left);
    out->m[3] = (left + right) / (left - right);
    out->m[5] = 2.0f / (top - bottom);
    out->m[7] = (top + bottom) / (bottom - top);
    out->m[10] = 1.0f / (far - near);
    out->m[11] = near / (near - far);
    out->m[15] = 1.0f;
}

// Picks the cheapest method the matrix's shape allows, from pure translation to the general
// inverse. The affine tests come first, so a mat4Ortho matrix never reaches the projection case.
bool mat4Inverse(const Matrix4& src, Matrix4* dst) {
    // Copied because dst may be src, as mat4Invert does, and because a failure must still be able
    // to hand back the original.
    const Matrix4 m = src;
    Matrix4 r;
    bool ok;
    if (bottomRowIsAffine(m) && upper3x3IsIdentity(m)) {
        // The 3x3 part is taken as exactly the identity.
        r[3] = -m[3];
        r[7] = -m[7];
        r[11] = -m[11];
        ok = true;
    } else if (bottomRowIsAffine(m)) {
        ok = inverseAffine(m, &r);
    } else if (isProjectionShape(m)) {
        ok = inverseProjectionShape(m, &r);
    } else {
        ok = inverseGeneral(m, &r);
    }
    // A failed inversion leaves the source in the destination, never partial results.
    *dst = ok ? r : m;
    return ok;
}

bool mat4InverseOf(Matrix4* dst, const Matrix4& src) {
    return mat4Inverse(src, dst);
}

bool mat4Invert(Matrix4* m) {
    return mat4Inverse(*m, m);
}

// Ignores the bottom row and does no divide by w, so it suits affine matrices only. The copy of p
// allows transforming a point in place. The fused steps round less often than separate multiplies
// and adds, so the last bits can differ from those of Box::transformed.
void mat34TransformPoint(Vector3* out, const Matrix4& m, const Vector3& p) {
    const Vector3 v = p;
    out->x = std::fma(m[0], v.x, std::fma(m[1], v.y, std::fma(m[2], v.z, m[3])));
    out->y = std::fma(m[4], v.x, std::fma(m[5], v.y, std::fma(m[6], v.z, m[7])));
    out->z = std::fma(m[8], v.x, std::fma(m[9], v.y, std::fma(m[10], v.z, m[11])));
}

// ---------------------------------------------------------------------------------------
// Quaternions

void quatNormalize(Quaternion* q) {
    const f32 length = std::sqrt(q->x * q->x + q->y * q->y + q->z * q->z + q->w * q->w);
    if (length == 0.0f) {
        return;
    }
    q->x /= length;
    q->y /= length;
    q->z /= length;
    q->w /= length;
}

// axis should be of unit length. The final normalisation does not repair a longer one: an axis of
// length 2 with 90 degrees gives a vector part of 1.414 against w 0.707, a turn of about 127
// degrees. mat4FromAxisAngle normalises the axis instead.
void quatFromAxisAngle(Quaternion* out, const Vector3& axis, f32 angle) {
    const f32 s = std::sin(angle * 0.5f);
    Quaternion q{axis.x * s, axis.y * s, axis.z * s, std::cos(angle * 0.5f)};
    quatNormalize(&q);
    *out = q;
}

// Assumes a unit quaternion; any other length would leak scale and shear into the 3x3 part.
void quatToMatrix4(const Quaternion& q, Matrix4* out) {
    const f32 x = q.x, y = q.y, z = q.z, w = q.w;
    Matrix4 r;
    r[0] = 1.0f - 2.0f * (y * y + z * z);
    r[1] = 2.0f * (x * y - z * w);
    r[2] = 2.0f * (x * z + y * w);
    r[4] = 2.0f * (x * y + z * w);
    r[5] = 1.0f - 2.0f * (x * x + z * z);
    r[6] = 2.0f * (y * z - x * w);
    r[8] = 2.0f * (x * z - y * w);
    r[9] = 2.0f * (y * z + x * w);
    r[10] = 1.0f - 2.0f * (x * x + y * y);
    *out = r;
}

// Expects a pure rotation in the 3x3 part, so scale must be taken out first, as srtFromMatrix4
// does. The branch chooses a component that is safely away from zero, as the others are divided by
// it. A half turn about x has the diagonal 1, -1, -1: the trace is -1, s is 4 and the result is
// (1, 0, 0, 0).
void quatFromMatrix4(Quaternion* out, const Matrix4& m) {
    const f32 m00 = m[0], m01 = m[1], m02 = m[2];
    const f32 m10 = m[4], m11 = m[5], m12 = m[6];
    const f32 m20 = m[8], m21 = m[9], m22 = m[10];
    const f32 trace = m00 + m11 + m22;
    Quaternion q;
    // Each branch's square root is at least 1 (finite input), so nothing divides by zero.
    if (trace > 0.0f) {
        const f32 s = std::sqrt(trace + 1.0f) * 2.0f;
        q = {(m21 - m12) / s, (m02 - m20) / s, (m10 - m01) / s, 0.25f * s};
    } else if (m00 > m11 && m00 > m22) {
        const f32 s = std::sqrt(1.0f + m00 - m11 - m22) * 2.0f;
        q = {0.25f * s, (m01 + m10) / s, (m02 + m20) / s, (m21 - m12) / s};
    } else if (m11 > m22) {
        const f32 s = std::sqrt(1.0f + m11 - m00 - m22) * 2.0f;
        q = {(m01 + m10) / s, 0.25f * s, (m12 + m21) / s, (m02 - m20) / s};
    } else {
        const f32 s = std::sqrt(1.0f + m22 - m00 - m11) * 2.0f;
        q = {(m02 + m20) / s, (m12 + m21) / s, 0.25f * s, (m10 - m01) / s};
    }
    // Takes out rounding drift from a matrix that is only nearly orthonormal.
    quatNormalize(&q);
    *out = q;
}

// Expands q v q^-1 into two cross products, v + 2w(u x v) + 2u x (u x v), with u the vector part.
// Holds for unit quaternions only.
Vector3 quatRotateVec3(const Quaternion& q, const Vector3& v) {
    const Vector3 u{q.x, q.y, q.z};
    const Vector3 uv = vec3Cross(u, v);
    const Vector3 uuv = vec3Cross(u, uv);
    return {v.x + 2.0f * (q.w * uv.x + uuv.x), v.y + 2.0f * (q.w * uv.y + uuv.y),
            v.z + 2.0f * (q.w * uv.z + uuv.z)};
}

// The conjugate, normalised. For a quaternion that is not of unit length this undoes the rotation
// but is not the algebraic inverse.
Quaternion quatInverse(const Quaternion& q) {
    Quaternion r{-q.x, -q.y, -q.z, q.w};
    quatNormalize(&r);
    return r;
}

// Hamilton product a * b: rotating by the result applies b first, then a. srtCompose therefore
// passes the parent first.
void quatMultiply(Quaternion* out, const Quaternion& a, const Quaternion& b) {
    const Quaternion r{a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
                       a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
                       a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
                       a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
    *out = r;
}

// Mixes the components as they stand, without flipping b when the two point apart. quatSlerp calls
// it only for a dot product of at least 0.99, where the signs already agree.
void quatNlerp(Quaternion* out, const Quaternion& a, const Quaternion& b, f32 t) {
    Quaternion r{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t,
                 a.w + (b.w - a.w) * t};
    quatNormalize(&r);
    *out = r;
}

// Expects unit quaternions and follows the shorter arc. Nearly equal inputs go to quatNlerp, which
// avoids dividing by a tiny sine there.
void quatSlerp(Quaternion* out, const Quaternion& a, const Quaternion& b, f32 t) {
    const f32 d = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
    if (d >= 0.99f) {
        quatNlerp(out, a, b, t);
        return;
    }
    const f32 s = std::sqrt(std::fabs(1.0f - d * d));
    // Past the first test, a sine this small means d is close to -1: b is nearly -a and so the
    // same rotation, and a can stand for both.
    if (s < 0.01f) {
        *out = a;
        return;
    }
    // asin gives at most 90 degrees, so for negative d this is the angle between a and -b; the
    // sign in kb makes the matching flip. With d = -0.5 the angle is 60 degrees, not 120, and t =
    // 1 ends at -b, which is the same rotation as b.
    const f32 angle = std::asin(s);
    const f32 ka = std::sin((1.0f - t) * angle) / s;
    const f32 kb = (d < 0.0f ? -1.0f : 1.0f) * std::sin(t * angle) / s;
    const Quaternion r{a.x * ka + b.x * kb, a.y * ka + b.y * kb, a.z * ka + b.z * kb,
                       a.w * ka + b.w * kb};
    *out = r;
}

// The result turns +Z to forward and +Y as near to up as a perpendicular axis allows. Neither
// argument needs unit length, but they must not be zero or parallel, or right has no direction.
void quatLookRotation(Quaternion* out, const Vector3& forward, const Vector3& up) {
    Vector3 f = forward;
    Vector3 right = vec3Cross(up, f);
    Vector3 u = vec3Cross(f, right);
    vec3Normalize(&f);
    vec3Normalize(&u);
    vec3Normalize(&right);
    Matrix4 m;
    // The axes go in as columns, the images of unitX, unitY and unitZ.
    m[0] = right.x;
    m[4] = right.y;
    m[8] = right.z;
    m[1] = u.x;
    m[5] = u.y;
    m[9] = u.z;
    m[2] = f.x;
    m[6] = f.y;
    m[10] = f.z;
    quatFromMatrix4(out, m);
}

// Measures the horizontal heading of the rotated +Z from the -X axis: facing -X gives 0, and the
// identity, facing +Z, gives pi/2 rather than 0. Facing straight up or down leaves no heading to
// measure.
f32 quatGetYawAngle(const Quaternion& q) {
    Vector3 f = quatRotateVec3(q, Vector3::unitZ);
    vec3Normalize(&f);
    f.y = 0.0f;
    // The second pass restores unit length after y was dropped.
    vec3Normalize(&f);
    return std::atan2(f.z, -f.x);
}

f32 quatGetPitchAngle(const Quaternion& q) {
    Vector3 f = quatRotateVec3(q, Vector3::unitZ);
    vec3Normalize(&f);
    // Zero when the rotated +Z is level, -pi/2 when it points straight up and +pi/2 straight down.
    return std::acos(clampUnit(vec3Dot(f, Vector3::unitY))) - kHalfPi;
}

f32 quatGetRollAngle(const Quaternion& q) {
    Vector3 r = quatRotateVec3(q, Vector3::unitX);
    Vector3 u = quatRotateVec3(q, Vector3::unitY);
    vec3Normalize(&r);
    vec3Normalize(&u);
    const f32 ry = vec3Dot(r, Vector3::unitY);
    // The heights of the rotated right and up axes. Normalising the pair removes the shrinking
    // that pitch causes, leaving the sine and cosine of the roll.
    Vector3 p{ry, vec3Dot(u, Vector3::unitY), 0.0f};
    f32 angle = 0.0f;
    // Both heights are 0 when the forward axis is vertical; the roll is then reported as zero.
    if (p.x != 0.0f || p.y != 0.0f) {
        vec3Normalize(&p);
        angle = std::acos(clampUnit(vec3Dot(Vector3::unitY, p)));
    }
    // acos cannot tell the direction, so the sign comes from the right axis: raised is positive. A
    // quarter turn about z lifts it to +Y and gives +pi/2.
    return ry > 0.0f ? angle : -angle;
}

// ---------------------------------------------------------------------------------------
// Boxes

void Box::set(const Vector3& c, const Vector3& h) {
    // The arguments may refer to this box's own fields, so both are read before either is written.
    const Vector3 newCentre = c;
    const Vector3 newHalfExtent = h;
    centre = newCentre;
    halfExtent = newHalfExtent;
}

// Each min component should not exceed its max, since the half extents would come out negative.
// From (0, 0, 0) and (4, 2, 2) both the centre and the half extent become (2, 1, 1).
void Box::setMinMax(const Vector3& min, const Vector3& max) {
    const Vector3 lo = min;
    const Vector3 hi = max;
    centre = vec3Scale(vec3Add(lo, hi), 0.5f);
    halfExtent = vec3Scale(vec3Sub(hi, lo), 0.5f);
}

void Box::getCorners(Vector3 out[8]) const {
    const Vector3 c = centre;
    const Vector3 h = halfExtent;
    // Corners 0 to 3 lie on the +z face and 4 to 7 on the -z face in the same x, y order, so
    // corner i + 4 is opposite corner i along z.
    const f32 xs[8] = {1, -1, -1, 1, 1, -1, -1, 1};
    const f32 ys[8] = {1, 1, -1, -1, 1, 1, -1, -1};
    const f32 zs[8] = {1, 1, 1, 1, -1, -1, -1, -1};
    for (u32 i = 0; i < 8; ++i) {
        out[i] = {xs[i] > 0 ? c.x + h.x : c.x - h.x, ys[i] > 0 ? c.y + h.y : c.y - h.y,
                  zs[i] > 0 ? c.z + h.z : c.z - h.z};
    }
}

void Box::expandByPoint(const Vector3& p) {
    expandBySphere(p, 0.0f);
}

// Grows the box just enough to hold the sphere's bounding cube; an empty box takes on that cube.
// On x, a box from 0 to 2 and a sphere at 5 of radius 1 give 0 to 6: centre 3, half extent 3.
void Box::expandBySphere(const Vector3& c, f32 radius) {
    const Vector3 sc = c;
    if (isEmpty()) {
        set(sc, {radius, radius, radius});
        return;
    }
    const Vector3 lo = boxMin(*this);
    const Vector3 hi = boxMax(*this);
    setMinMax({minF(lo.x, sc.x - radius), minF(lo.y, sc.y - radius), minF(lo.z, sc.z - radius)},
              {maxF(hi.x, sc.x + radius), maxF(hi.y, sc.y + radius), maxF(hi.z, sc.z + radius)});
}

// Returns the axis-aligned box around the transformed one, for an affine m. An empty box comes
// back as is, without being moved.
Box Box::transformed(const Box& box, const Matrix4& m) {
    if (box.isEmpty()) {
        return box;
    }
    const Vector3& c = box.centre;
    const Vector3& h = box.halfExtent;
    Box r;
    r.centre = {m[0] * c.x + m[1] * c.y + m[2] * c.z + m[3],
                m[4] * c.x + m[5] * c.y + m[6] * c.z + m[7],
                m[8] * c.x + m[9] * c.y + m[10] * c.z + m[11]};
    // Absolute values add up the farthest reach of each axis whatever the signs. A unit half
    // extent turned 45 degrees about z reaches 1.414 in x and y, so repeated transforms keep
    // enlarging the box; start from the original each time.
    r.halfExtent = {std::fabs(m[0]) * h.x + std::fabs(m[1]) * h.y + std::fabs(m[2]) * h.z,
                    std::fabs(m[4]) * h.x + std::fabs(m[5]) * h.y + std::fabs(m[6]) * h.z,
                    std::fabs(m[8]) * h.x + std::fabs(m[9]) * h.y + std::fabs(m[10]) * h.z};
    return r;
}

Box Box::transformedBySrt(const Box& box, const SRT& srt) {
    return transformed(box, srtToMatrix4(srt));
}

// An empty box is neutral, so a union can be accumulated starting from one.
Box Box::merged(const Box& a, const Box& b) {
    if (a.isEmpty()) {
        return b;
    }
    if (b.isEmpty()) {
        return a;
    }
    const Vector3 alo = boxMin(a), ahi = boxMax(a);
    const Vector3 blo = boxMin(b), bhi = boxMax(b);
    Box r;
    r.setMinMax({minF(alo.x, blo.x), minF(alo.y, blo.y), minF(alo.z, blo.z)},
                {maxF(ahi.x, bhi.x), maxF(ahi.y, bhi.y), maxF(ahi.z, bhi.z)});
    return r;
}

// Finds the face through which the ray enters and checks that the entry point lies on the box. The
// direction needs no unit length and the ray has no far end. An origin inside or on the surface is
// itself the hit; on a miss hit holds zeros.
bool Box::intersectsRay(const Box& box, const Ray& ray, Vector3* hit) {
    // Copied first: hit may alias a field of the box or the ray.
    const Vector3 lo = boxMin(box);
    const Vector3 hi = boxMax(box);
    const f32 minimum[3] = {lo.x, lo.y, lo.z};
    const f32 maximum[3] = {hi.x, hi.y, hi.z};
    const f32 origin[3] = {ray.origin.x, ray.origin.y, ray.origin.z};
    const f32 direction[3] = {ray.direction.x, ray.direction.y, ray.direction.z};
    if (hit != nullptr) {
        *hit = {0.0f, 0.0f, 0.0f};
    }

    // For each axis where the origin is outside the box's range, the nearer bounding plane, the
    // only one of that pair the ray can enter through.
    f32 candidate[3] = {0.0f, 0.0f, 0.0f};
    bool middle[3];
    bool inside = true;
    for (u32 i = 0; i < 3; ++i) {
        middle[i] = false;
        if (origin[i] < minimum[i]) {
            candidate[i] = minimum[i];
            inside = false;
        } else if (origin[i] > maximum[i]) {
            candidate[i] = maximum[i];
            inside = false;
        } else {
            middle[i] = true;
        }
    }
    if (inside) {
        if (hit != nullptr) {
            *hit = {origin[0], origin[1], origin[2]};
        }
        return true;
    }

    f32 t[3];
    for (u32 i = 0; i < 3; ++i) {
        // -1 marks an axis with no plane to cross, because the origin is within its range or the
        // ray runs parallel to it.
        t[i] = (!middle[i] && direction[i] != 0.0f) ? (candidate[i] - origin[i]) / direction[i]
                                                    : -1.0f;
    }
    // The entry is the farthest of the crossings, since only there can all three ranges be met at
    // once.
    u32 axis = 0;
    for (u32 i = 1; i < 3; ++i) {
        if (t[i] > t[axis]) {
            axis = i;
        }
    }
    // Written as "not at least 0" so that a NaN distance misses too.
    if (!(t[axis] >= 0.0f)) {
        return false;
    }
    f32 point[3];
    for (u32 i = 0; i < 3; ++i) {
        if (i == axis) {
            // Taken from the plane itself, so that rounding cannot move the hit off the face.
            point[i] = candidate[i];
            continue;
        }
        // For a box from -1 to 1, origin (-3, 0, 0) and direction (2, 1, 0), t is 1 and y is 1: on
        // the edge, which counts as a hit. Direction (2, 1.5, 0) gives y = 1.5 and misses.
        point[i] = origin[i] + t[axis] * direction[i];
        if (point[i] < minimum[i] || point[i] > maximum[i]) {
            return false;
        }
    }
    if (hit != nullptr) {
        *hit = {point[0], point[1], point[2]};
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Planes

void planeFromPoints(Plane* out, const Vector3& a, const Vector3& b, const Vector3& c) {
    // The normal faces the side from which a, b, c run anticlockwise, and points on the plane
    // satisfy dot(normal, p) + d = 0. For (0, 0, 1), (1, 0, 1), (0, 1, 1) it is +Z with d = -1.
    // Points on one line leave no usable normal.
    Vector3 n = vec3Cross(vec3Sub(b, a), vec3Sub(c, a));
    vec3Normalize(&n);
    const f32 d = snapPlaneDistance(-vec3Dot(n, a));
    out->normal = n;
    out->d = d;
}

Plane planeFromPoints(const Vector3& a, const Vector3& b, const Vector3& c) {
    Plane p;
    planeFromPoints(&p, a, b, c);
    return p;
}

// The normal may have any length but zero. It is normalised before d is computed, so that d is a
// true distance.
void planeFromNormalPoint(Plane* out, const Vector3& normal, const Vector3& point) {
    Vector3 n = normal;
    vec3Normalize(&n);
    const f32 d = snapPlaneDistance(-vec3Dot(n, point));
    out->normal = n;
    out->d = d;
}

// ---------------------------------------------------------------------------------------
// SRT

Matrix4 srtToMatrix4(const SRT& srt) {
    Matrix4 r;
    quatToMatrix4(srt.rotation, &r);
    const f32 scale[3] = {srt.scale.x, srt.scale.y, srt.scale.z};
    for (u32 row = 0; row < 3; ++row) {
        for (u32 col = 0; col < 3; ++col) {
            // Scaling the columns means a point is scaled along its own axes first, then rotated,
            // then moved.
            r[4 * row + col] *= scale[col];
        }
    }
    r[3] = srt.position.x;
    r[7] = srt.position.y;
    r[11] = srt.position.z;
    return r;
}

// Reads the scale from the column lengths and the rotation from the normalised columns. Shear
// cannot be represented and is lost.
void srtFromMatrix4(SRT* out, const Matrix4& m) {
    const Vector3 raw[3] = {
        {m[0], m[4], m[8]}, {m[1], m[5], m[9]}, {m[2], m[6], m[10]}};
    Vector3 column[3] = {raw[0], raw[1], raw[2]};
    f32 scale[3];
    for (u32 i = 0; i < 3; ++i) {
        scale[i] = vec3NormalizeLength(&column[i]);
    }
    if (scale[0] > 0.0f && vec3Dot(vec3Cross(raw[0], raw[1]), raw[2]) < 0.0f) {
        // A mirrored basis: the mirror is put on x.
        scale[0] = -scale[0];
        column[0] = vec3Scale(column[0], -1.0f);
    }
    Matrix4 rotation;
    for (u32 i = 0; i < 3; ++i) {
        rotation[i] = column[i].x;
        rotation[4 + i] = column[i].y;
        rotation[8 + i] = column[i].z;
    }
    SRT r;
    quatFromMatrix4(&r.rotation, rotation);
    r.scale = {scale[0], scale[1], scale[2]};
    r.position = {m[3], m[7], m[11]};
    *out = r;
}

SRT srtFromMatrix4(const Matrix4& m) {
    SRT r;
    srtFromMatrix4(&r, m);
    return r;
}

const SRT& srtIdentity() {
    static const SRT identity;
    return identity;
}

// The transform that applies child first and then parent. Scales are multiplied per axis, so a
// non-uniform parent scale over a rotated child, which would need shear, is only approximated.
SRT srtCompose(const SRT& child, const SRT& parent) {
    SRT r;
    r.scale = {parent.scale.x * child.scale.x, parent.scale.y * child.scale.y,
               parent.scale.z * child.scale.z};
    Quaternion q;
    quatMultiply(&q, parent.rotation, child.rotation);
    const f32 length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // Normalising here stops rounding drift from growing along deep hierarchies; a zero product is
    // kept as it is.
    if (length > 0.0f) {
        q = {q.x / length, q.y / length, q.z / length, q.w / length};
    }
    r.rotation = q;
    // The child's position is in the parent's space, so it takes the parent's scale and rotation
    // before the offset. With parent scale 2 at x = 1 and no rotation, a child at x = 3 ends at 1
    // + 6 = 7.
    const Vector3 scaled{parent.scale.x * child.position.x, parent.scale.y * child.position.y,
                         parent.scale.z * child.position.z};
    r.position = vec3Add(parent.position, quatRotateVec3(parent.rotation, scaled));
    return r;
}

// ---------------------------------------------------------------------------------------
// Field of view

void FieldOfView::clear() {
    set(0.0f, 0.0f, 0.0f, 0.0f);
}

void FieldOfView::set(f32 a0, f32 a1, f32 a2, f32 a3) {
    angles[0] = a0;
    angles[1] = a1;
    angles[2] = a2;
    angles[3] = a3;
}

FieldOfView FieldOfView::fromAngleAndAspect(f32 angle, f32 aspect) {
    FieldOfView fov;
    const f32 vertical = angle * 0.5f;
    const f32 horizontal = std::atan(std::tan(angle) * aspect) * 0.5f;
    fov.set(vertical, vertical, horizontal, horizontal);
    return fov;
}

// ---------------------------------------------------------------------------------------
// Value noise

void ValueNoise::init() {
    // Builds the tables ahead of time. Optional, since sample gets them through the same function.
    noiseTables();
}

// Blends the pseudo-random values at the eight corners of the cell around the point. The pattern
// repeats every 256 units on each axis, and the result is within -1 and 1.
f32 ValueNoise::sample(f32 x, f32 y, f32 z) {
    // Infinity and NaN have no cell, and converting them to an index would be undefined.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
        return 0.0f;
    }
    const NoiseTables& t = noiseTables();
    u32 X, Y, Z;
    f32 fx, fy, fz;
    noiseCell(x, &X, &fx);
    noiseCell(y, &Y, &fy);
    noiseCell(z, &Z, &fz);
    // Chained lookups hash the corner: A and B stand for x and x + 1, and the second letter for y
    // and y + 1. Because the table is doubled, a step from cell 255 lands on the same entries as
    // cell 0, so the repeat has no seam.
    const u32 A = t.perm[X] + Y;
    const u32 B = t.perm[X + 1] + Y;
    const u32 AA = t.perm[A] + Z;
    const u32 AB = t.perm[A + 1] + Z;
    const u32 BA = t.perm[B] + Z;
    const u32 BB = t.perm[B + 1] + Z;
    const f32 u = fade(fx);
    const f32 v = fade(fy);
    const f32 w = fade(fz);
    const f32* g = t.value;
    // Interpolates along x, then y, on the near z side; the next line does the same one z step
    // further, and w blends the two.
    const f32 cellZ = lerp(v, lerp(u, g[AA], g[BA]), lerp(u, g[AB], g[BB]));
    const f32 cellZ1 = lerp(v, lerp(u, g[AA + 1], g[BA + 1]), lerp(u, g[AB + 1], g[BB + 1]));
    const f32 result = lerp(w, cellZ, cellZ1);
    // Rounding in the blends could carry the result slightly past the ends.
    return result < -1.0f ? -1.0f : (result > 1.0f ? 1.0f : result);
}

} // namespace kelvo
