#pragma once
// The whole chain of an ambisonic voice: a recorded first-order field
// (16-bit W, X, Y, Z frames) turned against the listener's head so that it
// stays put in the world, then shelved and decoded into the speaker bus.

#include "engine/audio/audio_effect.h"

namespace kelvo {

class AmbisonicFieldEffect : public AudioEffect {
public:
    const char* getName() const override { return "Ambisonic Field Effect"; }
    bool init(const AudioContext* context, VoiceGeometry* geometry) override;
    void release() override;
    void update() override { updateRotation(); }
    void process(const void* in, void* out) override;
    u32 getInputChannels() const override { return 4; }
    u32 getOutputChannels() const override { return 2; }

    // From the geometry's listener orientation; invalid ones keep the matrix.
    void updateRotation();
    Matrix4 rotation();
    const f32* block() const { return m_block; }

private:
    Matrix4 m_matrix;
    BFormatStage m_stage;
    f32* m_block = nullptr;
};

} // namespace kelvo
