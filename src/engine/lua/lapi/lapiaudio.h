#pragma once
// Script classes of sounds, audio emitters and the audio manager: their
// reference classes and method tables ({name, function} pairs ending with an
// empty pair).
//
// The AudioManager table's emitters and sounds have no class of their own:
// they are entered under the records below and pushed as plain Objects, so
// any Object is read where one is wanted, and only an emitter resolves as an
// emitter and only a sound as a sound.

#include "engine/lua/lua_class.h"

namespace kelvo {

KELVO_LAPI_REFERENCE(LApiSound);
KELVO_LAPI_REFERENCE(LApiAudioEmitter);
KELVO_LAPI_REFERENCE(LApiAudioManager);

// A reference read as any Object, resolving only to objects entered as Class.
#define KELVO_LAPI_OBJECT_KIND(Class)                                            \
    class Class : public ::kelvo::LApiObject {                                   \
    public:                                                                      \
        KELVO_DECLARE_TYPE();                                                    \
        Class() = default;                                                       \
        explicit Class(::kelvo::ScriptHandle h) : LApiObject(h) {}               \
        static Class popFromLua(lua_State* L) {                                  \
            return Class(::kelvo::popScriptHandle(L, LApiObject::typeRecord()->name())); \
        }                                                                        \
    }

// An AudioEmitter of the AudioManager table.
KELVO_LAPI_OBJECT_KIND(LApiEmitterObject);
// An AudioSoundInstance of the AudioManager table.
KELVO_LAPI_OBJECT_KIND(LApiSoundObject);

extern const luaL_Reg kDeprecatedSoundMethods[];
extern const luaL_Reg kDeprecatedAudioEmitterMethods[];
extern const luaL_Reg kAudioManagerMethods[];

// Destroys, their handles first, the emitters and sounds that scripts on L
// made and did not destroy, and the deprecated emitters they made (those
// go anyway when the audio manager stops; the others when L closes).
void releaseScriptAudio(lua_State* L);

// The millisecond count of a script's seconds: NaN and negatives give 0,
// values beyond the range its maximum.
u32 secondsToMilliseconds(f64 seconds);

} // namespace kelvo
