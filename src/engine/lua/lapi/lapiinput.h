#pragma once
// Script classes of the input and sensor tables: their reference classes and
// method tables ({name, function} pairs ending with an empty pair). Bindings
// fill the tables; until then each class is an empty table.

#include "engine/lua/lua_class.h"

namespace kelvo {

KELVO_LAPI_REFERENCE(LApiInput);
KELVO_LAPI_REFERENCE(LApiSensor);

extern const luaL_Reg kInputMethods[];
extern const luaL_Reg kSensorMethods[];

} // namespace kelvo
