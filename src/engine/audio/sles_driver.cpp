/*
 * Plays rendered audio through OpenSL ES by passing buffers round a ring. start() renders and
 * queues a first full ring; from then on the queue's callback reports finished buffers and queues
 * ready ones, while the driver thread renders into the freed slots. m_filled counts slots rendered
 * and not yet played, m_ready those of them not yet queued, and m_queued what the platform holds,
 * silence included. The order of calls is open(), start(), stop(), close(), and the thread must
 * have ended before the ring is freed.
 */
#include "engine/audio/sles_driver.h"

#include "engine/core/log.h"
#include "platform/android/device_caps.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kelvo {

namespace {

constexpr u32 kMinBuffers = 6;
constexpr u32 kRingKind = 1;
constexpr u32 kSilenceKind = 0;

// Shared by all drivers in the process, so repeated starts log the refusal once.
std::atomic<bool> s_priorityRefusalLogged{false};
SlesDriver::Allocator s_allocator = nullptr;

// close() releases this memory with std::free, so a replacement allocator must return blocks that
// free accepts. It must also zero them, because m_silence is never written after its allocation.
void* allocate(size_t count, size_t size) {
    return s_allocator != nullptr ? s_allocator(count, size) : std::calloc(count, size);
}

bool capEquals(DeviceCaps* caps, u32 index, const char* text) {
    if (caps == nullptr || !caps->has(index)) {
        return false;
    }
    String value = caps->getString(index, String());
    return std::strcmp(value.text(), text) == 0;
}

bool supportedRate(u32 rate) {
    static const u32 kRates[] = {8000, 11025, 22050, 24000, 32000, 44100, 48000, 96000};
    for (u32 r : kRates) {
        if (r == rate) {
            return true;
        }
    }
    return false;
}

} // namespace

SlesDriver::SlesDriver() {
    m_mutex.init();
    // The condition variable is bound to the mutex, so the mutex is made first and destroyed last.
    m_cond.init(&m_mutex);
}

SlesDriver::~SlesDriver() {
    if (m_opened != 0) {
        // Stopping first joins the driver thread, which would otherwise go on writing into the
        // ring that close() frees.
        if (m_running.load() != 0) {
            stop();
        }
        close();
    }
    m_cond.destroy();
    m_mutex.destroy();
}

void SlesDriver::setAllocatorForTest(Allocator allocator) { s_allocator = allocator; }

u32 SlesDriver::setRenderCallback(AudioRenderCallback callback, void* user) {
    m_callback = callback;
    m_user = user;
    return 0;
}

AudioOutputFormat SlesDriver::getDefaultFormat() const {
    AudioOutputFormat f;
    f.sampleRate = 48000.0f;
    f.outputRate = 48000.0f;
    f.reserved0 = 2;
    f.channels = 2;
    f.frames = 0;
    f.framesPerBuffer = 0;
    f.reserved1 = 1;
    return f;
}

