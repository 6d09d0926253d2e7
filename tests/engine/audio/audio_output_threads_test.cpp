// The output driver over the sound-output layer: its buffer counts and
// latency, what it asks of the layer, its thread and the buffer-queue
// handshake, stop and pause; the real-time and story pacing with their WAV
// and memory sinks; the audio service's start and stop; channels released
// and changed while the mixer renders.

#include "engine/audio/audio_device.h"
#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_manager.h"
#include "engine/audio/sles_driver.h"
#include "engine/core/engine_core.h"
#include "engine/resource/audio_resource.h"
#include "platform/android/device_caps.h"
#include "support/audio_layer.h"
#include "support/pcm_sound.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kelvo;
using namespace kelvo::test;

namespace {

// Names of this process's threads.
std::vector<std::string> threadNames() {
    // Linux keeps one directory per thread under /proc/self/task, each with a comm file holding
    // that thread's name. If the directory can't be opened the list is empty, which
    // hasDriverThread reads as "not running".
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return names;
    }
    while (dirent* e = readdir(dir)) {
        // Skips "." and "..", which are no threads.
        if (e->d_name[0] == '.') {
            continue;
        }
        // A thread can end between readdir and this open. getline then leaves the name empty, and
        // an empty entry matches no name looked for.
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(dir);
    return names;
}

// Linux cuts thread names to 15 characters. This one has 14, so comparing the whole string works.
bool hasDriverThread() {
    auto names = threadNames();
    return std::find(names.begin(), names.end(), "KL_SLES_DRIVER") != names.end();
}

// Mix rate and output rate are set alike, as are the two frame counts, so the driver tests need to
// vary just one rate and one size.
AudioOutputFormat format(u32 rate, u32 frames) {
    AudioOutputFormat f;
    f.sampleRate = static_cast<f32>(rate);
    f.outputRate = static_cast<f32>(rate);
    f.reserved0 = 1;
    f.channels = 2;
    f.frames = frames;
    f.framesPerBuffer = frames;
    f.reserved1 = 1;
    return f;
}

// A render callback that stamps each buffer with its call number and can be
// held on a latch from a chosen call on.
struct Renderer {
    // Guards holdFrom and held. The call counter is atomic instead, so that tests can poll it
    // without the lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<u32> calls{0};
    // The largest u32 means no hold: the call number stays below it in these tests.
    u32 holdFrom = ~0u;
    bool held = false;

