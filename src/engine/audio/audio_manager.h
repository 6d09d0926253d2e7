#pragma once
// The audio service through which everything outside the audio subsystem
// reaches sound. It owns the audio device from its start to its stop. For now
// no audio device can exist, so its start fails and it acts on nothing.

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

    // Fetches the audio device; false when there is none.
    bool start() override;
    // The registry's pause does not silence audio: both do nothing.
    bool pause() override { return true; }
    bool resume() override { return true; }
    // Releases the device, if any; true.
    bool stop() override;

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
