// The engine's binaural stage: enabling it with a table from the head-model
// writer, the four spatializers, the conversion of their output into the
// 16-bit bus, and 3-D voices heard through it, with the output layer in
// manual mode and the mixer driven by the test.

#include "../filesystem/fake_filesystem.h"
#include "engine/audio/audio_engine.h"
#include "engine/audio/hrtf_spatializer.h"
#include "hrtf_model.h"
#include "support/audio_layer.h"
#include "support/hrtf_expect.h"
#include "support/pcm_sound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

using namespace kelvo;
using namespace kelvo::test;

namespace {

// Drives the engine block by block through render() and reads back interleaved 16-bit left and
// right samples. The usual order is start(), which also gives the engine its fake file system,
// then table() to store a file there, then enableBinaural(), and after that the voices. Each
// speaker has its own spatializer, and their results are summed into one stereo bus, so the checks
// on that bus cover record choice, filters and conversion together. Tone tests compare levels
// between the ears; the impulse test compares single frames with the model.
constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();
constexpr f64 kPi = 3.14159265358979323846;

class BinauralStageTest : public ::testing::Test {
protected:
    void SetUp() override { m_layer = std::make_unique<AudioLayerScope>(); }
    // The engine goes down while the output layer it was initialised on is still in place; the
    // layer is removed last.
    void TearDown() override {
        m_engine.shutdown();
        m_layer.reset();
    }

    // The mix rate stays at 48000 whatever the output rate, so tables written for 48000 fit every
    // test here. The file system is set after init() because it hangs on the engine's context, and
    // it must be set before enableBinaural() can find a table.
    void start(u32 outputRate = 48000, u32 frames = 544) {
        AudioEngineConfig c;
        c.mixRate = 48000;
        c.outputRate = outputRate;
        c.framesPerBuffer = frames;
        c.maxChannels = 8;
        c.maxSounds = 8;
        c.maxVoices = 8;
        ASSERT_EQ(m_engine.init(&c), 0u);
        m_engine.context()->fileSystem = &m_fs;
    }

    void table(const char* name, const std::vector<hrtf::Record>& records, bool magic = true) {
        m_fs.files[name] = hrtf::fileBytes(records, magic, 1);
    }

    // Returns a 3-D or other voice that already has a looping channel playing into it. Looping
    // lets a test render longer than the sound: 4800 frames of a 200 Hz tone are exactly 20
    // periods, so the loop point adds no click.
    u32 voiceWith(u32 type, const PcmSound& s) {
        u32 v = 0;
        EXPECT_EQ(m_engine.createVoice(type, &v), 0u);
        u32 snd = installPcmSound(m_engine, std::make_shared<PcmSound>(s));
        u32 ch = 0;
        EXPECT_EQ(m_engine.playSound(snd, 0, 0, &ch), 0u);
        m_engine.setChannelLooping(ch, 1);
        EXPECT_EQ(m_engine.bindChannelToVoice(ch, v), 0u);
        EXPECT_EQ(m_engine.setChannelState(ch, kAudioPlaying), 0u);
        return v;
    }

    std::vector<i16> render(u32 frames) {
        std::vector<i16> out(frames * 2, 0);
        m_engine.render(out.data(), frames);
        return out;
    }

    std::unique_ptr<AudioLayerScope> m_layer;
    FakeFileSystem m_fs;
    AudioEngine m_engine;
};

// Channel 0 is left and 1 is right; from counts frames, not samples. A range with no samples gives
// 0 instead of a division by zero.
f64 rms(const std::vector<i16>& v, u32 channel, size_t from) {
    f64 sum = 0;
    size_t n = 0;
    for (size_t i = 2 * from + channel; i < v.size(); i += 2) {
        sum += static_cast<f64>(v[i]) * v[i];
        ++n;
    }
    return n != 0 ? std::sqrt(sum / static_cast<f64>(n)) : 0.0;
}

} // namespace

