/*
 * Decodes Ogg Vorbis for a stream source and probes audio files for their format. Opening runs the
 * base class first, then builds a decoder whose callbacks read the raw bytes back through this
 * same object. From there decode fills a caller's buffer, while readDirect lends out pieces of an
 * internal scratch buffer; a seek or close drops what the scratch still holds. The probes open a
 * decoder over a FileStream instead, only long enough to fill an AudioFileInfo.
 */
#include "engine/audio/vorbis_stream_source.h"

#include "engine/audio/iff_chunk_reader.h"
#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/path_confine.h"
#include "engine/filesystem/stream.h"
#include "engine/filesystem/uri.h"

#include <tremor/ivorbisfile.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace kelvo {

namespace {

// Raw callbacks over a source.
size_t sourceRead(void* ptr, size_t size, size_t count, void* data) {
    // The product is formed in 64 bits and capped at 0x7FFFFFFF, so the cast to u32 below cannot
    // cut it. The result is a byte count, which equals fread's item count when size is 1.
    u64 want = static_cast<u64>(size) * count;
    if (want > 0x7FFFFFFFu) {
        want = 0x7FFFFFFFu;
    }
    return static_cast<DecodingStreamSource*>(data)->streamRead(ptr, static_cast<u32>(want));
}
int sourceSeek(void* data, ogg_int64_t offset, int whence) {
    if (whence < 0 || whence > 2) {
        return -1;
    }
    return static_cast<DecodingStreamSource*>(data)->streamSeek(offset, static_cast<u32>(whence)) ? 0 : -1;
}
// Closes nothing: the data pointer is the source object itself, which outlives its decoder.
int sourceClose(void*) { return 0; }
long sourceTell(void* data) { return static_cast<long>(static_cast<DecodingStreamSource*>(data)->streamTell()); }

const ov_callbacks kSourceCallbacks = {sourceRead, sourceSeek, sourceClose, sourceTell};

// The same four over a file stream, for the probe.
size_t fileRead(void* ptr, size_t size, size_t count, void* data) {
    u64 want = static_cast<u64>(size) * count;
    if (want > 0x7FFFFFFFu) {
        want = 0x7FFFFFFFu;
    }
    return static_cast<FileStream*>(data)->read(ptr, 1, static_cast<u32>(want));
}
int fileSeek(void* data, ogg_int64_t offset, int whence) {
    // The file stream seeks in 32 bits: anything else is refused, not cut.
    if (whence < 0 || whence > 2 || offset < INT32_MIN || offset > INT32_MAX) {
        return -1;
    }
    return static_cast<FileStream*>(data)->seek(static_cast<i32>(offset), static_cast<u32>(whence)) ? 0 : -1;
}
int fileClose(void*) { return 0; }
long fileTell(void* data) {
    u32 t = static_cast<FileStream*>(data)->tell();
    // 0xFFFFFFFF is mapped to -1, the failure value of ftell; where long has 64 bits a plain cast
    // would give a large positive position instead.
    return t == 0xFFFFFFFFu ? -1 : static_cast<long>(t);
}

const ov_callbacks kFileCallbacks = {fileRead, fileSeek, fileClose, fileTell};

} // namespace

VorbisStreamSource::VorbisStreamSource(AudioContext* context) : DecodingStreamSource(context) {
    m_decoderMutex.init();
}

// Within a destructor this call resolves to this class's close, so the decoder goes while the
// mutex and m_companions still exist.
VorbisStreamSource::~VorbisStreamSource() { close(); }

void VorbisStreamSource::clearDecoder() {
    MutexLock lock(m_decoderMutex);
    if (m_vf != nullptr) {
        KlsFile::clearVorbis(&m_companions, m_vf);
        delete m_vf;
        m_vf = nullptr;
    }
    // Bytes left from the former stream must not be served by readDirect after a reopen.
    m_scratchLeft = 0;
    m_scratchAt = 0;
}

void VorbisStreamSource::close() {
    DecodingStreamSource::close();
    clearDecoder();
}

u32 VorbisStreamSource::openFile(const AudioFileInfo& info, const Uri& uri) {
    u32 r = DecodingStreamSource::openFile(info, uri);
    return r != kAudioOk ? r : openDecoder();
}

u32 VorbisStreamSource::openMemory(const AudioFileInfo& info, const u8* data, u32 size) {
    u32 r = DecodingStreamSource::openMemory(info, data, size);
    return r != kAudioOk ? r : openDecoder();
}

