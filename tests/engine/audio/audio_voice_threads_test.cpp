// Voices changed from the engine's thread while the mixer renders on another.

#include "engine/audio/audio_engine.h"
#include "support/audio_layer.h"
#include "support/pcm_sound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

using namespace kelvo;
using namespace kelvo::test;

namespace {

// Renders 256-frame blocks on a thread of its own while the test changes voices on another, and
// the tests ask that those changes succeed and, for the moving emitter, that the output is finite.
// The thread runs from the object's construction to its destruction, which raises m_stop and
// joins, so the inner braces in the tests bound the time both threads are at work. blocks counts
// finished renders and tells a test how far the mixer has come.
struct MixerThread {
    explicit MixerThread(AudioEngine& engine) : m_engine(engine), m_thread([this] { run(); }) {}
    ~MixerThread() {
        m_stop.store(true);
        m_thread.join();
    }
    void run() {
        std::vector<i16> out(2 * 256);
        while (!m_stop.load()) {
            m_engine.render(out.data(), 256);
            blocks.fetch_add(1);
        }
    }
    AudioEngine& m_engine;
    std::atomic<bool> m_stop{false};
    std::atomic<u32> blocks{0};
    // Declared last because members are initialised in this order: the thread reads m_stop and
    // blocks as soon as it starts.
    std::thread m_thread;
};

void start(AudioEngine& engine) {
    AudioEngineConfig c;
    c.framesPerBuffer = 256;
    c.maxChannels = 8;
    c.maxVoices = 4;
    ASSERT_EQ(engine.init(&c), 0u);
    ASSERT_TRUE(engine.publishSpeakerBusForTest(4));
}

} // namespace

TEST(VoiceThreads, EmitterMovedEveryMillisecondWhileTheMixerRenders) {
    AudioLayerScope layer;
    AudioEngine engine;
    start(engine);
    u32 voice = 0;
    ASSERT_EQ(engine.createVoice(kVoice3D, &voice), 0u);
    u32 snd = installPcmSound(engine, std::make_shared<PcmSound>(sineSound(500.0f, 48000.0f, 48000, 10000)));
    u32 ch = 0;
    ASSERT_EQ(engine.playSound(snd, 0, 0, &ch), 0u);
    engine.setChannelLooping(ch, 1);
    ASSERT_EQ(engine.bindChannelToVoice(ch, voice), 0u);
    ASSERT_EQ(engine.setChannelState(ch, kAudioPlaying), 0u);
    {
        MixerThread mixer(engine);
        for (int i = 0; i < 200; ++i) {
            Vector3 p{static_cast<f32>(std::sin(i * 0.1)) * 3.0f, 0.5f, static_cast<f32>(std::cos(i * 0.1)) * 3.0f};
            ASSERT_EQ(engine.setVoicePosition(voice, &p), 0u);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Makes sure the moves did overlap with rendering before the mixer is stopped.
        ASSERT_TRUE(waitFor([&] { return mixer.blocks.load() > 10; }));
    }
    // Read after the mixer has been joined, so nothing writes the buffers meanwhile.
    for (u32 k = 0; k < 4; ++k) {
        for (u32 j = 0; j < 512; ++j) {
            ASSERT_TRUE(std::isfinite(engine.context()->speakerBuffers[k][j]));
        }
    }
    engine.shutdown();
}

TEST(VoiceThreads, VoicesCreatedFedAndDestroyedWhileTheMixerRenders) {
    AudioLayerScope layer;
    AudioEngine engine;
    start(engine);
    u32 snd = installPcmSound(engine, std::make_shared<PcmSound>(sineSound(500.0f, 48000.0f, 48000, 10000)));
    {
        MixerThread mixer(engine);
        for (int i = 0; i < 60; ++i) {
            u32 type = static_cast<u32>(i % 2) + 1;
            u32 voice = 0;
            ASSERT_EQ(engine.createVoice(type, &voice), 0u);
            u32 ch = 0;
            ASSERT_EQ(engine.playSound(snd, 16, 0, &ch), 0u);
            ASSERT_EQ(engine.bindChannelToVoice(ch, voice), 0u);
            ASSERT_EQ(engine.setChannelState(ch, kAudioPlaying), 0u);
            u32 seen = mixer.blocks.load();
            // Waits for two more finished blocks. The first may have begun before the channel was
            // set playing; the second began afterwards, so the mixer has met the new voice before
            // it is destroyed.
            ASSERT_TRUE(waitFor([&] { return mixer.blocks.load() > seen + 1; }));
            engine.setChannelState(ch, kAudioStopped);
            ASSERT_EQ(engine.destroyVoice(voice), 0u);
        }
    }
    engine.shutdown();
}
