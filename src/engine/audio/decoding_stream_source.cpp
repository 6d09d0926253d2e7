/*
 * Decodes a sound from a file or from memory ahead of playback, converting it to the mix rate
 * where the rates differ. The mixer calls read and consume; read applies a waiting seek and posts
 * a refill job when the decode ring runs low. fill has frames decoded straight into that ring, or
 * through an input ring and the resampler. The flag m_refill admits one fill or seek at a time,
 * and close waits for it. The play position counts mix-rate frames and the decode position file
 * frames, each with its own count left in the loop.
 */
#include "engine/audio/decoding_stream_source.h"

#include "engine/filesystem/path_confine.h"
#include "engine/filesystem/stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace kelvo {

// Resampler

void LinearResampler::reset(f32 ratio, u32 channelCount) {
    // step is the number of input frames per output frame: 0.5 doubles the frames, 2 halves them.
    // Phase -1 stands on the kept frame, which is zero here, so the first output is silence
    // leading into the first input.
    step = ratio;
    phase = -1.0f;
    // Kept within 1 and kMaxChannels because run stores one value per channel in last.
    channels = std::min(std::max(channelCount, 1u), kMaxChannels);
    std::fill(std::begin(last), std::end(last), 0.0f);
}

template <u32 C>
u32 LinearResampler::interpolate(const i16* in, u32 n, i16* out, u32 limit, u32 produced) {
    // Works on a local copy of phase and stores it at the end. run calls this with phase at 0 or
    // above, or with the limit already reached; a negative phase could not be turned into an
    // index.
    f32 p = phase;
    while (produced < limit) {
        u32 i = static_cast<u32>(p);
        // Each output needs frame i and the one after it, so the last input frame has to wait for
        // the next run.
        if (i + 1 >= n) {
            break;
        }
        // At phase 1.25, with 100 in frame 1 and 200 in frame 2, f is 0.25 and the output is 75 +
        // 50 = 125.
        f32 f = p - static_cast<f32>(i);
        const i16* a = in + i * C;
        i16* o = out + produced * C;
        for (u32 k = 0; k < C; ++k) {
            o[k] = static_cast<i16>((1.0f - f) * static_cast<f32>(a[k]) + f * static_cast<f32>(a[C + k]));
        }
        p += step;
        ++produced;
    }
    phase = p;
    return produced;
}

u32 LinearResampler::run(const i16* in, u32 n, i16* out, u32 limit, u32* consumed) {
    u32 produced = 0;
    const u32 c = channels;
    if (n == 0) {
        *consumed = 0;
        return 0;
    }
    // Outputs between the frame kept from the previous input and in[0].
    while (produced < limit && phase < 0.0f) {
        // Phase counts from in[0], and the kept frame sits at -1. At phase -0.25, with 100 kept
        // and 200 in in[0], the weights are 0.25 and 0.75 and the output is 175.
        f32 a = -phase;
        f32 b = phase + 1.0f;
        for (u32 k = 0; k < c; ++k) {
            out[produced * c + k] = static_cast<i16>(a * last[k] + b * static_cast<f32>(in[k]));
        }
        phase += step;
        ++produced;
    }
    // Within the input. Stereo and mono get loops of their own: the generic
    // channel loop costs more than the interpolation itself.
    if (c == 2) {
        produced = interpolate<2>(in, n, out, limit, produced);
    } else if (c == 1) {
        produced = interpolate<1>(in, n, out, limit, produced);
    } else {
        while (produced < limit) {
            u32 i = static_cast<u32>(phase);
            if (i + 1 >= n) {
                break;
            }
            f32 f = phase - static_cast<f32>(i);
            for (u32 k = 0; k < c; ++k) {
                out[produced * c + k] = static_cast<i16>((1.0f - f) * static_cast<f32>(in[i * c + k]) +
                                                         f * static_cast<f32>(in[(i + 1) * c + k]));
            }
            phase += step;
            ++produced;
        }
    }
    // Drop every frame before the next output's left neighbour, keeping that
    // neighbour as the last frame; never more than the input holds.
    u32 drop = 0;
    // From phase 0 with step 1.5 and 4 frames, outputs fall at 0 and 1.5 and phase stops at 3. All
    // 4 frames are dropped, in[3] is kept and phase becomes -1. A phase beyond the input drops it
    // whole and stays at 0 or above, which skips into the next input. A phase still negative drops
    // nothing.
    if (phase >= 0.0f) {
        u32 i = static_cast<u32>(phase);
        drop = i + 1 <= n ? i + 1 : n;
        for (u32 k = 0; k < c; ++k) {
            last[k] = static_cast<f32>(in[(drop - 1) * c + k]);
        }
        phase -= static_cast<f32>(drop);
    }
    *consumed = drop;
    return produced;
}

