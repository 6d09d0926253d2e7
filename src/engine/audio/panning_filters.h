#pragma once
// The two effects that place a source around the listener: the 2-D pan and
// rolloff of a 2-D voice, and the 3-D direction encoder that ends a 3-D
// voice's chain in the speaker bus.

#include "engine/audio/audio_effect.h"

namespace kelvo {

class PanningRolloffFilter2D : public AudioEffect {
public:
    enum Param : u32 {
        kPanEnable, kDistanceMin, kDistanceMax, kScalarAtMaxDistance, kScalarAtMinDistance, kDistanceCurve,
        kAngleMin, kAngleMax, kScalarAtMaxAngle, kScalarAtMinAngle, kAngularCurve, kParamCount
    };
    static const EffectParamInfo kParams[kParamCount + 1];

    // floatInput: the kernel that takes f32 stereo; voices use 16-bit input.
    explicit PanningRolloffFilter2D(bool floatInput = false);

    const char* getName() const override { return "2D Panning Rolloff Filter"; }
    u32 getParameterCount() const override { return kParamCount; }
    const EffectParamInfo* getParameterInfo(u32 index) const override;
    bool getParameter(u32 index, f32* out) override;
    bool setParameter(u32 index, f32 value) override;
    void update() override;
    void process(const void* in, void* out) override;
    u32 getInputChannels() const override { return 1; }
    u32 getOutputChannels() const override { return 2; }

    // Test view of the ramp state.
    f32 targetPan() const { return m_targetPan; }
    f32 targetGain() const { return m_targetGain; }
    f32 previousPan() const { return m_previousPan; }
    f32 previousGain() const { return m_previousGain; }

private:
    bool m_floatInput;
    f32 m_previousPan = 0.5f;
    f32 m_targetPan = 0.5f;
    f32 m_previousGain = 1.0f;
    f32 m_targetGain = 1.0f;
    f32 m_values[kParamCount];
};

class DirectionalFilter3D : public AudioEffect {
public:
    enum Param : u32 {
        kPanEnable, kDistanceMin, kDistanceMax, kScalarAtMinDistance, kScalarAtMaxDistance, kDistanceCurve,
        kAngleMin, kAngleMax, kScalarAtMinAngle, kScalarAtMaxAngle, kAngularCurve, kParamCount
    };
    static const EffectParamInfo kParams[kParamCount + 1];

    DirectionalFilter3D();

    const char* getName() const override { return "3D Directional Filter"; }
    u32 getParameterCount() const override { return kParamCount; }
    const EffectParamInfo* getParameterInfo(u32 index) const override;
    bool getParameter(u32 index, f32* out) override;
    bool setParameter(u32 index, f32 value) override;
    bool init(const AudioContext* context, VoiceGeometry* geometry) override;
    void release() override;
    void update() override;
    void process(const void* in, void* out) override;
    u32 getInputChannels() const override { return 1; }
    u32 getOutputChannels() const override { return 2; }

    f32 targetAzimuth() const { return m_targetAzimuth; }
    f32 targetElevation() const { return m_targetElevation; }
    f32 targetGain() const { return m_targetGain; }
    // The block buffer of the last process: frames of W, X, Y, Z after the shelf.
    const f32* block() const { return m_block; }
    const BFormatStage& stage() const { return m_stage; }

private:
    f32 m_previousGain = 1.0f;
    f32 m_targetGain = 1.0f;
    f32 m_values[kParamCount];
    f32 m_targetAzimuth = 0.0f;
    f32 m_previousAzimuth = 0.0f;
    f32 m_targetElevation = 0.0f;
    f32 m_previousElevation = 0.0f;
    BFormatStage m_stage;
    f32* m_block = nullptr;
};

} // namespace kelvo
