#include "engine/lua/lapi/lapiaudio.h"

namespace kelvo {

KELVO_DEFINE_TYPE(LApiSound, "LApiSound", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiAudioEmitter, "LApiAudioEmitter", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiAudioManager, "LApiAudioManager", LApiObject::typeRecord())

const luaL_Reg kDeprecatedSoundMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kDeprecatedAudioEmitterMethods[] = {
    {nullptr, nullptr},
};

const luaL_Reg kAudioManagerMethods[] = {
    {nullptr, nullptr},
};

} // namespace kelvo
