#pragma once
// Script classes of sounds, audio emitters and the audio manager: their
// reference classes and method tables ({name, function} pairs ending with an
// empty pair). Bindings fill the tables; until then each class is an empty
// table.

#include "engine/lua/lua_class.h"

namespace kelvo {

KELVO_LAPI_REFERENCE(LApiSound);
KELVO_LAPI_REFERENCE(LApiAudioEmitter);
KELVO_LAPI_REFERENCE(LApiAudioManager);

extern const luaL_Reg kDeprecatedSoundMethods[];
extern const luaL_Reg kDeprecatedAudioEmitterMethods[];
extern const luaL_Reg kAudioManagerMethods[];

} // namespace kelvo
