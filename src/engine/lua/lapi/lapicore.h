#pragma once
// Script classes of the system, time, log, frame-rate, memory and
// hitch-profiler tables and the root Object class: their reference classes and
// method tables ({name, function} pairs ending with an empty pair).

#include "engine/lua/lua_class.h"

namespace kelvo {

class LuaEnvironment;
class StoryManager;
struct FrameRateRecord;

// What the script tables need of the story application and its player. The
// application fills it in when it is part of the program (so the tables do
// not pull the library's application into every program that links them);
// an empty entry answers null.
struct ScriptHost {
    StoryManager* (*storyManager)() = nullptr;
    LuaEnvironment* (*environment)() = nullptr;
    const FrameRateRecord* (*frameRate)() = nullptr;
    // The directory of the persist files.
    const char* (*sharedDir)() = nullptr;
};
extern ScriptHost g_scriptHost;

KELVO_LAPI_REFERENCE(LApiMemory);
KELVO_LAPI_REFERENCE(LApiSystem);
KELVO_LAPI_REFERENCE(LApiLog);
KELVO_LAPI_REFERENCE(LApiFps);
KELVO_LAPI_REFERENCE(LApiTime);
KELVO_LAPI_REFERENCE(LApiHitchProfiler);

extern const luaL_Reg kObjectMethods[];
extern const luaL_Reg kMemoryMethods[];
extern const luaL_Reg kSystemMethods[];
extern const luaL_Reg kLogMethods[];
extern const luaL_Reg kFPSMethods[];
extern const luaL_Reg kTimeMethods[];
extern const luaL_Reg kHitchProfilerMethods[];

} // namespace kelvo
