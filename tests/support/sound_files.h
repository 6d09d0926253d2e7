#pragma once
// The sound files made before the audio suites (sox tones, oggenc with a
// fixed serial), small WAV files built in memory, and what the installed
// integer Vorbis decoder itself gives for a file: the expected PCM.

#include "engine/core/types.h"

#include <string>
#include <vector>

namespace kelvo::test {

// Absolute path of a made file ("stereo48.wav", "stereo44.ogg", ...).
std::string soundFixture(const char* name);
// The whole file; empty when missing.
std::string readWhole(const std::string& path);
// Copies a made file to a path relative to the current directory.
bool copyFixture(const char* name, const std::string& to);

// A WAV file: "RIFF" size, "WAVE", optional chunks before "fmt ", a 16- or
// 40-byte "fmt " (extensible with the PCM subformat), "data", chunks after.
struct WavSpec {
    u16 tag = 1;
    u16 channels = 2;
    u32 rate = 48000;
    u16 bits = 16;
    i32 blockAlign = -1; // -1: channels × bits / 8
    bool extensible = false;
    std::string before; // whole chunks before "fmt "
    std::string after;  // whole chunks after "data"
    std::string data;
    i32 riffSizeDelta = 0;
};
std::string makeWav(const WavSpec& spec);
std::string chunk(const char* id, const std::string& body);
// A ramp of interleaved 16-bit samples: sample i is (i × step) mod 65536.
std::string rampBytes(u32 samples, u32 step = 7);

// The "data" bytes of a canonical or chunked WAV, found by walking it.
std::string wavData(const std::string& wav);

// The decoder's own PCM for an Ogg Vorbis file from a frame to the end, in
// ov_read steps; its channels, rate and total frames.
struct VorbisPcm {
    std::vector<u8> bytes;
    u32 channels = 0;
    u32 rate = 0;
    i64 frames = -1;
};
VorbisPcm decodeWithTremor(const std::string& path, i64 fromFrame = 0);

} // namespace kelvo::test
