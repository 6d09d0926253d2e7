#include "engine/lua/lapi/lapistory.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiStoryManager, "LApiStoryManager", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiStoryFSM, "LApiStoryFSM", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiRPC, "LApiRPC", LApi::typeRecord())

const luaL_Reg kStoryManagerMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kStoryFSMMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kRpcMethods[] = {
    {nullptr, nullptr},
};

} // namespace kelvo
