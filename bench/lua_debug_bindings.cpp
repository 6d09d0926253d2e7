// The cost of RenderDebug.line(a, b, colour) through its binding against a
// plain C function in the same state that reads the same three tables and
// calls RenderDebug::line, both from a Lua loop over a service without a
// device (the lines are only queued).

#include "engine/core/engine_core.h"
#include "engine/core/service.h"
#include "engine/lua/lapi/lapirenderdebug.h"
#include "engine/lua/lua_binding.h"
#include "engine/lua/lua_state.h"
#include "engine/render/render_debug.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Arguments come off the top of the stack, last one first: the optional colour, then b, then a.
// Changing the order of the reads would swap the values.
int plainLine(lua_State* L) {
    const int top = lua_gettop(L);
    if (top < 2) {
        kelvo::luaArgumentCountError(L, 2);
    }
    kelvo::u32 colour = 0xFFFFFFFFu;
    // With two arguments the colour stays 0xFFFFFFFF, and the next read finds b on top.
    if (top > 2) {
        kelvo::luaPopColor(L, &colour);
    }
    kelvo::Vector3 b;
    kelvo::luaPopVector3(L, &b);
    kelvo::Vector3 a;
    kelvo::luaPopVector3(L, &a);
    if (kelvo::g_renderDebug != nullptr) {
        kelvo::g_renderDebug->line(&a, &b, &colour);
    }
    return 0;
}

constexpr int kCallsPerIteration = 1000;

struct Fixture {
    kelvo::LuaState state{"bench", nullptr};
    kelvo::RenderDebug debug{nullptr};

    Fixture() {
        debug.init();
        debug.setEnabled(true);
        kelvo::g_renderDebug = &debug;
        lua_State* L = state.state();
        kelvo::registerClass(L, "RenderDebug", kelvo::kRenderDebugMethods, "LApiRenderDebug", nullptr);
        lua_register(L, "plainLine", plainLine);
    }
    // The global points at the member debug, and members are destroyed after this body, so the
    // pointer is cleared while its target still exists.
    ~Fixture() { kelvo::g_renderDebug = nullptr; }

    // Compiles the chunk without running it and leaves it on the stack, where run expects it at
    // index 1. The chunk looks its function up once, before the for, so the table access in
    // "RenderDebug.line" is not paid on every call.
    void loop(const char* function) {
        char chunk[320];
        std::snprintf(chunk, sizeof chunk,
                      "local f = %s local a, b, c = {x = 1, y = 2, z = 3}, {x = -1, y = 0, z = 4}, {r = 1, g = 0.5, a = 1}"
                      " for i = 1, %d do f(a, b, c) end",
                      function, kCallsPerIteration);
        if (luaL_loadstring(state.state(), chunk) != 0) {
            std::abort();
        }
    }
};

void run(benchmark::State& bench, const char* function) {
    Fixture fixture;
    lua_State* L = fixture.state.state();
    fixture.loop(function);
    for (auto _ : bench) {
        // lua_call removes the function it calls, so each iteration calls a copy and keeps the
        // original.
        lua_pushvalue(L, 1);
        lua_call(L, 0, 0);
        // Drops the 1000 lines of this iteration; otherwise the queue would grow with the
        // iteration count.
        fixture.debug.clear();
    }
    benchmark::DoNotOptimize(fixture.debug.linePositions().count());
}

void BM_BindingLine(benchmark::State& state) { run(state, "RenderDebug.line"); }
void BM_PlainLine(benchmark::State& state) { run(state, "plainLine"); }
BENCHMARK(BM_BindingLine);
BENCHMARK(BM_PlainLine);

} // namespace

KELVO_BENCH_RATIO(RenderDebugLine, "BM_BindingLine", "BM_PlainLine", 1.3);
