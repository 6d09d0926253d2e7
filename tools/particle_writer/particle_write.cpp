// particle_write DESCRIPTION OUTPUT: writes a particle system file from its
// text description (see examples/).
#include "particle_writer.h"

#include <cstdio>
#include <fstream>
#include <sstream>

// Returns 2 for wrong usage and 1 when reading, converting or writing fails.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: particle_write DESCRIPTION OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "particle_write: cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    kelvo::tools::ParticleSystemDesc desc;
    std::string error;
    std::vector<kelvo::u8> bytes;
    // The writer runs only after a successful parse, so error holds one reason: the parser's,
    // which names the line, or the writer's, which names the setting or record.
    if (!kelvo::tools::parseParticleSystem(text.str(), &desc, &error) ||
        !kelvo::tools::writeParticleSystem(desc, &bytes, &error)) {
        std::fprintf(stderr, "particle_write: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    // Opened last, so a bad description does not truncate an existing output.
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "particle_write: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
