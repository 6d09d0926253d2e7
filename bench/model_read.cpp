// Reading a model is mostly decoding its mesh blocks: reading a 0x2002E model
// of eight 8,000-vertex meshes (positions, normals, texture coordinates;
// 46,000 indices each) against decoding the same blocks alone with the codec.
// The whole read may take at most 1.5 times as long.

#include "engine/core/bit_stream.h"
#include "engine/filesystem/stream.h"
#include "engine/kqa/mesh_codec.h"
#include "engine/resource/model_resource.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace kelvo;

constexpr u32 kMeshes = 8;
constexpr u32 kSide = 80;
constexpr u32 kRows = 100;
// Must stay within 65,536, since the indices are u16 and the decode benchmark passes that number
// as its limit.
constexpr u32 kVertices = kSide * kRows; // 8,000

// Returns a new mesh that the caller takes over. The seed only shifts the height wave, so the
// eight meshes share one layout but differ in their positions.
ModelMesh* makeMesh(u32 seed) {
    ModelMesh* mesh = new ModelMesh();
    Array<f32>* a = mesh->vertices.attributes;
    a[VA_POSITION].resize(kVertices * 3);
    a[VA_NORMAL].resize(kVertices * 3);
    a[VA_TEXCOORD].resize(kVertices * 2);
    for (u32 v = 0; v < kVertices; ++v) {
        // Dividing by one less than the count makes the range run from 0 to 1 inclusive: v = 79
        // gives x = 1 and z = 0, and v = 7999 gives x = 1 and z = 1.
        const f32 x = static_cast<f32>(v % kSide) / (kSide - 1);
        const f32 z = static_cast<f32>(v / kSide) / (kRows - 1);
        const f32 y = 0.2f * std::sin(x * 7.0f + static_cast<f32>(seed)) * std::cos(z * 5.0f);
        a[VA_POSITION][v * 3] = x * 4.0f;
        a[VA_POSITION][v * 3 + 1] = y;
        a[VA_POSITION][v * 3 + 2] = z * 4.0f;
        a[VA_NORMAL][v * 3 + 1] = 1.0f;
        a[VA_TEXCOORD][v * 2] = x;
        a[VA_TEXCOORD][v * 2 + 1] = z;
    }
    mesh->vertices.mask = (1u << VA_POSITION) | (1u << VA_NORMAL) | (1u << VA_TEXCOORD);
    for (u32 r = 0; r + 1 < kRows; ++r) {
        // The full grid would give 99 * 79 * 6 = 46,926 indices. The limit is tested before each
        // quad, so the last one is finished and the count ends at 46,002, which is still whole
        // triangles.
        for (u32 c = 0; c + 1 < kSide && mesh->indices.count() < 46000; ++c) {
            const u16 i = static_cast<u16>(r * kSide + c);
            // Two triangles per grid cell, sharing an edge: for i = 0 they are 0, 80, 1 and 1, 80,
            // 81.
            for (u16 k : {i, static_cast<u16>(i + kSide), static_cast<u16>(i + 1), static_cast<u16>(i + 1),
                          static_cast<u16>(i + kSide), static_cast<u16>(i + kSide + 1)}) {
                mesh->indices.pushBack(k);
            }
        }
    }
    // The count is copied once the list is complete, and the single range below then covers all of
    // it.
    mesh->indexCount = mesh->indices.count();
    mesh->transforms.pushBack(0);
    ModelRange range;
    range.count = mesh->indexCount;
    mesh->ranges.pushBack(range);
    return mesh;
}

struct Fixture {
    std::vector<u8> file;
    BitStream vertexBlocks[kMeshes];
    BitStream indexBlocks[kMeshes];

    Fixture() {
        ModelResource model;
        model.restTransforms.pushBack(mat4Identity());
        model.transformNames.pushBack(String("root"));
        model.transformProperties.pushBack(String(""));
        model.parents.pushBack(-1);
        for (u32 m = 0; m < kMeshes; ++m) {
            ModelMesh* mesh = makeMesh(m);
            // The separate blocks are encoded from the very mesh that goes into the model, so both
            // benchmarks decode the same geometry.
            encodeMeshVertices(vertexBlocks[m], mesh->vertices, 1.0f);
            encodeIndexStream(indexBlocks[m], mesh->indices.data(), mesh->indexCount);
            model.meshes.pushBack(mesh);
        }
        MemoryStream out;
        model.write(out, nullptr, nullptr, nullptr, nullptr, kModelVersionLast);
        // The position after writing is the length of the file; the buffer is copied only up to
        // there.
        file.assign(out.buffer().data(), out.buffer().data() + out.position());
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ModelRead(benchmark::State& state) {
    // The first call builds the fixture, so it must stay outside the timed loop.
    Fixture& f = fixture();
    for (auto _ : state) {
        // Stream and model are new in each iteration, so reading starts at the first byte and
        // nothing is reused. Freeing the model is part of the measured time.
        MemoryStream stream(f.file.data(), static_cast<u32>(f.file.size()), static_cast<u32>(f.file.size()));
        ModelResource model;
        if (!model.read(stream, "bench.klm")) {
            state.SkipWithError("the model did not read");
            return;
        }
        benchmark::DoNotOptimize(model.meshes.data());
    }
    state.counters["bytes"] = static_cast<double>(f.file.size());
}

void BM_ModelBlocksDecode(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        for (u32 m = 0; m < kMeshes; ++m) {
            // Also new for each block, so allocating and freeing the vertex arrays counts here as
            // it does in the full read.
            VertexAttributeSet set;
            if (decodeVertexStreams(f.vertexBlocks[m], set, 1, 65536) != kVertices) {
                state.SkipWithError("a vertex block did not decode");
                return;
            }
            u32 count = 0;
            u16* indices = decodeIndexStream(f.indexBlocks[m], &count, 1, 1u << 24);
            benchmark::DoNotOptimize(indices);
            // The decoder hands back an array that the caller must free. Doing it for every block
            // keeps memory use flat over the iterations.
            delete[] indices;
            benchmark::DoNotOptimize(set.attributes[VA_POSITION].data());
        }
    }
}

} // namespace

BENCHMARK(BM_ModelRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelBlocksDecode)->Unit(benchmark::kMillisecond);
// Both sides cover all eight meshes in one iteration, so the ratio compares whole passes.
KELVO_BENCH_RATIO(ModelRead, "BM_ModelRead", "BM_ModelBlocksDecode", 1.5);
