/*
 * Turns a 16-bit four-component field against the listener's orientation and decodes it to the
 * voice's speakers. updateRotation builds the matrix outside the mutex and stores it under the
 * lock; process copies it once per block. init must succeed before process, which works in the
 * scratch block allocated there.
 */
#include "engine/audio/ambisonic_field.h"

#include <cmath>

namespace kelvo {

bool AmbisonicFieldEffect::init(const AudioContext* context, VoiceGeometry* geometry) {
    AudioEffect::init(context, geometry);
    m_stage.reset(static_cast<f64>(context->mixRate));
    // Sixteen bytes a frame hold four f32 components, so 512 frames take 8192 bytes.
    m_block = static_cast<f32*>(context->allocAligned(static_cast<size_t>(context->framesPerMixBlock) * 16, 4));
    if (m_block == nullptr) {
        release();
        return false;
    }
    updateRotation();
    return true;
}

void AmbisonicFieldEffect::release() {
    if (m_block != nullptr && m_context != nullptr) {
        m_context->freeAligned(m_block);
    }
    m_block = nullptr;
}

Matrix4 AmbisonicFieldEffect::rotation() {
    MutexLock lock(m_mutex);
    return m_matrix;
}

void AmbisonicFieldEffect::updateRotation() {
    if (m_geometry == nullptr) {
        return;
    }
    Quaternion q = m_geometry->listenerOrientation;
    // A non-finite or all-zero orientation has no direction, so the last matrix stays in use.
    if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z) || !std::isfinite(q.w) ||
        (q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == 0.0f)) {
        return;
    }
    // The -Z axis turned by q: the identity (0, 0, 0, 1) gives (0, 0, -1), so yaw and pitch are
    // both 0. Roll is lost here, since one direction cannot hold it.
    f32 fx = -2.0f * (q.x * q.z + q.y * q.w);
    f32 fy = 2.0f * (q.x * q.w - q.y * q.z);
    f32 fz = 2.0f * (q.x * q.x + q.y * q.y) - 1.0f;
    f32 len = std::sqrt(fx * fx + fy * fy + fz * fz);
    if (!(len > 0.0f)) {
        return;
    }
    f32 yaw = std::atan2(fx, -fz);
    f32 sine = fy / len;
    // Rounding can push the ratio just past 1, where asin returns NaN.
    f32 pitch = std::asin(sine < -1.0f ? -1.0f : (sine > 1.0f ? 1.0f : sine));
    Matrix4 m;
    mat4FromEuler(&m, Vector3{0.0f, pitch, yaw});
    MutexLock lock(m_mutex);
    m_matrix = m;
}

void AmbisonicFieldEffect::process(const void* in, void*) {
    f32 r[9];
    {
        // One copy per block: a whole block turns with the old or the new head.
        MutexLock lock(m_mutex);
        for (u32 row = 0; row < 3; ++row) {
            for (u32 c = 0; c < 3; ++c) {
                r[3 * row + c] = m_matrix.m[4 * row + c];
            }
        }
    }
    u32 n = m_context->framesPerMixBlock;
    const i16* s = static_cast<const i16*>(in);
    f32* b = m_block;
    for (u32 i = 0; i < n; ++i) {
        // 3.051851e-5 is 1/32767, so full scale becomes 1.0. W has no direction and is not turned.
        f32 w = m_stage.shelf(0, static_cast<f32>(s[4 * i]) * 3.051851e-5f);
        f32 x = m_stage.shelf(1, static_cast<f32>(s[4 * i + 1]) * 3.051851e-5f);
        f32 y = m_stage.shelf(2, static_cast<f32>(s[4 * i + 2]) * 3.051851e-5f);
        f32 z = m_stage.shelf(3, static_cast<f32>(s[4 * i + 3]) * 3.051851e-5f);
        b[4 * i] = w;
        b[4 * i + 1] = r[0] * x + r[1] * y + r[2] * z;
        b[4 * i + 2] = r[3] * x + r[4] * y + r[5] * z;
        b[4 * i + 3] = r[6] * x + r[7] * y + r[8] * z;
    }
    BFormatStage::decode(b, n, m_geometry->speakers, m_geometry->speakerCount);
}

} // namespace kelvo
