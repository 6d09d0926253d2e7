#pragma once
// The one way the engine calls into the story's scripts: a function field of
// a global table (Application.onUpdate, Serialize.savePersist, ...), called
// protected. A table that is not a table, or a field that is not a function,
// calls nothing. The message handler gives the error to the scripts' own
// Log.debug when they define one, then adds a traceback. An error in the
// call is fatal: a "[DIE]" line naming the function and carrying the error,
// then the fatal hook, which by default ends the process. Render thread only.

#include <lua.hpp>

namespace kelvo {

enum class ScriptCallResult {
    Missing, // no such table or function: nothing was called
    Done,    // called and returned
    Failed,  // raised an error; the fatal hook has run (and returned)
};

// What ends the story after a script error. The default ends the process
// with a non-zero status; tests install their own.
using ScriptFatalHook = void (*)(const char* function, const char* error);
// Null restores the default.
void setScriptFatalHook(ScriptFatalHook hook);

// Logs the fatal line "[DIE][ time ][ file : line ]: function: error" and
// runs the hook.
void scriptFatal(const char* function, const char* error);

// Notes the stack top at construction and restores it at destruction.
//
//   ScriptCall call(L, "Application", "onTouchDown");
//   push the arguments ...
//   if (call.call(5, 1) == ScriptCallResult::Done) { read call.result() }
class ScriptCall {
public:
    ScriptCall(lua_State* L, const char* table, const char* function);
    ~ScriptCall();

    // Calls table.function with the nargs values pushed since construction
    // and keeps nresults results (0 or 1).
    ScriptCallResult call(int nargs, int nresults);
    // Stack index of the first result after Done.
    int result() const { return m_top + 2; }

    ScriptCall(const ScriptCall&) = delete;
    ScriptCall& operator=(const ScriptCall&) = delete;

private:
    lua_State* m_L;
    const char* m_table;
    const char* m_function;
    int m_top;
};

} // namespace kelvo
