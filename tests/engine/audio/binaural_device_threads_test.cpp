// Sounds heard through the binaural stage as a device plays them: sox
// fixtures and test-written WAV files on 3-D and ambisonic voices of the
// audio device, an HRTF data file from the head-model writer at 48000 Hz,
// the output layer in manual mode, its memory or WAV sink read back. The
// expected figures come from the model, the decode table and the shelves
// (support/hrtf_expect.h), never from the spatializer.

#include "engine/audio/audio_device.h"
#include "hrtf_model.h"
#include "platform/android/device_caps.h"
#include "support/audio_layer.h"
#include "support/hrtf_expect.h"
#include "support/sound_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

using namespace kelvo;
using namespace kelvo::test;

namespace {

constexpr f64 kPi = 3.14159265358979323846;
constexpr u32 kFrames = 544;

class BinauralDeviceTest : public DefaultFileSystemsTest {
protected:
    void SetUp() override {
        DefaultFileSystemsTest::SetUp();
        DeviceCaps::create();
        // Two buffers ahead: a change of position is heard within two buffers.
        DeviceCaps::instance()->setBool(CAP_AUDIO_LOW_LATENCY, true);
        ASSERT_TRUE(copyFixture("tone200.wav", "s/tone200.wav"));
        ASSERT_TRUE(copyFixture("noise48.wav", "s/noise48.wav"));
        ASSERT_TRUE(writeFile("head.hrtf", hrtf::fileBytes(hrtf::speakerRecords(48000))));
    }
    void TearDown() override {
        stop();
        DeviceCaps::destroy();
        m_layer.reset();
        DefaultFileSystemsTest::TearDown();
    }

    void start(SlesSink sink = SlesSink::Memory, const std::string& wav = std::string()) {
        m_layer = std::make_unique<AudioLayerScope>(SlesPace::Manual, sink, wav);
        m_device = createAudioDevice();
        ASSERT_NE(m_device, nullptr);
    }
    void stop() {
        for (AudioSoundInstance* i : m_instances) {
            m_device->destroySoundInstance(i);
        }
        m_instances.clear();
        if (m_emitter != nullptr) {
            m_device->destroyEmitter(m_emitter);
            m_emitter = nullptr;
        }
        for (AudioSound* s : m_sounds) {
            m_device->destroySound(s);
        }
        m_sounds.clear();
        destroyAudioDevice(m_device);
        m_device = nullptr;
    }

    AudioSoundInstance* instance(const char* path) {
        AudioSound* s = m_device->createSound(path);
        m_sounds.push_back(s);
        EXPECT_TRUE(m_device->prepareSound(s)) << path;
        AudioSoundInstance* i = m_device->createSoundInstance(s);
        m_instances.push_back(i);
        i->setLoop(true, 0, 0xFFFFFFFFu);
        return i;
    }

    // A sound on a 3-D emitter, playing.
    AudioSoundInstance* onEmitter(const char* path) {
        m_emitter = m_device->createEmitter();
        EXPECT_TRUE(m_emitter->setMode(1));
        AudioSoundInstance* i = instance(path);
        m_emitter->attach(i);
        i->setPlayState(kAudioPlaying);
        return i;
    }

    // Finishes buffers one at a time, each once the driver has its whole
    // ring mixed ahead (else it would queue silence).
    void advance(u32 buffers) {
        for (u32 k = 0; k < buffers; ++k) {
            ASSERT_TRUE(m_device->engine()->driver()->waitUntilFull(10000)) << k;
            ASSERT_TRUE(waitFor([] { return SlesControl::complete(1) == 1; })) << k;
        }
    }

    // The memory sink's frames from the n-th buffer on.
    static std::vector<i16> heard(u32 fromBuffer) {
        std::vector<i16> all = SlesControl::memorySamples();
        size_t from = static_cast<size_t>(fromBuffer) * kFrames * 2;
        return from < all.size() ? std::vector<i16>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end())
                                 : std::vector<i16>();
    }

    std::unique_ptr<AudioLayerScope> m_layer;
    AudioDevice* m_device = nullptr;
    AudioEmitter* m_emitter = nullptr;
    std::vector<AudioSound*> m_sounds;
    std::vector<AudioSoundInstance*> m_instances;
};

f64 rms(const std::vector<i16>& v, u32 channel, size_t from = 0, size_t to = ~size_t(0)) {
    f64 sum = 0;
    size_t n = 0;
    for (size_t i = 2 * from + channel; i < v.size() && i < 2 * to; i += 2) {
        sum += static_cast<f64>(v[i]) * v[i];
        ++n;
    }
    return n != 0 ? std::sqrt(sum / static_cast<f64>(n)) : 0.0;
}

f64 rightOverLeftDb(const std::vector<i16>& v, size_t from = 0, size_t to = ~size_t(0)) {
    return 20.0 * std::log10(rms(v, 1, from, to) / rms(v, 0, from, to));
}

} // namespace

TEST_F(BinauralDeviceTest, ATonesLevelsFollowTheModelAroundTheHead) {
    start();
    ASSERT_EQ(m_device->enableBinaural("head.hrtf"), 0u);
    onEmitter("s/tone200.wav");
    struct Case {
        Vector3 at;
        f64 azimuth;
        f64 tolerance;
    };
    const Case cases[] = {{{1, 0, 0}, kPi / 2, 0.5}, {{-1, 0, 0}, -kPi / 2, 0.5}, {{0, 0, -1}, 0, 0.1},
                          {{0, 0, 1}, kPi, 0.1}};
    u32 done = 0;
    for (const Case& c : cases) {
        m_emitter->setPosition(c.at);
        // The reverb's tail of the last point has died away in the last half.
        advance(60);
        done += 60;
        std::vector<i16> v = heard(done - 30);
        EXPECT_NEAR(rightOverLeftDb(v), expectedRightOverLeftDb(c.azimuth, 200.0, 48000.0), c.tolerance)
            << c.at.x << ", " << c.at.z;
        EXPECT_GT(rms(v, 0), 300.0);
    }
    EXPECT_NEAR(expectedRightOverLeftDb(kPi / 2, 200.0, 48000.0), 9.4, 0.1);
}

