#pragma once
// The object layer over the audio engine: AudioDevice owns one engine and
// configures it from the device capability registry; AudioSound is one
// loaded sound with one prepared playback channel. Engine codes stop here:
// setters ignore them, getters answer fixed values.

#include "engine/audio/audio_engine.h"
#include "engine/core/string.h"

namespace kelvo {

class AudioSound;

class AudioDevice {
public:
    AudioDevice();
    // Deletes the engine (which shuts it down).
    virtual ~AudioDevice();
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    // Starts the engine: mix 48000 Hz, output at the capability
    // "AUDIO_SAMPLE_RATE" (48000 without), 128 sounds, 128 channels, 64
    // voices, 544 frames a buffer, speaker mode 1 on the model "XT1080".
    // False (after shutdown) when the engine cannot start.
    virtual bool init();
    virtual void shutdown();

    // Never null; a path the engine cannot load leaves its asset handle 0.
    virtual AudioSound* createSound(const char* path);
    virtual void destroySound(AudioSound* sound);
    virtual bool prepareSound(AudioSound* sound);

    // The output driver's pause and resume.
    virtual void pause();
    virtual void resume();
    virtual void setMasterVolume(f32 volume);
    virtual f32 getMasterVolume() const;
    virtual f32 getOutputLatency() const;

    AudioEngine* engine() const { return m_engine; }
    // The configuration init passes to the engine.
    static AudioEngineConfig configuration();

private:
    AudioEngine* m_engine = nullptr;
};

class AudioSound {
public:
    // Loads "FILE:<path>" into an asset slot (handle 0 when that fails).
    AudioSound(AudioEngine* engine, const char* path);
    // Unloads the asset, which stops its channels.
    virtual ~AudioSound();
    AudioSound(const AudioSound&) = delete;
    AudioSound& operator=(const AudioSound&) = delete;

    // Preloads when the asset waits for it, then takes its channel,
    // prefilled and not started; false when the preload failed.
    virtual bool prepare();

    u32 assetHandle() const { return m_asset; }
    u32 channelHandle() const { return m_channel; }
    const String& path() const { return m_path; }

private:
    AudioEngine* m_engine;
    u32 m_asset = 0;
    u32 m_channel = 0;
    String m_path;
};

// Null when the device's init fails.
AudioDevice* createAudioDevice();
void destroyAudioDevice(AudioDevice* device);

} // namespace kelvo
