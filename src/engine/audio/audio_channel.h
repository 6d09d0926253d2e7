#pragma once
// A playback channel: one playing instance of a loaded sound, with its
// stream source, volume and pan ramps, play state, quantised start in step
// with another channel, and the mixing kernel that adds its frames into the
// output bus or a voice's input.
//
// render runs on the output driver's thread; everything else on the
// interface thread. The render state (0 free, 1 bound and idle, 2 being
// rendered) under the channel's mutex is the handshake: release and setVoice
// wait until no render runs. Ramp requests, kernel changes and the play
// state cross through atomics.

#include "engine/audio/audio_context.h"
#include "engine/audio/audio_stream_source.h"
#include "engine/core/string.h"
#include "engine/core/thread.h"

#include <atomic>

namespace kelvo {

class SoundAsset;

// Per-block values the kernels evaluate per frame i: gain
// min(volume + i × volumeStep, 1), pan pan + i × panStep.
struct MixKernelArgs {
    f32 volume = 1.0f;
    f32 volumeStep = 0.0f;
    f32 pan = 0.5f;
    f32 panStep = 0.0f;
    const f32* panTable = nullptr;
};

// (frames, input, produced, output, args): adds frames into output and sets
// *produced = frames.
using MixKernel = void (*)(u32 frames, const i16* input, u32* produced, void* output, const MixKernelArgs* args);

// The six kernels. 16-bit results saturate to [-32767, 32767]; pans are
// clamped to [0, 1] (NaN to 0) before they index the table.
void mixMonoPan(u32 frames, const i16* input, u32* produced, void* output, const MixKernelArgs* args);
void mixStereoPan(u32 frames, const i16* input, u32* produced, void* output, const MixKernelArgs* args);
void mixFourFold(u32 frames, const i16* input, u32* produced, void* output, const MixKernelArgs* args);
void mixFourAdd(u32 frames, const i16* input, u32* produced, void* output, const MixKernelArgs* args);
void mixMonoToFloat(u32 frames, const i16* input, u32* produced, void* output, const MixKernelArgs* args);
void mixStereoToFloat(u32 frames, const i16* input, u32* produced, void* output, const MixKernelArgs* args);

class AudioChannel {
public:
    AudioChannel() = default;
    ~AudioChannel();
    AudioChannel(const AudioChannel&) = delete;
    AudioChannel& operator=(const AudioChannel&) = delete;

    void init(AudioContext* context);

    // 2 when the sound is not ready; 6 when its channel count has no kernel;
    // else binds a new source positioned at frame 0 (render state 1), 0.
    u32 bindSound(u32 handle, SoundAsset* sound, u32 region);
    // Waits for a running render, then frees the channel.
    void release();
    // 7 without a handle. 0 stops (releasing with the release flag, else
    // rewinding and, with auto-prefill, prefilling); 3 starts in step unless
    // already playing or starting; 1 and 2 are stored.
    u32 setPlayState(u32 state);
    // 7 unless stopped.
    u32 prefill(bool synchronous);
    u32 setReleaseWhenStopped(bool release);
    u32 seek(u32 frame);
    // frames 0 while not playing sets at once; otherwise a ramp over frames
    // (rounded up to whole mix blocks) at the next block.
    void setVolume(u32 frames, f32 value);
    void setPan(u32 frames, f32 value);
    // 21 when set; 10 for offset > frame count or period 0.
    u32 setQuantization(i32 offset, u32 period);
    // 22 for itself, 7 unless both have a grid.
    u32 syncTo(AudioChannel* other, f32 scale);
    u32 setLooping(bool looping);
    bool isLooping() const;
    // 5 when end > frame count or end < start.
    u32 setLoopRegion(u32 start, u32 end);
    void getLoopRegion(u32* start, u32* length) const;
    // Chooses the kernel for the voice (0 = the bus); waits for a running
    // render, adopted at the next block.
    void setVoice(u32 voice, u32 voiceType);
    bool acceptsVoiceType(u32 voiceType) const;

