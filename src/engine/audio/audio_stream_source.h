#pragma once
// What a playback channel needs of the stream of 16-bit frames at the mix
// rate that it plays: one source per channel, owned by it. read, consume and
// getStreamState run on the mixer's thread, the rest on the interface thread.

#include "engine/audio/audio_context.h"

namespace kelvo {

class AudioStreamSource {
public:
    virtual ~AudioStreamSource() = default;

    // Stops decoding and frees everything; the source delivers nothing after.
    virtual void close() = 0;

    // Frames ready for the mixer, interleaved with the sound's channel count;
    // *count frames (0 when none).
    virtual const i16* read(u32 frames, u32* count) = 0;
    // The mixer used this many of the frames read.
    virtual void consume(u32 frames) = 0;
    // 0 frames ready, 18 starved (more to come), 19 end of stream, 23 frames
    // still waiting in the resampler.
    virtual u32 getStreamState() = 0;

    // Fills ahead, on the caller when synchronous; a code (7 never: the
    // channel checks its own state first).
    virtual u32 prefill(bool synchronous) = 0;
    // 5 when frame >= the frame count.
    virtual u32 seek(u32 frame) = 0;
    // Positions the decoder at a frame of the played range.
    virtual u32 seekDecoder(u32 frame) = 0;

    virtual u32 setLooping(bool looping) = 0;
    virtual bool isLooping() const = 0;
    // 5 when the region does not fit the sound; length 0 loops to the end.
    virtual u32 setLoopRegion(u32 start, u32 length) = 0;
    virtual u32 getLoopStart() const = 0;
    virtual u32 getLoopLength() const = 0;

    // The play position in file frames.
    virtual u32 position() const = 0;
    virtual u32 getFrameCount() const = 0;
    virtual f32 getSampleRate() const = 0;
};

} // namespace kelvo
