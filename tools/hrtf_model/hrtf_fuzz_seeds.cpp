// Writes the seeds of the HRTF table fuzz target into a folder
// (fuzz/corpus/hrtf_table/): the writer's default, grid and identity files,
// one whose keys are not numbers and one with a 20 ms delay.
// Usage: hrtf_fuzz_seeds DIR

#include "hrtf_model.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

using namespace kelvo::hrtf;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: hrtf_fuzz_seeds DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    std::vector<Record> nanKeys = speakerRecords(48000);
    nanKeys[0].v[0] = std::numeric_limits<float>::quiet_NaN();
    nanKeys[2].v[1] = std::numeric_limits<float>::quiet_NaN();
    nanKeys[3].v[0] = std::numeric_limits<float>::infinity();
    std::vector<Record> longDelay = speakerRecords(48000);
    for (Record& r : longDelay) {
        r.v[2] = 20.0f;
    }
    struct Seed {
        const char* name;
        std::string bytes;
    };
    const Seed seeds[] = {
        {"writer_default", fileBytes(speakerRecords(48000))},
        {"writer_grid_45", fileBytes(gridRecords(45, 48000))},
        {"writer_identity", fileBytes(speakerRecords(48000, true), false)},
        {"nan_keys", fileBytes(nanKeys)},
        {"delay_20ms", fileBytes(longDelay)},
    };
    for (const Seed& s : seeds) {
        if (!writeFile(dir + "/" + s.name, s.bytes)) {
            std::fprintf(stderr, "hrtf_fuzz_seeds: cannot write %s/%s\n", dir.c_str(), s.name);
            return 1;
        }
    }
    return 0;
}