    static void render(void* user, void* buffer, u32 frames) {
        Renderer* r = static_cast<Renderer*>(user);
        // The number is read here and added at the end, so the first call is 1 and calls must not
        // overlap. They don't: start mixes on its caller's thread, and later refills come from the
        // driver thread alone.
        u32 call = r->calls.load() + 1;
        {
            std::unique_lock<std::mutex> lock(r->mutex);
            if (call >= r->holdFrom) {
                r->held = true;
                r->changed.notify_all();
                // The predicate reads holdFrom again after each wake-up, so a spurious wake-up
                // keeps the hold and release, which raises holdFrom, ends it.
                r->changed.wait(lock, [r, call] { return call < r->holdFrom; });
                r->held = false;
            }
        }
        i16* s = static_cast<i16*>(buffer);
        // The buffer is interleaved stereo, hence two samples a frame. Stamps start at 1, so a
        // mixed buffer differs from a zeroed one.
        for (u32 i = 0; i < 2 * frames; ++i) {
            s[i] = static_cast<i16>(call);
        }
        // Counted after the samples are written: a test that sees N calls knows that N buffers are
        // complete.
        r->calls.fetch_add(1);
    }
    // The argument is an absolute call number, not a distance from now. After a start that mixed n
    // buffers, n + 1 holds the next refill.
    void hold(u32 from) {
        std::lock_guard<std::mutex> lock(mutex);
        holdFrom = from;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        holdFrom = ~0u;
        changed.notify_all();
    }
    bool isHeld() {
        std::lock_guard<std::mutex> lock(mutex);
        return held;
    }
};

class CapsScope {
public:
    // The registry is global, so its life is tied to a block. Anything that reads it must be
    // declared after this object in order to be destroyed before it.
    CapsScope() { DeviceCaps::create(); }
    ~CapsScope() { DeviceCaps::destroy(); }
    DeviceCaps* operator->() { return DeviceCaps::instance(); }
};

// Driver

TEST(SlesDriverThreads, BufferCountsAndLatencyFollowTheDevice) {
    AudioLayerScope layer;
    // Latency is buffers * frames / rate: 6 * 544 / 48000 = 0.068 s, and 17 * 544 / 48000 =
    // 0.19267 s. The 17 buffers need model and device to match together; the same model with
    // another device string gets the usual 11.
    struct Case {
        const char* name;
        bool lowLatency;
        const char* model;
        const char* device;
        u32 rate;
        u32 frames;
        u32 buffers;
        f32 latency;
    };
    const Case cases[] = {
        {"low latency", true, nullptr, nullptr, 48000, 544, 6, 0.068f},
        {"HTC One m7", false, "HTC One", "m7", 48000, 544, 17, 0.19266667f},
        {"HTC One elsewhere", false, "HTC One", "m8", 48000, 544, 11, 11 * 544 / 48000.0f},
        {"no registry values", false, nullptr, nullptr, 48000, 544, 11, 11 * 544 / 48000.0f},
        {"never below six", false, nullptr, nullptr, 8000, 4096, 6, 6 * 4096 / 8000.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapsScope caps;
        if (c.lowLatency) {
            caps->setBool(CAP_AUDIO_LOW_LATENCY, true);
        }
        if (c.model != nullptr) {
            caps->setString(CAP_ANDROID_BUILD_MODEL, c.model);
            caps->setString(CAP_ANDROID_BUILD_DEVICE, c.device);
        }
        SlesDriver driver;
        ASSERT_EQ(driver.open(format(c.rate, c.frames)), 0u);
        EXPECT_EQ(driver.open(format(c.rate, c.frames)), 0u) << "a second open keeps the first";
        EXPECT_EQ(driver.bufferCount(), c.buffers);
        EXPECT_FLOAT_EQ(driver.getLatency(), c.latency);
        // The queue length asked of the layer must equal the ring's buffer count, or start could
        // not queue the whole ring.
        EXPECT_EQ(SlesControl::lastPlayer().locator.numBuffers, c.buffers);
        driver.close();
        EXPECT_EQ(SlesControl::liveObjects(), 0u);
    }
    // Without any registry.
    SlesDriver driver;
    // A missing registry must give the same 11 buffers as one that is present but holds no values.
    ASSERT_EQ(driver.open(format(48000, 544)), 0u);
    EXPECT_EQ(driver.bufferCount(), 11u);
}

TEST(SlesDriverThreads, UnsupportedRatesAndFailingCallsOpenNothing) {
    AudioLayerScope layer;
    for (u32 rate : {16000u, 88200u}) {
        SlesDriver driver;
        EXPECT_EQ(driver.open(format(rate, 544)), 3u) << rate;
        EXPECT_FALSE(driver.isOpen());
        EXPECT_EQ(SlesControl::liveObjects(), 0u);
    }
    // skip is the number of calls of that kind let through before one fails. PlayerGetInterface is
    // listed with 0, 1 and 2 because open fetches several interfaces, and each fetch needs its own
    // failure path.
    struct Failure {
        SlesCall call;
        u32 skip;
    };
    const Failure failures[] = {
        {SlesCall::CreateEngine, 0},      {SlesCall::EngineRealize, 0},      {SlesCall::EngineGetInterface, 0},
        {SlesCall::CreateOutputMix, 0},   {SlesCall::OutputMixRealize, 0},   {SlesCall::CreateAudioPlayer, 0},
        {SlesCall::PlayerGetInterface, 0}, {SlesCall::SetConfiguration, 0},  {SlesCall::PlayerRealize, 0},
        {SlesCall::PlayerGetInterface, 1}, {SlesCall::PlayerGetInterface, 2}, {SlesCall::RegisterCallback, 0},
    };
    for (const Failure& f : failures) {
        // skip stays below 10, so call * 10 + skip gives each row its own number in a failure
        // message.
        SCOPED_TRACE(static_cast<int>(f.call) * 10 + static_cast<int>(f.skip));
        SlesControl::failCall(f.call, f.skip, SL_RESULT_INTERNAL_ERROR);
        SlesDriver driver;
        EXPECT_EQ(driver.open(format(48000, 544)), 3u);
        // Whatever open had made before the failing call must be destroyed again before it
        // returns.
        EXPECT_EQ(SlesControl::liveObjects(), 0u);
        // start on a driver that did not open answers 5, unlike the 3 for a failed layer call.
        EXPECT_EQ(driver.start(), 5u);
    }
}

std::atomic<u32> s_allocations{0};
std::atomic<u32> s_failAllocation{0};

void* failingCalloc(size_t count, size_t size) {
    // Allocations are numbered from 1, so a fail number of 0 matches none and each request goes to
    // calloc.
    u32 n = s_allocations.fetch_add(1) + 1;
    return n == s_failAllocation.load() ? nullptr : std::calloc(count, size);
}

TEST(SlesDriverThreads, AFailedAllocationClosesAndAnswers4) {
    AudioLayerScope layer;
    SlesDriver::setAllocatorForTest(failingCalloc);
    // Each round fails one later allocation, so what the earlier ones gave must be released too.
    // Round 3 also needs open to allocate at least three times, or it would answer 0 instead of 4.
    for (u32 n : {1u, 2u, 3u}) {
        SCOPED_TRACE(n);
        // The count must restart each round, because the number to fail is relative to this open.
        s_allocations = 0;
        s_failAllocation = n;
        SlesDriver driver;
        EXPECT_EQ(driver.open(format(48000, 544)), 4u);
        EXPECT_FALSE(driver.isOpen());
        EXPECT_EQ(SlesControl::liveObjects(), 0u);
    }
    // The hook is static and would outlast the test. The loop uses EXPECT, which does not return
    // early, so this line is reached even after a failed check.
    SlesDriver::setAllocatorForTest(nullptr);
}

TEST(SlesDriverThreads, TheLayerSeesThePcmFormatAndTheStreamTypeBeforeRealize) {
    AudioLayerScope layer;
    SlesDriver driver;
    ASSERT_EQ(driver.open(format(44100, 544)), 0u);
    SlesPlayerRecord r = SlesControl::lastPlayer();
    ASSERT_TRUE(r.made);
    EXPECT_EQ(r.locator.locatorType, SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE);
    EXPECT_EQ(r.locator.numBuffers, driver.bufferCount());
    EXPECT_EQ(r.format.formatType, SL_DATAFORMAT_PCM);
    EXPECT_EQ(r.format.numChannels, 2u);
    // OpenSL ES gives sample rates in millihertz: 44100 Hz * 1000.
    EXPECT_EQ(r.format.samplesPerSec, 44100000u);
    EXPECT_EQ(r.format.bitsPerSample, 16u);
    EXPECT_EQ(r.format.containerSize, 16u);
    // Front left is bit 1 and front right bit 2, so stereo is 1 | 2 = 3.
    EXPECT_EQ(r.format.channelMask, 3u);
    EXPECT_EQ(r.format.endianness, SL_BYTEORDER_LITTLEENDIAN);
    EXPECT_EQ(r.sinkLocator, SL_DATALOCATOR_OUTPUTMIX);
    // Ids and required flags are parallel lists. All three are marked required, so a layer lacking
    // one refuses to make the player.
    EXPECT_EQ(r.interfaceIds, (std::vector<SLuint32>{SL_IID_ANDROIDSIMPLEBUFFERQUEUE->id, SL_IID_VOLUME->id,
                                                     SL_IID_ANDROIDCONFIGURATION->id}));
    EXPECT_EQ(r.required, (std::vector<SLboolean>{SL_BOOLEAN_TRUE, SL_BOOLEAN_TRUE, SL_BOOLEAN_TRUE}));
    EXPECT_EQ(r.streamType, 3);
    // On Android the stream type must be configured before the player is realized; setting it
    // later has no effect on the stream.
    EXPECT_TRUE(r.streamTypeBeforeRealize);
    EXPECT_TRUE(r.realized);
}

TEST(SlesDriverThreads, StartQueuesEveryBufferBeforePlayingAndPauseResumeRefills) {
    AudioLayerScope layer;
    Renderer renderer;
    SlesDriver driver;
    // Set before start, because start itself calls it to fill the ring.
    driver.setRenderCallback(&Renderer::render, &renderer);
    ASSERT_EQ(driver.open(format(48000, 544)), 0u);
    const u32 n = driver.bufferCount();
    // A refused play state: the queue was filled first, the start fails with 3.
    SlesControl::failCall(SlesCall::SetPlayState, 0, SL_RESULT_INTERNAL_ERROR);
    EXPECT_EQ(driver.start(), 3u);
    EXPECT_EQ(SlesControl::callCount(SlesCall::Enqueue), n);
    EXPECT_TRUE(driver.isStopped());
    EXPECT_FALSE(hasDriverThread());

    // The injected failure is spent after one call, so the same driver can now start.
    ASSERT_EQ(driver.start(), 0u);
    EXPECT_EQ(driver.start(), 0u);
    // n and not 2n: the buffers queued by the refused start are no longer in the queue.
    EXPECT_EQ(SlesControl::queuedBuffers(), n);
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_PLAYING);
    // n calls from the refused start and n from this one. The repeated start on a running driver
    // added none, and no buffer has finished yet, so the thread has nothing to refill.
    EXPECT_EQ(renderer.calls.load(), 2 * n);
    // Polled, since the new thread's name may show up shortly after start has returned.
    EXPECT_TRUE(waitFor([] { return hasDriverThread(); }));
    // Each finished buffer is mixed again by the thread.
    EXPECT_EQ(SlesControl::complete(3), 3u);
    EXPECT_TRUE(waitFor([&] { return renderer.calls.load() == 2 * n + 3 && driver.filledCount() == n; }));

    EXPECT_TRUE(driver.pause());
    EXPECT_TRUE(driver.isPaused());
    EXPECT_TRUE(driver.isStopped());
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_STOPPED);
    // Checked at once without polling: pause must have ended the thread by the time it returns.
    EXPECT_FALSE(hasDriverThread());
    const i16* ring = driver.ring();
    EXPECT_TRUE(std::all_of(ring, ring + 2 * 544 * n, [](i16 s) { return s == 0; })) << "stop zeroes the ring";
    EXPECT_TRUE(driver.pause()) << "pause when stopped does nothing";
    // Taken as a base, so the check below counts the one queue clear made by resume alone.
    u32 clears = SlesControl::callCount(SlesCall::Clear);
    EXPECT_TRUE(driver.resume());
    EXPECT_FALSE(driver.isPaused());
    EXPECT_EQ(SlesControl::callCount(SlesCall::Clear), clears + 1);
    // With n = 11 that is 36: 11 from the refused start, 11 from the good one, 3 refills and 11
    // from resume.
    EXPECT_EQ(renderer.calls.load(), 3 * n + 3) << "a fresh ring";
    EXPECT_EQ(SlesControl::queuedBuffers(), n);
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_PLAYING);
    EXPECT_EQ(driver.stop(), 0u);
    EXPECT_EQ(driver.stop(), 0u);
}

