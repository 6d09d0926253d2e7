#pragma once
// Script classes of materials, textures, flipbook samplers, the texture
// animation manager, post effects and the profiler table: their reference
// classes and method tables ({name, function} pairs ending with an empty pair).
// Bindings fill the tables; until then each class is an empty table.

#include "engine/lua/lua_class.h"

namespace kelvo {

KELVO_LAPI_REFERENCE(LApiMaterial);
KELVO_LAPI_REFERENCE(LApiTextureAnimationManager);
KELVO_LAPI_REFERENCE(LApiTexture);
KELVO_LAPI_REFERENCE(LApiPostEffect);
KELVO_LAPI_REFERENCE(LApiFlipbookSampler);
KELVO_LAPI_REFERENCE(LApiProfiler);

extern const luaL_Reg kMaterialMethods[];
extern const luaL_Reg kTextureAnimationManagerMethods[];
extern const luaL_Reg kTextureMethods[];
extern const luaL_Reg kPostEffectMethods[];
extern const luaL_Reg kFlipbookSamplerMethods[];
extern const luaL_Reg kProfilerMethods[];

} // namespace kelvo
