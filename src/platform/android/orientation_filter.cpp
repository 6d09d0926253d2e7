/*
 * Gyroscope events advance the estimate, its covariance and the smoothed output, while
 * accelerometer and magnetometer events pull the estimate back through measurementUpdate. An
 * accepted event steps its stillness detector, passes the sensor's plausibility tests and then
 * meets checkInit, which swallows events until startFusion has set the first state. After that the
 * fused state changes between saveFusion and keepOrRestore, so a numerical failure leaves the
 * previous state. The detectors tie the sensors together: the filtered gyroscope reading decides
 * whether the accelerometer may correct the bias, and a steady gyroscope or magnetometer lets the
 * heading be held.
 */
#include "platform/android/orientation_filter.h"

#include <cmath>

#ifdef __FAST_MATH__
#error "build without -ffast-math: the filter relies on NaN comparisons and IEEE division by zero"
#endif

namespace kelvo {

namespace {

using Block3 = OrientationFilter::Block3;

constexpr f64 kTwoPi = 6.283185307179586;
constexpr f32 kCurveStep = 0.06666667f; // 1/15
constexpr f32 kGyroscopeVariance = 1e-7f;
constexpr f32 kBiasVariance = 1e-8f;

// Largest distance between a reading and the filtered value before it that still counts as steady,
// in the sensor's own unit.
constexpr f64 kAccelerometerStill = 0.15;
constexpr f64 kGyroscopeStill = 0.035;
constexpr f64 kMagnetometerStill = 0.5;

Block3 zero3() {
    return {{0, 0, 0, 0, 0, 0, 0, 0, 0}};
}

Block3 identity3(f32 s = 1.0f) {
    return {{s, 0, 0, 0, s, 0, 0, 0, s}};
}

// The product is built in a local, so a caller may assign it to one of the operands.
Block3 mul3(const Block3& a, const Block3& b) {
    Block3 r;
    for (u32 i = 0; i < 3; ++i) {
        for (u32 j = 0; j < 3; ++j) {
            r.m[3 * i + j] =
                a.m[3 * i] * b.m[j] + a.m[3 * i + 1] * b.m[3 + j] + a.m[3 * i + 2] * b.m[6 + j];
        }
    }
    return r;
}

Block3 add3(const Block3& a, const Block3& b) {
    Block3 r;
    for (u32 i = 0; i < 9; ++i) {
        r.m[i] = a.m[i] + b.m[i];
    }
    return r;
}

Block3 sub3(const Block3& a, const Block3& b) {
    Block3 r;
    for (u32 i = 0; i < 9; ++i) {
        r.m[i] = a.m[i] - b.m[i];
    }
    return r;
}

Block3 scale3(const Block3& a, f32 s) {
    Block3 r;
    for (u32 i = 0; i < 9; ++i) {
        r.m[i] = a.m[i] * s;
    }
    return r;
}

Block3 transpose3(const Block3& a) {
    return {{a.m[0], a.m[3], a.m[6], a.m[1], a.m[4], a.m[7], a.m[2], a.m[5], a.m[8]}};
}

// [v]x, so that [v]x u = v x u.
Block3 crossMatrix(const Vector3& v) {
    return {{0, -v.z, v.y, v.z, 0, -v.x, -v.y, v.x, 0}};
}

Vector3 apply3(const Block3& a, const Vector3& v) {
    return {a.m[0] * v.x + a.m[1] * v.y + a.m[2] * v.z,
            a.m[3] * v.x + a.m[4] * v.y + a.m[5] * v.z,
            a.m[6] * v.x + a.m[7] * v.y + a.m[8] * v.z};
}

// M(q) v: the world vector v in device coordinates.
Vector3 worldToDevice(const Quaternion& q, const Vector3& v) {
    // Taking elements 0, 4 and 8 for x, not 0, 1 and 2, selects world to device; the other order
    // would apply the inverse rotation.
    Matrix4 r;
    quatToMatrix4(q, &r);
    return {r[0] * v.x + r[4] * v.y + r[8] * v.z, r[1] * v.x + r[5] * v.y + r[9] * v.z,
            r[2] * v.x + r[6] * v.y + r[10] * v.z};
}

f32 length(const Vector3& v) {
    return std::sqrt(vec3LengthSquared(v));
}

bool finite(const Vector3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

bool finite(const Quaternion& q) {
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

bool finite(const Block3& b) {
    for (f32 e : b.m) {
        if (!std::isfinite(e)) {
            return false;
        }
    }
    return true;
}

bool finite(const OrientationFilter::Covariance& p) {
    return finite(p.aa) && finite(p.ab) && finite(p.ba) && finite(p.bb);
}

// A step that is not greater than 0 (NaN included) or not finite is ignored, and so is an
// event with a non-finite value.
bool acceptEvent(const Vector3& v, f32 dt) {
    return dt > 0.0f && std::isfinite(dt) && finite(v);
}

bool varianceBlockValid(const Block3& b) {
    for (u32 i = 0; i < 3; ++i) {
        // Written as a negated >= so that a NaN on the diagonal, which fails any comparison, is
        // rejected too. The symmetry test below does the same with <=, and its tolerance is
        // absolute, not relative to the elements.
        if (!(b.m[4 * i] >= 0.0f)) {
            return false;
        }
        for (u32 j = i + 1; j < 3; ++j) {
            if (!(std::fabs(b.m[3 * i + j] - b.m[3 * j + i]) <= 1e-10f)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

// reset leaves the estimates, the covariance and the detectors alone, so their first values are
// set here. Until startFusion runs, getOutput gives the all-zero quaternion, which is not a
// rotation.
OrientationFilter::OrientationFilter()
    : m_estimate{0.0f, 0.0f, 0.0f, 0.0f},
      m_smoothed{0.0f, 0.0f, 0.0f, 0.0f},
      m_bias{0.0f, 0.0f, 0.0f},
      m_covariance{zero3(), zero3(), zero3(), zero3()},
      m_processNoise{zero3(), zero3(), zero3(), zero3()},
      m_phiAA(zero3()),
      m_phiAB(zero3()),
      m_gravityReference{0.0f, 0.0f, 1.0f},
      m_magneticReference{0.0f, 1.0f, 0.0f},
      m_heldReference{0.0f, 0.0f, 0.0f} {
    for (StillnessDetector& d : m_detectors) {
        d.primed = 0;
        d.updates = 0;
        d.still = 0;
        d.stillRun = 0;
        // A 1 Hz cutoff as a time constant: 1 / (2 pi) is about 0.159 s, so a step of 0.01 s gives
        // alpha = 0.01 / 0.169, about 0.059, in stepDetector.
        d.rc = 1.0 / kTwoPi;
        d.filtered[0] = 0.0;
        d.filtered[1] = 0.0;
        d.filtered[2] = 0.0;
    }
    reset();
}

// Clearing the state and the counts makes checkInit collect 64 gyroscope samples again before any
// correction or prediction happens. Meanwhile getOutput keeps giving the last estimate.
void OrientationFilter::reset() {
    m_initState = 0;
    m_gyroRate = 0.0f;
    m_accelerometerSum = {0.0f, 0.0f, 0.0f};
    m_magnetometerSum = {0.0f, 0.0f, 0.0f};
    m_accelerometerCount = 0;
    m_magnetometerCount = 0;
    m_gyroscopeCount = 0;
    m_stableLatched = 0;
    m_smoothing = 0;
    m_inMin = 0.0f;
    m_inMax = 0.0f;
    // Equal limits make the cutoff 1e9 Hz whatever the curve gives, so the time constant is about
    // 1.6e-10 s and the smoothed output practically follows the estimate.
    m_outMin = 1e9f;
    m_outMax = 1e9f;
    m_p1x = 0.0f;
    m_p1y = 1.0f;
    m_p2x = 0.0f;
    m_p2y = 1.0f;
    for (f32& x : m_xTable) {
        x = 0.0f;
    }
    m_smoothingRC = 0.0f;
    m_lastGyroMagnitude = 0.0f;
}

void OrientationFilter::setCurve(f32 p1x, f32 p1y, f32 p2x, f32 p2y, f32 inMin, f32 inMax,
                                 f32 outMin, f32 outMax) {
    m_p1x = p1x;
    m_p1y = p1y;
    m_p2x = p2x;
    m_p2y = p2y;
    m_inMin = inMin;
    m_inMax = inMax;
    m_outMin = outMin;
    m_outMax = outMax;
    // The table has to be rebuilt before updateSmoothingRC, which searches it. Calling that with
    // the last known speed puts the new curve into effect without waiting for a gyroscope sample.
    for (u32 k = 0; k < 16; ++k) {
        m_xTable[k] = curveX(static_cast<f32>(k) * kCurveStep);
    }
    updateSmoothingRC(m_lastGyroMagnitude);
}

// The cubic Bezier polynomial with end points 0 and 1 multiplied out. With p1x = 0.25 and p2x =
// 0.75, u = 0.5 gives -0.0625 + 0.1875 + 0.375 = 0.5.
f32 OrientationFilter::curveX(f32 u) const {
    return (1.0f + 3.0f * m_p1x - 3.0f * m_p2x) * u * u * u + (3.0f * m_p2x - 6.0f * m_p1x) * u * u +
           3.0f * m_p1x * u;
}

f32 OrientationFilter::curveY(f32 u) const {
    return (1.0f + 3.0f * m_p1y - 3.0f * m_p2y) * u * u * u + (3.0f * m_p2y - 6.0f * m_p1y) * u * u +
           3.0f * m_p1y * u;
}

// Solves curveX(u) = t, first by table and then by halving, and takes the cutoff from curveY(u).
// With control points (1/3, 1/3) and (2/3, 2/3), input range 0 to 2 and output range 1 to 5, a
// speed of 1 gives t = 0.5, the interval 7/15 to 8/15, u = 0.5, a cutoff of 3 Hz and a time
// constant of about 0.053 s.
void OrientationFilter::updateSmoothingRC(f32 angularSpeed) {
    // inMax == inMin (the defaults) makes t infinite or NaN: the clamp below settles it.
    f32 t = (angularSpeed - m_inMin) / (m_inMax - m_inMin);
    // The negated comparison sends NaN to 0. With both limits 0, a speed of 0 gives 0 / 0 and so t
    // = 0, while a speed of 2 gives infinity and so t = 1.
    if (!(t > 0.0f)) {
        t = 0.0f;
    } else if (!(t < 1.0f)) {
        t = 1.0f;
    }
    f32 lo = 0.0f;
    f32 hi = kCurveStep;
    // Stops at the first sample above t. If there is none, as can happen at t = 1, the interval
    // starts at about u = 1 and reaches one step past the end of the curve.
    for (u32 k = 1; k < 16; ++k) {
        if (m_xTable[k] > t) {
            break;
        }
        lo += kCurveStep;
        hi += kCurveStep;
    }
    f32 u = lo;
    // Ten halvings narrow the interval from 1/15 to about 6.5e-5, which bounds the work per
    // gyroscope sample even when the tolerance is not met.
    for (u32 i = 0; i < 10; ++i) {
        u = lo + (hi - lo) * 0.5f;
        const f32 f = curveX(u) - t;
        if (f > 0.0f) {
            hi = u;
        } else {
            lo = u;
        }
        if (std::fabs(f) <= 1e-6f) {
            break;
        }
    }
    const f32 cutoff = m_outMin + (m_outMax - m_outMin) * curveY(u);
    // A cutoff of 0 gives an infinite time constant, which predict turns into alpha = 0: the
    // smoothed output then stands still.
    m_smoothingRC = 1.0f / (cutoff * 6.2831855f);
}

// Runs before the plausibility tests and before checkInit, so the detectors also follow readings
// that the fusion itself does not use.
void OrientationFilter::stepDetector(Sensor kind, const Vector3& v, f32 dt, f64 threshold) {
    StillnessDetector& d = m_detectors[kind];
    const f64 value[3] = {v.x, v.y, v.z};
    if (!d.primed) {
        // The first reading only primes the filter: there is nothing to compare it with.
        for (u32 i = 0; i < 3; ++i) {
            d.filtered[i] = value[i];
        }
        d.primed = 1;
        return;
    }
    const f64 alpha = static_cast<f64>(dt) / (static_cast<f64>(dt) + d.rc);
    f64 distanceSquared = 0.0;
    for (u32 i = 0; i < 3; ++i) {
        // The distance is taken from the value before this reading is blended in; measured
        // afterwards it would be smaller by the factor 1 - alpha.
        const f64 previous = d.filtered[i];
        d.filtered[i] = alpha * value[i] + (1.0 - alpha) * previous;
        distanceSquared += (value[i] - previous) * (value[i] - previous);
    }
    d.updates += 1;
    d.still = std::sqrt(distanceSquared) < threshold ? 1 : 0;
    // One unsteady reading sets the run back to 0, so the heading hold has to wait for a new run
    // from that sensor.
    d.stillRun = d.still ? d.stillRun + 1 : 0;
}

// The event that completes the initialisation also gets false: it is already part of the averages
// and must not be applied a second time as a measurement.
bool OrientationFilter::checkInit(Sensor kind, const Vector3& v, f32 dt) {
    if (m_initState == kReady) {
        return true;
    }
    if (kind == Accelerometer) {
        // Normalising first gives each reading the same weight in the average, whatever its
        // strength.
        Vector3 unit = v;
        vec3Normalize(&unit);
        m_accelerometerSum = vec3Add(m_accelerometerSum, unit);
        ++m_accelerometerCount;
        m_initState |= kAccelerometerSeen;
    } else if (kind == Magnetometer) {
        Vector3 unit = v;
        vec3Normalize(&unit);
        m_magnetometerSum = vec3Add(m_magnetometerSum, unit);
        ++m_magnetometerCount;
        m_initState |= kMagnetometerSeen;
    } else {
        // The latest step wins; startFusion scales the process noise with it.
        m_gyroRate = dt;
        ++m_gyroscopeCount;
        if (m_gyroscopeCount == 64) {
            m_initState |= kGyroscopeCalibrated;
        }
    }
    if (m_initState != kReady) {
        return false;
    }

    // The averages are not renormalised.
    const Vector3 up = vec3Scale(m_accelerometerSum, 1.0f / static_cast<f32>(m_accelerometerCount));
    const Vector3 field = vec3Scale(m_magnetometerSum, 1.0f / static_cast<f32>(m_magnetometerCount));
    // A field parallel to up gives a zero east; the quaternion below stays finite.
    Vector3 east = vec3Cross(field, up);
    vec3Normalize(&east);
    // Building north from up and east removes the dip of the field. For a device lying flat and
    // facing north, up (0, 0, 1) and field (0, 0.5, -0.8) give east (1, 0, 0), north (0, 1, 0) and
    // q = (0, 0, 0, 1).
    const Vector3 north = vec3Cross(up, east);
    const Vector3& H = east;
    const Vector3& N = north;
    const Vector3& A = up;
    Quaternion q;
    // East, north and up are the rows of the device-to-world rotation. Its diagonal gives the size
    // of each component and the differences across it give the signs relative to a w that is not
    // negative. fmax keeps a radicand that rounding pushed below 0 from becoming NaN.
    q.x = std::copysign(std::sqrt(std::fmax(0.0f, H.x - N.y - A.z + 1.0f) * 0.25f), A.y - N.z);
    q.y = std::copysign(std::sqrt(std::fmax(0.0f, -H.x + N.y - A.z + 1.0f) * 0.25f), H.z - A.x);
    q.z = std::copysign(std::sqrt(std::fmax(0.0f, -H.x - N.y + A.z + 1.0f) * 0.25f), N.x - H.y);
    q.w = std::sqrt(std::fmax(0.0f, H.x + N.y + A.z + 1.0f) * 0.25f);
    // The four radicands sum to 4, so q is never zero; when the averaged up is shorter than
    // 1 (the device moved while initialising) q is not of unit length until normalised.
    quatNormalize(&q);
    startFusion(q, m_gyroRate);
    return false;
}

// The smoothed output starts at the estimate so that it does not blend in from the zero
// quaternion. A zero covariance treats the start as exact: corrections have no gain until predict
// has added process noise.
void OrientationFilter::startFusion(const Quaternion& q, f32 dt) {
    m_estimate = q;
    m_smoothed = q;
    m_bias = {0.0f, 0.0f, 0.0f};
    m_covariance = {zero3(), zero3(), zero3(), zero3()};
    const f32 dt2 = dt * dt;
    const f32 dt3 = dt2 * dt;
    // The literals here and in the next line are kBiasVariance / 3 and kBiasVariance / 2, so they
    // must change with that constant. A step of 0.005 s gives about 5e-10 for aa, -1.25e-13 for ab
    // and 5e-11 for bb. These stay fixed until the next startFusion, although predict uses the
    // step of each event.
    m_processNoise.aa = identity3(kGyroscopeVariance * dt + 3.3333e-9f * dt3);
    m_processNoise.ab = identity3(-(5e-9f * dt2));
    m_processNoise.ba = m_processNoise.ab;
    m_processNoise.bb = identity3(kBiasVariance * dt);
}

OrientationFilter::FusionState OrientationFilter::saveFusion() const {
    return {m_estimate, m_smoothed, m_bias, m_covariance};
}

// The four parts go back together, because a covariance belongs to the estimate it was computed
// with. Detectors, the smoothing time constant and the stability latch are not part of the saved
// state and keep their new values.
void OrientationFilter::keepOrRestore(const FusionState& saved) {
    const f32 norm = std::sqrt(m_estimate.x * m_estimate.x + m_estimate.y * m_estimate.y +
                               m_estimate.z * m_estimate.z + m_estimate.w * m_estimate.w);
    const bool sound = finite(m_estimate) && finite(m_smoothed) && finite(m_bias) &&
                       finite(m_covariance) && std::fabs(norm - 1.0f) <= 1e-3f;
    if (!sound) {
        m_estimate = saved.estimate;
        m_smoothed = saved.smoothed;
        m_bias = saved.bias;
        m_covariance = saved.covariance;
    }
}

void OrientationFilter::gyroscopeUpdate(const Vector3& omega, f32 dt) {
    if (!acceptEvent(omega, dt)) {
        return;
    }
    stepDetector(Gyroscope, omega, dt, kGyroscopeStill);
    if (!checkInit(Gyroscope, omega, dt)) {
        return;
    }
    // The speed comes from the raw reading, bias included. The time constant has to be updated
    // before predict, which uses it for the low-pass.
    m_lastGyroMagnitude = length(omega);
    updateSmoothingRC(m_lastGyroMagnitude);
    const FusionState saved = saveFusion();
    predict(omega, dt);
    keepOrRestore(saved);
}

void OrientationFilter::predict(const Vector3& omega, f32 dt) {
    const Vector3 w = vec3Sub(omega, m_bias);
    const f32 n = length(w);
    // The terms below divide by n. Without rotation the estimate stays as it is, and no process
    // noise is added in this step.
    if (n == 0.0f) {
        return;
    }
    const f32 theta = n * dt;
    const f32 k0 = (1.0f - std::cos(theta)) / (n * n);
    const f32 k1 = std::sin(theta);
    const f32 k2 = std::cos(theta * 0.5f);
    const Vector3 psi = vec3Scale(w, std::sin(theta * 0.5f) / n);

    const Block3 W = crossMatrix(w);
    const Block3 W2 = mul3(W, W);
    // The closed form of the transition for a rate that is constant over the step. For w = (0, 0,
    // 1) and dt = 0.01 the first row of m_phiAA is about (0.99995, 0.01, 0), and m_phiAB is close
    // to -dt times the identity.
    m_phiAA = add3(sub3(identity3(), scale3(W, k1 / n)), scale3(W2, k0));
    m_phiAB = sub3(sub3(scale3(W, k0), identity3(dt)), scale3(W2, (theta - k1) / (n * n * n)));

    // q <- q (x) (psi, k2): the increment on the right.
    const Quaternion q = m_estimate;
    Quaternion r;
    r.x = k2 * q.x + q.w * psi.x + (q.y * psi.z - q.z * psi.y);
    r.y = k2 * q.y + q.w * psi.y + (q.z * psi.x - q.x * psi.z);
    r.z = k2 * q.z + q.w * psi.z + (q.x * psi.y - q.y * psi.x);
    r.w = k2 * q.w - (q.x * psi.x + q.y * psi.y + q.z * psi.z);
    // q and -q are the same rotation, so the flip keeps w from being negative without turning
    // anything.
    if (r.w < 0.0f) {
        r = {-r.x, -r.y, -r.z, -r.w};
    }
    m_estimate = r;

    // P <- Phi P Phi^T + GQG^T with Phi = [[PhiAA, PhiAB], [0, I]].
    Covariance& P = m_covariance;
    const Block3 topLeft = add3(mul3(m_phiAA, P.aa), mul3(m_phiAB, P.ba));
    const Block3 topRight = add3(mul3(m_phiAA, P.ab), mul3(m_phiAB, P.bb));
    const Block3 aa = add3(mul3(topLeft, transpose3(m_phiAA)), mul3(topRight, transpose3(m_phiAB)));
    const Block3 ba = add3(mul3(P.ba, transpose3(m_phiAA)), mul3(P.bb, transpose3(m_phiAB)));
    // P is written from here on, after the products that need its old blocks are done.
    P.aa = add3(aa, m_processNoise.aa);
    P.ab = add3(topRight, m_processNoise.ab);
    P.ba = add3(ba, m_processNoise.ba);
    P.bb = add3(P.bb, m_processNoise.bb);
    checkCovariance();

    // Low-pass. The cutoff comes from script numbers and may be negative, infinite or NaN:
    // alpha is held in [0, 1], NaN following the estimate.
    f32 alpha = dt / (m_smoothingRC + dt);
    // NaN must be tested first because it fails both range comparisons. A time constant of 0.053 s
    // with dt = 0.005 gives alpha of about 0.086.
    if (alpha != alpha) {
        alpha = 1.0f;
    } else if (alpha < 0.0f) {
        alpha = 0.0f;
    } else if (alpha > 1.0f) {
        alpha = 1.0f;
    }
    Quaternion s = m_smoothed;
    const Quaternion& e = m_estimate;
    // The estimate may have changed sign since the last step. Blending opposite signs would
    // cancel: with alpha = 0.5 and s = -e the sum would be zero.
    if (e.x * s.x + e.y * s.y + e.z * s.z + e.w * s.w < 0.0f) {
        s = {-s.x, -s.y, -s.z, -s.w};
    }
    const f32 keep = 1.0f - alpha;
    Quaternion smoothed{alpha * e.x + keep * s.x, alpha * e.y + keep * s.y,
                        alpha * e.z + keep * s.z, alpha * e.w + keep * s.w};
    // A weighted sum of two different unit quaternions is shorter than 1.
    quatNormalize(&smoothed);
    m_smoothed = smoothed;
}

// A zero pivot is not tested for and gives infinite or NaN elements. measurementUpdate adds sigma
// squared to the diagonal beforehand, and keepOrRestore takes back a state that such values reach.
void OrientationFilter::invert3(const Block3& s, Block3* out) {
    Block3 a = s;
    Block3 inv = identity3();
    for (u32 i = 0; i < 3; ++i) {
        const f32 diagonal = std::fabs(a.m[4 * i]);
        u32 pivotRow = i;
        for (u32 j = i + 1; j < 3; ++j) {
            if (std::fabs(a.m[3 * j + i]) > diagonal) {
                // The comparison stays with the original diagonal and not with the largest element
                // so far: column values 1, 5, 3 choose the row with 3.
                pivotRow = j;
            }
        }
        if (pivotRow != i) {
            // Whole rows of both matrices, so that the result stays the inverse.
            for (u32 c = 0; c < 3; ++c) {
                const f32 t = a.m[3 * i + c];
                a.m[3 * i + c] = a.m[3 * pivotRow + c];
                a.m[3 * pivotRow + c] = t;
                const f32 u = inv.m[3 * i + c];
                inv.m[3 * i + c] = inv.m[3 * pivotRow + c];
                inv.m[3 * pivotRow + c] = u;
            }
        }
        // Copied because the loop overwrites the diagonal element while later columns still need
        // it; factor below is copied for the same reason.
        const f32 pivot = a.m[4 * i];
        for (u32 c = 0; c < 3; ++c) {
            a.m[3 * i + c] /= pivot;
            inv.m[3 * i + c] /= pivot;
        }
        for (u32 r = 0; r < 3; ++r) {
            if (r == i) {
                continue;
            }
            const f32 factor = a.m[3 * r + i];
            for (u32 c = 0; c < 3; ++c) {
                a.m[3 * r + c] -= factor * a.m[3 * i + c];
                inv.m[3 * r + c] -= factor * inv.m[3 * i + c];
            }
        }
    }
    *out = inv;
}

// One Kalman correction from a direction z in device coordinates whose world direction is
// reference. The direction does not depend on the bias, so just the attitude blocks enter S, and
// the bias is corrected through its correlation with the attitude in P.ba.
void OrientationFilter::measurementUpdate(const Vector3& z, const Vector3& reference, f32 sigma,
                                          bool correctBias) {
    Covariance& P = m_covariance;
    const Vector3 predicted = worldToDevice(m_estimate, reference);
    const Block3 L = crossMatrix(predicted);
    const Block3 Lt = transpose3(L);

    // A cross-product matrix is singular, since rotation about the direction itself cannot be
    // observed. The added sigma squared is what makes S invertible.
    const Block3 S = add3(mul3(mul3(L, P.aa), Lt), identity3(sigma * sigma));
    Block3 Si;
    invert3(S, &Si);
    const Block3 Ka = mul3(mul3(P.aa, Lt), Si);
    const Block3 Kb = mul3(mul3(P.ba, Lt), Si);

    P.aa = sub3(P.aa, mul3(mul3(Ka, L), P.aa));
    // P.bb needs P.ab from before this correction, so it has to be updated ahead of P.ab.
    P.bb = sub3(P.bb, mul3(mul3(Kb, L), P.ab));
    P.ab = sub3(P.ab, mul3(mul3(Ka, L), P.ab));
    // Copying the transpose keeps the two off-diagonal blocks from drifting apart through
    // rounding.
    P.ba = transpose3(P.ab);

    const Vector3 e = vec3Sub(z, predicted);
    // A rotation vector enters a quaternion as half its angle.
    const Vector3 da = vec3Scale(apply3(Ka, e), 0.5f);
    const Vector3 db = apply3(Kb, e);

    // q <- q + F(q) (da / 2).
    const Quaternion q = m_estimate;
    Quaternion r{q.x + (q.w * da.x - q.z * da.y + q.y * da.z),
                 q.y + (q.z * da.x + q.w * da.y - q.x * da.z),
                 q.z + (-q.y * da.x + q.x * da.y + q.w * da.z),
                 q.w + (-q.x * da.x - q.y * da.y - q.z * da.z)};
    if (r.w < 0.0f) {
        r = {-r.x, -r.y, -r.z, -r.w};
    }
    // The first-order step lengthens q: a da of length 0.1 gives about 1.005.
    quatNormalize(&r);
    m_estimate = r;

    // The flag withholds just the change of the bias; the covariance blocks were updated above
    // either way.
    if (correctBias) {
        m_bias = vec3Add(m_bias, db);
    }
    checkCovariance();
}

// After a negative, NaN or asymmetric variance block the whole covariance restarts from zero. The
// estimate is kept, and corrections regain weight as predict adds process noise.
void OrientationFilter::checkCovariance() {
    if (varianceBlockValid(m_covariance.aa) && varianceBlockValid(m_covariance.bb)) {
        return;
    }
    m_covariance = {zero3(), zero3(), zero3(), zero3()};
}

void OrientationFilter::accelerometerUpdate(const Vector3& a, f32 dt) {
    if (!acceptEvent(a, dt)) {
        return;
    }
    stepDetector(Accelerometer, a, dt, kAccelerometerStill);
    const f32 magnitudeSquared = vec3LengthSquared(a);
    // The limit is 0.981 squared, compared with the squared length to avoid a root.
    if (magnitudeSquared < 0.96236104f) {
        return; // free fall
    }
    if (!checkInit(Accelerometer, a, dt)) {
        return;
    }
    const f32 magnitude = std::sqrt(magnitudeSquared);
    const f32 l = 1.0f / magnitude;
    const f64* g = m_detectors[Gyroscope].filtered;
    const f64 gyroFiltered = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    // The bias is corrected near rest only. The first limit is 1.05 times 9.80665, so a reading of
    // 11 m/s^2 still corrects the attitude but leaves the bias alone.
    const bool correctBias = magnitude < 10.296982f && gyroFiltered < 0.1;
    const FusionState saved = saveFusion();
    // The noise is divided by the same length as the reading: 0.05 m/s^2 at 9.81 becomes about
    // 0.0051 for the unit vector.
    measurementUpdate(vec3Scale(a, l), m_gravityReference, 0.05f * l, correctBias);
    keepOrRestore(saved);
}

void OrientationFilter::magnetometerUpdate(const Vector3& m, f32 dt) {
    if (!acceptEvent(m, dt)) {
        return;
    }
    stepDetector(Magnetometer, m, dt, kMagnetometerStill);
    const f32 magnitudeSquared = vec3LengthSquared(m);
    // Squared limits: strengths below 10 or above 1e9 microtesla are dropped.
    if (magnitudeSquared > 1e18f || magnitudeSquared < 100.0f) {
        return; // not a plausible field
    }
    if (!checkInit(Magnetometer, m, dt)) {
        return;
    }
    const Quaternion output = getOutput();
    const Vector3 up = worldToDevice(output, m_gravityReference);
    const Vector3 east = vec3Cross(m, up);
    // m is not normalised, so the limit depends on its strength: at 50 microtesla it is reached
    // when the sine of the angle to up falls below about 2e-5.
    if (vec3LengthSquared(east) < 1.0000001e-6f) {
        return; // parallel to gravity
    }
    const StillnessDetector& gyro = m_detectors[Gyroscope];
    const StillnessDetector& mag = m_detectors[Magnetometer];
    // Either sensor is enough, given at least 11 filtered readings and 4 steady ones in a row.
    const bool stable = (gyro.still && gyro.updates > 10 && gyro.stillRun > 3) ||
                        (mag.still && mag.updates > 10 && mag.stillRun > 3);
    // On a change of stability, north as the current output sees it is stored in device
    // coordinates. reset clears the latch, so the first stable update captures a direction before
    // it is used.
    if ((stable ? 1 : 0) != m_stableLatched) {
        m_stableLatched = stable ? 1 : 0;
        m_heldReference = worldToDevice(output, m_magneticReference);
        vec3Normalize(&m_heldReference);
    }
    if (!stable) {
        return; // the measured direction only served the tests above
    }
    const FusionState saved = saveFusion();
    // While the device is steady, the held north should not move in device coordinates, so a
    // difference is treated as gyroscope drift and corrects the bias as well. The small sigma
    // gives this hold a strong pull.
    measurementUpdate(m_heldReference, m_magneticReference, 0.0005f, true);
    keepOrRestore(saved);
}

} // namespace kelvo