// After an underrun only ring buffers free ring slots: the thread never
// refills a buffer still queued and filled never wraps.
TEST(SlesDriverThreads, FinishedSilenceBuffersNeverCountAsRingBuffers) {
    AudioLayerScope layer;
    Renderer renderer;
    SlesDriver driver;
    driver.setRenderCallback(&Renderer::render, &renderer);
    ASSERT_EQ(driver.open(format(48000, 544)), 0u);
    const u32 n = driver.bufferCount();
    ASSERT_EQ(driver.start(), 0u);
    // start has used calls 1 to n, so n + 1 is the first one made by the driver thread.
    renderer.hold(n + 1); // the thread's first refill waits
    ASSERT_EQ(SlesControl::complete(1), 1u);
    // The thread has to be inside the callback before the queue is drained, or it could refill
    // slots and the queue would not run dry.
    ASSERT_TRUE(waitFor([&] { return renderer.isHeld(); }));
    // The queue runs dry: every ring buffer finishes, then silence keeps it going.
    EXPECT_EQ(SlesControl::complete(n - 1), n - 1);
    // Each finished silence buffer is replaced by another. If these five were counted as ring
    // buffers, the unsigned counts below would wrap from 0 to huge values.
    EXPECT_EQ(SlesControl::complete(5), 5u);
    EXPECT_EQ(driver.filledCount(), 0u);
    EXPECT_EQ(driver.readyCount(), 0u);
    EXPECT_EQ(driver.queuedRingCount(), 0u);
    EXPECT_EQ(driver.queuedCount(), 1) << "one silence buffer";
    renderer.release();
    ASSERT_TRUE(waitFor([&] { return driver.filledCount() == n; }));
    // n calls from start plus one for each freed slot, the held call included. A higher count
    // would mean a slot was mixed twice.
    EXPECT_EQ(renderer.calls.load(), 2 * n) << "each of the n freed slots mixed once";
    // The invariant: a filled slot is either ready, waiting to be queued, or already in the
    // layer's queue.
    EXPECT_EQ(driver.filledCount(), driver.readyCount() + driver.queuedRingCount());
    // The silence finishes; the ready ring buffers are queued once each.
    ASSERT_EQ(SlesControl::complete(1), 1u);
    std::vector<const void*> queued = SlesControl::queuedPointers();
    EXPECT_EQ(queued.size(), n);
    // A set drops duplicates, so equal sizes prove that no buffer address is queued twice.
    EXPECT_EQ(std::set<const void*>(queued.begin(), queued.end()).size(), queued.size());
    EXPECT_EQ(driver.filledCount(), driver.readyCount() + driver.queuedRingCount());
    EXPECT_EQ(driver.stop(), 0u);
}

