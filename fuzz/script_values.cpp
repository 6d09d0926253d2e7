// Script values reach every binding: the input builds Lua values through the
// C API (numbers from 8 raw bytes, strings, nested tables with the fields
// the readers look for, metatables whose __index raises or redirects, script
// objects of every class with live, stale and forged handles) and every
// reader and every class's object reader runs on each of them in a protected
// call, as do bindings of the call pattern given the whole stack. A reader
// must either raise or pop exactly its one value; a binding leaves the stack
// as the call found it.

#include "engine/lua/lapi/lapi.h"
#include "engine/lua/lapi/lapiactor.h"
#include "engine/lua/lapi/lapianimation.h"
#include "engine/lua/lapi/lapiaudio.h"
#include "engine/lua/lapi/lapicamera.h"
#include "engine/lua/lapi/lapilight.h"
#include "engine/lua/lapi/lapimaterial.h"
#include "engine/lua/lapi/lapiparticle.h"
#include "engine/lua/lapi/lapirendergraph.h"
#include "engine/lua/lapi/lapirenderview.h"
#include "engine/lua/lapi/lapiscene.h"
#include "engine/lua/lapi/lapistat.h"
#include "engine/lua/lapi/lapistory.h"
#include "engine/lua/lapi/lapitransform.h"
#include "engine/lua/lapi/lapivideo.h"
#include "engine/lua/lua_binding.h"
#include "engine/lua/lua_state.h"
#include "engine/lua/lua_values.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace {

using kelvo::f32;
using kelvo::i32;

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

const char* const kKeys[] = {"x",   "y",   "z",   "w",   "position", "rotation", "scale", "n",
                             "r",   "g",   "b",   "a",   "m00",      "m03",      "m13",   "m23",
                             "m33", "min", "max", "points", "planes", "__object"};
constexpr unsigned kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

// Every class of script objects, by its record and its object reader.
using ObjectReader = void (*)(lua_State*);

template <typename R>
void readObject(lua_State* L) {
    R reference = R::popFromLua(L);
    // Whatever the handle, resolving it is defined: null or an entered object.
    (void)kelvo::resolveHandle(reference);
}

struct ObjectClass {
    const kelvo::TypeRecord* (*record)();
    ObjectReader read;
};

#define KELVO_OBJECT_CLASS(R) {kelvo::R::typeRecord, readObject<kelvo::R>}
const ObjectClass kObjectClasses[] = {
    KELVO_OBJECT_CLASS(LApiObject),          KELVO_OBJECT_CLASS(LApiStat),
    KELVO_OBJECT_CLASS(LApiStatLogger),      KELVO_OBJECT_CLASS(LApiResourceGroup),
    KELVO_OBJECT_CLASS(LApiStoryFSM),        KELVO_OBJECT_CLASS(LApiScene),
    KELVO_OBJECT_CLASS(LApiTransform),       KELVO_OBJECT_CLASS(LApiActor),
    KELVO_OBJECT_CLASS(LApiCamera),          KELVO_OBJECT_CLASS(LApiAnimation),
    KELVO_OBJECT_CLASS(LApiMaterial),        KELVO_OBJECT_CLASS(LApiLight),
    KELVO_OBJECT_CLASS(LApiProjector),       KELVO_OBJECT_CLASS(LApiDepth),
    KELVO_OBJECT_CLASS(LApiAtmospherics),    KELVO_OBJECT_CLASS(LApiFog),
    KELVO_OBJECT_CLASS(LApiTextureAnimationManager), KELVO_OBJECT_CLASS(LApiVideoCubePlayer),
    KELVO_OBJECT_CLASS(LApiCameraController), KELVO_OBJECT_CLASS(LApiParticleEmitter),
    KELVO_OBJECT_CLASS(LApiTexture),         KELVO_OBJECT_CLASS(LApiRenderTarget),
    KELVO_OBJECT_CLASS(LApiPostEffect),      KELVO_OBJECT_CLASS(LApiRenderView),
    KELVO_OBJECT_CLASS(LApiRenderGraph),     KELVO_OBJECT_CLASS(LApiRenderGraphInstance),
    KELVO_OBJECT_CLASS(LApiRGSceneNode),     KELVO_OBJECT_CLASS(LApiRenderManager),
    KELVO_OBJECT_CLASS(LApiFlipbookSampler), KELVO_OBJECT_CLASS(LApiSound),
    KELVO_OBJECT_CLASS(LApiAudioEmitter),    KELVO_OBJECT_CLASS(LApiAudioManager),
    KELVO_OBJECT_CLASS(LApiDisplayDevice),
};
#undef KELVO_OBJECT_CLASS
constexpr unsigned kObjectClassCount = sizeof(kObjectClasses) / sizeof(kObjectClasses[0]);

