#pragma once
// One slot of the engine's sound table: a loaded sound file (its address and
// format), or the whole sound decoded into memory, and the stream sources it
// makes for channels.

#include "engine/audio/audio_context.h"
#include "engine/audio/audio_stream_source.h"
#include "engine/filesystem/uri.h"

#include <atomic>
#include <functional>

namespace kelvo {

class SoundAsset {
public:
    // Makes a source for a channel over a copy of the sound's record.
    using SourceFactory = std::function<AudioStreamSource*(const AudioFileInfo&)>;

    SoundAsset() = default;
    virtual ~SoundAsset();
    SoundAsset(const SoundAsset&) = delete;
    SoundAsset& operator=(const SoundAsset&) = delete;

    void setContext(AudioContext* context) { m_context = context; }
    AudioContext* context() const { return m_context; }

    // 6 not a file address or not a format the mixer plays, 16 no such file.
    // A short sound (at most the context's preload threshold) waits for its
    // preload like one loaded with the flags.
    u32 load(u32 handle, const Uri& uri, bool preloadFlag, bool decodeFlag);
    // Decodes the whole sound into memory: 0, 3 no memory (or a sound too big
    // to hold), 14 unloaded meanwhile, 17 the decoder gave nothing.
    u32 preload();

    // The slot index + 1, 0 while free.
    u32 handle() const { return m_handle.load(); }
    // 9 when free, else 1 while it waits for its preload, 0 when ready.
    u32 getState() const;
    // A new source, or null when the format has none; the region is 0. A
    // source that fails to open is still given: it delivers nothing.
    AudioStreamSource* createSource(u32 region);
    // Waits for a preload step in progress; the next one stops.
    void unload();

    const AudioFileInfo& info() const { return m_info; }
    const Uri& uri() const { return m_uri; }
    bool isResident() const { return m_resident != nullptr; }
    u64 residentBytes() const { return m_residentBytes; }

    // Fills the slot with a sound whose sources come from factory.
    void installForTest(u32 handle, const AudioFileInfo& info, SourceFactory factory);

private:
    AudioContext* m_context = nullptr;
    std::atomic<u32> m_handle{0};
    std::atomic<u32> m_readers{0};
    std::atomic<u32> m_alive{0};
    Uri m_uri;
    u8* m_resident = nullptr;
    u32 m_storage = 0; // 0 free, 2 loaded
    u64 m_residentBytes = 0;
    AudioFileInfo m_info{};
    std::atomic<u8> m_preloadPending{0};
    u8 m_decodeIntoMemory = 0;
    SourceFactory m_factory;
};

} // namespace kelvo
