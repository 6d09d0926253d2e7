#include "engine/lua/lapi/lapiplatform.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiQuery, "LApiQuery", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiCalendar, "LApiCalendar", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiJavaAudio, "LApiJavaAudio", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiAnalytics, "LApiAnalytics", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiScheduler, "LApiScheduler", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiPlatformUtils, "LApiPlatformUtils", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiPowerUtils, "LApiPowerUtils", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiKelvoRjni, "LApiKelvoRjni", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiWifiUtils, "LApiWifiUtils", LApi::typeRecord())

const luaL_Reg kQueryMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kCalendarMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kJavaAudioMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kAnalyticsMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kSchedulerMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kPlatformUtilsMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kPowerUtilsMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kAvatarMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kWifiUtilsMethods[] = {
    {nullptr, nullptr},
};

} // namespace kelvo
