// The audio engine's start-up, its tables and their checks, the pan tables,
// the kernels, the channels and the mixer, on the in-memory PCM sound, with
// the output layer in manual mode (the driver thread renders only when the
// test finishes buffers, so the test calls render itself).

#include "engine/audio/audio_engine.h"
#include "engine/filesystem/fake_filesystem.h"
#include "engine/filesystem/uri.h"
#include "support/audio_layer.h"
#include "support/pcm_sound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

using namespace kelvo;
using namespace kelvo::test;

namespace {

// NaN compares false with everything, so a range check written as two "out of range" comparisons
// lets it through. The bad-value cases below feed it to volumes, pans, times and scales for that
// reason.
constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();
constexpr f32 kInf = std::numeric_limits<f32>::infinity();

// Each case gets its own engine on an OpenSL ES layer that counts its live objects. The usual path
// is start(), then sound() for a sound handle, play() for a channel handle, setChannelState(ch, 2)
// to make it audible, and render() once per block. In these cases state 0 is stopped, 2 is playing
// and 3 is waiting for a sync point, which turns into 2 by itself.
class AudioEngineTest : public ::testing::Test {
protected:
    void SetUp() override { m_layer = std::make_unique<AudioLayerScope>(); }
    // The order matters: the engine has to give back its player, mix and engine objects first,
    // then the count is read, and only then does the layer go away. A leak in any case therefore
    // shows up here as a count above zero.
    void TearDown() override {
        m_engine.shutdown();
        EXPECT_EQ(SlesControl::liveObjects(), 0u);
        m_layer.reset();
    }

    // 48000 Hz in and out, 544 frames, small tables.
    void start(u32 outputRate = 48000, u32 channels = 4, u32 sounds = 4, u32 voices = 2) {
        // 544 frames are 11.33 ms at 48000 Hz. The tables are kept small so that a case can fill
        // one, or reach the last handle and the one after it, with a few calls.
        AudioEngineConfig c;
        c.outputRate = outputRate;
        c.framesPerBuffer = 544;
        c.maxChannels = channels;
        c.maxSounds = sounds;
        c.maxVoices = voices;
        ASSERT_EQ(m_engine.init(&c), 0u);
    }

    // Wraps a copy of the samples in a shared pointer, so a caller can pass a temporary. A test
    // that wants to starve the source, or count its prefills and closes, passes a control block
    // and keeps its own reference to it.
    u32 sound(const PcmSound& s, std::shared_ptr<PcmControl> control = nullptr, u32 format = 0) {
        return installPcmSound(m_engine, std::make_shared<PcmSound>(s), std::move(control), format);
    }

    // The returned channel is bound but stopped, so it stays silent until its state is set to 2.
    // The check is an EXPECT because a gtest ASSERT returns void and does not compile in a
    // function with a result.
    u32 play(u32 snd, u32 flags = 0) {
        u32 ch = 0;
        EXPECT_EQ(m_engine.playSound(snd, flags, 0, &ch), 0u);
        return ch;
    }

    // The result is interleaved stereo: the left sample of frame i is out[2 * i] and the right one
    // out[2 * i + 1]. The buffer starts at zero.
    std::vector<i16> render(u32 frames = 544) {
        std::vector<i16> out(frames * 2, 0);
        m_engine.render(out.data(), frames);
        return out;
    }

    // Declared before the engine, so by C++ member order it is also destroyed after it.
    std::unique_ptr<AudioLayerScope> m_layer;
    AudioEngine m_engine;
};

// Engine start-up

TEST_F(AudioEngineTest, InitWithoutARecordTakesEveryDefault) {
    ASSERT_EQ(m_engine.init(nullptr), 0u);
    const AudioEngineConfig* c = m_engine.config();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->mixRate, 48000u);
    EXPECT_EQ(c->outputRate, 48000u);
    EXPECT_EQ(c->sampleFormat, 2u);
    EXPECT_EQ(c->outputChannels, 2u);
    EXPECT_EQ(c->maxSounds, 16u);
    EXPECT_EQ(c->maxChannels, 16u);
    EXPECT_EQ(c->maxVoices, 8u);
    EXPECT_EQ(c->framesPerBuffer, 128u);
    EXPECT_EQ(c->panLaw, 1u);
    EXPECT_FALSE(m_engine.hasOutputResampler());
    EXPECT_EQ(m_engine.outputGain(), 1.0f);
    EXPECT_EQ(m_engine.context()->framesPerMixBlock, 128u);
    // 511/512, the entry just past the flat half of the linear pan table, so this also shows that
    // the default pan law has built its table.
    EXPECT_EQ(m_engine.context()->panTable->gains[512], 0.998046875f);
    EXPECT_EQ(m_engine.getMasterVolume(), 1.0f);
    // Handles count from 1, so with 16 channels handle 16 is the last slot and 17 the first
    // invalid one.
    EXPECT_EQ(m_engine.channel(16) != nullptr, true);
    EXPECT_EQ(m_engine.channel(17), nullptr);
    EXPECT_GT(SlesControl::liveObjects(), 0u);
    // The caller cannot change the sample format; shutdown twice is harmless.
    m_engine.shutdown();
    // The second call finds the engine already down. The init further on then shows that one
    // engine object can be started again after a shutdown.
    m_engine.shutdown();
    EXPECT_FALSE(m_engine.isInitialised());
    AudioEngineConfig c5;
    c5.sampleFormat = 5;
    ASSERT_EQ(m_engine.init(&c5), 0u);
    EXPECT_EQ(m_engine.config()->sampleFormat, 2u);
    EXPECT_EQ(m_engine.context()->bytesPerSample, 2u);
}

TEST_F(AudioEngineTest, AnOutputRateOf44100MixesBlocksOf593FramesThroughTheResampler) {
    start(44100);
    EXPECT_TRUE(m_engine.hasOutputResampler());
    EXPECT_EQ(m_engine.outputGain(), 0.7f);
    // A callback of 544 frames at 44100 Hz needs 544 × 48000 / 44100 = 592.1 frames at the mix
    // rate. The block is rounded up to 593 so that the resampler does not run short.
    EXPECT_EQ(m_engine.context()->framesPerMixBlock, 593u);
    // trunc(0.125 × 44100 / 544) = 10 buffers.
    EXPECT_EQ(m_engine.driver()->bufferCount(), 10u);
    EXPECT_NEAR(m_engine.getOutputLatency(), 10.0 * 544 / 44100, 1e-6);
}

TEST_F(AudioEngineTest, AMissingResamplerStateFailsInitWith3AndLeavesNothing) {
    // Makes one resampler set-up fail. The last init, with the same record, succeeds, so the
    // failure is used up by the first and the engine can be retried after it.
    AudioEngine::failNextResamplerForTest();
    AudioEngineConfig c;
    c.outputRate = 44100;
    EXPECT_EQ(m_engine.init(&c), 3u);
    EXPECT_FALSE(m_engine.isInitialised());
    EXPECT_EQ(SlesControl::liveObjects(), 0u);
    EXPECT_EQ(m_engine.init(&c), 0u);
}

