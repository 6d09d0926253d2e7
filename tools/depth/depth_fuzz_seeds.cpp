// depth_fuzz_seeds DIRECTORY: writes the seeds of the depth-file fuzz target:
// the writer's grids (raw and packed) and the tests' hand-built fixtures,
// each also cut short.
#include "depth/depth_writer.h"
#include "support/depth_bytes.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// A failed open leaves the stream in its failed state, so the write does nothing and the one test
// at the end reports both kinds of failure.
bool save(const std::string& path, const std::vector<kelvo::u8>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: depth_fuzz_seeds DIRECTORY\n");
        return 2;
    }
    using kelvo::tools::DepthFileDesc;
    // The fixtures come first and the described grids are appended; each pair's name becomes the
    // file name.
    std::vector<std::pair<const char*, std::vector<kelvo::u8>>> seeds = kelvo::test::depthFixtures();
    const char* descriptions[][2] = {
        {"grid_planes", "size 64 64\ngrid 4 4 3\nplane 30000 40 -20\n"},
        {"grid_corners_packed", "size 64 32\ngrid 8 4 2\ncorners 1000 2000 3000 4000\npacked\n"},
        {"grid_and_quads", "grid 2 2 4\nplane 8000 0 0\nquad 40 40 2 corners 1 2 3 4\nquad 70 10 1 plane 60000 "
                           "300 300\npacked\n"},
    };
    for (const auto& d : descriptions) {
        DepthFileDesc desc;
        std::string error;
        // Nothing is saved until this loop ends, so a description that does not parse stops the
        // run with the directory untouched.
        if (!kelvo::tools::parseDepthDescription(d[1], &desc, &error)) {
            std::fprintf(stderr, "depth_fuzz_seeds: %s: %s\n", d[0], error.c_str());
            return 1;
        }
        seeds.emplace_back(d[0], kelvo::tools::writeDepthFile(desc));
    }
    const std::string dir = argv[1];
    for (const auto& [name, bytes] : seeds) {
        // Two thirds, rounded down, so the cut falls inside the quad data of an ordinary file.
        // "grid_planes" has 16 records of 10 bytes after its 32-byte header, 192 in all; the cut
        // keeps 128: the header, nine records and 6 bytes of the tenth.
        std::vector<kelvo::u8> cut(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() * 2 / 3));
        if (!save(dir + "/" + name + ".kld", bytes) || !save(dir + "/" + name + "_cut.kld", cut)) {
            std::fprintf(stderr, "depth_fuzz_seeds: cannot write into %s\n", dir.c_str());
            return 1;
        }
    }
    return 0;
}
