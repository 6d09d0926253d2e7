// String against std::string. A 60-character text lives in the inline buffer,
// so building, copying and destroying it needs no heap allocation.

#include "engine/core/string.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

const char* const kSixty = "story/chunks/archive_007/resources/models/hero_body.mdl?v=12";
// sizeof counts the terminating zero, so the literal takes 61 bytes and holds 60 characters.
// Editing the text to another length stops the build.
static_assert(sizeof("story/chunks/archive_007/resources/models/hero_body.mdl?v=12") - 1 == 60);

// Nine pieces of 20 characters and a last one of 21 make a path of 201 characters.
const char* const kPieces[10] = {
    "/data/user/0/stories", "/orvane/cache/chunk0", "/archive_007/models0", "/characters/hero/lod",
    "/0/meshes/body/parts", "/upper/torso/skinned", "/variant_b/materials", "/textures/albedo/hq0",
    "/mip_chain/level_000", "/hero_body_albedo.dds",
};

void BM_KelvoString60(benchmark::State& state) {
    for (auto _ : state) {
        kelvo::String a(kSixty);
        kelvo::String b(a);
        // Handing both pointers to DoNotOptimize keeps the compiler from removing strings that
        // nothing else reads.
        benchmark::DoNotOptimize(a.buffer());
        benchmark::DoNotOptimize(b.buffer());
    }
}
BENCHMARK(BM_KelvoString60);

void BM_StdString60(benchmark::State& state) {
    for (auto _ : state) {
        std::string a(kSixty);
        std::string b(a);
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
    }
}
BENCHMARK(BM_StdString60);

void BM_KelvoStringPath200(benchmark::State& state) {
    for (auto _ : state) {
        // The path starts empty in each iteration and nothing is reserved, so the cost of growing
        // it is part of the time, as in the std::string version.
        kelvo::String path;
        for (const char* piece : kPieces) {
            path.append(piece);
        }
        benchmark::DoNotOptimize(path.buffer());
    }
}
BENCHMARK(BM_KelvoStringPath200);

void BM_StdStringPath200(benchmark::State& state) {
    for (auto _ : state) {
        std::string path;
        for (const char* piece : kPieces) {
            path.append(piece);
        }
        benchmark::DoNotOptimize(path.data());
    }
}
BENCHMARK(BM_StdStringPath200);

} // namespace

// At 1.0 the candidate may not be slower than std::string at all, while the 2.0 below lets the
// appended path take twice as long.
KELVO_BENCH_RATIO(String60, "BM_KelvoString60", "BM_StdString60", 1.0);
KELVO_BENCH_RATIO(StringPath200, "BM_KelvoStringPath200", "BM_StdStringPath200", 2.0);
