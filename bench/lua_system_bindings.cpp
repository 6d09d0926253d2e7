// Time.dt() and Input.getTouch(0) called through their script tables, against
// plain C functions in the same state that read the same timer field and
// build the same touch table.

#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "engine/lua/lapi/lapicore.h"
#include "engine/lua/lapi/lapiinput.h"
#include "engine/lua/lua_binding.h"
#include "engine/lua/lua_state.h"
#include "platform/android/input_manager.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

using kelvo::f32;
using kelvo::u32;

int plainDt(lua_State* L) {
    lua_pushnumber(L, kelvo::getGlobalTime()->mainTimer()->dt());
    return 1;
}

int plainTouch(lua_State* L) {
    if (lua_gettop(L) < 1) {
        kelvo::luaArgumentCountError(L, 1);
    }
    // The cast turns a negative index into a very large one, so -1 asks for touch 4294967295.
    const u32 index = static_cast<u32>(kelvo::luaPopInteger(L));
    const kelvo::TouchPoint* touch = kelvo::getInputManager()->getTouch(index);
    // No touch means no return value. The benchmark's f(0).position would then fail on nil, which
    // is why the fixture puts a touch in place.
    if (touch == nullptr) {
        return 0;
    }
    // Reserves room for the seven named fields set below, so the table need not grow while it is
    // filled. Keep the number in step with the fields.
    lua_createtable(L, 0, 7);
    lua_pushnumber(L, touch->id);
    // With the value on top, the table is at -2. lua_setfield pops the value, so the table is on
    // top again for the next field.
    lua_setfield(L, -2, "id");
    kelvo::luaPushVector2(L, kelvo::Vector2{touch->x, touch->y});
    lua_setfield(L, -2, "position");
    kelvo::luaPushVector2(L, kelvo::Vector2{touch->dx, touch->dy});
    lua_setfield(L, -2, "delta");
    lua_pushnumber(L, touch->time);
    lua_setfield(L, -2, "time");
    lua_pushnumber(L, touch->dt);
    lua_setfield(L, -2, "dt");
    lua_pushnumber(L, touch->phase);
    lua_setfield(L, -2, "phase");
    // The script's tapCount is filled from downThisFrame.
    lua_pushnumber(L, touch->downThisFrame);
    lua_setfield(L, -2, "tapCount");
    return 1;
}

constexpr int kCallsPerIteration = 1000;

// A state with the Time and Input tables, the two plain functions, one touch
// in the snapshot and a ticking main timer.
struct Fixture {
    kelvo::LuaState state{"bench", nullptr};

    Fixture() {
        lua_State* L = state.state();
        kelvo::registerClass(L, "Time", kelvo::kTimeMethods, "LApiTime", nullptr);
        kelvo::registerClass(L, "Input", kelvo::kInputMethods, "LApiInput", nullptr);
        lua_register(L, "plainDt", plainDt);
        lua_register(L, "plainTouch", plainTouch);
        // An empty table is enough here, as the chunks only read the x field of a position.
        if (luaL_dostring(L, "Vector2 = {}") != 0) {
            std::abort();
        }
        // The count, the order entry and the touch slot are set together so that index 0 leads to
        // slot 0. With x at 3, a chunk of 1000 reads of f(0).position.x should return 3000.
        kelvo::InputState* input = kelvo::getInputManager()->state();
        input->touchCount = 1;
        input->touchOrder[0] = 0;
        input->touches[0].x = 3.0f;
        input->touches[0].y = 4.0f;
        // Ticked once during set-up and not again in the timed loop, so both dt benchmarks read a
        // timer that stands still.
        kelvo::getGlobalTime()->mainTimer()->tick();
    }
    ~Fixture() {
        kelvo::ServiceRegistry::init();
        kelvo::ServiceRegistry::destroyAll();
    }

    // A compiled loop over the function, left on the stack.
    void loop(const char* function, const char* read) {
        char chunk[256];
        // The read text is pasted into the loop body as an expression on f. "f(0).position.x"
        // therefore costs a call and two field reads per pass, and since both sides use the same
        // text, only the function behind f differs.
        std::snprintf(chunk, sizeof chunk, "local f, s = %s, 0 for i = 1, %d do s = s + %s end return s", function,
                      kCallsPerIteration, read);
        if (luaL_loadstring(state.state(), chunk) != 0) {
            std::abort();
        }
    }
};

void run(benchmark::State& bench, const char* function, const char* read) {
    Fixture fixture;
    lua_State* L = fixture.state.state();
    fixture.loop(function, read);
    for (auto _ : bench) {
        // Calls a copy of the chunk at index 1, because lua_call consumes what it calls. The
        // result is popped below so that the stack does not grow.
        lua_pushvalue(L, 1);
        lua_call(L, 0, 1);
        benchmark::DoNotOptimize(lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
}

void BM_TimeDt(benchmark::State& state) { run(state, "Time.dt", "f()"); }
void BM_PlainDt(benchmark::State& state) { run(state, "plainDt", "f()"); }
void BM_InputGetTouch(benchmark::State& state) { run(state, "Input.getTouch", "f(0).position.x"); }
void BM_PlainGetTouch(benchmark::State& state) { run(state, "plainTouch", "f(0).position.x"); }
BENCHMARK(BM_TimeDt);
BENCHMARK(BM_PlainDt);
BENCHMARK(BM_InputGetTouch);
BENCHMARK(BM_PlainGetTouch);

} // namespace

KELVO_BENCH_RATIO(LuaTimeDt, "BM_TimeDt", "BM_PlainDt", 1.3);
KELVO_BENCH_RATIO(LuaInputGetTouch, "BM_InputGetTouch", "BM_PlainGetTouch", 1.3);
