// tone_write: writes a sine tone as a mono 16-bit WAV file.
//
//   tone_write DESCRIPTION OUT.wav
//       DESCRIPTION holds "frequency", "length", "rate" and "level" lines
//       (see tone_writer.h).

#include "tone_writer.h"

#include <cstdio>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tone_write DESCRIPTION OUT.wav\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "tone_write: cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    kelvo::tools::ToneDescription tone;
    std::string error;
    if (!kelvo::tools::parseTone(argv[1], text.str(), &tone, &error)) {
        std::fprintf(stderr, "tone_write: %s\n", error.c_str());
        return 1;
    }
    const std::string wav = kelvo::tools::toneWav(tone);
    std::ofstream out(argv[2], std::ios::binary);
    out.write(wav.data(), static_cast<std::streamsize>(wav.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "tone_write: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
