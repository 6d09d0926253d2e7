#pragma once
// Script classes of animations: their reference classes and method tables
// ({name, function} pairs ending with an empty pair).

#include "engine/lua/lua_class.h"

namespace kelvo {

class AnimationInstance;

KELVO_LAPI_REFERENCE(LApiAnimation);

extern const luaL_Reg kAnimationMethods[];

// Pushes clip as an Animation object whose handle is made with owner as its
// parent (released with it: an actor, a render-graph instance, a flipbook's
// owner); the clip's existing object when it has one. Pushes nothing for a
// null clip. The count of values pushed (1 or 0), for a binding to return.
int pushAnimationObject(lua_State* L, AnimationInstance* clip, const LApiObject& owner);

// The clock of a clip set from a script's seconds: a looping clip wraps
// (fmod; a negative result is 0), any other clamps to [0, duration]. NaN, an
// infinite value on a looping clip, and any value on a clip without duration
// set 0. The clip is marked for a full apply.
void setAnimationTime(AnimationInstance* clip, f32 seconds);

} // namespace kelvo