// stop while the thread mixes and the queue drains: the ring is zeroed only
// after the thread has ended (the sanitiser run sees any overlap).
TEST(SlesDriverThreads, StopZeroesTheRingOnlyAfterTheThreadEnded) {
    AudioLayerScope layer;
    // The overlap depends on timing, so the test is repeated to let stop hit the thread at
    // different points.
    for (int round = 0; round < 20; ++round) {
        Renderer renderer;
        SlesDriver driver;
        driver.setRenderCallback(&Renderer::render, &renderer);
        ASSERT_EQ(driver.open(format(48000, 128)), 0u);
        ASSERT_EQ(driver.start(), 0u);
        std::atomic<bool> stop{false};
        // Plays the device's part by finishing buffers as fast as it can. It keeps running through
        // stop, so completions arrive while the driver is shutting down.
        std::thread drain([&] {
            while (!stop.load()) {
                SlesControl::complete(1);
            }
        });
        waitFor([&] { return renderer.calls.load() > 40; });
        EXPECT_EQ(driver.stop(), 0u);
        stop = true;
        // Joined before the driver goes out of scope, so no completion reaches a destroyed driver.
        drain.join();
        const i16* ring = driver.ring();
        EXPECT_TRUE(std::all_of(ring, ring + 2 * 128 * driver.bufferCount(), [](i16 s) { return s == 0; }));
    }
}

