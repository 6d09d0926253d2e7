// Script values reach every binding: the input builds Lua values through the
// C API (numbers from 8 raw bytes, strings, nested tables with the fields
// the readers look for, metatables whose __index raises or redirects) and
// every reader runs on each of them in a protected call. A reader must
// either raise or pop exactly its one value.

#include "engine/lua/lapi/lapiactor.h"
#include "engine/lua/lua_state.h"
#include "engine/lua/lua_values.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using kelvo::f32;
using kelvo::i32;

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

const char* const kKeys[] = {"x", "y", "z", "w", "position", "rotation", "scale", "n"};

int raiseIndex(lua_State* L) { return luaL_error(L, "index refused"); }

// Each reader pops the value on the top (pushed by the caller) or raises.
int readAll(lua_State* L) {
    const int reader = static_cast<int>(lua_tointeger(L, lua_upvalueindex(1)));
    const int top = lua_gettop(L);
    int popped = 1;
    switch (reader) {
    case 0: (void)kelvo::luaPopNumber(L); break;
    case 1: {
        f32 f = 0.0f;
        kelvo::luaPopFloat(L, &f);
        break;
    }
    case 2: (void)kelvo::luaPopInteger(L); break;
    case 3: {
        kelvo::String s;
        kelvo::luaPopString(L, &s);
        break;
    }
    case 4: (void)kelvo::luaPopBool(L); break;
    case 5: {
        kelvo::Vector3 v;
        kelvo::luaPopVector3(L, &v);
        break;
    }
    case 6: {
        kelvo::SRT srt;
        kelvo::luaGetSRT(L, &srt);
        kelvo::luaPushSRT(L, srt);
        popped = 0;
        break;
    }
    case 7: (void)kelvo::LApiActor::popFromLua(L); break;
    default: {
        // Field readers leave the table.
        f32 f = 0.0f;
        i32 i = 0;
        kelvo::String s;
        kelvo::Vector3 v;
        for (const char* key : kKeys) {
            kelvo::luaGetFloatField(L, key, &f);
            kelvo::luaGetIntField(L, key, &i);
            kelvo::luaGetStringField(L, key, &s);
            kelvo::luaGetVector3Field(L, key, &v);
            (void)kelvo::luaFieldIsTable(L, key);
            lua_pop(L, 1);
            check(lua_gettop(L) == top);
        }
        kelvo::luaSetArrayNumber(L, i, f);
        popped = 0;
        break;
    }
    }
    check(lua_gettop(L) == top - popped);
    return 0;
}

constexpr int kReaders = 9;

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kelvo::LuaState* state = []() {
        auto* s = new kelvo::LuaState("fuzz", nullptr);
        s->runString("types", "Vector3 = {} Quaternion = {} SRT = {}");
        lua_settop(s->state(), 0);
        return s;
    }();
    lua_State* L = state->state();
    lua_settop(L, 0);
    Input in{data, size};
    // The values built so far, each kept on the stack.
    while (!in.empty() && lua_gettop(L) < 64) {
        const uint8_t op = in.byte();
        switch (op % 8) {
        case 0: {
            double d = 0.0;
            uint8_t raw[8] = {};
            for (uint8_t& b : raw) {
                b = in.byte();
            }
            std::memcpy(&d, raw, sizeof d);
            lua_pushnumber(L, d);
            break;
        }
        case 1: {
            const size_t length = in.byte() % 32u;
            const size_t available = in.size - in.at;
            const size_t n = length < available ? length : available;
            lua_pushlstring(L, reinterpret_cast<const char*>(in.data + in.at), n);
            in.at += n;
            break;
        }
        case 2: lua_newtable(L); break;
        case 3:
            // Stores the top value in the table under it as one of the keys.
            if (lua_gettop(L) >= 2 && lua_istable(L, -2)) {
                lua_setfield(L, -2, kKeys[in.byte() % 8u]);
            }
            break;
        case 4: op & 8 ? lua_pushboolean(L, op & 16) : lua_pushnil(L); break;
        case 5:
            // A metatable on the table on the top: __index raises, or reads
            // from another value.
            if (lua_istable(L, -1)) {
                lua_newtable(L);
                if (op & 8) {
                    lua_pushcfunction(L, raiseIndex);
                } else {
                    lua_pushvalue(L, lua_gettop(L) > 2 ? 1 : -2);
                }
                lua_setfield(L, -2, "__index");
                lua_setmetatable(L, -2);
            }
            break;
        case 6:
            lua_pushinteger(L, static_cast<lua_Integer>(static_cast<int8_t>(in.byte())));
            break;
        default: {
            // Runs every reader on a copy of the top value (or none).
            for (int reader = 0; reader < kReaders; ++reader) {
                const int top = lua_gettop(L);
                lua_pushinteger(L, reader);
                lua_pushcclosure(L, readAll, 1);
                int count = 0;
                if (top > 0 && (op & 8) == 0) {
                    lua_pushvalue(L, top);
                    count = 1;
                }
                if (lua_pcall(L, count, 0, 0) != 0) {
                    lua_pop(L, 1);
                }
                check(lua_gettop(L) == top);
            }
            break;
        }
        }
    }
    // Every value built is read once more at the end.
    for (int i = lua_gettop(L); i > 0; --i) {
        for (int reader = 0; reader < kReaders; ++reader) {
            lua_pushinteger(L, reader);
            lua_pushcclosure(L, readAll, 1);
            lua_pushvalue(L, i);
            if (lua_pcall(L, 1, 0, 0) != 0) {
                lua_pop(L, 1);
            }
            check(lua_gettop(L) == i);
        }
        lua_pop(L, 1);
    }
    return 0;
}
