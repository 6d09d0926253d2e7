#pragma once
// Script classes of cameras and the tracking camera: their reference classes
// and method tables ({name, function} pairs ending with an empty pair).
// Bindings fill the tables; until then each class is an empty table.

#include "engine/lua/lua_class.h"

namespace kelvo {

KELVO_LAPI_REFERENCE(LApiCamera);
KELVO_LAPI_REFERENCE(LApiCameraController);

extern const luaL_Reg kCameraMethods[];
extern const luaL_Reg kTrackingCameraMethods[];

} // namespace kelvo
