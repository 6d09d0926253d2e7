// Sound files: the probes, the PCM and Vorbis sources against the bytes of
// the file and the installed decoder's own output, loading and preloading
// through the engine, and what the mixer makes of them.

#include "engine/audio/audio_device.h"
#include "engine/audio/audio_engine.h"
#include "engine/audio/audio_jobs.h"
#include "engine/audio/audio_manager.h"
#include "engine/core/engine_core.h"
#include "engine/resource/audio_resource.h"
#include "engine/audio/iff_chunk_reader.h"
#include "engine/audio/pcm_stream_source.h"
#include "engine/audio/sound_asset.h"
#include "engine/audio/vorbis_stream_source.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/uri.h"
#include "support/audio_layer.h"
#include "support/sound_files.h"
#include "support/temp_dir.h"

#include "../filesystem/fake_filesystem.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <memory>
#include <vector>

using namespace kelvo;
using namespace kelvo::test;

namespace {

// Fixture shared by the tests that need files on disk. Sound files are put in the folder "s" and
// handed to the code as "FILE:s/..." addresses. The engine is a member but starts only when a test
// calls start(), so the probe and decoder tests can run without it.
class SoundFilesTest : public DefaultFileSystemsTest {
protected:
    void SetUp() override {
        DefaultFileSystemsTest::SetUp();
        m_layer = std::make_unique<AudioLayerScope>();
        // mkdir fails if "s" already exists, so each test needs a working directory that has no
        // such folder yet.
        ASSERT_EQ(::mkdir("s", 0755), 0);
    }
    void TearDown() override {
        // The engine goes first, while the audio layer and the file systems it was started on
        // still exist. This also runs after tests that never called start(), so shutdown() has to
        // cope with an engine that was not initialised.
        m_engine.shutdown();
        m_layer.reset();
        DefaultFileSystemsTest::TearDown();
    }

    // 48000 Hz is the mix rate that the rate ratios in the tests below are worked out from, and
    // 544 frames matches the default block of render().
    void start(u32 sounds = 4, u32 channels = 4) {
        AudioEngineConfig c;
        c.outputRate = 48000;
        c.framesPerBuffer = 544;
        c.maxChannels = channels;
        c.maxSounds = sounds;
        c.maxVoices = 1;
        // A failed ASSERT here leaves only start(), not the test that called it; the test body
        // goes on and will fail further down as well.
        ASSERT_EQ(m_engine.init(&c), 0u);
    }

    // Copies a made file into the story folder; its address.
    std::string fixture(const char* name) {
        // The address is returned even when the copy fails: ASSERT cannot be used in a function
        // that returns a value, so the failure is recorded and the test continues.
        std::string to = std::string("s/") + name;
        EXPECT_TRUE(copyFixture(name, to)) << name << ": run the sound_fixtures test first";
        return "FILE:" + to;
    }
    std::string put(const char* name, const std::string& bytes) {
        std::string to = std::string("s/") + name;
        EXPECT_TRUE(writeFile(to.c_str(), bytes));
        return "FILE:" + to;
    }

    // One mixer block as interleaved stereo, hence two samples per frame. It runs on the calling
    // thread, so a test decides exactly when the mixer advances.
    std::vector<i16> render(u32 frames = 544) {
        std::vector<i16> out(frames * 2, 0);
        m_engine.render(out.data(), frames);
        return out;
    }

    // No refill queued or running.
    bool queueIdle() {
        // The slots are read one after another without stopping the workers. The answer holds only
        // as long as nobody posts a new job meanwhile, so callers poll it between renders or
        // reads, not during them.
        AudioJobTable* t = m_engine.context()->jobTable;
        for (AudioJob& j : t->slots) {
            if (j.state() == Job::stateQueued || j.state() == Job::stateExecuting) {
                return false;
            }
        }
        return true;
    }