TEST_F(AudioEngineTest, EachFailingDriverCallFailsInitWith13AndLeavesNothing) {
    const SlesCall calls[] = {SlesCall::CreateEngine,     SlesCall::EngineRealize,     SlesCall::EngineGetInterface,
                              SlesCall::CreateOutputMix,  SlesCall::OutputMixRealize,  SlesCall::CreateAudioPlayer,
                              SlesCall::SetConfiguration, SlesCall::PlayerRealize,     SlesCall::RegisterCallback,
                              SlesCall::Clear,            SlesCall::SetPlayState};
    // All rounds use the same engine. Each failed init must undo whatever the calls before the
    // failing one had created, otherwise the live count is not zero or the next round starts from
    // a half-built driver.
    for (SlesCall call : calls) {
        SCOPED_TRACE(static_cast<int>(call));
        SlesControl::failCall(call, 0, SL_RESULT_INTERNAL_ERROR);
        EXPECT_EQ(m_engine.init(nullptr), 13u);
        EXPECT_FALSE(m_engine.isInitialised());
        EXPECT_EQ(SlesControl::liveObjects(), 0u);
    }
    // The player is asked for its interfaces several times during init. The skip count selects
    // which of the first three requests fails, so the clean-up is checked after each of them.
    for (u32 skip = 0; skip < 3; ++skip) {
        SCOPED_TRACE(skip);
        SlesControl::failCall(SlesCall::PlayerGetInterface, skip, SL_RESULT_INTERNAL_ERROR);
        EXPECT_EQ(m_engine.init(nullptr), 13u);
        EXPECT_EQ(SlesControl::liveObjects(), 0u);
    }
}