u32 SlesDriver::open(const AudioOutputFormat& format) {
    // A second open() keeps the first format and ignores the new one.
    if (m_opened != 0) {
        return 0;
    }
    // Set before anything can fail, because close() returns at once when it is 0 and the error
    // paths below rely on it to clean up.
    m_opened = 1;
    m_format = format;

    DeviceCaps* caps = DeviceCaps::instance();
    bool lowLatency = caps != nullptr && caps->getBool(CAP_AUDIO_LOW_LATENCY, false);
    f32 target = capEquals(caps, CAP_ANDROID_BUILD_MODEL, "HTC One") && capEquals(caps, CAP_ANDROID_BUILD_DEVICE, "m7")
                     ? 0.2f
                     : 0.125f;
    u32 frames = format.framesPerBuffer;
    u32 channels = format.channels != 0 ? format.channels : 2;
    // The negated rate test also refuses NaN. The upper limits keep the sizes below within 32
    // bits: 2^20 frames of 8 channels take 2^24 bytes per buffer.
    if (frames == 0 || frames > (1u << 20) || channels > 8 || !(format.outputRate > 0.0f) ||
        format.outputRate > 1.0e6f) {
        logError("Sound output: unusable format (%u frames per buffer at %g Hz)", frames,
                 static_cast<double>(format.outputRate));
        close();
        return 3;
    }
    u32 count = kMinBuffers;
    if (!lowLatency) {
        // At 48000 Hz and 0.125 s, 256 frames per buffer give 23.4, so 23 buffers; 1024 frames
        // give 5.9, so the minimum of 6 stays.
        f32 n = target * format.outputRate / static_cast<f32>(frames);
        if (n >= static_cast<f32>(kMinBuffers)) {
            count = static_cast<u32>(n);
        }
    }
    m_count = count;
    m_frames = frames;
    m_samples = frames * channels;
    m_bytes = m_samples * 2;
    // Computed from the final count, not from the target: 23 buffers of 256 frames at 48000 Hz are
    // about 0.123 s.
    m_latency = static_cast<f32>(count) * static_cast<f32>(frames) / format.outputRate;

    m_silence = static_cast<i16*>(allocate(m_samples, 2));
    if (m_silence == nullptr) {
        close();
        return 4;
    }
    // An unchecked ring would be written by the first fill.
    m_ring = static_cast<i16*>(allocate(static_cast<size_t>(m_samples) * count, 2));
    m_kinds = static_cast<u8*>(allocate(count, 1));
    if (m_ring == nullptr || m_kinds == nullptr) {
        close();
        return 4;
    }

    // The platform's objects; every result is checked.
    bool ok = slCreateEngine(&m_engineObject, 0, nullptr, 0, nullptr, nullptr) == SL_RESULT_SUCCESS;
    ok = ok && (*m_engineObject)->Realize(m_engineObject, SL_BOOLEAN_FALSE) == SL_RESULT_SUCCESS;
    ok = ok && (*m_engineObject)->GetInterface(m_engineObject, SL_IID_ENGINE, &m_engine) == SL_RESULT_SUCCESS;
    ok = ok && (*m_engine)->CreateOutputMix(m_engine, &m_outputMix, 0, nullptr, nullptr) == SL_RESULT_SUCCESS;
    ok = ok && (*m_outputMix)->Realize(m_outputMix, SL_BOOLEAN_FALSE) == SL_RESULT_SUCCESS;
    if (!ok) {
        logError("Sound output: the output engine could not be made");
        close();
        return 3;
    }
    // The fraction is cut off before the check, so 44100.5 passes as 44100.
    u32 rate = static_cast<u32>(format.outputRate);
    if (!supportedRate(rate)) {
        logError("Sound output: the output rate %u Hz is not supported", rate);
        close();
        return 3;
    }
    // The queue gets as many places as the ring has buffers, the limit enqueueBuffers() keeps to.
    SLDataLocator_AndroidSimpleBufferQueue locator{SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE, count};
    // OpenSL ES takes the rate in millihertz, hence the factor 1000.
    SLDataFormat_PCM pcm{SL_DATAFORMAT_PCM, 2, rate * 1000, SL_PCMSAMPLEFORMAT_FIXED_16, SL_PCMSAMPLEFORMAT_FIXED_16,
                         SL_SPEAKER_FRONT_LEFT | SL_SPEAKER_FRONT_RIGHT, SL_BYTEORDER_LITTLEENDIAN};
    SLDataSource source{&locator, &pcm};
    SLDataLocator_OutputMix mixLocator{SL_DATALOCATOR_OUTPUTMIX, m_outputMix};
    SLDataSink sink{&mixLocator, nullptr};
    const SLInterfaceID ids[3] = {SL_IID_ANDROIDSIMPLEBUFFERQUEUE, SL_IID_VOLUME, SL_IID_ANDROIDCONFIGURATION};
    const SLboolean required[3] = {SL_BOOLEAN_TRUE, SL_BOOLEAN_TRUE, SL_BOOLEAN_TRUE};
    ok = (*m_engine)->CreateAudioPlayer(m_engine, &m_playerObject, &source, &sink, 3, ids, required) ==
         SL_RESULT_SUCCESS;
    ok = ok && (*m_playerObject)->GetInterface(m_playerObject, SL_IID_ANDROIDCONFIGURATION, &m_configuration) ==
                   SL_RESULT_SUCCESS;
    // The stream type has to be set between creating the player and realizing it; afterwards it no
    // longer takes effect.
    SLint32 streamType = SL_ANDROID_STREAM_MEDIA;
    ok = ok && (*m_configuration)->SetConfiguration(m_configuration, SL_ANDROID_KEY_STREAM_TYPE, &streamType,
                                                    sizeof streamType) == SL_RESULT_SUCCESS;
    ok = ok && (*m_playerObject)->Realize(m_playerObject, SL_BOOLEAN_FALSE) == SL_RESULT_SUCCESS;
    ok = ok && (*m_playerObject)->GetInterface(m_playerObject, SL_IID_PLAY, &m_play) == SL_RESULT_SUCCESS;
    ok = ok && (*m_playerObject)->GetInterface(m_playerObject, SL_IID_ANDROIDSIMPLEBUFFERQUEUE, &m_queue) ==
                   SL_RESULT_SUCCESS;
    // The callback receives this object as its context, so the player must be destroyed before the
    // driver is.
    ok = ok && (*m_queue)->RegisterCallback(m_queue, &SlesDriver::queueCallback, this) == SL_RESULT_SUCCESS;
    if (!ok) {
        logError("Sound output: the audio player could not be made");
        close();
        return 3;
    }
    return 0;
}

