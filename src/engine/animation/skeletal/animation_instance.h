#pragma once
// One clip of an animation file playing on one model: its frame range, clock,
// loop rule, fading blend weight and the cache of keyframe positions that
// makes each sample's key search incremental. Owned by its AnimationSet; runs
// on the render thread.
#include "engine/animation/animtypes.h"
#include "engine/animation/skeletal/vertex_animation.h"
#include "engine/core/array.h"
#include "engine/core/string.h"
#include "engine/core/types.h"
#include "engine/resource/resource.h"

namespace kelvo {

class AnimationSet;
class AnimResource;
class FlipbookSampler;

class AnimationInstance {
public:
    AnimationInstance();
    ~AnimationInstance();

    // The clip's resource, or null when the handle is not an animation's.
    AnimResource* getAnimResource(bool loadNow) const;
    // (stop + 1 - start) / frames per second.
    f32 getDuration() const;

    // Setters for scripts: a value that is not finite is refused (false);
    // setTime and start of playback mark the clip for a full apply.
    bool setTime(f32 seconds);
    bool setRate(f32 rate);
    bool setFixedTimeStep(f32 seconds);
    bool setTargetWeight(f32 weight, f32 fadeRate);

    ResourceHandle m_handle;
    String name;
    u32 nameHash = 0;
    u32 m_startFrame = 0;
    u32 m_stopFrame = 0;
    u32 m_framesPerSecond = 0;
    f32 m_duration = 0.0f;
    u8 m_looping = 0;
    u32 m_loopCount = 0;
    u32 m_maxLoopCount = 0;
    u8 m_forceApply = 0;
    f32 m_rate = 1.0f;
    f32 m_weight = 0.0f;
    f32 m_targetWeight = 0.0f;
    f32 m_fadeRate = 0.0f;
    u32 layer = 0;
    f32 m_time = 0.0f;
    u8 m_playing = 0;
    Array<u32> boneMap;
    Array<u32> m_frameCache;
    u32 m_frameCacheCount = 0;
    u32 m_sampleIndex = 0;
    f32 m_fixedTimeStep = 0.0f;
    u8 m_paused = 0;
    u8 m_interpolate = 1;
    AnimationSet* set = nullptr;
    // A flipbook animation's sampler (the flipbook's own); null otherwise.
    FlipbookSampler* sampler = nullptr;
    Array<VertexBinding> vertexBindings;
    Array<u32> attributeSlots;

    AnimationInstance(const AnimationInstance&) = delete;
    AnimationInstance& operator=(const AnimationInstance&) = delete;
};

// The clock's frame: time x frames per second + start, at most the stop frame.
f32 animationFrame(const AnimationInstance& instance);

// The key pair around frame, from (kf0, kf1) as found last time; t in [0, 1].
void findKeyframePair(const AnimationChannel& channel, f32 frame, f32* t, u32* kf0, u32* kf1);

// Samplers: each consumes one cache entry. False, with out untouched, for a
// channel without keys.
bool sampleUInt(const AnimationChannel& channel, AnimationInstance& instance, u32* out);
bool sampleInt(const AnimationChannel& channel, AnimationInstance& instance, i32* out);
bool sampleReal(const AnimationChannel& channel, AnimationInstance& instance, f32* out);
bool sampleVector3(const AnimationChannel& channel, AnimationInstance& instance, f32 out[3]);
bool sampleQuaternion(const AnimationChannel& channel, AnimationInstance& instance, f32 out[4]);

// a + (b - a) t rounded half away from zero (by +-0.49999997, the largest
// float below 0.5), saturating at the i32 range.
i32 lerpInt(i32 a, i32 b, f32 t);

// Moves the clock and the weight by dt seconds and wraps or clamps the clock.
void advance(AnimationInstance& instance, f32 dt);

} // namespace kelvo
