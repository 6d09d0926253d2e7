#include "engine/lua/script_call.h"

#include "engine/core/log.h"

#include <cstdlib>

namespace kelvo {

namespace {

void endProcess(const char* function, const char* error) {
    (void)function;
    (void)error;
    std::_Exit(EXIT_FAILURE);
}

ScriptFatalHook s_fatalHook = endProcess;

// Log.debug (error), when the scripts' Log table has such a function.
int callStoryHandler(lua_State* L) {
    lua_getglobal(L, "Log");
    if (!lua_istable(L, -1)) {
        return 0;
    }
    lua_getfield(L, -1, "debug");
    if (!lua_isfunction(L, -1)) {
        return 0;
    }
    lua_pushvalue(L, 1);
    lua_call(L, 1, 0);
    return 0;
}

// The message handler of every call: the story's handler sees the error
// value as raised; what travels back is its text with a traceback.
int messageHandler(lua_State* L) {
    lua_pushcfunction(L, callStoryHandler);
    lua_pushvalue(L, 1);
    if (lua_pcall(L, 1, 0, 0) != 0) {
        lua_pop(L, 1); // a failing handler changes nothing
    }
    const char* text = nullptr;
    int type = lua_type(L, 1);
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        text = lua_tostring(L, 1);
    } else {
        text = lua_pushfstring(L, "(error object is a %s value)", lua_typename(L, type));
    }
    luaL_traceback(L, L, text, 1);
    return 1;
}

// (nresults, table, function, args...) -> called, results...
int trampoline(lua_State* L) {
    int nresults = static_cast<int>(lua_tointeger(L, 1));
    int nargs = lua_gettop(L) - 3;
    lua_getglobal(L, lua_tostring(L, 2));
    if (!lua_istable(L, -1)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_getfield(L, -1, lua_tostring(L, 3));
    if (!lua_isfunction(L, -1)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_remove(L, -2);  // the table
    lua_insert(L, 4);   // the function below the arguments
    lua_call(L, nargs, nresults);
    lua_pushboolean(L, 1);
    lua_insert(L, 4);
    return 1 + nresults;
}

} // namespace

void setScriptFatalHook(ScriptFatalHook hook) { s_fatalHook = hook != nullptr ? hook : endProcess; }

void scriptFatal(const char* function, const char* error) {
    KELVO_LOG_DIE("%s: %s", function, error);
    s_fatalHook(function, error);
}

ScriptCall::ScriptCall(lua_State* L, const char* table, const char* function)
    : m_L(L), m_table(table), m_function(function), m_top(lua_gettop(L)) {}

ScriptCall::~ScriptCall() {
    if (lua_gettop(m_L) != m_top) {
        lua_settop(m_L, m_top);
    }
}

ScriptCallResult ScriptCall::call(int nargs, int nresults) {
    lua_State* L = m_L;
    int base = m_top;
    lua_pushcfunction(L, messageHandler);
    lua_insert(L, base + 1);
    lua_pushcfunction(L, trampoline);
    lua_insert(L, base + 2);
    lua_pushinteger(L, nresults);
    lua_insert(L, base + 3);
    lua_pushstring(L, m_table);
    lua_insert(L, base + 4);
    lua_pushstring(L, m_function);
    lua_insert(L, base + 5);
    if (lua_pcall(L, nargs + 3, 1 + nresults, base + 1) != 0) {
        const char* text = lua_tostring(L, -1);
        scriptFatal(m_function, text != nullptr ? text : "(error object is not a string)");
        return ScriptCallResult::Failed;
    }
    // [base + 1] handler, [base + 2] called, [base + 3 ...] results
    if (!lua_toboolean(L, base + 2)) {
        return ScriptCallResult::Missing;
    }
    lua_remove(L, base + 2);
    return ScriptCallResult::Done;
}

} // namespace kelvo