TEST_F(BinauralDeviceTest, NoiseFromTheRightReachesTheRightEarTwelveSamplesFirst) {
    start();
    ASSERT_EQ(m_device->enableBinaural("head.hrtf"), 0u);
    onEmitter("s/noise48.wav");
    m_emitter->setPosition(Vector3{1, 0, 0});
    advance(60);
    std::vector<i16> v = heard(20);
    ASSERT_GT(v.size(), 2u * 20000);
    // c(d) = sum of R[n] L[n + d]: L lagging R by 12 peaks at d = 12.
    i32 best = 0;
    f64 bestValue = -1e300;
    const size_t n = v.size() / 2 - 64;
    for (i32 d = -30; d <= 30; ++d) {
        f64 c = 0;
        for (size_t i = 32; i < n; ++i) {
            c += static_cast<f64>(v[2 * i + 1]) * v[2 * (i + d)];
        }
        if (c > bestValue) {
            bestValue = c;
            best = d;
        }
    }
    EXPECT_EQ(best, hrtf::ears(45, -45, 48000).delay);
    EXPECT_EQ(best, 12);
}

TEST_F(BinauralDeviceTest, AnAmbisonicFieldGivesTheEmittersLevelDifference) {
    // W = 0.707 s and Y = s (the engine's +Y, the right), X = Z = 0.
    WavSpec spec;
    spec.channels = 4;
    spec.extensible = true;
    const u32 frames = 48000;
    std::string data(static_cast<size_t>(frames) * 8, '\0');
    for (u32 i = 0; i < frames; ++i) {
        f64 s = 12000.0 * std::sin(2.0 * kPi * 200.0 * i / 48000.0);
        i16 ch[4] = {static_cast<i16>(std::lround(0.70710677 * s)), 0, static_cast<i16>(std::lround(s)), 0};
        std::memcpy(&data[static_cast<size_t>(i) * 8], ch, 8);
    }
    spec.data = data;
    ASSERT_TRUE(writeFile("s/field.wav", makeWav(spec)));
    start();
    ASSERT_EQ(m_device->enableBinaural("head.hrtf"), 0u);
    AudioSoundInstance* field = instance("s/field.wav");
    field->enableAmbisonic(true);
    ASSERT_NE(field->voiceHandle(), 0u);
    field->setPlayState(kAudioPlaying);
    advance(40);
    std::vector<i16> v = heard(20);
    EXPECT_GT(rms(v, 1), 300.0);
    EXPECT_NEAR(rightOverLeftDb(v), expectedRightOverLeftDb(kPi / 2, 200.0, 48000.0), 0.5);
}

TEST_F(BinauralDeviceTest, OnlyVoicesMadeAfterTheTableAreHeard) {
    start();
    AudioSoundInstance* before = instance("s/tone200.wav");
    before->enable3D(true);
    before->setPosition(Vector3{1, 0, 0});
    before->setPlayState(kAudioPlaying);
    ASSERT_EQ(m_device->enableBinaural("head.hrtf"), 0u);
    advance(20);
    EXPECT_EQ(rms(heard(0), 0) + rms(heard(0), 1), 0.0);
    AudioSoundInstance* after = instance("s/noise48.wav");
    after->enable3D(true);
    after->setPosition(Vector3{1, 0, 0});
    after->setPlayState(kAudioPlaying);
    advance(20);
    EXPECT_GT(rms(heard(25), 1), 300.0);
}

TEST_F(BinauralDeviceTest, ACirclingToneIsRenderedToTheWavFile) {
    const std::string path = tempDir() + "/circle.wav";
    start(SlesSink::Wav, path);
    ASSERT_EQ(m_device->enableBinaural("head.hrtf"), 0u);
    onEmitter("s/tone200.wav");
    // Eight points of a 1 m circle clockwise from ahead, 0.25 s each.
    const u32 hold = 12000 / kFrames + 1; // buffers
    const u32 lead = 4;                   // buffers before the first point
    advance(lead);
    for (u32 p = 0; p < 8; ++p) {
        f64 a = p * kPi / 4.0;
        m_emitter->setPosition(Vector3{static_cast<f32>(std::sin(a)), 0.0f, static_cast<f32>(-std::cos(a))});
        advance(hold);
    }
    stop();
    m_layer.reset();
    std::string bytes = readWhole(path);
    ASSERT_GT(bytes.size(), 44u);
    std::string pcm = wavData(bytes);
    std::vector<i16> v(pcm.size() / 2);
    std::memcpy(v.data(), pcm.data(), v.size() * 2);
    const f64 expected[8] = {0, 6.8, 9.4, 6.8, 0, -6.8, -9.4, -6.8};
    for (u32 p = 0; p < 8; ++p) {
        size_t end = static_cast<size_t>(lead + (p + 1) * hold) * kFrames;
        size_t from = end - 4800; // the last 0.1 s of the hold
        f64 db = rightOverLeftDb(v, from, end);
        EXPECT_NEAR(db, expected[p], 1.0) << "point " << p;
        EXPECT_NEAR(db, expectedRightOverLeftDb(p * kPi / 4.0, 200.0, 48000.0), 1.0) << "point " << p;
    }
}
