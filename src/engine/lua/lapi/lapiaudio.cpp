/*
 * Lua bindings for the engine's audio. The method tables at the end map script names to functions
 * that read the arguments, resolve handles to engine objects and call the global audio manager or
 * a sound's instance. Two interfaces live side by side: manager functions that take emitter and
 * sound handles as arguments, and older emitter and sound objects with methods of their own. What
 * a script creates through either is listed in one record per Lua state, kept in the registry, so
 * it can be freed when the script lets go or the state closes. Handles are released before the
 * objects behind them are destroyed.
 */
#include "engine/lua/lapi/lapiaudio.h"

#include "engine/audio/audio_device.h"
#include "engine/audio/audio_manager.h"
#include "engine/audio/laudio_emitter.h"
#include "engine/core/engine_core.h"
#include "engine/filesystem/uri.h"
#include "engine/lua/lua_binding.h"
#include "engine/resource/audio_resource.h"
#include "engine/resource/resource_manager.h"
#include "platform/android/subtitles_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

namespace kelvo {

// LApiAudioEmitter and LApiSound are the older objects whose methods go through luaMethod;
// LApiEmitterObject and LApiSoundObject are plain references that manager functions take as
// arguments. The record given to getHandle keeps these kinds apart.
KELVO_DEFINE_TYPE(LApiSound, "LApiSound", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiAudioEmitter, "LApiAudioEmitter", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiAudioManager, "LApiAudioManager", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiEmitterObject, "LApiEmitterObject", LApiObject::typeRecord())
KELVO_DEFINE_TYPE(LApiSoundObject, "LApiSoundObject", LApiObject::typeRecord())

u32 secondsToMilliseconds(f64 seconds) {
    // The fraction of a millisecond is dropped, not rounded: 1.5 s gives 1500, 0.0019 s gives 1.9
    // and then 1, and 0.0004 s gives 0.
    const f64 ms = seconds * 1000.0;
    // Written as a negated comparison because every comparison with NaN is false; ms <= 0.0 would
    // let NaN through to the cast.
    if (!(ms > 0.0)) {
        return 0; // NaN, zero and negatives
    }
    // Converting a double beyond the range of u32 is undefined in C++, so large values and
    // infinity stop at the maximum: 5,000,000 s would be 5,000,000,000 ms and becomes 4294967295.
    if (ms >= 4294967295.0) {
        return 0xFFFFFFFFu;
    }
    return static_cast<u32>(ms);
}

namespace {

// A rotation that only a table changes: anything else is read and dropped.
struct QuaternionTable {
    // Meaningful only when table is true; the bindings test the flag before they read it.
    Quaternion value;
    bool table = false;
};

} // namespace

// A specialization has to stand in a namespace that encloses the primary template, so the unnamed
// namespace is closed around it and opened again below. It must also come before the first binding
// that takes a QuaternionTable.
template <>
struct LuaArgument<QuaternionTable> {
    // The type is tested while the value is still on top of the stack, since the next call pops
    // it. The pop happens for a non-table too, so the arguments below it are read from the right
    // places.
    static void pop(lua_State* L, QuaternionTable& v) {
        v.table = lua_istable(L, -1);
        luaPopQuaternion(L, &v.value);
    }
};

namespace {

// The global is read again at each use instead of being kept, so a binding called when there is no
// manager gets null and does nothing.
AudioManager* audio() { return g_audioManager; }

// The emitters and sounds a script state made and has not destroyed. The
// engine keeps them until the state closes (the end of play), whose
// collection of this record frees them: through the device while it runs,
// else they were detached by its shutdown and deleting them touches nothing.
struct OwnedAudio {
    // Filled by addEmitter; an entry leaves in destroyEmitter or releaseScriptAudio, before its
    // emitter is freed.
    std::vector<AudioEmitter*> emitters;
    // Filled by addSound; an entry leaves in removeSound or releaseScriptAudio, before its sound
    // is freed.
    std::vector<AudioSoundInstance*> sounds;
    // Owned by the audio manager (its stop destroys them); listed here only
    // for releaseScriptAudio.
    std::vector<LAudioEmitter*> deprecated;

