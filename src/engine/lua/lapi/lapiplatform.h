#pragma once
// Script classes of the platform tables the platform application registers:
// their reference classes and method tables ({name, function} pairs ending with
// an empty pair). Bindings fill the tables; until then each class is an empty
// table.

#include "engine/lua/lua_class.h"

namespace kelvo {

KELVO_LAPI_REFERENCE(LApiQuery);
KELVO_LAPI_REFERENCE(LApiCalendar);
KELVO_LAPI_REFERENCE(LApiJavaAudio);
KELVO_LAPI_REFERENCE(LApiAnalytics);
KELVO_LAPI_REFERENCE(LApiScheduler);
KELVO_LAPI_REFERENCE(LApiPlatformUtils);
KELVO_LAPI_REFERENCE(LApiPowerUtils);
KELVO_LAPI_REFERENCE(LApiKelvoRjni);
KELVO_LAPI_REFERENCE(LApiWifiUtils);

extern const luaL_Reg kQueryMethods[];
extern const luaL_Reg kCalendarMethods[];
extern const luaL_Reg kJavaAudioMethods[];
extern const luaL_Reg kAnalyticsMethods[];
extern const luaL_Reg kSchedulerMethods[];
extern const luaL_Reg kPlatformUtilsMethods[];
extern const luaL_Reg kPowerUtilsMethods[];
extern const luaL_Reg kAvatarMethods[];
extern const luaL_Reg kWifiUtilsMethods[];

} // namespace kelvo
