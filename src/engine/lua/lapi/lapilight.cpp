#include "engine/lua/lapi/lapilight.h"
#include "engine/lua/lapi/lapitransform.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiFileSystem, "LApiFileSystem", LApi::typeRecord())
KELVO_DEFINE_TYPE(LApiLight, "LApiLight", LApiTransform::typeRecord())
KELVO_DEFINE_TYPE(LApiProjector, "LApiProjector", LApiTransform::typeRecord())
KELVO_DEFINE_TYPE(LApiDepth, "LApiDepth", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiAtmospherics, "LApiAtmospherics", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiFog, "LApiFog", LApiTransform::typeRecord())

const luaL_Reg kFileSystemMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kLightMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kProjectorMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kDepthMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kAtmosphericsMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kFogMethods[] = {
    {nullptr, nullptr},
};

} // namespace kelvo
