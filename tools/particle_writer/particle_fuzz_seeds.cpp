// particle_fuzz_seeds CORPUS_DIR: rewrites fuzz/corpus/particle_system/ with
// the writer's files (every field and collider kind, a snapshot, a palette
// shape, settings of versions 1.5, 2.0 and 2.1, headerless, an unknown field
// type), each also cut short.
#include "particle_writer.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace kelvo;
using namespace kelvo::tools;

namespace {

// Writes the first length bytes, which lets the caller store a cut file without copying the
// vector. length must not exceed bytes.size().
bool save(const std::string& path, const std::vector<u8>& bytes, size_t length) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(length));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: particle_fuzz_seeds CORPUS_DIR\n");
        return 2;
    }
    // The directory has to exist already, because opening an ofstream does not create it.
    const std::string dir = std::string(argv[1]) + "/particle_system/";
    struct Seed {
        const char* name;
        const char* text;
    };
    // Each text must pass both the parser and the writer, so a seed with a short settings record
    // sets no field beyond it: names at offset 484 and up need 748 bytes, and killOnCollision
    // needs 749. Broken content comes from the words meant for it: "raw" writes a bare type
    // number, and "counts" declares 800 snapshot bytes and 1000000 particles where one particle is
    // given.
    const Seed seeds[] = {
        {"writer_sparks",
         "name Sparks\nset emitRate 40\nset maxParticles 200\nset initialNumParticles 20\nset emitterShape 0\n"
         "set initialPos0 -1 0 -1\nset initialPos1 1 0.5 1\nset initialSpeed 1 3\nset lifeMode 3\n"
         "set frameRate 8\nset numFrames 4\nset frameLoop 1\nset startFromSnapshot 1\n"
         "field force Gravity 0 -9.8 0 1\nfield turbulence3d Noise 10 1 1 1 0 1 1 1\n"
         "field turbulence2d Swirl 10 1 1 1 0\nfield bobber Wobble 1 0 1 0.5 0 0.5\n"
         "collider Floor 0 1 0 0 0.5 0 0 0 0 0\nset killOnCollision 0\nparticle 0 1 0 2\nparticle 1 2 3 4\n"},
        {"writer_palette",
         "name Palette\nset emitterShape 6\nset paletteImage story/palette.dds\nset paletteRows 4\n"
         "set paletteColumns 4\nset initialNumParticles 16\nset maxParticles 32\n"},
        {"writer_drivers",
         "name Drivers\nset colorLifeDriver 1 1 0.5 3 2 0 1 0 1 0.5 1 0.5\n"
         "set sizeLifeDriver 2 2 0.5 0 0 0 1 0 0 0 0 0\nset rotationLifeDriver 0 0 0 0 0 0 1 0 1 -2 1 -1.9\n"
         "set maxParticles 50\nset emitRate 100\nset velocityMode 1\nset emitterShape 3\nset initialPos1 1 1 1\n"},
        {"writer_v15", "settings 484\nname Old\nset maxParticles 10\nset initialNumParticles 10\n"},
        {"writer_v20", "settings 748\nname Mid\nset maxParticles 10\nset emitterShape 5\nset shapeMode 1\n"},
        {"writer_v21", "settings 749\nname New\nset maxParticles 10\nset emitterShape 4\nset killOnCollision 1\n"
                       "collider Wall 1 0 0 0 1 0 0 0 0 0\n"},
        {"writer_headerless", "noheader\nname Bare\nfield bobber B 1 1 1 1 1 1\nset maxParticles 5\n"},
        {"writer_unknown_field", "name Odd\nfield raw 9\nfield bobber B 0 0 0 1 2 3\n"},
        {"writer_big_counts", "name Big\ncounts -1 -1 800 1000000\nparticle 0 0 0 1\n"},
    };
    for (const Seed& seed : seeds) {
        // A fresh description for each seed, since the parser adds to the lists it is given and
        // would carry over the fields and settings of the seed before.
        ParticleSystemDesc desc;
        std::string error;
        std::vector<u8> bytes;
        if (!parseParticleSystem(seed.text, &desc, &error) || !writeParticleSystem(desc, &bytes, &error)) {
            std::fprintf(stderr, "particle_fuzz_seeds: %s: %s\n", seed.name, error.c_str());
            return 1;
        }
        // The cut copy keeps two thirds of the bytes, rounded down, so 1000 bytes become 666. It
        // ends wherever that falls, often inside a record.
        if (!save(dir + seed.name, bytes, bytes.size()) || !save(dir + seed.name + "_cut", bytes, bytes.size() * 2 / 3)) {
            std::fprintf(stderr, "particle_fuzz_seeds: cannot write into %s\n", dir.c_str());
            return 1;
        }
    }
    // Reached only when every seed was built and saved; the first failure stops the run and leaves
    // the files already written.
    return 0;
}
