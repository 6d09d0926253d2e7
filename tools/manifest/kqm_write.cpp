// kqm_write DESCRIPTION.xml OUTPUT.kqm
//
// Compiles the XML description of a packaged story's entries, groups and
// state machines into the binary manifest the engine reads from the package
// (name it after the story's -package value: "<name>.kqm"). The description's
// format is given in manifest_writer.h.

#include "manifest/manifest_writer.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kqm_write DESCRIPTION.xml OUTPUT.kqm\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "kqm_write: cannot read %s\n", argv[1]);
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string xml = text.str();

    kelvo::tools::KqmDescription description;
    std::string error;
    if (!kelvo::tools::parseKqmDescription(xml.data(), xml.size(), &description, &error) ||
        !kelvo::tools::writeBinaryManifestFile(description, argv[2], &error)) {
        std::fprintf(stderr, "kqm_write: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    return 0;
}
