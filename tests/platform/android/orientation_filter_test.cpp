/*
 * Feeds a sensor fusion filter with made-up accelerometer, gyroscope and magnetometer samples and
 * checks the orientation, gyroscope bias and covariance it derives. Most tests first bring the
 * filter to its ready state, then step it with readings computed from a known true orientation,
 * and compare directions or the exact bits of saved state. Quaternions map device to world, so
 * expected readings come from rotating world vectors by the inverse. Gyroscope events advance the
 * estimate and let the covariance grow, and the other two sensors correct it, which is why many
 * tests run gyroscope steps before a correction.
 */
#include "platform/android/orientation_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace kelvo {
namespace {

using Filter = OrientationFilter;

constexpr f32 kPi = 3.14159265f;
// Seconds between samples, so 200 steps make one second.
constexpr f32 kStep = 0.005f;
constexpr f32 kInf = std::numeric_limits<f32>::infinity();
constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();
// World axes are x east, y north, z up. A device at rest reads its support pushing upwards, so
// gravity appears as a positive z.
const Vector3 kGravity{0.0f, 0.0f, 9.81f};
const Vector3 kField{0.0f, 20.0f, -40.0f}; // north and downwards

// M(q) v: a world vector in device coordinates.
Vector3 toDevice(const Quaternion& q, const Vector3& v) {
    // q turns device vectors into world ones, so its inverse goes the other way.
    return quatRotateVec3(quatInverse(q), v);
}

f32 angleBetween(const Vector3& a, const Vector3& b) {
    Vector3 u = a, v = b;
    vec3Normalize(&u);
    vec3Normalize(&v);
    const f32 c = vec3Dot(u, v);
    // Rounding can push the cosine of two nearly equal directions just past 1, where acos gives
    // NaN, so it is clamped.
    return std::acos(c > 1.0f ? 1.0f : (c < -1.0f ? -1.0f : c));
}

f32 degrees(f32 radians) {
    return radians * 180.0f / kPi;
}

f32 norm(const Quaternion& q) {
    return std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
}

Vector3 horizontal(const Vector3& v) {
    // Drops the vertical part of the field, leaving the heading. On a device vector this is right
    // only if the device has turned about the vertical alone.
    return {v.x, v.y, 0.0f};
}

// Samples of a still device whose orientation is r (device to world).
void initialise(Filter* f, const Quaternion& r = Quaternion::identity) {
    // One sample of each reference is enough for readiness, together with the 64 gyroscope samples
    // below.
    f->accelerometerUpdate(toDevice(r, kGravity), kStep);
    f->magnetometerUpdate(toDevice(r, kField), kStep);
    // Zero rates, so the filter is left with the orientation found from the two references and no
    // turn on top.
    for (int i = 0; i < 64; ++i) {
        f->gyroscopeUpdate({0, 0, 0}, kStep);
    }
}

// One step of every sensor for a device at orientation r turning at omega (device frame).
void step(Filter* f, const Quaternion& r, const Vector3& omega, f32 dt = kStep) {
    // The gyroscope goes first: the turn up to r is predicted, then corrected by readings taken at
    // r.
    f->gyroscopeUpdate(omega, dt);
    f->accelerometerUpdate(toDevice(r, kGravity), dt);
    f->magnetometerUpdate(toDevice(r, kField), dt);
}

// Stricter than ==: it tells -0 from 0, and a NaN equals itself. Tests use it where state must be
// left alone, not merely close.
bool sameBits(const void* a, const void* b, size_t n) {
    return std::memcmp(a, b, n) == 0;
}

bool sameQuaternion(const Quaternion& a, const Quaternion& b) {
    return sameBits(&a, &b, sizeof(Quaternion));
}

bool sameDetector(const Filter::StillnessDetector& a, const Filter::StillnessDetector& b) {
    // Compared member by member, so that padding bytes in the struct, if there are any, cannot
    // make equal detectors differ.
    return a.primed == b.primed && a.updates == b.updates && a.still == b.still &&
           a.stillRun == b.stillRun && sameBits(&a.rc, &b.rc, sizeof(a.rc)) &&
           sameBits(a.filtered, b.filtered, sizeof(a.filtered));
}

// The fusion state that a rejected event must not touch.
struct Fusion {
    // The stillness detectors are left out on purpose, because a rejected reading may still
    // advance its detector. Tests that expect those to stay as well call sameDetectors().
    Quaternion estimate;
    Quaternion smoothed;
    Vector3 bias;
    Filter::Covariance covariance;
    Quaternion output;

