#pragma once
// The bit-packed, quantised form of a mesh's vertices (the vertex block) and
// of its triangle indices (the index block), as model files store them.
//
// Vertex block: a 24-bit count (0 ends the block), a 16-bit attribute mask,
// then one component stream per attribute in the order position, normal,
// tangent, colour, texture coordinates 0 to 3, blend weights, and last the
// blend indices (an 8-bit base, a 4-bit width W, four W-bit offsets per
// vertex).
//
// Component stream: a 4-bit mode (0 plain, 1 shared index, 2 per-component
// index, 4 constant, 8 raw floats), per-component widths, 8.8 fixed-point
// ranges, the index sections of the index modes, then the codes.
//
// Index block: a 32-bit count (0 ends the block), a 2-bit kind (1 raw 16-bit
// indices; 0 a base plus W-bit deltas, W in 1..16).
//
// The encoders share one de-duplication table and take one process-wide
// lock for each whole encode, so several threads may encode at once (each
// waits its turn). The decoders keep no state and never read outside the
// block they are given: a bad block is logged and reported to the caller.

#include "engine/core/array.h"
#include "engine/core/bit_stream.h"
#include "engine/core/types.h"
#include "engine/kqa/vertex_attribute_set.h"

namespace kelvo {

// Most vertices a vertex block's 24-bit count can hold.
constexpr u32 kMaxEncodedVertices = 0xFFFFFF;
// decodeVertexStreams' answer for a bad block.
constexpr u32 kBadVertexBlock = 0xFFFFFFFF;
// decodeIndexStream's count for a bad block.
constexpr u32 kBadIndexBlock = 0xFFFFFFFF;
// decodeComponentStream's answer for a bad stream.
constexpr u64 kBadComponentStream = ~u64{0};

// Stream modes.
enum ComponentStreamMode : u32 {
    STREAM_PLAIN = 0,
    STREAM_SHARED_INDEX = 1,
    STREAM_COMPONENT_INDEX = 2,
    STREAM_CONSTANT = 4,
    STREAM_RAW = 8,
};

// Tolerances of the encoder at quality q in [0, 1] (1 is the finest).
f32 positionTolerance(f32 quality);
f32 directionTolerance(f32 quality); // normals and tangents
f32 unitTolerance(f32 quality);      // colours and blend weights
// Texture coordinates; finer when the positions' box is larger than 65536
// in any direction.
f32 texcoordTolerance(f32 quality, f32 largestPositionExtent);

// Writes the vertex block of mesh with the mask of its non-empty arrays
// (position always). False, and nothing written, when the mesh has more than
// kMaxEncodedVertices vertices, an array shorter than its vertex count, or a
// blend index outside [0, 255].
bool encodeMeshVertices(BitStream& out, const VertexAttributeSet& mesh, f32 quality);
// The same with the set's own mask.
bool encodeVertexStreams(BitStream& out, const VertexAttributeSet& set, f32 quality);

// Reads the vertex block at startBit (0: the block's first bit) into mesh and
// returns its vertex count. Every attribute of the mask gets an array of
// count * copies vertices (zeros) whose first count are decoded; its format
// is the kind the decoded widths allow; blend weights are normalised per
// vertex. A count of 0 gives an empty mesh and 0. A bad block (a mode that
// is none of 0, 1, 2, 4, 8; a unique count above the count; an index at or
// above its unique count; a blend index above 255; copies of 0; count *
// copies above vertexLimit) is logged, leaves the mesh empty and returns
// kBadVertexBlock. *endBit, when given, is the bit after the block.
u32 decodeVertexStreams(const BitStream& in, VertexAttributeSet& mesh, u32 copies, u32 vertexLimit,
                        u64 startBit = 0, u64* endBit = nullptr);

// One attribute of components (1 to 4) floats over count elements, at the
// given tolerance. uniques and indices are scratch for the unique vectors
// and each element's index. False (nothing written) for a bad argument.
bool encodeComponentStream(BitStream& out, u32 count, const f32* data, u32 components, Array<f32>& uniques,
                           Array<u32>& indices, f32 tolerance);
// Reads one component stream at bitOffset: count * components floats into
// values (interleaved), each component's width into widths (32 for a raw
// stream). Returns the bit after the stream, or kBadComponentStream (logged)
// for a bad one.
u64 decodeComponentStream(const BitStream& in, u64 bitOffset, u32 components, u32 count, f32* values,
                          u32* widths);

// Writes the index block of count 16-bit indices. False (nothing written)
// when indices is null and count is not 0.
bool encodeIndexStream(BitStream& out, const u16* indices, u32 count);
// Reads the index block at startBit into a new array of count * copies
// indices (the first count filled), which the caller frees with delete[].
// A count of 0 gives null and *count 0. A bad block (kind 2 or 3, more
// indices than the block's bits can hold, copies of 0, count * copies above
// indexLimit) is logged and gives null with *count kBadIndexBlock. *endBit,
// when given, is the bit after the block.
u16* decodeIndexStream(const BitStream& in, u32* count, u32 copies, u32 indexLimit, u64 startBit = 0,
                       u64* endBit = nullptr);

// Finds the distinct elements (bitwise equal floats) of count elements of
// components floats, bucketed on a 3-bit grid per component over the
// snapped ranges mins..maxs. uniques gets them in order of first
// appearance, indices each element's unique number. Returns their number.
u32 dedupVectors(u32 count, const f32* data, const f32* mins, const f32* maxs, u32 components,
                 Array<f32>& uniques, Array<u32>& indices);

} // namespace kelvo
