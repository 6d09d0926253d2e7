/*
 * Declares two one-channel effects that share the AudioEffect interface: each is configured by
 * parameter index, prepared by init, fed with voice geometry by update and run block by block by
 * process. Parameter values live in the effect and are passed on to the stages, which init creates
 * and release frees. Neither class declares a destructor that frees them, so release has to be
 * called before an effect is destroyed.
 */
#pragma once
// The first two effects of a 3-D voice: the motion simulator (Doppler delay,
// air absorption, a short phase delay and distance attenuation along a
// smoothed trajectory) and the distance-driven feedback-delay reverb.

#include "engine/audio/audio_effect.h"

namespace kelvo {

class MotionSimulator : public AudioEffect {
public:
    static constexpr u32 kParamCount = 30;
    // One row more than there are parameters; the last is the answer for an invalid index.
    static const EffectParamInfo kParams[kParamCount + 1];
    static const f32 kDefaults[kParamCount];

    MotionSimulator();

    const char* getName() const override { return "Motion Simulator"; }
    u32 getParameterCount() const override { return kParamCount; }
    const EffectParamInfo* getParameterInfo(u32 index) const override;
    bool getParameter(u32 index, f32* out) override;
    bool setParameter(u32 index, f32 value) override;
    bool init(const AudioContext* context, VoiceGeometry* geometry) override;
    void release() override;
    void update() override;
    void process(const void* in, void* out) override;
    u32 getInputChannels() const override { return 1; }
    u32 getOutputChannels() const override { return 1; }

    // The stages, for tests (null before init).
    KinematicTracker* tracker() const { return m_tracker; }
    DopplerDelay* doppler() const { return m_doppler; }
    GainStage* attenuation() const { return m_attenuation; }
    ViscosityFilter* viscosity() const { return m_viscosity; }
    PhaseDelay* phase() const { return m_phase; }

private:
    // Takes the first index of a curve group (1, 8, 15 or 21) and does nothing for other numbers;
    // call it with the effect mutex held.
    void applyCurve(u32 first);

    // Indexed like kParams, with switches held as floats that count as on above 0.
    f32 m_values[kParamCount];
    KinematicTracker* m_tracker = nullptr;
    DopplerDelay* m_doppler = nullptr;
    GainStage* m_attenuation = nullptr;
    ViscosityFilter* m_viscosity = nullptr;
    PhaseDelay* m_phase = nullptr;
    // Recorded by update under the effect mutex; process reads only these.
    f64 m_relativePosition[3] = {1.0, 0.0, 0.0};
    f64 m_relativeVelocity[3] = {0.0, 0.0, 0.0};
};

class Reverb3D : public AudioEffect {
public:
    // The values double as parameter indices and must follow the order of the rows in kParams;
    // kParamCount stays last so that it equals their number.
    enum Param : u32 { kEnable, kMinDistance, kMaxDistance, kDecayTime, kParamCount };
    static const EffectParamInfo kParams[kParamCount + 1];

    const char* getName() const override { return "3D Reverb"; }
    u32 getParameterCount() const override { return kParamCount; }
    const EffectParamInfo* getParameterInfo(u32 index) const override;
    bool getParameter(u32 index, f32* out) override;
    bool setParameter(u32 index, f32 value) override;
    bool init(const AudioContext* context, VoiceGeometry* geometry) override;
    void release() override;
    void update() override;
    void process(const void* in, void* out) override;
    u32 getInputChannels() const override { return 1; }
    u32 getOutputChannels() const override { return 1; }

    FdnReverb* network() const { return m_network; }

private:
    bool m_enabled = true;
    // The setters keep m_min below m_max by moving the other one, except that both become 0 when
    // the maximum is set to 0.
    f32 m_min = 1.0f;
    f32 m_max = 15.0f;
    f32 m_decay = 0.0f;
    // Null before init and after release; process then passes its input through unchanged.
    FdnReverb* m_network = nullptr;
};

} // namespace kelvo