// The volume is clamped to 0..1, multiplied by 65535 and truncated: 0.5 gives 32767.5, stored as
// 32767, which reads back slightly under one half. NaN ends up as 0, while infinity clamps to full
// volume.
TEST_F(AudioEngineTest, MasterVolumeIsClampedAndStoredIn65535ths) {
    start();
    struct Case {
        f32 set;
        u32 raw;
        f32 read;
    };
    const Case cases[] = {{2.0f, 65535, 1.0f}, {-1.0f, 0, 0.0f}, {0.5f, 32767, 32767.0f / 65535.0f},
                          {kNaN, 0, 0.0f},     {kInf, 65535, 1.0f}, {1.0f, 65535, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        m_engine.setMasterVolume(c.set);
        EXPECT_EQ(m_engine.masterVolumeRaw(), c.raw);
        EXPECT_FLOAT_EQ(m_engine.getMasterVolume(), c.read);
    }
}

// 742741 is the length of one 544-frame block at 48000 Hz in 1/65536 ms: 544 / 48 × 65536 =
// 742741.33, truncated. The product is taken in 64 bits because it passes 32 bits after 5782
// blocks. Truncation can cost a millisecond: 1011 blocks last exactly 11458 ms, but the clock
// reads 11457.
TEST_F(AudioEngineTest, TheBlockClockCountsWholeMillisecondsOfCallbacks) {
    start();
    // start() already rendered the driver's N buffers.
    u32 n = m_engine.driver()->bufferCount();
    EXPECT_EQ(m_engine.getClockMs(), static_cast<u64>(n) * 742741 / 65536);
    for (u32 i = 0; i < 1000; ++i) {
        render();
    }
    n += 1000;
    EXPECT_EQ(m_engine.getClockMs(), static_cast<u64>(n) * 742741 / 65536);
}

// Every operation's checks: handles 0, count + 1 and a free slot answer 9,
// null out-parameters 10, the last slot works.
TEST_F(AudioEngineTest, EveryOperationChecksItsHandlesAndOutParameters) {
    // Four channels, four sounds and two voices make 5 the first handle past the channel and sound
    // tables, and 3 the first past the voices.
    start(48000, 4, 4, 2);
    u32 snd = sound(constantSound(100, 48000));
    u32 last = 0;
    for (int i = 0; i < 4; ++i) {
        last = play(snd);
    }
    // Slots are handed out from the lowest free one upwards, so the fourth play lands in the last
    // slot.
    EXPECT_EQ(last, 4u);
    // Free channel slot 2, keep 4 (the last) bound.
    ASSERT_EQ(m_engine.setChannelState(2, 0), 0u);
    m_engine.channel(2)->release();

    using Op = std::function<u32(u32)>;
    f32 f = 0;
    u32 u = 0;
    u8 b = 0;
    // Every entry passes valid arguments apart from the handle, so the handle alone decides the
    // answer. The entry that sets state 0 stops the last channel but does not free it, since it
    // was played without the release flag. The entries after it still find it bound.
    const std::vector<std::pair<const char*, Op>> channelOps = {
        {"prefillChannel", [&](u32 h) { return m_engine.prefillChannel(h); }},
        {"getChannelDuration", [&](u32 h) { return m_engine.getChannelDuration(h, &f); }},
        {"seekChannelFrames", [&](u32 h) { return m_engine.seekChannelFrames(h, 0); }},
        {"seekChannel", [&](u32 h) { return m_engine.seekChannel(h, 0.0f); }},
        {"getChannelPosition", [&](u32 h) { return m_engine.getChannelPosition(h, &f); }},
        {"setChannelState", [&](u32 h) { return m_engine.setChannelState(h, 0); }},
        {"getChannelState", [&](u32 h) { return m_engine.getChannelState(h, &u); }},
        {"setChannelLooping", [&](u32 h) { return m_engine.setChannelLooping(h, 0); }},
        {"getChannelLooping", [&](u32 h) { return m_engine.getChannelLooping(h, &b); }},
        {"setChannelLoopRegion", [&](u32 h) { return m_engine.setChannelLoopRegion(h, 0.0f, 0.5f); }},
        {"getChannelLoopRegion", [&](u32 h) { return m_engine.getChannelLoopRegion(h, &f, &f); }},
        {"setChannelVolume", [&](u32 h) { return m_engine.setChannelVolume(h, 0.5f); }},
        {"setChannelVolumeRamped", [&](u32 h) { return m_engine.setChannelVolumeRamped(h, 0.5f, 0.1f); }},
        {"getChannelVolume", [&](u32 h) { return m_engine.getChannelVolume(h, &f); }},
        {"setChannelPan", [&](u32 h) { return m_engine.setChannelPan(h, 0.5f); }},
        {"setChannelPanRamped", [&](u32 h) { return m_engine.setChannelPanRamped(h, 0.5f, 0.1f); }},
    };
    // Each operation meets handle 0, count + 1 and the freed slot 2, which must all answer 9,
    // before the live handle shows that the same call otherwise works.
    for (const auto& [name, op] : channelOps) {
        SCOPED_TRACE(name);
        EXPECT_EQ(op(0), 9u);
        EXPECT_EQ(op(5), 9u);
        EXPECT_EQ(op(2), 9u);
        EXPECT_EQ(op(last), 0u);
    }
    // The handle is checked before anything else: the free slot gives 9, while the pan getter and
    // the two mute calls give 12 on a live channel.
    EXPECT_EQ(m_engine.getChannelPan(2, &f), 9u);
    EXPECT_EQ(m_engine.getChannelPan(last, &f), 12u);
    EXPECT_EQ(m_engine.setChannelMute(last, 1), 12u);
    EXPECT_EQ(m_engine.getChannelMute(last, &b), 12u);
    // Either side of a sync can be the bad one, so an invalid handle is tried first as the
    // follower and then as the leader.
    EXPECT_EQ(m_engine.syncChannel(0, last, 1.0f), 9u);
    EXPECT_EQ(m_engine.syncChannel(last, 5, 1.0f), 9u);
    EXPECT_EQ(m_engine.setChannelQuantization(2, 0.0f, 0.1f), 9u);
    EXPECT_EQ(m_engine.setChannelQuantization(last, 0.0f, 0.1f), 0u);

    // Null out-parameters.
    EXPECT_EQ(m_engine.getChannelDuration(last, nullptr), 10u);
    EXPECT_EQ(m_engine.getChannelPosition(last, nullptr), 10u);
    EXPECT_EQ(m_engine.getChannelState(last, nullptr), 10u);
    EXPECT_EQ(m_engine.getChannelLooping(last, nullptr), 10u);
    EXPECT_EQ(m_engine.getChannelLoopRegion(last, nullptr, &f), 10u);
    EXPECT_EQ(m_engine.getChannelLoopRegion(last, &f, nullptr), 10u);
    EXPECT_EQ(m_engine.getChannelVolume(last, nullptr), 10u);
    EXPECT_EQ(m_engine.playSound(snd, 0, 0, nullptr), 10u);
    Uri uri("FILE:a.wav");
    EXPECT_EQ(m_engine.loadSound(&uri, 0, nullptr), 10u);

    // Sounds: 0, count + 1 and a free slot.
    for (u32 h : {0u, 5u, 3u}) {
        // Only sound slot 1 is in use at this point, so 3 is a handle inside the table that has no
        // sound behind it.
        EXPECT_EQ(m_engine.playSound(h, 0, 0, &u), 9u);
        EXPECT_EQ(m_engine.preloadSound(h), 9u);
        EXPECT_EQ(m_engine.forceUnloadSound(h), 9u);
    }
    EXPECT_EQ(m_engine.preloadSound(snd), 15u);
    // The table of channels is full once slot 2 is taken again.
    EXPECT_EQ(play(snd), 2u);
    u32 untouched = 77;
    // A full channel table answers 4 and leaves the caller's handle as it was, which the value 77
    // makes visible.
    EXPECT_EQ(m_engine.playSound(snd, 0, 0, &untouched), 4u);
    EXPECT_EQ(untouched, 77u);
    // The last sound slot.
    for (u32 i = 0; i < 3; ++i) {
        // The first sound holds slot 1, so three more fill slots 2 to 4.
        sound(constantSound(1, 10));
    }
    EXPECT_EQ(m_engine.sound(4)->handle(), 4u);
    EXPECT_EQ(m_engine.forceUnloadSound(4), 0u);

    // Voices: none are live until voices exist.
    for (u32 h : {0u, 1u, 2u, 3u}) {
        // With two voice slots, handles 1 and 2 are empty slots and 3 is past the end. Binding is
        // the exception for handle 0: it is a valid request that sends the channel straight to the
        // bus, so it answers 0.
        EXPECT_EQ(m_engine.destroyVoice(h), 9u);
        EXPECT_EQ(m_engine.setVoicePosition(h, nullptr), 9u);
        EXPECT_EQ(m_engine.setVoiceOrientation(h, nullptr), 9u);
        EXPECT_EQ(m_engine.getVoiceEffectCount(h, &u), 9u);
        EXPECT_EQ(m_engine.setVoiceEffectParameter(h, -1, 0, 0.0f), 9u);
        EXPECT_EQ(m_engine.bindChannelToVoice(last, h), h == 0 ? 0u : 9u);
    }
    // A voice type outside 1 to 3; a missing HRTF table.
    u32 voice = 5;
    // A refused voice type still writes 0 to the out-parameter, unlike a failed loadSound just
    // below, which leaves the caller's value alone.
    EXPECT_EQ(m_engine.createVoice(7, &voice), 10u);
    EXPECT_EQ(voice, 0u);
    u32 loaded = 5;
    EXPECT_EQ(m_engine.loadSound(&uri, 0, &loaded), 16u) << "no such file";
    EXPECT_EQ(loaded, 5u);
    EXPECT_EQ(m_engine.enableBinaural("hrtf.bin"), 16u);
    EXPECT_FALSE(m_engine.binauralEnabled());
}

TEST_F(AudioEngineTest, LoadSoundOnAFullTableAnswers4) {
    // The same URI answers 16 when a slot is free. Here the full table is reported instead, so the
    // lack of a slot takes precedence over the file that does not exist.
    start(48000, 4, 2, 2);
    sound(constantSound(1, 10));
    sound(constantSound(1, 10));
    Uri uri("FILE:a.wav");
    u32 out = 33;
    EXPECT_EQ(m_engine.loadSound(&uri, 0, &out), 4u);
    EXPECT_EQ(out, 33u);
}

// HRTF tables

TEST(AudioContextHrtf, TheTableSizeRulesAndTheMissingFile) {
    AudioContext context;
    FakeFileSystem fs;
    context.fileSystem = &fs;
    // 520 bytes make two records of 260 bytes each, which is where the count of 2 comes from.
    std::string records(520, 'r');
    // The optional header is "HRTF" followed by a four-byte little-endian flag. The flag bytes
    // need an explicit length, since a string built from a plain literal would stop at the first
    // zero byte.
    fs.files["tables/a.hrtf"] = std::string("HRTF") + std::string("\x07\x00\x00\x00", 4) + records;
    fs.files["tables/b.hrtf"] = records;
    fs.files["tables/c.hrtf"] = std::string(524, 'x');
    fs.files["tables/d.hrtf"] = "HRTF";
    fs.files["tables/e.hrtf"] = std::string("HRTF\x02\x00\x00\x00", 8);

    EXPECT_EQ(context.loadHrtfTable("Tables/A.HRTF"), 0u); // lower-cased
    // The count is (528 - 8) / 260 = 2: the eight header bytes are taken off before dividing, and
    // the record pointer starts after them.
    EXPECT_EQ(context.hrtfCount, 2u);
    EXPECT_EQ(context.hrtfFlag, 7u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(context.hrtfRecords), 520), records);
    EXPECT_EQ(context.loadHrtfTable("tables/b.hrtf"), 0u);
    EXPECT_EQ(context.hrtfCount, 2u);
    // A file without the header is taken as records from its first byte and gets flag 1. This load
    // also replaces the table of the first one.
    EXPECT_EQ(context.hrtfFlag, 1u);
    // 524 bytes without a header are two records and four bytes over. The size has to be a whole
    // number of records, so the file is refused with 6.
    EXPECT_EQ(context.loadHrtfTable("tables/c.hrtf"), 6u);
    EXPECT_EQ(context.hrtfCount, 2u) << "a refused file keeps the old table";
    // The four letters alone are too short to hold the flag. A full header with no records behind
    // it is accepted in the next call and gives an empty table.
    EXPECT_EQ(context.loadHrtfTable("tables/d.hrtf"), 6u);
    EXPECT_EQ(context.loadHrtfTable("tables/e.hrtf"), 0u);
    EXPECT_EQ(context.hrtfCount, 0u);
    EXPECT_EQ(context.hrtfFlag, 2u);
    EXPECT_EQ(context.loadHrtfTable("tables/missing.hrtf"), 16u);
    context.releaseHrtfTable();
    EXPECT_EQ(context.hrtfCount, 0u);
}

