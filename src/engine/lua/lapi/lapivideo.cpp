#include "engine/lua/lapi/lapivideo.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiVideoCubePlayer, "LApiVideoCubePlayer", LApiObject::typeRecord())

const luaL_Reg kVideoCubePlayerMethods[] = {
    {nullptr, nullptr},
};

} // namespace kelvo