// Source

DecodingStreamSource::DecodingStreamSource(AudioContext* context) : m_context(context) { m_mutex.init(); }

DecodingStreamSource::~DecodingStreamSource() {
    // Subclasses close first so their decoder goes while they still exist.
    DecodingStreamSource::close();
}

u32 DecodingStreamSource::openRings(u32 inputBytes) {
    u32 bpf = m_bpf;
    // Only a source at another rate gets an input ring and a resampler; at ratio 1 frames are
    // decoded straight into the decode ring.
    if (m_info.rateRatio != 1.0f) {
        u64 n = std::max<u64>(inputBytes, static_cast<u64>(m_context->framesPerMixBlock / m_info.rateRatio) + 1);
        // Rounds up, so 1001 bytes at 4 bytes per frame become 1004.
        n = (n + bpf - 1) / bpf * bpf; // whole frames
        m_info.decodeRingBytes = static_cast<u32>(std::max<u64>(n, m_info.decodeRingBytes));
        m_inputRing = new StreamRingBuffer();
        u32 size = std::max(static_cast<u32>(n), StreamRingBuffer::minimumSize(4 * bpf, bpf, static_cast<u32>(n)));
        m_inputRing->init(size, nullptr, 4 * bpf, bpf);
        // A size of 0 is how a failed ring allocation shows. The caller then runs close, which
        // frees whatever was made.
        if (m_inputRing->size() == 0) {
            return kAudioNoMemory;
        }
        m_resampler.reset(m_info.rateRatio, m_info.channels);
    }
    // With 0 bytes there is no decode ring, and read takes frames directly from the source.
    if (m_info.decodeRingBytes != 0) {
        u32 bytes = m_info.decodeRingBytes / bpf * bpf;
        m_decodeRing = new StreamRingBuffer();
        u32 size = std::max(bytes, StreamRingBuffer::minimumSize(4 * bpf, bpf, bytes));
        m_decodeRing->init(size, nullptr, 4 * bpf, bpf);
        if (m_decodeRing->size() == 0) {
            return kAudioNoMemory;
        }
        // Half the ring: requestRefill asks for more once no more than this is left to read.
        m_lowWater = m_info.decodeRingBytes / 2;
    }
    // Set last, because read, prefill and fill test it before they touch the rings.
    m_open.store(true);
    return kAudioOk;
}

u32 DecodingStreamSource::openFile(const AudioFileInfo& info, const Uri& uri) {
    close();
    m_info = info;
    m_bpf = info.bytesPerFrame;
    // Only a file uri whose path passes isConfinedPath is opened; others are refused before the
    // file system is asked.
    if (uri.schemeKind() != kUriSchemeFile || uri.rest() == nullptr || !isConfinedPath(uri.rest())) {
        close();
        return kAudioUnsupported;
    }
    if (m_bpf == 0 || info.channels == 0 || m_context == nullptr) {
        close();
        return kAudioUnsupported;
    }
    m_file = new FileStream(m_context->fileSystem, uri.rest(), "rb");
    if (!m_file->isOpen()) {
        close();
        return kAudioFileNotFound;
    }
    m_memorySize = 0;
    u32 r = openRings(getDecodeStepBytes());
    if (r != kAudioOk) {
        close();
        return r;
    }
    m_uri = uri;
    return kAudioOk;
}

u32 DecodingStreamSource::openMemory(const AudioFileInfo& info, const u8* data, u32 size) {
    close();
    m_info = info;
    m_bpf = info.bytesPerFrame;
    if (m_bpf == 0 || info.channels == 0 || m_context == nullptr) {
        close();
        return kAudioUnsupported;
    }
    // The data is not copied, so the caller's buffer must stay in place until close.
    m_memory = data;
    m_memorySize = size;
    // A direct read cannot change the rate, so a resampled source needs a decode ring even if info
    // asked for none.
    if (m_info.rateRatio != 1.0f) {
        m_info.decodeRingBytes = 32768;
    }
    u32 r = openRings(getRefillChunkBytes());
    if (r != kAudioOk) {
        close();
        return r;
    }
    return kAudioOk;
}

