#pragma once
// Script classes of 360-degree video players: their reference classes and
// method tables ({name, function} pairs ending with an empty pair).
//
// A VideoCubePlayer object is the handle of an SGVideo360Player node (the
// equirectangular SGVideoLatLongPlayer that Scene:createVideoCubePlayer
// makes), entered with the scene's handle as parent; methods resolve it as
// SGVideo360Player. The class derives from Object, not Transform.

#include "engine/lua/lua_class.h"

namespace kelvo {

KELVO_LAPI_REFERENCE(LApiVideoCubePlayer);

extern const luaL_Reg kVideoCubePlayerMethods[];

} // namespace kelvo