u32 VorbisStreamSource::openDecoder() {
    // clearDecoder locks the mutex itself, so it has to finish before the lock below is taken.
    clearDecoder();
    MutexLock lock(m_decoderMutex);
    m_vf = new (std::nothrow) OggVorbis_File();
    if (m_vf == nullptr) {
        return kAudioDecoderOpen;
    }
    std::memset(m_vf, 0, sizeof *m_vf);
    // The headers are parsed from the current position, so the stream has to stand at byte 0
    // before the decoder opens.
    streamSeek(0, 0);
    // A file opens through its companion when it has one; memory directly.
    const char* path = uri().schemeKind() == kUriSchemeFile ? uri().rest() : nullptr;
    FileSystem* fs = m_context != nullptr ? m_context->fileSystem : nullptr;
    if (KlsFile::openVorbis(&m_companions, fs, path, this, m_vf, nullptr, 0, kSourceCallbacks) != 0) {
        // With m_vf null again, later decode, seek and readDirect calls report failure instead of
        // using a decoder that never opened.
        delete m_vf;
        m_vf = nullptr;
        logError("VorbisStreamSource: the stream does not open as Ogg Vorbis");
        return kAudioDecoderOpen;
    }
    KlsFile::setPassThrough(&m_companions, m_vf);
    return kAudioOk;
}

u32 VorbisStreamSource::seekDecoder(u32 frame) {
    MutexLock lock(m_decoderMutex);
    // The scratch holds samples from the old position, so it is dropped even when the seek then
    // fails.
    m_scratchLeft = 0;
    m_scratchAt = 0;
    // The frame counts from the sound's start, not the stream's: with startFrame 1000, frame 50
    // seeks to sample 1050. The cast comes first so that the sum is made in 64 bits.
    if (m_vf == nullptr || ov_pcm_seek(m_vf, static_cast<ogg_int64_t>(m_info.startFrame) + frame) != 0) {
        return kAudioDecoderOpen;
    }
    return kAudioOk;
}

u32 VorbisStreamSource::decode(u32 frames, u8* destination, u32* framesOut) {
    *framesOut = 0;
    if (m_bpf == 0) {
        return kAudioDecoderError;
    }
    // An absolute sample position, comparable with ov_pcm_tell: startFrame 1000 and frameCount 500
    // give 1500.
    const u64 end = static_cast<u64>(m_info.startFrame) + m_info.frameCount;
    u64 want = static_cast<u64>(frames) * m_bpf;
    u64 done = 0;
    // ov_read may return less than asked, so the loop goes on until the request is met, the sound
    // ends or the decoder has nothing more.
    while (want > 0) {
        long got;
        ogg_int64_t at;
        {
            // The lock covers one read and the position that belongs to it. It is released between
            // passes, so close may delete the decoder meanwhile and m_vf is checked again each
            // time.
            MutexLock lock(m_decoderMutex);
            if (m_vf == nullptr) {
                return kAudioDecoderError;
            }
            int section = 0;
            got = ov_read(m_vf, reinterpret_cast<char*>(destination + done),
                          static_cast<int>(std::min<u64>(want, 0x7FFFFFFF)), &section);
            at = ov_pcm_tell(m_vf);
        }
        if (got < 0) {
            *framesOut = static_cast<u32>(done / m_bpf);
            return kAudioDecoderError;
        }
        u64 n = std::min<u64>(static_cast<u64>(got), want);
        done += n;
        want -= n;
        // For example, 1024 frames of 4 bytes are wanted and the end comes after 1200 bytes: the
        // other 2896 bytes become zero and framesOut is 1024, not 300.
        if (at >= 0 && static_cast<u64>(at) >= end) {
            // The last sample: zeros after it, the request counts as met.
            std::memset(destination + done, 0, static_cast<size_t>(want));
            *framesOut = frames;
            return kAudioEndOfStream;
        }
        // No bytes came although the position is still short of end: this is reported as starved,
        // with the whole frames gathered so far.
        if (got == 0) {
            *framesOut = static_cast<u32>(done / m_bpf);
            return kAudioStarved;
        }
        *framesOut = static_cast<u32>(done / m_bpf);
    }
    return kAudioOk;
}