    // The driver thread's block: renders frames into output (stride bytes a frame).
    void render(u32 frames, u8* output);

    // Bound to a sound and not waiting to be released: what the engine's
    // operations act on. A channel whose stream ended with the release flag
    // is free at once for them; its slot is released when it is next taken.
    bool isBound() const { return m_soundHandle.load() != 0 && m_releasePending.load() == 0; }
    bool isReleasePending() const { return m_releasePending.load() != 0; }
    u32 handle() const { return m_handle.load(); }
    u32 soundHandle() const { return m_soundHandle.load(); }
    u32 voiceHandle() const { return m_voice.load(); }
    u32 playState() const { return m_playState.load(); }
    u32 renderState() const;
    f32 volume() const { return m_volumeCurrent.load(); }
    f32 pan() const { return m_panCurrent.load(); }
    u32 frameCount() const { return m_frameCount; }
    f32 sampleRate() const;
    u32 position() const;
    bool hasGrid() const { return m_gridSet.load() != 0; }
    i32 gridOffset() const { return m_gridOffset.load(); }
    u32 gridPeriod() const { return m_gridPeriod.load(); }
    u32 startDelay() const { return m_startDelay; }
    MixKernel kernel() const { return m_kernel; }
    MixKernel pendingKernel() const { return m_pendingKernel.load(); }
    String name() const { return m_name; }
    void setName(const String& name) { m_name = name; }

    // The frames before C (this, synced to other with scale) starts: the
    // next point of other's grid, shifted by this channel's offset.
    u64 syncDelay() const;

private:
    struct Ramp {
        std::atomic<f32>* current;
        f32* target;
        std::atomic<f32>* requested;
        f32* step;
        u32* left;
        std::atomic<u32>* requestedFrames;
        std::atomic<u32>* pending;
    };
    void setRamp(const Ramp& ramp, u32 frames, f32 value);
    void takeRamp(const Ramp& ramp);
    void advanceRamp(const Ramp& ramp, u32 done);
    Ramp volumeRamp();
    Ramp panRamp();
    // Frees the channel's fields; the caller is the renderer or waited for it.
    void clear();

    AudioContext* m_context = nullptr;
    std::atomic<u32> m_handle{0};
    std::atomic<u32> m_soundHandle{0};
    std::atomic<u32> m_voice{0};
    u32 m_renderState = 0;
    Mutex m_mutex;
    CondVar m_cond;
    AudioStreamSource* m_source = nullptr;
    u32 m_frameCount = 0;
    u32 m_channels = 0;
    u32 m_formatCode = 0;

    std::atomic<f32> m_volumeCurrent{1.0f};
    f32 m_volumeTarget = 1.0f;
    std::atomic<f32> m_volumeRequested{1.0f};
    f32 m_volumeStep = 0.0f;
    u32 m_volumeLeft = 0;
    std::atomic<u32> m_volumeRequestedFrames{0};
    std::atomic<u32> m_volumePending{0};

    std::atomic<f32> m_panCurrent{0.5f};
    f32 m_panTarget = 0.5f;
    std::atomic<f32> m_panRequested{0.5f};
    f32 m_panStep = 0.0f;
    u32 m_panLeft = 0;
    std::atomic<u32> m_panRequestedFrames{0};
    std::atomic<u32> m_panPending{0};

    std::atomic<u8> m_releaseWhenStopped{0};
    std::atomic<u8> m_releasePending{0};
    std::atomic<u32> m_playState{kAudioStopped};
    std::atomic<u8> m_gridSet{0};
    std::atomic<i32> m_gridOffset{0};
    std::atomic<u32> m_gridPeriod{0};
    std::atomic<AudioChannel*> m_synced{nullptr};
    std::atomic<f32> m_syncScale{1.0f};
    u32 m_startDelay = 0;

    MixKernel m_kernel = nullptr;
    u32 m_stride = 4;
    std::atomic<MixKernel> m_pendingKernel{nullptr};
    std::atomic<u32> m_pendingStride{4};
    MixKernel m_defaultKernel = nullptr;
    String m_name;
};

} // namespace kelvo
