#pragma once
// Writes CPU mesh deformer records (both kinds) from arrays, as the model
// writer embeds them after a mesh's flag and kind words.

#include "engine/core/types.h"

#include <vector>

namespace kelvo::tools {

// Kind 0: source streams resampled by weighted sums, then laid out.
struct WeightedDeformerRecord {
    u32 sourceVertexCount = 0;
    u32 sourceMask = 0; // bits 0 to 7; bits 8 and 9 are set when skin data is given
    // One array per set bit of sourceMask in attribute order, V x c(k) floats.
    std::vector<std::vector<f32>> sources;
    std::vector<f32> skinWeights; // V x 4, or empty
    std::vector<u8> skinBones;    // V x 4, or empty
    u32 counts[8] = {};           // counts[0] = resampled vertices N
    std::vector<u8> influenceCounts;
    std::vector<u32> sourceIndices;
    std::vector<f32> extras[8]; // k = 2 to 7
    std::vector<f32> weights;
    u32 remap[3] = {};
    std::vector<u32> remapList;
    u32 listCount = 0;
    u32 listLength = 0;
    std::vector<u32> lists; // listCount x listLength
};

// Kind 1: the mesh's own vertices laid out by index lists.
struct GatherDeformerRecord {
    u32 outputCount = 0;
    u32 listLength = 0;
    u32 attributes[10] = {};
    std::vector<u32> lists; // outputCount x listLength
    std::vector<u32> workingShapes; // outputCount x {vertexCount, components}
    std::vector<u32> outputComponents;
    u32 outputMask = 0;
};

// The record bytes (without the flag and kind words).
std::vector<u8> writeWeightedDeformer(const WeightedDeformerRecord& record);
std::vector<u8> writeGatherDeformer(const GatherDeformerRecord& record);
// The flag (1), the kind, then the record: what a mesh carries.
std::vector<u8> writeMeshDeformerBlock(u32 kind, const std::vector<u8>& record);

} // namespace kelvo::tools