TEST(SlesDriverThreads, AFailingStopStillEndsTheThreadSoShutdownReturns) {
    AudioLayerScope layer;
    Renderer renderer;
    SlesDriver driver;
    driver.setRenderCallback(&Renderer::render, &renderer);
    ASSERT_EQ(driver.open(format(48000, 544)), 0u);
    ASSERT_EQ(driver.start(), 0u);
    SlesControl::failCall(SlesCall::SetPlayState, 0, SL_RESULT_INTERNAL_ERROR);
    // The layer's error is still reported, but the driver counts as stopped and its thread is
    // gone.
    EXPECT_EQ(driver.stop(), 3u);
    EXPECT_TRUE(driver.isStopped());
    EXPECT_FALSE(hasDriverThread());
    driver.close();

    // The engine's shutdown polls isStopped: it returns.
    AudioEngine engine;
    ASSERT_EQ(engine.init(nullptr), 0u);
    // Armed again, because the driver's stop above used up the first failure.
    SlesControl::failCall(SlesCall::SetPlayState, 0, SL_RESULT_INTERNAL_ERROR);
    engine.shutdown();
    EXPECT_FALSE(engine.isInitialised());
    EXPECT_EQ(SlesControl::liveObjects(), 0u);
    EXPECT_FALSE(hasDriverThread());
}

// Real-time pacing and the WAV sink

u32 le32(const std::string& s, size_t at) {
    u32 v = 0;
    // Goes from the highest byte down. Bytes 80 BB 00 00 give 0, 0, 0xBB, then 0xBB80 = 48000. The
    // cast to u8 keeps a byte above 0x7F from being sign-extended.
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | static_cast<u8>(s[at + i]);
    }
    return v;
}

u32 le16(const std::string& s, size_t at) { return static_cast<u8>(s[at]) | static_cast<u8>(s[at + 1]) << 8; }

TEST(SoundOutputPacing, DeadlinesAreExactAndDoNotDrift) {
    // The deadline is buffers * frames * 10^9 / rate, divided once at the end. Three buffers give
    // exactly 34000000 ns, while three times the rounded 11333333 would be 1 ns short and the gap
    // would grow. A rate of 0 answers 0 instead of dividing.
    EXPECT_EQ(slesDeadlineNs(0, 544, 48000), 0u);
    EXPECT_EQ(slesDeadlineNs(1, 544, 48000), 11333333u);
    EXPECT_EQ(slesDeadlineNs(3, 544, 48000), 34000000u);
    EXPECT_EQ(slesDeadlineNs(1000000, 544, 48000), 11333333333333u);
    EXPECT_EQ(slesDeadlineNs(3000000, 544, 48000), 34000000000000u);
    EXPECT_EQ(slesDeadlineNs(5, 544, 0), 0u);
}

TEST(SoundOutputPacing, RealTimePlayWritesAValidWavAtTheRealRate) {
    TempDir dir;
    ASSERT_TRUE(dir.enter("sound"));
    std::string path = dir.path() + "/sound.wav";
    AudioLayerScope layer(SlesPace::RealTime, SlesSink::Wav, path);
    // Four seconds of tone outlast the two seconds played, so the sound can't end during the test.
    // At 1000 Hz and 48000 Hz one period is 48 samples.
    PcmSound tone = sineSound(1000.0f, 48000.0f, 48000 * 4, 12000);
    auto begin = std::chrono::steady_clock::now();
    {
        AudioEngine engine;
        AudioEngineConfig c;
        c.framesPerBuffer = 544;
        ASSERT_EQ(engine.init(&c), 0u);
        u32 ch = 0;
        // The engine gets a copy; tone stays here to be compared with the file.
        ASSERT_EQ(engine.playSound(installPcmSound(engine, std::make_shared<PcmSound>(tone)), 0, 0, &ch), 0u);
        ASSERT_EQ(engine.setChannelState(ch, 2), 0u);
        waitFor([&] { return std::chrono::steady_clock::now() - begin >= std::chrono::seconds(2); }, 5.0);
        engine.shutdown();
    }
    // Measured after shutdown, so it covers the time of every buffer in the file.
    f64 elapsed = std::chrono::duration<f64>(std::chrono::steady_clock::now() - begin).count();
    std::ifstream in(path, std::ios::binary);
    std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own 8-byte chunk header.
    EXPECT_EQ(le32(wav, 4), wav.size() - 8);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(wav, 16), 16u);
    EXPECT_EQ(le16(wav, 20), 1u);
    EXPECT_EQ(le16(wav, 22), 2u);
    EXPECT_EQ(le32(wav, 24), 48000u);
    // Bytes per second: 48000 frames * 2 channels * 2 bytes.
    EXPECT_EQ(le32(wav, 28), 192000u);
    EXPECT_EQ(le16(wav, 32), 4u);
    EXPECT_EQ(le16(wav, 34), 16u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    u32 data = le32(wav, 40);
    EXPECT_EQ(data, wav.size() - 44);
    // The sink writes whole buffers, each 544 frames * 4 bytes = 2176 bytes.
    ASSERT_EQ(data % (544 * 4), 0u);
    u32 buffers = data / (544 * 4);
    EXPECT_GE(buffers, 1u);
    // Deadlines are absolute: never ahead of the time played.
    EXPECT_LE(buffers, static_cast<u32>(elapsed * 48000 / 544) + 1);
    // After the silent buffers mixed before the sound existed, the tone's
    // samples as the mixer made them (centre pan: left = s).
    const i16* s = reinterpret_cast<const i16*>(wav.data() + 44);
    u32 frames = data / 4;
    u32 first = 0;
    while (first < frames && s[2 * first] == 0 && s[2 * first + 1] == 0) {
        ++first;
    }
    ASSERT_LT(first, frames);
    // Zero samples at the start of the tone were skipped along with the silence, so the first
    // audible frame need not be sample 0. Its place is looked for within one period of 48 samples.
    u32 offset = 0;
    while (offset < 48 && tone.samples[offset] != s[2 * first]) {
        ++offset;
    }
    // From there each left sample must match exactly, so a dropped, repeated or altered block
    // fails at its first frame.
    for (u32 i = first; i < frames && i - first + offset < tone.samples.size(); ++i) {
        ASSERT_EQ(s[2 * i], tone.samples[i - first + offset]) << i;
    }
    dir.leave();
}

