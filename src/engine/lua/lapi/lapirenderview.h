#pragma once
// Script class of render views: its reference class and method table
// ({name, function} pairs ending with an empty pair).

#include "engine/lua/lua_class.h"

namespace kelvo {

class RenderView;

KELVO_LAPI_REFERENCE(LApiRenderView);

extern const luaL_Reg kRenderViewMethods[];

// Pushes view as a RenderView object whose handle is a child of parent's
// (the null reference for none); nil for a null view.
void luaPushRenderView(lua_State* L, RenderView* view, const LApiObject& parent);

} // namespace kelvo
