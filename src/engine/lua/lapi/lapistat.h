#pragma once
// Script classes of statistics, statistics loggers, resource groups and the
// display device: their reference classes and method tables ({name, function}
// pairs ending with an empty pair). Bindings fill the tables; until then each
// class is an empty table.

#include "engine/lua/lua_class.h"

namespace kelvo {

KELVO_LAPI_REFERENCE(LApiStat);
KELVO_LAPI_REFERENCE(LApiStatLogger);
KELVO_LAPI_REFERENCE(LApiResourceGroup);
KELVO_LAPI_REFERENCE(LApiDisplayDevice);

extern const luaL_Reg kStatMethods[];
extern const luaL_Reg kStatLoggerMethods[];
extern const luaL_Reg kResourceGroupMethods[];
extern const luaL_Reg kDisplayDeviceMethods[];

} // namespace kelvo
