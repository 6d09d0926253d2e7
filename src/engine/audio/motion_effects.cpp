/*
 * Implements two mono voice effects whose sound depends on the voice's geometry. In both,
 * setParameter checks a value against the parameter table, stores it under the mutex and passes it
 * to the processing stage it concerns, if that stage exists. The motion simulator's update records
 * the relative position and velocity, and its process moves a tracker towards them and runs each
 * sample through the enabled stages. The reverb's update turns distance into a decay for its
 * network instead. The stages exist only between init and release.
 */
#include "engine/audio/motion_effects.h"

#include <cmath>
#include <cstring>

namespace kelvo {

namespace {

// The four on/off switches, which process reads straight from m_values, so no stage has to be told
// about a change.
bool isEnable(u32 i) { return i == 0 || i == 7 || i == 14 || i == 27; }

// The first index of the six curve values that index belongs to, or 0.
u32 curveGroup(u32 i) {
    if (i >= 1 && i <= 6) {
        return 1;
    }
    if (i >= 8 && i <= 13) {
        return 8;
    }
    if (i >= 15 && i <= 20) {
        return 15;
    }
    if (i >= 21 && i <= 26) {
        return 21;
    }
    return 0;
}

} // namespace

// A parameter's index is its place in this table, and isEnable, curveGroup, applyCurve,
// setParameter and process use those indices as literals, so inserting or moving a row means
// changing them all. The extra last row is what getParameterInfo answers for an index out of
// range.
const EffectParamInfo MotionSimulator::kParams[kParamCount + 1] = {
    {"Viscosity Enable", 0.0f, 1.0f, kParamBoolean, {}},
    {"Viscosity Curve Min Distance", 0.1f, 50.0f, kParamFloat, {}},
    {"Viscosity Curve Max Distance", 0.2f, 5000.0f, kParamFloat, {}},
    {"Viscosity Curve Exponential Weight", 0.0f, 1.0f, kParamFloat, {}},
    {"Viscosity Curve Bend Position", 0.0f, 1.0f, kParamFloat, {}},
    {"Viscosity Curve Offset", 0.0f, 10.0f, kParamFloat, {}},
    {"Viscosity Curve Scale", 0.1f, 100.0f, kParamFloat, {}},
    {"Attenuation Enable", 0.0f, 1.0f, kParamBoolean, {}},
    {"Attenuation Curve Min Distance", 0.1f, 50.0f, kParamFloat, {}},
    {"Attenuation Curve Max Distance", 0.2f, 5000.0f, kParamFloat, {}},
    {"Attenuation Curve Exponential Weight", 0.0f, 1.0f, kParamFloat, {}},
    {"Attenuation Curve Bend Position", 0.0f, 1.0f, kParamFloat, {}},
    {"Attenuation Curve Offset", 0.0f, 10.0f, kParamFloat, {}},
    {"Attenuation Curve Scale", 0.0f, 100.0f, kParamFloat, {}},
    {"Doppler Enable", 0.0f, 1.0f, kParamBoolean, {}},
    {"Doppler Curve Min Distance", 0.1f, 50.0f, kParamFloat, {}},
    {"Doppler Curve Max Distance", 0.2f, 5000.0f, kParamFloat, {}},
    {"Doppler Curve Exponential Weight", 0.0f, 1.0f, kParamFloat, {}},
    {"Doppler Curve Bend Position", 0.0f, 1.0f, kParamFloat, {}},
    {"Doppler Curve Offset", 0.0f, 10.0f, kParamFloat, {}},
    {"Doppler Curve Scale", 0.0f, 100.0f, kParamFloat, {}},
    {"Doppler Curve Min Velocity", 0.0f, 100.0f, kParamFloat, {}},
    {"Doppler Curve Max Velocity", 0.1f, 5000.0f, kParamFloat, {}},
    {"Doppler Velocity Exponential Weight", 0.0f, 1.0f, kParamFloat, {}},
    {"Doppler Velocity Bend Position", 0.0f, 1.0f, kParamFloat, {}},
    {"Doppler Velocity Curve Offset", 0.0f, 10.0f, kParamFloat, {}},
    {"Doppler Velocity Curve Scale", 0.0f, 100.0f, kParamFloat, {}},
    {"Phase Enable", 0.0f, 1.0f, kParamBoolean, {}},
    {"Phase Delay", 0.0f, 1.0f, kParamFloat, {}},
    {"Phase Wet Mix", 0.0f, 1.0f, kParamFloat, {}},
    kInvalidEffectParam,
};

// Stored as listed, even where outside the range: only later values are clamped.
const f32 MotionSimulator::kDefaults[kParamCount] = {
    1, 0, 1, 0, 0.5f, 0, 1,      // viscosity
    1, 0, 1, 0, 0.5f, 0, 1,      // attenuation
    1, 0, 15, 0, 7.5f, 0, 1,     // Doppler distance
    0, 250, 0, 125, 0, 1,        // Doppler velocity
    1, 0, 0.5f,                  // phase
};

// Both arrays have kParamCount elements, so the size of one fits the other.
MotionSimulator::MotionSimulator() { std::memcpy(m_values, kDefaults, sizeof(m_values)); }

// Never null: index 30 or above yields the closing row, so a caller can read the result without
// checking the index first.
const EffectParamInfo* MotionSimulator::getParameterInfo(u32 index) const {
    return &kParams[index < kParamCount ? index : kParamCount];
}

bool MotionSimulator::getParameter(u32 index, f32* out) {
    if (out == nullptr || index >= kParamCount) {
        return false;
    }
    MutexLock lock(m_mutex);
    *out = m_values[index];
    return true;
}

// Sends a whole group of six values, since the stage setters take a complete curve and not a
// single point. The caller holds m_mutex. Before init the stages are null and the values are
// merely kept in m_values.
void MotionSimulator::applyCurve(u32 first) {
    f64 c[6];
    for (u32 i = 0; i < 6; ++i) {
        // Values are stored as f32 and widened here because the setters take f64 arrays.
        c[i] = m_values[first + i];
    }
    switch (first) {
    case 1:
        if (m_viscosity != nullptr) {
            viscosityFilterSetCurve(m_viscosity, c);
        }
        break;
    case 8:
        if (m_attenuation != nullptr) {
            gainStageSetCurve(m_attenuation, c);
        }
        break;
    case 15:
        // The Doppler stage holds two curves, one over distance (from 15) and one over velocity
        // (from 21), so two groups lead to the same object.
        if (m_doppler != nullptr) {
            dopplerDelaySetDistanceCurve(m_doppler, c);
        }
        break;
    case 21:
        if (m_doppler != nullptr) {
            dopplerDelaySetVelocityCurve(m_doppler, c);
        }
        break;
    default:
        break;
    }
}

// Returns false, with nothing changed, for an unknown index or a value that acceptValue refuses.
// From there on v, not value, is what counts.
bool MotionSimulator::setParameter(u32 index, f32 value) {
    f32 v = 0.0f;
    if (index >= kParamCount || !acceptValue(kParams[index], value, &v)) {
        return false;
    }
    MutexLock lock(m_mutex);
    m_values[index] = v;
    if (isEnable(index)) {
        return true;
    }
    // Minimum and maximum keep apart: the partner moves.
    if (index == 1 || index == 8 || index == 15 || index == 21) {
        // With a maximum of 1, a minimum set to 2 pushes the maximum to 2.01. This has to happen
        // before applyCurve, which then sends both ends together.
        if (m_values[index + 1] <= v) {
            m_values[index + 1] = v + 0.01f;
        }
    } else if (index == 2 || index == 9 || index == 16 || index == 22) {
        // The other direction halves instead: with a minimum of 2, a maximum set to 1 pulls the
        // minimum to 0.5. Halving keeps it positive, and even the lowest distance maximum, 0.2,
        // gives 0.1, the lowest minimum allowed.
        if (m_values[index - 1] >= v) {
            m_values[index - 1] = v * 0.5f;
        }
    }
    // Indices 28 and 29 belong to no curve and get 0, so they fall through to the phase delay's
    // own setters.
    u32 group = curveGroup(index);
    if (group != 0) {
        applyCurve(group);
    } else if (index == 28) {
        if (m_phase != nullptr) {
            phaseDelaySetDelay(m_phase, v);
        }
    } else if (index == 29) {
        if (m_phase != nullptr) {
            phaseDelaySetWet(m_phase, v);
        }
    }
    return true;
}

// Builds all five stages or none: if one cannot be created, the others are released and the effect
// reports failure. process uses the stages without checking them, so it may run only after this
// has returned true.
bool MotionSimulator::init(const AudioContext* context, VoiceGeometry* geometry) {
    AudioEffect::init(context, geometry);
    f64 rate = context->mixRate;
    const f64 position[3] = {1.0, 0.0, 0.0};
    const f64 velocity[3] = {1.0, 0.0, 0.0};
    m_tracker = kinematicTrackerCreate(position, velocity, rate, 0.021333333);
    // These curves repeat the entries of kDefaults for the same groups (15 to 20 and 21 to 26
    // here, 1 to 6 and 8 to 13 for unitCurve). Change both together, or getParameter reports
    // values the stages do not use.
    const f64 distanceCurve[6] = {0, 15, 0, 7.5, 0, 1};
    const f64 velocityCurve[6] = {0, 250, 0, 125, 0, 1};
    m_doppler = dopplerDelayCreate(15.0, 343.0, rate, distanceCurve, velocityCurve);
    const f64 unitCurve[6] = {0, 1, 0, 0.5, 0, 1};
    m_attenuation = gainStageCreate(0.0, unitCurve);
    m_viscosity = viscosityFilterCreate(1.983e-5, 1.225, 343.0, rate, unitCurve);
    m_phase = phaseDelayCreate(context->framesPerMixBlock, 2.0, rate);
    if (m_tracker == nullptr || m_doppler == nullptr || m_attenuation == nullptr || m_viscosity == nullptr ||
        m_phase == nullptr) {
        release();
        return false;
    }
    // A wet mix set before init was only stored, because m_phase was still null, so it is handed
    // over now.
    phaseDelaySetWet(m_phase, m_values[29]);
    return true;
}

void MotionSimulator::release() {
    kinematicTrackerFree(m_tracker);
    dopplerDelayFree(m_doppler);
    gainStageFree(m_attenuation);
    viscosityFilterFree(m_viscosity);
    phaseDelayFree(m_phase);
    // The null pointers make later setParameter calls store their value without touching a freed
    // stage.
    m_tracker = nullptr;
    m_doppler = nullptr;
    m_attenuation = nullptr;
    m_viscosity = nullptr;
    m_phase = nullptr;
}

// Copies the geometry under the mutex, so that process cannot pick up a position that is half old
// and half new.
void MotionSimulator::update() {
    if (m_geometry == nullptr) {
        return;
    }
    MutexLock lock(m_mutex);
    const VoiceGeometry& g = *m_geometry;
    m_relativePosition[0] = g.relativePosition.x;
    m_relativePosition[1] = g.relativePosition.y;
    m_relativePosition[2] = g.relativePosition.z;
    m_relativeVelocity[0] = g.relativeVelocity.x;
    m_relativeVelocity[1] = g.relativeVelocity.y;
    m_relativeVelocity[2] = g.relativeVelocity.z;
}

// Holds the mutex for the whole block, so parameters and target stay fixed from the first sample
// to the last.
void MotionSimulator::process(const void* in, void* out) {
    MutexLock lock(m_mutex);
    u32 n = m_context->framesPerMixBlock;
    const f32* s = static_cast<const f32*>(in);
    f32* o = static_cast<f32*>(out);
    // The target is set once per block while the tracker advances once per sample, so distance and
    // velocity change gradually within the block instead of jumping at its start.
    kinematicTrackerSetTarget(m_tracker, m_relativePosition, m_relativeVelocity);
    bool doppler = m_values[14] > 0.0f;
    bool viscosity = m_values[0] > 0.0f;
    bool phase = m_values[27] > 0.0f;
    bool attenuation = m_values[7] > 0.0f;
    for (u32 i = 0; i < n; ++i) {
        kinematicTrackerStep(m_tracker);
        f64 d = m_tracker->distance;
        f64 v = m_tracker->radialVelocity;
        // The distance-driven stages are updated even while switched off, so one that is enabled
        // later already has the current distance.
        gainStageSetInput(m_attenuation, d);
        viscosityFilterUpdate(m_viscosity, d);
        dopplerDelayUpdate(m_doppler, d, v);
        f64 x = s[i];
        // A disabled stage is skipped and x goes on unchanged; with all four off, the output
        // equals the input. The gain comes last and so scales the result of the other three.
        if (doppler) {
            x = dopplerDelayProcess(m_doppler, x);
        }
        if (viscosity) {
            x = viscosityFilterProcess(m_viscosity, x);
        }
        if (phase) {
            x = phaseDelayProcess(m_phase, x);
        }
        if (attenuation) {
            x = gainStageApply(m_attenuation, x);
        }
        o[i] = static_cast<f32>(x);
    }
}

// Reverb

const EffectParamInfo Reverb3D::kParams[kParamCount + 1] = {
    {"Enable", 0.0f, 1.0f, kParamBoolean, {}},
    {"Min Distance", 0.0f, 10.0f, kParamFloat, {}},
    {"Max Distance", 0.0f, 1000.0f, kParamFloat, {}},
    {"Decay Time", 0.0f, 0.9f, kParamFloat, {}},
    kInvalidEffectParam,
};

const EffectParamInfo* Reverb3D::getParameterInfo(u32 index) const {
    return &kParams[index < kParamCount ? index : kParamCount];
}

bool Reverb3D::getParameter(u32 index, f32* out) {
    if (out == nullptr || index >= kParamCount) {
        return false;
    }
    MutexLock lock(m_mutex);
    switch (index) {
    case kEnable:
        *out = m_enabled ? 1.0f : 0.0f;
        break;
    case kMinDistance:
        *out = m_min;
        break;
    case kMaxDistance:
        *out = m_max;
        break;
    // The range check above leaves only kDecayTime for this case.
    default:
        *out = m_decay;
        break;
    }
    return true;
}

bool Reverb3D::setParameter(u32 index, f32 value) {
    f32 v = 0.0f;
    if (index >= kParamCount || !acceptValue(kParams[index], value, &v)) {
        return false;
    }
    switch (index) {
    case kEnable: {
        MutexLock lock(m_mutex);
        m_enabled = v > 0.0f;
        return true;
    }
    case kMinDistance: {
        {
            // The inner block ends the lock before update, which takes the same mutex itself.
            MutexLock lock(m_mutex);
            m_min = v;
            // Keeps a span of at least some width: with a maximum of 15, a minimum of 10 changes
            // nothing, but with a maximum of 5 it moves the maximum to 11.
            if (m_max <= v) {
                m_max = v + 1.0f;
            }
        }
        update();
        return true;
    }
    case kMaxDistance: {
        {
            MutexLock lock(m_mutex);
            m_max = v;
            // A maximum of 4 set while the minimum is 8 brings the minimum down to 2. Only a
            // maximum of 0 leaves the two equal, and update handles that case.
            if (v <= m_min) {
                m_min = v * 0.5f;
            }
        }
        update();
        return true;
    }
    default: {
        MutexLock lock(m_mutex);
        m_decay = v;
        // Without a network, as before init, the value is only remembered for getParameter.
        if (m_network != nullptr) {
            fdnReverbSetDecay(m_network, v);
        }
        return true;
    }
    }
}

bool Reverb3D::init(const AudioContext* context, VoiceGeometry* geometry) {
    AudioEffect::init(context, geometry);
    m_network = fdnReverbCreate(0.7, static_cast<f64>(context->mixRate));
    if (m_network == nullptr) {
        release();
        return false;
    }
    return true;
}

void Reverb3D::release() {
    fdnReverbFree(m_network);
    m_network = nullptr;
}

// Derives the network's decay from the current distance. Besides outside callers, the two distance
// setters call it so that a new range takes effect at once; without geometry it does nothing.
void Reverb3D::update() {
    if (m_geometry == nullptr) {
        return;
    }
    MutexLock lock(m_mutex);
    f64 d = m_geometry->distance;
    f64 x;
    if (m_max > m_min) {
        // The position of d within the range, clamped to 0 to 1. With the default range of 1 to
        // 15, a distance of 8 gives 7 / 14 = 0.5 and a decay of 0.45; at 1 or nearer the decay is
        // 0, at 15 or farther 0.9.
        x = (d - m_min) / (static_cast<f64>(m_max) - m_min);
        x = x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x);
    } else {
        // No span (a maximum of 0 pulls the minimum to 0): a step at the maximum.
        x = d >= m_max ? 1.0 : 0.0;
    }
    if (m_network != nullptr) {
        fdnReverbSetDecay(m_network, 0.9 * x);
    }
}

void Reverb3D::process(const void* in, void* out) {
    u32 n = m_context->framesPerMixBlock;
    const f32* s = static_cast<const f32*>(in);
    f32* o = static_cast<f32*>(out);
    // The dry signal is written first, so a disabled effect or one without a network still
    // delivers a complete block when it returns early.
    std::memcpy(o, s, static_cast<size_t>(n) * sizeof(f32));
    MutexLock lock(m_mutex);
    if (!m_enabled || m_network == nullptr) {
        return;
    }
    for (u32 i = 0; i < n; ++i) {
        // Replaces the dry copy sample by sample with what the network returns.
        o[i] = static_cast<f32>(fdnReverbTick(m_network, s[i]));
    }
}

} // namespace kelvo
