/*
 * Gives scripts their access to time, frame rate, logging, script memory and system services. The
 * functions keep no state of their own: they reach the engine through global managers and the
 * callbacks in g_scriptHost, and where such a service is tested and absent the script gets 0,
 * false or an empty string, or the call does nothing. The main timer and the object manager are
 * used without a test, so they must exist before scripts call in. Each function returns the number
 * of Lua results it pushed, and the tables at the end bind script names to functions, several
 * names sharing one.
 */
#include "engine/lua/lapi/lapicore.h"

#include "engine/audio/audio_device.h"
#include "engine/audio/audio_manager.h"
#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/core/string.h"
#include "engine/core/thread.h"
#include "engine/core/timer.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/path_confine.h"
#include "engine/filesystem/uri.h"
#include "engine/lua/lapi/lapistat.h"
#include "engine/lua/lapplication.h"
#include "engine/lua/lua_allocator.h"
#include "engine/lua/lua_binding.h"
#include "engine/lua/lua_environment.h"
#include "engine/lua/persist.h"
#include "engine/render/render_manager.h"
#include "engine/resource/resource_manager.h"
#include "platform/android/device_caps.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kelvo {

KELVO_DEFINE_TYPE(LApiMemory, "LApiMemory", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiSystem, "LApiSystem", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiLog, "LApiLog", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiFps, "LApiFps", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiTime, "LApiTime", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiHitchProfiler, "LApiHitchProfiler", LApi::typeRecord())

ScriptHost g_scriptHost;