// One live and one stale handle per class, entered once for every input.
struct Objects {
    // Held here as well as by the service registry, so it stays reachable.
    kelvo::ObjectManager* manager = nullptr;
    int engine[kObjectClassCount] = {};
    int gone[kObjectClassCount] = {};
    kelvo::ScriptHandle live[kObjectClassCount] = {};
    kelvo::ScriptHandle stale[kObjectClassCount] = {};
};

Objects& objects() {
    static Objects s_objects;
    return s_objects;
}

// Bindings of the call pattern over the kinds of parameters.
int bindingSetter(lua_State* L) {
    return kelvo::luaMethod<kelvo::LApiTransform, int, f32, kelvo::Vector3, kelvo::LuaOptional<kelvo::LuaColor>>(
        L, [](int* object, f32 x, const kelvo::Vector3& v, const kelvo::LuaOptional<kelvo::LuaColor>& c) {
            *object = static_cast<int>(x == x) + static_cast<int>(v.z == v.z) + static_cast<int>(c.given);
        });
}

int bindingGetter(lua_State* L) {
    return kelvo::luaMethod<kelvo::LApiActor, int, kelvo::Quaternion, kelvo::Matrix4>(
        L, [L](int* object, const kelvo::Quaternion& q, const kelvo::Matrix4& m) {
            kelvo::luaPushQuaternion(L, q);
            kelvo::luaPushMatrix4(L, m);
            lua_pop(L, 1);
            (void)object;
            return 1;
        });
}

int bindingFunction(lua_State* L) {
    return kelvo::luaFunction<kelvo::LApiScene, kelvo::String, bool, i32, kelvo::LuaOptional<kelvo::Vector2>,
                              kelvo::LuaOptional<kelvo::Vector4>, kelvo::LuaOptional<kelvo::SRT>>(
        L, [L](const kelvo::LApiScene& scene, const kelvo::String&, bool, i32, const auto& v2, const auto& v4,
               const auto& srt) {
            (void)kelvo::resolveHandle(scene);
            kelvo::luaPushVector2(L, v2.value);
            kelvo::luaPushVector4(L, v4.value);
            kelvo::luaPushSRT(L, srt.value);
            return 3;
        });
}

const lua_CFunction kBindings[] = {bindingSetter, bindingGetter, bindingFunction};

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
    case 8: {
        kelvo::Vector2 v;
        kelvo::luaPopVector2(L, &v);
        kelvo::luaPushVector2(L, v);
        popped = 0;
        break;
    }
    case 9: {
        kelvo::Vector4 v;
        kelvo::luaPopVector4(L, &v);
        kelvo::luaPushVector4(L, v);
        popped = 0;
        break;
    }
    case 10: {
        kelvo::Quaternion q;
        kelvo::luaPopQuaternion(L, &q);
        kelvo::luaPushQuaternion(L, q);
        popped = 0;
        break;
    }
    case 11: {
        kelvo::u32 rgba = 0xFFFFFFFFu;
        kelvo::luaPopColor(L, &rgba);
        kelvo::luaPushColor(L, rgba);
        popped = 0;
        break;
    }
    case 12: {
        kelvo::Matrix4 m;
        kelvo::luaPopMatrix4(L, &m);
        kelvo::luaPushMatrix4(L, m);
        popped = 0;
        break;
    }
    case 13: {
        kelvo::Vector3 v;
        kelvo::luaPopVector3(L, &v);
        kelvo::Box box;
        box.set(v, v);
        kelvo::luaPushBounds(L, box);
        popped = 0;
        break;
    }
    case 14: {
        // Every class's object reader on copies of the value.
        for (unsigned c = 1; c < kObjectClassCount; ++c) {
            lua_pushvalue(L, -1);
            kObjectClasses[c].read(L);
            check(lua_gettop(L) == top);
        }
        kObjectClasses[0].read(L);
        break;
    }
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

