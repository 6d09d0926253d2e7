#pragma once
// One Lua 5.1 state (LuaJIT). Story scripts are downloaded code, so the state
// is a sandbox: base (with coroutines), package, table, string, math, bit
// and jit are opened one by one; ffi, io and debug never are; os keeps only
// clock, time, date and difftime. Nothing loads a binary chunk, no file is
// read from the operating system by the scripts, and no C module is loaded.
// Render thread only.

#include "engine/core/string.h"
#include "engine/core/types.h"

#include <lua.hpp>

#include <cstddef>

namespace kelvo {

class Buffer;
class FileSystem;
class LBlockAllocator;

class LuaState {
public:
    // Keeps both; the state is made with the standard allocator (the given
    // one is owned and destroyed with the state, not installed).
    LuaState(const char* name, LBlockAllocator* allocator);
    virtual ~LuaState();

    // Reads the whole file through the default file system and runs it with
    // runString(path, text).
    virtual bool runFile(const char* path);
    // Compiles text (text mode only) with the text itself as the chunk name
    // and calls it protected, no arguments, all results kept, no handler.
    // On failure the error value stays on the stack. name is not used.
    virtual bool runString(const char* name, const char* text);
    // The same with an explicit length: the text may hold any bytes.
    bool runBuffer(const char* text, size_t length);

    lua_State* state() const { return m_state; }
    const String& name() const { return m_name; }
    LBlockAllocator* allocator() const { return m_allocator; }

    LuaState(const LuaState&) = delete;
    LuaState& operator=(const LuaState&) = delete;

private:
    LBlockAllocator* m_allocator;
    lua_State* m_state;
    String m_name;
};

// Opens the libraries of the sandbox in L and trims them (see above).
void openSandboxLibraries(lua_State* L);

// The whole file at path in out (appended): true for an existing file,
// including an empty one. False when fs is null or path names no file.
bool readScriptFile(FileSystem* fs, const char* path, Buffer* out);

} // namespace kelvo