    // Runs as the record's __gc. Sounds go before emitters, the order releaseScriptAudio uses too,
    // since playSound can put a sound on an emitter. Whatever was destroyed earlier has already
    // left the lists, so nothing is deleted twice.
    static int collect(lua_State* L) {
        auto* owned = static_cast<OwnedAudio*>(lua_touserdata(L, 1));
        if (owned != nullptr) {
            for (AudioSoundInstance* sound : owned->sounds) {
                delete sound;
            }
            for (AudioEmitter* emitter : owned->emitters) {
                delete emitter;
            }
            // Lua frees the userdata's memory but knows nothing of C++ destructors, so the
            // vectors' own storage has to be released by this explicit call.
            owned->~OwnedAudio();
        }
        return 0;
    }
};

const char* const kOwnedAudioKey = "kelvo.audio.owned";

// Gives the state's record, making it on first use. The stack is left as it was found on both
// paths, so bindings can call it between reading arguments and pushing results.
OwnedAudio* ownedAudio(lua_State* L) {
    lua_getfield(L, LUA_REGISTRYINDEX, kOwnedAudioKey);
    auto* owned = static_cast<OwnedAudio*>(lua_touserdata(L, -1));
    // Popping the userdata does not endanger the pointer: the registry still refers to it, and Lua
    // does not move userdata.
    lua_pop(L, 1);
    if (owned != nullptr) {
        return owned;
    }
    // The record is built inside memory that Lua owns, which ties its life to the state.
    owned = new (lua_newuserdata(L, sizeof(OwnedAudio))) OwnedAudio();
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, &OwnedAudio::collect);
    // The __gc field is set before the metatable is attached; Lua 5.2 and later mark an object for
    // finalization only if the field is there at that moment.
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    // Pops the userdata and anchors it in the registry. Without this reference the record could be
    // collected, and its objects deleted, while scripts still use them.
    lua_setfield(L, LUA_REGISTRYINDEX, kOwnedAudioKey);
    return owned;
}

// Drops each occurrence of the pointer and leaves the list alone when it is absent. Only addresses
// are compared; the object itself is not touched.
template <typename T>
void forget(std::vector<T*>& list, T* object) {
    list.erase(std::remove(list.begin(), list.end(), object), list.end());
}

// The manager takes a sound down while it has a device; with no manager or no device the instance
// is deleted directly. Callers release the handle and take the sound off its list first.
void destroySound(AudioSoundInstance* sound) {
    if (AudioManager* m = audio(); m != nullptr && m->getDevice() != nullptr) {
        m->removeSound(sound);
    } else {
        delete sound; // detached by the device's shutdown
    }
}

void destroyEmitterObject(AudioEmitter* emitter) {
    if (AudioManager* m = audio(); m != nullptr && m->getDevice() != nullptr) {
        m->destroyEmitter(emitter);
    } else {
        delete emitter; // detached by the device's shutdown
    }
}

// Scripts hold handles, so each use resolves again. Callers take null as a stale or unset
// reference and skip the work.
AudioEmitter* emitterOf(const LApiEmitterObject& e) { return resolveAs<AudioEmitter>(e); }
AudioSoundInstance* soundOf(const LApiSoundObject& s) { return resolveAs<AudioSoundInstance>(s); }

// Makes the handle with no parent, so nothing else releases it: whoever destroys the object must
// release its handle first. The script object gets the base class's name, not that of record,
// since the manager's functions take it as an argument; the older objects are pushed under their
// own class names instead.
void pushObject(lua_State* L, void* object, const TypeRecord* record) {
    const HandleNode node = getHandle(object, record, LApiObject::nullReference());
    pushScriptObject(L, node.handle, LApiObject::typeRecord()->name());
}

// The call on the manager, when there is one.
template <typename F>
void withAudio(F&& f) {
    if (AudioManager* m = audio()) {
        f(m);
    }
}

// --- AudioManager: the output and the listener ---

int pause(lua_State* L) {
    return luaFunction<>(L, [] { withAudio([](AudioManager* m) { m->pauseOutput(); }); });
}

int resume(lua_State* L) {
    return luaFunction<>(L, [] { withAudio([](AudioManager* m) { m->resumeOutput(); }); });
}

int setHRTF(lua_State* L) {
    return luaFunction<String>(L, [](const String& uri) {
        // Capturing by reference is enough here and in the bindings below, because withAudio calls
        // the lambda before it returns.
        withAudio([&](AudioManager* m) { m->setHRTF(Uri(uri.text())); });
    });
}

int setListenerPosition(lua_State* L) {
    return luaFunction<Vector3>(L, [](const Vector3& v) {
        withAudio([&](AudioManager* m) { m->setListenerPosition(v); });
    });
}

int setListenerRotation(lua_State* L) {
    return luaFunction<QuaternionTable>(L, [](const QuaternionTable& q) {
        // With anything but a table the listener keeps its present rotation.
        if (q.table) {
            withAudio([&](AudioManager* m) { m->setListenerRotation(q.value); });
        }
    });
}

// Read and dropped: the engine has no Doppler.
int setListenerVelocity(lua_State* L) {
    return luaFunction<Vector3>(L, [](const Vector3&) {});
}

int setPlayerResetMode(lua_State* L) {
    return luaFunction<bool>(L, [](bool on) { withAudio([&](AudioManager* m) { m->setPlayerResetMode(on); }); });
}

int setResourceResidentThreshold(lua_State* L) {
    return luaFunction<f32>(L, [](f32 seconds) {
        withAudio([&](AudioManager* m) { m->setResourceResidentThreshold(seconds); });
    });
}

int setMasterVolume(lua_State* L) {
    return luaFunction<f32>(L, [](f32 v) { withAudio([&](AudioManager* m) { m->setMasterVolume(v); }); });
}

// --- AudioManager: emitters ---

// addEmitter(type, flag): 0 2-D, 1 3-D, 2 ambisonic; the flag has no effect.
int addEmitter(lua_State* L) {
    // A body that gives results returns how many values it pushed, as here; one that returns
    // nothing gives the script none. A missing manager and a refused type look the same to the
    // script: no value.
    return luaFunction<u32, bool>(L, [L](u32 type, bool) {
        AudioManager* m = audio();
        AudioEmitter* e = m != nullptr ? m->addEmitter(type) : nullptr;
        if (e == nullptr) {
            return 0;
        }
        // Listed before the script object is made, so the record already owns the emitter if the
        // push raises a Lua error.
        ownedAudio(L)->emitters.push_back(e);
        pushObject(L, e, LApiEmitterObject::typeRecord());
        return 1;
    });
}

int setEmitterTag(lua_State* L) {
    return luaFunction<LApiEmitterObject, String>(L, [](const LApiEmitterObject& e, const String& tag) {
        if (AudioEmitter* emitter = emitterOf(e)) {
            withAudio([&](AudioManager* m) { m->setEmitterTag(emitter, tag); });
        }
    });
}

// The handle goes first, so no script object outlives the emitter.
int destroyEmitter(lua_State* L) {
    return luaFunction<LApiEmitterObject>(L, [L](const LApiEmitterObject& e) {
        AudioEmitter* emitter = emitterOf(e);
        if (emitter == nullptr) {
            return;
        }
        releaseHandle(e.handle());
        // Taken off the list before it is destroyed; left there, it would be freed a second time
        // by releaseScriptAudio or by the record's collection.
        forget(ownedAudio(L)->emitters, emitter);
        destroyEmitterObject(emitter);
    });
}

int setEmitterPosition(lua_State* L) {
    return luaFunction<LApiEmitterObject, Vector3>(L, [](const LApiEmitterObject& e, const Vector3& v) {
        if (AudioEmitter* emitter = emitterOf(e)) {
            withAudio([&](AudioManager* m) { m->setEmitterPosition(emitter, v); });
        }
    });
}

int setEmitterRotation(lua_State* L) {
    return luaFunction<LApiEmitterObject, QuaternionTable>(L, [](const LApiEmitterObject& e, const QuaternionTable& q) {
        AudioEmitter* emitter = emitterOf(e);
        // Both conditions are needed: a stale emitter or a rotation that is not a table leaves
        // everything as it was.
        if (emitter != nullptr && q.table) {
            withAudio([&](AudioManager* m) { m->setEmitterRotation(emitter, q.value); });
        }
    });
}

// Both arguments are read and dropped, like the listener's velocity; the handle is not even
// resolved.
int setEmitterVelocity(lua_State* L) {
    return luaFunction<LApiEmitterObject, Vector3>(L, [](const LApiEmitterObject&, const Vector3&) {});
}

// Scripts number these parameters 8 above the effect's own; a smaller
// number wraps to an index the effect refuses.
int setEmitterEffectParameter(lua_State* L) {
    return luaFunction<LApiEmitterObject, u32, u32, f32>(
        L, [](const LApiEmitterObject& e, u32 effect, u32 parameter, f32 value) {
            if (AudioEmitter* emitter = emitterOf(e)) {
                // Unsigned arithmetic, so the wrap is well defined: 8 becomes 0, 10 becomes 2, and
                // 3 becomes 4294967291.
                withAudio([&](AudioManager* m) { m->setEffectParameter(emitter, effect, parameter - 8u, value); });
            }
        });
}

// Takes the effect's own numbering with no offset: parameter 2 here is the one a script calls 10
// in setEmitterEffectParameter.
int setEffectParameter(lua_State* L) {
    return luaFunction<LApiEmitterObject, u32, u32, f32>(
        L, [](const LApiEmitterObject& e, u32 effect, u32 parameter, f32 value) {
            if (AudioEmitter* emitter = emitterOf(e)) {
                withAudio([&](AudioManager* m) { m->setEffectParameter(emitter, effect, parameter, value); });
            }
        });
}

// An identifier of the emitter for the scripts: its handle, never its
// address (scripts may send what they get anywhere).
int getEmitterObject(lua_State* L) {
    return luaFunction<LApiEmitterObject>(L, [L](const LApiEmitterObject& e) {
        // Room for the longest result: "0x", 16 hexadecimal digits and the terminator make 19
        // characters. When the handle no longer resolves, this initial text is what the script
        // gets, so there is one result either way.
        char text[24] = "";
        if (emitterOf(e) != nullptr) {
            std::snprintf(text, sizeof(text), "%#llx", static_cast<unsigned long long>(e.handle()));
        }
        lua_pushstring(L, text);
        return 1;
    });
}

// --- AudioManager: sounds ---

// addSound(uri, startMs, endMs, flag): the resource is loaded now; the
// request's handle goes when this returns, the instance keeps its sound.
int addSound(lua_State* L) {
    return luaFunction<String, u32, i32, bool>(L, [L](const String& uri, u32 startMs, i32 endMs, bool) {
        AudioManager* m = audio();
        ResourceManager* resources = g_resourceManager;
        if (m == nullptr || resources == nullptr) {
            return 0;
        }
        ResourceHandle handle = resources->getResource(Uri(uri.text()), AudioResource::typeRecord()->hash());
        // A resource that does not yield audio ends the call with no value, before any instance is
        // made or listed.
        if (AudioResource::fromHandle(handle, true) == nullptr) {
            return 0;
        }
        AudioSoundInstance* sound = m->addSound(handle, startMs, endMs);
        if (sound == nullptr) {
            return 0;
        }
        // As in addEmitter, the sound is listed before the push, so it has an owner from the
        // start.
        ownedAudio(L)->sounds.push_back(sound);
        pushObject(L, sound, LApiSoundObject::typeRecord());
        return 1;
    });
}

int setSoundTag(lua_State* L) {
    return luaFunction<LApiSoundObject, String>(L, [](const LApiSoundObject& s, const String& tag) {
        if (AudioSoundInstance* sound = soundOf(s)) {
            withAudio([&](AudioManager* m) { m->setSoundTag(sound, tag); });
        }
    });
}

// Getters that ask the manager need a live sound and a manager, and push no value if either is
// missing. They test for both themselves instead of using withAudio, because the body has to
// return its count of results.
int getSoundTag(lua_State* L) {
    return luaFunction<LApiSoundObject>(L, [L](const LApiSoundObject& s) {
        AudioSoundInstance* sound = soundOf(s);
        AudioManager* m = audio();
        if (sound == nullptr || m == nullptr) {
            return 0;
        }
        luaPushString(L, m->getSoundTag(sound));
        return 1;
    });
}

// The handle goes first: any video node following the sound lets go of it
// as the instance is destroyed.
int removeSound(lua_State* L) {
    return luaFunction<LApiSoundObject>(L, [L](const LApiSoundObject& s) {
        AudioSoundInstance* sound = soundOf(s);
        if (sound == nullptr) {
            return;
        }
        releaseHandle(s.handle());
        // Off the list before it is destroyed, so the record cannot free it again.
        forget(ownedAudio(L)->sounds, sound);
        destroySound(sound);
    });
}

// playSound(sound, [emitter], [linkedSound], [scale]): the optional
// arguments are read by count, the scale only when exactly four are given.
int playSound(lua_State* L) {
    // Arguments are popped from the top, so they are read last to first, and each one beyond those
    // expected must be gone before the next is read. The count is taken once, up front, since
    // every pop shrinks the stack.
    const int given = lua_gettop(L);
    if (given < 1) {
        luaArgumentCountError(L, 1);
    }
    f32 scale = 1.0f;
    // With four arguments the scale is popped and three remain. With five, the stack is cut to
    // three, so the fourth is dropped as well and the scale stays 1.
    if (given == 4) {
        scale = luaPopNumber(L);
    } else if (given > 4) {
        lua_settop(L, 3);
    }
    LApiSoundObject linked;
    // Holds for four arguments as well as three, since the scale has already been popped and the
    // linked sound is on top in both cases.
    if (given >= 3) {
        linked = LApiSoundObject::popFromLua(L);
    }
    LApiEmitterObject emitter;
    if (given >= 2) {
        emitter = LApiEmitterObject::popFromLua(L);
    }
    const LApiSoundObject self = LApiSoundObject::popFromLua(L);
    AudioSoundInstance* sound = soundOf(self);
    if (sound != nullptr) {
        // The emitter and linked sound are resolved only now; a stale sound to play makes the
        // whole call do nothing. The state numbers here are the manager's and differ from those of
        // the older sound objects, where 2 means playing.
        withAudio([&](AudioManager* m) { m->setSoundPlayState(sound, 3, emitterOf(emitter), soundOf(linked), scale); });
    }
    return 0;
}

// State 2 of the manager: stop and rewind.
int stopSound(lua_State* L) {
    return luaFunction<LApiSoundObject>(L, [](const LApiSoundObject& s) {
        if (AudioSoundInstance* sound = soundOf(s)) {
            withAudio([&](AudioManager* m) { m->setSoundPlayState(sound, 2, nullptr, nullptr, 1.0f); });
        }
    });
}

int setSoundVolume(lua_State* L) {
    return luaFunction<LApiSoundObject, f32, u32>(L, [](const LApiSoundObject& s, f32 volume, u32 ms) {
        if (AudioSoundInstance* sound = soundOf(s)) {
            // The script gives the value first and the time second, while the manager takes the
            // time first: (sound, 0.5, 200) becomes setSoundVolume(sound, 200, 0.5).
            withAudio([&](AudioManager* m) { m->setSoundVolume(sound, ms, volume); });
        }
    });
}

int setSoundPan(lua_State* L) {
    return luaFunction<LApiSoundObject, f32, u32>(L, [](const LApiSoundObject& s, f32 pan, u32 ms) {
        if (AudioSoundInstance* sound = soundOf(s)) {
            // The same swap as for the volume: milliseconds before the pan.
            withAudio([&](AudioManager* m) { m->setSoundPan(sound, ms, pan); });
        }
    });
}

int setSoundTimePosition(lua_State* L) {
    return luaFunction<LApiSoundObject, u32>(L, [](const LApiSoundObject& s, u32 ms) {
        if (AudioSoundInstance* sound = soundOf(s)) {
            withAudio([&](AudioManager* m) { m->setSoundTimePosition(sound, ms); });
        }
    });
}

int getSoundTimePosition(lua_State* L) {
    return luaFunction<LApiSoundObject>(L, [L](const LApiSoundObject& s) {
        AudioSoundInstance* sound = soundOf(s);
        AudioManager* m = audio();
        if (sound == nullptr || m == nullptr) {
            return 0;
        }
        lua_pushnumber(L, static_cast<u32>(m->getSoundTimePosition(sound)));
        return 1;
    });
}

int getSoundIsPlaying(lua_State* L) {
    return luaFunction<LApiSoundObject>(L, [L](const LApiSoundObject& s) {
        AudioSoundInstance* sound = soundOf(s);
        AudioManager* m = audio();
        if (sound == nullptr || m == nullptr) {
            return 0;
        }
        lua_pushboolean(L, m->getSoundIsPlaying(sound) ? 1 : 0);
        return 1;
    });
}

int setSoundLoops(lua_State* L) {
    return luaFunction<LApiSoundObject, bool>(L, [](const LApiSoundObject& s, bool loops) {
        if (AudioSoundInstance* sound = soundOf(s)) {
            withAudio([&](AudioManager* m) { m->setSoundLoops(sound, loops); });
        }
    });
}

int getSoundVolume(lua_State* L) {
    return luaFunction<LApiSoundObject>(L, [L](const LApiSoundObject& s) {
        AudioSoundInstance* sound = soundOf(s);
        AudioManager* m = audio();
        if (sound == nullptr || m == nullptr) {
            return 0;
        }
        lua_pushnumber(L, m->getSoundVolume(sound));
        return 1;
    });
}

// The engine reports no pan: 0 for any sound.
int getSoundPan(lua_State* L) {
    return luaFunction<LApiSoundObject>(L, [L](const LApiSoundObject& s) {
        // The sound is still resolved, so a stale handle gives no value instead of a 0.
        if (soundOf(s) == nullptr) {
            return 0;
        }
        lua_pushnumber(L, 0.0);
        return 1;
    });
}

int setSoundQuantization(lua_State* L) {
    return luaFunction<LApiSoundObject, f32, f32>(L, [](const LApiSoundObject& s, f32 offset, f32 period) {
        if (AudioSoundInstance* sound = soundOf(s)) {
            withAudio([&](AudioManager* m) { m->setSoundQuantization(sound, offset, period); });
        }
    });
}

int prerollSound(lua_State* L) {
    return luaFunction<LApiSoundObject>(L, [](const LApiSoundObject& s) {
        if (AudioSoundInstance* sound = soundOf(s)) {
            withAudio([&](AudioManager* m) { m->prerollSound(sound); });
        }
    });
}

// --- DeprecatedAudioEmitter ---

int emitterCreate(lua_State* L) {
    AudioManager* m = audio();
    LAudioEmitter* e = m != nullptr ? m->createDeprecatedEmitter() : nullptr;
    if (e == nullptr) {
        return 0;
    }
    ownedAudio(L)->deprecated.push_back(e);
    const HandleNode node = getHandle(e, LApiAudioEmitter::typeRecord(), LApiObject::nullReference());
    pushScriptObject(L, node.handle, LApiAudioEmitter::typeRecord()->name());
    return 1;
}

// Its handle goes first, and with it every sound object made from it.
int emitterDestroy(lua_State* L) {
    if (lua_gettop(L) < 1) {
        luaArgumentCountError(L, 1);
    }
    const LApiAudioEmitter self = LApiAudioEmitter::popFromLua(L);
    // After a first destroy the handle is stale, so a second one ends here without touching the
    // lists.
    LAudioEmitter* e = resolveAs<LAudioEmitter>(self);
    if (e == nullptr) {
        return 0;
    }
    releaseHandle(self.handle());
    forget(ownedAudio(L)->deprecated, e);
    if (AudioManager* m = audio()) {
        m->destroyDeprecatedEmitter(e);
    }
    return 0;
}

// Changes the loop flag over the entry's own start and end, which stay as addSound set them. The
// entry's copy answers getLooping when there is no instance.
void setEntryLooping(SoundEntry* entry, bool loop) {
    if (entry->instance != nullptr) {
        entry->instance->setLoop(loop, entry->startMs, entry->endMs);
    }
    entry->looping = loop ? 1 : 0;
}

// addSound(self, name, uri, startMs, endMs, loop, flag). A name in use is
// replaced: the replaced entry's objects go stale before it is freed.
int emitterAddSound(lua_State* L) {
    return luaMethod<LApiAudioEmitter, LAudioEmitter, String, String, u32, u32, bool, bool>(
        L, [L](LAudioEmitter* e, const String& name, const String& uri, u32 startMs, u32 endMs, bool loop,
               bool flag) {
            SoundEntry* old = e->findSound(name);
            SoundEntry* entry = e->addSound(name, Uri(uri.text()), startMs, endMs, flag);
            if (entry == nullptr) {
                return 0;
            }
            if (old != nullptr && old != entry) {
                // Compared by address only: the entry itself is gone.
                releaseObjectHandle(old);
            }
            // Subtitles are keyed by the sound's name, the same key that the play state, seek,
            // loop and removal calls pass later.
            subtitlesAdd(name.text(), nullptr);
            setEntryLooping(entry, loop);
            // The body receives the resolved emitter, not the script's reference, so its handle is
            // looked up again. As parent of the entry's handle, it takes the sound objects with it
            // when the emitter's handle is released.
            const LApiAudioEmitter self(findHandle(e));
            const HandleNode node = getHandle(entry, LApiSound::typeRecord(), self);
            pushScriptObject(L, node.handle, LApiSound::typeRecord()->name());
            return 1;
        });
}

// The entry's objects go stale whenever an entry of that name exists (with
// or without a sound behind it); the host hears of the removal in any case.
int emitterRemoveSound(lua_State* L) {
    return luaMethod<LApiAudioEmitter, LAudioEmitter, String>(L, [](LAudioEmitter* e, const String& name) {
        if (SoundEntry* entry = e->findSound(name)) {
            // Must come before removeSound, while the pointer still names a live entry; afterwards
            // no script object may lead to it.
            releaseObjectHandle(entry);
        }
        e->removeSound(name);
        subtitlesRemove(name.text());
    });
}

// Only the address is read, so it works as a function and as a method.
int emitterSetHRTF(lua_State* L) { return setHRTF(L); }

// --- DeprecatedSound ---

template <typename... Params, typename Body>
int soundMethod(lua_State* L, Body&& body) {
    return luaMethod<LApiSound, SoundEntry, Params...>(L, std::forward<Body>(body));
}

// The raw number goes to the instance: 0 stops, 1 pauses, 2 plays. Any other number still reaches
// the instance but sends nothing to the subtitles. The subtitles are told even when the entry has
// no instance.
int setPlayState(lua_State* L) {
    return soundMethod<u32>(L, [](SoundEntry* s, u32 state) {
        if (s->instance != nullptr) {
            s->instance->setPlayState(state);
        }
        switch (state) {
        case 0:
            subtitlesStop(s->name.text());
            break;
        case 1:
            subtitlesPause(s->name.text());
            break;
        case 2:
            subtitlesPlay(s->name.text());
            break;
        default:
            break;
        }
    });
}

int setSeekPosition(lua_State* L) {
    return soundMethod<u32>(L, [](SoundEntry* s, u32 ms) {
        if (s->instance != nullptr) {
            s->instance->seek(ms);
        }
        // Outside the test, so the subtitles move even when there is no instance to seek.
        subtitlesSeek(s->name.text(), ms);
    });
}

int setVolume(lua_State* L) {
    return soundMethod<f32>(L, [](SoundEntry* s, f32 volume) {
        if (s->instance != nullptr) {
            s->instance->setVolume(volume);
        }
        // Stored whether or not there is an instance; getVolume falls back on this copy when there
        // is none.
        s->volume = volume;
    });
}

// The seconds are converted here, so no script number is undefined to convert.
int setVolumeOverTime(lua_State* L) {
    return soundMethod<f32, f32>(L, [](SoundEntry* s, f32 volume, f32 seconds) {
        if (s->instance != nullptr) {
            // The time goes first, in milliseconds: a volume of 0.2 over 1.5 seconds becomes
            // setVolume(1500, 0.2). The entry's copy below takes the target at once, not the
            // values on the way.
            s->instance->setVolume(secondsToMilliseconds(seconds), volume);
        }
        s->volume = volume;
    });
}

int setPan(lua_State* L) {
    return soundMethod<f32>(L, [](SoundEntry* s, f32 pan) {
        if (s->instance != nullptr) {
            s->instance->setPan(pan);
        }
        s->pan = pan;
    });
}

// Nothing is stored in the entry, so without an instance the setting is lost.
int setAmbBinaural(lua_State* L) {
    return soundMethod<bool>(L, [](SoundEntry* s, bool on) {
        if (s->instance != nullptr) {
            s->instance->enableAmbisonic(on);
        }
    });
}

// Turns the engine-wide listener, as it always has.
int setAmbPan(lua_State* L) {
    return soundMethod<QuaternionTable>(L, [](SoundEntry* s, const QuaternionTable& q) {
        // The listener is reached through the instance, so an entry without one leaves it
        // unchanged, as does an argument that is not a table.
        if (s->instance != nullptr && q.table) {
            s->instance->setListenerOrientation(q.value);
        }
    });
}

// Stored only: the instance has no rate.
int setRate(lua_State* L) {
    return soundMethod<f32>(L, [](SoundEntry* s, f32 rate) { s->rate = rate; });
}

// Shared by setMute, mute and unmute, so the instance and the entry's copy change together. The
// volume is not touched, so unmuting needs no saved level.
void setEntryMute(SoundEntry* s, bool mute) {
    if (s->instance != nullptr) {
        s->instance->setMute(mute);
    }
    s->muted = mute ? 1 : 0;
}

int setMute(lua_State* L) {
    return soundMethod<bool>(L, [](SoundEntry* s, bool mute) { setEntryMute(s, mute); });
}

int mute(lua_State* L) {
    return soundMethod<>(L, [](SoundEntry* s) { setEntryMute(s, true); });
}

int unmute(lua_State* L) {
    return soundMethod<>(L, [](SoundEntry* s) { setEntryMute(s, false); });
}

int setLooping(lua_State* L) {
    return soundMethod<bool>(L, [](SoundEntry* s, bool loop) {
        // The helper does not speak to the subtitles, since emitterAddSound uses it too; the call
        // after it does.
        setEntryLooping(s, loop);
        subtitlesLoop(s->name.text(), loop);
    });
}

int getDuration(lua_State* L) {
    return soundMethod<>(L, [L](SoundEntry* s) {
        // Without an instance the duration is 0, so a script gets a number for any live entry.
        lua_pushnumber(L, s->instance != nullptr ? static_cast<lua_Number>(s->instance->getDurationMs()) : 0.0);
        return 1;
    });
}

int getNumChannels(lua_State* L) {
    return soundMethod<>(L, [L](SoundEntry* s) {
        lua_pushnumber(L, s->instance != nullptr ? s->instance->getNumChannels() : 0);
        return 1;
    });
}

int getSeekPosition(lua_State* L) {
    return soundMethod<>(L, [L](SoundEntry* s) {
        lua_pushnumber(L, s->instance != nullptr ? static_cast<lua_Number>(s->instance->getTimeMs()) : 0.0);
        return 1;
    });
}

int getPlaybackTime(lua_State* L) {
    return soundMethod<>(L, [L](SoundEntry* s) {
        // No value without an instance, where getSeekPosition gives 0; a script sees nil here.
        if (s->instance == nullptr) {
            return 0;
        }
        lua_pushnumber(L, s->instance->getPlaybackTimeMs());
        return 1;
    });
}

int getPlayState(lua_State* L) {
    return soundMethod<>(L, [L](SoundEntry* s) {
        if (s->instance == nullptr) {
            return 0;
        }
        lua_pushnumber(L, s->instance->getPlayState());
        return 1;
    });
}

int getLooping(lua_State* L) {
    return soundMethod<>(L, [L](SoundEntry* s) {
        // The entry's flag is only the fallback: an instance's own answer replaces it. The range
        // it reports is required by the call and not passed on.
        bool looping = s->looping != 0;
        if (s->instance != nullptr) {
            u32 start = 0;
            u32 end = 0;
            looping = s->instance->getLoop(&start, &end);
        }
        lua_pushboolean(L, looping ? 1 : 0);
        return 1;
    });
}

int getVolume(lua_State* L) {
    return soundMethod<>(L, [L](SoundEntry* s) {
        // The instance is asked first and the stored value serves only when there is none; getPan,
        // getRate and getMute choose in the same way.
        lua_pushnumber(L, s->instance != nullptr ? s->instance->getVolume() : s->volume);
        return 1;
    });
}

int getPan(lua_State* L) {
    return soundMethod<>(L, [L](SoundEntry* s) {
        lua_pushnumber(L, s->instance != nullptr ? s->instance->getPan() : s->pan);
        return 1;
    });
}

int getRate(lua_State* L) {
    return soundMethod<>(L, [L](SoundEntry* s) {
        // A value stored by setRate comes back only while the entry has no instance; otherwise the
        // instance's own rate is returned.
        lua_pushnumber(L, s->instance != nullptr ? s->instance->getRate() : s->rate);
        return 1;
    });
}

int getMute(lua_State* L) {
    return soundMethod<>(L, [L](SoundEntry* s) {
        lua_pushboolean(L, (s->instance != nullptr ? s->instance->getMute() : s->muted != 0) ? 1 : 0);
        return 1;
    });
}

// play([restart]): from the start when restart is true.
int play(lua_State* L) {
    return soundMethod<LuaOptional<bool>>(L, [](SoundEntry* s, const LuaOptional<bool>& restart) {
        if (s->instance == nullptr) {
            return;
        }
        // The rewind comes before the state change, so playback starts from 0 instead of sounding
        // briefly at the old position.
        if (restart.value) {
            s->instance->seek(0);
        }
        s->instance->setPlayState(kAudioPlaying);
    });
}

// Bears another name than its script name because pause in this namespace is already the function
// that pauses the whole output; the table binds this one as "pause".
int pauseSound(lua_State* L) {
    return soundMethod<>(L, [](SoundEntry* s) {
        if (s->instance != nullptr) {
            s->instance->setPlayState(kAudioPaused);
        }
    });
}

int stop(lua_State* L) {
    return soundMethod<>(L, [](SoundEntry* s) {
        if (s->instance != nullptr) {
            s->instance->setPlayState(kAudioStopped);
        }
    });
}

int isPlaying(lua_State* L) {
    return soundMethod<>(L, [L](SoundEntry* s) {
        // State 2 is the one for which setPlayState starts the subtitles; isPaused tests for 1 in
        // the same numbering.
        lua_pushboolean(L, s->instance != nullptr && s->instance->getPlayState() == 2 ? 1 : 0);
        return 1;
    });
}

int isPaused(lua_State* L) {
    return soundMethod<>(L, [L](SoundEntry* s) {
        lua_pushboolean(L, s->instance != nullptr && s->instance->getPlayState() == 1 ? 1 : 0);
        return 1;
    });
}

} // namespace

