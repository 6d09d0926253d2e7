#pragma once
// Script classes of the story manager, its state machines and the RPC table:
// their reference classes and method tables ({name, function} pairs ending with
// an empty pair). Bindings fill the tables; until then each class is an empty
// table.

#include "engine/lua/lua_class.h"

namespace kelvo {

KELVO_LAPI_REFERENCE(LApiStoryManager);
KELVO_LAPI_REFERENCE(LApiStoryFSM);
KELVO_LAPI_REFERENCE(LApiRPC);

extern const luaL_Reg kStoryManagerMethods[];
extern const luaL_Reg kStoryFSMMethods[];
extern const luaL_Reg kRpcMethods[];

} // namespace kelvo
