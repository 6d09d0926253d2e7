// The engine's voice operations on real voices, rendered by the mixer from
// the in-memory PCM sound with the output layer in manual mode.

#include "engine/audio/ambisonic_field.h"
#include "engine/audio/audio_engine.h"
#include "engine/audio/sles_driver.h"
#include "engine/audio/motion_effects.h"
#include "support/audio_layer.h"
#include "support/pcm_sound.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

using namespace kelvo;
using namespace kelvo::test;

namespace {

// Drives AudioEngine directly, with no service above it, and judges voices by their result codes
// and by the samples they produce. start() sets the engine up, playOn() feeds a looping sound
// through a channel into a voice, and render() or renderAll() pulls blocks for the test to
// inspect. Several tests run the same scene twice on the one engine member, with a shutdown
// between, and compare the two outputs. The circling test instead lets the driver's thread mix and
// reads the result from a WAV file.
constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();
constexpr f32 kInf = std::numeric_limits<f32>::infinity();
constexpr f64 kPi = 3.14159265358979323846;

class VoiceEngineTest : public ::testing::Test {
protected:
    void SetUp() override { m_layer = std::make_unique<AudioLayerScope>(); }
    // Tests that restart the engine have already shut it down by now, so a second shutdown must do
    // no harm. The engine goes before the layer its output runs on.
    void TearDown() override {
        m_engine.shutdown();
        m_layer.reset();
    }

    // 480 frames are 10 ms at 48000 Hz. The bus is published here, before a test creates voices,
    // because a voice made without it stays silent, as a test below shows. The limit of four
    // voices is what the handle test fills.
    void start(u32 frames = 480, bool speakers = true) {
        AudioEngineConfig c;
        c.framesPerBuffer = frames;
        c.maxChannels = 8;
        c.maxSounds = 4;
        c.maxVoices = 4;
        ASSERT_EQ(m_engine.init(&c), 0u);
        if (speakers) {
            ASSERT_TRUE(m_engine.publishSpeakerBusForTest(4));
        }
    }

    // Installs a private copy, so the caller may go on to change or drop its sound. Looping keeps
    // the channel fed for as many blocks as a test renders. Playing is set last, with the voice
    // already bound.
    u32 playOn(const PcmSound& s, u32 voice) {
        u32 snd = installPcmSound(m_engine, std::make_shared<PcmSound>(s));
        u32 ch = 0;
        EXPECT_EQ(m_engine.playSound(snd, 0, 0, &ch), 0u);
        m_engine.setChannelLooping(ch, 1);
        EXPECT_EQ(m_engine.bindChannelToVoice(ch, voice), 0u);
        EXPECT_EQ(m_engine.setChannelState(ch, kAudioPlaying), 0u);
        return ch;
    }

    std::vector<i16> render(u32 frames) {
        std::vector<i16> out(frames * 2, 0);
        m_engine.render(out.data(), frames);
        return out;
    }

    // The bus and the four speakers of one block, as one vector.
    std::vector<f32> renderAll(u32 frames) {
        std::vector<i16> out = render(frames);
        std::vector<f32> all(out.begin(), out.end());
        const AudioContext* c = m_engine.context();
        for (u32 k = 0; k < c->speakerCount; ++k) {
            // A speaker buffer holds 2 * frames values for the block just rendered, copied here
            // before the next one. With four speakers, 480 frames give 960 bus values and 4 * 960
            // speaker values, 4800 together.
            all.insert(all.end(), c->speakerBuffers[k], c->speakerBuffers[k] + 2 * frames);
        }
        return all;
    }

    std::unique_ptr<AudioLayerScope> m_layer;
    AudioEngine m_engine;
};

} // namespace