// Destroys everything the state's scripts still own, ahead of the record's collection, which then
// finds empty lists. A repeated call does nothing more. Handles are released by object address,
// since no script reference is at hand here.
void releaseScriptAudio(lua_State* L) {
    OwnedAudio* owned = ownedAudio(L);
    std::vector<LAudioEmitter*> deprecated;
    // Each list is swapped into a local before its objects are destroyed, so the record never
    // holds a pointer to something already freed, even if a collection or another call comes in
    // between.
    deprecated.swap(owned->deprecated);
    for (LAudioEmitter* e : deprecated) {
        releaseObjectHandle(e);
        // Without a manager only the handle is released: these emitters belong to the manager, so
        // they are not deleted here.
        if (AudioManager* m = audio()) {
            m->destroyDeprecatedEmitter(e);
        }
    }
    std::vector<AudioSoundInstance*> sounds;
    sounds.swap(owned->sounds);
    // Sounds go before the emitters they may be playing on; each handle is released just before
    // its object.
    for (AudioSoundInstance* sound : sounds) {
        releaseObjectHandle(sound);
        destroySound(sound);
    }
    std::vector<AudioEmitter*> emitters;
    emitters.swap(owned->emitters);
    for (AudioEmitter* emitter : emitters) {
        releaseObjectHandle(emitter);
        destroyEmitterObject(emitter);
    }
}

