/*
 * Checks that a short text description becomes a WAV file the engine can probe and samples that
 * repeat without a jump. The first test runs the whole path, from parseTone through toneWav and a
 * fake file system into probeRiff, then looks at the samples themselves. The second covers
 * rounding to whole cycles and the messages for bad descriptions.
 */
#include "tone/tone_writer.h"

#include "engine/audio/audio_context.h"
#include "engine/audio/iff_chunk_reader.h"
#include "engine/filesystem/uri.h"

#include "../engine/filesystem/fake_filesystem.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace kelvo {
namespace {

TEST(ToneWriter, TheEngineReadsAToneThatLoopsWithoutAClick) {
    tools::ToneDescription tone;
    std::string error;
    ASSERT_TRUE(tools::parseTone("t.txt", "# the demo's\nfrequency 200\nlength 1\nrate 48000\nlevel 0.5\n", &tone, &error))
        << error;
    test::FakeFileSystem fs;
    fs.files["tone.wav"] = tools::toneWav(tone);
    const AudioFileInfo info = probeRiff(Uri("FILE:tone.wav"), &fs);
    EXPECT_EQ(info.formatCode, 4u);
    EXPECT_EQ(info.channels, 1u);
    // One channel of 16-bit samples makes two bytes per frame.
    EXPECT_EQ(info.bytesPerFrame, 2u);
    EXPECT_FLOAT_EQ(info.sampleRate, 48000.0f);
    EXPECT_EQ(info.frameCount, 48000u);

    const std::vector<int16_t> samples = tools::toneSamples(tone);
    ASSERT_EQ(samples.size(), 48000u);
    // One period is 240 samples; a quarter period in is the peak.
    EXPECT_EQ(samples[0], 0);
    // At level 0.5 the peak is 0.5 · 32767 = 16383.5, which rounds away from zero to 16384, and to
    // -16384 three quarters of the way through the period.
    EXPECT_EQ(samples[60], 16384);
    EXPECT_EQ(samples[180], -16384);
    int maxStep = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const int next = samples[(i + 1) % samples.size()]; // the last sample runs into the first
        maxStep = std::max(maxStep, std::abs(next - samples[i]));
    }
    // The steepest step of the sine is 2π·200/48000 of the peak, about 429.
    EXPECT_LE(maxStep, 430);
}

TEST(ToneWriter, CyclesAreWholeAndBadDescriptionsNameTheirLine) {
    tools::ToneDescription tone;
    std::string error;
    // 210.4 Hz for 0.1 s is 21.04 cycles, rounded to 21. No level is given, so the expected value
    // below also fixes the default at 0.5.
    ASSERT_TRUE(tools::parseTone("t.txt", "frequency 210.4\nlength 0.1\nrate 8000\n", &tone, &error)) << error;
    const std::vector<int16_t> samples = tools::toneSamples(tone);
    ASSERT_EQ(samples.size(), 800u);
    // 21 whole cycles: the next sample after the last would be phase 0 again.
    const double pi = 3.14159265358979323846;
    EXPECT_NEAR(samples[799], std::lround(std::sin(2 * pi * 21 * 799 / 800.0) * 0.5 * 32767), 1);

    // Messages about a single key carry a line number, while those that depend on several keys do
    // not. A frequency of 30000 is refused against half of 48000, and 1 Hz for 0.2 s would round
    // to no cycle at all.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"frequency\n", "t.txt:1: expected"},
        {"\nfrequency 2 3\n", "t.txt:2: expected"},
        {"frequency x\n", "t.txt:1: \"x\" is not a number"},
        {"pitch 2\n", "t.txt:1: unknown key"},
        {"level 0.5\nlevel 0.5\n", "t.txt:2: \"level\" is given twice"},
        {"level 2\n", "t.txt:1: level"},
        {"rate 1000\n", "t.txt:1: rate"},
        {"frequency 0\n", "t.txt:1: frequency must be above 0"},
        {"frequency 30000\nrate 48000\n", "frequency must be below half the rate"},
        {"frequency 1\nlength 0.2\n", "at least one whole cycle"},
        {"length inf\n", "t.txt:1: \"inf\" is not a number"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(tools::parseTone("t.txt", c.text, &tone, &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    }
}

} // namespace
} // namespace kelvo
