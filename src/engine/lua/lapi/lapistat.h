#pragma once
// Script classes of statistics, statistics loggers, resource groups and the
// display device: their reference classes and method tables ({name, function}
// pairs ending with an empty pair).

#include "engine/core/types.h"
#include "engine/lua/lua_class.h"

namespace kelvo {

class Variant;

KELVO_LAPI_REFERENCE(LApiStat);
KELVO_LAPI_REFERENCE(LApiStatLogger);
KELVO_LAPI_REFERENCE(LApiResourceGroup);
KELVO_LAPI_REFERENCE(LApiDisplayDevice);

extern const luaL_Reg kStatMethods[];
extern const luaL_Reg kStatLoggerMethods[];
extern const luaL_Reg kResourceGroupMethods[];
extern const luaL_Reg kDisplayDeviceMethods[];

// System.createResourceGroup: the group of FNV-1a(name) made or retained and
// its script object pushed (1); nothing for a name hashing to 0 or without a
// resource manager (0).
int pushResourceGroup(lua_State* L, const char* name);

// Pops one value by the statistics' number rule: a number (or numeric
// string) that is integral and inside the i32 range becomes an integer,
// another number a float, another string a text; anything else leaves out
// empty.
void luaPopStatValue(lua_State* L, Variant* out);

} // namespace kelvo
