#pragma once
// Script classes of scenes: their reference classes and method tables ({name,
// function} pairs ending with an empty pair). Bindings fill the tables; until
// then each class is an empty table.

#include "engine/lua/lua_class.h"

namespace kelvo {

KELVO_LAPI_REFERENCE(LApiScene);

extern const luaL_Reg kSceneMethods[];

// Where scene:setActiveSegment hands a segment name: the player's story
// manager, installed by the application (the scene bindings are linked into
// programs without a player). Null: the name goes nowhere.
using ActiveSegmentHook = void (*)(const char* name);
void setActiveSegmentHook(ActiveSegmentHook hook);

} // namespace kelvo