namespace {

// Scripts take one line of this file as the "where" of a fatal message.
constexpr int kFatalLine = 35;

// Fetched anew for each call and used at once without a null test, so the global time must be set
// up before a script uses Time.
Timer* mainTimer() { return getGlobalTime()->mainTimer(); }

int nothing(lua_State*) { return 0; }

int pushZero(lua_State* L) {
    lua_pushnumber(L, 0);
    return 1;
}

// A raw value: CLOCK_MONOTONIC in microseconds; anything else counts as 0.
u64 popRaw(lua_State* L) {
    const u64 value = lua_islightuserdata(L, -1)
                          ? static_cast<u64>(reinterpret_cast<uintptr_t>(lua_touserdata(L, -1)))
                          : 0;
    lua_pop(L, 1);
    return value;
}

// ---- Time ----

int timeRaw(lua_State* L) {
    const u64 micros = clockNanoseconds() / 1000;
    // The count travels inside the pointer value and points at nothing. Where pointers have 32
    // bits the cast keeps the low half, which is all that rawDifference uses.
    lua_pushlightuserdata(L, reinterpret_cast<void*>(static_cast<uintptr_t>(micros)));
    return 1;
}

// The low 32 bits, unsigned: wraps after 2^32 microseconds.
f32 rawDifference(lua_State* L) {
    if (lua_gettop(L) < 2) {
        luaArgumentCountError(L, 2);
    }
    // The later argument lies on top, so the finish is popped before the start; exchanging these
    // two lines would turn the difference round.
    const u64 finish = popRaw(L);
    const u64 start = popRaw(L);
    // Unsigned subtraction stays right across one wrap: start 0xFFFFFFF0 and finish 0x10 give
    // 0x20, or 32 microseconds. The range is about 71 minutes. An f32 holds whole numbers exactly
    // up to 16777216, so beyond some 16.8 seconds the count is rounded.
    return static_cast<f32>(static_cast<u32>(finish) - static_cast<u32>(start));
}

int timeRawElapsedSeconds(lua_State* L) {
    lua_pushnumber(L, rawDifference(L) / 1000000.0f);
    return 1;
}

int timeRawElapsedMilliseconds(lua_State* L) {
    lua_pushnumber(L, rawDifference(L) / 1000.0f);
    return 1;
}

int timeDt(lua_State* L) {
    lua_pushnumber(L, mainTimer()->dt());
    return 1;
}

int timeSeconds(lua_State* L) {
    lua_pushnumber(L, mainTimer()->seconds());
    return 1;
}

int timeMilliseconds(lua_State* L) {
    lua_pushnumber(L, mainTimer()->milliseconds());
    return 1;
}

int timeString(lua_State* L) {
    lua_pushstring(L, mainTimer()->totalText());
    return 1;
}

// Stops the main timer and the audio output together, so sound does not run on while time stands
// still. System.pauseAllAudio differs: it pauses the audio device and leaves the timer alone.
int timePause(lua_State*) {
    mainTimer()->pause();
    if (g_audioManager != nullptr) {
        g_audioManager->pauseOutput();
    }
    return 0;
}

int timeResume(lua_State*) {
    mainTimer()->resume();
    if (g_audioManager != nullptr) {
        g_audioManager->resumeOutput();
    }
    return 0;
}

int timeIsPaused(lua_State* L) {
    lua_pushboolean(L, mainTimer()->state() == kTimerPaused);
    return 1;
}

int timeStep(lua_State*) {
    mainTimer()->step();
    return 0;
}

int timeSetTimeScale(lua_State* L) {
    return luaFunction<f32>(L, [](f32 scale) { mainTimer()->setTimescale(scale); });
}

int timeGetTimeScale(lua_State* L) {
    lua_pushnumber(L, mainTimer()->timescale());
    return 1;
}

// Read as a Lua number so the timer's saturating setters see the whole value.
lua_Number popNumberValue(lua_State* L) {
    // lua_isstring also accepts text, so "16.5" is read as 16.5, and text that is not a number
    // becomes 0 in lua_tonumber. Other kinds go to luaKindError.
    if (lua_type(L, -1) != LUA_TNUMBER && !lua_isstring(L, -1)) {
        luaKindError(L, -1, "number");
    }
    const lua_Number value = lua_tonumber(L, -1);
    lua_pop(L, 1);
    return value;
}

int timeSetFixedTimeStep(lua_State* L) {
    if (lua_gettop(L) < 1) {
        luaArgumentCountError(L, 1);
    }
    mainTimer()->setFixedTimeStepMilliseconds(popNumberValue(L));
    return 0;
}

int timeGetFixedTimeStep(lua_State* L) {
    // Scripts see milliseconds while the timer holds thousandths of them: a stored 16667 reads as
    // 16.667. timeGetErrorTime scales the same way.
    lua_pushnumber(L, static_cast<lua_Number>(mainTimer()->fixedTimeStep()) / 1000.0);
    return 1;
}

int timeSetErrorTime(lua_State* L) {
    if (lua_gettop(L) < 1) {
        luaArgumentCountError(L, 1);
    }
    mainTimer()->setErrorTimeMilliseconds(popNumberValue(L));
    return 0;
}

int timeGetErrorTime(lua_State* L) {
    lua_pushnumber(L, static_cast<lua_Number>(mainTimer()->errorTime()) / 1000.0);
    return 1;
}

int timeSetErrorCorrectParams(lua_State* L) {
    return luaFunction<bool, f32>(L, [](bool clamp, f32 rate) { mainTimer()->setErrorCorrection(clamp, rate); });
}

int timeGetErrorCorrectParams(lua_State* L) {
    Timer* timer = mainTimer();
    lua_createtable(L, 0, 2);
    lua_pushboolean(L, timer->correctClampDT());
    lua_setfield(L, -2, "correctClampDT");
    lua_pushnumber(L, timer->rate());
    lua_setfield(L, -2, "rate");
    return 1;
}

// ---- FPS ----

// The application's frame-rate record; zeros without an application.
FrameRateRecord frameRate() {
    // Both the callback and the record it returns may be null. The record is copied, so fpsString
    // formats three values taken at one moment.
    const FrameRateRecord* record = g_scriptHost.frameRate != nullptr ? g_scriptHost.frameRate() : nullptr;
    return record != nullptr ? *record : FrameRateRecord();
}

LuaEnvironment* scriptEnvironment() {
    return g_scriptHost.environment != nullptr ? g_scriptHost.environment() : nullptr;
}

int fpsMin(lua_State* L) {
    lua_pushnumber(L, frameRate().min);
    return 1;
}
int fpsMax(lua_State* L) {
    lua_pushnumber(L, frameRate().max);
    return 1;
}
int fpsAverage(lua_State* L) {
    lua_pushnumber(L, frameRate().average);
    return 1;
}
int fpsRawMS(lua_State* L) {
    lua_pushnumber(L, frameRate().rawMs);
    return 1;
}
int fpsRawFPS(lua_State* L) {
    lua_pushnumber(L, frameRate().rawFps);
    return 1;
}
int fpsString(lua_State* L) {
    const FrameRateRecord record = frameRate();
    char text[96];
    // Gives text such as "avg: 59.94 | min: 30.00 | max: 60.00". snprintf cuts off what does not
    // fit the buffer and still ends it with a zero byte.
    std::snprintf(text, sizeof(text), "avg: %.2f | min: %.2f | max: %.2f", static_cast<double>(record.average),
                  static_cast<double>(record.min), static_cast<double>(record.max));
    lua_pushstring(L, text);
    return 1;
}

// ---- Log ----

int logFatalLine(lua_State* L) {
    return luaFunction<String>(L, [](String& message) {
        // The message is an argument, never the format.
        logFatal(false, "[DIE][ %s ][ %s : %d ]: %s", formatMilliseconds(static_cast<u32>(clockMilliseconds())),
                 "lapicore", kFatalLine, message.text());
    });
}

// Read and dropped: story code routes its own messages through Log.debug.
int logDropped(lua_State* L) {
    return luaFunction<String>(L, [](String&) {});
}

// ---- Memory ----

// The script allocator's counters, 0 without a script manager, environment
// or allocator.
const LAllocator* scriptAllocator() {
    // Looked up on each call, so the counters follow a change of environment; callers read them at
    // once and do not keep the pointer.
    LuaEnvironment* env = scriptEnvironment();
    return env != nullptr ? env->allocator() : nullptr;
}

int memoryLuaAllocatedBytes(lua_State* L) {
    const LAllocator* a = scriptAllocator();
    lua_pushnumber(L, a != nullptr ? a->m_allocatedBytes : 0);
    return 1;
}
int memoryLuaAllocationCount(lua_State* L) {
    const LAllocator* a = scriptAllocator();
    lua_pushnumber(L, a != nullptr ? a->m_allocationCount : 0);
    return 1;
}
int memoryLuaTotalAllocCount(lua_State* L) {
    const LAllocator* a = scriptAllocator();
    lua_pushnumber(L, a != nullptr ? a->m_totalAllocationCount : 0);
    return 1;
}

// ---- System ----

int systemExit(lua_State* L) {
    return luaFunction<String>(L, [](String& message) {
        // Nothing is shut down here: the message is handed to the stories object, and without one
        // the call has no effect.
        if (ScriptStories* stories = scriptStories()) {
            stories->notify(6, 0, message.text());
        }
    });
}

int systemGc(lua_State* L) {
    // A budget of -1 stands for a call without an argument and is passed on as it is. The result
    // is the count gc returns.
    f32 budget = -1.0f;
    if (lua_gettop(L) >= 1) {
        budget = luaPopNumber(L);
    }
    const u32 dropped = g_resourceManager != nullptr ? g_resourceManager->gc(budget) : 0;
    lua_pushnumber(L, dropped);
    return 1;
}

int systemGetPendingResourceCount(lua_State* L) {
    lua_pushnumber(L, g_resourceManager != nullptr ? g_resourceManager->getPendingResourceCount() : 0);
    return 1;
}

int systemFlushPendingResources(lua_State*) {
    if (g_resourceManager != nullptr) {
        g_resourceManager->flushPendingResources();
    }
    return 0;
}

int systemDebugDump(lua_State*) {
    if (g_resourceManager != nullptr) {
        g_resourceManager->debugDump();
    }
    return 0;
}

int systemExists(lua_State* L) {
    return luaFunction<String>(L, [L](String& text) {
        const Uri uri(text.text());
        lua_pushboolean(L, g_resourceManager != nullptr && g_resourceManager->exists(uri));
        return 1;
    });
}

int systemCreateResourceGroup(lua_State* L) {
    return luaFunction<String>(L, [L](String& name) { return pushResourceGroup(L, name.text()); });
}

// Pushes exactly one value on both paths, so the callers can return 1 and scripts can join the
// result to other text without testing for nil.
int pushCapability(lua_State* L, u32 index) {
    DeviceCaps* caps = DeviceCaps::instance();
    if (caps != nullptr && caps->has(index)) {
        luaPushString(L, caps->getString(index, String()));
    } else {
        lua_pushliteral(L, "");
    }
    return 1;
}

int systemDeviceString(lua_State* L) { return pushCapability(L, CAP_ANDROID_BUILD_DEVICE); }
int systemModelString(lua_State* L) { return pushCapability(L, CAP_ANDROID_BUILD_MODEL); }

// The four number functions return text, not numbers, from literals of their own. versionString
// takes kPlatformVersion instead, so a version change has to reach both places.
int systemMajor(lua_State* L) {
    lua_pushliteral(L, "2");
    return 1;
}
int systemMinor(lua_State* L) {
    lua_pushliteral(L, "0");
    return 1;
}
int systemBuild(lua_State* L) {
    lua_pushliteral(L, "8");
    return 1;
}
int systemPatch(lua_State* L) {
    lua_pushliteral(L, "0");
    return 1;
}
int systemVersion(lua_State* L) {
    lua_pushstring(L, kPlatformVersion);
    return 1;
}

int systemIsOSDSupported(lua_State* L) {
    lua_pushboolean(L, g_application != nullptr && g_application->m_osd != 0);
    return 1;
}

int systemIsStatManagerEnabled(lua_State* L) {
    EngineCore* engine = EngineCore::instance();
    lua_pushboolean(L, engine != nullptr && engine->statsEnabled());
    return 1;
}

int systemFlushPersist(lua_State*) {
    LuaEnvironment* env = scriptEnvironment();
    // Saving needs both the environment and the shared directory; if either is absent the call
    // returns quietly and nothing is written.
    const char* shared = g_scriptHost.sharedDir != nullptr ? g_scriptHost.sharedDir() : nullptr;
    if (env != nullptr && shared != nullptr) {
        savePersist(env, shared);
    }
    return 0;
}

// The value on the top stays; an empty stack prints "0" without reading
// below the frame.
int systemHandleToString(lua_State* L) {
    u32 value = 0;
    if (lua_gettop(L) >= 1 && lua_islightuserdata(L, -1)) {
        // The low 32 bits of the pointer value are the handle. With %#x, 42 prints as 0x2a, while
        // 0 prints as plain 0 without a prefix. The longest text, 0xffffffff, takes 11 bytes with
        // its end.
        value = static_cast<u32>(reinterpret_cast<uintptr_t>(lua_touserdata(L, -1)));
    }
    char text[16];
    std::snprintf(text, sizeof(text), "%#x", value);
    lua_pushstring(L, text);
    return 1;
}

int systemBenchmarkMethodSend(lua_State* L) {
    return luaFunction<i32>(L, [](i32) {});
}

int systemBenchmarkMethodRecv(lua_State* L) {
    lua_pushnumber(L, 1);
    return 1;
}

int systemEnableOverlayManger(lua_State* L) {
    return luaFunction<bool>(L, [](bool) {});
}

int systemPauseAllAudio(lua_State*) {
    AudioDevice* device = g_audioManager != nullptr ? g_audioManager->getDevice() : nullptr;
    if (device != nullptr) {
        device->pause();
    }
    return 0;
}

int systemResumeAllAudio(lua_State*) {
    AudioDevice* device = g_audioManager != nullptr ? g_audioManager->getDevice() : nullptr;
    if (device != nullptr) {
        device->resume();
    }
    return 0;
}

// The calling thread only; a refusal (raising priority without the right)
// is ignored.
int systemSetNiceness(lua_State* L) {
    return luaFunction<i32, i32>(L, [](i32 niceness, i32 minCores) {
        DeviceCaps* caps = DeviceCaps::instance();
        // An unknown core count is taken as 1. With minCores 4, a device of 2 cores or of unknown
        // count keeps its priority, and one of 4 or more goes on.
        const i32 cores = caps != nullptr && caps->has(CAP_NUM_CORES) ? caps->getInt(CAP_NUM_CORES, 1) : 1;
        if (cores < minCores) {
            return;
        }
        // On Linux, PRIO_PROCESS with a thread id changes that one thread, so the id comes from
        // gettid and not from getpid.
        const auto tid = static_cast<id_t>(syscall(SYS_gettid));
        (void)setpriority(PRIO_PROCESS, tid, niceness);
    });
}

// name + ".lua" of the default file system, under the rules of the module
// loader: absolute names, ".." components and embedded zero bytes give nothing.
int systemLoadInternalModule(lua_State* L) {
    if (lua_gettop(L) < 1) {
        luaArgumentCountError(L, 1);
    }
    size_t length = 0;
    // Tested before lua_tolstring, which returns null for other kinds and would leave strlen with
    // a null pointer. A number is allowed and becomes its text.
    if (lua_type(L, -1) != LUA_TSTRING && lua_type(L, -1) != LUA_TNUMBER) {
        luaKindError(L, -1, "string");
    }
    const char* raw = lua_tolstring(L, -1, &length);
    String path(raw);
    // Lua strings may hold zero bytes: "a", a zero byte and "b" have length 3, but strlen stops at
    // 1. The comparison must come before lua_pop, since Lua may free the text once it is off the
    // stack.
    const bool whole = std::strlen(raw) == length;
    lua_pop(L, 1);
    path.append(".lua");
    FileSystem* fs = FileSystemRegistry::getDefault();
    // The tests run left to right: the name must pass before the file system is asked about it,
    // and fs is tested before it is used. The script receives the module's text; nothing is
    // compiled or run here.
    if (!whole || !isConfinedPath(path.text()) || fs == nullptr || fs->pathType(path.text()) != 1) {
        return 0;
    }
    String text;
    if (!fs->readText(&text, path.text())) {
        return 0;
    }
    luaPushString(L, text);
    return 1;
}

int systemGetEnv(lua_State* L) {
    // The name is read but not looked up: the result is an explicit nil whatever the script asks
    // for.
    return luaFunction<String>(L, [L](String&) {
        lua_pushnil(L);
        return 1;
    });
}

// Graphs (which unbind their scene nodes first), views, resources, audio,
// then every script handle.
int systemReset(lua_State*) {
    // The object manager comes last, so handles are still registered while the graphs, views,
    // resources and sounds that they may refer to are taken down. A manager that does not exist is
    // skipped and the rest still goes on.
    if (RenderManager* render = findRenderManager()) {
        render->destroyAllRenderGraphs();
        render->destroyAllViews();
    }
    if (g_resourceManager != nullptr) {
        g_resourceManager->reset();
    }
    if (g_audioManager != nullptr) {
        g_audioManager->reset();
    }
    getObjectManager()->reset();
    return 0;
}

} // namespace