TEST_F(VoiceEngineTest, HandleOperationsActOnRealVoices) {
    start();
    u32 v2 = 0, v3 = 0, va = 0;
    ASSERT_EQ(m_engine.createVoice(kVoice2D, &v2), 0u);
    ASSERT_EQ(m_engine.createVoice(kVoice3D, &v3), 0u);
    ASSERT_EQ(m_engine.createVoice(kVoiceAmbisonic, &va), 0u);
    EXPECT_EQ(v2, 1u);
    EXPECT_EQ(v3, 2u);
    EXPECT_EQ(va, 3u);
    u32 count = 0;
    ASSERT_EQ(m_engine.getVoiceEffectCount(v3, &count), 0u);
    EXPECT_EQ(count, 3u);
    void* effect = nullptr;
    ASSERT_EQ(m_engine.getVoiceEffect(v3, 1, &effect), 0u);
    EXPECT_STREQ(static_cast<AudioEffect*>(effect)->getName(), "3D Reverb");
    // With three effects the valid indices are 0 to 2, so 3 gets code 5. setVoiceEffectParameter
    // also takes -1, and returns 0 for it.
    EXPECT_EQ(m_engine.getVoiceEffect(v3, 3, &effect), 5u);
    EXPECT_EQ(m_engine.setVoiceEffectParameter(v3, -1, 1, 60.0f), 0u);
    EXPECT_EQ(m_engine.setVoiceEffectParameter(v3, 3, 1, 60.0f), 5u);
    m_engine.setVoiceName(v2, String("door"));
    EXPECT_STREQ(m_engine.getVoiceName(v2).text(), "door");

    // Non-finite values are refused and change nothing.
    Vector3 good{1, 2, 3};
    EXPECT_EQ(m_engine.setVoicePosition(v2, &good), 0u);
    // Each bad value sits in another component, so a check of x alone would not pass.
    for (Vector3 bad : {Vector3{kNaN, 0, 0}, Vector3{0, kInf, 0}, Vector3{0, 0, -kInf}}) {
        EXPECT_EQ(m_engine.setVoicePosition(v2, &bad), 10u);
        EXPECT_EQ(m_engine.setListenerPosition(&bad), 10u);
    }
    Quaternion badQ{0, kNaN, 0, 1};
    EXPECT_EQ(m_engine.setVoiceOrientation(v2, &badQ), 10u);
    EXPECT_EQ(m_engine.voice(v2)->geometry().emitterPosition.z, 3.0f);

    // The listener reaches every live voice; a new voice starts with it.
    Vector3 listener{0, 0, 5};
    ASSERT_EQ(m_engine.setListenerPosition(&listener), 0u);
    for (u32 v : {v2, v3, va}) {
        EXPECT_EQ(m_engine.voice(v)->geometry().listenerPosition.z, 5.0f);
    }
    ASSERT_EQ(m_engine.destroyVoice(v3), 0u);
    // The handle can still be looked up after the destroy, with status 9, and the next create
    // takes the freed slot: handle 2 comes back. The new voice must start with the listener at z =
    // 5 without another setListenerPosition.
    EXPECT_EQ(m_engine.voice(v3)->getStatus(), 9u);
    u32 again = 0;
    ASSERT_EQ(m_engine.createVoice(kVoice3D, &again), 0u);
    EXPECT_EQ(again, v3);
    EXPECT_EQ(m_engine.voice(again)->geometry().listenerPosition.z, 5.0f);
    EXPECT_EQ(m_engine.voice(again)->geometry().listenerOrientation.w, 1.0f);
    u32 fourth = 0, none = 0;
    // Fills the limit of four set in start(), with v2, again and va already live, so the next
    // create gives code 4. The bad types that follow still give 10 on a full table, which means
    // the type is checked before the room.
    ASSERT_EQ(m_engine.createVoice(kVoice2D, &fourth), 0u);
    EXPECT_EQ(m_engine.createVoice(kVoice2D, &none), 4u);
    EXPECT_EQ(m_engine.createVoice(0, &none), 10u);
    EXPECT_EQ(m_engine.createVoice(4, &none), 10u);
}