// Some functions are listed under two names: setPan and setPanBalance, getPan and getPanBalance,
// getMute and isMuted. A change to one of them alters both script names. The empty pair ends the
// table and must stay last.
const luaL_Reg kDeprecatedSoundMethods[] = {
    {"setPlayState", setPlayState},
    {"setSeekPosition", setSeekPosition},
    {"setVolume", setVolume},
    {"setVolumeOverTime", setVolumeOverTime},
    {"setPanBalance", setPan},
    {"setPan", setPan},
    {"setAmbBinaural", setAmbBinaural},
    {"setAmbPan", setAmbPan},
    {"setRate", setRate},
    {"setMute", setMute},
    {"setLooping", setLooping},
    {"getDuration", getDuration},
    {"getNumChannels", getNumChannels},
    {"getSeekPosition", getSeekPosition},
    {"getPlaybackTime", getPlaybackTime},
    {"getPlayState", getPlayState},
    {"getLooping", getLooping},
    {"getVolume", getVolume},
    {"getPanBalance", getPan},
    {"getPan", getPan},
    {"getRate", getRate},
    {"getMute", getMute},
    {"isMuted", getMute},
    {"play", play},
    {"pause", pauseSound},
    {"stop", stop},
    {"mute", mute},
    {"unmute", unmute},
    {"isPlaying", isPlaying},
    {"isPaused", isPaused},
    {nullptr, nullptr},
};

