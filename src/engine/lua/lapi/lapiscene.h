#pragma once
// Script classes of scenes: their reference classes and method tables ({name,
// function} pairs ending with an empty pair). Bindings fill the tables; until
// then each class is an empty table.

#include "engine/lua/lua_class.h"

namespace kelvo {

KELVO_LAPI_REFERENCE(LApiScene);

extern const luaL_Reg kSceneMethods[];

} // namespace kelvo
