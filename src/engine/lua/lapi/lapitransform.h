#pragma once
// Script classes of scene transforms and triggers: their reference classes and
// method tables ({name, function} pairs ending with an empty pair). Bindings
// fill the tables; until then each class is an empty table.

#include "engine/lua/lua_class.h"

namespace kelvo {

KELVO_LAPI_REFERENCE(LApiTransform);
KELVO_LAPI_REFERENCE(LApiTrigger);

extern const luaL_Reg kTransformMethods[];
extern const luaL_Reg kTriggerMethods[];

} // namespace kelvo