TEST_F(BinauralStageTest, EnableCodesAndTheSpeakers) {
    start();
    table("model.hrtf", hrtf::speakerRecords(48000));
    m_fs.files["odd.hrtf"] = std::string(524, 'x');
    EXPECT_EQ(m_engine.enableBinaural("missing.hrtf"), 16u);
    EXPECT_EQ(m_engine.enableBinaural("odd.hrtf"), 6u);
    EXPECT_FALSE(m_engine.binauralEnabled());
    // A failed allocation must leave the stage fully off, with no spatializer behind. Otherwise
    // the next call would meet a half-enabled stage and return 21 instead of 0.
    AudioContext::failAlignedAllocForTest(1);
    EXPECT_EQ(m_engine.enableBinaural("model.hrtf"), 3u);
    EXPECT_FALSE(m_engine.binauralEnabled());
    EXPECT_EQ(m_engine.spatializer(0), nullptr);
    // The file is stored in lower case, so this also shows that the name is found whatever its
    // case.
    EXPECT_EQ(m_engine.enableBinaural("MODEL.HRTF"), 0u);
    EXPECT_TRUE(m_engine.binauralEnabled());
    EXPECT_EQ(m_engine.enableBinaural("model.hrtf"), 21u);
    const AudioContext* c = m_engine.context();
    EXPECT_EQ(c->speakerCount, 4u);
    for (u32 k = 0; k < 4; ++k) {
        ASSERT_NE(m_engine.spatializer(k), nullptr);
        // The table's speaker order is the engine's: speaker k finds record k.
        EXPECT_EQ(m_engine.spatializer(k)->selectedRecord(), static_cast<i32>(k));
        // The 12-sample lag between the ears lies in the filter sections of the record, not in its
        // delay field, so the delay line adds nothing.
        EXPECT_EQ(m_engine.spatializer(k)->wholeDelay(), 0u);
        EXPECT_NE(c->speakerBuffers[k], nullptr);
    }
}

TEST_F(BinauralStageTest, ASpeakerImpulseBecomesTheModelsEars) {
    start();
    table("model.hrtf", hrtf::speakerRecords(48000));
    ASSERT_EQ(m_engine.enableBinaural("model.hrtf"), 0u);
    const f64 g = hrtf::ears(45, -45, 48000).gain;
    for (u32 value = 0; value < 2; ++value) {
        render(544); // the previous impulse has left the filters
        render(544);
        // Value 0 reaches both ears with the same sign and value 1 with opposite signs. Each gives
        // 32767 at frame 0 and, with a gain near 0.5623, about 18425 in size at frame 12. Fed
        // equally, the two cancel at the right ear on frame 0 and at the left ear on frame 12.
        m_engine.writeSpeakerValueForTest(0, value, 1.0f);
        std::vector<i16> out = render(544);
        for (u32 i = 0; i < 64; ++i) {
            f64 e = 32767.0 * ((i == 0 ? 1.0 : 0.0) + (i == 12 ? (value == 0 ? g : -g) : 0.0));
            ASSERT_NEAR(out[2 * i], e, 1.0) << "value " << value << " frame " << i;
            ASSERT_NEAR(out[2 * i + 1], value == 0 ? e : -e, 1.0) << "value " << value << " frame " << i;
        }
    }
}

TEST_F(BinauralStageTest, NonNumbersAndUnstableSectionsGiveValidFrames) {
    start();
    std::vector<hrtf::Record> records = hrtf::speakerRecords(48000);
    records[0].v[4] = kNaN;  // A's first b0
    records[1].v[38] = 3.0f; // B's first a1: |pole| > 1
    // With a1 = 3 and a2 = 2.5 the poles are (-3 +- i) / 2, of size about 1.58, so the section's
    // feedback grows with every frame.
    records[1].v[39] = 2.5f;
    records[2].v[3] = std::numeric_limits<f32>::infinity();
    records[3].v[2] = kNaN; // delay
    table("bad.hrtf", records);
    ASSERT_EQ(m_engine.enableBinaural("bad.hrtf"), 0u);
    voiceWith(kVoice3D, sineSound(200.0f, 48000.0f, 4800, 20000));
    bool heard = false;
    // 100 blocks are 54400 frames, over a second, which gives the growing section time to run off
    // the scale.
    for (u32 b = 0; b < 100; ++b) {
        std::vector<i16> out = render(544);
        for (i16 v : out) {
            ASSERT_GE(v, -32767);
            ASSERT_LE(v, 32767);
            heard = heard || v != 0;
        }
    }
    // An all-zero output would pass the range checks too, so some sound is required.
    EXPECT_TRUE(heard);
}

