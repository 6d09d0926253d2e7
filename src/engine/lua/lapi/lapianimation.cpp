#include "engine/lua/lapi/lapianimation.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiAnimation, "LApiAnimation", LApiObject::typeRecord())

const luaL_Reg kAnimationMethods[] = {
    {nullptr, nullptr},
};

} // namespace kelvo
