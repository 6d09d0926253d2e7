#include "engine/lua/lapi/lapiscene.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiScene, "LApiScene", LApiObject::typeRecord())

const luaL_Reg kSceneMethods[] = {
    {nullptr, nullptr},
};

} // namespace kelvo
