#pragma once
// A sound of the audio device, made from its path. The resource manager's
// reset may drop it while it is still in use (forceReleasable).

#include "engine/core/string.h"
#include "engine/resource/resource.h"

namespace kelvo {

class AudioSound;

class AudioResource : public Resource {
public:
    KELVO_DECLARE_TYPE();

    AudioResource() = default;
    ~AudioResource() override;

    bool forceReleasable() const override { return true; }
    // Remembers the path; the audio manager's device makes the sound and
    // prepares it (its answer is the load's). False (logged) without a device.
    bool load(const char* path, u32 groupId) override;
    // The device destroys the sound; without a device it is freed (the
    // device's shutdown detached it from the engine).
    void unload() override;

    AudioSound* sound() const { return m_sound; }
    // True once the sound's device shut down: the next fromHandle loads again.
    bool soundDetached() const;
    const String& soundPath() const { return m_path; }
    // Null unless the handle was made for this type; otherwise its acquire,
    // loading again when the sound it holds was detached.
    static AudioResource* fromHandle(const ResourceHandle& handle, bool loadNow = true);

private:
    AudioSound* m_sound = nullptr;
    String m_path;
};

} // namespace kelvo
