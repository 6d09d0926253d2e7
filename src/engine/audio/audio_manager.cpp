#include "engine/audio/audio_manager.h"

#include "engine/core/engine_core.h"

namespace kelvo {

namespace {
u32 s_constructions = 0;
}

KELVO_DEFINE_TYPE(AudioManager, "AudioManager", IService::typeRecord())

AudioManager::AudioManager() { ++s_constructions; }

AudioManager::~AudioManager() {
    if (g_audioManager == this) {
        g_audioManager = nullptr;
    }
}

AudioManager* AudioManager::create() { return new AudioManager(); }

u32 AudioManager::constructionCount() { return s_constructions; }

bool AudioManager::start() {
    // No audio engine exists to make a device from yet.
    return m_device != nullptr;
}

bool AudioManager::stop() {
    m_device = nullptr;
    return true;
}

AudioManager* getAudioManager() {
    AudioManager* manager = static_cast<AudioManager*>(ServiceRegistry::getOrCreate(
        AudioManager::typeRecord(), []() -> IService* { return AudioManager::create(); }));
    if (manager != nullptr) {
        g_audioManager = manager;
    }
    return manager;
}

} // namespace kelvo