// Pan tables and kernels

TEST(PanTable, LinearAndConstantPowerLaws) {
    PanTable linear;
    // The checked points fit a flat 1.0 up to index 511 followed by (1023 - i) / 512: index 512
    // gives 511/512 = 0.998046875 and index 1023 gives 0.
    linear.build(1);
    EXPECT_EQ(linear.gains[0], 1.0f);
    EXPECT_EQ(linear.gains[511], 1.0f);
    EXPECT_EQ(linear.gains[512], 0.998046875f);
    EXPECT_EQ(linear.gains[1023], 0.0f);
    PanTable power;
    // A quarter cosine over 1024 steps. The expression repeats the float arithmetic in the same
    // order because the comparison is exact. The last entry is not zero: cos(1023/1024 × π/2) is
    // about 0.0015.
    power.build(2);
    for (u32 i = 0; i < 1024; ++i) {
        EXPECT_EQ(power.gains[i], std::cos(static_cast<f32>(i) * 1.5707964f * (1.0f / 1024.0f))) << i;
    }
    PanTable other;
    // A law number other than 1 or 2, here 7, builds the linear table.
    other.build(7);
    EXPECT_EQ(std::vector<f32>(other.gains, other.gains + 1024), std::vector<f32>(linear.gains, linear.gains + 1024));
}

// One call of a kernel. The frame count is not stored but follows from the input size and the
// kernel's channel count, so the input must hold whole frames. The bus holds two samples per
// frame, except for the four-channel add kernel, which uses four.
struct KernelCase {
    const char* name;
    MixKernel kernel;
    std::vector<i16> input;
    std::vector<i16> bus; // before
    MixKernelArgs args;
    std::vector<i16> expected;
};

TEST(MixKernels, SixteenBitKernelsMatchTheirFormulasAndSaturate) {
    PanTable t;
    t.build(1);
    // The pan table is passed as a pointer into t, so t has to live until the last case has run.
    auto args = [&](f32 v, f32 vs, f32 p, f32 ps) {
        MixKernelArgs a;
        a.volume = v;
        a.volumeStep = vs;
        a.pan = p;
        a.panStep = ps;
        a.panTable = t.gains;
        return a;
    };
    // At pan 0.5 the expected values fit a left gain read at index 511, which is 1.0, and a right
    // gain read at the mirrored index 512. A sample of 1000 therefore gives 1000 on the left and
    // 998 on the right.
    const f32 r512 = 0.998046875f;
    // The fold coefficients are close to 0, 1, -0.7071 and 0.7071 but not equal to them, and the
    // difference shows. For 100, 1000, 2000 the left sum is 1999.99995, truncated to 1999, so the
    // result is 2099. Rounded coefficients would give 2100.
    const f64 a = -4.371139e-8, bcoef = 0.999999999999999, c = -0.7071068275494764, d = 0.7071067348236155;
    // The weighted pair is truncated on its own and then added to the first channel. The fourth
    // input channel takes no part in either side.
    auto foldL = [&](f64 w, f64 x, f64 y) { return static_cast<i64>(w) + static_cast<i64>(x * a + y * bcoef); };
    auto foldR = [&](f64 w, f64 x, f64 y) { return static_cast<i64>(w) + static_cast<i64>(x * c + y * d); };
    // Ramps step after each frame, so the first frame uses the start value: 0.5 with a step of
    // 0.25 gives 500, 750, 1000. Clamping is symmetric at ±32767. Pans are brought into 0..1
    // before they become a table index, because converting NaN or 1e30 to an integer is undefined.
    // The four-channel add truncates too: 7 × 0.5 is 3.
    const std::vector<KernelCase> cases = {
        {"mono centre", mixMonoPan, {1000}, {0, 0}, args(1, 0, 0.5f, 0),
         {1000, static_cast<i16>(static_cast<i32>(1000.0f * r512))}},
        {"mono full left", mixMonoPan, {1000}, {0, 0}, args(1, 0, 0.0f, 0), {1000, 0}},
        {"mono full right", mixMonoPan, {1000}, {0, 0}, args(1, 0, 1.0f, 0), {0, 1000}},
        {"mono volume ramp", mixMonoPan, {1000, 1000, 1000}, {0, 0, 0, 0, 0, 0}, args(0.5f, 0.25f, 0.0f, 0),
         {500, 0, 750, 0, 1000, 0}},
        {"mono volume above one acts as one", mixMonoPan, {1000}, {0, 0}, args(3.0f, 0, 0.0f, 0), {1000, 0}},
        {"mono pan ramp", mixMonoPan, {1000, 1000}, {0, 0, 0, 0}, args(1, 0, 0.0f, 1.0f), {1000, 0, 0, 1000}},
        {"mono saturates high", mixMonoPan, {30000}, {30000, 30000}, args(1, 0, 0.0f, 0), {32767, 30000}},
        {"mono saturates low, never -32768", mixMonoPan, {-30000}, {-30000, 0}, args(1, 0, 0.0f, 0), {-32767, 0}},
        {"mono NaN pan is 0", mixMonoPan, {1000}, {0, 0}, args(1, 0, kNaN, 0), {1000, 0}},
        {"mono huge pan clamps to 1", mixMonoPan, {1000}, {0, 0}, args(1, 0, 1e30f, 0), {0, 1000}},
        {"mono negative pan clamps to 0", mixMonoPan, {1000}, {0, 0}, args(1, 0, -5.0f, 0), {1000, 0}},
        {"stereo centre", mixStereoPan, {1000, -2000}, {0, 0}, args(1, 0, 0.5f, 0),
         {1000, static_cast<i16>(static_cast<i32>(-2000.0f * r512))}},
        {"stereo saturates", mixStereoPan, {32000, -32000}, {32000, -32000}, args(1, 0, 0.5f, 0), {32767, -32767}},
        {"stereo half volume", mixStereoPan, {1000, 1000}, {0, 0}, args(0.5f, 0, 0.0f, 0), {500, 0}},
        {"fold coefficients", mixFourFold, {100, 1000, 2000, 7}, {0, 0}, MixKernelArgs{},
         {static_cast<i16>(foldL(100, 1000, 2000)), static_cast<i16>(foldR(100, 1000, 2000))}},
        {"fold ignores gain", mixFourFold, {100, 0, 0, 0}, {0, 0}, args(0.0f, 0, 0.0f, 0), {100, 100}},
        {"fold saturates high", mixFourFold, {30000, 0, 30000, 0}, {0, 0}, MixKernelArgs{}, {32767, 32767}},
        {"fold saturates the sum with the bus", mixFourFold, {20000, 0, 0, 0}, {20000, -20000}, MixKernelArgs{},
         {32767, 0}},
        {"fold saturates low", mixFourFold, {-30000, 0, -30000, 0}, {-10000, -10000}, MixKernelArgs{},
         {-32767, -32767}},
        {"fold in range unchanged", mixFourFold, {1, 2, 3, 4}, {10, 20}, MixKernelArgs{},
         {static_cast<i16>(10 + foldL(1, 2, 3)), static_cast<i16>(20 + foldR(1, 2, 3))}},
        {"four add", mixFourAdd, {1000, -1000, 30000, 7}, {0, 0, 30000, 0}, args(0.5f, 0, 0, 0),
         {500, -500, 32767, 3}},
    };
    for (const KernelCase& k : cases) {
        SCOPED_TRACE(k.name);
        // The kernel adds into the bus in place, so it works on a copy and the case itself stays
        // constant.
        std::vector<i16> bus = k.bus;
        // The two kernels not named here both take four-channel input.
        u32 channels = k.kernel == mixMonoPan ? 1 : (k.kernel == mixStereoPan ? 2 : 4);
        u32 frames = static_cast<u32>(k.input.size() / channels);
        u32 produced = 0;
        k.kernel(frames, k.input.data(), &produced, bus.data(), &k.args);
        EXPECT_EQ(produced, frames);
        EXPECT_EQ(bus, k.expected);
    }
}

