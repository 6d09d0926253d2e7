#include "engine/lua/lapi/lapistat.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiStat, "LApiStat", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiStatLogger, "LApiStatLogger", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiResourceGroup, "LApiResourceGroup", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiDisplayDevice, "LApiDisplayDevice", LApiObject::typeRecord())

const luaL_Reg kStatMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kStatLoggerMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kResourceGroupMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kDisplayDeviceMethods[] = {
    {nullptr, nullptr},
};

} // namespace kelvo
