// Every model load decodes its vertex blocks, so reading the quantised form
// must stay close to copying raw floats: decoding a 65,536-vertex mesh
// (positions, normals, one set of texture coordinates, colours) encoded at
// quality 1.0, against decoding the same mesh with every stream written raw
// (mode 8). The quantised decode may take at most twice as long.

#include "engine/core/bit_stream.h"
#include "engine/kqa/mesh_codec.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

namespace {

using kelvo::BitStream;
using kelvo::f32;
using kelvo::u32;
using kelvo::VertexAttributeSet;

constexpr u32 kVertices = 65536;

// A wavy 256 x 256 sheet with its normals, texture coordinates and colours.
VertexAttributeSet makeMesh() {
    VertexAttributeSet mesh;
    mesh.attributes[kelvo::VA_POSITION].resize(kVertices * 3);
    mesh.attributes[kelvo::VA_NORMAL].resize(kVertices * 3);
    mesh.attributes[kelvo::VA_TEXCOORD].resize(kVertices * 2);
    mesh.attributes[kelvo::VA_COLOR].resize(kVertices * 4);
    for (u32 v = 0; v < kVertices; ++v) {
        f32 x = static_cast<f32>(v % 256) / 255.0f;
        f32 z = static_cast<f32>(v / 256) / 255.0f;
        f32 y = 0.1f * std::sin(x * 12.0f) * std::cos(z * 9.0f);
        f32* p = &mesh.attributes[kelvo::VA_POSITION][v * 3];
        p[0] = x * 20.0f - 10.0f;
        p[1] = y * 20.0f;
        p[2] = z * 20.0f - 10.0f;
        f32 nx = -1.2f * std::cos(x * 12.0f) * std::cos(z * 9.0f);
        f32 nz = 0.9f * std::sin(x * 12.0f) * std::sin(z * 9.0f);
        f32 length = std::sqrt(nx * nx + 1.0f + nz * nz);
        f32* n = &mesh.attributes[kelvo::VA_NORMAL][v * 3];
        n[0] = nx / length;
        n[1] = 1.0f / length;
        n[2] = nz / length;
        f32* t = &mesh.attributes[kelvo::VA_TEXCOORD][v * 2];
        t[0] = x;
        t[1] = z;
        f32* c = &mesh.attributes[kelvo::VA_COLOR][v * 4];
        c[0] = 0.5f + 0.5f * std::sin(x * 3.0f);
        c[1] = 0.5f + 0.5f * std::cos(z * 5.0f);
        c[2] = y + 0.5f;
        c[3] = 1.0f;
    }
    return mesh;
}

struct Blocks {
    BitStream packed;
    BitStream raw;

    Blocks() {
        VertexAttributeSet mesh = makeMesh();
        kelvo::encodeMeshVertices(packed, mesh, 1.0f);
        // The same streams, every one in the raw form, in block order.
        const u32 order[] = {kelvo::VA_POSITION, kelvo::VA_NORMAL, kelvo::VA_COLOR, kelvo::VA_TEXCOORD};
        raw.writeBits(kVertices, 24);
        raw.writeBits((1u << kelvo::VA_POSITION) | (1u << kelvo::VA_NORMAL) | (1u << kelvo::VA_TEXCOORD) |
                          (1u << kelvo::VA_COLOR),
                      16);
        for (u32 a : order) {
            raw.writeBits(kelvo::STREAM_RAW, 4);
            for (u32 i = 0; i < mesh.attributes[a].count(); ++i) {
                u32 bits;
                std::memcpy(&bits, &mesh.attributes[a][i], sizeof bits);
                raw.writeBits(bits, 32);
            }
        }
    }
};

Blocks& blocks() {
    static Blocks b;
    return b;
}

void decode(benchmark::State& state, const BitStream& block) {
    VertexAttributeSet mesh;
    for (auto _ : state) {
        u32 count = kelvo::decodeVertexStreams(block, mesh, 1, kVertices);
        if (count != kVertices) {
            state.SkipWithError("the block did not decode");
            return;
        }
        benchmark::DoNotOptimize(mesh.attributes[kelvo::VA_POSITION].data());
    }
    state.counters["bytes"] = static_cast<double>(block.byteCount());
}

void BM_MeshDecodeQuantised(benchmark::State& state) { decode(state, blocks().packed); }
void BM_MeshDecodeRaw(benchmark::State& state) { decode(state, blocks().raw); }

} // namespace

BENCHMARK(BM_MeshDecodeQuantised)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshDecodeRaw)->Unit(benchmark::kMillisecond);
KELVO_BENCH_RATIO(MeshDecode, "BM_MeshDecodeQuantised", "BM_MeshDecodeRaw", 2.0);
