#pragma once
// A sound of the audio device, made from its path. The resource manager's
// reset may drop it while it is still in use (forceReleasable).

#include "engine/core/string.h"
#include "engine/resource/resource.h"

namespace kelvo {

class AudioResource : public Resource {
public:
    KELVO_DECLARE_TYPE();

    AudioResource() = default;
    ~AudioResource() override;

    bool forceReleasable() const override { return true; }
    // Remembers the path; the audio manager's device makes and prepares the
    // sound. False (logged) without a device or a sound.
    bool load(const char* path, u32 groupId) override;
    // Drops the sound when one is held.
    void unload() override;

    void* sound() const { return m_sound; }
    const String& soundPath() const { return m_path; }
    static AudioResource* fromHandle(const ResourceHandle& handle, bool loadNow = true);

private:
    void* m_sound = nullptr; // the audio device's sound handle
    String m_path;
};

} // namespace kelvo
