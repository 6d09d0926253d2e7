#pragma once
// Script classes of particle emitters: their reference classes and method
// tables ({name, function} pairs ending with an empty pair).

#include "engine/lua/lua_class.h"

namespace kelvo {

KELVO_LAPI_REFERENCE(LApiParticleEmitter);

extern const luaL_Reg kParticleEmitterMethods[];

} // namespace kelvo