TEST(MixKernels, FloatKernelsAddScaledSamples) {
    MixKernelArgs a;
    a.volume = 0.5f;
    // The first sample is scaled by 0.5 and the second by 1.0, again because the step follows the
    // frame.
    a.volumeStep = 0.5f;
    std::vector<i16> mono = {32767, -32767};
    std::vector<f32> out = {1.0f, 0.0f};
    u32 produced = 0;
    mixMonoToFloat(2, mono.data(), &produced, out.data(), &a);
    EXPECT_EQ(produced, 2u);
    // 3.051851e-5 is about 1/32767, so a full-scale sample becomes 1.0 before the volume. The
    // first output is 1.0 already there plus 0.5, which shows that the kernel adds and does not
    // overwrite.
    EXPECT_FLOAT_EQ(out[0], 1.0f + 32767.0f * 0.5f * 3.051851e-5f);
    EXPECT_FLOAT_EQ(out[1], -32767.0f * 1.0f * 3.051851e-5f);
    std::vector<i16> stereo = {1000, 3000};
    std::vector<f32> one = {0.0f};
    a.volumeStep = 0.0f;
    mixStereoToFloat(1, stereo.data(), &produced, one.data(), &a);
    // Both stereo channels are summed into the single float output without halving: 1000 + 3000 =
    // 4000.
    EXPECT_FLOAT_EQ(one[0], 4000.0f * 0.5f * 3.051851e-5f);
}

// Channels

TEST_F(AudioEngineTest, VolumeAppliesAtOnceWhenStoppedAndOverOneBlockWhenPlaying) {
    start();
    u32 ch = play(sound(constantSound(1000, 48000)));
    ASSERT_EQ(m_engine.setChannelVolume(ch, 0.5f), 0u);
    f32 v = 0;
    ASSERT_EQ(m_engine.getChannelVolume(ch, &v), 0u);
    EXPECT_EQ(v, 0.5f);
    ASSERT_EQ(m_engine.setChannelState(ch, 2), 0u);
    std::vector<i16> out = render();
    EXPECT_EQ(out[0], 500);
    EXPECT_EQ(out[2 * 543], 500);
    ASSERT_EQ(m_engine.setChannelVolume(ch, 1.0f), 0u);
    EXPECT_EQ(m_engine.getChannelVolume(ch, &v), 0u);
    EXPECT_EQ(v, 0.5f) << "a playing channel ramps at its next block";
    out = render();
    // The ramp from 0.5 to 1.0 spreads over the 544 frames: frame 0 is still 500, frame 272 about
    // 750, and frame 543 is one step short of 1000. The stored volume reaches exactly 1.0 once the
    // block is done.
    EXPECT_EQ(out[0], 500);
    EXPECT_GT(out[2 * 272], 700);
    EXPECT_LT(out[2 * 272], 800);
    EXPECT_GE(out[2 * 543], 998);
    EXPECT_EQ(m_engine.getChannelVolume(ch, &v), 0u);
    EXPECT_EQ(v, 1.0f);
    // Refused values change nothing.
    for (f32 bad : {-0.1f, 1.1f, kNaN, kInf}) {
        EXPECT_EQ(m_engine.setChannelVolume(ch, bad), 10u) << bad;
    }
    // The ramped setter has a wider range than the plain one: it accepts up to 8.0, while the
    // plain setter stops at 1.0. A ramp time of zero is valid.
    for (f32 bad : {-0.1f, 8.5f, kNaN}) {
        EXPECT_EQ(m_engine.setChannelVolumeRamped(ch, bad, 1.0f), 10u) << bad;
    }
    EXPECT_EQ(m_engine.setChannelVolumeRamped(ch, 8.0f, 0.0f), 0u);
}

// A ramp moves in whole blocks, so 1000 frames round up to two blocks of 544. After the first
// block the volume is 544/1088 = 0.5. The last frame uses 1087/1088, about 9991 of 10000, and the
// getter then reads 1.0. The extra 1e-7 s keeps the conversion from seconds from falling to 999
// frames.
TEST_F(AudioEngineTest, ARampOf1000FramesInBlocksOf544Lasts1088Frames) {
    start();
    u32 ch = play(sound(constantSound(10000, 48000)));
    ASSERT_EQ(m_engine.setChannelVolume(ch, 0.0f), 0u);
    ASSERT_EQ(m_engine.setChannelState(ch, 2), 0u);
    // 1000 frames = 1000 / 48000 s.
    ASSERT_EQ(m_engine.setChannelVolumeRamped(ch, 1.0f, 1000.0f / 48000.0f + 1e-7f), 0u);
    f32 v = 0;
    render();
    m_engine.getChannelVolume(ch, &v);
    EXPECT_NEAR(v, 544.0f / 1088.0f, 1e-5);
    std::vector<i16> out = render();
    m_engine.getChannelVolume(ch, &v);
    EXPECT_EQ(v, 1.0f);
    EXPECT_NEAR(out[2 * 543], 10000.0 * 1087.0 / 1088.0, 2.0);
}

TEST_F(AudioEngineTest, StoppedChannelsRestartAtZeroAndReleasedOnesBecomeFree) {
    start();
    auto control = std::make_shared<PcmControl>();
    u32 snd = sound(constantSound(100, 4000), control);
    u32 ch = play(snd);
    ASSERT_EQ(m_engine.setChannelState(ch, 2), 0u);
    render();
    f32 pos = 0;
    m_engine.getChannelPosition(ch, &pos);
    // One block of 544 frames has been consumed. Stopping then rewinds the channel to 0, so a
    // later start plays from the beginning.
    EXPECT_EQ(pos, 544.0f / 48000.0f);
    ASSERT_EQ(m_engine.setChannelState(ch, 0), 0u);
    m_engine.getChannelPosition(ch, &pos);
    EXPECT_EQ(pos, 0.0f);
    EXPECT_EQ(m_engine.channel(ch)->soundHandle(), snd) << "a stopped channel stays bound";

    // With the release flag it is freed when it stops.
    u32 released = play(snd, 16);
    // Flag 16 makes the channel give up its slot when it stops. It gets a different slot here
    // because the first channel is stopped but still bound.
    EXPECT_NE(released, ch);
    ASSERT_EQ(m_engine.setChannelState(released, 0), 0u);
    EXPECT_EQ(m_engine.channel(released)->soundHandle(), 0u);
    // The handle is checked before the out-parameter: a freed channel with a null pointer answers
    // 9, not 10.
    EXPECT_EQ(m_engine.getChannelState(released, nullptr), 9u);
}

