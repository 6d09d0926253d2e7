#pragma once
// What the script-table suites share: a script environment with all 57
// classes and the value-type tables, and a runner that gives a chunk's
// results as one text.

#include "engine/core/types.h"
#include "engine/lua/lapi/lapi.h"
#include "engine/lua/lua_environment.h"

#include <lua.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace kelvo::test {

// The value types' global tables, as a story's prelude defines them.
inline const char* const kValueTypes =
    "Vector2 = {} Vector3 = {} Vector4 = {} Quaternion = {} Color = {} Matrix4 = {} SRT = {} Bounds = {}";

// All classes registered, as a story's environment after registerApis.
inline LuaEnvironment* makeScriptEnvironment() {
    auto* env = new LuaEnvironment("Application", nullptr, nullptr);
    lua_State* L = env->state();
    registerScriptClasses(L, kEnvironmentClassCount, kScriptClassCount - kEnvironmentClassCount);
    luaL_dostring(L, kValueTypes);
    lua_settop(L, 0);
    return env;
}

// One value as text: nil, booleans, numbers ("%.9g"), strings as they are,
// other kinds by their type names.
inline std::string valueText(lua_State* L, int index) {
    switch (lua_type(L, index)) {
    case LUA_TNIL:
        return "nil";
    case LUA_TBOOLEAN:
        return lua_toboolean(L, index) ? "true" : "false";
    case LUA_TNUMBER: {
        char text[32];
        std::snprintf(text, sizeof(text), "%.9g", lua_tonumber(L, index));
        return text;
    }
    case LUA_TSTRING:
        return lua_tostring(L, index);
    default:
        return luaL_typename(L, index);
    }
}

// Runs chunk; its results joined by ' ' ("" for none), or "error: <message>".
inline std::string runText(lua_State* L, const std::string& chunk) {
    const int top = lua_gettop(L);
    std::string out;
    if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=test") != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
        out = std::string("error: ") + valueText(L, -1);
    } else {
        for (int i = top + 1; i <= lua_gettop(L); ++i) {
            out += (i > top + 1 ? " " : "") + valueText(L, i);
        }
    }
    lua_settop(L, top);
    return out;
}

inline bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A fixture script of tests/engine/lua/lapi/scripts.
inline std::string fixtureScript(const std::string& name) {
    std::string dir(__FILE__);
    dir.erase(dir.find_last_of('/') + 1);
    std::ifstream in(dir + "scripts/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace kelvo::test
