// model_fuzz_seeds DIR: the model fuzz target's seeds: the writer's cube and
// skinned bar at every version, an instanced cube, and the hand-built file,
// each also cut short.
#include "model_writer.h"
#include "support/model_bytes.h"

#include <cstdio>
#include <string>

using namespace kelvo;

namespace {

void emit(const std::string& dir, const std::string& name, const std::vector<u8>& bytes) {
    tools::writeFile(dir + "/" + name, bytes);
    std::vector<u8> cut(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() * 2 / 3));
    tools::writeFile(dir + "/" + name + "_cut", cut);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: model_fuzz_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    char name[64];
    for (u32 v = kModelVersionFirst; v <= kModelVersionLast; ++v) {
        std::snprintf(name, sizeof(name), "cube_%x", v);
        emit(dir, name, tools::writeModel(*tools::makeCube(1.0f), v));
        std::snprintf(name, sizeof(name), "bar_%x", v);
        emit(dir, name, tools::writeModel(*tools::makeSkinnedBar(), v));
    }
    auto instanced = tools::makeCube(0.5f);
    SRT srt = srtIdentity();
    srt.position.x = 2.0f;
    instanced->meshes[0]->instances.pushBack(srt);
    emit(dir, "instanced", tools::writeModel(*instanced, kModelVersionLast));
    auto variant = tools::makeCube(1.0f);
    emit(dir, "variant", tools::writeModel(*variant, kModelVersionLast, nullptr, "file:source.klm"));
    emit(dir, "hand_built", test::handBuiltModel());
    return 0;
}
