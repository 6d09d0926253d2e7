#include "engine/lua/lapi/lapiparticle.h"
#include "engine/lua/lapi/lapitransform.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiParticleEmitter, "LApiParticleEmitter", LApiTransform::typeRecord())

const luaL_Reg kParticleEmitterMethods[] = {
    {nullptr, nullptr},
};

} // namespace kelvo
