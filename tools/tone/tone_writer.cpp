/*
 * Turns a "key value" text into the bytes of a WAV file in two steps the caller runs in order.
 * parseTone checks the text and fills a ToneDescription; toneWav then has toneSamples compute the
 * wave and puts a 44-byte header before it. The later functions check no ranges themselves and
 * rely on the limits parseTone enforces. No state is kept between calls.
 */
#include "tone_writer.h"

#include <cmath>
#include <cstdlib>

namespace kelvo::tools {

namespace {

// Low byte first, as RIFF requires, whatever the host's byte order: 0x1234 is stored as 34 12.
void putU16(std::string* out, uint32_t value) {
    out->push_back(static_cast<char>(value & 0xFF));
    out->push_back(static_cast<char>((value >> 8) & 0xFF));
}

void putU32(std::string* out, uint32_t value) {
    putU16(out, value & 0xFFFF);
    putU16(out, value >> 16);
}

} // namespace

// Fills a local description and copies it to out only at the end, so a failed parse leaves out
// untouched. A key that is not given keeps its default, so an empty text yields the default tone.
bool parseTone(const std::string& name, const std::string& text, ToneDescription* out, std::string* error) {
    ToneDescription tone;
    // The positions here are the indices used by seen and by the switch below; keep all three in
    // step.
    const char* keys[] = {"frequency", "length", "rate", "level"};
    bool seen[4] = {};
    size_t start = 0;
    uint32_t lineNumber = 0;
    auto fail = [&](const std::string& message) {
        *error = name + ":" + std::to_string(lineNumber) + ": " + message;
        return false;
    };
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        // When the last line has no newline this passes the end of the text, which ends the loop.
        start = end + 1;
        ++lineNumber;
        const size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.resize(hash);
        }
        // Counting '\r' as blank lets files with CRLF line ends parse.
        const size_t keyStart = line.find_first_not_of(" \t\r");
        if (keyStart == std::string::npos) {
            continue;
        }
        const size_t keyEnd = line.find_first_of(" \t\r", keyStart);
        const std::string key = line.substr(keyStart, keyEnd == std::string::npos ? std::string::npos : keyEnd - keyStart);
        const size_t valueStart = keyEnd == std::string::npos ? std::string::npos : line.find_first_not_of(" \t\r", keyEnd);
        const size_t valueEnd = valueStart == std::string::npos ? std::string::npos : line.find_first_of(" \t\r", valueStart);
        if (valueStart == std::string::npos ||
            (valueEnd != std::string::npos && line.find_first_not_of(" \t\r", valueEnd) != std::string::npos)) {
            return fail("expected \"KEY VALUE\"");
        }
        const std::string valueText = line.substr(valueStart, valueEnd == std::string::npos ? std::string::npos : valueEnd - valueStart);
        char* tail = nullptr;
        const double value = std::strtod(valueText.c_str(), &tail);
        // The whole word must be consumed, so "200Hz" fails; strtod also accepts "inf" and "nan",
        // which isfinite rejects.
        if (tail == valueText.c_str() || *tail != '\0' || !std::isfinite(value)) {
            return fail("\"" + valueText + "\" is not a number");
        }
        int index = -1;
        for (int i = 0; i < 4; ++i) {
            if (key == keys[i]) {
                index = i;
            }
        }
        if (index < 0) {
            return fail("unknown key \"" + key + "\"");
        }
        if (seen[index]) {
            return fail("\"" + key + "\" is given twice");
        }
        seen[index] = true;
        switch (index) {
        case 0:
            if (!(value > 0.0)) {
                return fail("frequency must be above 0");
            }
            tone.frequency = value;
            break;
        case 1:
            if (!(value > 0.0 && value <= 600.0)) {
                return fail("length must be above 0 and at most 600 seconds");
            }
            tone.length = value;
            break;
        case 2:
            if (!(value >= 8000.0 && value <= 192000.0) || value != std::floor(value)) {
                return fail("rate must be a whole number from 8000 to 192000");
            }
            tone.rate = static_cast<uint32_t>(value);
            break;
        default:
            if (!(value >= 0.0 && value <= 1.0)) {
                return fail("level must be from 0 to 1");
            }
            tone.level = value;
            break;
        }
    }
    // Checks that span two keys wait until all lines are read, since keys may come in any order.
    // Their errors carry the number of the last line.
    if (tone.frequency * 2.0 >= tone.rate) {
        return fail("frequency must be below half the rate");
    }
    // 0.4 Hz over 1 second rounds to 0 cycles, which would give only silence.
    if (std::llround(tone.frequency * tone.length) < 1) {
        return fail("the tone must hold at least one whole cycle");
    }
    *out = tone;
    return true;
}

std::vector<int16_t> toneSamples(const ToneDescription& tone) {
    const int64_t count = std::llround(tone.length * tone.rate);
    // Rounding shifts the pitch slightly: 100.3 Hz over 2 seconds is 200.6, so 201 cycles, or
    // 100.5 Hz.
    const int64_t cycles = std::llround(tone.frequency * tone.length);
    std::vector<int16_t> samples(static_cast<size_t>(count > 0 ? count : 0));
    const double pi = 3.14159265358979323846;
    for (int64_t i = 0; i < count; ++i) {
        // The phase from the whole-cycle count, so sample count wraps to phase 0.
        const double phase = 2.0 * pi * static_cast<double>(cycles) * static_cast<double>(i) / static_cast<double>(count);
        // Scaling by 32767 keeps both peaks within int16_t at level 1.
        samples[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(std::sin(phase) * tone.level * 32767.0));
    }
    return samples;
}

std::string toneWav(const ToneDescription& tone) {
    const std::vector<int16_t> samples = toneSamples(tone);
    // Within parseTone's limits the largest size is 600 × 192000 × 2 = 230400000 bytes, which fits
    // in 32 bits.
    const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
    std::string out;
    out.reserve(44 + dataBytes);
    out.append("RIFF");
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
    putU32(&out, 36 + dataBytes);
    out.append("WAVE");
    out.append("fmt ");
    putU32(&out, 16);
    putU16(&out, 1); // PCM
    putU16(&out, 1); // mono
    putU32(&out, tone.rate);
    // Bytes per second, then bytes per sample frame, then bits per sample; all three follow from
    // mono 16-bit and must change together.
    putU32(&out, tone.rate * 2);
    putU16(&out, 2);
    putU16(&out, 16);
    out.append("data");
    putU32(&out, dataBytes);
    for (int16_t sample : samples) {
        putU16(&out, static_cast<uint16_t>(sample));
    }
    return out;
}

} // namespace kelvo::tools
