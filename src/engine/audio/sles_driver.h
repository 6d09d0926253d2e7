#pragma once
// The sound output driver: a ring of N 16-bit stereo buffers that its own
// thread "KL_SLES_DRIVER" fills by calling the render callback (the mixer),
// handed to the platform's simple buffer queue as it drains. It also answers
// the output latency.
//
// Threads: the owner (open, start, stop, pause, resume), the driver thread
// (filling) and the buffer queue's callback thread (queueing). filled and
// ready cross between the last two atomically; the mutex and condition
// variable let the driver thread sleep while the ring is full.

#include "engine/core/thread.h"
#include "engine/core/types.h"

#include "platform/linux/opensles.h"

#include <atomic>
#include <cstddef>

namespace kelvo {

// The output format as the engine passes it: {rate, rate, 1, 2, frames,
// frames, 1}. The driver uses outputRate, channels and framesPerBuffer.
struct AudioOutputFormat {
    f32 sampleRate = 48000.0f;
    f32 outputRate = 48000.0f;
    u32 reserved0 = 2;
    u32 channels = 2;
    u32 frames = 0;
    u32 framesPerBuffer = 0;
    u32 reserved1 = 1;
};

// (user, 16-bit interleaved buffer, frames): fills the buffer.
using AudioRenderCallback = void (*)(void* user, void* buffer, u32 frames);

class SlesDriver {
public:
    SlesDriver();
    // Stops when running and closes when open.
    virtual ~SlesDriver();
    SlesDriver(const SlesDriver&) = delete;
    SlesDriver& operator=(const SlesDriver&) = delete;

    // 0; called before open.
    u32 setRenderCallback(AudioRenderCallback callback, void* user);

    // 0 (also when already open); 3 a platform failure or an unsupported
    // rate; 4 an allocation failure. Buffers: 6 with low latency, else
    // target latency × rate / frames (0.2 s on "HTC One"/"m7", else 0.125 s),
    // never below 6.
    virtual u32 open(const AudioOutputFormat& format);
    virtual void close();
    virtual AudioOutputFormat getDefaultFormat() const;
    // 0 (also when running); 5 not open; 3 a platform failure; 2 no thread.
    virtual u32 start();
    // 0 (also when not running); 5 not open; 3 the play state could not be
    // set (running is cleared and the thread joined all the same).
    virtual u32 stop();
    virtual bool isStopped() const;
    virtual f32 getLatency() const { return m_latency; }
    // A stop remembered as paused, and the start that undoes it; true.
    virtual bool pause();
    virtual bool resume();

    // Waits at most timeoutMs for the thread to have all N buffers filled
    // (story pacing waits so that every block is mixed while the scripts
    // stand still). False on time-out or when not running.
    bool waitUntilFull(u32 timeoutMs);

    // Tests: the allocator open uses (calloc when null).
    using Allocator = void* (*)(size_t count, size_t size);
    static void setAllocatorForTest(Allocator allocator);

    u32 bufferCount() const { return m_count; }
    u32 framesPerBuffer() const { return m_frames; }
    u32 filledCount() const { return m_filled.load(); }
    u32 readyCount() const { return m_ready.load(); }
    i32 queuedCount() const { return m_queued.load(); }
    // Ring buffers among the queued ones (the rest is silence).
    u32 queuedRingCount() const;
    bool isOpen() const { return m_opened != 0; }
    bool isRunning() const { return m_running.load() != 0; }
    bool isPaused() const { return m_paused != 0; }
    const i16* ring() const { return m_ring; }

private:
    static void queueCallback(SLAndroidSimpleBufferQueueItf queue, void* context);
    u64 threadBody();
    void fillBuffers();
    void enqueueBuffers();
    void onBufferDone();

    AudioRenderCallback m_callback = nullptr;
    void* m_user = nullptr;
    AudioOutputFormat m_format{};
    u8 m_paused = 0;
    SLObjectItf m_engineObject = nullptr;
    SLEngineItf m_engine = nullptr;
    SLObjectItf m_playerObject = nullptr;
    SLPlayItf m_play = nullptr;
    SLObjectItf m_outputMix = nullptr;
    SLAndroidConfigurationItf m_configuration = nullptr;
    SLAndroidSimpleBufferQueueItf m_queue = nullptr;
    u8 m_opened = 0;
    std::atomic<u8> m_running{0};
    f32 m_latency = 0.0f;
    u32 m_count = 0;
    u32 m_frames = 0;
    u32 m_samples = 0;
    u32 m_bytes = 0;
    i16* m_ring = nullptr;
    u32 m_enqueueIndex = 0;
    std::atomic<i32> m_queued{0};
    u32 m_fillIndex = 0;
    std::atomic<u32> m_filled{0};
    std::atomic<u32> m_ready{0};
    i16* m_silence = nullptr;
    // What each queued buffer is (1 ring, 0 silence), in queue order, so that
    // a finished silence buffer is never counted as a ring buffer.
    u8* m_kinds = nullptr;
    u32 m_kindHead = 0;
    std::atomic<u32> m_ringQueued{0};
    Thread* m_thread = nullptr;
    Mutex m_mutex;
    CondVar m_cond;
};

} // namespace kelvo
