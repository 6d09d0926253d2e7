// Material:setParameterVec4 through the binding against a plain C function in
// the same state that reads the same arguments and calls the same parameter
// set, both from a Lua loop over one material instance.

#include "engine/core/service.h"
#include "engine/lua/lapi/lapimaterial.h"
#include "engine/lua/lua_binding.h"
#include "engine/lua/lua_state.h"
#include "engine/render/material.h"
#include "engine/render/shader.h"
#include "shader_packer.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace kelvo;

const char* const kVertex = "attribute vec3 a_position;\nvoid main() { gl_Position = vec4(a_position, 1.0); }\n";
const char* const kFragment = "precision mediump float;\nuniform vec4 u_tint;\nvoid main() { gl_FragColor = u_tint; }\n";

// The same reads, checks and set as the binding, written out by hand.
int plainSetVec4(lua_State* L) {
    if (lua_gettop(L) < 4) {
        luaArgumentCountError(L, 4);
    }
    // The script calls f(m, pass, param, v), so the reads run backwards: vector, parameter index,
    // pass index, then the material itself.
    Vector4 v;
    luaPopVector4(L, &v);
    const i32 param = luaPopInteger(L);
    const i32 pass = luaPopInteger(L);
    const LApiMaterial self = LApiMaterial::popFromLua(L);
    auto* m = static_cast<Material*>(resolveHandle(self));
    // Only a material with a source is written, so the source material itself would be refused.
    // Signs are checked before the casts below, where -1 would turn into 4294967295.
    if (m == nullptr || m->source() == nullptr || pass < 0 || param < 0) {
        return 0;
    }
    MaterialPass* p = m->getPass(static_cast<u32>(pass));
    MaterialParameter* parameter = p != nullptr ? p->getParameter(static_cast<u32>(param)) : nullptr;
    // The static_cast below does no check of its own; this type test is what makes it valid.
    if (parameter == nullptr || parameter->type != MaterialParameter::typeValue) {
        return 0;
    }
    const f32 values[4] = {v.x, v.y, v.z, v.w};
    // 16 is the size in bytes: four floats of four bytes.
    static_cast<MaterialValueParameter*>(parameter)->set(values, 16);
    return 0;
}

constexpr int kCallsPerIteration = 1000;

// Builds a chain in which the program serves the source material and the source serves the
// instance. Members are destroyed in reverse order, so the instance goes before the source, and
// the source before the program.
struct Fixture {
    LuaState state{"bench", nullptr};
    ShaderGL_ES2 program;
    Material source;
    Material instance;

    Fixture() {
        std::string error;
        if (!tools::scanShader(kVertex, kFragment, "bench:tint.shd", 0, &program, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
        source.setName("m");
        // The pass has to exist before getPass(0) can be used. The one parameter added to it is
        // index 0 of pass 0, which is what the loop addresses with f(m, 0, 0, v).
        source.setPassCount(1);
        source.getPass(0)->setProgram(&program, false);
        source.getPass(0)->addParameter(MaterialParameter::typeValue, "u_tint", "u_tint");
        // Done once the source has its pass, program and parameter. It also gives the instance the
        // source that plainSetVec4 insists on.
        instance.initInstance(&source);
        lua_State* L = state.state();
        const luaL_Reg empty[] = {{nullptr, nullptr}};
        // Object comes first because Material names it as its base; its method list holds nothing
        // but the terminator.
        registerClass(L, "Object", empty, "LApiObject", nullptr);
        registerClass(L, "Material", kMaterialMethods, "LApiMaterial", "LApiObject");
        lua_pushcfunction(L, plainSetVec4);
        lua_setglobal(L, "plainSetVec4");
        getObjectManager()->start();
        // The script gets a handle and not a pointer, so every call has to resolve it, and that
        // cost is part of both timings.
        const ScriptHandle handle = getHandle(&instance, LApiMaterial::typeRecord(), LApiObject::nullReference()).handle;
        pushScriptObject(L, handle, "LApiMaterial");
        lua_setglobal(L, "mat");
    }
    ~Fixture() {
        // The instance is cleared before the source it was made from, and both before the services
        // are destroyed.
        instance.clear();
        source.clear();
        ServiceRegistry::init();
        ServiceRegistry::destroyAll();
    }

    void loop(const char* function) {
        char chunk[256];
        // Writing i into v.x gives each call a different vector from the one before: x runs from 1
        // to 1000, then starts at 1 again in the next iteration. The function is fetched from its
        // table once and gets m as an explicit first argument.
        std::snprintf(chunk, sizeof chunk,
                      "local m, f, v = mat, %s, { x = 1, y = 2, z = 3, w = 4 } "
                      "for i = 1, %d do v.x = i f(m, 0, 0, v) end return 0",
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
        lua_pushvalue(L, 1);
        lua_call(L, 0, 1);
        // The chunk returns one value. Popping it keeps the stack level, with the compiled chunk
        // still at index 1.
        lua_pop(L, 1);
    }
    benchmark::DoNotOptimize(fixture.instance.getPass(0)->getParameter(0)->dataHash);
}

void BM_BindingSetVec4(benchmark::State& state) { run(state, "Material.setParameterVec4"); }
void BM_PlainSetVec4(benchmark::State& state) { run(state, "plainSetVec4"); }
BENCHMARK(BM_BindingSetVec4);
BENCHMARK(BM_PlainSetVec4);

} // namespace

KELVO_BENCH_RATIO(MaterialSetVec4, "BM_BindingSetVec4", "BM_PlainSetVec4", 1.3);
