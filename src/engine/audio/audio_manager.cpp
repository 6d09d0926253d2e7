/*
 * Passes sound requests from the rest of the engine on to one audio device, which start creates
 * and stop shuts down and frees. Calls check the device pointer first, so before start or after
 * stop they fall through with a neutral result. Sounds and ordinary emitters are made by the
 * device and handed out as plain pointers, while the deprecated emitters are allocated and listed
 * here. stop and reset hold the device mutex, which others share through lockDevice; the plain
 * setters do not take it.
 */
#include "engine/audio/audio_manager.h"

#include "engine/audio/audio_device.h"
#include "engine/audio/laudio_emitter.h"
#include "engine/core/engine_core.h"
#include "engine/filesystem/uri.h"
#include "engine/resource/audio_resource.h"

namespace kelvo {

namespace {
// Grows with each constructed manager and is not lowered by the destructor, so a service that was
// made anew can be told from the first one.
u32 s_constructions = 0;
}

KELVO_DEFINE_TYPE(AudioManager, "AudioManager", IService::typeRecord())

AudioManager::AudioManager() {
    ++s_constructions;
    m_deviceMutex.init(true);
}

AudioManager::~AudioManager() {
    // A manager may be deleted without a stop before it. After one, this call finds an empty list
    // and a null device and changes nothing.
    stop();
    // Another manager may have been published since, so the global is cleared only while it still
    // points here.
    if (g_audioManager == this) {
        g_audioManager = nullptr;
    }
}

AudioManager* AudioManager::create() { return new AudioManager(); }

u32 AudioManager::constructionCount() { return s_constructions; }

bool AudioManager::start() {
    // A repeated start keeps the device it has. After a failed start the pointer is still null, so
    // the next call tries again.
    if (m_device == nullptr) {
        m_device = createAudioDevice();
    }
    return m_device != nullptr;
}

bool AudioManager::stop() {
    // The deprecated emitters hold resource handles and instances: they go
    // before the device and before the resource manager stops.
    std::vector<LAudioEmitter*> left;
    // Swapped out first, so the member list is already empty while the destructors run and nothing
    // reached from them meets a deleted entry.
    left.swap(m_deprecated);
    for (LAudioEmitter* e : left) {
        delete e;
    }
    // Whoever holds lockDevice finishes its work with the device before the shutdown below begins.
    MutexLock lock(m_deviceMutex);
    if (m_device != nullptr) {
        // The output ends in silence.
        m_device->setMasterVolume(0.0f);
        m_device->shutdown();
        destroyAudioDevice(m_device);
        // Cleared while the mutex is still held, so the next holder sees null and not a freed
        // device.
        m_device = nullptr;
    }
    return true;
}

void AudioManager::pauseOutput() {
    if (m_device != nullptr) {
        m_device->pause();
    }
}

void AudioManager::resumeOutput() {
    if (m_device != nullptr) {
        m_device->resume();
    }
}

void AudioManager::setMasterVolume(f32 volume) {
    if (m_device != nullptr) {
        m_device->setMasterVolume(volume);
    }
}

f32 AudioManager::getMasterVolume() const { return m_device != nullptr ? m_device->getMasterVolume() : 0.0f; }

bool AudioManager::waitOutputFilled(u32 timeoutMs) {
    // A device can exist without an output driver, so both are checked; neither case counts as
    // filled.
    if (m_device == nullptr || m_device->engine()->driver() == nullptr) {
        return false;
    }
    return m_device->engine()->driver()->waitUntilFull(timeoutMs);
}

// Shuts down and restarts the same device object, so a pointer from getDevice stays valid across
// it, whereas stop frees the object.
bool AudioManager::reset() {
    MutexLock lock(m_deviceMutex);
    if (m_device == nullptr) {
        return false;
    }
    m_device->pause();
    m_device->setMasterVolume(0.0f);
    m_device->shutdown();
    return m_device->init();
}

void AudioManager::setHRTF(const Uri& uri) {
    UriManager* uris = getUriManager();
    if (m_device == nullptr || uris == nullptr) {
        return;
    }
    // The device wants a path, so the uri is looked up through its record. Without a record the
    // device is still called, with an empty text in place of a null pointer.
    UriRecord* record = uris->registerOrFind(uri);
    m_device->enableBinaural(record != nullptr ? record->path.text() : "");
}

void AudioManager::setListenerPosition(const Vector3& position) {
    if (m_device != nullptr) {
        m_device->setListenerPosition(position);
    }
}

void AudioManager::setListenerRotation(const Quaternion& rotation) {
    if (m_device != nullptr) {
        m_device->setListenerOrientation(rotation);
    }
}

void AudioManager::setPlayerResetMode(bool prefill) {
    if (m_device != nullptr) {
        m_device->setAutoPrefill(prefill);
    }
}

void AudioManager::setResourceResidentThreshold(f32 seconds) {
    if (m_device != nullptr) {
        m_device->setPreloadThreshold(seconds);
    }
}

AudioEmitter* AudioManager::addEmitter(u32 type) {
    if (m_device == nullptr) {
        return nullptr;
    }
    AudioEmitter* emitter = m_device->createEmitter();
    if (type <= 2) {
        emitter->setMode(type);
        return emitter;
    }
    // The emitter is made before its type is checked, so for a type such as 3 it has to go back to
    // the device; returning null alone would leave it there unused.
    m_device->destroyEmitter(emitter);
    return nullptr;
}

void AudioManager::setEmitterTag(AudioEmitter* emitter, const String& tag) {
    // The device check matters for a non-null emitter too: after stop the device that made it is
    // gone, so the pointer is not followed.
    if (m_device != nullptr && emitter != nullptr) {
        emitter->setName(tag);
    }
}

void AudioManager::destroyEmitter(AudioEmitter* emitter) {
    if (m_device != nullptr && emitter != nullptr) {
        m_device->destroyEmitter(emitter);
    }
}

void AudioManager::setEmitterPosition(AudioEmitter* emitter, const Vector3& position) {
    if (m_device != nullptr && emitter != nullptr) {
        emitter->setPosition(position);
    }
}

void AudioManager::setEmitterRotation(AudioEmitter* emitter, const Quaternion& rotation) {
    if (m_device != nullptr && emitter != nullptr) {
        emitter->setOrientation(rotation);
    }
}

void AudioManager::setEffectParameter(AudioEmitter* emitter, u32 effect, u32 parameter, f32 value) {
    if (m_device != nullptr && emitter != nullptr) {
        emitter->setEffectParameter(effect, parameter, value);
    }
}

AudioSoundInstance* AudioManager::addSound(const ResourceHandle& handle, u32 startMs, i32 endMs) {
    // Comparing the type hash first keeps a handle to another kind of resource away from
    // fromHandle.
    if (m_device == nullptr || handle.getTypeHash() != AudioResource::typeRecord()->hash()) {
        return nullptr;
    }
    AudioResource* resource = AudioResource::fromHandle(handle, false);
    if (resource == nullptr || resource->sound() == nullptr) {
        return nullptr;
    }
    // Start 0 with end 0 or -1 asks for the whole sound. Start 0 or 250 with end 1500 stores a
    // region, and start 250 with end -1 takes that path too, its end passed on as 4294967295.
    if (startMs == 0 && endMs <= 0) {
        return m_device->createSoundInstance(resource->sound());
    }
    return m_device->createSoundInstance(resource->sound(), startMs, static_cast<u32>(endMs));
}

void AudioManager::removeSound(AudioSoundInstance* sound) {
    if (m_device != nullptr && sound != nullptr) {
        m_device->destroySoundInstance(sound);
    }
}

void AudioManager::setSoundTag(AudioSoundInstance* sound, const String& tag) {
    if (m_device != nullptr && sound != nullptr) {
        sound->setName(tag);
    }
}

String AudioManager::getSoundTag(AudioSoundInstance* sound) const {
    return m_device != nullptr && sound != nullptr ? sound->getName() : String();
}

void AudioManager::setSoundVolume(AudioSoundInstance* sound, u32 ms, f32 volume) {
    if (m_device != nullptr && sound != nullptr) {
        sound->setVolume(ms, volume);
    }
}

void AudioManager::setSoundPan(AudioSoundInstance* sound, u32 ms, f32 pan) {
    if (m_device != nullptr && sound != nullptr) {
        sound->setPan(ms, pan);
    }
}

void AudioManager::setSoundLoops(AudioSoundInstance* sound, bool loops) {
    if (m_device != nullptr && sound != nullptr) {
        sound->setLoop(loops, 0, 0);
    }
}

void AudioManager::setSoundPlayState(AudioSoundInstance* sound, u32 state, AudioEmitter* emitter,
                                     AudioSoundInstance* linked, f32 scale) {
    if (m_device == nullptr || sound == nullptr) {
        return;
    }
    // Voice and partner are set before the state changes, so a sound that starts has both from its
    // first block. Both steps run for any state, even one the switch ignores.
    if (emitter != nullptr) {
        emitter->attach(sound);
    }
    if (linked != nullptr) {
        sound->syncTo(linked, scale);
    }
    // Translates the caller's state numbers into the instance's own: 0 and 2 become 0, 4 becomes
    // 1, and 3 becomes 2, or 3 with a linked sound.
    switch (state) {
    case 0:
    case 2:
        sound->setPlayState(0);
        break;
    case 1:
        // No play state is set here, so a sound that is playing is not stopped by this call; it
        // only loses its loop.
        sound->setLoop(false, 0, 0);
        break;
    case 3:
        sound->setPlayState(linked != nullptr ? 3 : 2);
        break;
    case 4:
        sound->setPlayState(1);
        break;
    default:
        break;
    }
}

bool AudioManager::getSoundIsPlaying(AudioSoundInstance* sound) const {
    // The 2 is the instance's own number, the one setSoundPlayState sends for state 3 without a
    // linked sound. In the caller's numbering 2 means stop.
    return m_device != nullptr && sound != nullptr && sound->getPlayState() == 2;
}

void AudioManager::setSoundTimePosition(AudioSoundInstance* sound, u32 ms) {
    if (m_device != nullptr && sound != nullptr) {
        sound->seek(ms);
    }
}

u64 AudioManager::getSoundTimePosition(AudioSoundInstance* sound) const {
    return m_device != nullptr && sound != nullptr ? sound->getTimeMs() : 0;
}

f32 AudioManager::getSoundVolume(AudioSoundInstance* sound) const {
    return m_device != nullptr && sound != nullptr ? sound->getVolume() : 0.0f;
}

f32 AudioManager::getSoundPan(AudioSoundInstance* sound) const {
    return m_device != nullptr && sound != nullptr ? sound->getPan() : 0.0f;
}

void AudioManager::setSoundQuantization(AudioSoundInstance* sound, f32 offsetSeconds, f32 periodSeconds) {
    if (m_device != nullptr && sound != nullptr) {
        sound->setQuantization(offsetSeconds, periodSeconds);
    }
}

void AudioManager::prerollSound(AudioSoundInstance* sound) {
    if (m_device != nullptr && sound != nullptr) {
        sound->prefill();
    }
}

LAudioEmitter* AudioManager::createDeprecatedEmitter() {
    // Needs no device, unlike addEmitter. The list entry is what lets stop delete an emitter that
    // its caller never destroyed.
    LAudioEmitter* emitter = new LAudioEmitter();
    m_deprecated.push_back(emitter);
    return emitter;
}

void AudioManager::destroyDeprecatedEmitter(LAudioEmitter*& emitter) {
    if (emitter == nullptr) {
        return;
    }
    // The entry leaves the list before the delete, so a later stop does not delete the emitter a
    // second time.
    for (size_t i = 0; i < m_deprecated.size(); ++i) {
        if (m_deprecated[i] == emitter) {
            m_deprecated.erase(m_deprecated.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    delete emitter;
    emitter = nullptr;
}

AudioManager* getAudioManager() {
    // The factory only constructs the manager; the device comes with start. The global is written
    // again at each successful call, which also replaces a pointer the destructor has cleared.
    AudioManager* manager = static_cast<AudioManager*>(ServiceRegistry::getOrCreate(
        AudioManager::typeRecord(), []() -> IService* { return AudioManager::create(); }));
    if (manager != nullptr) {
        g_audioManager = manager;
    }
    return manager;
}

} // namespace kelvo
