// depth_write DESCRIPTION OUTPUT: writes the depth file a description gives
// (see depth_writer.h for its lines).
#include "depth/depth_writer.h"

#include <cstdio>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: depth_write DESCRIPTION OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    // An empty description still passes this test. It parses to the default description, which
    // gives a header with no quads, size 1 x 1 and resolution 1.
    if (!in) {
        std::fprintf(stderr, "depth_write: cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    kelvo::tools::DepthFileDesc desc;
    std::string error;
    if (!kelvo::tools::parseDepthDescription(text.str(), &desc, &error)) {
        std::fprintf(stderr, "depth_write: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    // The bytes are complete before the output is opened, so a description that does not parse
    // leaves an existing output file as it was.
    const std::vector<kelvo::u8> bytes = kelvo::tools::writeDepthFile(desc);
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Catches a failed open as well, since writing to an unopened stream keeps it failed.
    if (!out) {
        std::fprintf(stderr, "depth_write: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
