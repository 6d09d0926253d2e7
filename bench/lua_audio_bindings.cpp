// The AudioManager bindings' cost: AudioManager.setEmitterPosition(e, v) on a
// real emitter (a 2-D voice of a running engine in manual pacing) through the
// registered function, against a plain C function in the same state that
// reads the same Vector3 and emitter and calls AudioEmitter::setPosition.

#include "engine/audio/audio_device.h"
#include "engine/audio/audio_manager.h"
#include "engine/core/engine_core.h"
#include "engine/core/service.h"
#include "engine/lua/lapi/lapiaudio.h"
#include "engine/lua/lua_binding.h"
#include "engine/lua/lua_state.h"
#include "engine/lua/lua_values.h"
#include "platform/android/device_caps.h"
#include "platform/linux/opensles_control.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

using namespace kelvo;

// Arguments come off the Lua stack last to first: the vector is on top, the emitter below it.
// Swapping the two reads would take each value as the wrong type. A handle that no longer resolves
// makes the call do nothing, and the 0 returned means no Lua results.
int plainSetEmitterPosition(lua_State* L) {
    if (lua_gettop(L) < 2) {
        luaArgumentCountError(L, 2);
    }
    Vector3 v;
    luaPopVector3(L, &v);
    const LApiEmitterObject e = LApiEmitterObject::popFromLua(L);
    if (auto* emitter = static_cast<AudioEmitter*>(resolveHandle(e))) {
        emitter->setPosition(v);
    }
    return 0;
}

const luaL_Reg kPlain[] = {{"plainSetEmitterPosition", plainSetEmitterPosition}, {nullptr, nullptr}};
const luaL_Reg kEmpty[] = {{nullptr, nullptr}};

// One benchmark iteration is one lua_call that makes 1000 binding calls, so the cost of entering
// Lua from C is spread thin.
constexpr int kCallsPerIteration = 1000;

// A state with the AudioManager class (its real functions and the plain
// one), the Vector3 global, and "e", a 2-D emitter of the running engine.
struct Fixture {
    LuaState state{"bench", nullptr};
    AudioEmitter* emitter = nullptr;

    Fixture() {
        // The override is set before the audio manager starts, so that the engine comes up in
        // manual pacing with no sink.
        SlesControl::setOverride(SlesPace::Manual, SlesSink::None);
        DeviceCaps::create();
        AudioManager* audio = getAudioManager();
        if (audio == nullptr || !audio->start()) {
            std::abort();
        }
        emitter = audio->addEmitter(0);
        // A zero handle means the emitter got no voice. The run aborts then, since setPosition
        // would not be measured on a real voice.
        if (emitter == nullptr || emitter->voiceHandle() == 0) {
            std::abort();
        }
        lua_State* L = state.state();
        registerClass(L, "Object", kEmpty, "LApiObject", nullptr);
        registerClass(L, "AudioManager", kAudioManagerMethods, "LApiAudioManager", "LApiObject");
        // Registering under the same name a second time adds the plain function beside the real
        // ones, so loop() can reach either as a field of AudioManager. Object is registered first
        // because this class names it as its base.
        registerClass(L, "AudioManager", kPlain, "LApiAudioManager", "LApiObject");
        if (luaL_dostring(L, "Vector3 = {} Vector3.__index = Vector3") != 0) {
            std::abort();
        }
        getObjectManager()->start();
        const ScriptHandle handle =
            getHandle(emitter, LApiEmitterObject::typeRecord(), LApiObject::nullReference()).handle;
        // The handle was made with the emitter's type record, but the Lua object is pushed under
        // LApiObject's name, which is a class registered above.
        pushScriptObject(L, handle, LApiObject::typeRecord()->name());
        lua_setglobal(L, "e");
    }
    ~Fixture() {
        // The handle is looked up by the emitter's address, so it is released while the emitter
        // still exists. The emitter in turn goes before the audio manager stops and the services
        // are destroyed.
        releaseHandle(findHandle(emitter));
        g_audioManager->destroyEmitter(emitter);
        g_audioManager->stop();
        ServiceRegistry::init();
        ServiceRegistry::destroyAll();
        DeviceCaps::destroy();
        SlesControl::reset();
    }

    void loop(const char* name) {
        char chunk[320];
        // The locals fetch the function and the emitter once per chunk, so table and global
        // lookups stay out of the inner loop. Writing v.x = i gives every call a different
        // position.
        std::snprintf(chunk, sizeof chunk,
                      "local e, f, v = e, AudioManager.%s, setmetatable({x = 1, y = 2, z = 3}, Vector3) "
                      "for i = 1, %d do v.x = i f(e, v) end return 0",
                      name, kCallsPerIteration);
        // This only compiles the chunk. The resulting function stays on the stack for run() to
        // call.
        if (luaL_loadstring(state.state(), chunk) != 0) {
            std::abort();
        }
    }
};

void run(benchmark::State& bench, const char* name) {
    Fixture fixture;
    lua_State* L = fixture.state.state();
    fixture.loop(name);
    for (auto _ : bench) {
        // Index 1 is the compiled chunk, provided the fixture left the stack empty before loop().
        // lua_call consumes the function it calls, so a copy is pushed each time, and popping the
        // result keeps the stack level.
        lua_pushvalue(L, 1);
        lua_call(L, 0, 1);
        benchmark::DoNotOptimize(lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
}

void BM_BindingSetEmitterPosition(benchmark::State& state) { run(state, "setEmitterPosition"); }
void BM_PlainSetEmitterPosition(benchmark::State& state) { run(state, "plainSetEmitterPosition"); }
BENCHMARK(BM_BindingSetEmitterPosition);
BENCHMARK(BM_PlainSetEmitterPosition);

} // namespace

KELVO_BENCH_RATIO(AudioSetEmitterPosition, "BM_BindingSetEmitterPosition", "BM_PlainSetEmitterPosition", 1.3);
