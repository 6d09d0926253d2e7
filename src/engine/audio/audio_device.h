#pragma once
// The object layer over the audio engine: AudioDevice owns one engine and
// configures it from the device capability registry; AudioSound is one
// loaded sound with one prepared playback channel; AudioSoundInstance
// controls that channel (the scripts' sound objects) and AudioEmitter owns
// one spatial voice (the scripts' emitter objects). Engine codes stop here:
// setters ignore them, getters answer fixed values. Times are milliseconds
// here and seconds in the engine; pan is -1..1 here and 0..1 there.
//
// The device knows every object it made: its shutdown (reset, stop or
// destruction) detaches them, so that an object kept past it holds no
// handle and no engine and does nothing, and deleting it later touches
// nothing. A sound knows its instances and detaches them when it goes; a
// voice that is destroyed leaves no instance bound to it.

#include "engine/audio/audio_engine.h"
#include "engine/audio/sound_clock.h"
#include "engine/core/math.h"
#include "engine/core/string.h"
#include "engine/core/thread.h"

#include <vector>

namespace kelvo {

class AudioEffect;
class AudioEmitter;
class AudioSound;
class AudioSoundInstance;

class AudioDevice {
public:
    AudioDevice();
    // Shuts down (detaching every object) and deletes the engine.
    virtual ~AudioDevice();
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    // Starts the engine: mix 48000 Hz, output at the capability
    // "AUDIO_SAMPLE_RATE" (48000 without), 128 sounds, 128 channels, 64
    // voices, 544 frames a buffer, speaker mode 1 on the model "XT1080".
    // False (after shutdown) when the engine cannot start.
    virtual bool init();
    // Detaches every sound, instance and emitter made, then shuts the engine down.
    virtual void shutdown();
    // The same, answering true.
    virtual bool shutdownAndConfirm();

    virtual void setAutoPrefill(bool enabled);
    virtual void setPreloadThreshold(f32 seconds);

    // Never null; a path the engine cannot load leaves its asset handle 0.
    virtual AudioSound* createSound(const char* path);
    virtual void destroySound(AudioSound* sound);
    virtual bool prepareSound(AudioSound* sound);

    // An instance on the sound's channel (null for a null sound); the start
    // and end are stored, not read.
    virtual AudioSoundInstance* createSoundInstance(AudioSound* sound);
    virtual AudioSoundInstance* createSoundInstance(AudioSound* sound, u32 startMs, u32 endMs);
    virtual void destroySoundInstance(AudioSoundInstance* instance);
    // An emitter without a voice until its mode is set.
    virtual AudioEmitter* createEmitter();
    virtual void destroyEmitter(AudioEmitter* emitter);

    // The output driver's pause and resume.
    virtual void pause();
    virtual void resume();
    virtual void setMasterVolume(f32 volume);
    virtual f32 getMasterVolume() const;
    // The engine's binaural stage with the HRTF data file at path.
    virtual u32 enableBinaural(const char* path);
    virtual f32 getOutputLatency() const;
    virtual u64 getClockMs() const;
    virtual void setListenerPosition(const Vector3& position);
    virtual void setListenerOrientation(const Quaternion& orientation);

    AudioEngine* engine() const { return m_engine; }
    // The configuration init passes to the engine.
    static AudioEngineConfig configuration();

    // Objects made and not yet destroyed or detached.
    u32 liveSounds();
    u32 liveInstances();
    u32 liveEmitters();

private:
    friend class AudioSound;
    friend class AudioSoundInstance;
    friend class AudioEmitter;

    // Under m_registry.
    void forget(AudioSound* sound);
    void forget(AudioSoundInstance* instance);
    void forget(AudioEmitter* emitter);
    // Unbinds every instance from a voice that was destroyed.
    void voiceDestroyed(u32 voice);
    void detachAll();

    AudioEngine* m_engine = nullptr;
    Mutex m_registry;
    std::vector<AudioSound*> m_sounds;
    std::vector<AudioSoundInstance*> m_instances;
    std::vector<AudioEmitter*> m_emitters;
};

class AudioSound {
public:
    // Loads "FILE:<path>" into an asset slot (handle 0 when that fails); a
    // sound made here belongs to no device.
    AudioSound(AudioEngine* engine, const char* path);
    // Detaches its instances, then unloads the asset, which stops its channels.
    virtual ~AudioSound();
    AudioSound(const AudioSound&) = delete;
    AudioSound& operator=(const AudioSound&) = delete;

    virtual u32 reserved0() { return 0; }
    virtual u32 reserved1() { return 1; }
    // Preloads when the asset waits for it, then takes its channel,
    // prefilled and not started; false when the preload failed.
    virtual bool prepare();

    u32 assetHandle() const { return m_asset; }
    u32 channelHandle() const { return m_channel; }
    const String& path() const { return m_path; }
    // True once its device shut down: it has no engine and no handles.
    bool isDetached() const { return m_engine == nullptr; }

private:
    friend class AudioDevice;
    friend class AudioSoundInstance;

    AudioSound(AudioDevice* device, const char* path);
    void load();
    // Drops the engine and the handles; with the engine still running, the
    // voices its instances own are destroyed first.
    void detach(bool engineRunning);

