#include "engine/resource/audio_resource.h"

#include "engine/audio/audio_device.h"
#include "engine/audio/audio_manager.h"
#include "engine/core/engine_core.h"
#include "engine/core/log.h"

namespace kelvo {

KELVO_DEFINE_TYPE(AudioResource, "AudioResource", Resource::typeRecord())

namespace {
// Holds the manager's device lock for a scope, so that a reset or stop on
// the render thread waits for a load on "KL_LOAD_Q" and the other way round.
class DeviceScope {
public:
    DeviceScope() : m_manager(g_audioManager) {
        if (m_manager != nullptr) {
            m_manager->lockDevice();
        }
    }
    ~DeviceScope() {
        if (m_manager != nullptr) {
            m_manager->unlockDevice();
        }
    }
    DeviceScope(const DeviceScope&) = delete;
    DeviceScope& operator=(const DeviceScope&) = delete;
    AudioDevice* device() const { return m_manager != nullptr ? m_manager->getDevice() : nullptr; }

private:
    AudioManager* m_manager;
};
} // namespace

AudioResource::~AudioResource() { AudioResource::unload(); }

bool AudioResource::load(const char* path, u32) {
    m_path.assign(path != nullptr ? path : "");
    DeviceScope scope;
    AudioDevice* device = scope.device();
    if (device == nullptr) {
        logError("AudioResource: no audio device for \"%s\"\n", m_path.text());
        return false;
    }
    if (m_sound != nullptr) {
        device->destroySound(m_sound);
    }
    m_sound = device->createSound(m_path.text());
    if (!device->prepareSound(m_sound)) {
        logError("AudioResource: the audio device cannot prepare \"%s\"\n", m_path.text());
        return false;
    }
    return true;
}

void AudioResource::unload() {
    if (m_sound == nullptr) {
        return;
    }
    DeviceScope scope;
    // A sound whose device shut down is detached: freeing it touches nothing.
    if (AudioDevice* device = scope.device()) {
        device->destroySound(m_sound);
    } else {
        delete m_sound;
    }
    m_sound = nullptr;
}

bool AudioResource::soundDetached() const { return m_sound != nullptr && m_sound->isDetached(); }

AudioResource* AudioResource::fromHandle(const ResourceHandle& handle, bool loadNow) {
    AudioResource* resource = handle.acquireAs<AudioResource>(loadNow);
    if (resource != nullptr && resource->soundDetached()) {
        // Its sound belonged to an engine that was reset: load it into this one.
        resource->doUnload();
        resource = handle.acquireAs<AudioResource>(loadNow);
    }
    return resource;
}

} // namespace kelvo
