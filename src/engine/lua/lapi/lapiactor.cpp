#include "engine/lua/lapi/lapiactor.h"
#include "engine/lua/lapi/lapitransform.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiActor, "LApiActor", LApiTransform::typeRecord())

const luaL_Reg kActorMethods[] = {
    {nullptr, nullptr},
};

} // namespace kelvo
