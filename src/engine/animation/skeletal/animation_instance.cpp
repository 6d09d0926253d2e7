/*
 * Moves a clip's clock and blend weight and samples its channels at the clock's frame. Each
 * sampler calls takeKeyPair, which uses up one entry of the clip's keyframe cache, finds the two
 * keys around the frame from where the last search ended, and says whether to hold or interpolate.
 * The cache is addressed by m_sampleIndex alone, so callers reset it before a pass and go through
 * the channels in the same order each time. advance runs separately, after sampling in the
 * blender.
 */
#include "engine/animation/skeletal/animation_instance.h"

#include "engine/core/log.h"
#include "engine/core/math.h"
#include "engine/resource/anim_resource.h"

#include <cmath>
#include <cstring>

namespace kelvo {

AnimationInstance::AnimationInstance() = default;

AnimationInstance::~AnimationInstance() { m_handle.release(); }

AnimResource* AnimationInstance::getAnimResource(bool loadNow) const {
    return m_handle.acquireAs<AnimResource>(loadNow);
}

f32 AnimationInstance::getDuration() const {
    if (m_framesPerSecond == 0) {
        return 0.0f;
    }
    // The stop frame counts, hence the + 1: frames 0 to 29 at 30 per second last 1 s. The i64
    // arithmetic keeps a stop below the start from wrapping around.
    return static_cast<f32>(static_cast<i64>(m_stopFrame) + 1 - static_cast<i64>(m_startFrame)) /
           static_cast<f32>(m_framesPerSecond);
}

bool AnimationInstance::setTime(f32 seconds) {
    if (!std::isfinite(seconds)) {
        return false;
    }
    m_time = seconds < 0.0f ? 0.0f : (seconds > m_duration ? m_duration : seconds);
    // Makes the next single-clip pass write constant attributes too, which it otherwise skips.
    m_forceApply = 1;
    return true;
}

bool AnimationInstance::setRate(f32 rate) {
    if (!std::isfinite(rate)) {
        return false;
    }
    m_rate = rate;
    return true;
}

bool AnimationInstance::setFixedTimeStep(f32 seconds) {
    if (!std::isfinite(seconds)) {
        return false;
    }
    // Zero or a negative step is accepted and means that advance uses the real dt.
    m_fixedTimeStep = seconds;
    return true;
}

bool AnimationInstance::setTargetWeight(f32 weight, f32 fadeRate) {
    if (!std::isfinite(weight) || !std::isfinite(fadeRate)) {
        return false;
    }
    m_targetWeight = weight;
    m_fadeRate = fadeRate;
    return true;
}

f32 animationFrame(const AnimationInstance& instance) {
    f32 frame = instance.m_time * static_cast<f32>(instance.m_framesPerSecond) + static_cast<f32>(instance.m_startFrame);
    f32 stop = static_cast<f32>(instance.m_stopFrame);
    // The clock can run one frame past the stop because the duration counts that frame: at 1 s,
    // frames 0 to 29 at 30 per second would give 30, which is held at 29.
    return frame > stop ? stop : frame;
}

// The channel must have at least one key and kf0 must be a valid index; takeKeyPair checks both
// before calling.
void findKeyframePair(const AnimationChannel& channel, f32 frame, f32* t, u32* kf0, u32* kf1) {
    const u32 n = channel.m_numKeyframes;
    const Keyframe* keys = channel.m_keyframes.data();
    if (*kf1 >= n) {
        *kf1 = 0;
    }
    // The frame lies before the cached key, after a loop or a seek, so the search walks down. With
    // keys at 0, 10, 20 and kf0 at 2, frame 5 passes key 1 and stops at key 0, giving the pair (0,
    // 1) and t 0.5.
    if (*kf0 != 0 && frame < static_cast<f32>(keys[*kf0].frame)) {
        bool found = false;
        for (u32 i = *kf0; i-- > 0;) {
            *kf0 = i;
            *kf1 = i + 1 == n ? 0 : i + 1;
            if (frame > static_cast<f32>(keys[i].frame)) {
                found = true;
                break;
            }
        }
        // The frame is at or before the first key: use the first pair, or key 0 twice when there
        // is just one.
        if (!found) {
            *kf0 = 0;
            *kf1 = n > 1 ? 1 : 0;
        }
    } else {
        u32 i = *kf1;
        // Most calls end here with the cached pair unchanged. Written as a negation so that a NaN
        // frame enters the loop, which ends at n.
        if (!(frame <= static_cast<f32>(keys[i].frame))) {
            while (i < n) {
                *kf0 = i;
                // Past the last key the pair wraps to key 0. With keys at 0, 10, 20, frame 15
                // gives (1, 2), and frame 20.5 gives (2, 0).
                ++i;
                *kf1 = i == n ? 0 : i;
                if (frame < static_cast<f32>(keys[*kf1].frame)) {
                    break;
                }
            }
        }
    }
    i64 span = static_cast<i64>(keys[*kf1].frame) - static_cast<i64>(keys[*kf0].frame);
    // The wrapped pair has a negative span and a single key a span of 0; both count as one frame,
    // so frame 20.5 above gets t 0.5 and nothing divides by zero.
    if (span < 1) {
        span = 1;
    }
    f32 x = (frame - static_cast<f32>(keys[*kf0].frame)) / static_cast<f32>(span);
    *t = x >= 1.0f ? 1.0f : (x < 0.0f || !(x == x) ? 0.0f : x);
}

namespace {

// Steps 1 to 5 of every sampler; false for a channel without keys (its
// cache entry still consumed).
struct KeyPair {
    const u8* a;
    const u8* b;
    // Flags of the earlier key: a set bit keeps that key's value instead of interpolating, per
    // component for vectors and as a whole for the other types.
    u32 flags;
    f32 t;
    // Step instead of interpolate: the samplers then take a while t is below 1 and b at 1.
    bool hold;
};

bool takeKeyPair(const AnimationChannel& channel, AnimationInstance& instance, KeyPair* pair) {
    KELVO_ASSERT(instance.m_frameCache.data() != nullptr, "anim && anim->m_frameCache");
    // Taken before the early return, so a channel without keys still uses its entry and the
    // following channels find their own.
    u32 index = instance.m_sampleIndex++;
    const u32 n = channel.m_numKeyframes;
    if (n == 0 || channel.m_keyframes.count() < n) {
        return false;
    }
    // Without an entry the search starts at key 0 and its result is not stored.
    bool cached = index < instance.m_frameCacheCount && index < instance.m_frameCache.count();
    KELVO_ASSERT(cached, "anim->m_sampleIndex < anim->m_frameCacheCount");
    u32 kf0 = cached ? instance.m_frameCache[index] : 0;
    if (kf0 >= n) {
        kf0 = 0;
    }
    // From the last key the partner is key 0, the same wrap as in findKeyframePair, so storing kf0
    // alone is enough.
    u32 kf1 = kf0 + 1 > n - 1 ? 0 : kf0 + 1;
    f32 t = 0.0f;
    findKeyframePair(channel, animationFrame(instance), &t, &kf0, &kf1);
    if (cached) {
        instance.m_frameCache[index] = kf0;
    }
    pair->a = channel.m_keyframes[kf0].value;
    pair->b = channel.m_keyframes[kf1].value;
    pair->flags = channel.m_keyframes[kf0].flags;
    pair->t = t;
    pair->hold = instance.m_interpolate == 0 || (instance.m_looping == 0 && t == 1.0f);
    return true;
}

template <typename T>
T valueAt(const u8* p) {
    // Copied because the key's value is raw bytes, which need not be aligned or typed as T.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

i32 lerpInt(i32 a, i32 b, f32 t) {
    f32 x = static_cast<f32>(a) + (static_cast<f32>(b) - static_cast<f32>(a)) * t;
    // For example 0 to 5 at t 0.5 gives 2.5 and returns 3; 0 to -5 returns -3.
    x += x >= 0.0f ? 0.49999997f : -0.49999997f;
    if (!(x == x)) {
        return a;
    }
    // 2147483520 is the largest f32 below 2^31; converting a larger one to i32 would be undefined.
    if (x >= 2147483520.0f) {
        return 2147483647;
    }
    if (x <= -2147483648.0f) {
        return -2147483647 - 1;
    }
    return static_cast<i32>(x);
}

bool sampleUInt(const AnimationChannel& channel, AnimationInstance& instance, u32* out) {
    KeyPair pair;
    if (!takeKeyPair(channel, instance, &pair)) {
        return false;
    }
    *out = valueAt<u32>(pair.hold && pair.t >= 1.0f ? pair.b : pair.a);
    return true;
}

bool sampleInt(const AnimationChannel& channel, AnimationInstance& instance, i32* out) {
    KeyPair pair;
    if (!takeKeyPair(channel, instance, &pair)) {
        return false;
    }
    i32 a = valueAt<i32>(pair.a);
    if (pair.hold) {
        *out = pair.t < 1.0f ? a : valueAt<i32>(pair.b);
    } else {
        *out = pair.flags != 0 ? a : lerpInt(a, valueAt<i32>(pair.b), pair.t);
    }
    return true;
}

bool sampleReal(const AnimationChannel& channel, AnimationInstance& instance, f32* out) {
    KeyPair pair;
    if (!takeKeyPair(channel, instance, &pair)) {
        return false;
    }
    f32 a = valueAt<f32>(pair.a);
    if (pair.hold) {
        *out = pair.t < 1.0f ? a : valueAt<f32>(pair.b);
    } else {
        *out = pair.flags != 0 ? a : a + (valueAt<f32>(pair.b) - a) * pair.t;
    }
    return true;
}

bool sampleVector3(const AnimationChannel& channel, AnimationInstance& instance, f32 out[3]) {
    KeyPair pair;
    if (!takeKeyPair(channel, instance, &pair)) {
        return false;
    }
    f32 a[3];
    f32 b[3];
    std::memcpy(a, pair.a, sizeof a);
    std::memcpy(b, pair.b, sizeof b);
    for (u32 c = 0; c < 3; ++c) {
        if (pair.hold) {
            out[c] = pair.t < 1.0f ? a[c] : b[c];
        } else {
            // Flags of 2, for example, hold y while x and z interpolate.
            out[c] = (pair.flags & (1u << c)) != 0 ? a[c] : a[c] + (b[c] - a[c]) * pair.t;
        }
    }
    return true;
}

bool sampleQuaternion(const AnimationChannel& channel, AnimationInstance& instance, f32 out[4]) {
    KeyPair pair;
    if (!takeKeyPair(channel, instance, &pair)) {
        return false;
    }
    Quaternion a;
    Quaternion b;
    std::memcpy(&a, pair.a, sizeof a);
    std::memcpy(&b, pair.b, sizeof b);
    Quaternion q = a;
    if (pair.hold) {
        q = pair.t < 1.0f ? a : b;
    } else if (pair.flags == 0) {
        quatSlerp(&q, a, b, pair.t);
    }
    std::memcpy(out, &q, sizeof q);
    return true;
}

void advance(AnimationInstance& instance, f32 dt) {
    // A pause stops the clock but not the fade below.
    if (instance.m_paused == 0 && instance.m_duration != 0.0f) {
        f32 step = instance.m_fixedTimeStep > 0.0f ? instance.m_fixedTimeStep : dt;
        instance.m_time += step * instance.m_rate;
    }
    if (instance.m_fadeRate > 0.0f) {
        // The fade runs on the real dt even with a fixed time step. From weight 0 to 1 at rate 4
        // and dt 0.1 it goes 0.4, 0.8, 1, stopping exactly at the target.
        f32 move = dt * instance.m_fadeRate;
        if (instance.m_weight > instance.m_targetWeight) {
            instance.m_weight -= move;
            if (instance.m_weight < instance.m_targetWeight) {
                instance.m_weight = instance.m_targetWeight;
            }
        } else if (instance.m_weight < instance.m_targetWeight) {
            instance.m_weight += move;
            if (instance.m_weight > instance.m_targetWeight) {
                instance.m_weight = instance.m_targetWeight;
            }
        }
    } else {
        // Without a fade rate the weight jumps to its target at once.
        instance.m_weight = instance.m_targetWeight;
    }
    if (!std::isfinite(instance.m_weight)) {
        instance.m_weight = 0.0f;
    }
    if (!std::isfinite(instance.m_time)) {
        instance.m_time = 0.0f;
    }
    const f32 duration = instance.m_duration;
    if (!(duration > 0.0f)) {
        return;
    }
    // With a maximum of 3 and 2 loops done, this pass is the last and the clock clamps at the end
    // instead of wrapping; a maximum of 0 sets no limit. The u64 sum keeps a saturated count from
    // wrapping to 0.
    bool lastLoop = instance.m_maxLoopCount != 0 && static_cast<u64>(instance.m_loopCount) + 1 >= instance.m_maxLoopCount;
    if (instance.m_looping != 0 && !lastLoop) {
        // One division, whatever the distance: a clock driven far away or a
        // tiny duration must not loop for ever.
        f64 time = instance.m_time;
        // floor handles both directions: for a duration of 1, time 2.5 gives 2 wraps and a rest of
        // 0.5, and time -0.25 gives -1 and a rest of 0.75, counted as one loop.
        f64 wraps = std::floor(time / duration);
        if (wraps != 0.0) {
            f64 rest = time - wraps * static_cast<f64>(duration);
            if (!(rest >= 0.0)) {
                rest = 0.0;
            }
            f32 clock = static_cast<f32>(rest);
            // Rounding the rest to f32 can land on the duration itself, which already belongs to
            // the next loop.
            if (clock >= duration) {
                clock = 0.0f;
            }
            instance.m_time = clock;
            f64 loops = static_cast<f64>(instance.m_loopCount) + std::fabs(wraps);
            instance.m_loopCount = loops >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(loops);
        }
    } else if (instance.m_time < 0.0f) {
        instance.m_time = 0.0f;
    } else if (instance.m_time > duration) {
        instance.m_time = duration;
    }
}

} // namespace kelvo
