#pragma once
// What the audio binding suites share: the sound-output layer in manual
// pacing with the memory sink (set before the story's engine starts), a
// written 1 kHz tone and a text file that is no sound in the story
// directory, and blocks pulled from the running mixer.

#include "engine/audio/audio_device.h"
#include "engine/audio/audio_manager.h"
#include "engine/core/engine_core.h"
#include "platform/linux/opensles_control.h"
#include "support/audio_layer.h"
#include "support/binding_story.h"
#include "support/sound_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kelvo::test {

constexpr u32 kBlockFrames = 544;

// Stereo 48 kHz 16-bit, seconds long, both channels one sine of amplitude.
inline std::string toneWav(f64 hz, f64 seconds, i16 amplitude = 8000) {
    const u32 frames = static_cast<u32>(seconds * 48000.0);
    std::string data;
    data.reserve(frames * 4);
    for (u32 i = 0; i < frames; ++i) {
        const i16 v = static_cast<i16>(std::lround(amplitude * std::sin(2.0 * M_PI * hz * i / 48000.0)));
        for (int c = 0; c < 2; ++c) {
            data.push_back(static_cast<char>(v & 0xFF));
            data.push_back(static_cast<char>((v >> 8) & 0xFF));
        }
    }
    WavSpec spec;
    spec.data = data;
    return makeWav(spec);
}

// A file below the story directory (the JVM suites link no content writers).
inline bool writeAudioFile(const std::string& storyDir, const std::string& path, const std::string& bytes) {
    const std::filesystem::path full = std::filesystem::path(storyDir) / path;
    std::error_code ec;
    std::filesystem::create_directories(full.parent_path(), ec);
    std::ofstream out(full, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

inline bool writeAudioContent(const std::string& storyDir) {
    return writeAudioFile(storyDir, "sounds/tone.wav", toneWav(1000.0, 3.0)) &&
           writeAudioFile(storyDir, "sounds/note.txt", "not a sound\n");
}

inline AudioEngine* audioEngine() {
    AudioManager* m = g_audioManager;
    return m != nullptr && m->getDevice() != nullptr ? m->getDevice()->engine() : nullptr;
}

// The next blocks mixed after everything done so far: the buffers queued
// and the one mixed ahead of them (mixed before) are let go first, then
// blocks more are taken from the sink.
inline std::vector<i16> pullBlocks(u32 blocks) {
    AudioManager* m = g_audioManager;
    EXPECT_TRUE(m->waitOutputFilled(5000));
    const u32 queued = SlesControl::queuedBuffers() + 1;
    for (u32 i = 0; i < queued; ++i) {
        SlesControl::complete(1);
        m->waitOutputFilled(5000);
    }
    const size_t mark = SlesControl::memorySamples().size();
    for (u32 i = 0; i < blocks; ++i) {
        EXPECT_EQ(SlesControl::complete(1), 1u);
        m->waitOutputFilled(5000);
    }
    std::vector<i16> all = SlesControl::memorySamples();
    return std::vector<i16>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
}

// Whether the channel is heard within the next blocks mixed after everything
// done so far, pulled one at a time: a streamed sound may starve for a few
// blocks on a loaded machine, so a fixed window would not prove silence.
inline bool heard(int channel, u32 blocks = 64);

// The largest magnitude of a channel (0 left, 1 right) from a frame on.
inline int peak(const std::vector<i16>& samples, int channel, size_t fromFrame = 0) {
    int p = 0;
    for (size_t f = fromFrame; 2 * f + 1 < samples.size(); ++f) {
        p = std::max(p, std::abs(static_cast<int>(samples[2 * f + static_cast<size_t>(channel)])));
    }
    return p;
}

inline bool heard(int channel, u32 blocks) {
    std::vector<i16> first = pullBlocks(1);
    if (peak(first, channel) > 500) {
        return true;
    }
    AudioManager* m = g_audioManager;
    for (u32 i = 1; i < blocks; ++i) {
        const size_t mark = SlesControl::memorySamples().size();
        if (SlesControl::complete(1) != 1) {
            return false;
        }
        m->waitOutputFilled(5000);
        std::vector<i16> all = SlesControl::memorySamples();
        if (peak(std::vector<i16>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()), channel) > 500) {
            return true;
        }
    }
    return false;
}

// A binding story whose engine starts with the layer in manual pacing.
class AudioBindingTest : public BindingStoryTest {
protected:
    // The tone and the text file, an HRTF data file at "story:head.hrtf"
    // when hrtf is given, then the script played.
    void playAudioStory(const std::string& script, const std::string& hrtf = std::string()) {
        ASSERT_TRUE(writeAudioContent(story().dir()));
        ASSERT_TRUE(hrtf.empty() || writeAudioFile(story().dir(), "head.hrtf", hrtf));
        ASSERT_TRUE(story().play(script));
        ASSERT_NE(audioEngine(), nullptr);
    }
    std::vector<std::string> values(const std::string& chunk) {
        LuaRun r = story().run(chunk);
        EXPECT_TRUE(r.ok) << r.error;
        return r.values;
    }

private:
    // Constructed before SetUp, gone after TearDown.
    AudioLayerScope m_layer;
};

} // namespace kelvo::test