void DecodingStreamSource::close() {
    m_open.store(false);
    // A fill in progress sees the source closed at its next step; a queued
    // one runs or is cancelled, and either gives the flag back.
    while (m_refill.load() != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(10));
    }
    // The wait covers fills and seeks. read and consume hold no claim while they use the rings, so
    // neither may be running by now.
    delete m_inputRing;
    m_inputRing = nullptr;
    delete m_decodeRing;
    m_decodeRing = nullptr;
    delete m_file;
    m_file = nullptr;
    // Dropped but not freed, as the memory belongs to whoever called openMemory.
    m_memory = nullptr;
    m_memorySize = 0;
    m_memoryOffset = 0;
    m_playPosition.store(0);
    m_decodePosition.store(0);
    m_loopStart.store(0);
    m_loopLength.store(0);
    m_playLeft = 0;
    m_decodeLeft = 0;
    m_looping.store(false);
    m_seekTarget.store(0);
    m_seekPending.store(0);
    m_info = AudioFileInfo{};
    m_bpf = 0;
    m_uri = Uri();
}

// Raw bytes

bool DecodingStreamSource::streamSeek(i64 offset, u32 whence) {
    if (whence > 2) {
        return false;
    }
    if (m_file != nullptr) {
        // The file's seek takes a 32-bit offset, so a larger one is refused rather than cut short.
        if (offset < INT32_MIN || offset > INT32_MAX || !m_file->seek(static_cast<i32>(offset), whence)) {
            return false;
        }
        u32 t = m_file->tell();
        // Keeps the offset in step with the file, as streamRead also does.
        m_memoryOffset = t;
        return t != 0xFFFFFFFFu;
    }
    // whence 0 counts from the start, 1 from the current offset and 2 from the end: size 1000 with
    // offset -100 from the end gives 900.
    i64 base = whence == 0 ? 0 : whence == 1 ? static_cast<i64>(m_memoryOffset) : static_cast<i64>(m_memorySize);
    i64 target = base + offset;
    // A target past the end of the memory is accepted; streamRead then delivers 0 bytes.
    if (target < 0 || target > 0xFFFFFFFFll) {
        return false;
    }
    m_memoryOffset = static_cast<u32>(target);
    return true;
}

u32 DecodingStreamSource::streamRead(void* destination, u32 bytes) {
    if (m_file != nullptr) {
        u32 n = m_file->read(destination, 1, bytes);
        m_memoryOffset += n;
        return n;
    }
    if (m_memory == nullptr || m_memoryOffset >= m_memorySize) {
        return 0;
    }
    // Reads short at the end: offset 990 of 1000 with 64 bytes asked gives 10.
    u32 n = std::min(bytes, m_memorySize - m_memoryOffset);
    std::memcpy(destination, m_memory + m_memoryOffset, n);
    m_memoryOffset += n;
    return n;
}

const u8* DecodingStreamSource::streamView(u32* bytes) const {
    // Only memory can be viewed in place; a file gives null and has to go through streamRead. The
    // offset does not move.
    if (m_file != nullptr || m_memory == nullptr || m_memoryOffset >= m_memorySize) {
        *bytes = 0;
        return nullptr;
    }
    *bytes = m_memorySize - m_memoryOffset;
    return m_memory + m_memoryOffset;
}

u64 DecodingStreamSource::streamSize() const {
    if (m_file != nullptr) {
        u32 s = m_file->size();
        // The file's failure value is reported as size 0.
        return s == 0xFFFFFFFFu ? 0 : s;
    }
    return m_memorySize;
}

// Positions and loops

u64 DecodingStreamSource::toMixFrames(u64 fileFrames) const {
    if (m_info.sampleRate <= 0.0f || m_context == nullptr) {
        return fileFrames;
    }
    if (m_info.rateRatio == 1.0f) {
        return fileFrames;
    }
    // At a mix rate of 48000, 22050 frames of a 22050 Hz file become 48000.
    return fileFrames * m_context->mixRate / static_cast<u64>(m_info.sampleRate);
}