// Works on a partly opened driver too, since each object is tested and free accepts null. It does
// not end the driver thread, so a running driver needs stop() first. The player goes before the
// mix it plays into and before the ring its queue reads.
void SlesDriver::close() {
    if (m_opened == 0) {
        return;
    }
    m_opened = 0;
    if (m_playerObject != nullptr) {
        (*m_playerObject)->Destroy(m_playerObject);
        m_playerObject = nullptr;
        m_play = nullptr;
        m_queue = nullptr;
        m_configuration = nullptr;
    }
    if (m_outputMix != nullptr) {
        (*m_outputMix)->Destroy(m_outputMix);
        m_outputMix = nullptr;
    }
    if (m_engineObject != nullptr) {
        (*m_engineObject)->Destroy(m_engineObject);
        m_engineObject = nullptr;
        m_engine = nullptr;
    }
    std::free(m_silence);
    m_silence = nullptr;
    std::free(m_ring);
    m_ring = nullptr;
    std::free(m_kinds);
    m_kinds = nullptr;
}

// Runs in start() before the thread exists and on the driver thread afterwards, so m_fillIndex has
// one user at a time and needs no atomic.
void SlesDriver::fillBuffers() {
    while (m_filled.load() < m_count) {
        u32 i = m_fillIndex;
        m_fillIndex = (i + 1) % m_count;
        // Without a callback the slot still counts as filled and plays what it already holds.
        if (m_callback != nullptr) {
            m_callback(m_user, m_ring + static_cast<size_t>(i) * m_samples, m_frames);
        }
        // Raised after the render call has returned, so the queueing side never sees a
        // half-written buffer.
        m_ready.fetch_add(1);
        m_filled.fetch_add(1);
    }
}

// Runs in start() before playback begins and then from the queue's callback, so the enqueue index
// and the kind list are not shared with the driver thread.
void SlesDriver::enqueueBuffers() {
    while (m_ready.load() >= 1 && m_queued.load() < static_cast<i32>(m_count)) {
        i16* buffer = m_ring + static_cast<size_t>(m_enqueueIndex) * m_samples;
        // On failure no counter has moved, so the next callback tries the same buffer again.
        if ((*m_queue)->Enqueue(m_queue, buffer, m_bytes) != SL_RESULT_SUCCESS) {
            break;
        }
        // The new entry goes behind those already queued: with 6 buffers, head 4 and 3 queued, it
        // lands in slot 1.
        m_kinds[(m_kindHead + static_cast<u32>(m_queued.load())) % m_count] = kRingKind;
        m_enqueueIndex = (m_enqueueIndex + 1) % m_count;
        m_queued.fetch_add(1);
        m_ringQueued.fetch_add(1);
        m_ready.fetch_sub(1);
    }
    // Never let the queue run dry, so its callback keeps coming.
    if (m_queued.load() == 0 && (*m_queue)->Enqueue(m_queue, m_silence, m_bytes) == SL_RESULT_SUCCESS) {
        m_kinds[m_kindHead] = kSilenceKind;
        m_queued.fetch_add(1);
    }
}

void SlesDriver::onBufferDone() {
    // Only a finished ring buffer frees a ring slot for the thread.
    u32 kind = kSilenceKind;
    // A callback that arrives with nothing counted is treated as silence, so the ring counts
    // cannot drop below zero.
    if (m_queued.load() > 0) {
        kind = m_kinds[m_kindHead];
        m_kindHead = (m_kindHead + 1) % m_count;
    }
    if (kind == kRingKind) {
        // The count changes under the mutex so that the driver thread cannot find the ring full,
        // miss this broadcast and then sleep.
        m_mutex.lock();
        m_filled.fetch_sub(1);
        m_ringQueued.fetch_sub(1);
        m_cond.broadcast();
        m_mutex.unlock();
    }
    if (m_queued.load() > 0) {
        m_queued.fetch_sub(1);
    }
    enqueueBuffers();
}

void SlesDriver::queueCallback(SLAndroidSimpleBufferQueueItf, void* context) {
    static_cast<SlesDriver*>(context)->onBufferDone();
}

