#pragma once
// Script classes of the render manager, render graphs and their instances,
// scene nodes and targets: their reference classes and method tables ({name,
// function} pairs ending with an empty pair). Bindings fill the tables; until
// then each class is an empty table.

#include "engine/lua/lua_class.h"

namespace kelvo {

KELVO_LAPI_REFERENCE(LApiRenderTarget);
KELVO_LAPI_REFERENCE(LApiRenderGraph);
KELVO_LAPI_REFERENCE(LApiRenderGraphInstance);
KELVO_LAPI_REFERENCE(LApiRGSceneNode);
KELVO_LAPI_REFERENCE(LApiRenderManager);

extern const luaL_Reg kRenderTargetMethods[];
extern const luaL_Reg kRenderGraphMethods[];
extern const luaL_Reg kRenderGraphInstanceMethods[];
extern const luaL_Reg kRGSceneNodeMethods[];
extern const luaL_Reg kRenderManagerMethods[];

} // namespace kelvo
