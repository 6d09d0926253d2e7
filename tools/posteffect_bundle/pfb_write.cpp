// pfb_write DESCRIPTION ROOT OUTPUT: writes a post-effect bundle from its text
// description; shader addresses are read as packed programs below ROOT.
#include "posteffect_bundle_writer.h"

#include <cstdio>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: pfb_write DESCRIPTION ROOT OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "pfb_write: cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::vector<kelvo::tools::EffectDesc> effects;
    std::string error;
    std::string bytes;
    // The order matters: writeBundle runs only on a description that parsed, and whichever step
    // fails has left its message in error.
    if (!kelvo::tools::parseBundleText(text.str(), &effects, &error) ||
        !kelvo::tools::writeBundle(effects, argv[2], &bytes, &error)) {
        std::fprintf(stderr, "pfb_write: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    // The output is opened only once the whole bundle is in memory, so a bad description or an
    // unreadable program leaves an existing file as it was.
    std::ofstream out(argv[3], std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "pfb_write: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
