#include "engine/lua/lapi/lapirenderview.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiRenderView, "LApiRenderView", LApiObject::typeRecord())

const luaL_Reg kRenderViewMethods[] = {
    {nullptr, nullptr},
};

} // namespace kelvo
