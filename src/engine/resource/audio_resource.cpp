#include "engine/resource/audio_resource.h"

#include "engine/audio/audio_device.h"
#include "engine/audio/audio_manager.h"
#include "engine/core/engine_core.h"
#include "engine/core/log.h"

namespace kelvo {

KELVO_DEFINE_TYPE(AudioResource, "AudioResource", Resource::typeRecord())

AudioResource::~AudioResource() { AudioResource::unload(); }

bool AudioResource::load(const char* path, u32) {
    m_path.assign(path != nullptr ? path : "");
    AudioManager* manager = g_audioManager;
    AudioDevice* device = manager != nullptr ? manager->getDevice() : nullptr;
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
    AudioManager* manager = g_audioManager;
    AudioDevice* device = manager != nullptr ? manager->getDevice() : nullptr;
    if (device == nullptr) {
        return;
    }
    device->destroySound(m_sound);
    m_sound = nullptr;
}

AudioResource* AudioResource::fromHandle(const ResourceHandle& handle, bool loadNow) {
    return handle.acquireAs<AudioResource>(loadNow);
}

} // namespace kelvo
