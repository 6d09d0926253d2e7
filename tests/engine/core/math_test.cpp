/*
 * Checks the math types with small worked cases, random inputs from fixed seeds and degenerate
 * inputs. Matrices are stored row by row and act on column vectors; the helpers at the top build
 * them and compare results within a tolerance, where 0 demands equal values. Several functions are
 * also called with the output being one of the inputs, which must not change the answer. Where an
 * input has no meaningful answer, such as a zero axis, the tests ask for finite values or a fixed
 * fallback.
 */
#include "engine/core/math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace kelvo {
namespace {

constexpr f32 kPi = 3.14159265f;
constexpr f32 kInf = std::numeric_limits<f32>::infinity();
constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();

// Sets just the last column of the upper three rows, so it relies on a default Matrix4 being the
// identity.
Matrix4 translation(f32 x, f32 y, f32 z) {
    Matrix4 m;
    m[3] = x;
    m[7] = y;
    m[11] = z;
    return m;
}

Matrix4 rotation(const Vector3& axis, f32 angle) {
    Matrix4 m;
    mat4FromAxisAngle(&m, axis, angle);
    return m;
}

// Fills the elements in storage order, so four values make one row and element 7 is row 1, column
// 3. Takes at most sixteen values; with fewer, the rest keep their defaults.
Matrix4 rows(std::initializer_list<f32> values) {
    Matrix4 m;
    u32 i = 0;
    for (f32 v : values) {
        m[i++] = v;
    }
    return m;
}

// A reference written out by hand, independent of the engine's own transforms. It ignores the
// bottom row and does not divide by w, so it suits affine matrices and not projections.
Vector3 transformPoint(const Matrix4& m, const Vector3& p) {
    return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}

void expectVec3Near(const Vector3& a, const Vector3& b, f32 tolerance) {
    EXPECT_NEAR(a.x, b.x, tolerance);
    EXPECT_NEAR(a.y, b.y, tolerance);
    EXPECT_NEAR(a.z, b.z, tolerance);
}

void expectMatrixNear(const Matrix4& a, const Matrix4& b, f32 tolerance) {
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_NEAR(a[i], b[i], tolerance) << "element " << i;
    }
}

// The same rotation: q or -q.
void expectSameRotation(const Quaternion& a, const Quaternion& b, f32 tolerance) {
    // A negative dot product means the two lie on opposite sides, so b is flipped before
    // comparing. For (0, 0, 0, 1) and (0, 0, 0, -1) the dot is -1 and b becomes (0, 0, 0, 1), a
    // match.
    const f32 sign = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w < 0.0f ? -1.0f : 1.0f;
    EXPECT_NEAR(a.x, sign * b.x, tolerance);
    EXPECT_NEAR(a.y, sign * b.y, tolerance);
    EXPECT_NEAR(a.z, sign * b.z, tolerance);
    EXPECT_NEAR(a.w, sign * b.w, tolerance);
}

bool finite(const Matrix4& m) {
    for (f32 e : m.m) {
        if (!std::isfinite(e)) {
            return false;
        }
    }
    return true;
}

