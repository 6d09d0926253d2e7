// Our own sound-output layer through its C interface: the player's buffer
// FIFO, callbacks run with no layer lock held, a stop that waits for a
// running callback, the sinks and the set-up taken from the environment.

#include "platform/linux/opensles.h"
#include "platform/linux/opensles_control.h"
#include "support/audio_layer.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kelvo;
using namespace kelvo::test;

namespace {

// An engine, an output mix and a realized player of n buffers at 48000 Hz.
struct Layer {
    SLObjectItf engineObject = nullptr;
    SLEngineItf engine = nullptr;
    SLObjectItf mix = nullptr;
    SLObjectItf player = nullptr;
    SLPlayItf play = nullptr;
    SLAndroidSimpleBufferQueueItf queue = nullptr;

    // Each call needs the object or interface the one before it delivered, so the chains of || and
    // && stop at the first failure. Whatever was created by then stays in the members, where
    // destroy() finds it.
    bool make(u32 n) {
        if (slCreateEngine(&engineObject, 0, nullptr, 0, nullptr, nullptr) != SL_RESULT_SUCCESS ||
            (*engineObject)->Realize(engineObject, SL_BOOLEAN_FALSE) != SL_RESULT_SUCCESS ||
            (*engineObject)->GetInterface(engineObject, SL_IID_ENGINE, &engine) != SL_RESULT_SUCCESS ||
            (*engine)->CreateOutputMix(engine, &mix, 0, nullptr, nullptr) != SL_RESULT_SUCCESS) {
            return false;
        }
        SLDataLocator_AndroidSimpleBufferQueue locator{SL_DATALOCATOR_ANDROIDSIMPLEBUFFERQUEUE, n};
        // The rate is in millihertz, so 48000000 is 48000 Hz. Two channels of 16 bits make a frame
        // of 4 bytes, and the mask 3 is front left plus front right.
        SLDataFormat_PCM pcm{SL_DATAFORMAT_PCM, 2, 48000000, 16, 16, 3, SL_BYTEORDER_LITTLEENDIAN};
        SLDataSource source{&locator, &pcm};
        SLDataLocator_OutputMix out{SL_DATALOCATOR_OUTPUTMIX, mix};
        SLDataSink sink{&out, nullptr};
        const SLInterfaceID ids[1] = {SL_IID_ANDROIDSIMPLEBUFFERQUEUE};
        const SLboolean required[1] = {SL_BOOLEAN_TRUE};
        return (*engine)->CreateAudioPlayer(engine, &player, &source, &sink, 1, ids, required) == SL_RESULT_SUCCESS &&
               (*player)->Realize(player, SL_BOOLEAN_FALSE) == SL_RESULT_SUCCESS &&
               (*player)->GetInterface(player, SL_IID_PLAY, &play) == SL_RESULT_SUCCESS &&
               (*player)->GetInterface(player, SL_IID_ANDROIDSIMPLEBUFFERQUEUE, &queue) == SL_RESULT_SUCCESS;
    }
    // Goes in the reverse of the creation order, so the engine outlives what it made. Setting each
    // pointer to null lets a test call this early and the destructor call it again without effect.
    void destroy() {
        for (SLObjectItf* o : {&player, &mix, &engineObject}) {
            if (*o != nullptr) {
                (**o)->Destroy(*o);
                *o = nullptr;
            }
        }
    }
    ~Layer() { destroy(); }
};

// Two samples a frame: the default of 64 frames gives 128 samples, which are the 256 bytes the
// tests pass to Enqueue.
std::vector<i16> buffer(i16 value, u32 frames = 64) { return std::vector<i16>(frames * 2, value); }

TEST(SoundLayerThreads, TheFifoHoldsNBuffersAndClearEmptiesIt) {
    AudioLayerScope scope;
    Layer l;
    ASSERT_TRUE(l.make(3));
    // The engine, the output mix and the player.
    EXPECT_EQ(SlesControl::liveObjects(), 3u);
    std::vector<i16> a = buffer(1), b = buffer(2), c = buffer(3), d = buffer(4);
    EXPECT_EQ((*l.queue)->Enqueue(l.queue, a.data(), 256), SL_RESULT_SUCCESS);
    EXPECT_EQ((*l.queue)->Enqueue(l.queue, b.data(), 256), SL_RESULT_SUCCESS);
    EXPECT_EQ((*l.queue)->Enqueue(l.queue, c.data(), 256), SL_RESULT_SUCCESS);
    // The queue was made for 3 buffers, so the fourth is refused and the count below stays at 3.
    EXPECT_EQ((*l.queue)->Enqueue(l.queue, d.data(), 256), SL_RESULT_BUFFER_INSUFFICIENT);
    EXPECT_EQ(SlesControl::queuedBuffers(), 3u);
    EXPECT_EQ(SlesControl::complete(1), 0u) << "nothing plays while stopped";
    ASSERT_EQ((*l.play)->SetPlayState(l.play, SL_PLAYSTATE_PLAYING), SL_RESULT_SUCCESS);
    EXPECT_EQ(SlesControl::complete(2), 2u);
    std::vector<i16> sunk = SlesControl::memorySamples();
    // Two buffers of 256 bytes are 256 samples of 16 bits. Sample 128 is the first of the second
    // buffer, so the values 1 and 2 show that the buffers left in the order they came.
    ASSERT_EQ(sunk.size(), 256u);
    EXPECT_EQ(sunk[0], 1);
    EXPECT_EQ(sunk[128], 2);
    EXPECT_EQ((*l.queue)->Clear(l.queue), SL_RESULT_SUCCESS);
    EXPECT_EQ(SlesControl::queuedBuffers(), 0u);
    // The player is still playing here; it is the empty queue that leaves nothing to finish.
    EXPECT_EQ(SlesControl::complete(1), 0u);
    // Injected failures answer once, at the chosen call.
    SlesControl::failCall(SlesCall::Enqueue, 1, SL_RESULT_INTERNAL_ERROR);
    // With a count of 1 one Enqueue still passes, the next gets the injected error, and the one
    // after that works again.
    EXPECT_EQ((*l.queue)->Enqueue(l.queue, a.data(), 256), SL_RESULT_SUCCESS);
    EXPECT_EQ((*l.queue)->Enqueue(l.queue, b.data(), 256), SL_RESULT_INTERNAL_ERROR);
    EXPECT_EQ((*l.queue)->Enqueue(l.queue, b.data(), 256), SL_RESULT_SUCCESS);
    // Destroyed by hand so that the live count can be checked before the Layer goes out of scope.
    l.destroy();
    EXPECT_EQ(SlesControl::liveObjects(), 0u);
}

// The callback runs with no layer lock held: it can queue and clear; a stop
// from another thread waits until it has returned.
struct CallbackProbe {
    SLAndroidSimpleBufferQueueItf queue = nullptr;
    // Queued again by each callback, so a playing player does not run dry.
    std::vector<i16> next = buffer(9);
    std::mutex mutex;
    std::condition_variable changed;
    // inside and hold are the handshake with the test: the callback reports through inside that it
    // has arrived, and stays there as long as hold is set. The mutex guards both once another
    // thread is running.
    bool inside = false;
    bool hold = false;
    // Atomic because the tests read it without taking the mutex.
    std::atomic<u32> calls{0};
    std::atomic<bool> stopInside{false};
    SLPlayItf play = nullptr;