    AudioDevice* m_device = nullptr;
    AudioEngine* m_engine;
    u32 m_asset = 0;
    u32 m_channel = 0;
    String m_path;
    std::vector<AudioSoundInstance*> m_instances;
};

class AudioSoundInstance : public SoundClock {
public:
    // Rewinds the shared channel (without stopping it) and destroys the
    // voice it made for itself.
    ~AudioSoundInstance() override;
    AudioSoundInstance(const AudioSoundInstance&) = delete;
    AudioSoundInstance& operator=(const AudioSoundInstance&) = delete;

    void setName(const String& name);
    String getName() const;
    // 0 stopped and rewound, 1 paused, 2 playing, 3 start in step with the
    // channel it is synchronised to; above 3 nothing.
    void setPlayState(u32 state);
    // Loops [startMs, endMs) (endMs 0xFFFFFFFF: to the end of the sound).
    void setLoop(bool loop, u32 startMs, u32 endMs);
    void seek(u32 ms);
    void setVolume(f32 volume);
    void setVolume(u32 ms, f32 volume);
    // -1..1, sent as clamp((pan + 1) / 2, 0, 1).
    void setPan(f32 pan);
    void setPan(u32 ms, f32 pan);
    // With on and no voice yet: a voice of its own (ambisonic or 3-D) that
    // the channel plays through.
    void enableAmbisonic(bool on);
    void enable3D(bool on);
    // The engine-wide listener.
    void setListenerOrientation(const Quaternion& orientation);
    // The position of the voice the instance plays through.
    void setPosition(const Vector3& position);
    void setQuantization(f32 offsetSeconds, f32 periodSeconds);
    // Null other: channel 0 and scale 1.
    void syncTo(const AudioSoundInstance* other, f32 scale);
    void setRate(f32) {}
    void setMute(bool mute);
    void prefill();

    // {0, 1, 2, 2} of the engine's state; 0 on failure.
    u32 getPlayState() const;
    bool getLoop(u32* startMs, u32* endMs) const;
    u64 getTimeMs() const;
    u32 getPlaybackTimeMs() const;
    f32 getVolume() const;
    f32 getPan() const { return 0.0f; }
    f32 getRate() const { return 1.0f; }
    bool getMute() const { return false; }
    u64 getDurationMs() const;
    u32 getNumChannels() const { return 2; }

    // The sound clock of a video node kept in step with this sound: false
    // while it is not playing, else its position in milliseconds.
    bool soundClockMs(u64* ms) const override;

    u32 channelHandle() const { return m_channel; }
    u32 voiceHandle() const { return m_voice; }
    u32 ownVoiceHandle() const { return m_ownVoice; }
    u32 assetHandle() const { return m_asset; }
    u32 startMs() const { return m_startMs; }
    u32 endMs() const { return m_endMs; }
    bool isDetached() const { return m_engine == nullptr; }

private:
    friend class AudioDevice;
    friend class AudioSound;
    friend class AudioEmitter;

    AudioSoundInstance(AudioDevice* device, AudioSound* sound, u32 startMs, u32 endMs);
    void enableVoice(u32 type);
    // Drops every handle; destroys its own voice when the engine still runs.
    void detach(bool engineRunning);

    AudioDevice* m_device;
    AudioEngine* m_engine;
    AudioSound* m_sound;
    u32 m_channel;
    u32 m_voice = 0;    // the voice it plays through (its own or an emitter's)
    u32 m_ownVoice = 0; // the voice it made
    u32 m_asset;
    u32 m_startMs;
    u32 m_endMs;
};

class AudioEmitter {
public:
    // Destroys its voice.
    virtual ~AudioEmitter();
    AudioEmitter(const AudioEmitter&) = delete;
    AudioEmitter& operator=(const AudioEmitter&) = delete;

    void setName(const String& name);
    // 0 2-D, 1 3-D, 2 ambisonic: the old voice is destroyed and a new one
    // made; true when the engine made it. Above 2: false, nothing changes.
    bool setMode(u32 mode);
    // Binds the instance's channel to this voice.
    void attach(AudioSoundInstance* instance);
    // Unbinds it when it is bound to this voice.
    void detach(AudioSoundInstance* instance);
    void* reserved() { return nullptr; }
    void setPosition(const Vector3& position);
    void setOrientation(const Quaternion& orientation);
    void setEffectParameter(u32 effect, u32 parameter, f32 value);
    f32 reservedValue() { return 0.0f; }
    u32 getEffectCount() const;
    AudioEffect* getEffect(u32 index) const;

    u32 voiceHandle() const { return m_voice; }
    bool isDetached() const { return m_engine == nullptr; }

private:
    friend class AudioDevice;

    explicit AudioEmitter(AudioDevice* device);
    void destroyVoice();

    AudioDevice* m_device;
    AudioEngine* m_engine;
    u32 m_voice = 0;
};

// Null when the device's init fails.
AudioDevice* createAudioDevice();
void destroyAudioDevice(AudioDevice* device);

} // namespace kelvo
