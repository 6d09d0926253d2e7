#include "engine/lua/lapi/lapiinput.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiInput, "LApiInput", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiSensor, "LApiSensor", LApi::typeRecord())

const luaL_Reg kInputMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kSensorMethods[] = {
    {nullptr, nullptr},
};

} // namespace kelvo
