#include "engine/lua/lua_state.h"

#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/lua/lua_allocator.h"

#include <cstring>

namespace kelvo {

namespace {

void openLibrary(lua_State* L, lua_CFunction open, const char* name) {
    lua_pushcfunction(L, open);
    lua_pushstring(L, name);
    lua_call(L, 1, 0);
}

// Removes every field of the table at index whose key is not in keep.
void keepOnly(lua_State* L, int index, const char* const* keep) {
    index = index < 0 ? lua_gettop(L) + index + 1 : index;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        lua_pop(L, 1); // [-1] key
        bool kept = false;
        if (lua_type(L, -1) == LUA_TSTRING) {
            const char* key = lua_tostring(L, -1);
            for (const char* const* k = keep; *k != nullptr; ++k) {
                kept = kept || std::strcmp(key, *k) == 0;
            }
        }
        if (!kept) {
            lua_pushvalue(L, -1);
            lua_pushnil(L);
            lua_rawset(L, index); // clearing an existing field keeps the walk valid
        }
    }
}

// load and loadstring with the mode forced to text: (chunk, name, mode, env).
int textOnlyLoad(lua_State* L) {
    lua_settop(L, 4);
    lua_pushliteral(L, "t");
    lua_replace(L, 3);
    lua_pushvalue(L, lua_upvalueindex(1)); // [-1] the library's load
    lua_insert(L, 1);
    lua_call(L, 4, LUA_MULTRET);
    return lua_gettop(L);
}

const char* const kOsKept[] = {"clock", "time", "date", "difftime", nullptr};
const char* const kLoadedKept[] = {"_G", "package", "coroutine", "table", "string", "math",
                                   "bit", "jit", "jit.opt", "os", nullptr};
const char* const kNothing[] = {nullptr};

constexpr size_t kChunkNameMax = 255;

} // namespace

void openSandboxLibraries(lua_State* L) {
    int top = lua_gettop(L);
    openLibrary(L, luaopen_base, "");
    openLibrary(L, luaopen_package, LUA_LOADLIBNAME);
    openLibrary(L, luaopen_table, LUA_TABLIBNAME);
    openLibrary(L, luaopen_string, LUA_STRLIBNAME);
    openLibrary(L, luaopen_math, LUA_MATHLIBNAME);
    openLibrary(L, luaopen_bit, LUA_BITLIBNAME);
    openLibrary(L, luaopen_jit, LUA_JITLIBNAME);
    openLibrary(L, luaopen_os, LUA_OSLIBNAME);

    // os: time only. The opened table is trimmed in place, so require "os"
    // gives the same trimmed table.
    lua_getglobal(L, LUA_OSLIBNAME);
    keepOnly(L, -1, kOsKept);
    lua_pop(L, 1);

    // Base: dofile and loadfile read operating-system files; load and
    // loadstring accept text only.
    lua_pushnil(L);
    lua_setglobal(L, "dofile");
    lua_pushnil(L);
    lua_setglobal(L, "loadfile");
    lua_getglobal(L, "load");
    lua_pushcclosure(L, textOnlyLoad, 1);
    lua_pushvalue(L, -1);
    lua_setglobal(L, "load");
    lua_setglobal(L, "loadstring");

    // Package: no loader, no search path, no C library, nothing preloaded
    // (LuaJIT preloads jit.util, jit.profile and string.buffer there), and
    // nothing loaded that was not opened here.
    lua_getglobal(L, LUA_LOADLIBNAME);
    int package = lua_gettop(L);
    lua_pushnil(L);
    lua_setfield(L, package, "loadlib");
    lua_pushliteral(L, "");
    lua_setfield(L, package, "path");
    lua_pushliteral(L, "");
    lua_setfield(L, package, "cpath");
    lua_getfield(L, package, "loaders");
    keepOnly(L, -1, kNothing);
    lua_pop(L, 1);
    lua_getfield(L, package, "preload");
    keepOnly(L, -1, kNothing);
    lua_pop(L, 1);
    lua_getfield(L, package, "loaded");
    keepOnly(L, -1, kLoadedKept);
    lua_pop(L, 1);
    lua_settop(L, top);
}

bool readScriptFile(FileSystem* fs, const char* path, Buffer* out) {
    if (fs == nullptr || path == nullptr || fs->pathType(path) != 1) {
        return false;
    }
    if (fs->fileSize(path) == 0) {
        return true; // an empty file is an empty text
    }
    return fs->readBinary(out, path);
}

LuaState::LuaState(const char* name, LBlockAllocator* allocator)
    : m_allocator(allocator), m_state(luaL_newstate()), m_name(name) {
    if (m_state != nullptr) {
        openSandboxLibraries(m_state);
    }
}

LuaState::~LuaState() {
    if (m_state != nullptr) {
        lua_close(m_state);
    }
    delete m_allocator;
}

bool LuaState::runBuffer(const char* text, size_t length) {
    if (m_state == nullptr || text == nullptr) {
        return false;
    }
    // The chunk is named by its own text. Messages show only its start (up
    // to the first line end, at most 60 characters), so a long text is not
    // copied whole into the name.
    char chunkName[kChunkNameMax + 1];
    size_t n = 0;
    while (n < length && n < kChunkNameMax && text[n] != 0) {
        chunkName[n] = text[n];
        ++n;
    }
    chunkName[n] = 0;
    if (luaL_loadbufferx(m_state, text, length, chunkName, "t") != 0) {
        return false;
    }
    return lua_pcall(m_state, 0, LUA_MULTRET, 0) == 0;
}

bool LuaState::runString(const char* name, const char* text) {
    (void)name;
    if (text == nullptr) {
        return false;
    }
    return runBuffer(text, std::strlen(text));
}

bool LuaState::runFile(const char* path) {
    Buffer text;
    if (!readScriptFile(FileSystemRegistry::getDefault(), path, &text)) {
        return false;
    }
    if (!text.reserveAppend(0)) {
        return false;
    }
    text.data()[text.size()] = 0;
    if (std::memchr(text.data(), 0, text.size()) != nullptr) {
        // runString reads up to the first zero byte; take the whole file.
        return runBuffer(reinterpret_cast<const char*>(text.data()), text.size());
    }
    return runString(path, reinterpret_cast<const char*>(text.data()));
}

} // namespace kelvo