TEST_F(AudioEngineTest, TheStreamsEndStopsAndRewindsOrReleases) {
    start();
    auto control = std::make_shared<PcmControl>();
    // 600 frames are one block of 544 and 56 more, so the sound ends at index 55 of the second
    // block.
    u32 snd = sound(constantSound(100, 600), control);
    u32 ch = play(snd);
    ASSERT_EQ(m_engine.setChannelState(ch, 2), 0u);
    render();
    std::vector<i16> out = render();
    EXPECT_EQ(out[2 * 55], 100);
    EXPECT_EQ(out[2 * 56], 0) << "after the last frame the block is silent";
    u32 state = 9;
    render(); // the source reports its end
    // The second block still counts as playing although it ran out part-way. The channel stops
    // only in the third, when the source has nothing left to give.
    m_engine.getChannelState(ch, &state);
    EXPECT_EQ(state, 0u);
    f32 pos = 1;
    m_engine.getChannelPosition(ch, &pos);
    EXPECT_EQ(pos, 0.0f);
    EXPECT_EQ(control->prefills.load(), 0u);
    // With auto-prefill the rewound source is prefilled.
    m_engine.setAutoPrefill(1);
    ASSERT_EQ(m_engine.setChannelState(ch, 2), 0u);
    // Three blocks again: two that carry sound and one in which the end is noticed.
    for (int i = 0; i < 3; ++i) {
        render();
    }
    EXPECT_GE(control->prefills.load(), 1u);
    // With the release flag the end frees the channel.
    u32 other = play(snd, 16);
    ASSERT_EQ(m_engine.setChannelState(other, 2), 0u);
    for (int i = 0; i < 3; ++i) {
        render();
    }
    // The end of the stream takes the same way out as an explicit stop with flag 16: the render
    // call itself unbinds the channel.
    EXPECT_FALSE(m_engine.channel(other)->isBound());
    EXPECT_EQ(m_engine.getChannelState(other, &state), 9u) << "free for every operation";
    EXPECT_EQ(play(snd), other) << "and its slot is taken again";
}

TEST_F(AudioEngineTest, AStarvedSourcePlaysSilenceAndKeepsPlaying) {
    start();
    auto control = std::make_shared<PcmControl>();
    u32 ch = play(sound(constantSound(100, 48000), control));
    ASSERT_EQ(m_engine.setChannelState(ch, 2), 0u);
    control->starved = true;
    std::vector<i16> out = render();
    // A source that has no data yet is not treated as one that has ended. The block is silent, the
    // channel stays in state 2, and the sound goes on from where it was once data arrives.
    EXPECT_EQ(out, std::vector<i16>(544 * 2, 0));
    u32 state = 0;
    m_engine.getChannelState(ch, &state);
    EXPECT_EQ(state, 2u);
    control->starved = false;
    out = render();
    EXPECT_EQ(out[0], 100);
}

TEST_F(AudioEngineTest, ASyncedChannelWaitsForTheNextGridPoint) {
    start();
    u32 snd = sound(constantSound(100, 48000 * 4));
    u32 leader = play(snd);
    u32 follower = play(snd);
    ASSERT_EQ(m_engine.setChannelQuantization(leader, 0.0f, 0.1f), 0u);   // 4800 frames
    ASSERT_EQ(m_engine.setChannelQuantization(follower, 0.0f, 0.1f), 0u);
    // A channel accepts its grid once; a second call answers 21 even with the same values.
    EXPECT_EQ(m_engine.setChannelQuantization(follower, 0.0f, 0.1f), 21u);
    // With the leader at frame 1000 and grid points every 4800 frames, the next point is 3800
    // frames away. The leader is never started here, so the wait is counted down on the follower
    // alone.
    ASSERT_EQ(m_engine.seekChannelFrames(leader, 1000), 0u);
    ASSERT_EQ(m_engine.syncChannel(follower, leader, 1.0f), 0u);
    ASSERT_EQ(m_engine.setChannelState(follower, 3), 0u);
    EXPECT_EQ(m_engine.channel(follower)->syncDelay(), 3800u);
    // 3800 frames: six silent blocks (3264 frames) with the ramps frozen, then
    // the sound starts 536 frames into the seventh.
    ASSERT_EQ(m_engine.setChannelVolume(follower, 1.0f), 0u);
    // 0.01 s is 480 frames, so a ramp that ran during the wait would be over within the first
    // silent block. The volume staying at 1.0 for all six blocks shows that it does not.
    ASSERT_EQ(m_engine.setChannelVolumeRamped(follower, 0.5f, 0.01f), 0u); // frozen while waiting
    std::vector<i16> out;
    for (int i = 0; i < 6; ++i) {
        out = render();
        EXPECT_EQ(out, std::vector<i16>(544 * 2, 0)) << i;
        f32 v = 0;
        m_engine.getChannelVolume(follower, &v);
        EXPECT_EQ(v, 1.0f);
    }
    out = render();
    // 6 × 544 = 3264 and 3800 - 3264 = 536, so frame 535 of the seventh block is the last silent
    // one. The wait ends inside a block, not at its edge.
    EXPECT_EQ(out[2 * 535], 0);
    EXPECT_NE(out[2 * 536], 0);
    u32 state = 0;
    m_engine.getChannelState(follower, &state);
    EXPECT_EQ(state, 2u);
}

TEST_F(AudioEngineTest, SyncAndGridRefuseWhatWouldNeverStartOrWrap) {
    start();
    u32 snd = sound(constantSound(100, 48000));
    u32 a = play(snd);
    u32 b = play(snd);
    EXPECT_EQ(m_engine.syncChannel(a, b, 1.0f), 7u) << "no grids yet";
    ASSERT_EQ(m_engine.setChannelQuantization(a, -0.015625f, 0.1f), 0u) << "a negative offset is allowed";
    ASSERT_EQ(m_engine.setChannelQuantization(b, 0.0f, 0.1f), 0u);
    EXPECT_EQ(m_engine.syncChannel(a, a, 1.0f), 22u);
    // The scale multiplies the leader's period of 4800 frames. 1e-5 leaves less than one frame,
    // which is no grid at all, and 1e9 gives a period too large for 32 bits.
    for (f32 scale : {0.0f, -1.0f, kNaN, kInf, 1e-5f, 1e9f}) {
        EXPECT_EQ(m_engine.syncChannel(a, b, scale), 10u) << scale;
    }
    // The offset of -0.015625 s is -750 frames, and the scaled period is 2400. Seen from position
    // 0, the first point at a multiple of 2400 minus 750 is frame 1650.
    EXPECT_EQ(m_engine.syncChannel(a, b, 0.5f), 0u);
    // A negative own offset of 750 frames on the other's grid of 4800 × 0.5.
    EXPECT_EQ(m_engine.channel(a)->syncDelay(), 2400u - 750u);

    u32 c = play(snd);
    for (auto [offset, period] : std::vector<std::pair<f32, f32>>{
             {kNaN, 0.1f}, {0.0f, kNaN}, {0.0f, -0.1f}, {1e10f, 0.1f}, {-1e10f, 0.1f}, {0.0f, 1e10f}, {0.0f, 0.0f},
             {2.0f, 0.1f}}) {
        // The refused calls do not use up the channel's single grid, or the second one would
        // answer 21 in place of 10.
        EXPECT_EQ(m_engine.setChannelQuantization(c, offset, period), 10u) << offset << " " << period;
    }
}