u32 DecodingStreamSource::position() const {
    // The way back from toMixFrames: 48000 mix frames at ratio 0.459375 are file frame 22050. f64
    // holds every 32-bit frame count exactly, which f32 does not beyond 2^24.
    return static_cast<u32>(static_cast<f64>(m_playPosition.load()) * static_cast<f64>(m_info.rateRatio));
}

void DecodingStreamSource::recomputeLoopCounters() {
    // Takes the lock itself, so callers do not hold it. For a 24000 Hz file mixed at 48000, a
    // region from 1000 to 3000 ends at mix frame 6000. With 2000 played and 2500 decoded, 4000 mix
    // frames and 500 file frames are left.
    MutexLock lock(m_mutex);
    u64 end = static_cast<u64>(m_loopStart.load()) + m_loopLength.load();
    u64 playEnd = toMixFrames(end);
    u64 play = m_playPosition.load();
    u64 decoded = m_decodePosition.load();
    // A region behind the position ends at once.
    m_playLeft = playEnd > play ? static_cast<u32>(playEnd - play) : 0;
    m_decodeLeft = end > decoded ? static_cast<u32>(end - decoded) : 0;
}

u32 DecodingStreamSource::setLooping(bool looping) {
    m_looping.store(looping);
    // Looping without a region takes the rest of the sound. The min keeps a start beyond the end
    // from wrapping to a huge length.
    if (looping && m_loopLength.load() == 0) {
        m_loopLength.store(m_info.frameCount - std::min(m_loopStart.load(), m_info.frameCount));
    }
    recomputeLoopCounters();
    return kAudioOk;
}

u32 DecodingStreamSource::setLoopRegion(u32 start, u32 length) {
    u32 frames = m_info.frameCount;
    // Zero frames is tested first because frames - 1 would wrap, and the sum is 64-bit so it
    // cannot overflow. Of 1000 frames, start 900 takes length 100 but not 101.
    if (frames == 0 || start > frames - 1 || static_cast<u64>(start) + length > frames) {
        return kAudioOutOfRange;
    }
    m_loopStart.store(start);
    m_loopLength.store(length != 0 ? length : frames - start);
    recomputeLoopCounters();
    return kAudioOk;
}

u32 DecodingStreamSource::seek(u32 frame) {
    // Frames count from startFrame: with 1000 frames and a start of 200, 0 to 799 are valid.
    if (frame >= m_info.frameCount - std::min(m_info.startFrame, m_info.frameCount)) {
        return kAudioOutOfRange;
    }
    {
        MutexLock lock(m_mutex);
        // Moved at once so that position answers the new place; the decoder follows later, in
        // applySeek or in a fill with reset.
        m_playPosition.store(static_cast<u32>(toMixFrames(frame)));
    }
    // The target is stored before the flag, so whoever clears the flag reads the target that goes
    // with it.
    m_seekTarget.store(frame);
    m_seekPending.store(1);
    return kAudioOk;
}

// The refill protocol

bool DecodingStreamSource::takeRefill() {
    u32 zero = 0;
    // Succeeds for one caller until the flag is given back, which keeps applySeek and a fill from
    // moving the decoder or resetting the rings together.
    return m_refill.compare_exchange_strong(zero, 1);
}

void DecodingStreamSource::releaseRefill() {
    u32 one = 1;
    m_refill.compare_exchange_strong(one, 0);
}

void DecodingStreamSource::applySeek() {
    u32 one = 1;
    // Clearing the flag claims the seek, so it is carried out either here or by a fill with reset,
    // not by both.
    if (!m_seekPending.compare_exchange_strong(one, 0)) {
        return;
    }
    if (!takeRefill()) {
        m_seekPending.store(1); // retried at the next read
        return;
    }
    u32 target = m_seekTarget.load();
    if (m_decodeRing == nullptr) {
        // Without a ring a byte offset is enough: start 100 and target 50 at 4 bytes per frame
        // give 600.
        m_memoryOffset = static_cast<u32>(std::min<u64>((static_cast<u64>(m_info.startFrame) + target) * m_bpf, 0xFFFFFFFFu));
    } else {
        // Frames decoded before the seek must not be heard after it. The resampler is reset as
        // well, since its kept frame belongs to the old place.
        m_decodeRing->reset();
        if (m_inputRing != nullptr) {
            m_inputRing->reset();
            m_resampler.reset(m_info.rateRatio, m_info.channels);
        }
        if (seekDecoder(target) == kAudioOk) {
            {
                MutexLock lock(m_mutex);
                // Stored again because frames consumed since seek was called have moved it on.
                m_playPosition.store(static_cast<u32>(toMixFrames(target)));
            }
            m_decodePosition.store(target);
        }
    }
    releaseRefill();
    recomputeLoopCounters();
}

