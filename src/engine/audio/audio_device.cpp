#include "engine/audio/audio_device.h"

#include "engine/filesystem/uri.h"
#include "platform/android/device_caps.h"

#include <cstring>

namespace kelvo {

AudioDevice::AudioDevice() : m_engine(new AudioEngine()) {}

AudioDevice::~AudioDevice() { delete m_engine; }

AudioEngineConfig AudioDevice::configuration() {
    DeviceCaps* caps = DeviceCaps::instance();
    i32 rate = caps != nullptr ? caps->getInt(CAP_AUDIO_SAMPLE_RATE, 48000) : 48000;
    bool xt1080 = false;
    if (caps != nullptr && caps->has(CAP_ANDROID_BUILD_MODEL)) {
        xt1080 = std::strcmp(caps->getString(CAP_ANDROID_BUILD_MODEL, String()).text(), "XT1080") == 0;
    }
    AudioEngineConfig c;
    c.mixRate = 48000;
    // A negative rate from the registry would become a huge unsigned one.
    c.outputRate = rate > 0 ? static_cast<u32>(rate) : 48000;
    c.maxSounds = 128;
    c.maxChannels = 128;
    c.maxVoices = 64;
    c.framesPerBuffer = 544;
    c.speakerMode = xt1080 ? 1 : 0;
    return c;
}

bool AudioDevice::init() {
    AudioEngineConfig c = configuration();
    if (m_engine->init(&c) != kAudioOk) {
        shutdown();
        return false;
    }
    return true;
}

void AudioDevice::shutdown() { m_engine->shutdown(); }

AudioSound* AudioDevice::createSound(const char* path) { return new AudioSound(m_engine, path); }

void AudioDevice::destroySound(AudioSound* sound) { delete sound; }

bool AudioDevice::prepareSound(AudioSound* sound) { return sound != nullptr && sound->prepare(); }

void AudioDevice::pause() { m_engine->pauseOutput(); }

void AudioDevice::resume() { m_engine->resumeOutput(); }

void AudioDevice::setMasterVolume(f32 volume) { m_engine->setMasterVolume(volume); }

f32 AudioDevice::getMasterVolume() const { return m_engine->getMasterVolume(); }

f32 AudioDevice::getOutputLatency() const { return m_engine->getOutputLatency(); }

AudioSound::AudioSound(AudioEngine* engine, const char* path) : m_engine(engine), m_path(path != nullptr ? path : "") {
    String text;
    text.format("FILE:%s", m_path.text());
    Uri uri(text.text());
    u32 handle = 0;
    if (m_engine != nullptr && m_engine->loadSound(&uri, 0, &handle) <= kAudioWaitingPreload) {
        m_asset = handle;
    }
}

AudioSound::~AudioSound() {
    if (m_asset != 0 && m_engine != nullptr) {
        m_engine->forceUnloadSound(m_asset);
    }
}

bool AudioSound::prepare() {
    if (m_engine == nullptr) {
        return false;
    }
    u32 r = m_engine->preloadSound(m_asset);
    if (r != kAudioOk && r != kAudioNotWaiting) {
        return false;
    }
    m_engine->playSound(m_asset, 12, 0, &m_channel);
    return true;
}

AudioDevice* createAudioDevice() {
    AudioDevice* device = new AudioDevice();
    if (!device->init()) {
        delete device;
        return nullptr;
    }
    return device;
}

void destroyAudioDevice(AudioDevice* device) { delete device; }

} // namespace kelvo
