#pragma once
// Script classes of animations: their reference classes and method tables
// ({name, function} pairs ending with an empty pair). Bindings fill the tables;
// until then each class is an empty table.

#include "engine/lua/lua_class.h"

namespace kelvo {

KELVO_LAPI_REFERENCE(LApiAnimation);

extern const luaL_Reg kAnimationMethods[];

} // namespace kelvo
