// Sound files from two threads: streaming channels refilled through the job
// slots while another thread prefills, seeks and stops channels, and
// preloads on a second caller while the engine's thread plays, seeks and
// force-unloads.

#include "engine/audio/audio_engine.h"
#include "engine/filesystem/uri.h"
#include "support/audio_layer.h"
#include "support/sound_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kelvo;
using namespace kelvo::test;

namespace {

// Renders 544-frame blocks on its own thread until told to stop, standing in for the audio
// callback. The test thread watches it only through the two atomics: blocks shows that rendering
// still moves on, heard that some sample was not zero.
struct MixerThread {
    explicit MixerThread(AudioEngine& engine) : m_engine(engine), m_thread([this] { run(); }) {}
    ~MixerThread() { stop(); }
    // Once this returns no render call is in progress, so the test may inspect or render the
    // engine itself. The joinable check lets the destructor call it again after an explicit stop.
    void stop() {
        m_stop.store(true);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    void run() {
        // Two samples per frame, matching framesPerBuffer in start().
        std::vector<i16> out(2 * 544);
        while (!m_stop.load()) {
            m_engine.render(out.data(), 544);
            for (i16 s : out) {
                if (s != 0) {
                    heard.store(true);
                    break;
                }
            }
            blocks.fetch_add(1);
        }
    }
    AudioEngine& m_engine;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> heard{false};
    std::atomic<u32> blocks{0};
    // Declared last because members are initialised in this order: the thread starts running
    // inside its own initialiser and reads m_stop, heard and blocks at once.
    std::thread m_thread;
};

class SoundThreadsTest : public DefaultFileSystemsTest {
protected:
    void SetUp() override {
        DefaultFileSystemsTest::SetUp();
        m_layer = std::make_unique<AudioLayerScope>();
        ASSERT_EQ(::mkdir("s", 0755), 0);
    }
    // The engine shuts down while the audio layer it was started on still exists. The mixer is a
    // local of the test body, so it has been joined before this runs, even when an ASSERT ended
    // the test early.
    void TearDown() override {
        m_engine.shutdown();
        m_layer.reset();
        DefaultFileSystemsTest::TearDown();
    }
    void start(u32 sounds, u32 channels) {
        AudioEngineConfig c;
        c.outputRate = 48000;
        c.framesPerBuffer = 544;
        c.maxChannels = channels;
        c.maxSounds = sounds;
        c.maxVoices = 1;
        ASSERT_EQ(m_engine.init(&c), 0u);
    }
    // Gives each copy its own file name, so one fixture can back several addresses: "short48.wav"
    // as "p0.wav" comes back as "FILE:s/p0.wav".
    std::string fixture(const char* name, const std::string& as) {
        std::string to = "s/" + as;
        EXPECT_TRUE(copyFixture(name, to)) << name << ": run the sound_fixtures test first";
        return "FILE:" + to;
    }
    u32 load(const std::string& address, u32 flags = 0) {
        Uri uri(address.c_str());
        u32 snd = 0;
        EXPECT_EQ(m_engine.loadSound(&uri, flags, &snd), 0u) << address;
        return snd;
    }