void DecodingStreamSource::requestRefill() {
    if (m_decodeRing == nullptr || !m_open.load()) {
        return;
    }
    if (m_decodeRing->readAvailable() > m_lowWater) {
        return;
    }
    // The decoder may have reached the end while frames still wait in the input ring; those need
    // another fill too.
    bool more = m_decodePosition.load() < m_info.frameCount || (m_inputRing != nullptr && m_inputRing->readAvailable() != 0);
    // The flag is taken last, once a job is sure to be posted, so no early return leaves it set.
    if (!more || !takeRefill()) {
        return;
    }
    // A refused post gives the flag back; the next read asks again.
    m_context->postJob(false, 0, this);
}

const i16* DecodingStreamSource::read(u32 frames, u32* count) {
    *count = 0;
    if (!m_open.load() || m_bpf == 0) {
        return nullptr;
    }
    applySeek();
    bool looping = m_looping.load();
    if (looping) {
        MutexLock lock(m_mutex);
        if (m_playLeft == 0) {
            // The region ends here (or lies behind the position): wrap now.
            u64 start = toMixFrames(m_loopStart.load());
            u64 end = toMixFrames(static_cast<u64>(m_loopStart.load()) + m_loopLength.load());
            m_playPosition.store(static_cast<u32>(start));
            // Counted in mix frames, the unit consume subtracts.
            m_playLeft = static_cast<u32>(end - start);
        }
    }
    const i16* out = nullptr;
    if (m_decodeRing == nullptr) {
        // The decoder is set to the play position at every read, so a seek or a loop wrap only has
        // to change that position.
        u32 p = position();
        if (seekDecoder(p) == kAudioOk) {
            m_decodePosition.store(p);
        }
        out = readDirect(frames, count);
    } else {
        // Asked for before the ring is looked at, but not waited for: this read delivers only what
        // is already decoded.
        requestRefill();
        u32 bytes = 0;
        // The frames stay in the ring until consume releases them, so the returned pointer holds
        // until then.
        u8* region = m_decodeRing->acquireRead(&bytes);
        if (region != nullptr && bytes != 0) {
            out = reinterpret_cast<const i16*>(region);
            *count = std::min(bytes / m_bpf, frames);
        }
    }
    if (looping) {
        // Stops at the loop end: with 512 frames asked and 100 left, 100 are returned and the wrap
        // comes before the next ones.
        MutexLock lock(m_mutex);
        *count = std::min(*count, m_playLeft);
    }
    return *count != 0 ? out : nullptr;
}

void DecodingStreamSource::consume(u32 frames) {
    onConsumed(frames);
    if (m_decodeRing != nullptr && frames != 0) {
        m_decodeRing->releaseRead(frames * m_bpf);
    }
    // Counts the frames the mixer used, which may be fewer than read offered.
    m_playPosition.fetch_add(frames);
    if (m_looping.load() && frames != 0) {
        MutexLock lock(m_mutex);
        m_playLeft -= std::min(frames, m_playLeft);
        if (m_playLeft == 0) {
            // Only the position jumps back. With a decode ring, the frames that follow already
            // come from the loop start, because decodeLooping wrapped the decoder when it filled
            // them.
            u64 start = toMixFrames(m_loopStart.load());
            u64 end = toMixFrames(static_cast<u64>(m_loopStart.load()) + m_loopLength.load());
            m_playLeft = static_cast<u32>(end - start);
            m_playPosition.store(static_cast<u32>(start));
        }
    }
}

