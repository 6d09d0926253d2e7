#pragma once
// Script classes of the system, time, log, frame-rate, memory and
// hitch-profiler tables and the root Object class: their reference classes and
// method tables ({name, function} pairs ending with an empty pair). Bindings
// fill the tables; until then each class is an empty table.

#include "engine/lua/lua_class.h"

namespace kelvo {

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
