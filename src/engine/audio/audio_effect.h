#pragma once
// The effect interface every voice effect implements, its parameter records,
// the geometry block a voice shares with its effects, and the B-format
// shelf-and-decode stage of the 3-D and ambisonic effects.

#include "engine/audio/audio_context.h"
#include "engine/audio/dsp_objects.h"
#include "engine/core/math.h"
#include "engine/core/thread.h"

namespace kelvo {

enum EffectParamType : u32 {
    kParamInvalid = 0,
    kParamBoolean = 1,
    kParamEnum = 2,
    kParamFloat = 3,
};

struct EffectParamInfo {
    const char* name;
    f32 min;
    f32 max;
    u32 type;
    const char* enumNames[16];
};

// The closing record of every table.
extern const EffectParamInfo kInvalidEffectParam;

// What a voice's effects read; the voice writes it under its own mutex.
struct VoiceGeometry {
    Vector3 listenerPosition;
    Quaternion listenerOrientation{0.0f, 0.0f, 0.0f, 0.0f};
    Vector3 emitterPosition;
    Quaternion emitterOrientation;
    Vector3 relativePosition{1.0f, 0.0f, 0.0f};
    f32 distance = 0.0f;
    Vector3 listenerVelocity;
    Vector3 relativeVelocity;
    f32** speakers = nullptr;
    u32 speakerCount = 0;
};

class AudioEffect {
public:
    AudioEffect();
    virtual const char* getName() const = 0;
    virtual u32 getParameterCount() const { return 0; }
    // The record of index; the "Invalid" one at or past the count.
    virtual const EffectParamInfo* getParameterInfo(u32 index) const;
    virtual bool getParameter(u32 index, f32* out);
    virtual bool setParameter(u32 index, f32 value);
    virtual ~AudioEffect();
    virtual bool init(const AudioContext* context, VoiceGeometry* geometry);
    virtual void release() {}
    virtual void update() {}
    // One block of the context's frames per block.
    virtual void process(const void* in, void* out) = 0;
    virtual u32 getInputChannels() const = 0;
    virtual u32 getOutputChannels() const = 0;

    AudioEffect(const AudioEffect&) = delete;
    AudioEffect& operator=(const AudioEffect&) = delete;

protected:
    // Refuses a non-finite value, else clamps it to the record's range and
    // makes a boolean 0 or 1.
    static bool acceptValue(const EffectParamInfo& info, f32 value, f32* out);

    Mutex m_mutex;
    const AudioContext* m_context = nullptr;
    VoiceGeometry* m_geometry = nullptr;
};

// Degrees outside, radians inside.
constexpr f32 kDegreesToRadians = 0.017453292f;

// The listener's forward, right and up axes from its orientation.
struct ListenerAxes {
    Vector3 forward;
    Vector3 right;
    Vector3 up;
};
ListenerAxes listenerAxes(const Quaternion& orientation);
// acos of the normalised dot product, clamped; 0 for a zero vector.
f32 vectorAngle(const Vector3& a, const Vector3& b);

// RBJ low-pass and high-pass, 700 Hz, Q 0.5, at rate.
void bformatCoefficients(f64 rate, f32 lowPass[5], f32 highPass[5]);

// Per channel W, X, Y, Z a low-pass and a high-pass in direct form I; the
// shelf LP - g HP; the decode table into the speaker bus.
class BFormatStage {
public:
    static constexpr f32 kShelfW = 1.4141647f;
    static constexpr f32 kShelfXYZ = 0.8164966f;
    static const f32 kDecode[4][4];

    // Coefficients for rate, histories cleared.
    void reset(f64 rate);

    struct Filter {
        f32 x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };

    // One channel's shelf output for input x.
    inline f32 shelf(u32 channel, f32 x) {
        Filter& l = m_lp[channel];
        Filter& h = m_hp[channel];
        f32 yl = m_l[0] * x + m_l[1] * l.x1 + m_l[2] * l.x2 - m_l[3] * l.y1 - m_l[4] * l.y2;
        l.x2 = l.x1;
        l.x1 = x;
        l.y2 = l.y1;
        l.y1 = yl;
        f32 yh = m_h[0] * x + m_h[1] * h.x1 + m_h[2] * h.x2 - m_h[3] * h.y1 - m_h[4] * h.y2;
        h.x2 = h.x1;
        h.x1 = x;
        h.y2 = h.y1;
        h.y1 = yh;
        return yl - (channel == 0 ? kShelfW : kShelfXYZ) * yh;
    }

    // Adds frames of W, X, Y, Z from block into each speaker's frame pairs.
    static void decode(const f32* block, u32 frames, f32* const* speakers, u32 speakerCount);

    const f32* lowPass() const { return m_l; }
    const f32* highPass() const { return m_h; }

private:
    f32 m_l[5] = {};
    f32 m_h[5] = {};
    Filter m_lp[4];
    Filter m_hp[4];
};

} // namespace kelvo