const i16* VorbisStreamSource::readDirect(u32 frames, u32* count) {
    *count = 0;
    if (m_bpf == 0) {
        return nullptr;
    }
    // The decoder runs only when the scratch is used up; a refill overwrites it, so a pointer
    // returned earlier is valid only until then.
    if (m_scratchLeft == 0) {
        MutexLock lock(m_decoderMutex);
        if (m_vf == nullptr) {
            return nullptr;
        }
        int section = 0;
        long got = ov_read(m_vf, reinterpret_cast<char*>(m_scratch), sizeof m_scratch, &section);
        m_scratchLeft = got > 0 ? static_cast<u32>(got) : 0;
        m_scratchAt = 0;
    }
    // The caller gets at most what the scratch holds, cut to whole frames. With 4-byte frames and
    // 4096 bytes left, a request for 100 takes 400 bytes and leaves 3696; a request for 2000 gets
    // 1024 frames.
    u32 n = std::min(static_cast<u32>(std::min<u64>(static_cast<u64>(frames) * m_bpf, 0xFFFFFFFFu)), m_scratchLeft);
    n = n / m_bpf * m_bpf;
    const u8* p = m_scratch + m_scratchAt;
    m_scratchLeft -= n;
    m_scratchAt += n;
    *count = n / m_bpf;
    return *count != 0 ? reinterpret_cast<const i16*>(p) : nullptr;
}

AudioFileInfo probeOggVorbis(FileStream* stream) {
    AudioFileInfo info;
    if (stream == nullptr || !stream->isOpen()) {
        return info;
    }
    OggVorbis_File vf;
    std::memset(&vf, 0, sizeof vf);
    KlsCache companions;
    if (!stream->seek(0, 0) || KlsFile::openVorbis(&companions, stream->fileSystem(), stream->name(), stream, &vf,
                                                   nullptr, 0, kFileCallbacks) != 0) {
        return info;
    }
    vorbis_info* vi = ov_info(&vf, -1);
    ogg_int64_t total = ov_pcm_total(&vf, -1);
    u32 size = KlsFile::getOggLength(&companions, &vf, stream);
    // A total that does not fit the frame count (or a failed answer) is
    // refused: sizes are computed from it.
    if (vi != nullptr && vi->channels > 0 && vi->rate > 0 && total >= 0 && total < (1ll << 32) &&
        size != 0xFFFFFFFFu) {
        info.channels = static_cast<u32>(vi->channels);
        info.sampleRate = static_cast<f32>(vi->rate);
        // Two channels give code 3 with 32 bits and 4 bytes per frame; six give code 8 with 96
        // bits and 12 bytes.
        info.formatCode = info.channels <= 2 ? 3 : 8;
        info.bitsPerFrame = 16 * info.channels;
        info.bytesPerFrame = 2 * info.channels;
        info.dataSize = size;
        info.frameCount = static_cast<u32>(total);
        info.valid = 1;
        info.decodeRingBytes = 131072;
    } else {
        logWarning("probeOggVorbis: unusable stream (total %lld)", static_cast<long long>(total));
    }
    // vi points into the decoder's own data, so clearing has to wait until the fields are copied.
    KlsFile::clearVorbis(&companions, &vf);
    return info;
}

AudioFileInfo probeOggVorbis(const Uri& uri, FileSystem* fs) {
    if (uri.schemeKind() != kUriSchemeFile || uri.rest() == nullptr || !isConfinedPath(uri.rest())) {
        return AudioFileInfo{};
    }
    FileStream stream(fs != nullptr ? fs : FileSystemRegistry::getDefault(), uri.rest(), "rb");
    return probeOggVorbis(&stream);
}

AudioFileInfo probeAudioFile(const Uri& uri, FileSystem* fs) {
    const char* path = uri.rest() != nullptr ? uri.rest() : uri.text();
    size_t len = std::strlen(path);
    const char* ext = nullptr;
    // Searches backwards for the last dot, so "a.b.ogg" gives "ogg". Index 0 is not examined:
    // ".ogg" counts as having no extension, and an empty path ends the loop at once.
    for (size_t i = len; i-- > 1;) {
        if (path[i] == '.') {
            ext = path + i + 1;
            break;
        }
    }
    if (ext == nullptr) {
        return AudioFileInfo{};
    }
    if (std::strcmp(ext, "OGG") == 0 || std::strcmp(ext, "ogg") == 0) {
        return probeOggVorbis(uri, fs);
    }
    static const char* const kRiffExtensions[] = {"WAV", "wav", "AIF", "aif", "AIFF", "aiff"};
    for (const char* e : kRiffExtensions) {
        if (std::strcmp(ext, e) == 0) {
            return probeRiff(uri, fs);
        }
    }
    return AudioFileInfo{};
}

} // namespace kelvo