bool finite(const Quaternion& q) {
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

Quaternion randomUnitQuaternion(std::mt19937& rng) {
    std::uniform_real_distribution<f32> d(-1.0f, 1.0f);
    // A braced list is evaluated from left to right, so x, y, z and w take their draws in that
    // order.
    Quaternion q{d(rng), d(rng), d(rng), d(rng)};
    quatNormalize(&q);
    return q;
}

// ---------------------------------------------------------------------------------------

TEST(MathConventions, MultiplyAppliesFirstArgumentFirst) {
    Matrix4 out;
    // In column-vector terms this stores rotation * translation: the first argument ends up on the
    // right, next to the vector.
    mat4Multiply(&out, translation(1, 0, 0), rotation(Vector3::unitZ, kPi / 2));
    // Translate to (1, 0, 0) first, then turn a quarter about z.
    expectVec3Near(transformPoint(out, {0, 0, 0}), {0, 1, 0}, 1e-6f);
    // Column vectors: the translation of the product sits in elements 3, 7 and 11.
    EXPECT_NEAR(out[3], 0.0f, 1e-6f);
    EXPECT_NEAR(out[7], 1.0f, 1e-6f);
    EXPECT_NEAR(out[11], 0.0f, 1e-6f);
}

TEST(MathConventions, MultiplyAcceptsAliasedOutput) {
    const Matrix4 a = rotation({1, 2, 3}, 0.7f);
    const Matrix4 b = translation(4, 5, 6);
    Matrix4 expected;
    mat4Multiply(&expected, a, b);
    Matrix4 aliased = a;
    // An implementation that wrote elements straight into the output would read back half-finished
    // input here. Both operands are tried, since each is read in a different pattern.
    mat4Multiply(&aliased, aliased, b);
    expectMatrixNear(aliased, expected, 0.0f);
    aliased = b;
    mat4Multiply(&aliased, a, aliased);
    expectMatrixNear(aliased, expected, 0.0f);
}

TEST(MathConventions, EulerIsXThenZThenY) {
    const Vector3 table[] = {{0.3f, 0, 0}, {0, 0.4f, 0}, {0, 0, -0.5f}, {0.3f, -1.1f, 0.7f},
                             {2.0f, 0.5f, -2.5f}, {-0.2f, 3.0f, 1.4f}};
    for (const Vector3& angles : table) {
        Matrix4 zx;
        // The reference is built one turn at a time: about x by angles.x, then about z by
        // angles.z, and last about y by angles.y.
        mat4Multiply(&zx, rotation(Vector3::unitX, angles.x), rotation(Vector3::unitZ, angles.z));
        Matrix4 expected;
        mat4Multiply(&expected, zx, rotation(Vector3::unitY, angles.y));
        // Filled with 9 so that any element the function fails to write shows up in the
        // comparison.
        Matrix4 out = rows({9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
        mat4FromEuler(&out, angles);
        // The whole matrix is written: no translation, bottom row (0, 0, 0, 1).
        expectMatrixNear(out, expected, 1e-6f);
    }
}

TEST(MathConventions, EulerOfPitchAndYaw) {
    const f32 pitch = 0.4f;
    const f32 yaw = -1.2f;
    const f32 cp = std::cos(pitch), sp = std::sin(pitch), cy = std::cos(yaw), sy = std::sin(yaw);
    Matrix4 out;
    // Pitch goes in y and yaw in z. With no turn about x, the result is the y turn times the z
    // turn, which is the product spelled out below; element 0, for example, is cp * cy.
    mat4FromEuler(&out, {0, pitch, yaw});
    const Matrix4 expected = rows({cp * cy, -cp * sy, sp, 0, sy, cy, 0, 0, -sp * cy, sp * sy, cp, 0,
                                   0, 0, 0, 1});
    expectMatrixNear(out, expected, 1e-6f);
}

TEST(MathConventions, IdentityHelpers) {
    Matrix4 m = rows({5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5});
    mat4SetIdentity(&m);
    expectMatrixNear(m, mat4Identity(), 0.0f);
    EXPECT_EQ(mat4Identity()[0], 1.0f);
    EXPECT_EQ(mat4Identity()[3], 0.0f);
    EXPECT_EQ(mat4Identity()[15], 1.0f);
}

// ---------------------------------------------------------------------------------------

struct InverseCase {
    const char* name;
    Matrix4 m;
};

TEST(MathInverse, InvertibleMatricesGiveTheInverse) {
    SRT rigid;
    quatFromAxisAngle(&rigid.rotation, {1, -2, 0.5f}, 1.1f);
    rigid.position = {-7, 2, 9};
    SRT scaled = rigid;
    scaled.scale = {2.0f, 0.5f, 3.0f};
    Matrix4 perspective;
    mat4PerspectiveFovY(&perspective, 1.2f, 1.5f, 0.1f, 500.0f);
    // Projection shape with elements 7 and 14 both non-zero.
    const Matrix4 projectionShape = rows({2, 0, 0, 0, 0, 3, 0, 0.5f, 0, 0, 4, 1, 0, 0, -1, 2});
    // The cases range from plain translation to a full 4x4, so a shortcut for one shape cannot be
    // applied to another unnoticed. The last one has determinant 1 * 1 - 3 * 1 = -2, although its
    // 3x3 part alone looks like a pure translation.
    const InverseCase cases[] = {
        {"translation", translation(3, 4, 5)},
        {"rigid", srtToMatrix4(rigid)},
        {"scaled affine", srtToMatrix4(scaled)},
        {"perspective", perspective},
        {"projection shape", projectionShape},
        {"general", rows({2, -1, 0.5f, 3, 1, 4, -2, 0, 0.3f, 0.2f, 5, -1, 1, -1, 2, 6})},
        // An identity 3x3 part with a bottom row other than (0, 0, 0, 1).
        {"identity 3x3, projective row", rows({1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 1, 1})},
    };
    for (const InverseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix4 inv;
        ASSERT_TRUE(mat4Inverse(c.m, &inv));
        Matrix4 product;
        // The product is taken in both orders because a result that is wrong in one place may
        // still pass from one side.
        mat4Multiply(&product, inv, c.m); // c.m * inv
        expectMatrixNear(product, mat4Identity(), 1e-5f);
        mat4Multiply(&product, c.m, inv); // inv * c.m
        expectMatrixNear(product, mat4Identity(), 1e-5f);
    }

    Matrix4 inv;
    ASSERT_TRUE(mat4Inverse(translation(3, 4, 5), &inv));
    expectMatrixNear(inv, translation(-3, -4, -5), 0.0f);
    ASSERT_TRUE(mat4Inverse(projectionShape, &inv));
    // Element 6 of the source is 0, but its inverse has -0.5 * (1/9) / 3 = -1/54 there, because
    // elements 7 and 14 couple y to z. Treating the rows as independent would leave a 0.
    EXPECT_NE(inv[6], 0.0f);
}

// The forms differ in their arguments: mat4Inverse takes the source first, mat4InverseOf the
// destination first, and mat4Invert works in place. The results must be equal to the last bit of
// each value, hence the tolerance of 0.
TEST(MathInverse, AllThreeFormsAgreeAndAcceptAliasing) {
    const Matrix4 m = rows({2, -1, 0.5f, 3, 1, 4, -2, 0, 0.3f, 0.2f, 5, -1, 1, -1, 2, 6});
    Matrix4 expected;
    ASSERT_TRUE(mat4Inverse(m, &expected));
    Matrix4 viaOf;
    ASSERT_TRUE(mat4InverseOf(&viaOf, m));
    expectMatrixNear(viaOf, expected, 0.0f);
    Matrix4 inPlace = m;
    ASSERT_TRUE(mat4Invert(&inPlace));
    expectMatrixNear(inPlace, expected, 0.0f);
    Matrix4 aliased = m;
    ASSERT_TRUE(mat4Inverse(aliased, &aliased));
    expectMatrixNear(aliased, expected, 0.0f);
}

TEST(MathInverse, SingularMatrixFailsAndLeavesTheSource) {
    // In the first and third case the second row is twice the first within the part that matters.
    // In the second case the lower right block gives 1 * 4 - 2 * 2 = 0.
    const InverseCase cases[] = {
        {"singular affine", rows({1, 2, 3, 4, 2, 4, 6, 5, 0, 1, 1, 6, 0, 0, 0, 1})},
        {"singular projection shape", rows({2, 0, 0, 0, 0, 3, 0, 1, 0, 0, 1, 2, 0, 0, 2, 4})},
        {"singular general", rows({1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 1, 1, 0, 1, 0})},
    };
    for (const InverseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Matrix4 dst = rows({7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7});
        EXPECT_FALSE(mat4Inverse(c.m, &dst));
        // On failure the destination holds a byte-for-byte copy of the source, not its earlier
        // contents and not a partial result. The 7s make an untouched destination visible.
        EXPECT_EQ(std::memcmp(&dst, &c.m, sizeof(Matrix4)), 0);
        dst = mat4Identity();
        EXPECT_FALSE(mat4InverseOf(&dst, c.m));
        EXPECT_EQ(std::memcmp(&dst, &c.m, sizeof(Matrix4)), 0);
        Matrix4 inPlace = c.m;
        EXPECT_FALSE(mat4Invert(&inPlace));
        EXPECT_EQ(std::memcmp(&inPlace, &c.m, sizeof(Matrix4)), 0);
    }
}

// ---------------------------------------------------------------------------------------

TEST(MathProjection, PerspectiveAndOrthographic) {
    Matrix4 m;
    // With a 90 degree horizontal angle, element 0 is 1 / tan(45 degrees) = 1, and element 5 is
    // that times the aspect of 2. Depth runs from -1 to 1: at z = -1 it is 101/99 - 200/99 = -1
    // with w = 1.
    mat4PerspectiveFovX(&m, kPi / 2, 2.0f, 1.0f, 100.0f);
    EXPECT_NEAR(m[0], 1.0f, 1e-6f);
    EXPECT_NEAR(m[5], 2.0f, 1e-6f);
    EXPECT_NEAR(m[10], -101.0f / 99.0f, 1e-6f);
    EXPECT_NEAR(m[11], -200.0f / 99.0f, 1e-5f);
    EXPECT_EQ(m[14], -1.0f);
    EXPECT_EQ(m[15], 0.0f);

    // Now the angle is vertical, so element 5 is 1 and element 0 is divided by the aspect: 1 / 2 =
    // 0.5.
    mat4PerspectiveFovY(&m, kPi / 2, 2.0f, 1.0f, 100.0f);
    EXPECT_NEAR(m[0], 0.5f, 1e-6f);
    EXPECT_NEAR(m[5], 1.0f, 1e-6f);

    // Text drawing: y grows downwards, depth in [0, 1].
    mat4Ortho(&m, 0.0f, 800.0f, 600.0f, 0.0f, -1.0f, 1.0f);
    // x = 800 maps to 800 * 0.0025 - 1 = 1, y = 600 to -600 / 300 + 1 = -1, and z = -1 to 0.5 * -1
    // + 0.5 = 0.
    const Matrix4 expected =
        rows({0.0025f, 0, 0, -1, 0, -1.0f / 300.0f, 0, 1, 0, 0, 0.5f, 0.5f, 0, 0, 0, 1});
    expectMatrixNear(m, expected, 1e-7f);

    // An off-centre window gives the skew terms: (3 + -1) / (3 - -1) = 0.5 across and (1 + -2) /
    // (1 - -2) = -1/3 upwards.
    mat4Frustum(&m, -1.0f, 3.0f, -2.0f, 1.0f, 1.0f, 10.0f);
    EXPECT_NEAR(m[2], 0.5f, 1e-6f);
    EXPECT_NEAR(m[6], -1.0f / 3.0f, 1e-6f);
}

TEST(MathProjection, LookAt) {
    Matrix4 m;
    mat4LookAt(&m, {0, 0, 5}, {0, 0, 0}, Vector3::unitY);
    // The eye goes to the origin, the target in front (negative z).
    expectVec3Near(transformPoint(m, {0, 0, 5}), {0, 0, 0}, 1e-6f);
    expectVec3Near(transformPoint(m, {0, 0, 0}), {0, 0, -5}, 1e-6f);
    expectVec3Near(transformPoint(m, {1, 0, 5}), {1, 0, 0}, 1e-6f);
    EXPECT_EQ(m[15], 1.0f);

    // Degenerate: eye on the target, or looking along up.
    mat4LookAt(&m, {1, 2, 3}, {1, 2, 3}, Vector3::unitY);
    EXPECT_TRUE(finite(m));
    // The view direction is parallel to up, so their cross product is zero and gives no side axis.
    // Finite elements are required, but no particular orientation is.
    mat4LookAt(&m, {0, 0, 0}, {0, 4, 0}, Vector3::unitY);
    EXPECT_TRUE(finite(m));
}

// ---------------------------------------------------------------------------------------

TEST(MathQuaternion, SlerpEndpointsAndOppositeSign) {
    Quaternion a, b, out;
    quatFromAxisAngle(&a, {0, 1, 0}, 0.2f);
    quatFromAxisAngle(&b, {1, 1, 0}, 1.9f);
    quatSlerp(&out, a, b, 0.0f);
    expectSameRotation(out, a, 1e-6f);
    quatSlerp(&out, a, b, 1.0f);
    expectSameRotation(out, b, 1e-6f);

    // Both signs are the same rotation, so the answer must be a itself, bit for bit. A plain
    // average would give 0.5 * a - 0.5 * a, the zero quaternion.
    const Quaternion minusA{-a.x, -a.y, -a.z, -a.w};
    quatSlerp(&out, a, minusA, 0.5f);
    EXPECT_EQ(std::memcmp(&out, &a, sizeof(a)), 0);

    // Halfway between two turns about z is the half turn; also along the shorter arc when
    // b is given with the opposite sign.
    Quaternion z0, z1, half;
    quatFromAxisAngle(&z0, Vector3::unitZ, 0.0f);
    quatFromAxisAngle(&z1, Vector3::unitZ, 1.0f);
    quatFromAxisAngle(&half, Vector3::unitZ, 0.5f);
    quatSlerp(&out, z0, z1, 0.5f);
    expectSameRotation(out, half, 1e-6f);
    quatSlerp(&out, z0, {-z1.x, -z1.y, -z1.z, -z1.w}, 0.5f);
    expectSameRotation(out, half, 1e-6f);
}

TEST(MathQuaternion, MatrixRoundTripAndRotation) {
    std::mt19937 rng(7);
    // The first three are half turns with w = 0, where a conversion that divides by w would fail.
    // The last has a negative w, which the matrix cannot keep, so the way back may return the
    // other sign.
    std::vector<Quaternion> qs = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, Quaternion::identity,
                                  {0.6f, 0.0f, 0.0f, -0.8f}};
    for (int i = 0; i < 200; ++i) {
        qs.push_back(randomUnitQuaternion(rng));
    }
    for (const Quaternion& q : qs) {
        Matrix4 m;
        quatToMatrix4(q, &m);
        Quaternion back;
        quatFromMatrix4(&back, m);
        expectSameRotation(back, q, 1e-5f);

        const Vector3 v{0.3f, -2.0f, 1.5f};
        // The direct quaternion rotation has to agree with the route through the matrix.
        expectVec3Near(quatRotateVec3(q, v), transformPoint(m, v), 1e-5f);

        // The inverse undoes the rotation.
        expectVec3Near(quatRotateVec3(quatInverse(q), quatRotateVec3(q, v)), v, 1e-5f);
    }
    // The all-zero quaternion leaves a vector unchanged.
    expectVec3Near(quatRotateVec3({0, 0, 0, 0}, {1, 2, 3}), {1, 2, 3}, 0.0f);
}

TEST(MathQuaternion, ProductAppliesRightOperandFirst) {
    std::mt19937 rng(11);
    for (int i = 0; i < 20; ++i) {
        const Quaternion a = randomUnitQuaternion(rng);
        const Quaternion b = randomUnitQuaternion(rng);
        Quaternion ab;
        quatMultiply(&ab, a, b);
        Matrix4 ma, mb, expected, actual;
        quatToMatrix4(a, &ma);
        quatToMatrix4(b, &mb);
        // The operand order is the reverse of mat4Multiply: quatMultiply(a, b) turns by b first,
        // while mat4Multiply applies its first argument first. Hence mb comes before ma here.
        mat4Multiply(&expected, mb, ma);
        quatToMatrix4(ab, &actual);
        expectMatrixNear(actual, expected, 1e-5f);

        Quaternion aliased = a;
        quatMultiply(&aliased, aliased, b);
        EXPECT_EQ(std::memcmp(&aliased, &ab, sizeof(ab)), 0);
    }
}

TEST(MathQuaternion, AxisAngleMatchesMatrix) {
    Quaternion q;
    quatFromAxisAngle(&q, {0, 0, 1}, 0.8f);
    // A quaternion stores half the angle, so a turn by 0.8 gives sin(0.4) and cos(0.4).
    EXPECT_NEAR(q.z, std::sin(0.4f), 1e-6f);
    EXPECT_NEAR(q.w, std::cos(0.4f), 1e-6f);
    Matrix4 fromQuat;
    quatToMatrix4(q, &fromQuat);
    // The axis here has length 3 and the result is still the same turn, so the matrix version must
    // not let the length of the axis scale it.
    expectMatrixNear(fromQuat, rotation({0, 0, 3}, 0.8f), 1e-6f);

    // A zero axis gives finite results.
    quatFromAxisAngle(&q, {0, 0, 0}, 1.0f);
    EXPECT_TRUE(finite(q));
    // cos(pi / 2) is about 0, so with a zero axis no component is left with a sizeable value. Any
    // division by the length has to cope with that.
    quatFromAxisAngle(&q, {0, 0, 0}, kPi);
    EXPECT_TRUE(finite(q));
    EXPECT_TRUE(finite(rotation({0, 0, 0}, 1.0f)));
}

TEST(MathQuaternion, LookRotation) {
    Quaternion q;
    // Forward is +z in the unrotated state, so looking along +z is the identity. Looking along +x
    // is a quarter turn about y, with sin(45 degrees) = 0.7071068 in both y and w.
    quatLookRotation(&q, {0, 0, 1}, Vector3::unitY);
    expectSameRotation(q, Quaternion::identity, 1e-6f);

    quatLookRotation(&q, {1, 0, 0}, Vector3::unitY);
    expectSameRotation(q, {0, 0.7071068f, 0, 0.7071068f}, 1e-6f);
    // The yaw is pi / 2 + pi / 2 = pi, right at the edge of the range, where rounding may turn it
    // into -pi. Comparing the absolute value accepts both.
    EXPECT_NEAR(std::fabs(quatGetYawAngle(q)), kPi, 1e-6f);

    // Forward parallel to up, or zero.
    quatLookRotation(&q, {0, 3, 0}, Vector3::unitY);
    EXPECT_TRUE(finite(q));
    quatLookRotation(&q, {0, 0, 0}, Vector3::unitY);
    EXPECT_TRUE(finite(q));
}

TEST(MathQuaternion, AngleGetters) {
    // Yaw is not zero at rest: the identity reads pi / 2, and turns about y add to that. Pitch and
    // roll start from exactly 0.
    EXPECT_NEAR(quatGetYawAngle(Quaternion::identity), kPi / 2, 1e-6f);
    EXPECT_EQ(quatGetPitchAngle(Quaternion::identity), 0.0f);
    EXPECT_EQ(quatGetRollAngle(Quaternion::identity), 0.0f);

    Quaternion q;
    quatFromAxisAngle(&q, Vector3::unitZ, 0.5f);
    EXPECT_NEAR(quatGetRollAngle(q), 0.5f, 1e-5f);
    quatFromAxisAngle(&q, Vector3::unitZ, -0.5f);
    EXPECT_NEAR(quatGetRollAngle(q), -0.5f, 1e-5f);

    quatFromAxisAngle(&q, Vector3::unitX, -0.3f); // forward tilted up
    // Pitch counts downwards as positive, so tilting forward up by 0.3 reads -0.3.
    EXPECT_NEAR(quatGetPitchAngle(q), -0.3f, 1e-5f);

    // A turn to the left (forward towards +x) raises the yaw.
    quatFromAxisAngle(&q, Vector3::unitY, 0.25f);
    EXPECT_NEAR(quatGetYawAngle(q), kPi / 2 + 0.25f, 1e-5f);
}

TEST(MathQuaternion, NormalizeZeroIsUnchanged) {
    Quaternion q{0, 0, 0, 0};
    quatNormalize(&q);
    EXPECT_TRUE(q.x == 0 && q.y == 0 && q.z == 0 && q.w == 0);
    Vector3 v{0, 0, 0};
    vec3Normalize(&v);
    EXPECT_TRUE(v.x == 0 && v.y == 0 && v.z == 0);
    // The function returns the length from before normalising, which is 0 for the zero vector. For
    // (3, 0, 4) it is sqrt(9 + 16) = 5, and the vector is then divided by it.
    EXPECT_EQ(vec3NormalizeLength(&v), 0.0f);
    Vector3 w{3, 0, 4};
    EXPECT_EQ(vec3NormalizeLength(&w), 5.0f);
    expectVec3Near(w, {0.6f, 0, 0.8f}, 1e-7f);
}

TEST(MathQuaternion, Nlerp) {
    Quaternion out;
    // The midpoint is (0, 0, 0.5, 0.5) with length 0.7071068; dividing by that length gives
    // 0.7071068 for both z and w.
    quatNlerp(&out, Quaternion::identity, {0, 0, 1, 0}, 0.5f);
    expectSameRotation(out, {0, 0, 0.7071068f, 0.7071068f}, 1e-6f);
}

// ---------------------------------------------------------------------------------------

TEST(MathBox, EmptyBoxIsAbsent) {
    Box empty;
    EXPECT_TRUE(empty.isEmpty());
    Box b;
    b.set({1, 2, 3}, {0.5f, 1, 2});
    // Merging is tried both ways round, because an empty box on either side must contribute
    // nothing, not even its centre.
    for (const Box& merged : {Box::merged(empty, b), Box::merged(b, empty)}) {
        EXPECT_FALSE(merged.isEmpty());
        expectVec3Near(merged.centre, b.centre, 0.0f);
        expectVec3Near(merged.halfExtent, b.halfExtent, 0.0f);
    }
    const Box moved = Box::transformed(empty, translation(5, 5, 5));
    EXPECT_TRUE(moved.isEmpty());

    Box grown;
    // Growing an empty box starts it anew at the point, with no size. Its default centre must not
    // be taken in.
    grown.expandByPoint({4, 5, 6});
    expectVec3Near(grown.centre, {4, 5, 6}, 0.0f);
    expectVec3Near(grown.halfExtent, {0, 0, 0}, 0.0f);
    grown.setEmpty();
    grown.expandBySphere({1, 1, 1}, 2.0f);
    expectVec3Near(grown.centre, {1, 1, 1}, 0.0f);
    expectVec3Near(grown.halfExtent, {2, 2, 2}, 0.0f);

    // Arguments may be the box's own fields.
    Box swapped;
    swapped.set({1, 2, 3}, {4, 5, 6});
    // Storing the new centre first would overwrite the second argument, and both fields would end
    // up as (4, 5, 6).
    swapped.set(swapped.halfExtent, swapped.centre);
    expectVec3Near(swapped.centre, {4, 5, 6}, 0.0f);
    expectVec3Near(swapped.halfExtent, {1, 2, 3}, 0.0f);
    // Here the minimum is (1, 2, 3) and the maximum (4, 5, 6). If the centre were written before
    // the half extent was worked out, x would give (2.5 - 1) / 2 = 0.75 instead of 1.5.
    swapped.setMinMax(swapped.halfExtent, swapped.centre);
    expectVec3Near(swapped.centre, {2.5f, 3.5f, 4.5f}, 0.0f);
    expectVec3Near(swapped.halfExtent, {1.5f, 1.5f, 1.5f}, 0.0f);

    // setEmpty touches only halfExtent.x.
    b.setEmpty();
    // A negative halfExtent.x marks the box as empty, so the other fields can hold old values and
    // mean nothing until it is filled again.
    EXPECT_EQ(b.halfExtent.x, -1.0f);
    EXPECT_EQ(b.halfExtent.y, 1.0f);
    expectVec3Near(b.centre, {1, 2, 3}, 0.0f);
}

TEST(MathBox, MergeAndGrowth) {
    Box a, b;
    a.setMinMax({0, 0, 0}, {1, 1, 1});
    b.setMinMax({-2, 0.5f, 0.5f}, {0.5f, 3, 0.75f});
    const Box m = Box::merged(a, b);
    // Boxes are stored as centre and half extent, so the tests turn them back into corners: centre
    // minus half extent is the minimum, centre plus half extent the maximum.
    expectVec3Near(vec3Sub(m.centre, m.halfExtent), {-2, 0, 0}, 1e-6f);
    expectVec3Near(vec3Add(m.centre, m.halfExtent), {1, 3, 1}, 1e-6f);

    // The point lies outside in x and y, so just those ranges grow: x from [0, 1] to [0, 2] and y
    // to [-1, 1].
    a.expandByPoint({2, -1, 0.5f});
    expectVec3Near(vec3Sub(a.centre, a.halfExtent), {0, -1, 0}, 1e-6f);
    expectVec3Near(vec3Add(a.centre, a.halfExtent), {2, 1, 1}, 1e-6f);
    a.expandBySphere({0, 0, 0}, 3.0f);
    expectVec3Near(vec3Sub(a.centre, a.halfExtent), {-3, -3, -3}, 1e-6f);
    expectVec3Near(vec3Add(a.centre, a.halfExtent), {3, 3, 3}, 1e-6f);
}

TEST(MathBox, CornersAndTransform) {
    Box b;
    b.set({10, 20, 30}, {1, 2, 3});
    Vector3 corners[8];
    b.getCorners(corners);
    // The order walks round the +z face as (+, +), (-, +), (-, -), (+, -) in x and y, then repeats
    // it on the -z face. Code that joins corners by index depends on this order.
    const Vector3 expected[8] = {{11, 22, 33}, {9, 22, 33}, {9, 18, 33}, {11, 18, 33},
                                 {11, 22, 27}, {9, 22, 27}, {9, 18, 27}, {11, 18, 27}};
    for (u32 i = 0; i < 8; ++i) {
        expectVec3Near(corners[i], expected[i], 0.0f);
    }

    Box local;
    local.set({1, 0, 0}, {1, 2, 3});
    Matrix4 turn = rotation(Vector3::unitZ, kPi / 2);
    turn[3] = 5;
    const Box t = Box::transformed(local, turn);
    // The new box encloses the turned one, so each half extent adds up absolute matrix elements
    // times the old ones. A quarter turn swaps x and y: (1, 2, 3) becomes (2, 1, 3). The centre
    // (1, 0, 0) turns to (0, 1, 0) and moves by 5 in x.
    expectVec3Near(t.halfExtent, {2, 1, 3}, 1e-6f);
    expectVec3Near(t.centre, {5, 1, 0}, 1e-6f);

    SRT srt;
    srt.scale = {2, 1, 1};
    quatFromAxisAngle(&srt.rotation, Vector3::unitZ, kPi / 2);
    srt.position = {0, 0, 7};
    const Box viaSrt = Box::transformedBySrt(local, srt);
    const Box viaMatrix = Box::transformed(local, srtToMatrix4(srt));
    expectVec3Near(viaSrt.centre, viaMatrix.centre, 0.0f);
    expectVec3Near(viaSrt.halfExtent, viaMatrix.halfExtent, 0.0f);
    // Scaling comes first, giving half extents (2, 2, 3); the turn then swaps the two equal
    // values.
    expectVec3Near(viaSrt.halfExtent, {2, 2, 3}, 1e-6f);
}

TEST(MathBox, RayIntersection) {
    Box unit;
    unit.set({0, 0, 0}, {1, 1, 1});
    Vector3 hit{9, 9, 9};

    EXPECT_TRUE(Box::intersectsRay(unit, {{0.5f, -0.2f, 0.1f}, {0, 0, 1}}, &hit));
    // A ray that starts inside reports its own origin as the hit.
    expectVec3Near(hit, {0.5f, -0.2f, 0.1f}, 0.0f);

    hit = {9, 9, 9};
    EXPECT_FALSE(Box::intersectsRay(unit, {{-5, 0, 0}, {-1, 0, 0}}, &hit));
    // A miss still writes the output: the 9s are replaced by zeros. Callers must go by the return
    // value, as (0, 0, 0) can also be a real point.
    expectVec3Near(hit, {0, 0, 0}, 0.0f);

    EXPECT_TRUE(Box::intersectsRay(unit, {{-5, 0, 0}, {1, 0, 0}}, &hit));
    expectVec3Near(hit, {-1, 0, 0}, 0.0f);

    // Parallel to a face, outside the box.
    EXPECT_FALSE(Box::intersectsRay(unit, {{-5, 2, 0}, {1, 0, 0}}, &hit));
    // Oblique, through the top face.
    EXPECT_TRUE(Box::intersectsRay(unit, {{0.5f, 3, 0}, {0, -1, 0}}, &hit));
    // From y = 3 the ray travels 2 units down to the face at y = 1, and x stays 0.5.
    expectVec3Near(hit, {0.5f, 1, 0}, 0.0f);
    // Passing beside the box.
    EXPECT_FALSE(Box::intersectsRay(unit, {{-5, 0, 0}, {1, 1, 0}}, nullptr));
    // No hit output asked for.
    EXPECT_TRUE(Box::intersectsRay(unit, {{-5, 0, 0}, {1, 0, 0}}, nullptr));

    // The hit output may be the ray's own origin.
    Ray ray{{-5, 0.5f, 0}, {1, 0, 0}};
    // The origin is needed to work out the hit, so it has to be read before the output is stored.
    // Here x goes from -5 to -1 and y keeps its 0.5.
    EXPECT_TRUE(Box::intersectsRay(unit, ray, &ray.origin));
    expectVec3Near(ray.origin, {-1, 0.5f, 0}, 0.0f);
}

// ---------------------------------------------------------------------------------------

TEST(MathSrt, MirroredScaleSurvivesRoundTrip) {
    SRT srt;
    srt.scale = {-1, 1, 1};
    quatFromAxisAngle(&srt.rotation, {0.2f, 1, -0.4f}, 0.9f);
    srt.position = {1, 2, 3};
    // Column lengths alone would give a scale of (1, 1, 1) and leave a mirrored matrix, which no
    // quaternion can represent. The mirroring has to come back as the negative sign on x.
    const SRT back = srtFromMatrix4(srtToMatrix4(srt));
    expectVec3Near(back.scale, {-1, 1, 1}, 1e-5f);
    expectSameRotation(back.rotation, srt.rotation, 1e-5f);
    expectVec3Near(back.position, {1, 2, 3}, 0.0f);

    SRT viaOut;
    srtFromMatrix4(&viaOut, srtToMatrix4(srt));
    EXPECT_EQ(std::memcmp(&viaOut, &back, sizeof(SRT)), 0);

    // A zero column gives scale 0 and a finite rotation.
    Matrix4 flat;
    flat[0] = 0.0f;
    srtFromMatrix4(&viaOut, flat);
    EXPECT_EQ(viaOut.scale.x, 0.0f);
    EXPECT_TRUE(finite(viaOut.rotation));
    // With no usable column at all there is no direction to recover a rotation from, so the test
    // asks just for finite components.
    Matrix4 zero = rows({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    srtFromMatrix4(&viaOut, zero);
    EXPECT_TRUE(finite(viaOut.rotation));
}

TEST(MathSrt, Compose) {
    SRT child;
    child.scale = {1, 2, 3};
    child.rotation = {0, 0, 2, 2}; // not normalised
    child.position = {1, 0, 0};

    // Even an identity parent normalises the rotation: (0, 0, 2, 2) has length sqrt(8), so it
    // becomes (0, 0, 0.7071068, 0.7071068). Scale and position pass through unchanged.
    const SRT withIdentity = srtCompose(child, srtIdentity());
    expectVec3Near(withIdentity.scale, child.scale, 0.0f);
    expectSameRotation(withIdentity.rotation, {0, 0, 0.7071068f, 0.7071068f}, 1e-6f);
    expectVec3Near(withIdentity.position, child.position, 0.0f);

    SRT parent;
    parent.scale = {2, 2, 2};
    parent.position = {10, 0, 0};
    // The parent's scale acts on the child's position before the parent's position is added: 1 * 2
    // + 10 = 12.
    expectVec3Near(srtCompose(child, parent).position, {12, 0, 0}, 0.0f);

    // With a uniform parent scale the composition is the matrix product.
    child.rotation = {0.1f, 0.7f, -0.2f, 0.6f};
    // Normalised so that the matrix route and the composition start from the same unit rotation.
    quatNormalize(&child.rotation);
    parent.scale = {1.5f, 1.5f, 1.5f};
    quatFromAxisAngle(&parent.rotation, {1, 1, 0}, 0.6f);
    parent.position = {-1, 4, 2};
    Matrix4 product;
    // The child comes first, as in srtCompose. An uneven parent scale on a turned child would
    // shear it, which separate scale, rotation and position cannot express.
    mat4Multiply(&product, srtToMatrix4(child), srtToMatrix4(parent));
    expectMatrixNear(srtToMatrix4(srtCompose(child, parent)), product, 1e-5f);

    expectVec3Near(srtIdentity().scale, {1, 1, 1}, 0.0f);
}

TEST(MathSrt, TransformPointMatchesFullMatrix) {
    SRT srt;
    srt.scale = {0.5f, 2, 3};
    quatFromAxisAngle(&srt.rotation, {1, 0.3f, 0.2f}, -1.3f);
    srt.position = {4, -5, 6};
    const Matrix4 m = srtToMatrix4(srt);
    const Vector3 points[] = {{0, 0, 0}, {1, 2, 3}, {-7.5f, 0.25f, 100}};
    for (const Vector3& p : points) {
        Vector3 out;
        mat34TransformPoint(&out, m, p);
        // The tolerance is wider than elsewhere because a coordinate of 100 with a scale of 3
        // gives values near 300, where float rounding is coarser.
        expectVec3Near(out, transformPoint(m, p), 1e-4f);
        Vector3 aliased = p;
        // Writing x early would spoil the y and z sums, which still need the old x.
        mat34TransformPoint(&aliased, m, aliased);
        EXPECT_EQ(std::memcmp(&aliased, &out, sizeof(out)), 0);
    }
}

// ---------------------------------------------------------------------------------------

TEST(MathPlane, FromPointsAndNormalPoint) {
    Plane p;
    // The normal follows the right-hand rule from the first edge to the second: x cross y is +z,
    // so swapping two points would flip it.
    planeFromPoints(&p, {0, 0, 0}, {1, 0, 0}, {0, 1, 0});
    expectVec3Near(p.normal, {0, 0, 1}, 0.0f);
    EXPECT_EQ(p.d, 0.0f);
    // d is the negated dot product of normal and point, which could come out as -0 here; the test
    // insists on +0.
    EXPECT_FALSE(std::signbit(p.d));

    const Plane returned = planeFromPoints({0, 0, 2}, {1, 0, 2}, {0, 1, 2});
    expectVec3Near(returned.normal, {0, 0, 1}, 0.0f);
    // Points on the plane satisfy normal dot point + d = 0, so z = 2 gives d = -2.
    EXPECT_EQ(returned.d, -2.0f);

    // Coincident points: the zero normal stays zero.
    planeFromPoints(&p, {1, 1, 1}, {1, 1, 1}, {1, 1, 1});
    expectVec3Near(p.normal, {0, 0, 0}, 0.0f);
    EXPECT_EQ(p.d, 0.0f);

    // The normal is brought to unit length before d is computed. With (0, 1, 0) and y = 3, d is
    // -3; the raw normal would have given -6.
    planeFromNormalPoint(&p, {0, 2, 0}, {5, 3, -1});
    expectVec3Near(p.normal, {0, 1, 0}, 0.0f);
    EXPECT_EQ(p.d, -3.0f);
    // The exact value would be -5e-7, which is small enough to be snapped to 0.
    planeFromNormalPoint(&p, {0, 1, 0}, {5, 5e-7f, -1});
    EXPECT_EQ(p.d, 0.0f);
}

TEST(MathFieldOfView, FromAngleAndAspect) {
    FieldOfView fov = FieldOfView::fromAngleAndAspect(1.0f, 2.0f);
    EXPECT_NEAR(fov.angles[0], 0.5f, 1e-7f);
    EXPECT_NEAR(fov.angles[1], 0.5f, 1e-7f);
    // The first pair is half the given angle. The second equals atan(2 * tan(1.0)) / 2 =
    // 0.6300723, so the aspect scales the tangent of the full angle and the halving comes last.
    EXPECT_NEAR(fov.angles[2], 0.6300723f, 1e-6f);
    EXPECT_NEAR(fov.angles[3], 0.6300723f, 1e-6f);

    fov = FieldOfView::fromAngleAndAspect(0.8726646f, 1.0f);
    for (f32 a : fov.angles) {
        EXPECT_NEAR(a, 0.4363323f, 1e-6f);
    }
    fov.set(1, 2, 3, 4);
    EXPECT_EQ(fov.angles[3], 4.0f);
    fov.clear();
    EXPECT_EQ(fov.angles[0] + fov.angles[1] + fov.angles[2] + fov.angles[3], 0.0f);
}

// ---------------------------------------------------------------------------------------

TEST(MathNoise, LatticeValues) {
    // At whole coordinates there is nothing to blend, so each sample returns its lattice value, a
    // multiple of 1/255. The negative point checks that cells below zero wrap into the table too.
    ValueNoise::init();
    EXPECT_FLOAT_EQ(ValueNoise::sample(1, 1, 1), 135.0f / 255.0f);
    EXPECT_FLOAT_EQ(ValueNoise::sample(0, 0, 0), -183.0f / 255.0f);
    EXPECT_FLOAT_EQ(ValueNoise::sample(-1, -1, -1), 175.0f / 255.0f);
}

TEST(MathNoise, PeriodicInEveryCellWithinIntRange) {
    // Dyadic fractions, so that the shifted coordinates are exact.
    const f32 points[][3] = {{0.5f, 1.25f, -3.75f}, {-0.5f, 7.125f, 2.5f}, {100.375f, -42.75f, 0.0625f}};
    // The cell index is reduced modulo 256 without going through an integer conversion.
    const f32 shifts[] = {256.0f, -256.0f, 4096.0f, -65536.0f};
    for (const auto& p : points) {
        // The shifted results must be equal to this one, not merely close, so the fraction within
        // the cell has to survive the shift as well as the cell index.
        const f32 base = ValueNoise::sample(p[0], p[1], p[2]);
        for (f32 s : shifts) {
            EXPECT_EQ(ValueNoise::sample(p[0] + s, p[1], p[2]), base);
            EXPECT_EQ(ValueNoise::sample(p[0], p[1] + s, p[2]), base);
            EXPECT_EQ(ValueNoise::sample(p[0], p[1], p[2] + s), base);
        }
    }
    // Large whole numbers keep the lattice value of their cell, also beyond 2^24.
    EXPECT_EQ(ValueNoise::sample(1 + 256.0f * 4096.0f, 1, 1), ValueNoise::sample(1, 1, 1));
    EXPECT_EQ(ValueNoise::sample(-1 - 256.0f * 4096.0f, -1, -1), ValueNoise::sample(-1, -1, -1));
    // Floats near 2^30 are 128 apart, so adding 256 is still exact. Both x values are multiples of
    // 256 and so fall on the same lattice cell.
    EXPECT_EQ(ValueNoise::sample(1073741824.0f + 256.0f, 1, 1), ValueNoise::sample(256, 1, 1));
}

TEST(MathNoise, StaysInRangeForAnyInput) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<f32> small(-300.0f, 300.0f);
    std::uniform_real_distribution<f32> exponent(-40.0f, 38.0f);
    std::uniform_int_distribution<int> coin(0, 1);
    for (int i = 0; i < 100000; ++i) {
        f32 c[3];
        for (f32& v : c) {
            // Even rounds stay in the everyday range; odd rounds draw the power of ten evenly, so
            // tiny and huge magnitudes come up about equally often.
            if (i % 2 == 0) {
                v = small(rng);
            } else {
                // Magnitudes from tiny to beyond 2^31 and up to the float maximum.
                v = (coin(rng) ? 1.0f : -1.0f) * std::pow(10.0f, exponent(rng));
            }
        }
        const f32 s = ValueNoise::sample(c[0], c[1], c[2]);
        // A NaN fails both comparisons, so this also rules out NaN results. ASSERT stops at the
        // first bad sample instead of reporting thousands.
        ASSERT_TRUE(s >= -1.0f && s <= 1.0f) << c[0] << " " << c[1] << " " << c[2];
    }
    const f32 extremes[] = {3.0e9f, -3.0e9f, std::numeric_limits<f32>::max(),
                            -std::numeric_limits<f32>::max(), 2147483648.0f, -2147483648.0f};
    for (f32 e : extremes) {
        // The second coordinate is negated so that both signs of each extreme reach the function.
        // 2147483648 is 2^31, one more than a 32-bit signed integer can hold.
        const f32 s = ValueNoise::sample(e, -e, 0.5f);
        EXPECT_TRUE(s >= -1.0f && s <= 1.0f);
    }
}

TEST(MathNoise, NonFiniteCoordinatesGiveZero) {
    // An infinite coordinate has no fraction within a cell, as infinity minus infinity is NaN. The
    // result must be 0 whichever coordinate is affected, and also when all three are.
    EXPECT_EQ(ValueNoise::sample(kInf, 0, 0), 0.0f);
    EXPECT_EQ(ValueNoise::sample(0, -kInf, 0), 0.0f);
    EXPECT_EQ(ValueNoise::sample(0, 0, kNaN), 0.0f);
    EXPECT_EQ(ValueNoise::sample(kNaN, kInf, -kInf), 0.0f);
}

} // namespace
} // namespace kelvo
