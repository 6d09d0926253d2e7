/*
 * Supplies the defaults an effect falls back on when it overrides nothing, plus shared maths for
 * spatial effects. The default parameter calls refuse everything, and init just stores the context
 * and geometry pointers without taking ownership. The B-format part derives one low-pass and
 * high-pass pair per sample rate, then decodes four-channel frames into the speaker buffers by
 * adding, so those buffers must be cleared before each block.
 */
#include "engine/audio/audio_effect.h"

#include <cmath>

namespace kelvo {

const EffectParamInfo kInvalidEffectParam = {"Invalid", 0.0f, 0.0f, kParamInvalid, {}};

AudioEffect::AudioEffect() { m_mutex.init(); }

AudioEffect::~AudioEffect() { m_mutex.destroy(); }

const EffectParamInfo* AudioEffect::getParameterInfo(u32) const { return &kInvalidEffectParam; }

bool AudioEffect::getParameter(u32, f32*) { return false; }

bool AudioEffect::setParameter(u32, f32) { return false; }

bool AudioEffect::init(const AudioContext* context, VoiceGeometry* geometry) {
    m_context = context;
    m_geometry = geometry;
    return true;
}

bool AudioEffect::acceptValue(const EffectParamInfo& info, f32 value, f32* out) {
    if (!std::isfinite(value)) {
        return false;
    }
    // For a boolean record ranging from 0 to 1, 0.3 ends as 1, while -2 is clamped to 0 and stays
    // 0.
    f32 v = value < info.min ? info.min : (value > info.max ? info.max : value);
    if (info.type == kParamBoolean) {
        v = v > 0.0f ? 1.0f : 0.0f;
    }
    *out = v;
    return true;
}

namespace {

Vector3 cross(const Vector3& a, const Vector3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

Vector3 normalised(const Vector3& v) {
    f32 len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    // Written as a negated test so that a NaN length also returns the input instead of being
    // divided.
    if (!(len > 0.0f)) {
        return v;
    }
    return {v.x / len, v.y / len, v.z / len};
}

} // namespace

ListenerAxes listenerAxes(const Quaternion& q) {
    ListenerAxes a;
    a.forward = quatRotateVec3(q, Vector3{0.0f, 0.0f, -1.0f});
    // When forward is parallel to the Y axis the cross product is zero, so right and up both come
    // out as zero vectors.
    a.right = normalised(cross(a.forward, Vector3{0.0f, 1.0f, 0.0f}));
    a.up = normalised(cross(a.right, a.forward));
    return a;
}

f32 vectorAngle(const Vector3& a, const Vector3& b) {
    f32 aa = a.x * a.x + a.y * a.y + a.z * a.z;
    f32 bb = b.x * b.x + b.y * b.y + b.z * b.z;
    if (!(aa > 0.0f) || !(bb > 0.0f)) {
        return 0.0f;
    }
    f32 len = std::sqrt(aa) * std::sqrt(bb);
    if (!(len > 0.0f)) {
        return 0.0f;
    }
    f32 c = (a.x * b.x + a.y * b.y + a.z * b.z) / len;
    // Rounding can push the cosine of parallel vectors just past 1, where acos would return NaN.
    c = c < -1.0f ? -1.0f : (c > 1.0f ? 1.0f : c);
    return std::acos(c);
}

void bformatCoefficients(f64 rate, f32 lp[5], f32 hp[5]) {
    const f64 pi = 3.14159265358979323846;
    f64 w0 = 2.0 * pi * 700.0 / rate;
    f64 cw = std::cos(w0);
    f64 alpha = std::sin(w0) / (2.0 * 0.5);
    // Everything is divided by a0, so shelf() needs no scaling of its output.
    f64 a0 = 1.0 + alpha;
    lp[0] = static_cast<f32>((1.0 - cw) / 2.0 / a0);
    lp[1] = static_cast<f32>((1.0 - cw) / a0);
    lp[2] = lp[0];
    hp[0] = static_cast<f32>((1.0 + cw) / 2.0 / a0);
    hp[1] = static_cast<f32>(-(1.0 + cw) / a0);
    hp[2] = hp[0];
    lp[3] = hp[3] = static_cast<f32>(-2.0 * cw / a0);
    lp[4] = hp[4] = static_cast<f32>((1.0 - alpha) / a0);
}

const f32 BFormatStage::kDecode[4][4] = {
    {0.1768f, 0.25f, -0.25f, -0.1768f},
    {0.1768f, 0.25f, -0.25f, 0.1768f},
    {0.1768f, -0.25f, -0.25f, -0.1768f},
    {0.1768f, -0.25f, -0.25f, 0.1768f},
};

void BFormatStage::reset(f64 rate) {
    bformatCoefficients(rate, m_l, m_h);
    for (u32 c = 0; c < 4; ++c) {
        m_lp[c] = Filter();
        m_hp[c] = Filter();
    }
}

void BFormatStage::decode(const f32* block, u32 frames, f32* const* speakers, u32 speakerCount) {
    u32 n = speakerCount < 4 ? speakerCount : 4;
    for (u32 k = 0; k < n; ++k) {
        f32* out = speakers[k];
        if (out == nullptr) {
            continue;
        }
        const f32 dw = kDecode[k][0];
        const f32 dx = kDecode[k][1];
        const f32 dy = kDecode[k][2];
        const f32 dz = kDecode[k][3];
        for (u32 i = 0; i < frames; ++i) {
            const f32* f = block + 4 * i;
            // Even slots take W, X and Z and odd slots take Y alone, giving a sum and difference
            // pair.
            out[2 * i] += f[0] * dw + f[1] * dx + f[3] * dz;
            out[2 * i + 1] += f[2] * dy;
        }
    }
}

} // namespace kelvo
