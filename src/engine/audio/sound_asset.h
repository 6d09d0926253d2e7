#pragma once
// One slot of the engine's sound table: a loaded sound and the stream
// sources it makes for channels. Loading files comes with the decoders; until
// then a slot holds a sound only through installForTest.

#include "engine/audio/audio_context.h"
#include "engine/audio/audio_stream_source.h"

#include <functional>

namespace kelvo {

class SoundAsset {
public:
    // Makes a source for a channel over a copy of the sound's record.
    using SourceFactory = std::function<AudioStreamSource*(const AudioFileInfo&)>;

    SoundAsset() = default;
    virtual ~SoundAsset() = default;
    SoundAsset(const SoundAsset&) = delete;
    SoundAsset& operator=(const SoundAsset&) = delete;

    void setContext(AudioContext* context) { m_context = context; }
    AudioContext* context() const { return m_context; }

    // The slot index + 1, 0 while free.
    u32 handle() const { return m_handle; }
    // 9 when free, else 1 while it waits for its preload, 0 when ready.
    u32 getState() const;
    // A new source, or null when the format has none; the region is 0.
    AudioStreamSource* createSource(u32 region);
    void unload();

    const AudioFileInfo& info() const { return m_info; }

    // Fills the slot with a sound whose sources come from factory.
    void installForTest(u32 handle, const AudioFileInfo& info, SourceFactory factory);

private:
    AudioContext* m_context = nullptr;
    u32 m_handle = 0;
    u8 m_preloadPending = 0;
    AudioFileInfo m_info{};
    SourceFactory m_factory;
};

} // namespace kelvo
