/*
 * Keeps the scripts' state between runs as a Lua chunk plus a hash of its bytes. savePersist
 * collects the text in memory, hashes it, writes both files under temporary names and then moves
 * them into place; restorePersist reads both, hashes the chunk again and runs it in the
 * environment if the values agree or no check exists. The two functions share only the files, so
 * the names, the hash and the decimal format must stay the same on both sides.
 */
#include "engine/lua/persist.h"

#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/core/string.h"
#include "engine/filesystem/local_filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/lua/lua_environment.h"
#include "engine/lua/script_call.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kelvo {

namespace {

const char* const kLuaName = "persist.lua";
const char* const kCheckName = "persist.chk";

String persistPath(const char* sharedDir, const char* name) {
    String path;
    if (sharedDir != nullptr && sharedDir[0] != 0) {
        path.format("%s/%s", sharedDir, name);
    } else {
        path.assign(name);
    }
    return path;
}

LocalFileSystem* localFileSystem() { return static_cast<LocalFileSystem*>(FileSystemRegistry::findLocalFileSystem()); }

// Writes exactly length bytes; a file that cannot be written in full is
// removed again.
bool writeExact(LocalFileSystem* fs, const char* path, const char* data, size_t length) {
    u64 handle = fs->open(path, "wb");
    if (handle == 0) {
        return false;
    }
    // The text goes out as one element of length bytes, so a full write returns 1; an empty text
    // skips the call and leaves an empty file.
    bool ok = length == 0 || (length <= UINT32_MAX && fs->write(data, static_cast<u32>(length), 1, handle) == 1);
    // close stands first so that the handle is closed after a failed write too; a failed close
    // also counts as a failure.
    ok = fs->close(handle) && ok;
    if (!ok) {
        fs->remove(path);
    }
    return ok;
}

bool renameLocal(LocalFileSystem* fs, const char* from, const char* to) {
    // Copied so that the source path does not depend on what the second localPath call does to the
    // first result.
    String source(fs->localPath(from));
    return std::rename(source.text(), fs->localPath(to)) == 0;
}

} // namespace

unsigned persistHash(const void* data, unsigned long length) {
    const u8* bytes = static_cast<const u8*>(data);
    u32 hash = kFnv1aBasis;
    for (unsigned long i = 0; i < length; ++i) {
        hash = (hash ^ bytes[i]) * kFnv1aPrime;
    }
    return hash;
}

bool savePersist(LuaEnvironment* env, const char* sharedDir) {
    if (env == nullptr || env->state() == nullptr) {
        return false;
    }
    LocalFileSystem* fs = localFileSystem();
    if (fs == nullptr) {
        return false;
    }
    lua_State* L = env->state();
    // The text first: nothing on disk changes before the scripts have answered.
    Buffer text;
    size_t length = 0;
    {
        // The destructor restores the Lua stack at the end of this block, so the text must be
        // copied out before then. A Missing result falls through with length 0.
        ScriptCall call(L, "Serialize", "savePersist");
        ScriptCallResult result = call.call(0, 1);
        if (result == ScriptCallResult::Failed) {
            return false;
        }
        if (result == ScriptCallResult::Done) {
            int type = lua_type(L, call.result());
            // Tested before lua_tolstring, which returns null for other kinds; a number such as 7
            // is saved as "7".
            if (type != LUA_TSTRING && type != LUA_TNUMBER) {
                String error;
                error.format("the result is a %s value, not a text", lua_typename(L, type));
                scriptFatal("savePersist", error.text());
                return false;
            }
            const char* bytes = lua_tolstring(L, call.result(), &length);
            if (length > UINT32_MAX) {
                return false;
            }
            // Bytes, not a C string: the text may hold zero bytes.
            if (length > 0 && (!text.reserve(static_cast<u32>(length)) || !text.resize(static_cast<u32>(length)))) {
                return false;
            }
            if (length > 0) {
                std::memcpy(text.data(), bytes, length);
            }
        }
    }
    const char* data = length > 0 ? reinterpret_cast<const char*>(text.data()) : "";
    char check[16];
    // The largest 32-bit value, 4294967295, has ten digits, so the padding makes every check
    // exactly ten long: 1234 becomes 0000001234. The terminating zero stays out of the file.
    std::snprintf(check, sizeof check, "%010u", persistHash(data, length));

    String luaPath = persistPath(sharedDir, kLuaName);
    String checkPath = persistPath(sharedDir, kCheckName);
    String luaTemp(luaPath);
    luaTemp.append(".tmp");
    String checkTemp(checkPath);
    checkTemp.append(".tmp");
    if (!writeExact(fs, luaTemp.text(), data, length)) {
        logError("persist: cannot write \"%s\"", luaTemp.text());
        return false;
    }
    if (!writeExact(fs, checkTemp.text(), check, 10)) {
        logError("persist: cannot write \"%s\"", checkTemp.text());
        fs->remove(luaTemp.text());
        return false;
    }
    // From here a failure leaves a "persist.lua" without check, which runs
    // unchecked: old or new state, never none.
    if (fs->pathType(checkPath.text()) == 1) {
        fs->remove(checkPath.text());
    }
    if (!renameLocal(fs, luaTemp.text(), luaPath.text())) {
        logError("persist: cannot rename \"%s\"", luaTemp.text());
        return false;
    }
    if (!renameLocal(fs, checkTemp.text(), checkPath.text())) {
        logError("persist: cannot rename \"%s\"", checkTemp.text());
        return false;
    }
    return true;
}

bool restorePersist(LuaEnvironment* env, const char* sharedDir) {
    if (env == nullptr || env->state() == nullptr) {
        return false;
    }
    LocalFileSystem* fs = localFileSystem();
    if (fs == nullptr) {
        return true; // nothing to read
    }
    String luaPath = persistPath(sharedDir, kLuaName);
    String checkPath = persistPath(sharedDir, kCheckName);

    bool hasCheck = false;
    u32 expected = 0;
    {
        Buffer check;
        if (readScriptFile(fs, checkPath.text(), &check)) {
            hasCheck = true;
            // Digits up to the first other byte; an overlong number wraps.
            for (u32 i = 0; i < check.size() && check.data()[i] >= '0' && check.data()[i] <= '9'; ++i) {
                expected = expected * 10u + static_cast<u32>(check.data()[i] - '0');
            }
        }
    }
    Buffer chunk;
    bool hasChunk = readScriptFile(fs, luaPath.text(), &chunk);
    if (!hasChunk && !hasCheck) {
        return true;
    }
    // The missing chunk is tested first, so only a chunk that was read is hashed. A chunk without
    // check skips this branch and runs.
    if (hasCheck && (!hasChunk || persistHash(chunk.data(), chunk.size()) != expected)) {
        KELVO_LOG_WRN("Persist table was corrupted");
        if (fs->pathType(luaPath.text()) == 1) {
            fs->remove(luaPath.text());
        }
        if (fs->pathType(checkPath.text()) == 1) {
            fs->remove(checkPath.text());
        }
        return true;
    }
    if (!chunk.reserveAppend(0)) {
        return false;
    }
    // The zero lies past the counted bytes: it is added after the hash and left out of the size
    // given to runBuffer.
    chunk.data()[chunk.size()] = 0;
    return env->runBuffer(reinterpret_cast<const char*>(chunk.data()), chunk.size());
}

} // namespace kelvo
