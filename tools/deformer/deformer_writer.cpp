/*
 * Turns deformer records into bytes by appending fields and arrays to one vector in a fixed order,
 * without padding or tags. That order is the format, so moving a line changes it. Array lengths
 * are not compared with the counts written beside them; the caller keeps them in step. A finished
 * record can then be wrapped with its flag and kind words.
 */
#include "deformer/deformer_writer.h"

#include <cstring>

namespace kelvo::tools {

namespace {

// Copies the value's memory as it lies, so bytes follow the host's order and T must be a plain
// type without padding.
template <typename T>
void put(std::vector<u8>& out, const T& value) {
    const u8* p = reinterpret_cast<const u8*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

template <typename T>
void putAll(std::vector<u8>& out, const std::vector<T>& values) {
    for (const T& v : values) {
        put(out, v);
    }
}

u32 popCount(u32 v) {
    u32 n = 0;
    // v & (v - 1) clears the lowest set bit, so the loop runs once per set bit.
    for (; v != 0; v &= v - 1) {
        ++n;
    }
    return n;
}

} // namespace

std::vector<u8> writeWeightedDeformer(const WeightedDeformerRecord& r) {
    std::vector<u8> out;
    // Skin data needs both arrays; with one missing, neither is written and bits 8 and 9 stay
    // clear. Source mask 3 with skin becomes 0x303, yet the stream count after it is 2.
    const bool skin = !r.skinWeights.empty() && !r.skinBones.empty();
    const u32 mask = (r.sourceMask & 0xFFu) | (skin ? 0x300u : 0u);
    put(out, r.sourceVertexCount);
    put(out, mask);
    put(out, popCount(mask & 0xFFu));
    for (const std::vector<f32>& s : r.sources) {
        putAll(out, s);
    }
    if (skin) {
        putAll(out, r.skinWeights);
        putAll(out, r.skinBones);
    }
    for (u32 c : r.counts) {
        put(out, c);
    }
    putAll(out, r.influenceCounts);
    put(out, static_cast<u32>(r.sourceIndices.size()));
    putAll(out, r.sourceIndices);
    // Entries 0 and 1 of extras are never written.
    for (u32 k = 2; k < 8; ++k) {
        putAll(out, r.extras[k]);
    }
    putAll(out, r.weights);
    for (u32 v : r.remap) {
        put(out, v);
    }
    putAll(out, r.remapList);
    put(out, r.listCount);
    put(out, r.listLength);
    const u8 kept[8] = {};
    out.insert(out.end(), kept, kept + 8);
    putAll(out, r.lists);
    return out;
}

std::vector<u8> writeGatherDeformer(const GatherDeformerRecord& r) {
    std::vector<u8> out;
    put(out, r.outputCount);
    put(out, r.listLength);
    for (u32 a : r.attributes) {
        put(out, a);
    }
    putAll(out, r.lists);
    putAll(out, r.workingShapes);
    putAll(out, r.outputComponents);
    put(out, r.outputMask);
    return out;
}

std::vector<u8> writeMeshDeformerBlock(u32 kind, const std::vector<u8>& record) {
    std::vector<u8> out;
    put(out, static_cast<u32>(1));
    put(out, kind);
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

} // namespace kelvo::tools