TEST_F(BinauralStageTest, AResampledOutputRendersWholeMixBlocks) {
    // 544 frames at 44100 Hz are 593 frames of the 48000 Hz mix.
    start(44100, 544);
    // 544 * 48000 / 44100 is about 592.1, rounded up to 593. Buffers sized by the 544 output
    // frames would be 49 frames short.
    ASSERT_GT(m_engine.context()->framesPerMixBlock, 544u);
    table("model.hrtf", hrtf::speakerRecords(48000));
    ASSERT_EQ(m_engine.enableBinaural("model.hrtf"), 0u);
    u32 v = voiceWith(kVoice3D, sineSound(200.0f, 48000.0f, 4800, 20000));
    Vector3 right{1.0f, 0.0f, 0.0f};
    ASSERT_EQ(m_engine.setVoicePosition(v, &right), 0u);
    f64 level = 0;
    for (u32 b = 0; b < 200; ++b) {
        std::vector<i16> out = render(544);
        level = std::max(level, rms(out, 1, 0));
    }
    EXPECT_GT(level, 100.0);
}

TEST_F(BinauralStageTest, AVoiceMadeBeforeTheTableStaysSilent) {
    start();
    table("model.hrtf", hrtf::speakerRecords(48000));
    voiceWith(kVoice3D, sineSound(200.0f, 48000.0f, 4800, 20000));
    ASSERT_EQ(m_engine.enableBinaural("model.hrtf"), 0u);
    for (u32 b = 0; b < 20; ++b) {
        for (i16 s : render(544)) {
            ASSERT_EQ(s, 0);
        }
    }
    // A second voice, made after the table, shows that the silence belonged to the first voice and
    // not to the stage.
    voiceWith(kVoice3D, sineSound(200.0f, 48000.0f, 4800, 20000));
    f64 level = 0;
    for (u32 b = 0; b < 20; ++b) {
        level = std::max(level, rms(render(544), 0, 0));
    }
    EXPECT_GT(level, 100.0);
}

TEST_F(BinauralStageTest, ATonesLevelDifferenceFollowsTheModel) {
    start();
    table("model.hrtf", hrtf::speakerRecords(48000));
    ASSERT_EQ(m_engine.enableBinaural("model.hrtf"), 0u);
    u32 v = voiceWith(kVoice3D, sineSound(200.0f, 48000.0f, 4800, 16000));
    struct Case {
        Vector3 at;
        f64 azimuth;
        f64 tolerance;
    };
    const Case cases[] = {{{1, 0, 0}, kPi / 2, 0.5}, {{-1, 0, 0}, -kPi / 2, 0.5}, {{0, 0, -1}, 0, 0.1},
                          {{0, 0, 1}, kPi, 0.1}};
    for (const Case& c : cases) {
        ASSERT_EQ(m_engine.setVoicePosition(v, &c.at), 0u);
        std::vector<i16> all;
        for (u32 b = 0; b < 60; ++b) {
            std::vector<i16> out = render(544);
            // The first 30 blocks, 0.34 s, are dropped so that the change from the previous
            // position has settled before measuring.
            if (b >= 30) {
                all.insert(all.end(), out.begin(), out.end());
            }
        }
        f64 db = 20.0 * std::log10(rms(all, 1, 0) / rms(all, 0, 0));
        f64 expected = expectedRightOverLeftDb(c.azimuth, 200.0, 48000.0);
        EXPECT_NEAR(db, expected, c.tolerance) << c.at.x << ", " << c.at.z;
    }
    // Pins the helper to a fixed figure, so that a helper and an engine wrong in the same way
    // would not agree unnoticed.
    EXPECT_NEAR(expectedRightOverLeftDb(kPi / 2, 200.0, 48000.0), 9.4, 0.1);
}
