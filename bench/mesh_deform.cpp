// Kind-0 position-and-normal deformation of 10,000 vertices of four
// influences each: the vector path against the scalar one on one record. The
// vector path must be at least 1.5 times as fast.

#include "deformer/deformer_writer.h"
#include "engine/filesystem/stream.h"
#include "engine/render/mesh_deformer.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace kelvo;

namespace {

constexpr u32 kVertices = 10000;

// Both instances are built on the same deformer. The pointers stay null when set-up fails, and
// each benchmark checks its own before the timed loop.
struct Fixture {
    MeshDeformer* deformer = nullptr;
    MeshDeformerInstance* vector = nullptr;
    MeshDeformerInstance* scalar = nullptr;
};

Fixture& fixture() {
    static Fixture s_fixture = []() {
        Fixture f;
        // The fixed seed gives the same positions, normals and indices on every run.
        std::mt19937 random(10000);
        std::uniform_real_distribution<f32> value(-1.0f, 1.0f);
        tools::WeightedDeformerRecord r;
        r.sourceVertexCount = kVertices;
        // Bits 0 and 1 are set, which matches the two source streams below, each with three floats
        // per vertex.
        r.sourceMask = 3;
        r.sources = {std::vector<f32>(kVertices * 3), std::vector<f32>(kVertices * 3)};
        for (std::vector<f32>& s : r.sources) {
            for (f32& x : s) {
                x = value(random);
            }
        }
        // The output has 9,999 vertices, one fewer than the source. The influence loop, the list
        // length and the list itself all follow this count and must change with it.
        r.counts[0] = kVertices - 1; // not the identity
        for (u32 i = 0; i + 1 < kVertices; ++i) {
            r.influenceCounts.push_back(4);
            // Four weights of 0.25 add up to 1. The indices are drawn from the whole source, so
            // the reads are scattered and not sequential.
            for (u32 k = 0; k < 4; ++k) {
                r.sourceIndices.push_back(random() % kVertices);
                r.weights.push_back(0.25f);
            }
        }
        r.listCount = 1;
        r.listLength = kVertices - 1;
        for (u32 i = 0; i + 1 < kVertices; ++i) {
            r.lists.push_back(i);
        }
        std::vector<u8> bytes = tools::writeWeightedDeformer(r);
        MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
        f.deformer = MeshDeformer::create(0);
        // The record goes through the writer and back through the reader. If it is refused, both
        // instances are still null and the benchmarks report an error.
        if (!f.deformer->read(stream)) {
            return f;
        }
        std::vector<f32> mesh(kVertices * 3, 0.0f);
        // Two entries are given and the rest of the array is null, in line with the mask of 3
        // passed below.
        const void* data[VA_COUNT] = {mesh.data(), mesh.data()};
        f.deformer->setStreams(3, kVertices, data);
        f.vector = MeshDeformerInstance::createCpuOnly(f.deformer);
        f.scalar = MeshDeformerInstance::createCpuOnly(f.deformer);
        // Only this instance is switched to the scalar path; the other keeps its default.
        if (f.scalar != nullptr) {
            f.scalar->setVectorPath(false);
        }
        return f;
    }();
    return s_fixture;
}

void BM_DeformVector(benchmark::State& state) {
    MeshDeformerInstance* instance = fixture().vector;
    if (instance == nullptr) {
        state.SkipWithError("no deformer");
        return;
    }
    for (auto _ : state) {
        instance->deform();
        benchmark::DoNotOptimize(instance->getOutputData(0));
    }
}
BENCHMARK(BM_DeformVector);

void BM_DeformScalar(benchmark::State& state) {
    MeshDeformerInstance* instance = fixture().scalar;
    if (instance == nullptr) {
        state.SkipWithError("no deformer");
        return;
    }
    for (auto _ : state) {
        instance->deform();
        benchmark::DoNotOptimize(instance->getOutputData(0));
    }
}
BENCHMARK(BM_DeformScalar);

} // namespace

// The limit is a time ratio, so 1.5 times as fast becomes about 0.667: if the scalar path takes 3
// ms, the vector path may take 2 ms.
KELVO_BENCH_RATIO(DeformVectorPath, "BM_DeformVector", "BM_DeformScalar", 1.0 / 1.5);
