#pragma once
// The registration list of the script classes, in the order they are
// registered: parents always before their children. The script environment
// registers the first 48; the platform application registers the rest.

#include "engine/core/typerecord.h"
#include "engine/core/types.h"

#include <lua.hpp>

namespace kelvo {

struct ScriptClass {
    const char* luaName;                // the global table of its methods
    const luaL_Reg* methods;            // ends with an empty pair
    const TypeRecord* (*record)();      // its reference class's record
};

constexpr u32 kScriptClassCount = 57;
// Classes the environment registers itself (1 to 48).
constexpr u32 kEnvironmentClassCount = 48;

// All kScriptClassCount entries.
const ScriptClass* scriptClasses();

// registerClass of entries first .. first + count - 1 (0-based), each with
// its record's name and its parent record's name.
void registerScriptClasses(lua_State* L, u32 first, u32 count);

} // namespace kelvo