    // Copies the values, since the getters used here give access to the filter's own members,
    // which change with the next event.
    explicit Fusion(const Filter& f)
        : estimate(f.getEstimate()),
          smoothed(f.getSmoothed()),
          bias(f.getBias()),
          covariance(f.getCovariance()),
          output(f.getOutput()) {}

    bool operator==(const Fusion& o) const {
        return sameBits(&estimate, &o.estimate, sizeof(estimate)) &&
               sameBits(&smoothed, &o.smoothed, sizeof(smoothed)) &&
               sameBits(&bias, &o.bias, sizeof(bias)) &&
               sameBits(&covariance, &o.covariance, sizeof(covariance)) &&
               sameBits(&output, &o.output, sizeof(output));
    }
};

bool sameDetectors(const Filter& a, const Filter& b) {
    for (Filter::Sensor s : {Filter::Accelerometer, Filter::Gyroscope, Filter::Magnetometer}) {
        if (!sameDetector(a.getDetector(s), b.getDetector(s))) {
            return false;
        }
    }
    return true;
}

bool covarianceIsZero(const Filter& f) {
    const Filter::Covariance& p = f.getCovariance();
    // Reads all 36 values, four 3 x 3 blocks, through one pointer. This relies on aa being the
    // first block and on the others following it without gaps.
    const f32* e = &p.aa.m[0];
    for (u32 i = 0; i < 36; ++i) {
        if (e[i] != 0.0f) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------

TEST(OrientationFilter, ReadyAfter64GyroscopeSamplesAndBothReferences) {
    Filter f;
    // One gyroscope sample short of 64, while both references have long been seen.
    for (int i = 0; i < 63; ++i) {
        f.gyroscopeUpdate({0, 0, 0}, kStep);
        f.accelerometerUpdate(kGravity, kStep);
        f.magnetometerUpdate(kField, kStep);
    }
    // More reference samples cannot stand in for the missing gyroscope sample.
    for (int i = 0; i < 500; ++i) {
        f.accelerometerUpdate(kGravity, kStep);
        f.magnetometerUpdate(kField, kStep);
    }
    EXPECT_FALSE(f.isReady());
    // Ignored steps do not count.
    f.gyroscopeUpdate({0, 0, 0}, 0.0f);
    f.gyroscopeUpdate({0, 0, 0}, -kStep);
    EXPECT_FALSE(f.isReady());
    // The 64th sample that counts. Had either ignored step been counted, the check before this
    // would have failed.
    f.gyroscopeUpdate({0, 0, 0}, kStep);
    EXPECT_TRUE(f.isReady());

    // Gyroscope first: the field sample completes it.
    Filter g;
    // Well past 64, so from here on readiness waits only for the references.
    for (int i = 0; i < 100; ++i) {
        g.gyroscopeUpdate({0, 0, 0}, kStep);
    }
    g.accelerometerUpdate(kGravity, kStep);
    EXPECT_FALSE(g.isReady());
    g.magnetometerUpdate(kField, kStep);
    EXPECT_TRUE(g.isReady());

    // Reset starts over.
    g.reset();
    EXPECT_FALSE(g.isReady());
}

TEST(OrientationFilter, InitialQuaternionFromUpAndNorth) {
    Filter flat;
    initialise(&flat);
    ASSERT_TRUE(flat.isReady());
    // With the device flat and facing north the result is exactly the identity, so the components
    // are compared without a tolerance.
    const Quaternion q = flat.getEstimate();
    EXPECT_EQ(q.x, 0.0f);
    EXPECT_EQ(q.y, 0.0f);
    EXPECT_EQ(q.z, 0.0f);
    EXPECT_EQ(q.w, 1.0f);

    struct Orientation {
        Vector3 axis;
        f32 angle;
        f32 tolerance;
    };
    // About a principal axis two quaternion components are 0, and the closed form's square
    // roots turn rounding of order 1e-7 in the samples into errors of order 1e-4 there.
    const f32 generic = 1e-5f;
    const f32 principal = 1e-3f;
    const Orientation table[] = {
        {{1, 2, 3}, 2.0f, generic},        {{-1, 0.5f, 0.2f}, 0.7f, generic},
        {{1, -1, 0.5f}, -2.9f, generic},   {{0.3f, 1, -0.2f}, 2.5f, generic},
        {{0.2f, -0.1f, 1}, 1.0f, generic}, {{0, 0, 1}, 0.5f * kPi, principal},
        {{0, 0, 1}, -2.5f, principal},     {{1, 0, 0}, 0.5f * kPi, principal},
        {{0, 1, 0}, 3.0f, principal},      {{1, 0, 0}, kPi, principal}};
    for (const Orientation& o : table) {
        SCOPED_TRACE(o.angle);
        const f32 tolerance = o.tolerance;
        Quaternion r;
        quatFromAxisAngle(&r, o.axis, o.angle);
        Filter f;
        initialise(&f, r);
        ASSERT_TRUE(f.isReady());
        const Quaternion e = f.getEstimate();
        EXPECT_NEAR(norm(e), 1.0f, 1e-6f);
        // q and -q are the same rotation. The filter settles on the one with w of at least 0.
        EXPECT_GE(e.w, 0.0f);
        // Comparing where up and north end up avoids the sign question and shows an error in a
        // form that has a meaning.
        const Vector3 up = toDevice(r, kGravity);
        const Vector3 north = toDevice(r, {0, 1, 0});
        const Vector3 seenUp = toDevice(e, {0, 0, 1});
        const Vector3 seenNorth = toDevice(e, {0, 1, 0});
        // Divided by 9.81 to bring the reading to unit length, like the direction it is compared
        // with.
        EXPECT_NEAR(seenUp.x, up.x / 9.81f, tolerance);
        EXPECT_NEAR(seenUp.y, up.y / 9.81f, tolerance);
        EXPECT_NEAR(seenUp.z, up.z / 9.81f, tolerance);
        EXPECT_NEAR(seenNorth.x, north.x, tolerance);
        EXPECT_NEAR(seenNorth.y, north.y, tolerance);
        EXPECT_NEAR(seenNorth.z, north.z, tolerance);
        // The smoothed output starts at the estimate.
        EXPECT_TRUE(sameBits(&e, &f.getSmoothed(), sizeof(e)));
    }
}

TEST(OrientationFilter, InitialQuaternionFromDegenerateAverages) {
    // A field parallel to up while initialising: east is zero.
    Filter parallel;
    parallel.accelerometerUpdate(kGravity, kStep);
    // East is the cross product of north-pointing field and up, which is zero here, so a plain
    // normalisation would divide by zero. The test asks for a finite unit quaternion, not for a
    // particular heading.
    parallel.magnetometerUpdate({0, 0, 45}, kStep);
    for (int i = 0; i < 64; ++i) {
        parallel.gyroscopeUpdate({0, 0, 0}, kStep);
    }
    ASSERT_TRUE(parallel.isReady());
    Quaternion e = parallel.getEstimate();
    EXPECT_TRUE(std::isfinite(e.x) && std::isfinite(e.y) && std::isfinite(e.z) && std::isfinite(e.w));
    EXPECT_NEAR(norm(e), 1.0f, 1e-6f);

    // The device moved while initialising: the averaged up is shorter than 1, the basis is
    // not orthonormal, and the quaternion is normalised.
    Filter moved;
    // The plain mean of the two unit directions is (0.5, 0, 0.5), about 0.71 long.
    moved.accelerometerUpdate({0, 0, 9.81f}, kStep);
    moved.accelerometerUpdate({9.81f, 0, 0}, kStep);
    moved.magnetometerUpdate(kField, kStep);
    for (int i = 0; i < 64; ++i) {
        moved.gyroscopeUpdate({0, 0, 0}, kStep);
    }
    ASSERT_TRUE(moved.isReady());
    e = moved.getEstimate();
    EXPECT_NEAR(norm(e), 1.0f, 1e-6f);
    EXPECT_GE(e.w, 0.0f);
}

TEST(OrientationFilter, GyroscopeEqualToBiasChangesNothing) {
    Filter f;
    initialise(&f);
    f.setSmoothing(true);
    // The bias is still 0 at this point, so a zero reading leaves no rate. The snapshot includes
    // the covariance, which therefore must not grow either.
    const Fusion before(f);
    f.gyroscopeUpdate({0, 0, 0}, kStep);
    EXPECT_TRUE(Fusion(f) == before);
}

TEST(OrientationFilter, RejectedEventsChangeNothing) {
    Filter f;
    initialise(&f);
    // Makes the covariance non-zero. Straight after initialisation every gain is 0, and an event
    // wrongly accepted would change nothing and go unnoticed.
    for (int i = 0; i < 20; ++i) {
        step(&f, Quaternion::identity, {0.02f, -0.01f, 0.03f});
    }
    {
        // Free fall: |a| = 0.98. Its detector still steps.
        const Fusion before(f);
        const u32 updates = f.getDetector(Filter::Accelerometer).updates;
        f.accelerometerUpdate({0, 0, 0.98f}, kStep);
        EXPECT_TRUE(Fusion(f) == before);
        EXPECT_EQ(f.getDetector(Filter::Accelerometer).updates, updates + 1);
    }
    {
        // A 9 microtesla field, too weak; its detector still steps.
        const Fusion before(f);
        const u32 updates = f.getDetector(Filter::Magnetometer).updates;
        f.magnetometerUpdate({0, 9, 0}, kStep);
        EXPECT_TRUE(Fusion(f) == before);
        EXPECT_EQ(f.getDetector(Filter::Magnetometer).updates, updates + 1);
    }
    {
        // A field parallel to gravity as the filter sees it.
        const Fusion before(f);
        // Built from the filter's own output so that it is parallel in the filter's view, whatever
        // small error the estimate has. At 45 microtesla it is strong enough, so only its
        // direction can be the reason for the rejection.
        f.magnetometerUpdate(vec3Scale(toDevice(f.getOutput(), {0, 0, 1}), -45.0f), kStep);
        EXPECT_TRUE(Fusion(f) == before);
    }
    {
        // Steps of 0 or less are ignored, the detectors included.
        Filter copy = f;
        for (f32 dt : {0.0f, -kStep}) {
            f.gyroscopeUpdate({0.5f, 0, 0}, dt);
            // These readings differ clearly from the earlier ones, so a detector that stepped
            // would show it.
            f.accelerometerUpdate({0, 3, 9}, dt);
            f.magnetometerUpdate({10, 20, -40}, dt);
        }
        EXPECT_TRUE(Fusion(f) == Fusion(copy));
        EXPECT_TRUE(sameDetectors(f, copy));
    }
}

TEST(OrientationFilter, AccelerometerCorrectsTiltAndBiasOnlyWhenSlow) {
    Quaternion tilt;
    quatFromAxisAngle(&tilt, Vector3::unitX, 0.1f);
    // What a device leaning 0.1 rad about x would read, while the filter still believes it is
    // flat.
    const Vector3 tilted = toDevice(tilt, kGravity);

    // Right after initialisation P is 0: every gain is 0.
    {
        Filter f;
        initialise(&f);
        const Fusion before(f);
        f.accelerometerUpdate(tilted, kStep);
        EXPECT_TRUE(sameBits(&before.estimate, &f.getEstimate(), sizeof(Quaternion)));
        EXPECT_TRUE(sameBits(&before.bias, &f.getBias(), sizeof(Vector3)));
    }

    struct Case {
        const char* name;
        // The rate and the length of the acceleration decide whether the bias may be learned. The
        // tilt is corrected in all three cases.
        Vector3 rate;   // gyroscope reading while P grows
        f32 magnitude;  // of the accelerometer reading
        bool biasMoves;
    };
    const Case cases[] = {
        {"slow", {0.01f, 0, 0}, 9.81f, true},
        {"fast", {0.5f, 0, 0}, 9.81f, false},
        {"strong acceleration", {0.01f, 0, 0}, 10.5f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Filter f;
        initialise(&f);
        // The covariance grows with each of these steps, which gives the correction below a
        // non-zero gain.
        for (int i = 0; i < 40; ++i) {
            f.gyroscopeUpdate(c.rate, kStep);
        }
        const Fusion before(f);
        // Scaling alters the length only. At 10.5 the reading still points the same way, but it is
        // 0.69 away from gravity.
        f.accelerometerUpdate(vec3Scale(tilted, c.magnitude / 9.81f), kStep);
        EXPECT_FALSE(sameBits(&before.estimate, &f.getEstimate(), sizeof(Quaternion)));
        EXPECT_NEAR(norm(f.getEstimate()), 1.0f, 1e-6f);
        // Only the slow case with a normal acceleration may move the bias. In the others the error
        // could come from real motion, and learning from it would spoil later predictions.
        EXPECT_EQ(!sameBits(&before.bias, &f.getBias(), sizeof(Vector3)), c.biasMoves);
    }
}

TEST(OrientationFilter, AccelerometerPullsAMissedTiltTowardsGravity) {
    // The device leans 0.1 rad about the north axis without the gyroscope seeing it (only a
    // little noise, so that P grows). A lean about north leaves the held heading reference
    // alone, so gravity alone decides it.
    Filter f;
    initialise(&f);
    Quaternion lean;
    quatFromAxisAngle(&lean, Vector3::unitY, 0.1f);
    // 2000 steps are ten seconds.
    for (int i = 0; i < 2000; ++i) {
        // The sign alternates, so the noise adds up to no turn and the lean has to be found from
        // gravity.
        const f32 noise = (i % 2) ? 0.002f : -0.002f;
        step(&f, lean, {noise, -noise, noise});
    }
    const Quaternion e = f.getEstimate();
    EXPECT_LT(degrees(angleBetween(toDevice(e, {0, 0, 1}), toDevice(lean, kGravity))), 0.5f);
    EXPECT_LT(degrees(angleBetween(toDevice(e, {0, 1, 0}), toDevice(lean, {0, 1, 0}))), 0.5f);
}

TEST(OrientationFilter, SmoothingCurveSetsTheCutoff) {
    // A first-order low-pass has RC = 1 / (2 pi f), here with a cutoff of 2.75 Hz.
    const f32 expectedRC = 1.0f / (2.75f * 6.2831855f);
    // The curve after the gyroscope event, and the event after the curve.
    for (bool curveFirst : {false, true}) {
        SCOPED_TRACE(curveFirst);
        Filter f;
        initialise(&f);
        if (curveFirst) {
            // The rates run from 0 to 2 and the cutoffs from 0.5 to 5 Hz. A rate of 1 lies
            // halfway, and the symmetric curve gives one half there, so the cutoff is 0.5 + 0.5 x
            // 4.5 = 2.75 Hz.
            f.setCurve(0.25f, 0.0f, 0.75f, 1.0f, 0.0f, 2.0f, 0.5f, 5.0f);
        }
        f.gyroscopeUpdate({0, 1, 0}, kStep);
        if (!curveFirst) {
            f.setCurve(0.25f, 0.0f, 0.75f, 1.0f, 0.0f, 2.0f, 0.5f, 5.0f);
        }
        EXPECT_NEAR(f.getSmoothingRC(), expectedRC, 1e-6f);
        // The same value as a plain number, so the check does not rest on the formula above alone.
        EXPECT_NEAR(f.getSmoothingRC(), 0.0578745f, 1e-6f);
    }
}

TEST(OrientationFilter, SmoothedOutputLagsAndFollows) {
    // With the reset values the cutoff is 1e9 Hz: the smoothed output is the estimate.
    Filter f;
    initialise(&f);
    for (int i = 0; i < 50; ++i) {
        f.gyroscopeUpdate({0.3f, 1.0f, -0.2f}, kStep);
        const Quaternion e = f.getEstimate(), s = f.getSmoothed();
        ASSERT_NEAR(s.x, e.x, 1e-6f);
        ASSERT_NEAR(s.y, e.y, 1e-6f);
        ASSERT_NEAR(s.z, e.z, 1e-6f);
        ASSERT_NEAR(s.w, e.w, 1e-6f);
    }
    // With smoothing off the output is the estimate. Switching it on below takes effect at once,
    // without another event.
    EXPECT_TRUE(sameQuaternion(f.getEstimate(), f.getOutput()));
    f.setSmoothing(true);
    EXPECT_TRUE(sameQuaternion(f.getSmoothed(), f.getOutput()));

    // A 1 Hz cutoff: the output lags the estimate during a turn.
    Filter slow;
    initialise(&slow);
    // Lowest and highest cutoff are both 1 Hz, so the turning rate has no influence on the
    // smoothing.
    slow.setCurve(0, 1, 0, 1, 0, 1, 1, 1);
    for (int i = 0; i < 40; ++i) {
        slow.gyroscopeUpdate({0, 0, 1.0f}, kStep);
    }
    // A turn by an angle has w = cos(angle / 2). Forty steps of 0.005 s at 1 rad/s make 0.2 rad.
    const f32 estimateTurn = 2.0f * std::acos(slow.getEstimate().w);
    const f32 smoothedTurn = 2.0f * std::acos(slow.getSmoothed().w);
    EXPECT_NEAR(estimateTurn, 0.2f, 1e-3f);
    EXPECT_GT(smoothedTurn, 0.0f);
    // At 1 Hz RC is about 0.16 s, close to the 0.2 s of the whole turn, so the output has covered
    // only about 0.086 rad.
    EXPECT_LT(smoothedTurn, 0.5f * estimateTurn);
}

TEST(OrientationFilter, TracksAQuarterTurn) {
    Filter f;
    initialise(&f);
    ASSERT_TRUE(f.isReady());
    f.setSmoothing(true);
    const f32 rate = kPi; // a quarter turn in 0.5 s
    f32 yaw = 0.0f;
    // 100 steps of turning, then 400 still ones, two seconds in which the smoothed output can
    // catch up.
    for (int i = 0; i < 100 + 400; ++i) {
        const bool turning = i < 100;
        if (turning) {
            // Advanced before the step, so the references show the orientation reached at the end
            // of the interval that the gyroscope rate covers.
            yaw += rate * kStep;
        }
        Quaternion r;
        quatFromAxisAngle(&r, Vector3::unitZ, yaw);
        step(&f, r, {0, 0, turning ? rate : 0.0f});
        const Quaternion e = f.getEstimate();
        ASSERT_NEAR(norm(e), 1.0f, 1e-4f) << i;
        ASSERT_GE(e.w, 0.0f) << i;
    }
    Quaternion r;
    quatFromAxisAngle(&r, Vector3::unitZ, yaw);
    const Quaternion out = f.getOutput();
    const Vector3 field = toDevice(r, kField);
    // The turn was about the vertical, so the device's z is still up and dropping it from the
    // field leaves magnetic north.
    EXPECT_LT(degrees(angleBetween(toDevice(out, {0, 1, 0}), horizontal(field))), 2.0f);
    EXPECT_LT(degrees(angleBetween(toDevice(out, {0, 0, 1}), toDevice(r, kGravity))), 1.0f);
}

TEST(OrientationFilter, HeadingHoldLearnsAGyroscopeBias) {
    // A still device whose gyroscope reads a constant 0.02 rad/s about the vertical: without
    // the heading hold the heading would drift by 0.6 rad in 30 s.
    Filter f;
    initialise(&f);
    const Vector3 drift{0.0f, 0.0f, 0.02f};
    // 6000 steps are 30 seconds.
    for (int i = 0; i < 6000; ++i) {
        step(&f, Quaternion::identity, drift);
    }
    const Quaternion e = f.getEstimate();
    EXPECT_LT(degrees(angleBetween(toDevice(e, {0, 1, 0}), {0, 1, 0})), 1.0f);
    // Once the bias holds the false rate, subtracting it leaves nothing to integrate, and the
    // heading stays without constant correction.
    EXPECT_NEAR(f.getBias().z, 0.02f, 0.005f);
}

TEST(OrientationFilter, GaussJordanInverseWithRowExchange) {
    // In the second matrix, subtracting a quarter of the first row from the second leaves 0.25 -
    // 0.25 = 0 as the next pivot, so elimination fails without an exchange. The last one has tiny
    // pivots that are valid and must not be taken for zero.
    const Filter::Block3 cases[] = {
        {{1, 2, 0, 2, 10, 0, 0, 0, 1}},         // exchange at the first step
        {{4, 1, 0, 1, 0.25f, 3, 0, 3, 2}},      // exchange at the second step
        {{2, -1, 0.5f, -1, 3, 0.2f, 0.5f, 0.2f, 1}},
        {{1e-7f, 0, 0, 0, 1e-7f, 0, 0, 0, 1e-7f}},
    };
    for (const Filter::Block3& s : cases) {
        Filter::Block3 si;
        Filter::invert3(s, &si);
        const f32 scale = std::fabs(s.m[0]);
        for (u32 i = 0; i < 3; ++i) {
            for (u32 j = 0; j < 3; ++j) {
                f32 sum = 0.0f;
                for (u32 k = 0; k < 3; ++k) {
                    // Multiplies the inverse by the matrix, both stored row by row. The product
                    // must be the identity.
                    sum += si.m[3 * i + k] * s.m[3 * k + j];
                }
                EXPECT_NEAR(sum, i == j ? 1.0f : 0.0f, 1e-6f) << i << "," << j << " " << scale;
            }
        }
    }
}

TEST(OrientationFilter, NonFiniteEventsAreIgnoredEntirely) {
    Filter f;
    initialise(&f);
    f.setSmoothing(true);
    // Gives estimate, bias and covariance values that an accepted event would change.
    for (int i = 0; i < 20; ++i) {
        step(&f, Quaternion::identity, {0.02f, -0.01f, 0.03f});
    }
    const Filter before = f;
    // One bad component is enough to drop the whole event, even when the others are normal.
    f.accelerometerUpdate({kNaN, 0, 9.81f}, kStep);
    f.gyroscopeUpdate({0, kInf, 0}, kStep);
    f.magnetometerUpdate({0, 20, -kInf}, kStep);
    // A negative infinity would also fail a test for steps of 0 or less, but NaN and positive
    // infinity would not be caught by it.
    for (f32 dt : {kNaN, kInf, -kInf}) {
        f.accelerometerUpdate(kGravity, dt);
        f.gyroscopeUpdate({0.1f, 0, 0}, dt);
        f.magnetometerUpdate(kField, dt);
    }
    EXPECT_TRUE(Fusion(f) == Fusion(before));
    // Unlike a reading that is merely implausible, these must not reach the detectors. A recursive
    // low-pass that takes in one NaN stays NaN.
    EXPECT_TRUE(sameDetectors(f, before));
}

TEST(OrientationFilter, OverflowingUpdatesAreUndone) {
    Filter f;
    initialise(&f);
    f.setSmoothing(true);
    const Fusion before(f);
    // The input is finite and passes a finiteness check, but its square, 1e40, is beyond the float
    // limit of about 3.4e38. The overflow appears only inside the update, so the old state has to
    // be brought back.
    f.gyroscopeUpdate({1e20f, 0, 0}, kStep);
    EXPECT_TRUE(Fusion(f) == before);
    f.accelerometerUpdate({0, 0, 1e19f}, kStep);
    EXPECT_TRUE(Fusion(f) == before);
    // Later events work as before.
    f.gyroscopeUpdate({0, 0, 0.5f}, kStep);
    // Shows that the filter still accepts events, and that no infinity stayed behind in its state.
    EXPECT_FALSE(Fusion(f) == before);
    EXPECT_NEAR(norm(f.getEstimate()), 1.0f, 1e-6f);
}

TEST(OrientationFilter, NegativeOrNaNCutoffKeepsTheOutputBounded) {
    // A cutoff of -3 Hz: alpha would be -0.104 at 0.005 s steps; the output holds.
    Filter f;
    initialise(&f);
    // Both ends of the curve are -3 Hz, so RC is 1 / (2 pi x -3), about -0.0530516 s. The weight
    // dt / (RC + dt) is then negative or huge and would push the output away from the estimate.
    f.setCurve(0, 1, 0, 1, 0, 2, -3.0f, -3.0f);
    const Quaternion held = f.getSmoothed();
    for (int i = 0; i < 50; ++i) {
        f.gyroscopeUpdate({0, 0, 1.0f}, kStep);
    }
    // A step that makes smoothingRC + dt nearly 0 (alpha about -1.1e6).
    f.gyroscopeUpdate({0, 0, 1.0f}, 0.0530516f);
    // Compared with the output from before the 50 steps, so a small drift per step would show as
    // well.
    const Quaternion s = f.getSmoothed();
    EXPECT_NEAR(s.x, held.x, 1e-6f);
    EXPECT_NEAR(s.y, held.y, 1e-6f);
    EXPECT_NEAR(s.z, held.z, 1e-6f);
    EXPECT_NEAR(s.w, held.w, 1e-6f);
    // The steps add up to 50 x 0.005 + 0.053, about 0.30 rad, so the held output is not due to a
    // filter that stood still.
    EXPECT_GT(2.0f * std::acos(f.getEstimate().w), 0.25f); // the estimate turned

    // 0 Hz holds the output too.
    Filter zero;
    initialise(&zero);
    // At 0 Hz the time constant is infinite, which gives new samples no weight.
    zero.setCurve(0, 1, 0, 1, 0, 2, 0.0f, 0.0f);
    const Quaternion start = zero.getSmoothed();
    for (int i = 0; i < 50; ++i) {
        zero.gyroscopeUpdate({0, 0, 1.0f}, kStep);
    }
    EXPECT_NEAR(zero.getSmoothed().z, start.z, 1e-6f);
    EXPECT_NEAR(zero.getSmoothed().w, start.w, 1e-6f);

    // A NaN cutoff follows the estimate.
    Filter nan;
    initialise(&nan);
    // The opposite choice to the negative cutoff: the output follows the estimate and does not
    // freeze.
    nan.setCurve(0, 1, 0, 1, 0, 2, kNaN, kNaN);
    for (int i = 0; i < 50; ++i) {
        nan.gyroscopeUpdate({0, 0, 1.0f}, kStep);
        const Quaternion e = nan.getEstimate(), sm = nan.getSmoothed();
        ASSERT_NEAR(sm.x, e.x, 1e-6f);
        ASSERT_NEAR(sm.y, e.y, 1e-6f);
        ASSERT_NEAR(sm.z, e.z, 1e-6f);
        ASSERT_NEAR(sm.w, e.w, 1e-6f);
    }
}

TEST(OrientationFilter, ResetKeepsTheEstimateAndRestoresDefaults) {
    Filter f;
    initialise(&f);
    f.setSmoothing(true);
    f.setCurve(0.25f, 0.0f, 0.75f, 1.0f, 0.0f, 2.0f, 0.5f, 5.0f);
    // Turns the estimate away from the identity, so that keeping it can be told from setting it
    // back.
    f.gyroscopeUpdate({0, 0, 1.0f}, kStep);
    const Quaternion estimate = f.getEstimate();
    f.reset();
    EXPECT_FALSE(f.isReady());
    EXPECT_EQ(f.getSmoothingRC(), 0.0f);
    // Kept bit for bit: a reset makes the filter collect samples anew, but the last orientation
    // stays readable until it is ready.
    EXPECT_TRUE(sameBits(&estimate, &f.getEstimate(), sizeof(estimate)));
    EXPECT_TRUE(sameQuaternion(estimate, f.getOutput())); // smoothing off
    // A zero covariance belongs to the moment initialisation completes. After a reset it is not
    // zero.
    EXPECT_FALSE(covarianceIsZero(f));
}

} // namespace
} // namespace kelvo
