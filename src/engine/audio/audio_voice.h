#pragma once
// One slot of the engine's voice table: a spatial voice whose effect chain
// processes the channels bound to it. The mixer uses a live voice through
// the calls below, under the engine's voice mutex. The voices themselves
// come with their effects; until then a slot is never live unless a test
// places a voice there.

#include "engine/audio/audio_context.h"

namespace kelvo {

class AudioVoice {
public:
    AudioVoice() = default;
    virtual ~AudioVoice() = default;
    AudioVoice(const AudioVoice&) = delete;
    AudioVoice& operator=(const AudioVoice&) = delete;

    virtual bool isLive() const { return false; }
    // kVoice2D, kVoice3D or kVoiceAmbisonic.
    virtual u32 type() const { return 0; }
    virtual void release() {}

    // Mixer side, once per block: clears the input, the channels add into
    // inputBuffer() (16-bit stereo for 2-D voices, f32 mono for 3-D voices,
    // 16-bit four-channel for ambisonic ones), then the chain runs and the
    // result is added into the 16-bit stereo output bus.
    virtual void beginBlock(u32 /*frames*/) {}
    virtual void* inputBuffer() { return nullptr; }
    virtual void processEffects(u32 /*frames*/) {}
    virtual void mixOutput(i16* /*bus*/, u32 /*frames*/) {}

    // Inputs counted since the last take (under the voice mutex).
    void addInput() { ++m_inputs; }
    u32 takeInputs() {
        u32 n = m_inputs;
        m_inputs = 0;
        return n;
    }

private:
    u32 m_inputs = 0;
};

} // namespace kelvo
