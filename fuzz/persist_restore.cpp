// The persist restore over any pair of files. The input is split into the
// two files: byte 0 says which exist (bit 0
// "persist.lua", bit 1 "persist.chk"), bytes 1 and 2 the length of the check
// file's bytes (little-endian, cut to what is there), then those bytes, then
// the chunk. The files live in a temporary directory of the process's own,
// named by absolute paths: the working directory stays the caller's, so
// relative corpus paths keep working. The restore runs on a fresh environment with the JIT off and an
// instruction limit that ends runaway chunks; it must return, whatever the
// bytes, and leave the stack as the chunk's run left it.

#include "engine/filesystem/filesystem.h"
#include "engine/lua/lua_environment.h"
#include "engine/lua/persist.h"

#include <luajit.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

using namespace kelvo;

namespace {

constexpr int kInstructionLimit = 200000;

void limitHook(lua_State* L, lua_Debug*) { luaL_error(L, "instruction limit reached"); }

bool writeBytes(const char* path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = size == 0 || std::fwrite(data, size, 1, f) == 1;
    return std::fclose(f) == 0 && ok;
}

struct Place {
    char dir[64] = "/tmp/kelvo_persist_fuzz_XXXXXX";
    char luaPath[96] = {};
    char checkPath[96] = {};
};

void removeDir();

const Place& place() {
    static Place* made = [] {
        Place* p = new Place();
        if (mkdtemp(p->dir) == nullptr) {
            std::abort();
        }
        std::snprintf(p->luaPath, sizeof(p->luaPath), "%s/persist.lua", p->dir);
        std::snprintf(p->checkPath, sizeof(p->checkPath), "%s/persist.chk", p->dir);
        FileSystemRegistry::createDefaults();
        std::atexit(removeDir);
        return p;
    }();
    return *made;
}

void removeDir() {
    const Place& p = place();
    std::remove(p.luaPath);
    std::remove(p.checkPath);
    rmdir(p.dir);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Place& p = place();
    std::remove(p.luaPath);
    std::remove(p.checkPath);
    if (size < 3) {
        return 0;
    }
    uint8_t flags = data[0];
    size_t checkLength = data[1] | static_cast<size_t>(data[2]) << 8;
    data += 3;
    size -= 3;
    if (checkLength > size) {
        checkLength = size;
    }
    if ((flags & 2) != 0 && !writeBytes(p.checkPath, data, checkLength)) {
        std::abort();
    }
    if ((flags & 1) != 0 && !writeBytes(p.luaPath, data + checkLength, size - checkLength)) {
        std::abort();
    }
    LuaEnvironment env("Application", nullptr, nullptr);
    lua_State* L = env.state();
    luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    lua_sethook(L, limitHook, LUA_MASKCOUNT, kInstructionLimit);
    restorePersist(&env, p.dir);
    return 0;
}
