#pragma once
// One slot of the engine's voice table: a spatial voice whose effect chain
// processes the channels bound to it. The mixer uses a live voice through
// the calls below, under the engine's voice mutex; the geometry setters and
// parameter changes come from the engine's thread under the voice's own mutex.

#include "engine/audio/audio_context.h"
#include "engine/audio/audio_effect.h"
#include "engine/core/math.h"
#include "engine/core/string.h"
#include "engine/core/thread.h"

#include <atomic>

namespace kelvo {

class AudioVoice {
public:
    static constexpr u32 kMaxEffects = 16;

    AudioVoice() = default;
    virtual ~AudioVoice();
    AudioVoice(const AudioVoice&) = delete;
    AudioVoice& operator=(const AudioVoice&) = delete;

    // 0; 1 an effect of a 2-D or 3-D chain failed; 23 the ambisonic field
    // failed; 3 a block buffer could not be allocated. A failure leaves the
    // voice free. With publish false the voice is complete but not yet live:
    // the engine publishes it under its voice mutex.
    u32 init(u32 type, const AudioContext* context, bool publish = true);
    void publish() { m_live.store(true); }
    bool isReady() const { return m_ready; }

    virtual bool isLive() const { return m_live.load(); }
    // 0 live, 9 free.
    u32 getStatus() const { return isLive() ? 0 : 9; }
    // kVoice2D, kVoice3D or kVoiceAmbisonic.
    virtual u32 type() const { return m_type; }
    u32 getType() const { return type(); }
    virtual void release();

    // Mixer side, once per block: clears the input, the channels add into
    // inputBuffer() (16-bit stereo for 2-D voices, f32 mono for 3-D voices,
    // 16-bit four-channel for ambisonic ones), then the chain runs and a 2-D
    // voice's result is added into the 16-bit stereo output bus.
    virtual void beginBlock(u32 frames);
    virtual void* inputBuffer() { return m_buffers[m_index ^ 1]; }
    void* getInputBuffer() { return inputBuffer(); }
    virtual void processEffects(u32 frames);
    virtual void mixOutput(i16* bus, u32 frames);
    // The buffer the chain's result is in after processEffects.
    const void* outputBuffer() const { return m_buffers[m_index ^ 1]; }

    u32 getEffectCount() const { return m_effectCount; }
    AudioEffect* getEffect(u32 i) const { return i < m_effectCount ? m_effects[i] : nullptr; }
    // effect < 0: every effect, 0; past the chain: 5.
    u32 setEffectParameter(i32 effect, u32 parameter, f32 value);

    // Each ignores a value with a non-finite component and calls every
    // effect's update only when the value really changes.
    void setListenerPosition(const Vector3& p);
    void setListenerOrientation(const Quaternion& q);
    void setEmitterPosition(const Vector3& p);
    void setEmitterOrientation(const Quaternion& q);
    void setListenerVelocity(const Vector3& v);
    // A copy under the voice mutex.
    VoiceGeometry geometry();

    void setName(const String& name);
    String name();

    // Inputs counted since the last take (under the engine's voice mutex).
    void addInput() { ++m_inputs; }
    u32 takeInputs() {
        u32 n = m_inputs;
        m_inputs = 0;
        return n;
    }

    // Tests: replaces effect index (appends at the count), taking ownership;
    // the effect is initialised with the voice's context and geometry.
    bool setEffectForTest(u32 index, AudioEffect* effect);

private:
    void updateEffects();

    const AudioContext* m_context = nullptr;
    u32 m_type = 0;
    bool m_ready = false;
    std::atomic<bool> m_live{false};
    u32 m_index = 1;
    void* m_buffers[2] = {nullptr, nullptr};
    u64 m_bufferBytes = 0;
    VoiceGeometry m_geometry;
    u32 m_effectCount = 0;
    AudioEffect* m_effects[kMaxEffects] = {};
    u32 m_inputs = 0;
    bool m_addsOutput = false;
    String m_name;
    Mutex* m_mutex = nullptr;
};

} // namespace kelvo
