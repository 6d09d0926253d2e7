#include "engine/lua/lapi/lapirenderdebug.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiRenderer, "LApiRenderer", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiRenderDebug, "LApiRenderDebug", LApi::typeRecord())

const luaL_Reg kRendererMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kRenderDebugMethods[] = {
    {nullptr, nullptr},
};

} // namespace kelvo
