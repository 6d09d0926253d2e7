#include "engine/lua/lapi/lapitransform.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiTransform, "LApiTransform", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiTrigger, "LApiTrigger", LApi::typeRecord())

const luaL_Reg kTransformMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kTriggerMethods[] = {
    {nullptr, nullptr},
};

} // namespace kelvo
