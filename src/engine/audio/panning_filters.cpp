/*
 * Turns a voice's position relative to the listener into a gain and a direction, and applies them
 * to its samples one mix block at a time. update() computes target values from the geometry and
 * the parameters; process() ramps from the previous targets to the new ones, so that a change is
 * spread over a block instead of jumping. Both take m_mutex, so the targets cannot change in the
 * middle of a block. The 2-D filter writes 16-bit stereo to its output, while the 3-D filter
 * leaves its output pointer unused and passes four-channel frames to BFormatStage::decode().
 */
#include "engine/audio/panning_filters.h"

#include <cmath>

namespace kelvo {

namespace {

constexpr f32 kFltMax = 3.4028235e38f;
#define CURVE_NAMES {"Curve Type None", "Curve Type Linear"}

f32 dot(const Vector3& a, const Vector3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Both Param enums have kAngleMin and kAngleMax at 6 and 7, so one test serves both filters. These
// two values are degrees for the caller but radians in m_values, the unit update() compares with;
// moving them in either enum would break the conversion.
bool isAngle(u32 index) { return index == 6 || index == 7; }

// The limits are symmetric around zero: 40000 gives 32767, and -32768 gives -32767.
i32 saturate16(f32 v) {
    i32 s = static_cast<i32>(v); // toward zero
    return s > 32767 ? 32767 : (s < -32767 ? -32767 : s);
}

} // namespace

// Entries follow the order of the Param enum, since one index selects both the entry here and the
// value in m_values. The extra last entry answers an index that is out of range.
const EffectParamInfo PanningRolloffFilter2D::kParams[kParamCount + 1] = {
    {"Pan Position Enable", 0.0f, 1.0f, kParamBoolean, {}},
    {"Distance Min", 0.0f, kFltMax, kParamFloat, {}},
    {"Distance Max", 0.0f, kFltMax, kParamFloat, {}},
    {"Scalar at Max Distance", 0.0f, 1.0f, kParamFloat, {}},
    {"Scalar at Min Distance", 0.0f, 1.0f, kParamFloat, {}},
    {"Distance Rolloff Curve", 0.0f, 1.0f, kParamEnum, CURVE_NAMES},
    {"Angle Min", 0.0f, 180.0f, kParamFloat, {}},
    {"Angle Max", 0.0f, 180.0f, kParamFloat, {}},
    {"Scalar at Max Angle", 0.0f, 1.0f, kParamFloat, {}},
    {"Scalar at Min Angle", 0.0f, 1.0f, kParamFloat, {}},
    {"Angular Rolloff Curve", 0.0f, 1.0f, kParamEnum, CURVE_NAMES},
    kInvalidEffectParam,
};

// The min scalars come before the max scalars here, the reverse of the 2-D table, so indexes 3, 4,
// 8 and 9 mean different things in the two filters.
const EffectParamInfo DirectionalFilter3D::kParams[kParamCount + 1] = {
    {"Pan Position Enable", 0.0f, 1.0f, kParamBoolean, {}},
    {"Distance Min", 0.0f, kFltMax, kParamFloat, {}},
    {"Distance Max", 0.0f, kFltMax, kParamFloat, {}},
    {"Scalar at Min Distance", 0.0f, 1.0f, kParamFloat, {}},
    {"Scalar at Max Distance", 0.0f, 1.0f, kParamFloat, {}},
    {"Distance Rolloff Curve", 0.0f, 1.0f, kParamEnum, CURVE_NAMES},
    {"Angle Min", 0.0f, 180.0f, kParamFloat, {}},
    {"Angle Max", 0.0f, 180.0f, kParamFloat, {}},
    {"Scalar at Min Angle", 0.0f, 1.0f, kParamFloat, {}},
    {"Scalar at Max Angle", 0.0f, 1.0f, kParamFloat, {}},
    {"Angular Rolloff Curve", 0.0f, 1.0f, kParamEnum, CURVE_NAMES},
    kInvalidEffectParam,
};

#undef CURVE_NAMES

// 2-D

PanningRolloffFilter2D::PanningRolloffFilter2D(bool floatInput)
    : m_floatInput(floatInput),
      m_values{1.0f, 1.0f, 50.0f, 1.0f, 0.0f, 0.0f, 90.0f * kDegreesToRadians, 180.0f * kDegreesToRadians,
               1.0f, 0.25f, 0.0f} {}

const EffectParamInfo* PanningRolloffFilter2D::getParameterInfo(u32 index) const {
    return &kParams[index < kParamCount ? index : kParamCount];
}

bool PanningRolloffFilter2D::getParameter(u32 index, f32* out) {
    if (out == nullptr || index >= kParamCount) {
        return false;
    }
    MutexLock lock(m_mutex);
    *out = isAngle(index) ? m_values[index] / kDegreesToRadians : m_values[index];
    return true;
}

bool PanningRolloffFilter2D::setParameter(u32 index, f32 value) {
    f32 v = 0.0f;
    // What gets stored is v as acceptValue() wrote it, not the raw argument. A refused value
    // leaves the old one in place.
    if (index >= kParamCount || !acceptValue(kParams[index], value, &v)) {
        return false;
    }
    {
        // The lock ends with this scope, because update() takes the same mutex itself.
        MutexLock lock(m_mutex);
        m_values[index] = isAngle(index) ? v * kDegreesToRadians : v;
    }
    update();
    return true;
}

void PanningRolloffFilter2D::update() {
    if (m_geometry == nullptr) {
        return;
    }
    MutexLock lock(m_mutex);
    const VoiceGeometry& g = *m_geometry;
    m_targetGain = 1.0f;
    f32 d = g.distance;
    // The negated test also catches a NaN distance. A source at the listener has no direction, so
    // it is centred at full gain whatever the rolloff settings are.
    if (!(d > 0.0f)) {
        m_targetPan = 0.5f;
        return;
    }
    ListenerAxes axes = listenerAxes(g.listenerOrientation);
    const Vector3& rel = g.relativePosition;
    if (m_values[kPanEnable] > 0.0f) {
        // Height is dropped, so the pan depends on the horizontal direction alone. A source
        // straight above leaves h at zero, which gives the centre.
        Vector3 h{rel.x, 0.0f, rel.z};
        f32 len = std::sqrt(h.x * h.x + h.z * h.z);
        if (len > 0.0f) {
            h.x /= len;
            h.z /= len;
        }
        // Maps the cosine against the right axis from -1..1 to 0..1: fully left is 0, straight
        // ahead or behind 0.5, fully right 1.
        f32 p = (dot(axes.right, h) + 1.0f) / 2.0f;
        // A NaN pan would pick any table entry: it stays centred.
        m_targetPan = !(p == p) ? 0.5f : (p < 0.0f ? 0.0f : (p > 1.0f ? 1.0f : p));
    } else {
        m_targetPan = 0.5f;
    }
    f32 gain = 1.0f;
    u32 curve = static_cast<u32>(m_values[kDistanceCurve]);
    if (curve != 0) {
        f32 mn = m_values[kDistanceMin];
        f32 mx = m_values[kDistanceMax];
        f32 sMin = m_values[kScalarAtMinDistance];
        f32 sMax = m_values[kScalarAtMaxDistance];
        // Testing both ends first also keeps the division below from a zero divisor when min
        // equals max.
        if (d <= mn) {
            gain = sMin;
        } else if (d >= mx) {
            gain = sMax;
        } else if (curve == 1) {
            // With min 10, max 20 and scalars 1 and 0, a distance of 12.5 gives 0 + 1 * 7.5 / 10 =
            // 0.75.
            gain = sMax + (sMin - sMax) * (mx - d) / (mx - mn);
        }
    }
    u32 angular = static_cast<u32>(m_values[kAngularCurve]);
    // The angle off the listener's forward axis gives a second factor on top of the distance gain:
    // 0.5 from each leaves 0.25.
    if (angular != 0) {
        f32 a = vectorAngle(rel, axes.forward);
        f32 mn = m_values[kAngleMin];
        f32 mx = m_values[kAngleMax];
        if (a <= mn) {
            gain *= m_values[kScalarAtMinAngle];
        } else if (a >= mx) {
            gain *= m_values[kScalarAtMaxAngle];
        } else if (angular == 1) {
            f32 sMin = m_values[kScalarAtMinAngle];
            f32 sMax = m_values[kScalarAtMaxAngle];
            gain *= sMax + (sMin - sMax) * (mx - a) / (mx - mn);
        }
    }
    m_targetGain = gain;
}

void PanningRolloffFilter2D::process(const void* in, void* out) {
    MutexLock lock(m_mutex);
    u32 n = m_context->framesPerMixBlock;
    const f32* t = m_context->panTable->gains;
    // Frame i gets the previous value plus i steps, so a block stops one step short of its target
    // and the next one begins on it. From 1 to 0 over 4 frames the gains are 1, 0.75, 0.5 and
    // 0.25.
    f32 gainStep = (m_targetGain - m_previousGain) / static_cast<f32>(n);
    f32 panStep = (m_targetPan - m_previousPan) / static_cast<f32>(n);
    i16* o = static_cast<i16*>(out);
    for (u32 i = 0; i < n; ++i) {
        f32 fi = static_cast<f32>(i);
        f32 g = m_previousGain + fi * gainStep;
        g = g < 1.0f ? g : 1.0f;
        f32 p = m_previousPan + fi * panStep;
        // The two channels read the table from opposite ends. A pan of 0.5 gives 511, so left
        // takes entry 511 and right entry 512; a pan of 1 gives entries 1023 and 0.
        u32 k = static_cast<u32>(p * 1023.0f);
        k = k < 1023 ? k : 1023;
        f32 l;
        f32 r;
        if (m_floatInput) {
            const f32* s = static_cast<const f32*>(in);
            // Float samples are scaled to the 16-bit range so that both input kinds share the gain
            // and saturation steps below.
            l = s[2 * i] * 32767.0f;
            r = s[2 * i + 1] * 32767.0f;
        } else {
            const i16* s = static_cast<const i16*>(in);
            l = static_cast<f32>(s[2 * i]);
            r = static_cast<f32>(s[2 * i + 1]);
        }
        o[2 * i] = static_cast<i16>(saturate16(l * g * t[k]));
        o[2 * i + 1] = static_cast<i16>(saturate16(r * g * t[1023 - k]));
    }
    m_previousGain = m_targetGain;
    m_previousPan = m_targetPan;
}

// 3-D

DirectionalFilter3D::DirectionalFilter3D()
    : m_values{0.0f, 0.0f, 500.0f, 1.0f, 0.0f, 0.0f, 0.0f, 90.0f * kDegreesToRadians, 1.0f, 0.0f, 0.0f} {}

const EffectParamInfo* DirectionalFilter3D::getParameterInfo(u32 index) const {
    return &kParams[index < kParamCount ? index : kParamCount];
}

bool DirectionalFilter3D::getParameter(u32 index, f32* out) {
    if (out == nullptr || index >= kParamCount) {
        return false;
    }
    MutexLock lock(m_mutex);
    *out = isAngle(index) ? m_values[index] / kDegreesToRadians : m_values[index];
    return true;
}

bool DirectionalFilter3D::setParameter(u32 index, f32 value) {
    f32 v = 0.0f;
    // The pan enable is listed but read-only: the direction always follows.
    if (index == kPanEnable || index >= kParamCount || !acceptValue(kParams[index], value, &v)) {
        return false;
    }
    {
        MutexLock lock(m_mutex);
        m_values[index] = isAngle(index) ? v * kDegreesToRadians : v;
    }
    // A curve change is stored but reaches the target gain at the next update().
    if (index != kDistanceCurve && index != kAngularCurve) {
        update();
    }
    return true;
}

bool DirectionalFilter3D::init(const AudioContext* context, VoiceGeometry* geometry) {
    AudioEffect::init(context, geometry);
    m_stage.reset(static_cast<f64>(context->mixRate));
    // Sixteen bytes hold one frame of four f32 channels, so 256 frames take 4096 bytes.
    m_block = static_cast<f32*>(context->allocAligned(static_cast<size_t>(context->framesPerMixBlock) * 16, 4));
    if (m_block == nullptr) {
        release();
        return false;
    }
    return true;
}

void DirectionalFilter3D::release() {
    // The pointer is cleared after the free, so a second call does nothing.
    if (m_block != nullptr && m_context != nullptr) {
        m_context->freeAligned(m_block);
    }
    m_block = nullptr;
}

void DirectionalFilter3D::update() {
    if (m_geometry == nullptr) {
        return;
    }
    MutexLock lock(m_mutex);
    const VoiceGeometry& g = *m_geometry;
    m_targetGain = 1.0f;
    f32 d = g.distance;
    // The direction targets keep their last values here, so a source that reaches the listener
    // does not swing round; the gain alone goes to 1.
    if (!(d > 0.0f)) {
        return;
    }
    ListenerAxes axes = listenerAxes(g.listenerOrientation);
    const Vector3& rel = g.relativePosition;
    // Removes the part of the vector along the up axis, leaving its projection on the listener's
    // own horizontal plane. With up (0, 1, 0), a source at (3, 4, 0) becomes (3, 0, 0).
    f32 ru = dot(rel, axes.up);
    Vector3 p{rel.x - axes.up.x * ru, rel.y - axes.up.y * ru, rel.z - axes.up.z * ru};
    f32 azimuth = vectorAngle(axes.forward, p);
    // The angle to the forward axis does not tell left from right; the right axis supplies the
    // sign, positive to the right.
    if (dot(axes.right, p) < 0.0f) {
        azimuth = -azimuth;
    }
    m_targetAzimuth = azimuth;
    // A quarter turn minus the angle from the up axis: overhead gives +90 degrees, level 0,
    // underneath -90.
    m_targetElevation = 1.5707964f - vectorAngle(axes.up, rel);

    f32 gain = 1.0f;
    u32 curve = static_cast<u32>(m_values[kDistanceCurve]);
    if (curve != 0) {
        f32 mn = m_values[kDistanceMin];
        f32 mx = m_values[kDistanceMax];
        f32 sMin = m_values[kScalarAtMinDistance];
        f32 sMax = m_values[kScalarAtMaxDistance];
        if (d <= mn) {
            gain = sMin;
        } else if (d >= mx) {
            gain = sMax;
        } else if (curve == 1) {
            // The same line as in the 2-D filter, measured from the near end: range 0 to 500 with
            // scalars 1 and 0 gives 0.75 at distance 125.
            gain = sMin + (sMax - sMin) * (d - mn) / (mx - mn);
        }
    }
    u32 angular = static_cast<u32>(m_values[kAngularCurve]);
    if (angular != 0) {
        f32 a = vectorAngle(rel, axes.forward);
        f32 mn = m_values[kAngleMin];
        f32 mx = m_values[kAngleMax];
        if (a <= mn) {
            gain *= m_values[kScalarAtMinAngle];
        } else if (a > mx) {
            gain *= m_values[kScalarAtMaxAngle];
        } else if (angular == 1) {
            f32 sMin = m_values[kScalarAtMinAngle];
            f32 sMax = m_values[kScalarAtMaxAngle];
            gain *= sMax + (sMin - sMax) * (mx - a) / (mx - mn);
        }
    }
    m_targetGain = gain;
}

void DirectionalFilter3D::process(const void* in, void*) {
    MutexLock lock(m_mutex);
    u32 n = m_context->framesPerMixBlock;
    f32 inv = 1.0f / static_cast<f32>(n);
    // Direction cosines once per block; the frames ramp linearly between them.
    auto cosines = [](f32 az, f32 el, f32* out) {
        f64 a = az;
        f64 e = el;
        out[0] = static_cast<f32>(std::cos(a) * std::cos(e));
        out[1] = static_cast<f32>(std::sin(a) * std::cos(e));
        out[2] = static_cast<f32>(std::sin(e));
    };
    f32 from[3];
    f32 to[3];
    // Ramping the cosines rather than the angles avoids a jump at the back: from +179 to -179
    // degrees the sine passes through zero, where a ramp of the angle would sweep through the
    // front.
    cosines(m_previousAzimuth, m_previousElevation, from);
    cosines(m_targetAzimuth, m_targetElevation, to);
    f32 step[3] = {(to[0] - from[0]) * inv, (to[1] - from[1]) * inv, (to[2] - from[2]) * inv};
    f32 gain0 = m_previousGain;
    f32 gainStep = (m_targetGain - m_previousGain) * inv;
    // The ramp's starting values are already held in from and gain0, so the state can move on to
    // the targets before the loop.
    m_previousAzimuth = m_targetAzimuth;
    m_previousElevation = m_targetElevation;
    m_previousGain = m_targetGain;

    const f32* s = static_cast<const f32*>(in);
    f32* b = m_block;
    for (u32 i = 0; i < n; ++i) {
        // The direction counts from 1 and lands on its target at the last frame; the gain counts
        // from 0 and starts at its old value.
        f32 k = static_cast<f32>(i + 1);
        f32 g = gain0 + static_cast<f32>(i) * gainStep;
        f32 sg = s[i] * g;
        // The first channel carries the signal at 1/sqrt(2) whatever the direction; the other
        // three are weighted by the direction cosines.
        b[4 * i] = m_stage.shelf(0, sg * 0.70710677f);
        b[4 * i + 1] = m_stage.shelf(1, sg * (from[0] + k * step[0]));
        b[4 * i + 2] = m_stage.shelf(2, sg * (from[1] + k * step[1]));
        b[4 * i + 3] = m_stage.shelf(3, sg * (from[2] + k * step[2]));
    }
    BFormatStage::decode(b, n, m_geometry->speakers, m_geometry->speakerCount);
}

} // namespace kelvo