    // The layer calls are made before the probe's own mutex is taken. They would deadlock if the
    // layer held a non-recursive lock of its own around the callback, which is what the tests rely
    // on to notice it.
    static void callback(SLAndroidSimpleBufferQueueItf q, void* context) {
        CallbackProbe* p = static_cast<CallbackProbe*>(context);
        (*q)->Enqueue(q, p->next.data(), static_cast<SLuint32>(p->next.size() * 2));
        if (p->stopInside) {
            (*p->play)->SetPlayState(p->play, SL_PLAYSTATE_STOPPED);
        }
        std::unique_lock<std::mutex> lock(p->mutex);
        p->inside = true;
        p->changed.notify_all();
        // Waiting releases the mutex, so the test can take it to read inside and clear hold. With
        // hold false the callback goes straight through.
        p->changed.wait(lock, [p] { return !p->hold; });
        p->inside = false;
        // Counted last, so the number covers only callbacks that got past the hold.
        p->calls.fetch_add(1);
    }
};

TEST(SoundLayerThreads, CallbacksRunUnlockedAndStopWaitsForThem) {
    AudioLayerScope scope;
    Layer l;
    ASSERT_TRUE(l.make(2));
    CallbackProbe probe;
    probe.queue = l.queue;
    probe.play = l.play;
    ASSERT_EQ((*l.queue)->RegisterCallback(l.queue, &CallbackProbe::callback, &probe), SL_RESULT_SUCCESS);
    std::vector<i16> a = buffer(1);
    ASSERT_EQ((*l.queue)->Enqueue(l.queue, a.data(), 256), SL_RESULT_SUCCESS);
    ASSERT_EQ((*l.play)->SetPlayState(l.play, SL_PLAYSTATE_PLAYING), SL_RESULT_SUCCESS);
    EXPECT_EQ((*l.queue)->RegisterCallback(l.queue, &CallbackProbe::callback, &probe),
              SL_RESULT_PRECONDITIONS_VIOLATED);
    // Set before the pump thread starts, so its callback is sure to stop at the wait.
    probe.hold = true;
    // Another thread finishes the buffer, which leaves this one free to watch the callback and let
    // it go.
    std::thread pump([] { SlesControl::complete(1); });
    {
        std::unique_lock<std::mutex> lock(probe.mutex);
        // The limit turns a callback that never comes into a failed test instead of a hang.
        ASSERT_TRUE(probe.changed.wait_for(lock, std::chrono::seconds(10), [&] { return probe.inside; }));
    }
    // Set only after SetPlayState has returned, so false means that the stop is still waiting.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        (*l.play)->SetPlayState(l.play, SL_PLAYSTATE_STOPPED);
        stopped = true;
    });
    // The stop cannot return while the callback runs.
    EXPECT_FALSE(waitFor([&] { return stopped.load(); }, 0.05));
    {
        // hold changes under the mutex, so the callback cannot miss the wake-up between testing it
        // and going to sleep.
        std::lock_guard<std::mutex> lock(probe.mutex);
        probe.hold = false;
        probe.changed.notify_all();
    }
    stopper.join();
    pump.join();
    EXPECT_TRUE(stopped.load());
    // One buffer was queued and finished, and its callback added one: 1 - 1 + 1. The stop leaves
    // the queue as it is.
    EXPECT_EQ(SlesControl::queuedBuffers(), 1u) << "the callback queued its next buffer";
    EXPECT_EQ(probe.calls.load(), 1u);
    EXPECT_EQ(SlesControl::complete(1), 0u) << "nothing finishes after the stop";

    // A stop from inside the callback does not wait for itself.
    probe.stopInside = true;
    ASSERT_EQ((*l.play)->SetPlayState(l.play, SL_PLAYSTATE_PLAYING), SL_RESULT_SUCCESS);
    // The buffer that finishes is the one left over from the first callback. hold is false by now,
    // so only the stop itself could block.
    EXPECT_EQ(SlesControl::complete(1), 1u);
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_STOPPED);
}

