#pragma once
// Model files written byte by byte from the format's layout, beside the
// writer's, so that a mistake shared by the engine's reader and the writer
// cannot pass.
#include "engine/core/hash.h"
#include "engine/core/types.h"

#include <cstring>
#include <vector>

namespace kelvo::test {

class ModelBytes {
public:
    ModelBytes& u8v(u8 v) {
        bytes.push_back(v);
        return *this;
    }
    ModelBytes& u16v(u16 v) { return raw(&v, 2); }
    ModelBytes& i16v(i16 v) { return raw(&v, 2); }
    ModelBytes& u32v(u32 v) { return raw(&v, 4); }
    ModelBytes& f32v(f32 v) { return raw(&v, 4); }
    ModelBytes& str(const char* s) {
        u32v(static_cast<u32>(std::strlen(s)));
        return raw(s, static_cast<u32>(std::strlen(s)));
    }
    ModelBytes& identity() {
        for (u32 i = 0; i < 16; ++i) {
            f32v(i % 5 == 0 ? 1.0f : 0.0f);
        }
        return *this;
    }
    ModelBytes& raw(const void* p, u32 n) {
        const u8* b = static_cast<const u8*>(p);
        bytes.insert(bytes.end(), b, b + n);
        return *this;
    }
    ModelBytes& header(u32 version) { return u32v(0x0D00D135u).u32v(fnv1aHash("ModelResource")).u32v(version); }

    std::vector<u8> bytes;
};

// Version 0x20029, 196 bytes: no materials; one transform "root" (empty
// properties, identity); no model matrices; one parent -1; one mesh at
// transform 0 with three raw positions, three raw indices and one range
// (material 0, primitive 0, first 0, count 3); no bone lists.
// The fields that tests make hostile are at the offsets below.
constexpr u32 kHandParentOffset = 96;      // i16 parent of transform 0
constexpr u32 kHandTransformListOffset = 110; // i16 transform-list entry
constexpr u32 kHandVertexCountOffset = 112;   // u32 V
constexpr u32 kHandBoneListOffset = 162;      // u16 bone list index
constexpr u32 kHandIndexCountOffset = 166;    // u32 N
constexpr u32 kHandFirstIndexOffset = 170;    // u16 index 0
constexpr u32 kHandDeformerOffset = 176;      // u32 D
constexpr u32 kHandRangeOffset = 182;         // the range record
inline std::vector<u8> handBuiltModel() {
    ModelBytes b;
    b.header(0x20029);
    b.u16v(0);                     // materials
    b.u16v(1).identity();          // T, rest transform
    b.str("root").str("");         // name, properties
    b.u16v(0);                     // model matrices
    b.u16v(1).i16v(-1);            // parents
    b.u16v(1);                     // meshes
    b.u32v(0).f32v(0.0f);          // flags, depth bias
    b.u16v(1).i16v(0);             // transform list
    b.u32v(3);                     // V
    b.u8v(1);                      // positions
    const f32 p[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    b.raw(p, sizeof(p));
    for (int i = 0; i < 9; ++i) {
        b.u8v(0);                  // the other nine attributes
    }
    b.u16v(0xFFFF);                // not skinned
    b.u16v(0);                     // bind matrices
    b.u32v(3).u16v(0).u16v(1).u16v(2);
    b.u32v(0);                     // no deformer
    b.u16v(1).u16v(0).u16v(0).u32v(0).u32v(3);
    b.u16v(0);                     // bone lists
    return b.bytes;
}

} // namespace kelvo::test