// Object has no methods here, but the end pair must stay, because a walker of the table stops at
// nothing else.
const luaL_Reg kObjectMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kMemoryMethods[] = {
    {"numBytesAllocated", pushZero},
    {"numBlocksAllocated", pushZero},
    {"peakBytesAllocated", nothing},
    {"peakBlocksAllocated", pushZero},
    {"totalBlocksAllocated", pushZero},
    {"totalBytesAllocated", pushZero},
    {"getLuaAllocatedBytes", memoryLuaAllocatedBytes},
    {"getLuaAllocationCount", memoryLuaAllocationCount},
    {"getLuaTotalAllocCount", memoryLuaTotalAllocCount},
    {nullptr, nullptr},
};

// The strings are the names scripts call, so their spelling, enableOverlayManger included, is part
// of the script interface. Names bound to pushZero return 0, and those bound to nothing return no
// value.
const luaL_Reg kSystemMethods[] = {
    {"exit", systemExit},
    {"gc", systemGc},
    {"getPendingResourceCount", systemGetPendingResourceCount},
    {"flushPendingResources", systemFlushPendingResources},
    {"debugDump", systemDebugDump},
    {"exists", systemExists},
    {"createResourceGroup", systemCreateResourceGroup},
    {"deviceString", systemDeviceString},
    {"modelString", systemModelString},
    {"majorNumberString", systemMajor},
    {"minorNumberString", systemMinor},
    {"buildNumberString", systemBuild},
    {"patchNumberString", systemPatch},
    {"versionString", systemVersion},
    {"isOSDSupported", systemIsOSDSupported},
    {"isStatManagerEnabled", systemIsStatManagerEnabled},
    {"flushPersist", systemFlushPersist},
    {"getCPUMemory", pushZero},
    {"getMaxCPUMemory", pushZero},
    {"handleToString", systemHandleToString},
    {"fetchWaitCounter", pushZero},
    {"benchmarkMethodSend", systemBenchmarkMethodSend},
    {"benchmarkMethodRecv", systemBenchmarkMethodRecv},
    {"enableOverlayManger", systemEnableOverlayManger},
    {"pauseAllAudio", systemPauseAllAudio},
    {"resumeAllAudio", systemResumeAllAudio},
    {"setNiceness", systemSetNiceness},
    {"loadInternalModule", systemLoadInternalModule},
    {"getEnv", systemGetEnv},
    {"reset", systemReset},
    {"breakIt", nothing},
    {"resetWaitCounter", nothing},
    {"benchmarkMethodCall", nothing},
    {nullptr, nullptr},
};