TEST(SoundLayerThreads, RealTimePlayersFinishBuffersOnTheirOwnThread) {
    AudioLayerScope scope(SlesPace::RealTime, SlesSink::Memory);
    Layer l;
    ASSERT_TRUE(l.make(4));
    CallbackProbe probe;
    ASSERT_EQ((*l.queue)->RegisterCallback(l.queue, &CallbackProbe::callback, &probe), SL_RESULT_SUCCESS);
    std::vector<i16> a = buffer(5, 48); // 1 ms a buffer
    // 48 frames of 4 bytes are 192 bytes. This only starts the chain: the callback then queues its
    // own 64 frames, about 1.3 ms each, so 20 calls take roughly 26 ms.
    ASSERT_EQ((*l.queue)->Enqueue(l.queue, a.data(), 192), SL_RESULT_SUCCESS);
    ASSERT_EQ((*l.play)->SetPlayState(l.play, SL_PLAYSTATE_PLAYING), SL_RESULT_SUCCESS);
    EXPECT_TRUE(waitFor([&] { return probe.calls.load() >= 20; }));
    ASSERT_EQ((*l.play)->SetPlayState(l.play, SL_PLAYSTATE_STOPPED), SL_RESULT_SUCCESS);
    // Read after the stop has returned, when no callback can be running, so the number is final
    // and must match the finished buffers.
    u32 calls = probe.calls.load();
    EXPECT_EQ(SlesControl::finishedBuffers(), calls);
    l.destroy();
    EXPECT_EQ(probe.calls.load(), calls) << "no callback after the stop returned";
}

// Puts the highest byte on top: the bytes 00 01 00 00 give 256. The cast to u8 keeps a byte of
// 0x80 or more from being sign-extended. The caller must make sure that four bytes exist at the
// offset.
u32 le32(const std::string& s, size_t at) {
    u32 v = 0;
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | static_cast<u8>(s[at + i]);
    }
    return v;
}

