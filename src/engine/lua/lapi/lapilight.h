#pragma once
// Script classes of lights, fog, atmospherics, projectors, depth nodes and the
// file-system table: their reference classes and method tables ({name,
// function} pairs ending with an empty pair). Bindings fill the tables; until
// then each class is an empty table.

#include "engine/lua/lua_class.h"

namespace kelvo {

KELVO_LAPI_REFERENCE(LApiFileSystem);
KELVO_LAPI_REFERENCE(LApiLight);
KELVO_LAPI_REFERENCE(LApiProjector);
KELVO_LAPI_REFERENCE(LApiDepth);
KELVO_LAPI_REFERENCE(LApiAtmospherics);
KELVO_LAPI_REFERENCE(LApiFog);

extern const luaL_Reg kFileSystemMethods[];
extern const luaL_Reg kLightMethods[];
extern const luaL_Reg kProjectorMethods[];
extern const luaL_Reg kDepthMethods[];
extern const luaL_Reg kAtmosphericsMethods[];
extern const luaL_Reg kFogMethods[];

} // namespace kelvo