    std::unique_ptr<AudioLayerScope> m_layer;
    AudioEngine m_engine;
};

// The index counts samples, not frames: for stereo, frame f has its left sample at 2 * f and its
// right one at 2 * f + 1. Bytes are little-endian, and the casts to u8 stop a negative char from
// spreading its sign over the other byte: FE FF gives 0xFFFE, which is -2.
i16 sampleAt(const std::string& bytes, size_t i) {
    return static_cast<i16>(static_cast<u8>(bytes[2 * i]) | static_cast<u8>(bytes[2 * i + 1]) << 8);
}

// Probes

TEST_F(SoundFilesTest, TheProbeTableOfExtensionsAndWavLayouts) {
    ASSERT_TRUE(writeFile("check", "x")); // the folder exists
    // 800 samples of two bytes make 1600 bytes: 400 stereo frames of 4 bytes, or 200 four-channel
    // frames of 8.
    std::string pcm = rampBytes(800);
    WavSpec canonical;
    canonical.data = pcm;
    WavSpec listFirst = canonical;
    // The extra chunk takes 8 header bytes and 30 of content, so the data moves from offset 44 to
    // 82. The probe has to walk the chunks instead of assuming a fixed header.
    listFirst.before = chunk("LIST", std::string(30, 'l'));
    WavSpec quadExt = canonical;
    quadExt.channels = 4;
    // The extensible format chunk holds 40 bytes instead of 16, which moves the data from 44 to
    // 68. The same four channels are reported as code 7 here and as code 4 with the plain header.
    quadExt.extensible = true;
    WavSpec quadCanonical = canonical;
    quadCanonical.channels = 4;
    WavSpec riffOff = canonical;
    // A RIFF size that is off by a single byte is enough for the whole file to be refused.
    riffOff.riffSizeDelta = 1;
    WavSpec after = canonical;
    after.after = chunk("junk", std::string(64, 'j'));
    std::string wav = makeWav(canonical);
    // "data" one byte longer than the file: the RIFF size counts the form
    // type, so the chunk does not fit and the sound has no data.
    std::string past = wav;
    // Byte 40 is the low byte of the data size in a 44-byte header. 1600 is 0x640, so 0x41 turns
    // the size into 1601.
    past[40] = static_cast<char>(0x41);
    // Code 0 means the probe refused the file, and the other columns must then be 0 too. An
    // extension counts in all lower or all upper case but not mixed, so "a.Wav" is refused with
    // the same bytes that pass as "a.wav".
    struct Case {
        const char* name;
        std::string bytes;
        u32 code, bpf, offset, frames;
    } cases[] = {
        {"a.wav", wav, 4, 4, 44, 400},
        {"a.WAV", wav, 4, 4, 44, 400},
        {"a.Wav", wav, 0, 0, 0, 0},
        {"noextension", wav, 0, 0, 0, 0},
        {"list.wav", makeWav(listFirst), 4, 4, 82, 400},
        {"quad-ext.wav", makeWav(quadExt), 7, 8, 68, 200},
        {"quad.wav", makeWav(quadCanonical), 4, 8, 44, 200},
        {"riff-off.wav", makeWav(riffOff), 0, 0, 0, 0},
        {"after.wav", makeWav(after), 4, 4, 44, 400},
        {"past.wav", past, 4, 4, 0, 0},
        {"form.aiff", "FORM" + std::string(4, '\0') + "AIFF", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Uri uri(put(c.name, c.bytes).c_str());
        AudioFileInfo info = probeAudioFile(uri);
        EXPECT_EQ(info.formatCode, c.code) << c.name;
        EXPECT_EQ(info.bytesPerFrame, c.bpf) << c.name;
        EXPECT_EQ(info.dataOffset, c.offset) << c.name;
        EXPECT_EQ(info.frameCount, c.frames) << c.name;
        // "past.wav" keeps its format code but has no frames, so the sizes are checked only for
        // rows that have both.
        if (c.code != 0 && c.frames != 0) {
            EXPECT_EQ(info.dataSize, 1600u) << c.name;
            EXPECT_EQ(info.decodeRingBytes, 65536u) << c.name;
            EXPECT_EQ(info.valid, 1u);
        }
    }
}

TEST_F(SoundFilesTest, OnlySixteenBitPcmAtAPlayableRateProbes) {
    // Refusals made by sox: 8-bit, 24-bit, float and mu-law.
    for (const char* name : {"u8.wav", "s24.wav", "f32.wav", "ulaw.wav"}) {
        Uri uri(fixture(name).c_str());
        std::string bytes = readWhole(soundFixture(name));
        ASSERT_GE(bytes.size(), 12u);
        // Makes sure the fixture is a real RIFF file, so that the refusal below comes from its
        // sample format and not from a damaged or empty file.
        ASSERT_EQ(bytes.compare(0, 4, "RIFF"), 0) << name;
        EXPECT_EQ(probeAudioFile(uri).formatCode, 0u) << name;
    }
    // Each row breaks one rule: no channels, a block of 2 bytes where 16-bit stereo needs 4, a
    // rate of zero, and a rate of 200000.
    struct Case {
        const char* name;
        u16 channels;
        u32 rate;
        i32 align;
    } cases[] = {{"zero-ch.wav", 0, 48000, 0}, {"align2.wav", 2, 48000, 2}, {"rate0.wav", 2, 0, -1}, {"rate200k.wav", 2, 200000, -1}};
    start();
    for (const Case& c : cases) {
        // Both header layouts are tried, since each must apply the same limits. The second pass
        // overwrites the file of the first.
        for (bool ext : {false, true}) {
            WavSpec w;
            w.channels = c.channels;
            w.rate = c.rate;
            w.blockAlign = c.align;
            w.extensible = ext;
            w.data = rampBytes(400);
            Uri uri(put(c.name, makeWav(w)).c_str());
            EXPECT_EQ(probeAudioFile(uri).formatCode, 0u) << c.name << ext;
            // 77 is a marker: a refused load must leave the caller's handle as it was.
            u32 snd = 77;
            EXPECT_EQ(m_engine.loadSound(&uri, 0, &snd), 6u) << c.name;
            EXPECT_EQ(snd, 77u);
        }
    }
}

TEST_F(SoundFilesTest, OggFilesProbeWithTheDecodersOwnTotals) {
    struct Case {
        const char* name;
        u32 code, channels;
    } cases[] = {{"mono48.ogg", 3, 1}, {"stereo48.ogg", 3, 2}, {"stereo44.ogg", 3, 2}, {"quad48.ogg", 8, 4}};
    for (const Case& c : cases) {
        std::string bytes = readWhole(soundFixture(c.name));
        ASSERT_EQ(bytes.compare(0, 4, "OggS"), 0) << c.name;
        // The reference comes from decoding the same file directly, so rate and frame count are
        // not written into the test as numbers.
        VorbisPcm own = decodeWithTremor(soundFixture(c.name));
        Uri uri(fixture(c.name).c_str());
        AudioFileInfo info = probeAudioFile(uri);
        EXPECT_EQ(info.formatCode, c.code) << c.name;
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.sampleRate, static_cast<f32>(own.rate));
        EXPECT_EQ(static_cast<i64>(info.frameCount), own.frames);
        // For Ogg the data is the whole file from offset 0, unlike WAV, where size and offset
        // describe the data chunk alone. The decode ring is also twice the size of the WAV one.
        EXPECT_EQ(info.dataSize, bytes.size());
        EXPECT_EQ(info.dataOffset, 0u);
        EXPECT_EQ(info.decodeRingBytes, 131072u);
    }
    // Case counts for the Ogg spelling too.
    std::string bytes = readWhole(soundFixture("mono48.ogg"));
    EXPECT_EQ(probeAudioFile(Uri(put("b.OGG", bytes).c_str())).formatCode, 3u);
    EXPECT_EQ(probeAudioFile(Uri(put("b.Ogg", bytes).c_str())).formatCode, 0u);
}

// Decoders

TEST_F(SoundFilesTest, ThePcmSourceGivesTheDataBytesExactlyThenEnds) {
    WavSpec w;
    w.data = rampBytes(2 * 1000);
    // Bytes behind the data chunk: a source that read on to the end of the file would put 'j'
    // bytes into the result.
    w.after = chunk("junk", std::string(400, 'j'));
    Uri uri(put("ramp.wav", makeWav(w)).c_str());
    AudioContext context;
    AudioFileInfo info = probeAudioFile(uri);
    ASSERT_EQ(info.formatCode, 4u);
    PcmStreamSource source(&context);
    ASSERT_EQ(source.openFile(info, uri), 0u);
    ASSERT_EQ(source.seekDecoder(0), 0u);
    std::string got;
    u32 r = 0;
    // The limit of 100 calls keeps a source that never reports its end from hanging the test. 1000
    // frames in steps of 333 leave a last piece of one frame, so the short read at the end is
    // covered.
    for (int i = 0; i < 100 && r == 0; ++i) {
        std::vector<u8> buf(4 * 333);
        u32 frames = 0;
        r = source.decode(333, buf.data(), &frames);
        // Appended before the result is looked at, because the call that answers 19 for the end
        // may still deliver frames.
        got.append(reinterpret_cast<const char*>(buf.data()), frames * 4);
    }
    EXPECT_EQ(r, 19u);
    EXPECT_EQ(got, w.data);
    // Frame 1000 is one past the last, so it is already out of range.
    EXPECT_EQ(source.seekDecoder(1000), 5u);
}

TEST_F(SoundFilesTest, TheVorbisSourceEqualsTheDecodersOwnOutput) {
    const char* name = "stereo48.ogg";
    Uri uri(fixture(name).c_str());
    AudioFileInfo info = probeAudioFile(uri);
    ASSERT_EQ(info.formatCode, 3u);
    AudioContext context;
    VorbisStreamSource source(&context);
    ASSERT_EQ(source.openFile(info, uri), 0u);
    // The first frame, its neighbour, a point inside the file and the very last frame, where a
    // single real frame is left to decode.
    for (u32 from : {0u, 1u, 12345u, info.frameCount - 1}) {
        VorbisPcm own = decodeWithTremor(soundFixture(name), from);
        ASSERT_EQ(source.seekDecoder(from), 0u) << from;
        std::vector<u8> got;
        u32 r = 0;
        u32 frames = 0;
        std::vector<u8> buf(4 * 1000);
        while (r == 0) {
            r = source.decode(1000, buf.data(), &frames);
            got.insert(got.end(), buf.begin(), buf.begin() + frames * 4);
        }
        ASSERT_EQ(r, 19u) << from;
        // At the end the Vorbis source fills the rest of the request with zeros and reports the
        // full count. The result can therefore be longer than the reference, and the surplus is
        // checked to be silence.
        EXPECT_EQ(frames, 1000u) << "the last decode meets the request";
        ASSERT_GE(got.size(), own.bytes.size());
        EXPECT_TRUE(std::equal(own.bytes.begin(), own.bytes.end(), got.begin())) << from;
        for (size_t i = own.bytes.size(); i < got.size(); ++i) {
            ASSERT_EQ(got[i], 0u) << "zeros after the last sample";
        }
    }
}

// A file stream whose seeks are refused after the decoder has opened.
class RefusingSeeks : public FakeFileSystem {
public:
    bool refuse = false;
    bool seek(u64 handle, i32 offset, u32 whence) override {
        return refuse ? false : FakeFileSystem::seek(handle, offset, whence);
    }
};

TEST_F(SoundFilesTest, AVorbisSeekTheDecoderRefusesAnswers23) {
    // The file system is declared before the context and the source, so it is destroyed after
    // both.
    RefusingSeeks fs;
    fs.files["s/a.ogg"] = readWhole(soundFixture("stereo48.ogg"));
    ASSERT_FALSE(fs.files["s/a.ogg"].empty());
    AudioContext context;
    context.fileSystem = &fs;
    Uri uri("FILE:s/a.ogg");
    AudioFileInfo info = probeOggVorbis(uri, &fs);
    ASSERT_EQ(info.formatCode, 3u);
    VorbisStreamSource source(&context);
    ASSERT_EQ(source.openFile(info, uri), 0u);
    // A seek that works comes first, to show that the later 23 is due to the refusal and not to a
    // source that could never seek.
    EXPECT_EQ(source.seekDecoder(20000), 0u);
    fs.refuse = true;
    EXPECT_EQ(source.seekDecoder(100), 23u);
}

// The resampler

TEST(LinearResamplerTest, ChunkedAndUnchunkedStayWithinOneStepOfTheFormula) {
    std::vector<i16> in(2 * 400);
    for (size_t i = 0; i < in.size(); ++i) {
        // The sine runs over samples, not frames, so left and right differ by up to about 1000.
        // Mixed-up channels would fall far outside the tolerance.
        in[i] = static_cast<i16>(std::sin(static_cast<f64>(i) * 0.05) * 20000.0);
    }
    const f64 kStep = 1.01; // truncation, with f32 arithmetic
    // Output j lies at -1 + j × step between the frame before the input (0)
    // and the input's frames; in one call over all 400 frames the f32 phase
    // itself drifts, so that case is held to the phase it accumulates.
    auto formula = [&](f32 step, u32 j, u32 k, bool accumulated = false) {
        // With a step of 0.91875, output 0 lies at -1 and is silent. Output 1 lies at -0.08125,
        // which gives 0.08125 of the silent frame plus 0.91875 of input frame 0.
        f64 p = -1.0 + static_cast<f64>(j) * step;
        if (accumulated) {
            // Repeats the additions in f32 one by one, so the reference picks up the same rounding
            // drift as a single long run.
            f32 q = -1.0f;
            for (u32 n = 0; n < j; ++n) {
                q += step;
            }
            p = q;
        }
        f64 i = std::floor(p);
        f64 f = p - i;
        auto x = [&](f64 at) { return at < 0 ? 0.0 : static_cast<f64>(in[2 * static_cast<size_t>(at) + k]); };
        return (1.0 - f) * x(i) + f * x(i + 1);
    };
    // Ratios are file rate over mix rate: at 48000 Hz they stand for 8000, 44100 and 96000. The
    // first makes about six outputs per input frame, the last steps over input frames.
    for (f32 ratio : {1.0f / 6.0f, 0.91875f, 2.0f}) {
        LinearResampler whole;
        whole.reset(ratio, 2);
        // Room for 4000 frames is more than the 2400 or so that the smallest ratio makes from 400,
        // so the input ends the run and not the output space.
        std::vector<i16> expect(2 * 4000);
        u32 consumed = 0;
        u32 made = whole.run(in.data(), 400, expect.data(), 4000, &consumed);
        ASSERT_LE(consumed, 400u);
        for (u32 j = 0; j < made; ++j) {
            for (u32 k = 0; k < 2; ++k) {
                ASSERT_LE(std::abs(expect[2 * j + k] - formula(ratio, j, k, true)), kStep) << ratio << " @" << j;
            }
        }
        // Tiny input pieces and tiny output limits force the resampler to carry its phase and its
        // previous frame from call to call. Some calls fill the output before using up any input.
        for (u32 region = 1; region <= 7; ++region) {
            for (u32 limit = 1; limit <= 5; ++limit) {
                LinearResampler r;
                r.reset(ratio, 2);
                std::vector<i16> got;
                u32 at = 0;
                while (at < 400) {
                    u32 n = std::min(region, 400 - at);
                    i16 out[2 * 5];
                    u32 used = 0;
                    u32 k = r.run(in.data() + 2 * at, n, out, limit, &used);
                    ASSERT_LE(k, limit);
                    ASSERT_LE(used, n);
                    got.insert(got.end(), out, out + 2 * k);
                    // Only the consumed frames are stepped over; the rest is offered again in the
                    // next call.
                    at += used;
                }
                // The loop stops once the input is used up, even if outputs were still due, so up
                // to 8 frames fewer than in the single run are accepted.
                ASSERT_GE(got.size() + 2 * 8, 2u * made) << ratio << " " << region << " " << limit;
                for (u32 j = 0; j < got.size() / 2; ++j) {
                    for (u32 k = 0; k < 2; ++k) {
                        ASSERT_LE(std::abs(got[2 * j + k] - formula(ratio, j, k)), kStep)
                            << ratio << " " << region << " " << limit << " @" << j;
                    }
                }
            }
        }
    }
}

// Loading through the engine

TEST_F(SoundFilesTest, LoadingAnswersForSchemesMissingFilesAndFlags) {
    start();
    FakeFileSystem fake;
    FileSystem* previous = nullptr;
    (void)previous;
    Uri http("http://example.org/a.wav");
    u32 snd = 9;
    // An unsupported scheme answers 6 and a missing file 16. Neither may touch snd, which keeps
    // its 9.
    EXPECT_EQ(m_engine.loadSound(&http, 0, &snd), 6u);
    Uri missing("FILE:s/missing.wav");
    EXPECT_EQ(m_engine.loadSound(&missing, 0, &snd), 16u);
    EXPECT_EQ(snd, 9u);

    Uri ogg(fixture("stereo48.ogg").c_str());
    // With flag 2 the load answers 1: the sound has its slot but must be preloaded, and playing it
    // before that answers 2.
    ASSERT_EQ(m_engine.loadSound(&ogg, 2, &snd), 1u);
    u32 ch = 0;
    EXPECT_EQ(m_engine.playSound(snd, 0, 0, &ch), 2u);
    ASSERT_EQ(m_engine.preloadSound(snd), 0u);
    const SoundAsset* asset = m_engine.sound(snd);
    // After the preload the asset describes the decoded samples instead of the file: the code
    // changes from 3 to 1, and the size is 4 bytes for each decoded stereo frame.
    EXPECT_EQ(asset->info().formatCode, 1u);
    EXPECT_EQ(asset->info().dataOffset, 0u);
    VorbisPcm own = decodeWithTremor(soundFixture("stereo48.ogg"));
    EXPECT_EQ(asset->info().dataSize, static_cast<u32>(own.frames * 4));
    EXPECT_EQ(m_engine.playSound(snd, 0, 0, &ch), 0u);
}

TEST_F(SoundFilesTest, AShortSoundUnderTheThresholdWaitsForItsPreload) {
    start();
    m_engine.setPreloadThreshold(2.0f);
    WavSpec w;
    w.data = rampBytes(2 * 72000); // 1.5 s
    Uri uri(put("short.wav", makeWav(w)).c_str());
    u32 snd = 0;
    // The load answers 0 here, not 1 as with flag 2. That the sound still needs its preload shows
    // only in its state and in the refused play.
    ASSERT_EQ(m_engine.loadSound(&uri, 0, &snd), 0u);
    EXPECT_EQ(m_engine.sound(snd)->getState(), 1u);
    u32 ch = 0;
    EXPECT_EQ(m_engine.playSound(snd, 0, 0, &ch), 2u);
    ASSERT_EQ(m_engine.preloadSound(snd), 0u);
    EXPECT_EQ(m_engine.playSound(snd, 0, 0, &ch), 0u);
}

TEST_F(SoundFilesTest, APreloadWhoseReadsStopHalfwayFailsWith17AndFreesTheSlot) {
    FakeFileSystem fs;
    WavSpec w;
    w.data = rampBytes(2 * 4800);
    fs.files["s/cut.wav"] = makeWav(w);
    fs.readBudget = 9600; // half the data
    start();
    m_engine.context()->fileSystem = &fs;
    Uri uri("FILE:s/cut.wav");
    u32 snd = 0;
    // The load itself succeeds because the header fits into the read budget; only the preload asks
    // for all 19200 data bytes and runs dry.
    ASSERT_EQ(m_engine.loadSound(&uri, 2, &snd), 1u);
    EXPECT_EQ(m_engine.preloadSound(snd), 17u);
    EXPECT_EQ(m_engine.sound(snd)->handle(), 0u);
    // The fake file system is local to the test, while the engine lives on until TearDown, so the
    // context must not keep pointing at it.
    m_engine.context()->fileSystem = FileSystemRegistry::getDefault();
}

// The mixer over real sources

TEST_F(SoundFilesTest, AStereoWavAtTheMixRatePlaysSampleForSampleThenStops) {
    start();
    Uri uri(fixture("stereo48.wav").c_str());
    std::string data = wavData(readWhole(soundFixture("stereo48.wav")));
    ASSERT_EQ(data.size(), 48000u * 4);
    u32 snd = 0;
    ASSERT_EQ(m_engine.loadSound(&uri, 0, &snd), 0u);
    u32 ch = 0;
    ASSERT_EQ(m_engine.playSound(snd, 12, 0, &ch), 0u); // prefilled on the caller
    ASSERT_EQ(m_engine.setChannelState(ch, 2), 0u);
    // This is 511/512. The left channel must come through unchanged, while the right one is scaled
    // and cut towards zero: 1000 becomes 998.
    const f32 right = 0.998046875f;
    size_t frame = 0;
    // 48000 frames need 89 blocks of 544; the limit of 200 only ends the loop if something goes
    // wrong.
    for (int block = 0; block < 200 && frame < 48000; ++block) {
        std::vector<i16> out = render();
        for (u32 i = 0; i < 544 && frame < 48000; ++i, ++frame) {
            i16 l = sampleAt(data, 2 * frame);
            i16 r = sampleAt(data, 2 * frame + 1);
            ASSERT_EQ(out[2 * i], l) << frame;
            ASSERT_EQ(out[2 * i + 1], static_cast<i16>(static_cast<i32>(static_cast<f32>(r) * right))) << frame;
        }
        // Refills run on the event queue: let the one just asked for land.
        ASSERT_TRUE(waitFor([&] { return queueIdle(); }));
    }
    EXPECT_EQ(frame, 48000u);
    // The channel reaches state 0 only as the mixer runs on past the last frame, so each poll
    // renders another block. Starting from 9 keeps a failed query from looking like a stopped
    // channel.
    ASSERT_TRUE(waitFor([&] {
        render();
        u32 state = 9;
        m_engine.getChannelState(ch, &state);
        return state == 0;
    }));
}

TEST_F(SoundFilesTest, ASound44100TakesTheResamplingFillAndReportsFileFrames) {
    start();
    Uri uri(fixture("stereo44.wav").c_str());
    u32 snd = 0;
    ASSERT_EQ(m_engine.loadSound(&uri, 0, &snd), 0u);
    AudioContext context;
    AudioFileInfo info = m_engine.sound(snd)->info();
    EXPECT_FLOAT_EQ(info.rateRatio, 0.91875f);
    PcmStreamSource source(m_engine.context());
    ASSERT_EQ(source.openFile(info, m_engine.sound(snd)->uri()), 0u);
    EXPECT_TRUE(source.isResampling());
    ASSERT_EQ(source.seekDecoder(0), 0u);
    ASSERT_EQ(source.prefill(true), 0u);
    EXPECT_EQ(source.getStreamState(), 0u);
    u32 played = 0;
    for (int i = 0; i < 20; ++i) {
        u32 n = 0;
        // Each read asks the event queue for a refill until one has landed.
        ASSERT_TRUE(waitFor([&] { return source.read(544, &n) != nullptr; }));
        source.consume(n);
        played += n;
    }
    // Consumption is counted in mix frames but the position in file frames: a block of 544 moves
    // it by about 499.8.
    EXPECT_EQ(source.position(), static_cast<u32>(static_cast<f64>(played) * 0.91875f));
    source.close();
}

TEST_F(SoundFilesTest, LoopsAtAnotherRateCountMixFramesAndABehindRegionWrapsAtOnce) {
    start();
    Uri uri(fixture("stereo44.wav").c_str());
    u32 snd = 0;
    ASSERT_EQ(m_engine.loadSound(&uri, 0, &snd), 0u);
    AudioFileInfo info = m_engine.sound(snd)->info();
    PcmStreamSource source(m_engine.context());
    ASSERT_EQ(source.openFile(info, m_engine.sound(snd)->uri()), 0u);
    ASSERT_EQ(source.setLoopRegion(0, 44100), 0u);
    ASSERT_EQ(source.setLooping(true), 0u);
    ASSERT_EQ(source.seekDecoder(0), 0u);
    ASSERT_EQ(source.prefill(true), 0u);
    u32 mixFrames = 0;
    u32 wraps = 0;
    u32 last = 0;
    // 44100 file frames last 48000 mix frames, so three seconds hold wraps at 48000, 96000 and
    // 144000. As 48000 is 88 blocks of 544 plus 128, a read must stop short at the loop end for a
    // wrap to fall exactly there.
    while (mixFrames < 3 * 48000) {
        u32 n = 0;
        source.read(544, &n);
        if (n == 0) {
            // An empty read is answered by filling on this thread and trying again, so the test
            // does not depend on how fast the event queue works.
            ASSERT_EQ(source.prefill(true), 0u) << mixFrames;
            continue;
        }
        source.consume(n);
        mixFrames += n;
        u32 p = source.position();
        ASSERT_LT(p, 44100u);
        if (p < last) {
            ++wraps;
            EXPECT_EQ(mixFrames % 48000, 0u) << "wraps every 48000 mix frames";
        }
        last = p;
        if (source.getStreamState() == 18 || n < 544) {
            source.prefill(true);
        }
    }
    EXPECT_EQ(wraps, 3u);
    source.close();

    // A region behind the position wraps at once (48000 Hz: no resampler).
    Uri wav(fixture("stereo48-long.wav").c_str());
    ASSERT_EQ(m_engine.loadSound(&wav, 0, &snd), 0u);
    PcmStreamSource at48(m_engine.context());
    ASSERT_EQ(at48.openFile(m_engine.sound(snd)->info(), m_engine.sound(snd)->uri()), 0u);
    ASSERT_EQ(at48.seek(96000), 0u);
    ASSERT_EQ(at48.setLoopRegion(24000, 24000), 0u);
    ASSERT_EQ(at48.setLooping(true), 0u);
    u32 n = 0;
    at48.prefill(true);
    at48.read(544, &n);
    // Nothing was consumed after the seek to 96000, so the new position can only come from the
    // wrap.
    EXPECT_EQ(at48.position(), 24000u);
    at48.close();
}

TEST_F(SoundFilesTest, WithEveryJobSlotBusyPlaybackStarvesThenRecoversAndCloseReturns) {
    start();
    Uri uri(fixture("stereo48-long.wav").c_str());
    u32 snd = 0;
    ASSERT_EQ(m_engine.loadSound(&uri, 0, &snd), 0u);
    PcmStreamSource source(m_engine.context());
    ASSERT_EQ(source.openFile(m_engine.sound(snd)->info(), m_engine.sound(snd)->uri()), 0u);
    ASSERT_EQ(source.seekDecoder(0), 0u);
    AudioJobTable* table = m_engine.context()->jobTable;
    // Makes the table act as if every slot were taken. No prefill was made, so the source starts
    // empty, cannot post a refill, and each read comes back with 0 frames.
    table->heldForTest.store(AudioJobTable::kSlots);
    u32 n = 0;
    for (int i = 0; i < 10; ++i) {
        source.read(544, &n);
        EXPECT_EQ(n, 0u);
    }
    EXPECT_EQ(source.getStreamState(), 18u);
    table->heldForTest.store(0);
    ASSERT_TRUE(waitFor([&] {
        source.read(544, &n);
        return n != 0;
    }));
    source.close(); // returns: no flag was left behind
}

TEST_F(SoundFilesTest, AQueuedPrefillWaitsWhileAnotherThreadHoldsTheJobTable) {
    // The table's busy flag keeps one thread at a time on the completion
    // queue, which has a single consumer: a waiting post must not slip in.
    start();
    Uri uri(fixture("stereo48-long.wav").c_str());
    u32 snd = 0;
    ASSERT_EQ(m_engine.loadSound(&uri, 0, &snd), 0u);
    PcmStreamSource source(m_engine.context());
    ASSERT_EQ(source.openFile(m_engine.sound(snd)->info(), m_engine.sound(snd)->uri()), 0u);
    ASSERT_EQ(source.seekDecoder(0), 0u);
    // Lets earlier jobs finish first, so that the busy flag set below is held by this test alone.
    ASSERT_TRUE(waitFor([&] { return queueIdle(); }));
    AudioJobTable* table = m_engine.context()->jobTable;
    table->busy.store(true);
    std::atomic<bool> posted{false};
    // The prefill has to run on its own thread: it waits for the flag that this thread holds, so
    // calling it here would never return.
    std::thread poster([&] {
        source.prefill(false);
        posted.store(true);
    });
    // Whatever the timing, it cannot finish while the flag is held.
    EXPECT_FALSE(waitFor([&] { return posted.load(); }, 0.2));
    table->busy.store(false);
    // EXPECT and not ASSERT, because leaving the test before join() would destroy a running thread
    // object and end the whole process.
    EXPECT_TRUE(waitFor([&] { return posted.load(); }));
    poster.join();
    ASSERT_TRUE(waitFor([&] { return queueIdle(); }));
    source.close();
}

TEST_F(SoundFilesTest, AFailedPrepareForgetsItsSlotSoAnotherSoundKeepsPlaying) {
    FakeFileSystem fs;
    WavSpec w;
    w.data = rampBytes(2 * 4800);
    fs.files["s/cut.wav"] = makeWav(w);
    fs.files["s/good.wav"] = makeWav(w);
    start();
    m_engine.context()->fileSystem = &fs;
    // The sounds last about a tenth of a second, well under this threshold, so prepare() has to
    // preload them and runs into the read budget.
    m_engine.setPreloadThreshold(1.0f);
    fs.readBudget = 9600;
    AudioSound first(&m_engine, "s/cut.wav");
    EXPECT_FALSE(first.prepare());
    // The failed preload frees the slot, and the next sound may be given the same one. If the
    // first sound kept its handle, it could later act on a slot that belongs to the second.
    EXPECT_EQ(first.assetHandle(), 0u);
    fs.readBudget = ~0ull;
    AudioSound second(&m_engine, "s/good.wav");
    ASSERT_TRUE(second.prepare());
    u32 slot = second.assetHandle();
    ASSERT_NE(slot, 0u);
    m_engine.context()->fileSystem = FileSystemRegistry::getDefault();
    EXPECT_EQ(m_engine.sound(slot)->handle(), slot);
}

// The resource over a real file

TEST_F(SoundFilesTest, AnAudioResourceOverAWavLoadsWithAnAssetAndAPreparedChannel) {
    fixture("stereo48.wav");
    AudioManager* audio = AudioManager::create();
    AudioManager* previous = g_audioManager;
    // The resource is given no manager when it loads, so the test's own one is put into the global
    // for the duration and the previous one is kept aside.
    g_audioManager = audio;
    ASSERT_TRUE(audio->start());
    {
        // The inner scope destroys the resource while the manager it was loaded through is still
        // running.
        AudioResource resource;
        ASSERT_TRUE(resource.load("s/stereo48.wav", 0));
        ASSERT_NE(resource.sound(), nullptr);
        EXPECT_NE(resource.sound()->assetHandle(), 0u);
        EXPECT_NE(resource.sound()->channelHandle(), 0u);
        resource.unload();
        EXPECT_EQ(resource.sound(), nullptr);
    }
    audio->stop();
    // The global is put back before the delete, so it never points at a destroyed manager.
    g_audioManager = previous;
    delete audio;
}

} // namespace