constexpr int kReaders = 16;

// Pushes a script object: a live or a stale one of a class, a forged handle
// in a class's table, or a live object's __object copied into a plain table.
void pushObject(lua_State* L, uint8_t kind, uint8_t which, uint32_t forged) {
    const unsigned c = which % kObjectClassCount;
    const char* name = kObjectClasses[c].record()->name();
    switch (kind % 4) {
    case 0: kelvo::pushScriptObject(L, objects().live[c], name); break;
    case 1: kelvo::pushScriptObject(L, objects().stale[c], name); break;
    case 2:
        lua_createtable(L, 0, 1);
        lua_pushlightuserdata(L, reinterpret_cast<void*>(static_cast<uintptr_t>(forged)));
        lua_setfield(L, -2, "__object");
        luaL_getmetatable(L, name);
        lua_setmetatable(L, -2);
        break;
    default:
        lua_createtable(L, 0, 1);
        kelvo::pushScriptObject(L, objects().live[c], name);
        lua_getfield(L, -1, "__object");
        lua_setfield(L, -3, "__object");
        lua_pop(L, 1);
        break;
    }
}

// Calls every binding with copies of every value on the stack.
void callBindings(lua_State* L) {
    const int top = lua_gettop(L);
    for (lua_CFunction binding : kBindings) {
        lua_pushcfunction(L, binding);
        for (int i = 1; i <= top; ++i) {
            lua_pushvalue(L, i);
        }
        if (lua_pcall(L, top, 0, 0) != 0) {
            lua_pop(L, 1);
        }
        check(lua_gettop(L) == top);
    }
}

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
        s->runString("types", "Vector2 = {} Vector3 = {} Vector4 = {} Quaternion = {} Color = {} Matrix4 = {} "
                              "SRT = {} Bounds = {}");
        kelvo::registerScriptClasses(s->state(), 0, kelvo::kScriptClassCount);
        Objects& o = objects();
        o.manager = kelvo::getObjectManager();
        o.manager->start();
        for (unsigned c = 0; c < kObjectClassCount; ++c) {
            const kelvo::TypeRecord* record = kObjectClasses[c].record();
            o.live[c] = kelvo::getHandle(&o.engine[c], record, kelvo::LApiObject::nullReference()).handle;
            o.stale[c] = kelvo::getHandle(&o.gone[c], record, kelvo::LApiObject::nullReference()).handle;
            kelvo::releaseHandle(o.stale[c]);
        }
        lua_settop(s->state(), 0);
        return s;
    }();
    lua_State* L = state->state();
    lua_settop(L, 0);
    Input in{data, size};
    // The values built so far, each kept on the stack.
    while (!in.empty() && lua_gettop(L) < 64) {
        const uint8_t op = in.byte();
        if (op & 0x80) {
            const uint8_t kind = in.byte();
            const uint8_t which = in.byte();
            uint32_t forged = 0;
            for (int i = 0; i < 4; ++i) {
                forged = forged << 8 | in.byte();
            }
            pushObject(L, kind, which, forged);
            continue;
        }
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
                lua_setfield(L, -2, kKeys[in.byte() % kKeyCount]);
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
            callBindings(L);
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