// Story pacing with a fake main timer.

std::atomic<u64> s_storyMicros{0};
// A plain function over a global, since the layer takes the clock as a function pointer.
u64 storyClock() { return s_storyMicros.load(); }

struct StoryEngine {
    AudioEngine engine;
    std::shared_ptr<PcmControl> control = std::make_shared<PcmControl>();
    u32 channel = 0;

    // Called back by storyPull so that a pull can wait for the mixer to fill the ring.
    static void waitFull(void* user) { static_cast<StoryEngine*>(user)->engine.driver()->waitUntilFull(1000); }
    void start(i16 value) {
        AudioEngineConfig c;
        c.framesPerBuffer = 544;
        ASSERT_EQ(engine.init(&c), 0u);
        // The sound shares control with the test, which can so slow down its reads. Sixty seconds
        // of a constant value make any gap or volume change visible in a single sample.
        u32 snd = installPcmSound(engine, std::make_shared<PcmSound>(constantSound(value, 48000 * 60)), control);
        ASSERT_EQ(engine.playSound(snd, 0, 0, &channel), 0u);
        engine.setChannelPan(channel, 0.0f);
        ASSERT_EQ(engine.setChannelState(channel, 2), 0u);
    }
    void pull(u64 micros) {
        // The clock is moved before the pull, so both see the same time.
        s_storyMicros = micros;
        SlesControl::storyPull(micros, &StoryEngine::waitFull, this);
    }
};

TEST(SoundOutputPacing, StoryPacingFollowsTheMainTimersSteps) {
    AudioLayerScope layer(SlesPace::Story, SlesSink::Memory);
    // The clock is global and keeps the last test's time, so it is set back to 0.
    s_storyMicros = 0;
    SlesControl::setStoryClock(storyClock);
    StoryEngine story;
    story.control->readDelayUs = 2000; // the mixer takes 2 ms a block
    story.start(1000);
    for (u64 frame = 1; frame <= 60; ++frame) {
        story.pull(frame * 16666);
    }
    // 60 steps of 16666 us make 999960 us, or 47998 frames; divided by 544 that is 88.2, so 88
    // whole buffers. The mixer's real 2 ms a block must not change the count.
    EXPECT_EQ(SlesControl::memoryBuffers(), 88u);
    EXPECT_EQ(SlesControl::finishedBuffers(), 88u);
    story.engine.shutdown();
}

TEST(SoundOutputPacing, StoryPacingMixesEveryBlockWhileTheScriptsStandStill) {
    AudioLayerScope layer(SlesPace::Story, SlesSink::Memory);
    s_storyMicros = 0;
    SlesControl::setStoryClock(storyClock);
    StoryEngine story;
    story.control->readDelayUs = 2000;
    story.start(1000);
    const u32 n = story.engine.driver()->bufferCount();
    u64 t = 0;
    for (int i = 0; i < 3; ++i) {
        // 200 ms is 9600 frames, about 17.6 buffers. That is more than a ring of 11 holds, so one
        // pull needs blocks mixed while it is running.
        story.pull(t += 200000);
    }
    u32 c = SlesControl::memoryBuffers();
    ASSERT_GT(c, 2 * n);
    // The ring already holds n buffers mixed at the old volume, so the change is first heard in
    // buffer c + n.
    story.engine.setMasterVolume(0.5f);
    story.pull(t += 200000);
    story.pull(t += 200000);
    std::vector<i16> s = SlesControl::memorySamples();
    // Makes sure that buffer c + n is there in full before it is indexed.
    ASSERT_GT(s.size(), static_cast<size_t>(c + n + 1) * 544 * 2);
    auto firstLeft = [&](u32 buffer) { return s[static_cast<size_t>(buffer) * 544 * 2]; };
    EXPECT_EQ(firstLeft(c + n - 1), 1000);
    // 499 and not 500: the volume is kept in steps of 1/65535, so 0.5 becomes 32767 / 65535, and
    // 1000 times that is 499.99, cut to 499.
    EXPECT_EQ(firstLeft(c + n), 499);
    // No silence reached the sink after the buffers mixed before the sound.
    for (size_t i = static_cast<size_t>(n) * 544 * 2; i < s.size(); i += 2) {
        ASSERT_NE(s[i], 0) << "frame " << i / 2;
    }

    // Paused output: the timer runs on and pulls write silence.
    story.engine.pauseOutput();
    u32 before = SlesControl::memoryBuffers();
    story.pull(t += 100000);
    // The count follows the timer alone: at t = 1100000 us it is 52800 / 544 = 97.06, so 97
    // buffers, just as if the output were running.
    EXPECT_EQ(SlesControl::memoryBuffers(), static_cast<u32>(t * 48000 / (544 * 1000000ull)));
    s = SlesControl::memorySamples();
    EXPECT_TRUE(std::all_of(s.begin() + static_cast<long>(before) * 544 * 2, s.end(), [](i16 v) { return v == 0; }));
    story.engine.resumeOutput();
    story.engine.shutdown();
}