u32 SlesDriver::queuedRingCount() const { return m_ringQueued.load(); }

u32 SlesDriver::start() {
    if (m_opened == 0) {
        return 5;
    }
    if (m_running.load() != 0) {
        return 0;
    }
    // Drops what an earlier run left in the queue; the counters below can restart from zero only
    // once it is empty.
    if ((*m_queue)->Clear(m_queue) != SL_RESULT_SUCCESS) {
        return 3;
    }
    m_ready.store(0);
    m_enqueueIndex = 0;
    m_queued.store(0);
    m_ringQueued.store(0);
    m_kindHead = 0;
    m_fillIndex = 0;
    m_filled.store(0);
    // Renders the whole ring on the caller's thread, so start() takes as long as that many render
    // calls. Playback then begins with a full queue.
    fillBuffers();
    enqueueBuffers();

    // Set before the thread starts, because threadBody() would otherwise leave its loop at once.
    m_running.store(1);
    m_thread = new Thread("KL_SLES_DRIVER", makeFunctor(this, &SlesDriver::threadBody));
    if (!m_thread->start()) {
        m_running.store(0);
        delete m_thread;
        m_thread = nullptr;
        logError("Sound output: the driver thread could not be started");
        return 2;
    }
    if ((*m_play)->SetPlayState(m_play, SL_PLAYSTATE_PLAYING) != SL_RESULT_SUCCESS) {
        // The thread is already running here, so stop() is needed to join it.
        stop();
        return 3;
    }
    return 0;
}

u64 SlesDriver::threadBody() {
    // On Linux a thread id given here changes that thread alone, not the whole process. A refusal
    // is not fatal.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -8) != 0) {
        if (!s_priorityRefusalLogged.exchange(true)) {
            logWarning("Sound output: the driver thread's priority could not be raised; running at the default");
        }
    }
    while (m_running.load() != 0) {
        fillBuffers();
        m_mutex.lock();
        m_cond.broadcast(); // a story-paced wait for the full ring
        // Tested again after each wake-up, since a wait may end without cause and stop() uses the
        // same signal to end the thread.
        while (m_running.load() != 0 && m_filled.load() == m_count) {
            m_cond.wait();
        }
        m_mutex.unlock();
    }
    return 0;
}

u32 SlesDriver::stop() {
    if (m_opened == 0) {
        return 5;
    }
    if (m_running.load() == 0) {
        return 0;
    }
    // The play state first: once set no callback runs; then the thread ends,
    // and only then is the ring zeroed (the thread may be writing it).
    bool stopped = (*m_play)->SetPlayState(m_play, SL_PLAYSTATE_STOPPED) == SL_RESULT_SUCCESS;
    m_mutex.lock();
    // Cleared under the mutex, so the thread cannot test it, miss the broadcast and sleep through
    // the join below.
    m_running.store(0);
    m_cond.broadcast();
    m_mutex.unlock();
    if (m_thread != nullptr) {
        // Waits for a render call in progress, so stop() must not be called from the render
        // callback on the driver thread.
        m_thread->join();
        delete m_thread;
        m_thread = nullptr;
    }
    if (!stopped) {
        // The queue may still be reading the ring: leave it as it is.
        logError("Sound output: the player could not be stopped");
        return 3;
    }
    std::memset(m_ring, 0, static_cast<size_t>(m_bytes) * m_count);
    return 0;
}

bool SlesDriver::isStopped() const { return m_opened == 0 || m_running.load() == 0; }

bool SlesDriver::pause() {
    // The flag is set just when something was running, so resume() does not start a driver that
    // was idle before the pause.
    if (m_running.load() != 0) {
        stop();
        m_paused = 1;
    }
    return true;
}

bool SlesDriver::resume() {
    if (m_paused != 0) {
        start();
        m_paused = 0;
    }
    return true;
}

bool SlesDriver::waitUntilFull(u32 timeoutMs) {
    // The deadline is fixed once, so early wake-ups do not lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    MutexLock lock(m_mutex);
    while (m_running.load() != 0 && m_filled.load() < m_count) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds(0)) {
            return false;
        }
        // Splits the remaining time into seconds and nanoseconds: 1500 ms become 1 and 500000000.
        u64 ns = static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
        m_cond.timedWait(static_cast<u32>(ns / 1000000000u), static_cast<u32>(ns % 1000000000u));
    }
    // The loop also ends when stop() clears the flag, and that case must return false.
    return m_running.load() != 0;
}

} // namespace kelvo
