#include "engine/lua/lapi/lapicamera.h"
#include "engine/lua/lapi/lapitransform.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiCamera, "LApiCamera", LApiTransform::typeRecord())
KELVO_DEFINE_TYPE(LApiCameraController, "LApiCameraController", LApiObject::typeRecord())

const luaL_Reg kCameraMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kTrackingCameraMethods[] = {
    {nullptr, nullptr},
};

} // namespace kelvo
