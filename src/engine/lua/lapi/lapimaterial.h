#pragma once
// Script classes of materials, textures, flipbook samplers, the texture
// animation manager, post effects and the profiler table: their reference
// classes and method tables ({name, function} pairs ending with an empty
// pair), and the reader of material-parameter tables.

#include "engine/core/array.h"
#include "engine/core/string.h"
#include "engine/lua/lua_class.h"

namespace kelvo {

class MaterialPass;
class ShaderGL_ES2;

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

// One entry of a material-parameter table, read and checked against a
// program's uniform: the uniform's name and the bytes to set.
struct MaterialTableValue {
    String name;
    f32 values[16] = {};
    u32 size = 0;
};

// Reads the material-parameter table on the top of the stack (which stays
// there) against program's uniforms, in the table's order: keys that are
// not strings or name no uniform, and samplers, are skipped; a vector or
// matrix uniform given something other than a table raises. Nothing is
// written, so a raise leaves every material as it was.
void luaReadMaterialTable(lua_State* L, ShaderGL_ES2* program, Array<MaterialTableValue>* out);
// Each value into pass: a value parameter of the uniform's name bound to the
// uniform of the same name, found again by name and set.
void applyMaterialTable(MaterialPass* pass, const Array<MaterialTableValue>& values);

// Pushes a Texture object whose handle is a child of parent's.
void luaPushTexture(lua_State* L, void* texture, const LApiObject& parent);

// Deletes the samplers scripts never destroyed, each unset from a material
// that still lives (or forgetting one that is gone). The object manager's
// stop calls it before it clears its slots.
void destroyScriptFlipbookSamplers();

} // namespace kelvo