u32 DecodingStreamSource::getStreamState() {
    // Nothing is buffered in this case, so the play position alone tells the end.
    if (m_decodeRing == nullptr) {
        return position() >= m_info.frameCount ? kAudioEndOfStream : kAudioOk;
    }
    if (m_decodeRing->readAvailable() != 0) {
        return kAudioOk;
    }
    // The order of these tests matters: an empty decode ring means the end only when the decoder
    // is done and the input ring is empty too.
    if (m_decodePosition.load() < m_info.frameCount) {
        return kAudioStarved;
    }
    if (m_inputRing == nullptr || m_inputRing->readAvailable() == 0) {
        return kAudioEndOfStream;
    }
    return kAudioDecoderOpen;
}

u32 DecodingStreamSource::prefill(bool synchronous) {
    // No ring, a closed source or a fill already under way all answer kAudioOk, as there is
    // nothing to start.
    if (m_decodeRing == nullptr || !m_open.load() || !takeRefill()) {
        return kAudioOk;
    }
    if (synchronous) {
        m_decodeRing->reset();
        // fill gives back the flag taken above; for the posted job below, the flag stays taken
        // until that job is done.
        return fill(1, 0);
    }
    m_context->postJob(true, 1, this);
    return kAudioOk;
}

// Fills

u32 DecodingStreamSource::decodeLooping(u8* dst, u32 frames, u32* delivered) {
    // Decodes up to frames, wrapping the decoder at the loop end.
    *delivered = 0;
    u32 r = kAudioOk;
    while (*delivered < frames && m_open.load()) {
        u32 left;
        {
            MutexLock lock(m_mutex);
            left = m_decodeLeft;
        }
        // The wrap is put off until more frames are wanted, so a fill that ends exactly at the
        // loop end leaves the decoder there.
        if (left == 0) {
            u32 start = m_loopStart.load();
            if (seekDecoder(start) == kAudioOk) {
                m_decodePosition.store(start);
            }
            MutexLock lock(m_mutex);
            m_decodeLeft = m_loopLength.load();
            // A loop of length 0 would otherwise spin here for ever.
            if (m_decodeLeft == 0) {
                break;
            }
            continue;
        }
        // With 100 frames wanted and 30 left in the region, 30 are decoded, the decoder wraps, and
        // 70 follow from the loop start.
        u32 n = std::min(frames - *delivered, left);
        u32 got = 0;
        r = decode(n, dst + static_cast<u64>(*delivered) * m_bpf, &got);
        got = std::min(got, n);
        {
            MutexLock lock(m_mutex);
            m_decodeLeft -= std::min(got, m_decodeLeft);
        }
        m_decodePosition.fetch_add(got);
        *delivered += got;
        // A decoder that delivers nothing ends the pass, or this loop would not finish.
        if (got == 0 || (r != kAudioOk && r != kAudioEndOfStream)) {
            break;
        }
        if (r == kAudioEndOfStream) {
            // The file ended before the loop end: wrap there.
            MutexLock lock(m_mutex);
            m_decodeLeft = 0;
        }
    }
    return r;
}

u32 DecodingStreamSource::fillDirect(u32 unlimited) {
    // At least one frame, even where a frame is larger than the refill chunk.
    u32 chunk = std::max(getRefillChunkBytes() / m_bpf, 1u);
    u32 r = kAudioOk;
    if (!m_looping.load()) {
        // Shared by both passes: a chunk of 1024 frames allows 5120, so a first region of 4000
        // leaves 1120 for the second. With unlimited set it may wrap below 0, but it is then not
        // consulted.
        u64 budget = 5ull * chunk;
        for (int pass = 0; pass < 2 && m_open.load(); ++pass) {
            u32 bytes = 0;
            u8* region = m_decodeRing->acquireWrite(&bytes);
            u32 frames = bytes / m_bpf;
            if (unlimited == 0) {
                frames = static_cast<u32>(std::min<u64>(frames, budget));
            }
            if (region == nullptr || frames == 0) {
                break;
            }
            u32 got = 0;
            r = decode(frames, region, &got);
            got = std::min(got, frames);
            m_decodePosition.fetch_add(got);
            // Ring and position advance by the frames decoded, not by those asked for, so a short
            // decode leaves no gap.
            m_decodeRing->commitWrite(got * m_bpf);
            budget -= got;
            if (r != kAudioOk) {
                break;
            }
        }
        return r;
    }
    u32 bytes = 0;
    u8* region = m_decodeRing->acquireWrite(&bytes);
    u32 frames = bytes / m_bpf;
    if (unlimited == 0) {
        frames = std::min(frames, chunk);
    }
    if (region == nullptr || frames == 0) {
        return kAudioOk;
    }
    u32 got = 0;
    // decodeLooping moves m_decodePosition itself, so nothing is added to it here, unlike in the
    // plain branch above.
    r = decodeLooping(region, frames, &got);
    m_decodeRing->commitWrite(got * m_bpf);
    return r;
}