TEST_F(AudioEngineTest, SecondsAndRegionsFromScriptsAreChecked) {
    start();
    u32 ch = play(sound(constantSound(100, 48000)));
    // Two codes keep two kinds of refusal apart: 10 for a number that is no usable time, and 5 for
    // a proper time that does not fit this one-second sound.
    for (f32 bad : {-1.0f, kNaN, kInf, 1e10f}) {
        EXPECT_EQ(m_engine.seekChannel(ch, bad), 10u) << bad;
        EXPECT_EQ(m_engine.setChannelVolumeRamped(ch, 0.5f, bad), 10u) << bad;
        EXPECT_EQ(m_engine.setChannelPanRamped(ch, 0.5f, bad), 10u) << bad;
        EXPECT_EQ(m_engine.setChannelLoopRegion(ch, bad, 0.5f), 10u) << bad;
        EXPECT_EQ(m_engine.setChannelLoopRegion(ch, 0.1f, bad), 10u) << bad;
    }
    // 1.0 s is frame 48000, one past the last frame 47999, so the end itself cannot be a seek
    // target.
    EXPECT_EQ(m_engine.seekChannel(ch, 1.0f), 5u) << "past the end";
    EXPECT_EQ(m_engine.seekChannel(ch, 0.5f), 0u);
    EXPECT_EQ(m_engine.setChannelLoopRegion(ch, 0.5f, 0.25f), 5u) << "reversed";
    EXPECT_EQ(m_engine.setChannelLoopRegion(ch, 0.0f, 1.5f), 5u) << "past the end";
    EXPECT_EQ(m_engine.setChannelLoopRegion(ch, 0.25f, 0.5f), 0u);
    f32 start = 0, end = 0;
    EXPECT_EQ(m_engine.getChannelLoopRegion(ch, &start, &end), 0u);
    // 0.25 and 0.5 s are whole frame numbers, 12000 and 24000, and exact as floats, so the round
    // trip through frames can be compared for equality.
    EXPECT_EQ(start, 0.25f);
    EXPECT_EQ(end, 0.5f);
    for (f32 bad : {kNaN, kInf, -kInf}) {
        EXPECT_EQ(m_engine.setChannelPan(ch, bad), 10u) << bad;
        EXPECT_EQ(m_engine.setChannelPanRamped(ch, bad, 0.1f), 10u) << bad;
    }
    EXPECT_EQ(m_engine.setChannelPan(ch, 5.0f), 0u) << "finite pans are clamped by the kernels";
    ASSERT_EQ(m_engine.setChannelState(ch, 2), 0u);
    std::vector<i16> out = render();
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 100);
}

TEST_F(AudioEngineTest, ChannelsWithoutAKernelAreRefused) {
    start();
    for (auto [channels, format] : std::vector<std::pair<u32, u32>>{{3, 1}, {4, 1}, {6, 4}, {2, 6}, {1, 7}, {3, 8}}) {
        SCOPED_TRACE(channels * 100 + format);
        u32 snd = sound(constantSound(1, 100, channels), nullptr, format);
        u32 ch = 0;
        EXPECT_EQ(m_engine.playSound(snd, 0, 0, &ch), 6u);
        // Gives the sound slot back. The list has six entries and the table four slots, so the
        // sounds cannot all stay loaded.
        m_engine.forceUnloadSound(snd);
    }
    u32 four = sound(constantSound(1, 100, 4), nullptr, 7);
    // Channel 1 is still free after six refusals, so a refused play does not keep a channel slot.
    EXPECT_EQ(play(four), 1u);
    EXPECT_EQ(m_engine.channel(1)->kernel(), &mixFourFold);
}

TEST_F(AudioEngineTest, VoicesChooseKernelsAtTheNextBlockAndCheckFormats) {
    start();
    ASSERT_TRUE(m_engine.installVoiceForTest(1, new VoiceDouble(kVoice3D, 544)));
    ASSERT_TRUE(m_engine.installVoiceForTest(2, new VoiceDouble(kVoiceAmbisonic, 544)));
    u32 mono = play(sound(constantSound(1000, 48000)));
    u32 stereo = play(sound(constantSound(1000, 48000, 2)));
    // The ambisonic voice does not take two-channel input, and the binding is refused with 8.
    EXPECT_EQ(m_engine.bindChannelToVoice(stereo, 2), 8u);
    ASSERT_EQ(m_engine.bindChannelToVoice(mono, 1), 0u);
    AudioChannel* c = m_engine.channel(mono);
    // Binding only records the wanted kernel. The channel keeps its current one until the next
    // block begins, so a block is never mixed half with one and half with the other.
    EXPECT_EQ(c->kernel(), &mixMonoPan);
    EXPECT_EQ(c->pendingKernel(), &mixMonoToFloat);
    ASSERT_EQ(m_engine.setChannelState(mono, 2), 0u);
    // The samples now go into the float input of the 3-D voice and no longer to the bus directly,
    // which is why the output is silent although the channel plays.
    std::vector<i16> out = render();
    EXPECT_EQ(c->kernel(), &mixMonoToFloat);
    EXPECT_EQ(out, std::vector<i16>(544 * 2, 0)) << "the voice double adds nothing";
    // Handle 0 takes the channel off the voice. The change again waits for a block, so one block
    // is rendered before the kernel and the sound are checked.
    ASSERT_EQ(m_engine.bindChannelToVoice(mono, 0), 0u);
    render();
    EXPECT_EQ(c->kernel(), &mixMonoPan);
    out = render();
    EXPECT_EQ(out[0], 1000);
    // A 2-D voice keeps the pan kernel; its input is the bus layout.
    ASSERT_TRUE(m_engine.installVoiceForTest(1, new VoiceDouble(kVoice2D, 544, true)));
    ASSERT_EQ(m_engine.bindChannelToVoice(mono, 1), 0u);
    EXPECT_EQ(c->pendingKernel(), &mixMonoPan);
    out = render();
    EXPECT_EQ(out[0], 1000) << "through the voice";
    // Destroying the voice sends the channel back to the bus.
    EXPECT_EQ(m_engine.destroyVoice(1), 0u);
    // The channel must not keep the handle of a destroyed voice, since a later voice could take
    // the same slot.
    EXPECT_EQ(c->voiceHandle(), 0u);
}

TEST_F(AudioEngineTest, ForceUnloadReleasesAPlayingChannelFirst) {
    start();
    auto control = std::make_shared<PcmControl>();
    u32 snd = sound(constantSound(100, 48000), control);
    u32 a = play(snd);
    u32 b = play(snd);
    ASSERT_EQ(m_engine.setChannelState(a, 2), 0u);
    render();
    EXPECT_EQ(m_engine.forceUnloadSound(snd), 0u);
    EXPECT_EQ(m_engine.channel(a)->soundHandle(), 0u);
    EXPECT_EQ(m_engine.channel(b)->soundHandle(), 0u);
    // Each channel holds its own source on the shared sound, so unloading closes two: that of the
    // playing channel and that of the one that was only bound.
    EXPECT_EQ(control->closed.load(), 2u);
    EXPECT_EQ(m_engine.sound(snd)->handle(), 0u);
    EXPECT_EQ(render(), std::vector<i16>(544 * 2, 0));
}