// A file that cannot be opened gives an empty string, which the callers' size checks then report.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SoundLayerThreads, OneWavFilePerProcessValidAfterEveryPlayer) {
    TempDir dir;
    ASSERT_TRUE(dir.enter("wav"));
    std::string path = dir.path() + "/out.wav";
    AudioLayerScope scope(SlesPace::Manual, SlesSink::Wav, path);
    std::vector<i16> a = buffer(7);
    // The scope spans both rounds while each round has a Layer of its own, so the second player
    // adds to the first one's file.
    for (int round = 1; round <= 2; ++round) {
        Layer l;
        ASSERT_TRUE(l.make(2));
        ASSERT_EQ((*l.queue)->Enqueue(l.queue, a.data(), 256), SL_RESULT_SUCCESS);
        ASSERT_EQ((*l.play)->SetPlayState(l.play, SL_PLAYSTATE_PLAYING), SL_RESULT_SUCCESS);
        EXPECT_EQ(SlesControl::complete(1), 1u);
        l.destroy();
        std::string wav = readFile(path);
        // A header of 44 bytes and 256 bytes a round: 300, then 556. Checking the size first also
        // keeps the reads below in range.
        ASSERT_EQ(wav.size(), 44u + 256u * round);
        EXPECT_EQ(wav.substr(0, 4), "RIFF");
        // The RIFF length leaves out its own 8 leading bytes: 292, then 548. The one at offset 40
        // counts the samples alone.
        EXPECT_EQ(le32(wav, 4), wav.size() - 8);
        EXPECT_EQ(le32(wav, 40), 256u * round) << "the header follows every player's end";
        EXPECT_EQ(static_cast<u8>(wav[44]), 7u);
    }
    dir.leave();
}

TEST(SoundLayerThreads, TheEnvironmentChoosesSinkAndPaceAndBadValuesAreLogged) {
    // No AudioLayerScope in this test, since the sink and the pace have to come from the
    // environment.
    SlesControl::reset();
    TempDir dir;
    ASSERT_TRUE(dir.enter("env"));
    {
        // In place before make(), because the complaints about both values are expected while the
        // layer is being set up.
        LogCapture log;
        setenv("KELVO_AUDIO_WAV", (dir.path() + "/missing/dir/x.wav").c_str(), 1);
        setenv("KELVO_AUDIO_PACE", "wallclock", 1);
        Layer l;
        ASSERT_TRUE(l.make(2)) << "an unwritable file leaves the play without a sink";
        bool wavLogged = false;
        bool paceLogged = false;
        for (const CapturedLine& line : log.lines()) {
            wavLogged |= line.text.find("x.wav") != std::string::npos;
            paceLogged |= line.text.find("wallclock") != std::string::npos;
        }
        EXPECT_TRUE(wavLogged);
        EXPECT_TRUE(paceLogged);
        // Real time: the player's own thread finishes the buffer.
        CallbackProbe probe;
        (*l.queue)->RegisterCallback(l.queue, &CallbackProbe::callback, &probe);
        std::vector<i16> a = buffer(1, 48);
        (*l.queue)->Enqueue(l.queue, a.data(), 192);
        (*l.play)->SetPlayState(l.play, SL_PLAYSTATE_PLAYING);
        // The first call is for the buffer queued here. A second one needs the callback's own
        // buffer to finish too, so playback really goes on without a sink.
        EXPECT_TRUE(waitFor([&] { return probe.calls.load() >= 2; }));
    }
    {
        // The first Layer was destroyed at the end of its block, and this one has to pick up the
        // new values.
        setenv("KELVO_AUDIO_WAV", (dir.path() + "/story.wav").c_str(), 1);
        setenv("KELVO_AUDIO_PACE", "story", 1);
        Layer l;
        ASSERT_TRUE(l.make(2));
        std::vector<i16> a = buffer(3, 480); // 10 ms
        (*l.queue)->Enqueue(l.queue, a.data(), 1920);
        (*l.play)->SetPlayState(l.play, SL_PLAYSTATE_PLAYING);
        SlesControl::storyPull(25000, nullptr, nullptr); // 25 ms: two buffers, the second silence
        // Of the 25 ms, two buffers of 10 ms are complete and the last 5 ms finish nothing.
        EXPECT_EQ(SlesControl::finishedBuffers(), 2u);
        l.destroy();
        std::string wav = readFile(dir.path() + "/story.wav");
        ASSERT_EQ(wav.size(), 44u + 2 * 1920u);
        EXPECT_EQ(static_cast<u8>(wav[44]), 3u);
        // Offset 1964 is the first byte after the header and the one queued buffer. The silence is
        // written out, not left as a shorter file.
        EXPECT_EQ(static_cast<u8>(wav[44 + 1920]), 0u);
    }
    unsetenv("KELVO_AUDIO_WAV");
    unsetenv("KELVO_AUDIO_PACE");
    dir.leave();
    SlesControl::reset();
}

} // namespace