// The audio service

TEST(AudioServiceThreads, StartMakesADeviceWhoseDriverRunsAndStopLeavesNothing) {
    AudioLayerScope layer;
    AudioManager* audio = AudioManager::create();
    ASSERT_TRUE(audio->start());
    ASSERT_NE(audio->getDevice(), nullptr);
    // The driver belongs to the device, so this pointer must not be used once the service has
    // stopped.
    SlesDriver* driver = audio->getDevice()->engine()->driver();
    ASSERT_NE(driver, nullptr);
    EXPECT_TRUE(driver->isRunning());
    EXPECT_EQ(driver->framesPerBuffer(), 544u);
    EXPECT_EQ(audio->getDevice()->engine()->config()->maxChannels, 128u);
    EXPECT_TRUE(waitFor([] { return hasDriverThread(); }));
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_PLAYING);
    EXPECT_TRUE(audio->pause()) << "the registry's pause does not silence audio";
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_PLAYING);

    audio->pauseOutput();
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_STOPPED);
    EXPECT_FALSE(hasDriverThread());
    u32 clears = SlesControl::callCount(SlesCall::Clear);
    audio->resumeOutput();
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_PLAYING);
    EXPECT_EQ(SlesControl::callCount(SlesCall::Clear), clears + 1);
    EXPECT_EQ(driver->filledCount(), driver->bufferCount()) << "a fresh ring";

    audio->setMasterVolume(0.25f);
    // 0.25 * 65535 = 16383.75 is cut to 16383, so the volume read back is slightly below the one
    // set.
    EXPECT_FLOAT_EQ(audio->getMasterVolume(), 16383.0f / 65535.0f);
    EXPECT_TRUE(audio->stop());
    EXPECT_EQ(audio->getDevice(), nullptr);
    EXPECT_FALSE(hasDriverThread());
    EXPECT_EQ(SlesControl::liveObjects(), 0u);
    // Without a device nothing happens.
    audio->pauseOutput();
    audio->resumeOutput();
    audio->setMasterVolume(1.0f);
    // The volume set just above is not remembered: without a device the getter answers 0.
    EXPECT_EQ(audio->getMasterVolume(), 0.0f);
    EXPECT_FALSE(audio->waitOutputFilled(10));
    delete audio;
}

TEST(AudioServiceThreads, TheDeviceReadsItsRateAndSpeakerModeFromTheRegistry) {
    AudioLayerScope layer;
    {
        // The registry lives for this block alone; the same call after it has to fall back to the
        // defaults.
        CapsScope caps;
        caps->setInt(CAP_AUDIO_SAMPLE_RATE, 44100);
        caps->setString(CAP_ANDROID_BUILD_MODEL, "XT1080");
        AudioEngineConfig c = AudioDevice::configuration();
        EXPECT_EQ(c.outputRate, 44100u);
        EXPECT_EQ(c.speakerMode, 1u);
        AudioDevice* device = createAudioDevice();
        ASSERT_NE(device, nullptr);
        // The output rate of 44100 differs from the mix rate of 48000, so the engine needs a
        // resampler in between.
        EXPECT_TRUE(device->engine()->hasOutputResampler());
        destroyAudioDevice(device);
    }
    AudioEngineConfig c = AudioDevice::configuration();
    EXPECT_EQ(c.outputRate, 48000u);
    EXPECT_EQ(c.speakerMode, 0u);
    EXPECT_EQ(c.mixRate, 48000u);
    EXPECT_EQ(c.framesPerBuffer, 544u);
    EXPECT_EQ(c.maxSounds, 128u);
    EXPECT_EQ(c.maxVoices, 64u);
    // A layer failure: no device.
    SlesControl::failCall(SlesCall::CreateEngine, 0, SL_RESULT_INTERNAL_ERROR);
    // A half-built device is taken down again: the caller gets null and no layer object stays
    // alive.
    EXPECT_EQ(createAudioDevice(), nullptr);
    EXPECT_EQ(SlesControl::liveObjects(), 0u);
}