const luaL_Reg kLogMethods[] = {
    {"fatal", logFatalLine},
    {"error", logDropped},
    {"warning", logDropped},
    {"message", logDropped},
    {nullptr, nullptr},
};

const luaL_Reg kFPSMethods[] = {
    {"min", fpsMin},         {"max", fpsMax},       {"average", fpsAverage},
    {"rawMS", fpsRawMS},     {"rawFPS", fpsRawFPS}, {"string", fpsString},
    {nullptr, nullptr},
};

// timescale and getTimeScale are two names for one function, so a change to it shows under both.
const luaL_Reg kTimeMethods[] = {
    {"raw", timeRaw},
    {"rawElapsedSeconds", timeRawElapsedSeconds},
    {"rawElapsedMilliseconds", timeRawElapsedMilliseconds},
    {"dt", timeDt},
    {"seconds", timeSeconds},
    {"milliseconds", timeMilliseconds},
    {"string", timeString},
    {"pause", timePause},
    {"resume", timeResume},
    {"isPaused", timeIsPaused},
    {"step", timeStep},
    {"setTimeScale", timeSetTimeScale},
    {"getTimeScale", timeGetTimeScale},
    {"timescale", timeGetTimeScale},
    {"setFixedTimeStep", timeSetFixedTimeStep},
    {"getFixedTimeStep", timeGetFixedTimeStep},
    {"setErrorTime", timeSetErrorTime},
    {"getErrorTime", timeGetErrorTime},
    {"setErrorCorrectParams", timeSetErrorCorrectParams},
    {"getErrorCorrectParams", timeGetErrorCorrectParams},
    {nullptr, nullptr},
};

const luaL_Reg kHitchProfilerMethods[] = {
    {"sampleTime", nothing},
    {"addSample", nothing},
    {"resetFrameCounter", nothing},
    {nullptr, nullptr},
};

} // namespace kelvo
