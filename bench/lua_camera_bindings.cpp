// The camera and light bindings' cost: Camera.getViewMatrix (a Matrix4
// table pushed from the camera's record) and Light.setRange (two numbers
// stored) called from a Lua loop through the registered tables, against
// plain C functions in the same state that make the same reads and checks,
// then push the same table from a record and store the same two floats,
// without the binding pattern.

#include "engine/core/service.h"
#include "engine/lua/lapi/lapicamera.h"
#include "engine/lua/lapi/lapilight.h"
#include "engine/lua/lapi/lapitransform.h"
#include "engine/lua/lua_binding.h"
#include "engine/lua/lua_state.h"
#include "engine/scene/sg_camera.h"
#include "engine/scene/sg_light.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

using kelvo::f32;

struct Plain {
    kelvo::Matrix4 view;
    f32 range[2] = {0.0f, 0.0f};
};
Plain s_plain;

// The same reads and checks as the bindings, written out by hand.
int plainGetViewMatrix(lua_State* L) {
    if (lua_gettop(L) < 1) {
        kelvo::luaArgumentCountError(L, 1);
    }
    const kelvo::LApiCamera self = kelvo::LApiCamera::popFromLua(L);
    if (kelvo::resolveHandle(self) == nullptr) {
        return 0;
    }
    kelvo::luaPushMatrix4(L, s_plain.view);
    return 1;
}

int plainSetRange(lua_State* L) {
    if (lua_gettop(L) < 3) {
        kelvo::luaArgumentCountError(L, 3);
    }
    const f32 second = kelvo::luaPopNumber(L);
    const f32 first = kelvo::luaPopNumber(L);
    const kelvo::LApiLight self = kelvo::LApiLight::popFromLua(L);
    if (kelvo::resolveHandle(self) == nullptr) {
        return 0;
    }
    s_plain.range[0] = first;
    s_plain.range[1] = second;
    return 0;
}

const luaL_Reg kPlainMethods[] = {
    {"getViewMatrix", plainGetViewMatrix}, {"setRange", plainSetRange}, {nullptr, nullptr},
};
const luaL_Reg kEmpty[] = {{nullptr, nullptr}};

constexpr int kCallsPerIteration = 1000;

// A state with the Camera and Light tables, a camera node "cam", a light
// node "lamp", and the plain functions in the table "Plain".
struct Fixture {
    kelvo::LuaState state{"bench", nullptr};
    kelvo::SGCamera* camera = new kelvo::SGCamera();
    kelvo::SGLight* light = new kelvo::SGLight();

    Fixture() {
        lua_State* L = state.state();
        kelvo::registerClass(L, "Object", kEmpty, "LApiObject", nullptr);
        kelvo::registerClass(L, "Transform", kelvo::kTransformMethods, "LApiTransform", "LApiObject");
        kelvo::registerClass(L, "Camera", kelvo::kCameraMethods, "LApiCamera", "LApiTransform");
        kelvo::registerClass(L, "Light", kelvo::kLightMethods, "LApiLight", "LApiTransform");
        luaL_register(L, "Plain", kPlainMethods);
        lua_pop(L, 1);
        if (luaL_dostring(L, "Matrix4 = {}") != 0) {
            std::abort();
        }
        kelvo::getObjectManager()->start();
        camera->addRef();
        light->addRef();
        camera->updateView();
        s_plain.view = camera->camera().view();
        const auto hand = [L](void* object, const kelvo::TypeRecord* record, const char* global) {
            const kelvo::ScriptHandle h = kelvo::getHandle(object, record, kelvo::LApiObject::nullReference()).handle;
            kelvo::pushScriptObject(L, h, record->name());
            lua_setglobal(L, global);
        };
        hand(camera, kelvo::LApiCamera::typeRecord(), "cam");
        hand(light, kelvo::LApiLight::typeRecord(), "lamp");
    }
    ~Fixture() {
        camera->release();
        light->release();
        kelvo::ServiceRegistry::init();
        kelvo::ServiceRegistry::destroyAll();
    }

    // A compiled loop of calls, left on the stack.
    void loop(const char* body) {
        char chunk[256];
        std::snprintf(chunk, sizeof chunk, "local cam, lamp = cam, lamp for i = 1, %d do %s end return 0",
                      kCallsPerIteration, body);
        if (luaL_loadstring(state.state(), chunk) != 0) {
            std::abort();
        }
    }
};

void run(benchmark::State& bench, const char* body) {
    Fixture fixture;
    lua_State* L = fixture.state.state();
    fixture.loop(body);
    for (auto _ : bench) {
        lua_pushvalue(L, 1);
        lua_call(L, 0, 1);
        lua_pop(L, 1);
    }
    benchmark::DoNotOptimize(fixture.light->description().range[0]);
    benchmark::DoNotOptimize(s_plain.range[0]);
}

void BM_BindingGetViewMatrix(benchmark::State& state) { run(state, "local m = Camera.getViewMatrix(cam)"); }
void BM_PlainGetViewMatrix(benchmark::State& state) { run(state, "local m = Plain.getViewMatrix(cam)"); }
void BM_BindingSetRange(benchmark::State& state) { run(state, "Light.setRange(lamp, i, 2)"); }
void BM_PlainSetRange(benchmark::State& state) { run(state, "Plain.setRange(lamp, i, 2)"); }
BENCHMARK(BM_BindingGetViewMatrix);
BENCHMARK(BM_PlainGetViewMatrix);
BENCHMARK(BM_BindingSetRange);
BENCHMARK(BM_PlainSetRange);

} // namespace

KELVO_BENCH_RATIO(CameraGetViewMatrix, "BM_BindingGetViewMatrix", "BM_PlainGetViewMatrix", 1.3);
KELVO_BENCH_RATIO(LightSetRange, "BM_BindingSetRange", "BM_PlainSetRange", 1.3);
