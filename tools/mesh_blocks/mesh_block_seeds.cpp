// mesh_block_seeds: writes the seed inputs of the mesh-block fuzz target.
//
//   mesh_block_seeds OUT_DIR
//
// Each seed is one byte choosing the copies (1 + byte % 4), then a vertex
// block followed, at the next bit, by an index block, as the engine's
// encoders write them: small meshes in each stream mode, the two blocks
// worked out by hand, and each of these cut to half its length.

#include "engine/core/bit_stream.h"
#include "engine/kqa/mesh_codec.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace kelvo;

namespace {

// A fixed sequence, the same on every machine.
struct Lcg {
    u32 state;
    u32 next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    f32 unit() { return static_cast<f32>(next() & 0xFFFF) / 65535.0f; }
};

void setAttribute(VertexAttributeSet& mesh, u32 attribute, const std::vector<f32>& values) {
    mesh.attributes[attribute].resize(static_cast<u32>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        mesh.attributes[attribute][static_cast<u32>(i)] = values[i];
    }
}

struct Seed {
    std::string name;
    std::vector<u8> bytes;
};

bool makeSeed(const char* name, u8 copies, const VertexAttributeSet& mesh, const std::vector<u16>& indices,
              std::vector<Seed>* out) {
    BitStream s;
    if (!encodeMeshVertices(s, mesh, 1.0f) ||
        !encodeIndexStream(s, indices.data(), static_cast<u32>(indices.size()))) {
        std::fprintf(stderr, "mesh_block_seeds: %s cannot be encoded\n", name);
        return false;
    }
    Seed seed{name, {copies}};
    seed.bytes.insert(seed.bytes.end(), s.bytes(), s.bytes() + s.byteCount());
    out->push_back(seed);
    return true;
}

std::vector<u16> triangles(u32 vertices, u32 count, Lcg& random) {
    std::vector<u16> indices;
    for (u32 i = 0; i < count; ++i) {
        indices.push_back(static_cast<u16>(random.next() % vertices));
    }
    return indices;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mesh_block_seeds OUT_DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    std::vector<Seed> seeds;
    Lcg random{12345};

    // Written by hand: four vertices at (0.5, 0.5, 0.5), then 0 to 9.
    seeds.push_back({"hand_built", {0, 0x04, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x40, 0x80, 0x00, 0x01, 0x02}});
    seeds.push_back({"hand_built_indices", {0, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x0C, 0x40, 0xC8, 0x50,
                                            0xD9, 0x61, 0x02}});
    bool ok = true;
    {
        VertexAttributeSet mesh;
        ok = ok && makeSeed("empty", 0, mesh, {}, &seeds);
    }
    {
        // Constant mode everywhere, with weights and blend indices.
        VertexAttributeSet mesh;
        std::vector<f32> positions, weights, blend;
        for (int v = 0; v < 6; ++v) {
            positions.insert(positions.end(), {0.3f, -0.7f, 12.0f});
            weights.insert(weights.end(), {0.2f, 0.2f, 0.2f, 0.2f});
            blend.insert(blend.end(), {3, 3, 4, 200});
        }
        setAttribute(mesh, VA_POSITION, positions);
        setAttribute(mesh, VA_BLEND_WEIGHTS, weights);
        setAttribute(mesh, VA_BLEND_INDICES, blend);
        ok = ok && makeSeed("constant", 2, mesh, {0, 1, 2, 3, 4, 5}, &seeds);
    }
    {
        // A few whole vectors repeated: shared index.
        const f32 vectors[3][3] = {{0.11f, -0.52f, 0.93f}, {0.47f, 0.28f, -0.66f}, {-0.75f, 0.31f, 0.05f}};
        VertexAttributeSet mesh;
        std::vector<f32> positions, normals;
        for (int v = 0; v < 40; ++v) {
            const f32* n = vectors[random.next() % 3];
            normals.insert(normals.end(), n, n + 3);
            positions.insert(positions.end(), {random.unit(), random.unit(), random.unit()});
        }
        setAttribute(mesh, VA_POSITION, positions);
        setAttribute(mesh, VA_NORMAL, normals);
        ok = ok && makeSeed("shared_index", 1, mesh, triangles(40, 60, random), &seeds);
    }
    {
        // Components drawn from four values each: per-component index.
        const f32 values[4] = {-0.83f, -0.17f, 0.29f, 0.71f};
        VertexAttributeSet mesh;
        std::vector<f32> positions, texcoords;
        for (int v = 0; v < 160; ++v) {
            positions.insert(positions.end(), {values[random.next() % 4], values[random.next() % 4] * 2.0f,
                                               values[random.next() % 4] * 3.0f});
            texcoords.insert(texcoords.end(), {random.unit(), random.unit()});
        }
        setAttribute(mesh, VA_POSITION, positions);
        setAttribute(mesh, VA_TEXCOORD, texcoords);
        ok = ok && makeSeed("component_index", 3, mesh, triangles(160, 90, random), &seeds);
    }
    {
        // Noise in every attribute: plain mode.
        VertexAttributeSet mesh;
        for (u32 a = 0; a < VA_COUNT; ++a) {
            std::vector<f32> v;
            for (u32 i = 0; i < 12 * vertexAttributeComponents(a); ++i) {
                v.push_back(a == VA_BLEND_INDICES ? static_cast<f32>(random.next() % 60) : random.unit());
            }
            setAttribute(mesh, a, v);
        }
        ok = ok && makeSeed("plain", 1, mesh, triangles(12, 36, random), &seeds);
    }
    {
        // Spans no width holds, far from the origin, and a NaN: raw floats;
        // indices whose deltas need 16 bits.
        VertexAttributeSet mesh;
        setAttribute(mesh, VA_POSITION, {-5e5f, 1e7f, 0.0f, 5e5f, 1e7f + 3, 1.0f, 1.5f, 1e7f + 9, 2.0f});
        setAttribute(mesh, VA_COLOR, {0.5f, 0.25f, __builtin_nanf(""), 1.0f, 0, 0, 0, 0, 1, 1, 1, 1});
        ok = ok && makeSeed("raw", 1, mesh, {0, 65535, 2, 40000}, &seeds);
    }
    if (!ok) {
        return 1;
    }
    size_t whole = seeds.size();
    for (size_t i = 0; i < whole; ++i) {
        Seed cut{seeds[i].name + "_cut", seeds[i].bytes};
        cut.bytes.resize(1 + (cut.bytes.size() - 1) / 2);
        seeds.push_back(cut);
    }
    for (const Seed& seed : seeds) {
        std::string path = dir + "/" + seed.name;
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr || std::fwrite(seed.bytes.data(), 1, seed.bytes.size(), f) != seed.bytes.size()) {
            std::fprintf(stderr, "mesh_block_seeds: cannot write %s\n", path.c_str());
            if (f != nullptr) {
                std::fclose(f);
            }
            return 1;
        }
        std::fclose(f);
    }
    return 0;
}
