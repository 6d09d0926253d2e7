#pragma once
// The engine objects behind the script objects a fixture leaves in globals.

#include "engine/lua/lua_class.h"

#include <lua.hpp>

#include <cstdint>

namespace kelvo::test {

// The handle of the script object in global name (0 for anything else).
inline ScriptHandle globalHandle(lua_State* L, const char* name) {
    lua_getglobal(L, name);
    ScriptHandle handle = 0;
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, "__object");
        handle = static_cast<ScriptHandle>(reinterpret_cast<uintptr_t>(lua_touserdata(L, -1)));
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return handle;
}

// The engine object behind it, or null when stale.
template <typename T>
T* globalObject(lua_State* L, const char* name) {
    return static_cast<T*>(resolveHandle(LApiObject(globalHandle(L, name))));
}

} // namespace kelvo::test
