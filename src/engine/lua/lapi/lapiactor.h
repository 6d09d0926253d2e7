#pragma once
// Script classes of actors (model instances): their reference classes and
// method tables ({name, function} pairs ending with an empty pair).

#include "engine/lua/lua_class.h"

namespace kelvo {

class Material;

// Its popFromLua takes Actor script objects (and those of classes derived
// from it); any other value gives the null handle.
KELVO_LAPI_REFERENCE(LApiActor);

extern const luaL_Reg kActorMethods[];

// Pushes material as a Material object whose handle is made with owner as
// its parent (an actor or an emitter; a shared material answers the object
// of whichever asked first, and goes stale with that one). Pushes nothing for
// null; the count pushed (1 or 0).
int pushMaterialObject(lua_State* L, Material* material, const LApiObject& owner);

} // namespace kelvo