const luaL_Reg kDeprecatedAudioEmitterMethods[] = {
    {"create", emitterCreate},
    {"destroy", emitterDestroy},
    {"addSound", emitterAddSound},
    {"removeSound", emitterRemoveSound},
    {"setHRTF", emitterSetHRTF},
    {nullptr, nullptr},
};

// These functions take the emitter or sound as their first argument, not as self. setHRTF and
// setHRTFUri share one function.
const luaL_Reg kAudioManagerMethods[] = {
    {"pause", pause},
    {"resume", resume},
    {"setHRTF", setHRTF},
    {"setHRTFUri", setHRTF},
    {"setListenerPosition", setListenerPosition},
    {"setListenerRotation", setListenerRotation},
    {"setListenerVelocity", setListenerVelocity},
    {"setPlayerResetMode", setPlayerResetMode},
    {"setResourceResidentThreshold", setResourceResidentThreshold},
    {"setMasterVolume", setMasterVolume},
    {"addEmitter", addEmitter},
    {"setEmitterTag", setEmitterTag},
    {"destroyEmitter", destroyEmitter},
    {"setEmitterPosition", setEmitterPosition},
    {"setEmitterRotation", setEmitterRotation},
    {"setEmitterVelocity", setEmitterVelocity},
    {"setEmitterEffectParameter", setEmitterEffectParameter},
    {"setEffectParameter", setEffectParameter},
    {"addSound", addSound},
    {"setSoundTag", setSoundTag},
    {"getSoundTag", getSoundTag},
    {"removeSound", removeSound},
    {"playSound", playSound},
    {"stopSound", stopSound},
    {"setSoundVolume", setSoundVolume},
    {"setSoundPan", setSoundPan},
    {"setSoundTimePosition", setSoundTimePosition},
    {"getSoundTimePosition", getSoundTimePosition},
    {"getSoundIsPlaying", getSoundIsPlaying},
    {"setSoundLoops", setSoundLoops},
    {"getSoundVolume", getSoundVolume},
    {"getSoundPan", getSoundPan},
    {"setSoundQuantization", setSoundQuantization},
    {"prerollSound", prerollSound},
    {"getEmitterObject", getEmitterObject},
    {"getSoundTimePosition", getSoundTimePosition},
    {nullptr, nullptr},
};

} // namespace kelvo
