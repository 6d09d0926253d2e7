#pragma once
// Script classes of the render manager, render graphs and their instances,
// scene nodes and targets: their reference classes and method tables ({name,
// function} pairs ending with an empty pair).

#include "engine/lua/lua_class.h"

namespace kelvo {

KELVO_LAPI_REFERENCE(LApiRenderTarget);
KELVO_LAPI_REFERENCE(LApiRenderGraph);
KELVO_LAPI_REFERENCE(LApiRenderGraphInstance);
KELVO_LAPI_REFERENCE(LApiRGSceneNode);
KELVO_LAPI_REFERENCE(LApiRenderManager);
// Image nodes of a graph: objects without a class table, so without methods.
KELVO_LAPI_REFERENCE(LApiRGImageNode);

extern const luaL_Reg kRenderTargetMethods[];
extern const luaL_Reg kRenderGraphMethods[];
extern const luaL_Reg kRenderGraphInstanceMethods[];
extern const luaL_Reg kRGSceneNodeMethods[];
extern const luaL_Reg kRenderManagerMethods[];

} // namespace kelvo
