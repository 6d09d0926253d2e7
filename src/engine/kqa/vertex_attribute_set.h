#pragma once
// The vertices of one mesh as the codec reads and writes them: one float
// array per attribute slot of the render device, the mask of the slots in
// use (bit i for slot i) and each slot's vertex element kind.

#include "engine/core/array.h"
#include "engine/core/types.h"
#include "engine/render/buffers.h"

namespace kelvo {

// Floats per vertex of each attribute slot: 3 for position, normal and
// tangent, 2 for the texture coordinates, 4 for colour, blend weights and
// blend indices. 0 for a slot that does not exist.
inline u32 vertexAttributeComponents(u32 attribute) {
    switch (attribute) {
    case VA_POSITION:
    case VA_NORMAL:
    case VA_TANGENT:
        return 3;
    case VA_TEXCOORD:
    case VA_TEXCOORD1:
    case VA_TEXCOORD2:
    case VA_TEXCOORD3:
        return 2;
    case VA_COLOR:
    case VA_BLEND_WEIGHTS:
    case VA_BLEND_INDICES:
        return 4;
    default:
        return 0;
    }
}

struct VertexAttributeSet {
    VertexAttributeSet() { clear(); }

    // Every array empty, mask 0, every kind the slot's float kind.
    void clear() {
        for (u32 i = 0; i < VA_COUNT; ++i) {
            attributes[i].release();
            formats[i] = defaultVertexElementKind(i);
        }
        mask = 0;
    }

    // Vertices held by position (its floats / 3).
    u32 positionCount() const { return attributes[VA_POSITION].count() / 3; }

    Array<f32> attributes[VA_COUNT]; // interleaved per vertex, vertexAttributeComponents floats each
    u32 mask = 0;                    // bit i: slot i holds data
    u32 formats[VA_COUNT];           // vertexElementKind code of each slot
};

} // namespace kelvo
