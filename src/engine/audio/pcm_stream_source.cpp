#include "engine/audio/pcm_stream_source.h"

#include <algorithm>

namespace kelvo {

const i16* PcmStreamSource::readDirect(u32 frames, u32* count) {
    u32 bytes = 0;
    const u8* view = streamView(&bytes);
    u64 end = static_cast<u64>(m_info.startFrame) + m_info.frameCount;
    u32 left = end > m_frame ? static_cast<u32>(end - m_frame) : 0;
    *count = m_bpf != 0 ? std::min({bytes / m_bpf, frames, left}) : 0;
    // A block of memory we never read past; 16-bit samples of a decoded sound
    // start at an even, frame-aligned offset.
    return *count != 0 ? reinterpret_cast<const i16*>(view) : nullptr;
}

u32 PcmStreamSource::seekDecoder(u32 frame) {
    u64 end = static_cast<u64>(m_info.startFrame) + m_info.frameCount;
    if (static_cast<u64>(frame) + m_info.startFrame >= end && !(frame == 0 && m_info.frameCount == 0)) {
        return kAudioOutOfRange;
    }
    u64 offset = m_info.dataOffset + (static_cast<u64>(frame) + m_info.startFrame) * m_bpf;
    if (!streamSeek(static_cast<i64>(offset), 0)) {
        return kAudioDecoderOpen;
    }
    m_frame = frame + m_info.startFrame;
    return kAudioOk;
}

u32 PcmStreamSource::decode(u32 frames, u8* destination, u32* framesOut) {
    *framesOut = 0;
    u64 end = static_cast<u64>(m_info.startFrame) + m_info.frameCount;
    u32 left = end > m_frame ? static_cast<u32>(end - m_frame) : 0;
    u32 n = std::min(frames, left);
    u32 got = n != 0 ? streamRead(destination, n * m_bpf) : 0;
    *framesOut = got / m_bpf;
    m_frame += *framesOut;
    if (got < frames * m_bpf) {
        // The end of "data" (or of what the file holds for now).
        return *framesOut == 0 && n != 0 ? kAudioStarved : kAudioEndOfStream;
    }
    return kAudioOk;
}

} // namespace kelvo
