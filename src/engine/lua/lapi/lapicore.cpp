#include "engine/lua/lapi/lapicore.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiMemory, "LApiMemory", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiSystem, "LApiSystem", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiLog, "LApiLog", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiFps, "LApiFps", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiTime, "LApiTime", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiHitchProfiler, "LApiHitchProfiler", LApi::typeRecord())

const luaL_Reg kObjectMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kMemoryMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kSystemMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kLogMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kFPSMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kTimeMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kHitchProfilerMethods[] = {
    {nullptr, nullptr},
};

} // namespace kelvo