u32 DecodingStreamSource::fillResampling(u32 unlimited) {
    u32 chunk = std::max(getRefillChunkBytes() / m_bpf, 1u);
    u32 outBytes = 0;
    u8* out = m_decodeRing->acquireWrite(&outBytes);
    u32 frames = outBytes / m_bpf;
    if (unlimited == 0) {
        // Limits the output to what one chunk of input yields: 1024 frames at ratio 0.5 make 2048.
        frames = std::min(frames, static_cast<u32>(static_cast<f32>(chunk) / m_info.rateRatio));
    }
    if (out == nullptr || frames == 0) {
        return kAudioOk;
    }
    u32 r = kAudioOk;
    u32 produced = 0;
    bool ended = false;
    while (produced < frames && m_open.load()) {
        // Top up the input ring at the file's rate.
        while (!ended) {
            u32 inBytes = 0;
            u8* in = m_inputRing->acquireWrite(&inBytes);
            u32 room = inBytes / m_bpf;
            if (in == nullptr || room == 0) {
                break;
            }
            u32 got = 0;
            if (m_looping.load()) {
                r = decodeLooping(in, room, &got);
            } else {
                r = decode(room, in, &got);
                got = std::min(got, room);
                // Added only in this branch, because decodeLooping has already counted its own
                // frames.
                m_decodePosition.fetch_add(got);
            }
            m_inputRing->commitWrite(got * m_bpf);
            if (r != kAudioOk || got == 0) {
                // Ends decoding for this fill only; what the input ring still holds is converted
                // below.
                ended = true;
            }
        }
        u32 inBytes = 0;
        const u8* in = m_inputRing->acquireRead(&inBytes);
        u32 n = inBytes / m_bpf;
        if (in == nullptr || n == 0) {
            break;
        }
        u32 consumed = 0;
        u32 made = m_resampler.run(reinterpret_cast<const i16*>(in), n,
                                   reinterpret_cast<i16*>(out + static_cast<u64>(produced) * m_bpf), frames - produced,
                                   &consumed);
        // Only the frames the resampler is finished with are released; the rest are offered again
        // in the next pass.
        m_inputRing->releaseRead(consumed * m_bpf);
        produced += made;
        if (made == 0 && consumed == 0) {
            break;
        }
        // A pass that used input without making output is repeated only while more input may come.
        if (ended && made == 0) {
            break;
        }
    }
    // Committed once, so the reader sees the frames of all passes together.
    m_decodeRing->commitWrite(produced * m_bpf);
    return r;
}

u32 DecodingStreamSource::fill(u32 reset, u32 unlimited) {
    u32 r = kAudioOk;
    if (m_open.load() && m_decodeRing != nullptr && m_bpf != 0) {
        if (reset == 1) {
            u32 one = 1;
            // Takes over a waiting seek, after which applySeek finds nothing to do. Without one,
            // the decoder is set back to where decoding had got to.
            u32 at = m_seekPending.compare_exchange_strong(one, 0) ? m_seekTarget.load() : m_decodePosition.load();
            if (seekDecoder(at) == kAudioOk) {
                m_decodePosition.store(at);
            }
            m_decodeRing->reset();
            if (m_inputRing != nullptr) {
                m_inputRing->reset();
                m_resampler.reset(m_info.rateRatio, m_info.channels);
            }
            recomputeLoopCounters();
        }
        r = m_inputRing != nullptr ? fillResampling(unlimited) : fillDirect(unlimited);
    }
    // Given back on every path, also when the source was closed meanwhile, since close waits for
    // it. Whoever calls fill must have taken the flag.
    releaseRefill();
    return r;
}

} // namespace kelvo
