// posteffect_fuzz_seeds DESCRIPTION ROOT CORPUS_DIR: rewrites
// fuzz/corpus/posteffect_bundle/ with the writer's bundles: the engine's own
// (from its description and the programs below ROOT), one with two effects
// of one name, a count byte of 0x80, a zero count, and the engine's bundle
// cut short at several places.
#include "posteffect_bundle_writer.h"

#include "engine/render/material.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace kelvo;
using namespace kelvo::tools;

namespace {

bool save(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: posteffect_fuzz_seeds DESCRIPTION ROOT CORPUS_DIR\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<EffectDesc> effects;
    std::string error;
    std::string bundle;
    if (!in || !parseBundleText(text.str(), &effects, &error) || !writeBundle(effects, argv[2], &bundle, &error)) {
        std::fprintf(stderr, "posteffect_fuzz_seeds: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    const std::string dir = std::string(argv[3]) + "/posteffect_bundle/";
    bool ok = save(dir + "effects.pfb", bundle);

    // Two effects named "overlay": the later one wins.
    std::vector<EffectDesc> twice = {effects[0], effects[0]};
    twice[1].values[0].values = {1.0f, 0.0f, 0.0f, 0.5f};
    std::string same;
    ok = ok && writeBundle(twice, argv[2], &same, &error) && save(dir + "same_name.pfb", same);

    ok = ok && save(dir + "count_0x80", std::string(1, static_cast<char>(0x80)));
    ok = ok && save(dir + "count_zero", std::string(1, '\0'));
    // A count that promises more records than the file holds.
    std::string more = bundle;
    more[0] = 3;
    ok = ok && save(dir + "count_past_end.pfb", more);
    const std::size_t cuts[] = {1, 5, 9, bundle.size() / 2, bundle.size() - 1};
    for (std::size_t cut : cuts) {
        ok = ok && save(dir + "effects_cut_" + std::to_string(cut), bundle.substr(0, cut));
    }
    if (!ok) {
        std::fprintf(stderr, "posteffect_fuzz_seeds: cannot write below %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
