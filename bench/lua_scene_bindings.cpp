// The Transform bindings' cost: t:getPosition() and t:setPosition(v) on a
// real scene node through the registered methods, against plain C functions
// in the same state that read and push the same values and call the same
// node setter without the binding pattern.

#include "engine/core/service.h"
#include "engine/lua/lapi/lapitransform.h"
#include "engine/lua/lua_binding.h"
#include "engine/lua/lua_state.h"
#include "engine/lua/lua_values.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_node.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

using namespace kelvo;

int plainGetPosition(lua_State* L) {
    if (lua_gettop(L) < 1) {
        luaArgumentCountError(L, 1);
    }
    const LApiTransform self = LApiTransform::popFromLua(L);
    auto* node = static_cast<SGTransform*>(resolveHandle(self));
    // A handle that no longer resolves returns no values, which a script reads as nil.
    if (node == nullptr) {
        return 0;
    }
    luaPushVector3(L, node->localSrt().position);
    return 1;
}

int plainSetPosition(lua_State* L) {
    if (lua_gettop(L) < 2) {
        luaArgumentCountError(L, 2);
    }
    // The vector was passed last, so it is on top and must be read before the node's handle below
    // it.
    Vector3 v;
    luaPopVector3(L, &v);
    const LApiTransform self = LApiTransform::popFromLua(L);
    auto* node = static_cast<SGTransform*>(resolveHandle(self));
    if (node != nullptr) {
        node->setLocalPosition(v);
    }
    return 0;
}

// These go into the Transform class and not into globals, so t:plainGetPosition() pays for the
// same kind of method lookup as t:getPosition().
const luaL_Reg kPlain[] = {{"plainGetPosition", plainGetPosition}, {"plainSetPosition", plainSetPosition},
                           {nullptr, nullptr}};
const luaL_Reg kEmpty[] = {{nullptr, nullptr}};

constexpr int kCallsPerIteration = 1000;

// A state with the Transform class (its real methods and the two plain
// ones), the Vector3 global, and "t", a node under a scene's root.
struct Fixture {
    LuaState state{"bench", nullptr};
    Scene scene;
    // Kept as a raw pointer so that the destructor can find the handle and run can read the
    // position back.
    SGTransform* node = new SGTransform();

    Fixture() {
        lua_State* L = state.state();
        registerClass(L, "Object", kEmpty, "LApiObject", nullptr);
        registerClass(L, "Transform", kTransformMethods, "LApiTransform", "LApiObject");
        // Registers the same class name a second time. The benchmarks need both sets of methods
        // reachable from t, so this call must add to the first and not replace it.
        registerClass(L, "Transform", kPlain, "LApiTransform", "LApiObject");
        // The setter's chunk passes this table to setmetatable, so it must exist before that chunk
        // runs.
        if (luaL_dostring(L, "Vector3 = {} Vector3.__index = Vector3") != 0) {
            std::abort();
        }
        getObjectManager()->start();
        scene.attachNode(node, false);
        scene.getRoot()->addChild(node);
        // The handle is made after the object manager has started, and the script object t carries
        // that handle instead of the node's address.
        const ScriptHandle handle = getHandle(node, LApiTransform::typeRecord(), LApiObject::nullReference()).handle;
        pushScriptObject(L, handle, "LApiTransform");
        lua_setglobal(L, "t");
    }
    ~Fixture() {
        // The handle is given back while the services are still there; after destroyAll it would
        // be too late.
        releaseHandle(findHandle(node));
        ServiceRegistry::init();
        ServiceRegistry::destroyAll();
    }

    // Picks one of two chunks. The getter adds up the x of every result, so each returned vector
    // is really read; the setter changes v.x on each pass, so each call passes a new position.
    void loop(const char* name, bool getter) {
        char chunk[320];
        // Both formats take the count first and the name second, which lets them share one
        // argument list. A new format has to keep that order.
        std::snprintf(chunk, sizeof chunk,
                      getter ? "local t, s = t, 0 for i = 1, %d do s = s + t:%s().x end return s"
                             : "local t, v = t, setmetatable({x = 1, y = 2, z = 3}, Vector3) "
                               "for i = 1, %d do v.x = i t:%s(v) end return 0",
                      kCallsPerIteration, name);
        if (luaL_loadstring(state.state(), chunk) != 0) {
            std::abort();
        }
    }
};

void run(benchmark::State& bench, const char* name, bool getter) {
    Fixture fixture;
    lua_State* L = fixture.state.state();
    fixture.loop(name, getter);
    for (auto _ : bench) {
        lua_pushvalue(L, 1);
        lua_call(L, 0, 1);
        // Reads the chunk's result, the sum for a getter or 0 for a setter, before it is popped.
        benchmark::DoNotOptimize(lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
    // Proves that the setter reached the node. The last pass writes x = 1000, which f32 holds
    // exactly, so a plain comparison is enough. Without this check, calls that resolved to no node
    // would just look fast.
    if (!getter && fixture.node->localSrt().position.x != static_cast<f32>(kCallsPerIteration)) {
        std::abort();
    }
}

void BM_BindingGetPosition(benchmark::State& state) { run(state, "getPosition", true); }
void BM_PlainGetPosition(benchmark::State& state) { run(state, "plainGetPosition", true); }
void BM_BindingSetPosition(benchmark::State& state) { run(state, "setPosition", false); }
void BM_PlainSetPosition(benchmark::State& state) { run(state, "plainSetPosition", false); }
BENCHMARK(BM_BindingGetPosition);
BENCHMARK(BM_PlainGetPosition);
BENCHMARK(BM_BindingSetPosition);
BENCHMARK(BM_PlainSetPosition);

} // namespace

// The ratio is binding time over plain time: if the plain loop takes 100 us, the binding may take
// 130 us.
KELVO_BENCH_RATIO(SceneGetPosition, "BM_BindingGetPosition", "BM_PlainGetPosition", 1.3);
KELVO_BENCH_RATIO(SceneSetPosition, "BM_BindingSetPosition", "BM_PlainSetPosition", 1.3);