TEST(AudioServiceThreads, AnUnloadableSoundFailsItsPrepareAndLeavesNoChannel) {
    AudioLayerScope layer;
    AudioDevice* device = createAudioDevice();
    ASSERT_NE(device, nullptr);
    AudioSound* sound = device->createSound("story/sounds/a.wav");
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(sound->assetHandle(), 0u) << "sound files cannot be loaded yet";
    EXPECT_FALSE(device->prepareSound(sound));
    // The failed prepare must not leave a channel handle behind in the sound.
    EXPECT_EQ(sound->channelHandle(), 0u);
    device->destroySound(sound);
    device->destroySound(nullptr);
    EXPECT_FALSE(device->prepareSound(nullptr));
    destroyAudioDevice(device);
    destroyAudioDevice(nullptr);
}

TEST(AudioServiceThreads, AnAudioResourceUsesTheServicesDeviceAndFailsWithoutASoundFile) {
    AudioLayerScope layer;
    AudioManager* audio = AudioManager::create();
    // The resource finds the service through this global, so the test's own manager is swapped in
    // and the previous one put back before the delete.
    AudioManager* previous = g_audioManager;
    g_audioManager = audio;
    {
        AudioResource resource;
        EXPECT_FALSE(resource.load("story/sounds/rain.wav", 0)) << "no device yet";
        EXPECT_EQ(resource.sound(), nullptr);
        ASSERT_TRUE(audio->start());
        EXPECT_FALSE(resource.load("story/sounds/rain.wav", 0)) << "loadSound answers 6, the prepare gets 9";
        // Unlike the load without a device, this failed load keeps its sound object until unload
        // drops it.
        ASSERT_NE(resource.sound(), nullptr);
        EXPECT_EQ(resource.sound()->assetHandle(), 0u);
        EXPECT_EQ(resource.sound()->channelHandle(), 0u);
        EXPECT_STREQ(resource.sound()->path().text(), "story/sounds/rain.wav");
        resource.unload();
        EXPECT_EQ(resource.sound(), nullptr);
    }
    audio->stop();
    g_audioManager = previous;
    delete audio;
}

// Channels changed and released while the mixer renders on the driver thread.
TEST(AudioHandshakeThreads, ChannelsChangeAndReleaseWhileTheMixerRenders) {
    AudioLayerScope layer;
    AudioEngine engine;
    AudioEngineConfig c;
    c.framesPerBuffer = 256;
    // With so few channels and 3000 rounds, playSound can run out of them, which takes the loop
    // through its refusal branch.
    c.maxChannels = 8;
    ASSERT_EQ(engine.init(&c), 0u);
    ASSERT_TRUE(engine.installVoiceForTest(1, new VoiceDouble(kVoice2D, 256, true)));
    // Held here by a shared pointer, so the samples outlive each unload and can be installed
    // again.
    auto sound = std::make_shared<PcmSound>(sineSound(440.0f, 48000.0f, 3000, 8000));
    u32 snd = installPcmSound(engine, sound);
    std::atomic<bool> stop{false};
    // Finishing buffers without pause keeps the driver thread mixing during the calls below.
    std::thread drain([&] {
        while (!stop.load()) {
            SlesControl::complete(1);
        }
    });
    // The steps come at multiples of 3, 4, 5, 7 and 11. Their pattern repeats after 4620 rounds,
    // so 3000 rounds never run through the same sequence twice.
    for (int i = 0; i < 3000; ++i) {
        u32 ch = 0;
        u32 flags = (i % 3 == 0) ? 16 : 0;
        // No channel was given, so ch must not be used: the sound is unloaded and installed
        // afresh, and the round ends.
        if (engine.playSound(snd, flags, 0, &ch) != 0) {
            engine.forceUnloadSound(snd);
            snd = installPcmSound(engine, sound);
            continue;
        }
        engine.setChannelState(ch, 2);
        engine.setChannelVolumeRamped(ch, 0.5f, 0.01f);
        engine.setChannelPanRamped(ch, static_cast<f32>(i % 10) / 10.0f, 0.01f);
        if (i % 4 == 0) {
            engine.bindChannelToVoice(ch, 1);
        }
        if (i % 5 == 0) {
            engine.setChannelState(ch, 0);
        }
        // At i = 35 this runs on a channel just set to state 0, so late calls on such a handle are
        // part of the mix. The answers are not checked; what counts is that nothing breaks.
        if (i % 7 == 0) {
            engine.bindChannelToVoice(ch, 0);
        }
        if (i % 11 == 0) {
            // Done with the channel possibly still sounding, so the unload meets the mixer in the
            // middle of its reads. The old handle is replaced at once for the next round.
            engine.forceUnloadSound(snd);
            snd = installPcmSound(engine, sound);
        }
    }
    // The completions are ended before shutdown, so the drain thread no longer calls the layer
    // while its objects are destroyed.
    stop = true;
    drain.join();
    engine.shutdown();
    EXPECT_EQ(SlesControl::liveObjects(), 0u);
}

} // namespace
