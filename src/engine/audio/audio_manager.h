#pragma once
// The audio service through which everything outside the audio subsystem
// reaches sound. It owns the audio device from its start to its stop; without
// a device every operation does nothing (getters answer 0).

#include "engine/core/service.h"

namespace kelvo {

class AudioDevice;

class AudioManager : public IService {
public:
    KELVO_DECLARE_TYPE();

    // A new manager without a device; never null.
    static AudioManager* create();

    // Clears the engine's direct pointer when it is this manager.
    ~AudioManager() override;

    // Makes the device (which starts the audio engine); false when it cannot.
    bool start() override;
    // The registry's pause does not silence audio: both do nothing.
    bool pause() override { return true; }
    bool resume() override { return true; }
    // Silences the output, shuts the device down and frees it; true.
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

    // Construction count, for tests that check a fresh service set.
    static u32 constructionCount();

private:
    AudioManager();

    AudioDevice* m_device = nullptr;
};

AudioManager* getAudioManager();

} // namespace kelvo
