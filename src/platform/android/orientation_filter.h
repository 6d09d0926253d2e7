#pragma once
// Head-orientation fusion of gyroscope, accelerometer and magnetometer: an extended Kalman
// filter over the orientation and the gyroscope bias (six error components: three of
// attitude, three of bias), with stillness detectors that gate bias correction and a
// heading hold, and an adaptive low-pass output whose cutoff follows the angular speed
// through a Bezier curve that story scripts choose.
//
// Units: m/s^2, rad/s, microtesla, seconds. World frame: z up, y north. M(q), the
// transpose of quatToMatrix4(q), maps world vectors into device coordinates.
//
// The filter has no lock of its own: the sensor device calls every operation under its
// sample lock, updates from the sensor thread, output, smoothing and curve from the render
// thread.
//
// Rejections are silent (free fall, implausible fields, a field parallel to gravity, steps
// that are not positive): at the sensor event rate they are normal operation. Events with a
// non-finite value are ignored entirely, and an update whose arithmetic overflows is undone.

#include "engine/core/math.h"
#include "engine/core/types.h"

namespace kelvo {

class OrientationFilter {
public:
    // 3x3 matrix, row-major.
    struct Block3 {
        f32 m[9];
    };

    // The 6x6 covariance as four 3x3 blocks (attitude a, bias b).
    struct Covariance {
        Block3 aa;
        Block3 ab;
        Block3 ba;
        Block3 bb;
    };

    // Decides whether one sensor's readings are steady: a 1 Hz first-order low-pass in f64,
    // and the distance of each reading from the filtered value before it.
    struct StillnessDetector {
        u8 primed;       // the first reading has been taken as the filtered value
        u32 updates;     // readings filtered after the first
        u8 still;        // the last reading was within the threshold
        u32 stillRun;    // consecutive still readings
        f64 rc;          // low-pass time constant, seconds
        f64 filtered[3]; // low-passed reading
    };

    enum Sensor : u32 { Accelerometer = 0, Gyroscope = 1, Magnetometer = 2 };

    OrientationFilter();

    // Back to collecting initialisation data, with the smoothing switch and curve at their
    // defaults. Estimate, covariance and detectors are kept.
    void reset();
    // True once 64 gyroscope samples and at least one accelerometer and one field sample
    // have been seen.
    bool isReady() const { return m_initState == kReady; }
    // The smoothed quaternion when smoothing is on, else the estimate.
    Quaternion getOutput() const { return m_smoothing ? m_smoothed : m_estimate; }
    void setSmoothing(bool enabled) { m_smoothing = enabled ? 1 : 0; }
    // The smoothing curve: a cubic Bezier from (0, 0) to (1, 1) with control points P1 and
    // P2 maps the angular speed, scaled from [inMin, inMax] to [0, 1], to a cutoff between
    // outMin and outMax Hz.
    void setCurve(f32 p1x, f32 p1y, f32 p2x, f32 p2y, f32 inMin, f32 inMax, f32 outMin,
                  f32 outMax);

    // One event each; dt is the time since the previous event of the same sensor.
    void accelerometerUpdate(const Vector3& a, f32 dt);
    void gyroscopeUpdate(const Vector3& omega, f32 dt);
    void magnetometerUpdate(const Vector3& m, f32 dt);

    const Quaternion& getEstimate() const { return m_estimate; }
    const Quaternion& getSmoothed() const { return m_smoothed; }
    const Vector3& getBias() const { return m_bias; }
    const Covariance& getCovariance() const { return m_covariance; }
    const StillnessDetector& getDetector(Sensor sensor) const { return m_detectors[sensor]; }
    f32 getSmoothingRC() const { return m_smoothingRC; }

    // Gauss-Jordan inverse of a 3x3 matrix; a row is exchanged with the last later row
    // whose element in the pivot column is larger in magnitude than the pivot.
    static void invert3(const Block3& s, Block3* out);

private:
    static constexpr u32 kAccelerometerSeen = 1;
    static constexpr u32 kMagnetometerSeen = 2;
    static constexpr u32 kGyroscopeCalibrated = 4;
    static constexpr u32 kReady = 7;

    // Collects initialisation data; true when the filter was already ready.
    bool checkInit(Sensor kind, const Vector3& v, f32 dt);
    void startFusion(const Quaternion& q, f32 dt);
    void predict(const Vector3& omega, f32 dt);
    void measurementUpdate(const Vector3& z, const Vector3& reference, f32 sigma,
                           bool correctBias);
    void checkCovariance();
    void updateSmoothingRC(f32 angularSpeed);
    f32 curveX(f32 u) const;
    f32 curveY(f32 u) const;
    void stepDetector(Sensor kind, const Vector3& v, f32 dt, f64 threshold);

    struct FusionState {
        Quaternion estimate;
        Quaternion smoothed;
        Vector3 bias;
        Covariance covariance;
    };
    FusionState saveFusion() const;
    // Puts the saved state back when the update left a non-finite value or an estimate
    // that is no longer of unit length.
    void keepOrRestore(const FusionState& saved);

    Quaternion m_estimate;      // unit length with w >= 0 once ready
    Quaternion m_smoothed;      // low-pass output
    Vector3 m_bias;             // gyroscope bias, rad/s
    Covariance m_covariance;
    Covariance m_processNoise;  // G Q G^T, each block a multiple of the identity
    Block3 m_phiAA;             // transition, attitude-attitude
    Block3 m_phiAB;             // transition, attitude-bias (bias-attitude is 0, bias-bias I)
    Vector3 m_gravityReference; // world up
    Vector3 m_magneticReference; // world north
    u32 m_initState;            // kAccelerometerSeen | kMagnetometerSeen | kGyroscopeCalibrated
    f32 m_gyroRate;             // step of the last gyroscope sample while initialising
    Vector3 m_accelerometerSum; // unit accelerations while initialising
    Vector3 m_magnetometerSum;  // unit fields while initialising
    u64 m_accelerometerCount;
    u64 m_magnetometerCount;
    u64 m_gyroscopeCount;
    u8 m_stableLatched;         // stability seen by the previous magnetometer update
    u8 m_smoothing;             // output the smoothed quaternion
    f32 m_inMin;
    f32 m_inMax;
    f32 m_outMin;
    f32 m_outMax;
    f32 m_p1x;
    f32 m_p1y;
    f32 m_p2x;
    f32 m_p2y;
    f32 m_xTable[16];           // the curve's x at u = k/15
    f32 m_smoothingRC;          // low-pass time constant, seconds
    Vector3 m_heldReference;    // device-frame north captured when stability began
    StillnessDetector m_detectors[3];
    f32 m_lastGyroMagnitude;    // |omega| of the last gyroscope sample once ready
};

} // namespace kelvo
