#include "engine/lua/lapi/lapimaterial.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiMaterial, "LApiMaterial", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiTextureAnimationManager, "LApiTextureAnimationManager", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiTexture, "LApiTexture", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiPostEffect, "LApiPostEffect", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiFlipbookSampler, "LApiFlipbookSampler", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiProfiler, "LApiProfiler", LApi::typeRecord())

const luaL_Reg kMaterialMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kTextureAnimationManagerMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kTextureMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kPostEffectMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kFlipbookSamplerMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kProfilerMethods[] = {
    {nullptr, nullptr},
};

} // namespace kelvo
