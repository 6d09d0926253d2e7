#pragma once
// The shared machinery of the stream sources that decode a sound file or a
// block of memory: the raw byte access, the decode ring the mixer reads, the
// linear resampler from the file's rate to the mix rate, loops, deferred seeks
// and the refill protocol with the audio event queue. Decoders supply
// decode, readDirect and seekDecoder.
//
// Only the holder of the refill flag writes the decode ring or moves the
// decoder: the event-queue fill, a prefill, or the mixer applying a seek.

#include "engine/audio/audio_context.h"
#include "engine/audio/audio_stream_source.h"
#include "engine/core/ring_buffer.h"
#include "engine/core/thread.h"
#include "engine/filesystem/uri.h"

#include <atomic>

namespace kelvo {

class FileStream;

// One step of the linear resampler over 16-bit frames of up to 8 channels.
// The phase is the position of the next output relative to in[0]; below 0 it
// lies between the last frame kept from the previous input and in[0].
struct LinearResampler {
    static constexpr u32 kMaxChannels = 8;
    f32 step = 1.0f;
    f32 phase = -1.0f;
    f32 last[kMaxChannels] = {};
    u32 channels = 2;

    void reset(f32 ratio, u32 channelCount);
    // Writes at most limit frames to out from n input frames; *consumed input
    // frames may be dropped. Never reads, keeps or consumes past the input.
    u32 run(const i16* in, u32 n, i16* out, u32 limit, u32* consumed);

private:
    template <u32 C>
    u32 interpolate(const i16* in, u32 n, i16* out, u32 limit, u32 produced);
};

class DecodingStreamSource : public AudioStreamSource {
public:
    explicit DecodingStreamSource(AudioContext* context);
    ~DecodingStreamSource() override;

    // 6 for an address that is not a file, 16 when the file does not open,
    // 3 when the rings cannot be made; the decoder's own set-up follows.
    virtual u32 openFile(const AudioFileInfo& info, const Uri& uri);
    virtual u32 openMemory(const AudioFileInfo& info, const u8* data, u32 size);
    void close() override;

    const i16* read(u32 frames, u32* count) override;
    void consume(u32 frames) override;
    u32 getStreamState() override;
    u32 prefill(bool synchronous) override;
    u32 seek(u32 frame) override;
    u32 setLooping(bool looping) override;
    bool isLooping() const override { return m_looping.load(); }
    u32 setLoopRegion(u32 start, u32 length) override;
    u32 getLoopStart() const override { return m_loopStart.load(); }
    u32 getLoopLength() const override { return m_loopLength.load(); }
    u32 position() const override;
    u32 getFrameCount() const override { return m_info.frameCount; }
    f32 getSampleRate() const override { return m_info.sampleRate; }
    AudioFileInfo getInfo() const { return m_info; }

    // The decoder's side.
    virtual const i16* readDirect(u32 frames, u32* count) = 0;
    virtual void onConsumed(u32) {}
    virtual u32 getDecodeStepBytes() const = 0;
    virtual u32 getRefillChunkBytes() const = 0;
    // Up to frames into destination: 0, 17 decoder error, 18 nothing yet, 19
    // end of the played range.
    virtual u32 decode(u32 frames, u8* destination, u32* framesOut) = 0;

    // Runs a fill (on the event queue or the caller) and releases the refill
    // flag; the code of its last decode.
    u32 fill(u32 reset, u32 unlimited);
    // The holder gives the flag back (a cancelled or refused job's too).
    void releaseRefill();

    // Raw bytes of the file or the memory block.
    bool streamSeek(i64 offset, u32 whence);
    u32 streamTell() const { return m_memoryOffset; }
    u32 streamRead(void* destination, u32 bytes);
    const u8* streamView(u32* bytes) const;
    u64 streamSize() const;

    bool isOpen() const { return m_open.load(); }
    bool hasDecodeRing() const { return m_decodeRing != nullptr; }
    bool isResampling() const { return m_inputRing != nullptr; }
    // The file's address; empty over memory.
    const Uri& uri() const { return m_uri; }

protected:
    AudioContext* m_context;
    AudioFileInfo m_info{};
    u32 m_bpf = 0;

private:
    u32 openRings(u32 inputBytes);
    bool takeRefill();
    void requestRefill();
    void applySeek();
    void recomputeLoopCounters();
    u64 toMixFrames(u64 fileFrames) const;
    u32 fillDirect(u32 unlimited);
    u32 fillResampling(u32 unlimited);
    u32 decodeLooping(u8* dst, u32 frames, u32* delivered);

    Uri m_uri;
    FileStream* m_file = nullptr;
    const u8* m_memory = nullptr;
    u32 m_memorySize = 0;
    u32 m_memoryOffset = 0;

    StreamRingBuffer* m_decodeRing = nullptr;
    StreamRingBuffer* m_inputRing = nullptr;
    LinearResampler m_resampler;
    u32 m_lowWater = 0;

    std::atomic<u32> m_loopStart{0};
    std::atomic<u32> m_loopLength{0};
    u32 m_playLeft = 0;   // mix-rate frames to the loop end
    u32 m_decodeLeft = 0; // file frames to the loop end
    std::atomic<bool> m_looping{false};
    std::atomic<bool> m_open{false};

    std::atomic<u32> m_playPosition{0};   // mix-rate frames
    std::atomic<u32> m_decodePosition{0}; // file frames
    std::atomic<u32> m_seekTarget{0};
    std::atomic<u32> m_seekPending{0};
    std::atomic<u32> m_refill{0};
    Mutex m_mutex; // play position writes and the loop counters
};

} // namespace kelvo
