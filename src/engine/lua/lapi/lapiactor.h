#pragma once
// Script classes of actors (model instances): their reference classes and
// method tables ({name, function} pairs ending with an empty pair). Bindings
// fill the tables; until then each class is an empty table.

#include "engine/lua/lua_class.h"

namespace kelvo {

// Its popFromLua takes Actor script objects (and those of classes derived
// from it); any other value gives the null handle.
KELVO_LAPI_REFERENCE(LApiActor);

extern const luaL_Reg kActorMethods[];

} // namespace kelvo