    std::unique_ptr<AudioLayerScope> m_layer;
    AudioEngine m_engine;
};

} // namespace

TEST_F(SoundThreadsTest, StreamingChannelsRenderWhileAnotherThreadPrefillsSeeksAndStops) {
    start(4, 48);
    // Streamed from their files: at the mix rate, resampled, and decoded.
    const u32 sounds[3] = {load(fixture("stereo48-long.wav", "a.wav")), load(fixture("stereo44.wav", "b.wav")),
                           load(fixture("stereo48-long.ogg", "c.ogg"))};
    std::vector<u32> streaming;
    // These hold 32 of the 48 channels for the whole test, spread over the three sounds as 11, 11
    // and 10.
    for (u32 i = 0; i < 32; ++i) {
        u32 ch = 0;
        ASSERT_EQ(m_engine.playSound(sounds[i % 3], 0, 0, &ch), 0u);
        m_engine.setChannelLooping(ch, 1);
        ASSERT_EQ(m_engine.setChannelState(ch, kAudioPlaying), 0u);
        streaming.push_back(ch);
    }
    MixerThread mixer(m_engine);
    std::vector<u32> others;
    for (int i = 0; i < 120; ++i) {
        u32 ch = 0;
        // Prefill on this thread (4) or queued (8), then seek, play, stop.
        u32 r = m_engine.playSound(sounds[i % 3], i % 2 == 0 ? 4 : 8, 0, &ch);
        if (r == 0) {
            others.push_back(ch);
            EXPECT_EQ(m_engine.seekChannel(ch, static_cast<f32>(i % 7) * 0.1f), 0u);
            m_engine.prefillChannel(ch);
            m_engine.setChannelState(ch, kAudioPlaying);
        } else {
            EXPECT_EQ(r, kAudioNoSlot) << "only a full channel table refuses";
        }
        // At most eight extra channels stay listed after this step, so with the 32 streams the
        // test keeps 40 of 48 slots in use. The oldest is sought just before it is stopped, which
        // puts a seek and a stop close together while the mixer runs.
        if (others.size() > 8) {
            u32 old = others.front();
            others.erase(others.begin());
            m_engine.seekChannel(old, 0.5f);
            m_engine.setChannelState(old, kAudioStopped);
        }
        // Makes twelve waits over the loop, each for at least one more block. Without them the 120
        // passes could finish before the mixer had rendered anything alongside.
        if (i % 10 == 0) {
            u32 seen = mixer.blocks.load();
            ASSERT_TRUE(waitFor([&] { return mixer.blocks.load() > seen; }));
        }
    }
    u32 seen = mixer.blocks.load();
    ASSERT_TRUE(waitFor([&] { return mixer.blocks.load() > seen + 20 && mixer.heard.load(); }));
    // The mixer stops first so that no block can change a channel between the checks below.
    mixer.stop();
    for (u32 ch : streaming) {
        u32 state = 0;
        ASSERT_EQ(m_engine.getChannelState(ch, &state), 0u);
        EXPECT_EQ(state, kAudioPlaying) << "looping streams keep playing";
    }
    m_engine.unloadAllSounds();
}

TEST_F(SoundThreadsTest, PreloadsOnASecondCallerWhileTheEngineThreadPlaysSeeksAndUnloads) {
    start(32, 16);
    m_engine.setPreloadThreshold(1.0f); // the short sounds wait for their preload
    std::vector<std::string> addresses;
    for (int i = 0; i < 20; ++i) {
        addresses.push_back(fixture(i % 2 == 0 ? "short48.wav" : "mono48.wav", "p" + std::to_string(i) + ".wav"));
    }
    const u32 resident = load(fixture("stereo48-long.wav", "long.wav"));
    MixerThread mixer(m_engine);

    // A slot holds 0 until the loader stores a handle in it, and the engine's thread skips zeros.
    // The atomic store hands the sound over only after loadSound has returned.
    std::atomic<u32> published[20];
    for (auto& p : published) {
        p.store(0);
    }
    std::atomic<bool> loaderDone{false};
    std::set<u32> preloadAnswers;
    // Nothing between here and the join may use ASSERT: an early return would destroy a joinable
    // std::thread, which ends the process. The answers are a plain set, because only the loader
    // writes it and the test reads it after the join.
    std::thread loader([&] {
        for (int i = 0; i < 20; ++i) {
            Uri uri(addresses[static_cast<size_t>(i)].c_str());
            u32 snd = 0;
            u32 r = m_engine.loadSound(&uri, 0, &snd);
            if (r != 0) {
                // Offset by 100 to keep load failures apart from preload answers in the same set.
                preloadAnswers.insert(100 + r);
                continue;
            }
            published[i].store(snd);
            // The handle is already published, so the other thread may play or unload the sound
            // before, during or after this call.
            preloadAnswers.insert(m_engine.preloadSound(snd));
        }
        loaderDone.store(true);
    });

    // The engine's thread: plays what is ready, seeks it, and force-unloads
    // every third sound, whether its preload runs or has ended.
    std::set<u32> unloaded;
    // Seven is the number of multiples of three below twenty: 0, 3, 6, 9, 12, 15 and 18.
    while (!loaderDone.load() || unloaded.size() < 7) {
        for (int i = 0; i < 20; ++i) {
            u32 snd = published[i].load();
            if (snd == 0 || unloaded.count(static_cast<u32>(i)) != 0) {
                continue;
            }
            u32 ch = 0;
            if (m_engine.playSound(snd, 16, 0, &ch) == 0) {
                m_engine.seekChannel(ch, 0.05f);
                m_engine.setChannelState(ch, kAudioPlaying);
            }
            if (i % 3 == 0) {
                u32 r = m_engine.forceUnloadSound(snd);
                EXPECT_TRUE(r == kAudioOk || r == kAudioBadHandle) << r;
                // Keeps the index, not the handle, and does so for a bad handle too, so this loop
                // never uses that sound again.
                unloaded.insert(static_cast<u32>(i));
            }
        }
        u32 ch = 0;
        if (m_engine.playSound(resident, 16, 0, &ch) == 0) {
            m_engine.setChannelState(ch, kAudioPlaying);
        }
        if (loaderDone.load() && unloaded.size() < 7) {
            break; // sounds whose load failed are never published
        }
    }
    loader.join();
    for (u32 r : preloadAnswers) {
        EXPECT_TRUE(r == kAudioOk || r == kAudioPreloadCancelled || r == kAudioNotWaiting ||
                    r == kAudioBadHandle || r == 100 + kAudioNoSlot)
            << r;
    }
    u32 seen = mixer.blocks.load();
    // Six more blocks show that the mixer survived the unloads; the same is asked again after
    // everything has been unloaded.
    ASSERT_TRUE(waitFor([&] { return mixer.blocks.load() > seen + 5; }));
    m_engine.unloadAllSounds();
    seen = mixer.blocks.load();
    ASSERT_TRUE(waitFor([&] { return mixer.blocks.load() > seen + 2; }));
    mixer.stop();
    // Filled with ones so that the zeros checked below must have been written by render.
    std::vector<i16> out(2 * 544, 1);
    m_engine.render(out.data(), 544);
    for (i16 s : out) {
        ASSERT_EQ(s, 0) << "nothing plays after every sound went";
    }
}
