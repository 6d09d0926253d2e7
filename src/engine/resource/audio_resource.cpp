#include "engine/resource/audio_resource.h"

#include "engine/audio/audio_manager.h"
#include "engine/core/engine_core.h"
#include "engine/core/log.h"

namespace kelvo {

KELVO_DEFINE_TYPE(AudioResource, "AudioResource", Resource::typeRecord())

AudioResource::~AudioResource() { AudioResource::unload(); }

bool AudioResource::load(const char* path, u32) {
    m_path.assign(path != nullptr ? path : "");
    AudioManager* manager = g_audioManager;
    if (manager == nullptr || manager->getDevice() == nullptr) {
        logError("AudioResource: no audio device for \"%s\"\n", m_path.text());
        return false;
    }
    // The device's sound calls join here with the audio engine.
    logError("AudioResource: the audio device cannot make \"%s\"\n", m_path.text());
    return false;
}

void AudioResource::unload() { m_sound = nullptr; }

AudioResource* AudioResource::fromHandle(const ResourceHandle& handle, bool loadNow) {
    return handle.acquireAs<AudioResource>(loadNow);
}

} // namespace kelvo
