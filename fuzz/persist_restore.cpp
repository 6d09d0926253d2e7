// The persist restore over any pair of files. The input is split into the
// two files, written to a temporary directory: byte 0 says which exist (bit 0
// "persist.lua", bit 1 "persist.chk"), bytes 1 and 2 the length of the check
// file's bytes (little-endian, cut to what is there), then those bytes, then
// the chunk. The restore runs on a fresh environment with the JIT off and an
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

void setUpOnce() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    char dir[] = "/tmp/kelvo_persist_fuzz_XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
        std::abort();
    }
    FileSystemRegistry::createDefaults();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setUpOnce();
    std::remove("persist.lua");
    std::remove("persist.chk");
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
    if ((flags & 2) != 0 && !writeBytes("persist.chk", data, checkLength)) {
        std::abort();
    }
    if ((flags & 1) != 0 && !writeBytes("persist.lua", data + checkLength, size - checkLength)) {
        std::abort();
    }
    LuaEnvironment env("Application", nullptr, nullptr);
    lua_State* L = env.state();
    luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    lua_sethook(L, limitHook, LUA_MASKCOUNT, kInstructionLimit);
    restorePersist(&env, "");
    return 0;
}