// The mixer

TEST_F(AudioEngineTest, ASineThroughTheMonoKernelAtCentreEqualsItsFormula) {
    start();
    PcmSound sine = sineSound(1000.0f, 48000.0f, 48000, 20000);
    u32 ch = play(sound(sine));
    ASSERT_EQ(m_engine.setChannelState(ch, 2), 0u);
    const f32 right = 0.998046875f;
    for (u32 block = 0; block < 4; ++block) {
        std::vector<i16> out = render();
        for (u32 i = 0; i < 544; ++i) {
            // The block offset follows the source across calls, so a frame lost or repeated
            // between two blocks shows as a mismatch as well.
            i16 s = sine.samples[block * 544 + i];
            ASSERT_EQ(out[2 * i], s) << block << " " << i;
            ASSERT_EQ(out[2 * i + 1], static_cast<i16>(static_cast<i32>(static_cast<f32>(s) * right)));
        }
    }
}

TEST_F(AudioEngineTest, At44100EachCallbackYields544FramesOfTheToneAtSevenTenths) {
    start(44100);
    // 80 callbacks use up about 47370 frames at the mix rate, well inside the 96000 provided, so
    // the tone does not end during the measurement.
    PcmSound sine = sineSound(1000.0f, 48000.0f, 48000 * 2, 20000);
    u32 ch = play(sound(sine));
    ASSERT_EQ(m_engine.setChannelPan(ch, 0.0f), 0u);
    ASSERT_EQ(m_engine.setChannelState(ch, 2), 0u);
    std::vector<i16> left;
    for (int i = 0; i < 80; ++i) {
        // Filled with a marker instead of zeros, so that a frame the resampler fails to write can
        // be told from a silent one.
        std::vector<i16> out(544 * 2, 12345);
        m_engine.render(out.data(), 544);
        for (u32 f = 0; f < 544; ++f) {
            left.push_back(out[2 * f]);
        }
        ASSERT_NE(out[2 * 543], 12345) << "every frame of the callback is written";
    }
    // Skip the resampler's start; count rising zero crossings over the rest.
    size_t from = 4410;
    u32 crossings = 0;
    i16 peak = 0;
    for (size_t i = from + 1; i < left.size(); ++i) {
        if (left[i - 1] < 0 && left[i] >= 0) {
            ++crossings;
        }
        peak = std::max<i16>(peak, static_cast<i16>(std::abs(left[i])));
    }
    f64 seconds = static_cast<f64>(left.size() - from) / 44100.0;
    // The measured stretch is 39110 frames, about 0.887 s, and holds some 887 crossings. One
    // crossing more or less at the edges moves the result by about 1.1 Hz, well inside the
    // tolerance. A pitch error from a wrong ratio of the rates would be near 9 %.
    EXPECT_NEAR(crossings / seconds, 1000.0, 10.0);
    // 0.7 is the engine's output gain when the resampler is in use, so the peak of 20000 comes out
    // near 14000.
    EXPECT_NEAR(peak, 0.7 * 20000, 0.02 * 0.7 * 20000);
}

TEST_F(AudioEngineTest, MasterVolumeScalesEverySampleByTruncation) {
    start();
    m_engine.setMasterVolume(0.5f);
    EXPECT_EQ(m_engine.masterVolumeRaw(), 32767u);
    struct Case {
        i16 in;
        i16 out;
    };
    // Truncation goes toward zero on both sides: 1000 gives 499.99, so 499, and -1000 gives -499.
    // A plain right shift would round down and give -500. 3 becomes 1 and 2 becomes 0.
    for (Case c : {Case{1000, 499}, Case{-1000, -499}, Case{3, 1}, Case{2, 0}}) {
        u32 snd = sound(constantSound(c.in, 48000));
        u32 ch = play(snd);
        m_engine.setChannelPan(ch, 0.0f);
        ASSERT_EQ(m_engine.setChannelState(ch, 2), 0u);
        std::vector<i16> out = render();
        EXPECT_EQ(out[0], c.out) << c.in;
        EXPECT_EQ(out[1], 0);
        // Unloading also releases the channel; otherwise its sound would be added to the next
        // case's output.
        m_engine.forceUnloadSound(snd);
    }
}

} // namespace

// Counts allocations while a flag is up, to show that the mixer makes none.
// TSan brings its own allocation operators, so there the count is not kept.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELVO_TSAN_ALLOCATOR 1
#endif
#endif
namespace {
// Both are atomic because the operators below serve the whole program, and the driver's thread may
// allocate at the same moment.
std::atomic<bool> s_countAllocations{false};
std::atomic<u32> s_allocations{0};
} // namespace

#ifndef KELVO_TSAN_ALLOCATOR
void* operator new(size_t size) {
    if (s_countAllocations.load(std::memory_order_relaxed)) {
        s_allocations.fetch_add(1);
    }
    // malloc(0) may return null, but operator new has to return a valid pointer for size zero, so
    // one byte is requested.
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
// The nothrow form reports failure with null in place of an exception, so the result of malloc
// goes back unchecked.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    if (s_countAllocations.load(std::memory_order_relaxed)) {
        s_allocations.fetch_add(1);
    }
    return std::malloc(size != 0 ? size : 1);
}
// The array forms forward to the single-object ones, so an array allocation is counted once.
void* operator new[](size_t size) { return operator new(size); }
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Every delete form is replaced along with the new forms, because memory that came from malloc has
// to go back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace {

TEST_F(AudioEngineTest, RenderAllocatesNothing) {
#ifdef KELVO_TSAN_ALLOCATOR
    GTEST_SKIP() << "allocations are not counted under TSan";
#endif
    // 48000 Hz mixes straight to the output and 44100 Hz goes through the resampler, so both
    // render paths are counted.
    for (u32 rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        start(rate);
        u32 a = play(sound(sineSound(440.0f, 48000.0f, 48000, 10000)));
        u32 b = play(sound(sineSound(440.0f, 48000.0f, 48000, 10000, 2)));
        m_engine.setChannelState(a, 2);
        m_engine.setChannelState(b, 2);
        // The ramp lasts 24000 frames, so it ends between the 40th and 45th of the 50 blocks. The
        // count covers ramped blocks, the end of the ramp and steady ones.
        m_engine.setChannelVolumeRamped(a, 0.2f, 0.5f);
        m_engine.setMasterVolume(0.5f);
        // Allocated before the flag goes up, so that only the work of render() is counted.
        std::vector<i16> out(544 * 2);
        s_allocations = 0;
        s_countAllocations = true;
        for (int i = 0; i < 50; ++i) {
            m_engine.render(out.data(), 544);
        }
        // Lowered before the check, since gtest itself may allocate while it compares and reports.
        s_countAllocations = false;
        EXPECT_EQ(s_allocations.load(), 0u);
        // The next round calls start() on the same engine with another rate, so this one has to be
        // closed first.
        m_engine.shutdown();
    }
}

} // namespace