TEST_F(VoiceEngineTest, BadPositionsLeaveTheOutputOfTheLastGoodGeometry) {
    // Both runs start the engine afresh and differ only in the refused calls, from block 5 on.
    // Those calls must leave no trace, so the samples are compared for equality and not within a
    // tolerance.
    auto run = [this](bool poison) {
        start();
        u32 v2 = 0, v3 = 0;
        EXPECT_EQ(m_engine.createVoice(kVoice2D, &v2), 0u);
        EXPECT_EQ(m_engine.createVoice(kVoice3D, &v3), 0u);
        PcmSound tone = sineSound(440.0f, 48000.0f, 48000, 12000);
        playOn(tone, v2);
        playOn(tone, v3);
        Vector3 a{1.5f, 0, -2};
        Vector3 b{-3, 1, 0.5f};
        m_engine.setVoicePosition(v2, &a);
        m_engine.setVoicePosition(v3, &b);
        std::vector<f32> all;
        for (int i = 0; i < 30; ++i) {
            if (poison && i >= 5) {
                Vector3 bad{kNaN, 0, 0};
                Vector3 inf{0, kInf, 0};
                EXPECT_EQ(m_engine.setVoicePosition(v2, &bad), 10u);
                EXPECT_EQ(m_engine.setVoicePosition(v3, &inf), 10u);
                EXPECT_EQ(m_engine.setListenerPosition(&bad), 10u);
            }
            std::vector<f32> block = renderAll(480);
            all.insert(all.end(), block.begin(), block.end());
        }
        m_engine.shutdown();
        return all;
    };
    std::vector<f32> clean = run(false);
    std::vector<f32> poisoned = run(true);
    ASSERT_EQ(clean.size(), poisoned.size());
    // Guards against two silent runs, which would also be equal.
    bool heard = false;
    for (size_t i = 0; i < clean.size(); ++i) {
        ASSERT_TRUE(std::isfinite(poisoned[i])) << i;
        ASSERT_EQ(clean[i], poisoned[i]) << i;
        heard = heard || clean[i] != 0.0f;
    }
    EXPECT_TRUE(heard);
}

TEST_F(VoiceEngineTest, ThreeDimensionalAndAmbisonicVoicesDecodeIntoTheSpeakers) {
    start();
    u32 v3 = 0;
    ASSERT_EQ(m_engine.createVoice(kVoice3D, &v3), 0u);
    playOn(sineSound(300.0f, 48000.0f, 48000, 12000), v3);
    Vector3 p{2, 0, 0};
    m_engine.setVoicePosition(v3, &p);
    bool speakers = false;
    for (int i = 0; i < 10; ++i) {
        std::vector<i16> out = render(480);
        for (i16 s : out) {
            EXPECT_EQ(s, 0); // nothing of a 3-D voice reaches the stereo bus
        }
        for (u32 k = 0; k < 4; ++k) {
            for (u32 j = 0; j < 960; ++j) {
                speakers = speakers || m_engine.context()->speakerBuffers[k][j] != 0.0f;
            }
        }
    }
    EXPECT_TRUE(speakers);
}

TEST_F(VoiceEngineTest, VoicesMadeWithoutSpeakersStaySilent) {
    start(480, false);
    u32 v3 = 0;
    ASSERT_EQ(m_engine.createVoice(kVoice3D, &v3), 0u);
    // The order is the point: the bus comes after the voice, and publishing it late must not give
    // the voice a way into the speakers.
    ASSERT_TRUE(m_engine.publishSpeakerBusForTest(4));
    playOn(sineSound(300.0f, 48000.0f, 48000, 12000), v3);
    for (int i = 0; i < 5; ++i) {
        render(480);
        for (u32 k = 0; k < 4; ++k) {
            for (u32 j = 0; j < 960; ++j) {
                ASSERT_EQ(m_engine.context()->speakerBuffers[k][j], 0.0f);
            }
        }
    }
}

TEST_F(VoiceEngineTest, ReverbTailResumesAfterSkippedBlocks) {
    // The same impulse, rendered with and without a gap in which nothing feeds the voice.
    auto tail = [this](bool gap) {
        start();
        u32 v3 = 0;
        EXPECT_EQ(m_engine.createVoice(kVoice3D, &v3), 0u);
        Vector3 p{0, 0, -3};
        m_engine.setVoicePosition(v3, &p);
        PcmSound impulse = constantSound(0, 48000);
        // A single sample in block 0 (frames 0 to 479) with silence after it, so later blocks
        // carry what the reverb still holds. The 48000 frames last 100 blocks, so the channel does
        // not run out within the 12 rendered here.
        impulse.samples[100] = 30000;
        u32 ch = playOn(impulse, v3);
        m_engine.setChannelLooping(ch, 0);
        std::vector<f32> out;
        for (int i = 0; i < 12; ++i) {
            // Blocks 4 to 7 are rendered with the channel paused and left out of the result. The
            // paused run thus keeps 0-3 and 8-11, and its block 8 is set against block 4 of the
            // straight run. They match only if a voice that is not fed keeps its reverb state
            // unchanged.
            if (gap && i == 4) {
                m_engine.setChannelState(ch, kAudioPaused);
            }
            if (gap && i == 8) {
                m_engine.setChannelState(ch, kAudioPlaying);
            }
            render(480);
            if (!gap || i < 4 || i >= 8) {
                const f32* s = m_engine.context()->speakerBuffers[0];
                out.insert(out.end(), s, s + 960);
            }
        }
        m_engine.shutdown();
        return out;
    };
    std::vector<f32> straight = tail(false);
    std::vector<f32> paused = tail(true);
    // Blocks 0-3 agree; after the gap the tail picks up at block 4's state.
    for (size_t i = 0; i < 4 * 960; ++i) {
        ASSERT_EQ(straight[i], paused[i]) << i;
    }
    for (size_t i = 4 * 960; i < 8 * 960; ++i) {
        ASSERT_EQ(straight[i], paused[i]) << i;
    }
}

