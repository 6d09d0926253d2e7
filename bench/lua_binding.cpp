// The call pattern's cost: a setter and a getter with two number arguments
// and an object self, called from a Lua loop, written with the pattern
// helper against the same operations written as plain C functions with the
// same reads and checks.

#include "engine/core/service.h"
#include "engine/lua/lapi/lapitransform.h"
#include "engine/lua/lua_binding.h"
#include "engine/lua/lua_state.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

using kelvo::f32;

// The C++ object behind the Lua handle. The plain functions cast the resolved pointer back to this
// type without a check, so the handle must have been made from a Thing.
struct Thing {
    f32 x = 0.0f;
    f32 y = 0.0f;
};

int helperSet(lua_State* L) {
    return kelvo::luaMethod<kelvo::LApiTransform, Thing, f32, f32>(L, [](Thing* t, f32 x, f32 y) {
        t->x = x;
        t->y = y;
    });
}

// The lambda captures L because it pushes the result itself, and the 1 it returns is the number of
// Lua results. The setter's lambda returns nothing.
int helperGet(lua_State* L) {
    return kelvo::luaMethod<kelvo::LApiTransform, Thing, f32, f32>(L, [L](Thing* t, f32 a, f32 b) {
        lua_pushnumber(L, t->x * a + t->y * b);
        return 1;
    });
}

// Pops run from the last argument to the first. For f(o, 5, 2) the first pop gives y = 2, the next
// x = 5, and the object is left for popFromLua.
int plainSet(lua_State* L) {
    if (lua_gettop(L) < 3) {
        kelvo::luaArgumentCountError(L, 3);
    }
    const f32 y = kelvo::luaPopNumber(L);
    const f32 x = kelvo::luaPopNumber(L);
    kelvo::LApiTransform self = kelvo::LApiTransform::popFromLua(L);
    auto* t = static_cast<Thing*>(kelvo::resolveHandle(self));
    if (t == nullptr) {
        return 0;
    }
    t->x = x;
    t->y = y;
    return 0;
}

// Reads its arguments in the same order as plainSet. With x = 3 and y = 4, a call with a = 5 and b
// = 2 pushes 3 * 5 + 4 * 2 = 23.
int plainGet(lua_State* L) {
    if (lua_gettop(L) < 3) {
        kelvo::luaArgumentCountError(L, 3);
    }
    const f32 b = kelvo::luaPopNumber(L);
    const f32 a = kelvo::luaPopNumber(L);
    kelvo::LApiTransform self = kelvo::LApiTransform::popFromLua(L);
    auto* t = static_cast<Thing*>(kelvo::resolveHandle(self));
    if (t == nullptr) {
        // No result reaches Lua as nil, so the getter loop's addition would raise an error instead
        // of quietly summing nothing.
        return 0;
    }
    lua_pushnumber(L, t->x * a + t->y * b);
    return 1;
}

// The pair of nulls ends the list for the registration code. The names must match the strings
// passed to run(), as the chunk looks them up in the Transform table.
const luaL_Reg kThingMethods[] = {
    {"helperSet", helperSet}, {"helperGet", helperGet}, {"plainSet", plainSet}, {"plainGet", plainGet},
    {nullptr, nullptr},
};
const luaL_Reg kEmpty[] = {{nullptr, nullptr}};

constexpr int kCallsPerIteration = 1000;

// A state with one Transform object, "thing", whose class table holds the
// four functions.
struct Fixture {
    kelvo::LuaState state{"bench", nullptr};
    // The handle is made from this member's address, so the fixture must not be moved or copied
    // while Lua can still use "thing".
    Thing thing;

    Fixture() {
        lua_State* L = state.state();
        kelvo::registerClass(L, "Object", kEmpty, "LApiObject", nullptr);
        // Registered after Object, which it names as its base class.
        kelvo::registerClass(L, "Transform", kThingMethods, "LApiTransform", "LApiObject");
        kelvo::getObjectManager()->start();
        const kelvo::ScriptHandle handle =
            kelvo::getHandle(&thing, kelvo::LApiTransform::typeRecord(), kelvo::LApiObject::nullReference()).handle;
        kelvo::pushScriptObject(L, handle, "LApiTransform");
        lua_setglobal(L, "thing");
    }
    ~Fixture() {
        kelvo::ServiceRegistry::init();
        kelvo::ServiceRegistry::destroyAll();
    }

    // A compiled loop of calls of Transform[name], left on the stack.
    void loop(const char* name, bool getter) {
        char chunk[256];
        // Both formats take a name and then a count, so one argument list serves either. The
        // getter form sums its results, while the setter form has no result to use and returns 0.
        std::snprintf(chunk, sizeof chunk,
                      getter ? "local o, f, s = thing, Transform.%s, 0 for i = 1, %d do s = s + f(o, i, 2) end return s"
                             : "local o, f = thing, Transform.%s for i = 1, %d do f(o, i, 2) end return 0",
                      name, kCallsPerIteration);
        if (luaL_loadstring(state.state(), chunk) != 0) {
            std::abort();
        }
    }
};

void run(benchmark::State& bench, const char* name, bool getter) {
    // Each run gets a new state and a zeroed Thing. The getters therefore multiply and add zeros,
    // but still do all the reads and checks.
    Fixture fixture;
    lua_State* L = fixture.state.state();
    fixture.loop(name, getter);
    for (auto _ : bench) {
        lua_pushvalue(L, 1);
        // An unprotected call: a Lua error in a binding goes to the panic handler and is not
        // turned into a timing.
        lua_call(L, 0, 1);
        benchmark::DoNotOptimize(lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
    // After a setter run x holds 1000, the last loop index. Reading it here keeps the stores
    // observable.
    benchmark::DoNotOptimize(fixture.thing.x);
}

// The flag must agree with the function named. A setter run through the getter chunk would return
// nothing and fail at the addition.
void BM_HelperSetter(benchmark::State& state) { run(state, "helperSet", false); }
void BM_PlainSetter(benchmark::State& state) { run(state, "plainSet", false); }
void BM_HelperGetter(benchmark::State& state) { run(state, "helperGet", true); }
void BM_PlainGetter(benchmark::State& state) { run(state, "plainGet", true); }
BENCHMARK(BM_HelperSetter);
BENCHMARK(BM_PlainSetter);
BENCHMARK(BM_HelperGetter);
BENCHMARK(BM_PlainGetter);

} // namespace

KELVO_BENCH_RATIO(LuaBindingSetter, "BM_HelperSetter", "BM_PlainSetter", 1.2);
KELVO_BENCH_RATIO(LuaBindingGetter, "BM_HelperGetter", "BM_PlainGetter", 1.2);
