#pragma once
// The audio service through which everything outside the audio subsystem
// reaches sound. It owns the audio device from its start to its stop; without
// a device every operation does nothing (getters answer 0).

#include "engine/core/math.h"
#include "engine/core/service.h"
#include "engine/core/string.h"
#include "engine/core/thread.h"

#include <vector>

namespace kelvo {

class AudioDevice;
class AudioEmitter;
class AudioSoundInstance;
class LAudioEmitter;
class ResourceHandle;
class Uri;

class AudioManager : public IService {
public:
    KELVO_DECLARE_TYPE();

    // A new manager without a device; never null.
    static AudioManager* create();

    // Clears the engine's direct pointer when it is this manager. Frees the
    // list of deprecated emitters, not the emitters.
    ~AudioManager() override;

    // Makes the device (which starts the audio engine); false when it cannot.
    bool start() override;
    // The registry's pause does not silence audio: both do nothing.
    bool pause() override { return true; }
    bool resume() override { return true; }
    // Destroys the deprecated emitters still listed, silences the output,
    // shuts the device down (which detaches every object it made) and frees
    // it; true.
    bool stop() override;

    // The output's own pause and resume (the driver stops and restarts).
    void pauseOutput();
    void resumeOutput();
    // Clamped to [0, 1] by the engine.
    void setMasterVolume(f32 volume);
    f32 getMasterVolume() const;

    // Waits at most timeoutMs until the output driver has its whole ring
    // mixed ahead; false without a device, on time-out or while stopped.
    bool waitOutputFilled(u32 timeoutMs);

    // The device between a successful start and stop, else null.
    AudioDevice* getDevice() const { return m_device; }
    // Held by resource loads while they call the device, and by reset and
    // stop: a load never meets a device half shut down.
    void lockDevice() { m_deviceMutex.lock(); }
    void unlockDevice() { m_deviceMutex.unlock(); }

    // Pauses, silences and shuts the device down (every sound, instance and
    // emitter made before is detached), then starts it afresh; its answer.
    bool reset();

    // Each does nothing (or answers 0, null, false) without a device or for
    // a null object.
    void setHRTF(const Uri& uri);
    void setListenerPosition(const Vector3& position);
    void setListenerRotation(const Quaternion& rotation);
    void setListenerVelocity(const Vector3&) {}
    void setPlayerResetMode(bool prefill);
    void setResourceResidentThreshold(f32 seconds);

    // Types 0 2-D, 1 3-D, 2 ambisonic; null (and no emitter left) for another.
    AudioEmitter* addEmitter(u32 type);
    void setEmitterTag(AudioEmitter* emitter, const String& tag);
    void destroyEmitter(AudioEmitter* emitter);
    void setEmitterPosition(AudioEmitter* emitter, const Vector3& position);
    void setEmitterRotation(AudioEmitter* emitter, const Quaternion& rotation);
    void setEmitterVelocity(AudioEmitter*, const Vector3&) {}
    void setEffectParameter(AudioEmitter* emitter, u32 effect, u32 parameter, f32 value);

    // An instance of the audio resource's sound: the whole sound for start
    // 0 and end <= 0, else with the region stored. Null unless the handle
    // is an "AudioResource" that loads.
    AudioSoundInstance* addSound(const ResourceHandle& resource, u32 startMs, i32 endMs);
    void removeSound(AudioSoundInstance* sound);
    void setSoundTag(AudioSoundInstance* sound, const String& tag);
    String getSoundTag(AudioSoundInstance* sound) const;
    void setSoundVolume(AudioSoundInstance* sound, u32 ms, f32 volume);
    void setSoundPan(AudioSoundInstance* sound, u32 ms, f32 pan);
    void setSoundLoops(AudioSoundInstance* sound, bool loops);
    // With an emitter the sound plays through its voice; with a linked
    // sound it follows it. States: 0 and 2 stop and rewind, 1 turns looping
    // off, 3 plays (in step with the linked sound), 4 pauses, above nothing.
    void setSoundPlayState(AudioSoundInstance* sound, u32 state, AudioEmitter* emitter, AudioSoundInstance* linked,
                           f32 scale);
    bool getSoundIsPlaying(AudioSoundInstance* sound) const;
    void setSoundTimePosition(AudioSoundInstance* sound, u32 ms);
    u64 getSoundTimePosition(AudioSoundInstance* sound) const;
    f32 getSoundVolume(AudioSoundInstance* sound) const;
    // Always 0: the engine does not report pan.
    f32 getSoundPan(AudioSoundInstance* sound) const;
    void setSoundQuantization(AudioSoundInstance* sound, f32 offsetSeconds, f32 periodSeconds);
    void prerollSound(AudioSoundInstance* sound);

    // The deprecated emitters: made empty and listed; destroyed and taken
    // off the list (the caller's pointer becomes null).
    LAudioEmitter* createDeprecatedEmitter();
    void destroyDeprecatedEmitter(LAudioEmitter*& emitter);
    u32 deprecatedEmitterCount() const { return static_cast<u32>(m_deprecated.size()); }

    // Construction count, for tests that check a fresh service set.
    static u32 constructionCount();

private:
    AudioManager();

    AudioDevice* m_device = nullptr;
    Mutex m_deviceMutex;
    std::vector<LAudioEmitter*> m_deprecated;
};

AudioManager* getAudioManager();

} // namespace kelvo
