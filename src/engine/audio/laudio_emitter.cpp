/*
 * Keeps a table of named sounds, each tied to an audio resource and a device instance made from
 * that resource's sound. Entries sit in buckets keyed by the hash of the name, and a string
 * comparison inside the bucket picks the right one. The emitter owns its entries: replacing,
 * removing and destruction all end in one release routine. The audio device is looked up afresh
 * for each operation instead of being stored, so an emitter can outlive it.
 */
#include "engine/audio/laudio_emitter.h"

#include "engine/audio/audio_device.h"
#include "engine/audio/audio_manager.h"
#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/filesystem/uri.h"
#include "engine/resource/audio_resource.h"
#include "engine/resource/resource_manager.h"

#include <cstring>

namespace kelvo {

KELVO_DEFINE_TYPE(LAudioEmitter, "LAudioEmitter", nullptr)

namespace {
// Null when there is no manager or the manager has no device, so callers check one pointer for
// both cases.
AudioDevice* currentDevice() {
    AudioManager* manager = g_audioManager;
    return manager != nullptr ? manager->getDevice() : nullptr;
}

bool sameName(const String& a, const String& b) { return std::strcmp(a.text(), b.text()) == 0; }
} // namespace

LAudioEmitter::~LAudioEmitter() {
    for (auto& bucket : m_entries) {
        for (SoundEntry* e : bucket.second) {
            release(e);
        }
    }
    m_entries.clear();
}

// Ends the life of an entry that has already left the table or whose slot is about to be
// overwritten; a caller still holding the pointer must drop it.
void LAudioEmitter::release(SoundEntry* entry) {
    if (entry == nullptr) {
        return;
    }
    if (AudioDevice* device = currentDevice()) {
        device->destroySoundInstance(entry->instance);
    } else {
        // Detached when its device went: deleting it touches nothing.
        delete entry->instance;
    }
    entry->instance = nullptr;
    // The instance was created from this resource's sound, so it goes before the handle.
    entry->resource.release();
    delete entry;
}

SoundEntry* LAudioEmitter::addSound(const String& name, const Uri& uri, u32 startMs, u32 endMs, bool) {
    AudioDevice* device = currentDevice();
    ResourceManager* resources = g_resourceManager;
    if (device == nullptr || resources == nullptr) {
        return nullptr;
    }
    const u32 type = AudioResource::typeRecord()->hash();
    ResourceHandle handle = resources->getResource(uri, type);
    // Failing here leaves an existing entry of the same name untouched, since the old one is
    // released only once its replacement is ready.
    if (!handle.isValid() || handle.getTypeHash() != type) {
        return nullptr;
    }
    SoundEntry* entry = new SoundEntry();
    entry->name = name;
    entry->startMs = startMs;
    entry->endMs = endMs;
    AudioResource* resource = AudioResource::fromHandle(handle, false);
    // A resource without a sound still yields an entry, with a null instance and an unset handle.
    if (resource != nullptr && resource->sound() != nullptr) {
        entry->resource = handle;
        entry->instance = device->createSoundInstance(resource->sound());
    }
    // Creates the bucket when the hash is new; an entry always lands in it below, so no bucket
    // stays empty.
    std::vector<SoundEntry*>& bucket = m_entries[fnv1aHash(name.text())];
    for (SoundEntry*& old : bucket) {
        if (sameName(old->name, name)) {
            // The slot is reused, which keeps the bucket's size and order.
            release(old);
            old = entry;
            return entry;
        }
    }
    bucket.push_back(entry);
    return entry;
}

void LAudioEmitter::removeSound(const String& name) {
    auto it = m_entries.find(fnv1aHash(name.text()));
    if (it == m_entries.end()) {
        return;
    }
    std::vector<SoundEntry*>& bucket = it->second;
    for (size_t i = 0; i < bucket.size(); ++i) {
        if (sameName(bucket[i]->name, name)) {
            // Taken out before the erasures, because erasing the map node destroys the vector that
            // bucket refers to.
            SoundEntry* e = bucket[i];
            bucket.erase(bucket.begin() + static_cast<std::ptrdiff_t>(i));
            if (bucket.empty()) {
                m_entries.erase(it);
            }
            release(e);
            return;
        }
    }
}

SoundEntry* LAudioEmitter::findSound(const String& name) const {
    auto it = m_entries.find(fnv1aHash(name.text()));
    if (it == m_entries.end()) {
        return nullptr;
    }
    for (SoundEntry* e : it->second) {
        if (sameName(e->name, name)) {
            return e;
        }
    }
    return nullptr;
}

u32 LAudioEmitter::soundCount() const {
    size_t n = 0;
    for (const auto& bucket : m_entries) {
        n += bucket.second.size();
    }
    return static_cast<u32>(n);
}

void LAudioEmitter::setHRTF(const Uri& uri) {
    AudioDevice* device = currentDevice();
    UriManager* uris = getUriManager();
    if (device == nullptr || uris == nullptr) {
        return;
    }
    UriRecord* record = uris->registerOrFind(uri);
    device->enableBinaural(record != nullptr ? record->path.text() : "");
}

} // namespace kelvo
