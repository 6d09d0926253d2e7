#include "engine/audio/sound_asset.h"

#include "engine/audio/pcm_stream_source.h"
#include "engine/audio/vorbis_stream_source.h"
#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/path_confine.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace kelvo {

SoundAsset::~SoundAsset() { std::free(m_resident); }

u32 SoundAsset::getState() const { return m_handle.load() == 0 ? kAudioBadHandle : m_preloadPending.load(); }

u32 SoundAsset::load(u32 handle, const Uri& uri, bool preloadFlag, bool decodeFlag) {
    if (uri.schemeKind() != kUriSchemeFile) {
        return kAudioUnsupported;
    }
    FileSystem* fs = m_context != nullptr ? m_context->fileSystem : nullptr;
    const char* path = uri.rest();
    if (fs == nullptr || path == nullptr || !isConfinedPath(path) || fs->pathType(path) == 0) {
        return kAudioFileNotFound;
    }
    AudioFileInfo info = probeAudioFile(uri, fs);
    if (info.formatCode == 0) {
        unload();
        logWarning("SoundAsset: \"%s\" is not a sound the mixer plays", path);
        return kAudioUnsupported;
    }
    m_info = info;
    m_residentBytes = info.dataSize;
    m_alive.fetch_add(1);
    m_decodeIntoMemory = decodeFlag ? 1 : 0;
    u8 pending = preloadFlag || decodeFlag ? 1 : 0;
    f32 mixRate = static_cast<f32>(m_context->mixRate);
    if (mixRate > 0.0f && static_cast<f32>(info.frameCount) / mixRate <= m_context->preloadThreshold) {
        m_decodeIntoMemory = 1;
        pending = 1;
    }
    if (m_decodeIntoMemory != 0) {
        m_info.decodeRingBytes = 0;
    }
    m_info.rateRatio = mixRate > 0.0f ? info.sampleRate / mixRate : 1.0f;
    m_uri = uri;
    m_storage = 2;
    m_preloadPending.store(pending);
    m_handle.store(handle);
    return kAudioOk;
}

u32 SoundAsset::preload() {
    if (m_preloadPending.load() == 0) {
        return kAudioOk;
    }
    // A reader from the first step to the last: an unload waits for us.
    m_readers.fetch_add(1);
    struct Leave {
        std::atomic<u32>& readers;
        ~Leave() { readers.fetch_sub(1); }
    } leave{m_readers};
    if (m_alive.load() == 0) {
        return kAudioPreloadCancelled;
    }
    const u32 bpf = m_info.bytesPerFrame;
    const u64 bytes = static_cast<u64>(m_info.frameCount) * bpf;
    if (bpf == 0 || bytes > 0xFFFFFFFFull) {
        logError("SoundAsset: a sound of %llu bytes cannot be held in memory", static_cast<unsigned long long>(bytes));
        return kAudioNoMemory;
    }
    AudioStreamSource* made = createSource(0);
    DecodingStreamSource* source = dynamic_cast<DecodingStreamSource*>(made);
    if (source == nullptr) {
        delete made;
        return kAudioNoMemory;
    }
    u8* buffer = static_cast<u8*>(std::aligned_alloc(8, (bytes + 1 + 7) / 8 * 8));
    if (buffer == nullptr) {
        delete source;
        return kAudioNoMemory;
    }
    u32 r = source->seekDecoder(0);
    const u32 step = std::max(source->getDecodeStepBytes() / bpf, 1u);
    u32 done = 0;
    while (r == kAudioOk && done < m_info.frameCount) {
        if (m_alive.load() == 0) {
            r = kAudioPreloadCancelled;
            break;
        }
        u32 want = std::min(m_info.frameCount - done, step);
        u32 got = 0;
        u32 d = source->decode(want, buffer + static_cast<u64>(done) * bpf, &got);
        got = std::min(got, want);
        if (got == 0) {
            // A damaged or vanished file: stop rather than spin.
            r = d == kAudioDecoderOpen ? d : kAudioDecoderError;
            break;
        }
        done += got;
    }
    delete source;
    if (r != kAudioOk) {
        std::free(buffer);
        if (r != kAudioPreloadCancelled) {
            logError("SoundAsset: preloading \"%s\" stopped at frame %u of %u", m_uri.text(), done, m_info.frameCount);
        }
        return r == kAudioPreloadCancelled ? r : kAudioDecoderError;
    }
    std::free(m_resident);
    m_resident = buffer;
    m_info.formatCode = m_info.formatCode == 7 || m_info.formatCode == 8 ? 6 : 1;
    m_info.dataOffset = 0;
    m_info.dataSize = static_cast<u32>(bytes);
    m_residentBytes = bytes;
    m_info.decodeRingBytes = 0;
    m_decodeIntoMemory = 0;
    m_uri = Uri();
    m_preloadPending.store(0);
    return kAudioOk;
}

AudioStreamSource* SoundAsset::createSource(u32) {
    if (m_handle.load() == 0 && m_readers.load() == 0) {
        return nullptr;
    }
    if (m_factory) {
        return m_factory(m_info);
    }
    DecodingStreamSource* source = nullptr;
    switch (m_info.formatCode) {
    case 1:
    case 4:
    case 6:
    case 7:
        source = new PcmStreamSource(m_context);
        break;
    case 3:
    case 8:
        source = new VorbisStreamSource(m_context);
        break;
    default:
        return nullptr;
    }
    if (m_resident != nullptr) {
        source->openMemory(m_info, m_resident, m_info.dataSize);
    } else {
        source->openFile(m_info, m_uri);
    }
    return source;
}

void SoundAsset::unload() {
    if (m_alive.load() != 0) {
        m_alive.fetch_sub(1);
    }
    while (m_readers.load() != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(1));
    }
    std::free(m_resident);
    m_resident = nullptr;
    m_residentBytes = 0;
    m_uri = Uri();
    m_factory = nullptr;
    m_info = AudioFileInfo{};
    m_preloadPending.store(0);
    m_decodeIntoMemory = 0;
    m_storage = 0;
    m_handle.store(0);
}

void SoundAsset::installForTest(u32 handle, const AudioFileInfo& info, SourceFactory factory) {
    m_handle.store(handle);
    m_info = info;
    m_preloadPending.store(0);
    m_alive.store(1);
    m_factory = std::move(factory);
}

} // namespace kelvo
