// Fuzz target: sequences of script calls into every registered class and
// method (read from the registration list at start-up, so methods added later
// are reached unchanged), with generated arguments, on the Lua state of a
// story the library's own player plays (support/binding_calls.h for the
// input, support/lua_binding_host.h for the set-up). Each call runs
// protected and the stack must come back to its height; every sixteenth step
// updates the scenes made so far and draws a frame. What an input made (scenes, views, graphs)
// goes at its end.

#include "support/binding_calls.h"
#include "support/lua_binding_host.h"

#include "engine/core/engine_core.h"
#include "engine/lua/lapi/lapi.h"
#include "engine/lua/lapi/lapiscene.h"
#include "engine/lua/lua_class.h"
#include "engine/render/render_manager.h"
#include "engine/scene/scene.h"

#include <lua.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" void __lsan_disable();

namespace kelvo {
namespace {

constexpr u32 kMaxObjects = 64;
constexpr u32 kMaxSteps = 256;

fuzz::BindingHost* s_host = nullptr;
lua_CFunction s_sceneUpdate = nullptr;

bool setUp() {
    if (s_host != nullptr) {
        return true;
    }
    // Nodes that a script's removeChild leaves without a parent live until
    // they are added again, so a scene that goes first leaves them behind (as
    // in a story): the leak check would report those, not a fault of the
    // bindings. The calls run on this thread; its allocations are not checked.
    __lsan_disable();
    s_host = new fuzz::BindingHost();
    if (!s_host->start()) {
        std::abort();
    }
    std::atexit([] {
        s_host->stop();
        delete s_host;
        s_host = nullptr;
    });
    for (int j = 0; kSceneMethods[j].name != nullptr; ++j) {
        if (std::strcmp(kSceneMethods[j].name, "update") == 0) {
            s_sceneUpdate = kSceneMethods[j].func;
        }
    }
    return true;
}

u32 methodCount(const ScriptClass& c) {
    u32 n = 0;
    while (c.methods[n].name != nullptr) {
        ++n;
    }
    return n;
}

// The sensor link's calls open sockets on a fixed port and start a thread;
// their own tests cover them. System.setNiceness raises the fuzzing thread's
// nice value, which cannot be lowered again.
bool leftOut(const ScriptClass& c, const char* method) {
    static const char* const kSensorLink[] = {"startSensorClient", "stopSensorClient", "startSensorServer",
                                              "sendSensorData"};
    if (std::strcmp(c.luaName, "System") == 0) {
        return std::strcmp(method, "setNiceness") == 0;
    }
    if (std::strcmp(c.luaName, "TrackingCamera") != 0) {
        return false;
    }
    for (const char* name : kSensorLink) {
        if (std::strcmp(method, name) == 0) {
            return true;
        }
    }
    return false;
}

void pushValue(lua_State* L, u32 type, u32 first) {
    const std::vector<double>& n = fuzz::numbers();
    auto num = [&](u32 k) { return n[(first + k) % n.size()]; };
    static const char* const kVector[] = {"x", "y", "z", "w"};
    static const char* const kColor[] = {"r", "g", "b", "a"};
    const char* name = fuzz::valueTypes()[type % fuzz::valueTypes().size()];
    lua_newtable(L);
    const std::string t = name;
    auto keys = [&](const char* const* k, u32 count, u32 offset) {
        for (u32 i = 0; i < count; ++i) {
            lua_pushnumber(L, num(offset + i));
            lua_setfield(L, -2, k[i]);
        }
    };
    if (t == "Vector2") {
        keys(kVector, 2, 0);
    } else if (t == "Vector3") {
        keys(kVector, 3, 0);
    } else if (t == "Vector4" || t == "Quaternion") {
        keys(kVector, 4, 0);
    } else if (t == "Color") {
        keys(kColor, 4, 0);
    } else if (t == "Matrix4") {
        for (u32 r = 0; r < 4; ++r) {
            for (u32 c = 0; c < 4; ++c) {
                char key[4] = {'m', static_cast<char>('0' + r), static_cast<char>('0' + c), 0};
                lua_pushnumber(L, num(r * 4 + c));
                lua_setfield(L, -2, key);
            }
        }
    } else if (t == "SRT") {
        lua_newtable(L);
        keys(kVector, 3, 0);
        lua_setfield(L, -2, "position");
        lua_newtable(L);
        keys(kVector, 4, 3);
        lua_setfield(L, -2, "rotation");
        lua_newtable(L);
        keys(kVector, 3, 7);
        lua_setfield(L, -2, "scale");
    } else {
        lua_newtable(L);
        keys(kVector, 3, 0);
        lua_setfield(L, -2, "min");
        lua_newtable(L);
        keys(kVector, 3, 3);
        lua_setfield(L, -2, "max");
    }
    lua_getglobal(L, name);
    lua_setmetatable(L, -2);
}

// Pushes one generated argument; false when the input ended inside it.
bool pushArgument(lua_State* L, fuzz::CallReader& in, int objects) {
    u8 kind = 0;
    if (!in.byte(&kind)) {
        return false;
    }
    u8 a = 0;
    switch (kind % fuzz::kArgKinds) {
    case fuzz::kArgNil:
        lua_pushnil(L);
        return true;
    case fuzz::kArgFalse:
        lua_pushboolean(L, 0);
        return true;
    case fuzz::kArgTrue:
        lua_pushboolean(L, 1);
        return true;
    case fuzz::kArgNumber:
        if (!in.byte(&a)) {
            return false;
        }
        lua_pushnumber(L, fuzz::numbers()[a % fuzz::numbers().size()]);
        return true;
    case fuzz::kArgRawNumber: {
        double v = 0;
        if (!in.bytes(&v, sizeof v)) {
            return false;
        }
        lua_pushnumber(L, v);
        return true;
    }
    case fuzz::kArgString: {
        char text[fuzz::kMaxStringBytes];
        if (!in.byte(&a)) {
            return false;
        }
        const u32 length = a % (fuzz::kMaxStringBytes + 1);
        if (!in.bytes(text, length)) {
            return false;
        }
        lua_pushlstring(L, text, length);
        return true;
    }
    case fuzz::kArgPresetString:
        if (!in.byte(&a)) {
            return false;
        }
        lua_pushstring(L, fuzz::strings()[a % fuzz::strings().size()].c_str());
        return true;
    case fuzz::kArgValue: {
        u8 first = 0;
        if (!in.byte(&a) || !in.byte(&first)) {
            return false;
        }
        pushValue(L, a, first);
        return true;
    }
    case fuzz::kArgObject:
        if (!in.byte(&a)) {
            return false;
        }
        if (lua_objlen(L, objects) == 0) {
            lua_pushnil(L);
        } else {
            lua_rawgeti(L, objects, static_cast<int>(a % lua_objlen(L, objects)) + 1);
        }
        return true;
    default: { // forged
        u32 handle = 0;
        if (!in.byte(&a) || !in.bytes(&handle, sizeof handle)) {
            return false;
        }
        lua_newtable(L);
        lua_pushlightuserdata(L, reinterpret_cast<void*>(static_cast<uintptr_t>(handle)));
        lua_setfield(L, -2, "__object");
        luaL_getmetatable(L, scriptClasses()[a % kScriptClassCount].record()->name());
        lua_setmetatable(L, -2);
        return true;
    }
    }
}

// Keeps the script objects among the results (tables with "__object").
void keepObjects(lua_State* L, int from, int objects) {
    for (int i = from; i <= lua_gettop(L); ++i) {
        if (!lua_istable(L, i) || lua_objlen(L, objects) >= kMaxObjects) {
            continue;
        }
        lua_getfield(L, i, "__object");
        const bool object = lua_islightuserdata(L, -1) != 0;
        lua_pop(L, 1);
        if (object) {
            lua_pushvalue(L, i);
            lua_rawseti(L, objects, static_cast<int>(lua_objlen(L, objects)) + 1);
        }
    }
}

void checkHeight(lua_State* L, int expected) {
    if (lua_gettop(L) < expected) {
        std::fprintf(stderr, "lua_bindings: the stack fell below its height\n");
        std::abort();
    }
    lua_settop(L, expected);
}

// Scene:update on every object of the list that is a scene.
void updateScenes(lua_State* L, int objects) {
    const int top = lua_gettop(L);
    luaL_getmetatable(L, LApiScene::typeRecord()->name());
    const int sceneMeta = lua_gettop(L);
    const int n = static_cast<int>(lua_objlen(L, objects));
    for (int i = 1; i <= n; ++i) {
        lua_rawgeti(L, objects, i);
        const bool scene = lua_getmetatable(L, -1) != 0 && lua_rawequal(L, -1, sceneMeta) != 0;
        lua_settop(L, sceneMeta);
        if (scene && s_sceneUpdate != nullptr) {
            lua_pushcfunction(L, s_sceneUpdate);
            lua_rawgeti(L, objects, i);
            lua_pcall(L, 1, 0, 0);
            lua_settop(L, sceneMeta);
        }
    }
    checkHeight(L, top);
}

} // namespace
} // namespace kelvo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvo;
    setUp();
    lua_State* L = s_host->state();
    RenderManager* render = findRenderManager();
    const u32 views = render != nullptr ? render->getViewCount() : 0;
    const int base = lua_gettop(L);
    lua_newtable(L);
    const int objects = lua_gettop(L);
    const ScriptClass* classes = scriptClasses();
    // The render bindings' graph with its "mainview", as a story would make it.
    lua_getglobal(L, "fuzzGraph");
    if (lua_pcall(L, 0, 0, 0) != 0) {
        lua_pop(L, 1);
    }
    fuzz::CallReader in(data, size);
    for (u32 step = 1; step <= kMaxSteps; ++step) {
        u8 c = 0, m = 0, count = 0;
        if (!in.byte(&c) || !in.byte(&m) || !in.byte(&count)) {
            break;
        }
        const ScriptClass& cls = classes[c % kScriptClassCount];
        u32 methods = methodCount(cls);
        if (methods != 0 && leftOut(cls, cls.methods[m % methods].name)) {
            methods = 0; // its arguments are still read
        }
        const u32 args = count % (fuzz::kMaxArgs + 1);
        const int height = lua_gettop(L);
        if (methods != 0) {
            lua_pushcfunction(L, cls.methods[m % methods].func);
        }
        bool whole = true;
        for (u32 i = 0; i < args && whole; ++i) {
            whole = pushArgument(L, in, objects);
        }
        if (!whole) {
            lua_settop(L, height);
            break;
        }
        if (methods != 0) {
            if (lua_pcall(L, static_cast<int>(args), LUA_MULTRET, 0) == 0) {
                keepObjects(L, height + 1, objects);
            }
        }
        checkHeight(L, height);
        if (step % 16 == 0) {
            updateScenes(L, objects);
            // A frame, so handles kept across destruction reach a draw.
            if (render != nullptr) {
                render->draw();
            }
        }
    }
    lua_settop(L, base);
    // What the input made goes with it.
    if (render != nullptr) {
        render->destroyAllRenderGraphs();
        while (render->getViewCount() > views) {
            render->destroyView(render->getView(static_cast<i32>(render->getViewCount() - 1)));
        }
    }
    if (g_sceneManager != nullptr) {
        // A scene's handle goes with it, as the script's destroy does it.
        while (g_sceneManager->scenes().count() != 0) {
            Scene* scene = g_sceneManager->scenes()[g_sceneManager->scenes().count() - 1];
            releaseHandle(findHandle(scene));
            g_sceneManager->destroyScene(scene);
        }
    }
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
