#include "engine/audio/audio_manager.h"

#include "engine/audio/audio_device.h"
#include "engine/core/engine_core.h"

namespace kelvo {

namespace {
u32 s_constructions = 0;
}

KELVO_DEFINE_TYPE(AudioManager, "AudioManager", IService::typeRecord())

AudioManager::AudioManager() { ++s_constructions; }

AudioManager::~AudioManager() {
    if (m_device != nullptr) {
        stop();
    }
    if (g_audioManager == this) {
        g_audioManager = nullptr;
    }
}

AudioManager* AudioManager::create() { return new AudioManager(); }

u32 AudioManager::constructionCount() { return s_constructions; }

bool AudioManager::start() {
    if (m_device == nullptr) {
        m_device = createAudioDevice();
    }
    return m_device != nullptr;
}

bool AudioManager::stop() {
    if (m_device != nullptr) {
        // The output ends in silence.
        m_device->setMasterVolume(0.0f);
        m_device->shutdown();
        destroyAudioDevice(m_device);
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
    if (m_device == nullptr || m_device->engine()->driver() == nullptr) {
        return false;
    }
    return m_device->engine()->driver()->waitUntilFull(timeoutMs);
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
