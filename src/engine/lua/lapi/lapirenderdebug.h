#pragma once
// Script classes of debug drawing and the renderer table: their reference
// classes and method tables ({name, function} pairs ending with an empty pair).
// Bindings fill the tables; until then each class is an empty table.

#include "engine/lua/lua_class.h"

namespace kelvo {

KELVO_LAPI_REFERENCE(LApiRenderer);
KELVO_LAPI_REFERENCE(LApiRenderDebug);

extern const luaL_Reg kRendererMethods[];
extern const luaL_Reg kRenderDebugMethods[];

} // namespace kelvo
