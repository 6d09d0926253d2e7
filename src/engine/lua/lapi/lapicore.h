#pragma once
// Script classes of the system, time, log, frame-rate, memory and
// hitch-profiler tables and the root Object class: their reference classes and
// method tables ({name, function} pairs ending with an empty pair).

#include "engine/core/types.h"
#include "engine/lua/lua_class.h"

namespace kelvo {

class LuaEnvironment;
class StoryFSM;
struct FrameRateRecord;

// The player's story manager as the script tables use it.
class ScriptStories {
public:
    virtual ~ScriptStories() = default;
    virtual void notify(u32 code, u32 sub, const char* message) = 0;
    virtual StoryFSM* findFsm(const char* name) = 0;
    virtual bool sendEvent(const char* state, const char* message) = 0;
    virtual bool canPrefetch(const char* key) = 0;
    virtual const char* fsmName(StoryFSM* fsm) = 0;
    virtual const char* fsmState(StoryFSM* fsm) = 0;
    virtual bool setFsmState(StoryFSM* fsm, const char* state) = 0;
    virtual void downloadFsmState(StoryFSM* fsm, const char* state) = 0;
    virtual bool canPrefetchFsmState(StoryFSM* fsm, const char* state) = 0;
};

// What the script tables need of the story application and its player. The
// application fills it in when it is part of the program (so the tables do
// not pull the player and the library's application into every program that
// links them); an empty entry answers null.
struct ScriptHost {
    // Null without a player.
    ScriptStories* (*stories)() = nullptr;
    LuaEnvironment* (*environment)() = nullptr;
    const FrameRateRecord* (*frameRate)() = nullptr;
    // The directory of the persist files.
    const char* (*sharedDir)() = nullptr;
};
extern ScriptHost g_scriptHost;

// The player's stories through g_scriptHost, or null.
inline ScriptStories* scriptStories() { return g_scriptHost.stories != nullptr ? g_scriptHost.stories() : nullptr; }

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
