/*
 * Runs one spatial voice: an input buffer that channels add into, a chain of effects, and the
 * mixing of a 2-D result into a stereo bus. In each block beginBlock clears the input,
 * processEffects passes the sound back and forth between two buffers, and mixOutput adds the last
 * one written. The setters change one shared VoiceGeometry under the voice's mutex and then tell
 * the effects to update. The geometry setters do nothing until init has succeeded; release undoes
 * init and may be repeated.
 */
#include "engine/audio/audio_voice.h"

#include "engine/audio/ambisonic_field.h"
#include "engine/audio/motion_effects.h"
#include "engine/audio/panning_filters.h"

#include <cmath>
#include <cstring>
#include <new>

namespace kelvo {

namespace {

// Guards the setters: a NaN or infinite component would carry into the relative position and
// distance, and from there into the effects.
bool finite3(const Vector3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

bool finite4(const Quaternion& q) {
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

// Compares exactly, so the smallest move counts as a change and only a true repeat skips the
// effect update.
bool same3(const Vector3& a, const Vector3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

bool same4(const Quaternion& a, const Quaternion& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

Vector3 minus(const Vector3& a, const Vector3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

// Finite input can still give infinity: a component of 1e20 squares to 1e40, beyond the range of
// f32. The position setters therefore check the result.
f32 length(const Vector3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

} // namespace

AudioVoice::~AudioVoice() { AudioVoice::release(); }

u32 AudioVoice::init(u32 type, const AudioContext* context, bool publish) {
    // Starting from the released state lets a voice that is already set up be given another type.
    release();
    m_context = context;
    m_mutex = new (std::nothrow) Mutex();
    if (m_mutex == nullptr) {
        return kAudioNoMemory;
    }
    m_mutex->init();
    m_geometry = VoiceGeometry();
    m_geometry.speakers = context->speakerBuffers;
    m_geometry.speakerCount = context->speakerCount;
    m_type = type;
    // With 256 frames and 2 bytes per sample this is 1024 bytes. 2-D and ambisonic voices take
    // four times that, 4096, while a 3-D voice replaces it with one 4-byte value per frame, again
    // 1024.
    u64 bytes = static_cast<u64>(context->framesPerMixBlock) * context->bytesPerSample * 2;
    // Returned when an effect cannot be allocated or refuses its init; the value is chosen with
    // the voice type.
    u32 failure = 0;
    switch (type) {
    case kVoice3D:
        m_effects[0] = new (std::nothrow) MotionSimulator();
        m_effects[1] = new (std::nothrow) Reverb3D();
        m_effects[2] = new (std::nothrow) DirectionalFilter3D();
        m_effectCount = 3;
        failure = 1;
        bytes = static_cast<u64>(context->framesPerMixBlock) * 4;
        break;
    case kVoiceAmbisonic:
        m_effects[0] = new (std::nothrow) AmbisonicFieldEffect();
        m_effectCount = 1;
        failure = kAudioDecoderOpen;
        bytes *= 4;
        break;
    case kVoice2D:
        m_effects[0] = new (std::nothrow) PanningRolloffFilter2D(false);
        m_effectCount = 1;
        failure = 1;
        bytes *= 4;
        break;
    default:
        // Another type still becomes ready, with no effects and the base buffer size, but adds
        // nothing to the bus.
        break;
    }
    for (u32 i = 0; i < m_effectCount; ++i) {
        // The effects are given the address of m_geometry, which the setters later change in place
        // before calling update. On failure release also frees the effects that did succeed.
        if (m_effects[i] == nullptr || !m_effects[i]->init(context, &m_geometry)) {
            release();
            return failure;
        }
    }
    m_addsOutput = type >= kVoice2D && type <= kVoiceAmbisonic;
    m_bufferBytes = bytes;
    for (u32 i = 0; i < 2; ++i) {
        m_buffers[i] = context->allocAligned(static_cast<size_t>(bytes), context->bytesPerSample);
        if (m_buffers[i] == nullptr) {
            release();
            return kAudioNoMemory;
        }
    }
    // m_index names the buffer the next effect writes, and m_index ^ 1 the one it reads, so the
    // chain starts by reading buffer 0.
    m_index = 1;
    m_ready = true;
    // Comes last, when buffers and effects exist. Without publish the setters already work but the
    // voice is not live.
    if (publish) {
        m_live.store(true);
    }
    return kAudioOk;
}

void AudioVoice::release() {
    // The flag drops before anything is freed. The buffers go back through m_context, which must
    // therefore outlive the voice. Each pointer is nulled, so a second release finds nothing to
    // free.
    m_live.store(false);
    m_ready = false;
    if (m_mutex != nullptr) {
        m_mutex->destroy();
        delete m_mutex;
        m_mutex = nullptr;
    }
    for (u32 i = 0; i < 2; ++i) {
        if (m_buffers[i] != nullptr && m_context != nullptr) {
            m_context->freeAligned(m_buffers[i]);
        }
        m_buffers[i] = nullptr;
    }
    for (u32 i = 0; i < kMaxEffects; ++i) {
        if (m_effects[i] != nullptr) {
            m_effects[i]->release();
            delete m_effects[i];
            m_effects[i] = nullptr;
        }
    }
    m_effectCount = 0;
    m_addsOutput = false;
    m_inputs = 0;
}

void AudioVoice::beginBlock(u32) {
    m_index = 1;
    // Channels add to what is in buffer 0, so the previous block's sound has to be wiped from it.
    if (m_buffers[0] != nullptr) {
        std::memset(m_buffers[0], 0, static_cast<size_t>(m_bufferBytes));
    }
}

void AudioVoice::processEffects(u32) {
    // Three effects go 0 to 1, 1 to 0, 0 to 1 and leave m_index at 0, so the result is in buffer
    // 1, at m_index ^ 1. With no effects m_index stays 1 and the same expression finds the
    // untouched input.
    for (u32 i = 0; i < m_effectCount; ++i) {
        m_effects[i]->process(m_buffers[m_index ^ 1], m_buffers[m_index]);
        m_index ^= 1;
    }
}

void AudioVoice::mixOutput(i16* bus, u32 frames) {
    // 3-D and ambisonic voices leave this bus alone; their effects get the speaker buffers through
    // the geometry.
    if (m_type != kVoice2D || !m_addsOutput || bus == nullptr) {
        return;
    }
    const i16* in = static_cast<const i16*>(m_buffers[m_index ^ 1]);
    for (u32 i = 0; i < 2 * frames; ++i) {
        i32 s = static_cast<i32>(bus[i]) + in[i];
        // The 32-bit sum is held within 32767 either way: 30000 + 10000 gives 32767, where a plain
        // cast would wrap to -25536.
        bus[i] = static_cast<i16>(s > 32767 ? 32767 : (s < -32767 ? -32767 : s));
    }
}

u32 AudioVoice::setEffectParameter(i32 effect, u32 parameter, f32 value) {
    // The mutex exists only between init and release, so its absence marks a voice that is not set
    // up.
    if (m_mutex == nullptr) {
        return kAudioBadHandle;
    }
    MutexLock lock(*m_mutex);
    // A negative index addresses the whole chain, and succeeds even when the chain is empty.
    if (effect < 0) {
        for (u32 i = 0; i < m_effectCount; ++i) {
            m_effects[i]->setParameter(parameter, value);
        }
        return kAudioOk;
    }
    if (static_cast<u32>(effect) >= m_effectCount) {
        return kAudioOutOfRange;
    }
    m_effects[effect]->setParameter(parameter, value);
    return kAudioOk;
}

// Called with the mutex held and the new geometry already stored, as the effects read it in place.
void AudioVoice::updateEffects() {
    for (u32 i = 0; i < m_effectCount; ++i) {
        m_effects[i]->update();
    }
}

void AudioVoice::setListenerPosition(const Vector3& p) {
    // m_ready is tested before the lock because the mutex itself exists only while the voice is
    // set up.
    if (!m_ready || !finite3(p)) {
        return;
    }
    MutexLock lock(*m_mutex);
    if (same3(p, m_geometry.listenerPosition)) {
        return;
    }
    // Worked out in locals and stored only if finite, so a refused position leaves the geometry
    // unchanged. A listener at (1, 0, 0) and an emitter at (4, 4, 0) give (3, 4, 0) and distance
    // 5.
    Vector3 rel = minus(m_geometry.emitterPosition, p);
    f32 d = length(rel);
    if (!finite3(rel) || !std::isfinite(d)) {
        return; // an overflowing difference is as bad as a NaN position
    }
    m_geometry.listenerPosition = p;
    m_geometry.relativePosition = rel;
    m_geometry.distance = d;
    updateEffects();
}

void AudioVoice::setEmitterPosition(const Vector3& p) {
    if (!m_ready || !finite3(p)) {
        return;
    }
    MutexLock lock(*m_mutex);
    if (same3(p, m_geometry.emitterPosition)) {
        return;
    }
    // Emitter minus listener, the same direction as in setListenerPosition; the effects rely on
    // one sign whichever side moved.
    Vector3 rel = minus(p, m_geometry.listenerPosition);
    f32 d = length(rel);
    if (!finite3(rel) || !std::isfinite(d)) {
        return;
    }
    m_geometry.emitterPosition = p;
    m_geometry.relativePosition = rel;
    m_geometry.distance = d;
    updateEffects();
}

void AudioVoice::setListenerOrientation(const Quaternion& q) {
    // An all-zero quaternion describes no rotation and cannot be normalised, so the previous
    // orientation stays.
    if (!finite4(q) || (q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == 0.0f)) {
        return;
    }
    if (!m_ready) {
        return;
    }
    MutexLock lock(*m_mutex);
    if (same4(q, m_geometry.listenerOrientation)) {
        return;
    }
    m_geometry.listenerOrientation = q;
    updateEffects();
}

void AudioVoice::setEmitterOrientation(const Quaternion& q) {
    if (!m_ready || !finite4(q)) {
        return;
    }
    MutexLock lock(*m_mutex);
    if (same4(q, m_geometry.emitterOrientation)) {
        return;
    }
    m_geometry.emitterOrientation = q;
    updateEffects();
}

void AudioVoice::setListenerVelocity(const Vector3& v) {
    if (!m_ready || !finite3(v)) {
        return;
    }
    MutexLock lock(*m_mutex);
    if (same3(v, m_geometry.listenerVelocity)) {
        return;
    }
    m_geometry.listenerVelocity = v;
    m_geometry.relativeVelocity = {2.0f * v.x, 2.0f * v.y, 2.0f * v.z};
    updateEffects();
}

VoiceGeometry AudioVoice::geometry() {
    if (m_mutex == nullptr) {
        return m_geometry;
    }
    // The copy is taken under the lock, so its positions and distance belong to the same update.
    MutexLock lock(*m_mutex);
    return m_geometry;
}

void AudioVoice::setName(const String& name) {
    if (&name == &m_name) {
        return;
    }
    // Without a mutex, before init or after release, the name can still be set. release does not
    // clear it, so it lasts through another init.
    if (m_mutex == nullptr) {
        m_name = name;
        return;
    }
    MutexLock lock(*m_mutex);
    m_name = name;
}

String AudioVoice::name() {
    if (m_mutex == nullptr) {
        return m_name;
    }
    MutexLock lock(*m_mutex);
    return m_name;
}

bool AudioVoice::setEffectForTest(u32 index, AudioEffect* effect) {
    // Takes ownership in every case: a refused effect is deleted here. An index equal to the count
    // appends and a lower one replaces; a higher one would leave a null gap that processEffects
    // would follow.
    if (effect == nullptr || index > m_effectCount || index >= kMaxEffects || m_context == nullptr ||
        !effect->init(m_context, &m_geometry)) {
        delete effect;
        return false;
    }
    if (index == m_effectCount) {
        ++m_effectCount;
    } else {
        m_effects[index]->release();
        delete m_effects[index];
    }
    m_effects[index] = effect;
    return true;
}

} // namespace kelvo
