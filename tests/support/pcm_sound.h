#pragma once
// Test doubles for the audio engine until sound files and voices exist: an
// in-memory 16-bit PCM sound whose stream sources read it in place (put into
// a sound slot with installPcmSound), and a voice that records what the
// mixer gives it (put into a voice slot with installVoiceForTest).

#include "engine/audio/audio_engine.h"

#include <atomic>
#include <memory>
#include <vector>

namespace kelvo::test {

struct PcmSound {
    std::vector<i16> samples; // interleaved
    u32 channels = 1;
    f32 rate = 48000.0f;

    u32 frames() const { return channels != 0 ? static_cast<u32>(samples.size() / channels) : 0; }
};

// Shared by every source of one sound: what the test changes and counts.
struct PcmControl {
    std::atomic<bool> starved{false};     // reads give nothing, state 18
    std::atomic<u32> readDelayUs{0};      // each read takes this long
    std::atomic<u32> prefills{0};
    std::atomic<u32> seeks{0};
    std::atomic<u32> sources{0};          // made
    std::atomic<u32> closed{0};
};

// A sine of amplitude at hz, frames long, with channels identical channels.
PcmSound sineSound(f32 hz, f32 rate, u32 frames, i16 amplitude, u32 channels = 1);
// Every sample the same value.
PcmSound constantSound(i16 value, u32 frames, u32 channels = 1, f32 rate = 48000.0f);

class PcmSource : public AudioStreamSource {
public:
    PcmSource(std::shared_ptr<const PcmSound> sound, std::shared_ptr<PcmControl> control);
    ~PcmSource() override;

    void close() override;
    const i16* read(u32 frames, u32* count) override;
    void consume(u32 frames) override;
    u32 getStreamState() override;
    u32 prefill(bool synchronous) override;
    u32 seek(u32 frame) override;
    u32 seekDecoder(u32 frame) override;
    u32 setLooping(bool looping) override;
    bool isLooping() const override { return m_looping.load(); }
    u32 setLoopRegion(u32 start, u32 length) override;
    u32 getLoopStart() const override { return m_loopStart.load(); }
    u32 getLoopLength() const override { return m_loopLength.load(); }
    u32 position() const override { return m_position.load(); }
    u32 getFrameCount() const override { return m_sound->frames(); }
    f32 getSampleRate() const override { return m_sound->rate; }

private:
    std::shared_ptr<const PcmSound> m_sound;
    std::shared_ptr<PcmControl> m_control;
    std::atomic<u32> m_position{0};
    std::atomic<bool> m_looping{false};
    std::atomic<u32> m_loopStart{0};
    std::atomic<u32> m_loopLength{0};
    bool m_closed = false;
};

// Puts the sound into the engine's first free sound slot (format 1, or 6
// for four channels, unless formatCode says otherwise); its handle, 0 when full.
u32 installPcmSound(AudioEngine& engine, std::shared_ptr<const PcmSound> sound,
                    std::shared_ptr<PcmControl> control = nullptr, u32 formatCode = 0);

// A live voice of a type whose input buffer holds frames of the bus layout
// the kernels write for it; it counts blocks and adds nothing to the bus
// unless passThrough (16-bit stereo input added into the bus as it is).
class VoiceDouble : public AudioVoice {
public:
    VoiceDouble(u32 type, u32 frames, bool passThrough = false);

    bool isLive() const override { return m_live.load(); }
    u32 type() const override { return m_type; }
    void release() override { m_live.store(false); }
    void beginBlock(u32 frames) override;
    void* inputBuffer() override { return m_input.data(); }
    void processEffects(u32 frames) override;
    void mixOutput(i16* bus, u32 frames) override;

    const std::vector<u8>& input() const { return m_input; }
    std::atomic<u32> blocks{0};
    std::atomic<u32> processed{0};

private:
    u32 m_type;
    bool m_passThrough;
    std::atomic<bool> m_live{true};
    std::vector<u8> m_input;
};

} // namespace kelvo::test