TEST_F(VoiceEngineTest, AToneCirclingTheListenerPansByTheTable) {
    // Rendered as on a device: the output driver's thread mixes into the
    // layer's queue, each finished buffer goes to the WAV sink, and the test
    // reads the file back.
    TempDir dir;
    ASSERT_TRUE(dir.enter("circle"));
    const std::string path = dir.path() + "/circle.wav";
    // Dropped before the new one is built: make_unique alone would construct the second layer
    // while the first still exists.
    m_layer.reset();
    m_layer = std::make_unique<AudioLayerScope>(SlesPace::Manual, SlesSink::Wav, path);
    start(480, false);
    SlesDriver* driver = m_engine.driver();
    ASSERT_NE(driver, nullptr);
    const u32 ring = driver->bufferCount();
    // Waiting for a full ring after each completed buffer keeps the driver's thread in step with
    // the test: one buffer finished, one mixed. With the ring full the mixer has nothing to do, so
    // a new position falls between two buffers.
    auto mixedAhead = [&] { return waitFor([&] { return driver->filledCount() == ring; }); };
    ASSERT_TRUE(mixedAhead());

    u32 v2 = 0;
    ASSERT_EQ(m_engine.createVoice(kVoice2D, &v2), 0u);
    const i16 amplitude = 20000;
    playOn(sineSound(1000.0f, 48000.0f, 48000, amplitude), v2);
    const u32 kHold = 25; // buffers of 480 frames: 0.25 s
    u32 firstBuffer[8];
    for (int point = 0; point < 8; ++point) {
        f64 theta = point * kPi / 4.0; // clockwise from ahead (-Z), right is +X
        Vector3 p{static_cast<f32>(2 * std::sin(theta)), 0, static_cast<f32>(-2 * std::cos(theta))};
        // Every buffer mixed so far is finished or queued: the next one mixed
        // is the first of this point in the file.
        firstBuffer[point] = SlesControl::finishedBuffers() + driver->filledCount();
        ASSERT_EQ(m_engine.setVoicePosition(v2, &p), 0u);
        for (u32 b = 0; b < kHold; ++b) {
            ASSERT_EQ(SlesControl::complete(1), 1u);
            ASSERT_TRUE(mixedAhead());
        }
    }
    // The last point's buffers reach the file too.
    ASSERT_EQ(SlesControl::complete(ring), ring);
    ASSERT_TRUE(mixedAhead());
    const f32* gains = m_engine.context()->panTable->gains;
    // Copied because the expected gains are worked out after shutdown().
    const std::vector<f32> t(gains, gains + 1024);
    m_engine.shutdown();

    std::ifstream in(path, std::ios::binary);
    std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(wav.size(), 44u);
    ASSERT_EQ(wav.substr(0, 4), "RIFF");
    ASSERT_EQ(wav.substr(8, 8), "WAVEfmt ");
    ASSERT_EQ(wav.substr(36, 4), "data");
    u32 data = 0;
    std::memcpy(&data, wav.data() + 40, 4);
    ASSERT_EQ(data, wav.size() - 44);
    const i16* samples = reinterpret_cast<const i16*>(wav.data() + 44);
    const u32 frames = data / 4;

    // The channel's own kernel at pan 0.5 picks entry 511.
    const u32 c = static_cast<u32>(0.5 * 1023.999);
    for (int point = 0; point < 8; ++point) {
        SCOPED_TRACE(point);
        // The last 0.1 s of the hold.
        const u32 from = (firstBuffer[point] + kHold - 10) * 480, to = (firstBuffer[point] + kHold) * 480;
        ASSERT_LE(to, frames);
        f64 peakL = 0, peakR = 0;
        for (u32 i = from; i < to; ++i) {
            peakL = std::max(peakL, std::fabs(static_cast<f64>(samples[2 * i])));
            peakR = std::max(peakR, std::fabs(static_cast<f64>(samples[2 * i + 1])));
        }
        f64 theta = point * kPi / 4.0;
        // Maps the left-right position to a table index. Ahead has sine 0, so 511.5 is cut to 511;
        // right has sine 1, so k = 1023 and the right channel reads entry 0.
        u32 k = static_cast<u32>((std::sin(theta) + 1.0) / 2.0 * 1023.0);
        // The expected peak is the tone's amplitude times the channel's pan gain times the
        // voice's. The tolerance of 327.67 is 1 % of 16-bit full scale.
        EXPECT_NEAR(peakL, amplitude * t[c] * t[k], 327.67);
        EXPECT_NEAR(peakR, amplitude * t[1023 - c] * t[1023 - k], 327.67);
        if (point == 2) {
            EXPECT_EQ(peakL, 0.0); // at the right the left channel is silent
        }
    }
}

