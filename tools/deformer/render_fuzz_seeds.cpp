// render_fuzz_seeds: writes the seed inputs of the mesh deformer and material
// record fuzz targets, each also cut short.
//
//   render_fuzz_seeds CORPUS_ROOT   (writes CORPUS_ROOT/mesh_deformer, CORPUS_ROOT/material_record)
//
// A mesh deformer seed is {u32 kind, u32 mesh vertex count, u32 mesh
// attribute mask} followed by the record.

#include "deformer/deformer_writer.h"
#include "engine/core/hash.h"
#include "engine/filesystem/stream.h"
#include "engine/render/material.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace kelvo;
using namespace kelvo::tools;

namespace {

// The file is closed even after a short write, and a failing fclose counts as failure because
// buffered bytes may only reach the disk then.
bool writeFile(const std::string& path, const std::vector<u8>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "render_fuzz_seeds: cannot write %s\n", path.c_str());
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// The cut copy keeps the first two thirds, rounded down, and is skipped when the full file cannot
// be written.
bool save(const std::string& path, const std::vector<u8>& bytes) {
    std::vector<u8> cut(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() * 2 / 3));
    return writeFile(path, bytes) && writeFile(path + "_cut", cut);
}

// The three words take 12 bytes in host order. The record must come without its own flag and kind
// words, as the kind is already the first word here.
std::vector<u8> deformerSeed(u32 kind, u32 vertices, u32 mask, const std::vector<u8>& record) {
    std::vector<u8> out;
    for (u32 v : {kind, vertices, mask}) {
        const u8* p = reinterpret_cast<const u8*>(&v);
        out.insert(out.end(), p, p + 4);
    }
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

// Four source vertices with two streams of three floats each, matching the two set bits of mask 3.
// With identity there are as many resampled vertices as source ones (4), otherwise 3.
WeightedDeformerRecord weighted(bool skinned, bool identity) {
    WeightedDeformerRecord r;
    const u32 v = 4;
    r.sourceVertexCount = v;
    r.sourceMask = 3;
    r.sources = {std::vector<f32>(v * 3), std::vector<f32>(v * 3)};
    for (u32 i = 0; i < v * 3; ++i) {
        r.sources[0][i] = static_cast<f32>(i);
        // Gives each vertex the unit vector 0, 0, 1.
        r.sources[1][i] = i % 3 == 2 ? 1.0f : 0.0f;
    }
    if (skinned) {
        for (u32 i = 0; i < v; ++i) {
            r.skinWeights.insert(r.skinWeights.end(), {0.5f, 0.5f, 0.0f, 0.0f});
            r.skinBones.insert(r.skinBones.end(), {0, 1, 0, 0});
        }
    }
    const u32 n = identity ? v : 3;
    r.counts[0] = n;
    for (u32 i = 0; i < n; ++i) {
        // Every resampled vertex takes two influences, so sourceIndices and weights hold 2 * n
        // entries. The weights sum to 1, and the modulo keeps indices in range: i = 3 blends
        // vertices 3 and 0.
        r.influenceCounts.push_back(2);
        r.sourceIndices.insert(r.sourceIndices.end(), {i % v, (i + 1) % v});
        r.weights.insert(r.weights.end(), {0.25f, 0.75f});
    }
    // remap[1] equals the length of remapList, which is written without a length of its own.
    // Likewise lists holds listCount * listLength = 3 indices.
    r.remap[1] = 2;
    r.remapList = {0, 1};
    r.listCount = 1;
    r.listLength = 3;
    r.lists = {0, 1, 2};
    return r;
}

// Two outputs of four vertices each, for attributes 0 and 3, hence output mask 9 (bits 0 and 3).
// The first list reverses the vertices, the second repeats 0 and 1; all indices stay below the
// mesh's 4 vertices. The components 3 and 2 appear in both workingShapes and outputComponents and
// must agree.
GatherDeformerRecord gather() {
    GatherDeformerRecord r;
    r.outputCount = 2;
    r.listLength = 4;
    r.attributes[0] = 0;
    r.attributes[1] = 3;
    r.lists = {3, 2, 1, 0, 0, 0, 1, 1};
    r.workingShapes = {4, 3, 4, 2};
    r.outputComponents = {3, 2};
    r.outputMask = 9;
    return r;
}

// Answers every lookup with a default handle, so the materials can be built without any resource
// files.
ResourceHandle noResource(const Uri&, u32) { return ResourceHandle(); }

std::vector<u8> materialBytes(const Material& material) {
    MemoryStream stream;
    material.write(stream);
    const u8* data = static_cast<const u8*>(stream.buffer().data());
    // The length is the write position rather than the buffer's size, and the bytes are copied
    // because the stream ends with this function.
    return std::vector<u8>(data, data + stream.position());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: render_fuzz_seeds CORPUS_ROOT\n");
        return 2;
    }
    const std::string root = argv[1];
    const std::string deformers = root + "/mesh_deformer/";
    bool ok = save(deformers + "weighted_skinned", deformerSeed(0, 4, 3, writeWeightedDeformer(weighted(true, false))));
    // save stands before ok, so later seeds are still written after a failure while the failure is
    // kept for the exit code.
    ok = save(deformers + "weighted_identity", deformerSeed(0, 4, 3, writeWeightedDeformer(weighted(false, true)))) && ok;
    ok = save(deformers + "gather", deformerSeed(1, 4, 9 | 0x300, writeGatherDeformer(gather()))) && ok;

    // Installed before the first material gets its URIs.
    setMaterialResourceLookup(noResource);
    const std::string materials = root + "/material_record/";
    Material rock;
    rock.setName("rock");
    rock.setPassCount(2);
    MaterialPass* pass = rock.getPass(0);
    pass->setShader(Uri("story:shaders/rock.shd"), ResourceHandle());
    pass->renderGroup = 3;
    pass->overrideMask = 2;
    // The cast is unchecked, so the type passed to createParameter must fit it: 0 for a value
    // parameter here, 1 for the texture parameters below.
    MaterialValueParameter* tint = static_cast<MaterialValueParameter*>(pass->createParameter(0, fnv1aHash("u_tint")));
    tint->byteSize = 16;
    // The colour is set on a separate parameter and copied over; both carry the same name hash and
    // 16 bytes, the size of four floats.
    MaterialValueParameter sized(fnv1aHash("u_tint"), 16);
    const f32 colour[4] = {1.0f, 0.5f, 0.25f, 1.0f};
    sized.set(colour, 16);
    tint->copyFrom(sized);
    MaterialTextureParameter* texture =
        static_cast<MaterialTextureParameter*>(pass->createParameter(1, fnv1aHash("u_texture0")));
    texture->setSourceUri(Uri("story:textures/rock.png"));
    texture->setArraySize(1);
    const u32 sampler = kDefaultMaterialSampler;
    texture->setSamplerStates(&sampler, 1);
    rock.getPass(1)->setShader(Uri("story:shaders/flip.shd"), ResourceHandle());
    MaterialTextureParameter* flipbook =
        static_cast<MaterialTextureParameter*>(rock.getPass(1)->createParameter(1, fnv1aHash("u_frames")));
    flipbook->setSourceUri(Uri("story:a.kfb"));
    flipbook->setArraySize(2);
    // An array size of 2 with no textures bound: the record is written with only the URI as its
    // source.
    flipbook->set(nullptr, 0);
    ok = save(materials + "two_passes", materialBytes(rock)) && ok;
    // The smallest case: a name and no passes added.
    Material empty;
    empty.setName("empty");
    ok = save(materials + "no_passes", materialBytes(empty)) && ok;
    return ok ? 0 : 1;
}
