/*
 * Lets scripts control one animation clip: its clock, frames, speed, weight and playback state.
 * Most setters write straight into the clip's fields, while starting, crossfading and removing go
 * through the set the clip belongs to. Setting a time, frame or progress, or stepping by frames,
 * ends in setAnimationTime, which keeps the clock within the clip. Frame methods convert with the
 * clip's frames per second and have an answer ready for a clip that has no rate.
 */
#include "engine/lua/lapi/lapianimation.h"

#include "engine/animation/skeletal/animation_instance.h"
#include "engine/animation/skeletal/animation_set.h"
#include "engine/lua/lapi/lapi_wide.h"
#include "engine/lua/lua_binding.h"

#include <cmath>

namespace kelvo {

KELVO_DEFINE_TYPE(LApiAnimation, "LApiAnimation", LApiObject::typeRecord())

int pushAnimationObject(lua_State* L, AnimationInstance* clip, const LApiObject& owner) {
    if (clip == nullptr) {
        return 0;
    }
    // The owner's handle becomes the parent of the clip's; destroy later finds this handle again
    // from the clip's address.
    const HandleNode node = getHandle(clip, LApiAnimation::typeRecord(), owner);
    pushScriptObject(L, node.handle, LApiAnimation::typeRecord()->name());
    return 1;
}

// Brings any input to a usable time. With a duration of 2 seconds, 5 becomes 1 on a looping clip
// and 2 on one that does not loop. A negative time becomes 0 on both; it is not counted back from
// the end.
void setAnimationTime(AnimationInstance* clip, f32 seconds) {
    const f32 duration = clip->m_duration;
    f32 time = 0.0f;
    // Written as a negated comparison so that a NaN duration is caught together with zero and
    // negative ones.
    if (std::isnan(seconds) || !(duration > 0.0f)) {
        // fmod by 0 and NaN comparisons would leave a NaN clock.
        time = 0.0f;
    } else if (clip->m_looping != 0) {
        // The remainder of infinity is NaN, so infinity is sent to 0 first. A time equal to the
        // duration also gives 0, the start of the next round.
        time = std::isinf(seconds) ? 0.0f : std::fmod(seconds, duration);
        if (!(time >= 0.0f)) {
            time = 0.0f;
        }
    } else {
        time = seconds < 0.0f ? 0.0f : (seconds > duration ? duration : seconds);
    }
    clip->m_time = time;
    // Set even if the time did not change; rewind and ffwd write the clock without it.
    clip->m_forceApply = 1;
}

namespace {

using Clip = AnimationInstance;

// The playback time rounded to the nearest frame of the clip, counted from
// its start frame; 0 where the clip has no rate to count frames with.
f32 frameOf(const Clip* a) {
    // Adding half a frame before rounding down gives the nearest frame: at 30 frames per second,
    // 0.49 seconds is 14.7 frames, 15.2 with the half, and so 15.
    const f32 fps = static_cast<f32>(a->m_framesPerSecond);
    const f32 frame = std::floor((a->m_time + 0.5f / fps) * fps);
    return std::isfinite(frame) ? frame : 0.0f;
}

void setFrameOf(Clip* a, i32 frame) {
    const i64 start = a->m_startFrame;
    const i64 stop = a->m_stopFrame;
    // A frame from 0 up is taken relative to the start frame: with start 10, frame 25 lies 15
    // frames in. A negative one counts back from the stop frame: with start 0 and stop 40, -5
    // gives 35. The 64-bit operands keep the sums from overflowing.
    const i64 offset = frame >= 0 ? frame - start : stop - start + frame - start;
    const u32 wrapped = static_cast<u32>(static_cast<u64>(offset));
    // A rate of 0 makes this infinite or NaN, both of which setAnimationTime turns into a valid
    // time.
    setAnimationTime(a, static_cast<f32>(wrapped) / static_cast<f32>(a->m_framesPerSecond));
}

// Getters answer for a stale clip too: 0, false, or -1 for the frame.
template <typename Body>
int numberGetter(lua_State* L, Body body, lua_Number stale = 0) {
    return luaMethod<LApiAnimation, Clip>(
        L,
        [&](Clip* a) {
            lua_pushnumber(L, static_cast<lua_Number>(body(a)));
            return 1;
        },
        [&] {
            lua_pushnumber(L, stale);
            return 1;
        });
}

// Pushes false for a stale clip, whatever the question. isPlaying and isDone are opposites on a
// live clip, so both being false tells a script that the clip is gone.
template <typename Body>
int boolGetter(lua_State* L, Body body) {
    return luaMethod<LApiAnimation, Clip>(
        L,
        [&](Clip* a) {
            lua_pushboolean(L, body(a) ? 1 : 0);
            return 1;
        },
        [&] {
            lua_pushboolean(L, 0);
            return 1;
        });
}

int setRate(lua_State* L) {
    return luaMethod<LApiAnimation, Clip, f32>(L, [](Clip* a, f32 v) { a->setRate(v); });
}
int getRate(lua_State* L) {
    return numberGetter(L, [](Clip* a) { return a->m_rate; });
}
int setPaused(lua_State* L) {
    return luaMethod<LApiAnimation, Clip, bool>(L, [](Clip* a, bool v) { a->m_paused = v ? 1 : 0; });
}
int isPaused(lua_State* L) {
    return boolGetter(L, [](Clip* a) { return a->m_paused != 0; });
}
int rewind(lua_State* L) {
    return luaMethod<LApiAnimation, Clip>(L, [](Clip* a) { a->m_time = 0.0f; });
}
int ffwd(lua_State* L) {
    // Puts the clock on the duration itself, even for a looping clip, where setTime with the same
    // value would fold it to 0.
    return luaMethod<LApiAnimation, Clip>(L, [](Clip* a) { a->m_time = a->m_duration; });
}
int setTime(lua_State* L) {
    return luaMethod<LApiAnimation, Clip, f32>(L, [](Clip* a, f32 v) { setAnimationTime(a, v); });
}
int getTime(lua_State* L) {
    return numberGetter(L, [](Clip* a) { return a->m_time; });
}
int setFrame(lua_State* L) {
    return luaMethod<LApiAnimation, Clip, i32>(L, [](Clip* a, i32 frame) { setFrameOf(a, frame); });
}
int getFrame(lua_State* L) {
    return numberGetter(L, [](Clip* a) { return frameOf(a); }, -1);
}
int getStartFrame(lua_State* L) {
    return numberGetter(L, [](Clip* a) { return a->m_startFrame; });
}
int getStopFrame(lua_State* L) {
    return numberGetter(L, [](Clip* a) { return a->m_stopFrame; });
}
int setProgress(lua_State* L) {
    // Progress is a fraction of the duration: 0.25 of a 4 second clip is 1 second. On a looping
    // clip a progress of 1 lands on the start again.
    return luaMethod<LApiAnimation, Clip, f32>(L, [](Clip* a, f32 v) { setAnimationTime(a, v * a->m_duration); });
}
int getProgress(lua_State* L) {
    return numberGetter(L, [](Clip* a) { return a->m_time / a->m_duration; });
}
int getDuration(lua_State* L) {
    return numberGetter(L, [](Clip* a) { return a->m_duration; });
}
int getFramesPerSecond(lua_State* L) {
    return numberGetter(L, [](Clip* a) { return a->m_framesPerSecond; });
}
int getNumFrames(lua_State* L) {
    // Both ends are widened before the subtraction so that it cannot overflow; a clip from 10 to
    // 40 has 30.
    return numberGetter(L, [](Clip* a) { return static_cast<i64>(a->m_stopFrame) - static_cast<i64>(a->m_startFrame); });
}
// The target stays: the next advance brings the weight back to it.
int setWeight(lua_State* L) {
    return luaMethod<LApiAnimation, Clip, f32>(L, [](Clip* a, f32 v) { a->m_weight = v; });
}
int getWeight(lua_State* L) {
    return numberGetter(L, [](Clip* a) { return a->m_weight; });
}

void fade(Clip* a, f32 from, f32 to, f32 seconds) {
    a->m_weight = from;
    a->m_targetWeight = to;
    a->m_fadeRate = seconds > 0.0f ? 1.0f / seconds : 0.0f;
}
int fadeIn(lua_State* L) {
    return luaMethod<LApiAnimation, Clip, f32>(L, [](Clip* a, f32 s) { fade(a, 0.0f, 1.0f, s); });
}
int fadeOut(lua_State* L) {
    // Starts from full weight whatever the current one is, so a clip at 0.3 jumps to 1 before it
    // fades.
    return luaMethod<LApiAnimation, Clip, f32>(L, [](Clip* a, f32 s) { fade(a, 1.0f, 0.0f, s); });
}
int setInterpolate(lua_State* L) {
    return luaMethod<LApiAnimation, Clip, bool>(L, [](Clip* a, bool v) { a->m_interpolate = v ? 1 : 0; });
}
int isInterpolated(lua_State* L) {
    return boolGetter(L, [](Clip* a) { return a->m_interpolate != 0; });
}
int isPlaying(lua_State* L) {
    return boolGetter(L, [](Clip* a) { return a->m_playing != 0; });
}
int isLooping(lua_State* L) {
    return boolGetter(L, [](Clip* a) { return a->m_looping != 0; });
}
int setMaxLoopCount(lua_State* L) {
    return luaMethod<LApiAnimation, Clip, u32>(L, [](Clip* a, u32 n) { a->m_maxLoopCount = n; });
}
int isDone(lua_State* L) {
    return boolGetter(L, [](Clip* a) { return a->m_playing == 0; });
}
int setFixedTimeStep(lua_State* L) {
    return luaMethod<LApiAnimation, Clip, f32>(L, [](Clip* a, f32 v) { a->setFixedTimeStep(v); });
}
int getFixedTimeStep(lua_State* L) {
    return numberGetter(L, [](Clip* a) { return a->m_fixedTimeStep; });
}
// A clip without a rate keeps its step (the quotient is not finite).
int setFixedFrameStep(lua_State* L) {
    return luaMethod<LApiAnimation, Clip, i32>(L, [](Clip* a, i32 frames) {
        a->setFixedTimeStep(static_cast<f32>(frames) / static_cast<f32>(a->m_framesPerSecond));
    });
}
int getFixedFrameStep(lua_State* L) {
    return numberGetter(L, [](Clip* a) {
        // Rounds down to whole frames: at 30 frames per second a step of 0.15 seconds is 4.5
        // frames and gives 4.
        const f32 frames = std::floor(static_cast<f32>(a->m_framesPerSecond) * a->m_fixedTimeStep);
        return std::isfinite(frames) ? frames : 0.0f;
    });
}

// The frame and the step added in 64 bits, then clamped to 32.
void step(Clip* a, i64 frames) {
    const i64 frame = static_cast<i64>(frameOf(a));
    i64 sum = 0;
    // A sum beyond 64 bits goes to the limit in the direction of the step, and the clamp below
    // then brings it into the range setFrameOf takes.
    if (__builtin_add_overflow(frame, frames, &sum)) {
        sum = frames < 0 ? INT64_MIN : INT64_MAX;
    }
    // A negative sum counts from the end: on a clip from 0 to 40, five frames back from frame 3 is
    // -2, which becomes frame 38.
    setFrameOf(a, clampToI32(sum));
}
int stepForward(lua_State* L) {
    return luaMethod<LApiAnimation, Clip, LuaWide>(L, [](Clip* a, LuaWide frames) { step(a, frames.value); });
}
int stepBackward(lua_State* L) {
    return luaMethod<LApiAnimation, Clip, LuaWide>(L, [](Clip* a, LuaWide frames) {
        // The smallest 64-bit value has no positive counterpart, so negating it would overflow;
        // the largest value stands in for it.
        step(a, frames.value == INT64_MIN ? INT64_MAX : -frames.value);
    });
}

int play(lua_State* L) {
    return luaMethod<LApiAnimation, Clip, LuaOptional<bool>>(L, [](Clip* a, LuaOptional<bool> restart) {
        a->m_forceApply = 1;
        // Playing is asked of the set by the clip's name; a clip without a set just gets the flag
        // above.
        if (a->set != nullptr) {
            a->set->play(a->name.text(), restart.value);
        }
    });
}
int stop(lua_State* L) {
    return luaMethod<LApiAnimation, Clip>(L, [](Clip* a) {
        a->m_playing = 0;
        a->m_weight = 0.0f;
        // The target is cleared along with the weight, otherwise the next advance would raise the
        // weight again. The clock keeps its position.
        a->m_targetWeight = 0.0f;
    });
}
int crossfade(lua_State* L) {
    return luaMethod<LApiAnimation, Clip, f32, bool>(L, [](Clip* a, f32 seconds, bool keepTime) {
        if (a->set != nullptr) {
            // The set takes the flag before the seconds, the reverse of the order in which the
            // script passes them.
            a->set->crossfade(a->name.text(), keepTime, seconds);
        }
    });
}
// The handle goes first; removing the clip frees it.
int destroy(lua_State* L) {
    return luaMethod<LApiAnimation, Clip>(L, [](Clip* a) {
        // Done while the clip is still alive, as its address is the key to the handle. A clip
        // without a set loses its handle and is not removed from anywhere.
        releaseHandle(findHandle(a));
        if (a->set != nullptr) {
            a->set->removeAnimation(a);
        }
    });
}

} // namespace

// The names scripts call on an Animation object. The empty pair must stay last, as it ends the
// list.
const luaL_Reg kAnimationMethods[] = {
    {"setRate", setRate},
    {"getRate", getRate},
    {"setPaused", setPaused},
    {"isPaused", isPaused},
    {"rewind", rewind},
    {"ffwd", ffwd},
    {"setTime", setTime},
    {"getTime", getTime},
    {"setFrame", setFrame},
    {"getFrame", getFrame},
    {"getStartFrame", getStartFrame},
    {"getStopFrame", getStopFrame},
    {"setProgress", setProgress},
    {"getProgress", getProgress},
    {"getDuration", getDuration},
    {"getFramesPerSecond", getFramesPerSecond},
    {"getNumFrames", getNumFrames},
    {"setWeight", setWeight},
    {"getWeight", getWeight},
    {"fadeIn", fadeIn},
    {"fadeOut", fadeOut},
    {"setInterpolate", setInterpolate},
    {"isInterpolated", isInterpolated},
    {"isPlaying", isPlaying},
    {"isLooping", isLooping},
    {"setMaxLoopCount", setMaxLoopCount},
    {"isDone", isDone},
    {"setFixedTimeStep", setFixedTimeStep},
    {"getFixedTimeStep", getFixedTimeStep},
    {"setFixedFrameStep", setFixedFrameStep},
    {"getFixedFrameStep", getFixedFrameStep},
    {"stepForward", stepForward},
    {"stepBackward", stepBackward},
    {"play", play},
    {"stop", stop},
    {"crossfade", crossfade},
    {"destroy", destroy},
    {nullptr, nullptr},
};

} // namespace kelvo