TEST_F(VoiceEngineTest, AnAmbisonicVoiceTurnsItsFieldWithTheListener) {
    // A first-order field (W, X, Y, Z) on an ambisonic voice: the mixer feeds
    // it from its channel and it decodes into the speakers, never the bus.
    // Facing 90 degrees to the right, a field along X is heard where one
    // along Y is heard facing ahead.
    auto speakers = [this](u32 axis, f32 turn) {
        start();
        Quaternion q;
        quatFromAxisAngle(&q, {0, 1, 0}, turn);
        EXPECT_EQ(m_engine.setListenerOrientation(&q), 0u);
        u32 va = 0;
        EXPECT_EQ(m_engine.createVoice(kVoiceAmbisonic, &va), 0u);
        PcmSound field = sineSound(500.0f, 48000.0f, 48000, 12000, 4);
        // Leaves the sine in one of the four interleaved channels: in W, X, Y, Z order, axis 1 is
        // X and axis 2 is Y.
        for (u32 i = 0; i < field.frames(); ++i) {
            for (u32 ch = 0; ch < 4; ++ch) {
                if (ch != axis) {
                    field.samples[4 * i + ch] = 0;
                }
            }
        }
        playOn(field, va);
        std::vector<f32> out;
        for (int b = 0; b < 10; ++b) {
            std::vector<i16> bus = render(480);
            for (i16 v : bus) {
                EXPECT_EQ(v, 0) << "an ambisonic voice adds nothing to the stereo bus";
            }
            const AudioContext* c = m_engine.context();
            for (u32 k = 0; k < c->speakerCount; ++k) {
                out.insert(out.end(), c->speakerBuffers[k], c->speakerBuffers[k] + 2 * 480);
            }
        }
        m_engine.shutdown();
        return out;
    };
    const std::vector<f32> yAhead = speakers(2, 0.0f);
    const std::vector<f32> xTurned = speakers(1, static_cast<f32>(-kPi / 2)); // yaw +90 degrees
    const std::vector<f32> xAhead = speakers(1, 0.0f);
    ASSERT_EQ(yAhead.size(), xTurned.size());
    f64 peak = 0, apart = 0;
    for (size_t i = 0; i < yAhead.size(); ++i) {
        peak = std::max(peak, std::fabs(static_cast<f64>(yAhead[i])));
        apart = std::max(apart, std::fabs(static_cast<f64>(xAhead[i]) - yAhead[i]));
    }
    ASSERT_GT(peak, 0.01) << "the field reaches the speakers";
    // Without this the main check could pass for the wrong reason: if X and Y decoded alike facing
    // ahead, the fields would match with no turning at all.
    EXPECT_GT(apart, 0.1 * peak) << "X and Y decode differently facing ahead";
    for (size_t i = 0; i < yAhead.size(); ++i) {
        ASSERT_NEAR(xTurned[i], yAhead[i], 1e-4 * peak + 1e-6) << i;
    }
}
