#pragma once
// Writes a sine tone as a mono 16-bit PCM WAV file, from a description of
// one "key value" pair per line ('#' starts a comment):
//     frequency 200     Hz, above 0 and below half the rate
//     length 1          seconds, above 0 and at most 600
//     rate 48000        samples a second, 8000 to 192000
//     level 0.5         peak amplitude as a fraction of full scale, 0 to 1
// The tone holds a whole number of cycles (the frequency is rounded to the
// nearest whole count over the length) and starts at phase 0, so it loops
// without a click.

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::tools {

struct ToneDescription {
    double frequency = 440.0;
    double length = 1.0;
    uint32_t rate = 48000;
    double level = 0.5;
};

// False with "name:line: ..." in error for a malformed line, an unknown or
// repeated key or a value out of range.
bool parseTone(const std::string& name, const std::string& text, ToneDescription* out, std::string* error);

// The samples: round(length × rate) of them, round(frequency × length) cycles.
std::vector<int16_t> toneSamples(const ToneDescription& tone);

// The whole WAV file ("RIFF", "fmt " of PCM, "data").
std::string toneWav(const ToneDescription& tone);

} // namespace kelvo::tools
