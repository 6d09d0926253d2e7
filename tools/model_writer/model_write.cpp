// model_write DESCRIPTION.txt OUT.klm [VERSION]: writes the model of a text
// description (see model_writer.h) at VERSION (default 0x2002E).
#include "model_writer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: model_write DESCRIPTION.txt OUT.klm [VERSION]\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "model_write: cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    // The parser fills one record per mesh here, and writeModel needs them together with the
    // model; without this list a "skin" line is an error.
    std::vector<kelvo::tools::ModelDeformerBytes> deformers;
    auto model = kelvo::tools::parseModelText(text.str(), &error, &deformers);
    if (!model) {
        std::fprintf(stderr, "model_write: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    // Base 0 lets the version be given in decimal or, with 0x in front, in hexadecimal.
    const unsigned long version = argc > 3 ? std::strtoul(argv[3], nullptr, 0) : 0x2002E;
    const auto bytes = kelvo::tools::writeModel(*model, static_cast<kelvo::u32>(version), &deformers);
    // Empty bytes mean that the model could not be serialised, and then the output file is not
    // opened.
    if (bytes.empty() || !kelvo::tools::writeFile(argv[2], bytes)) {
        std::fprintf(stderr, "model_write: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
