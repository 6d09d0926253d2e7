#pragma once
// The older emitter model of the deprecated script classes: a table of
// named sound entries, each an instance of an audio resource's sound with
// the values its getters answer when the resource was no sound. Entries
// are filed under the FNV-1a hash of their name and told apart by the name
// itself, so two names with one hash both stay.

#include "engine/core/string.h"
#include "engine/core/typerecord.h"
#include "engine/resource/resource.h"

#include <unordered_map>
#include <vector>

namespace kelvo {

class AudioSoundInstance;
class Uri;

struct SoundEntry {
    String name;
    // Null when the address was no loadable audio resource.
    AudioSoundInstance* instance = nullptr;
    ResourceHandle resource;
    u32 startMs = 0;
    u32 endMs = 0;
    u8 looping = 0;
    u8 muted = 0;
    f32 volume = 1.0f;
    f32 rate = 1.0f;
    f32 pan = 0.0f;
};

class LAudioEmitter {
public:
    static const TypeRecord* typeRecord();
    virtual const TypeRecord* getType() const { return typeRecord(); }

    LAudioEmitter() = default;
    // Releases every entry.
    virtual ~LAudioEmitter();
    LAudioEmitter(const LAudioEmitter&) = delete;
    LAudioEmitter& operator=(const LAudioEmitter&) = delete;

    // The resource of uri as an "AudioResource" (loaded here when it is not
    // yet): null when the address is no audio resource. An entry of the
    // same name is replaced. The flag has no effect.
    virtual SoundEntry* addSound(const String& name, const Uri& uri, u32 startMs, u32 endMs, bool flag);
    // Destroys the entry's instance and releases its resource; an unknown
    // name does nothing.
    virtual void removeSound(const String& name);
    // Turns the device's binaural stage on with the HRTF file at uri.
    virtual void setHRTF(const Uri& uri);
    virtual void reserved() {}

    SoundEntry* findSound(const String& name) const;
    u32 soundCount() const;

private:
    static void release(SoundEntry* entry);

    std::unordered_map<u32, std::vector<SoundEntry*>> m_entries;
};

} // namespace kelvo
