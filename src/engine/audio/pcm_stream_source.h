#pragma once
// 16-bit PCM straight from a WAV file's "data" chunk or from a sound decoded
// into memory; no conversion.

#include "engine/audio/decoding_stream_source.h"

namespace kelvo {

class PcmStreamSource : public DecodingStreamSource {
public:
    explicit PcmStreamSource(AudioContext* context) : DecodingStreamSource(context) {}
    ~PcmStreamSource() override { close(); }

    const i16* readDirect(u32 frames, u32* count) override;
    u32 seekDecoder(u32 frame) override;
    u32 getDecodeStepBytes() const override { return 64 * m_bpf; }
    u32 getRefillChunkBytes() const override { return 1024 * m_bpf; }
    u32 decode(u32 frames, u8* destination, u32* framesOut) override;

private:
    u32 m_frame = 0; // the decoder's frame within the played range
};

} // namespace kelvo
