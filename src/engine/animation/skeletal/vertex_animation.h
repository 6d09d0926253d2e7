#pragma once
// Vertex-animation tracks at run time: each track bound to a mesh's
// deformation target; per stream a decoder that walks the 16-frame blocks
// (an absolute first frame, then deltas on the previous frame) and two frame
// buffers holding the last two decoded frames, so steady playback decodes one
// new frame per evaluation.
#include "engine/animation/animtypes.h"
#include "engine/core/array.h"
#include "engine/core/bit_stream.h"
#include "engine/core/string.h"
#include "engine/core/types.h"

#include <memory>

namespace kelvo {

class MeshDeformerInstance;
class ModelResource;

class AnimationInstance;
class AnimationSet;
class AnimResource;
class DeformationTarget;

struct VertexBinding {
    i32 meshIndex = -1;
    i32 trackIndex = -1;
    DeformationTarget* target = nullptr;
};

// The decoded header of one block: per frame its codes' bit offset in the
// code stream, and per frame and component the code width, minimum, maximum
// and base.
struct VertexBlockHeader {
    u32 numFrames = 0;
    u32 offsets[kVertexBlockFrames] = {};
    u8 widths[kVertexBlockFrames * 3] = {};
    f32 minimum[kVertexBlockFrames * 3] = {};
    f32 maximum[kVertexBlockFrames * 3] = {};
    f32 base[kVertexBlockFrames * 3] = {};
};

// Widths above this are refused (the width fields could say up to 127).
constexpr u32 kVertexMaxFieldBits = 32;

// Decodes the header of a block of n frames (1 to 16). False, with the header
// untouched, when any width is above 32 bits.
bool decodeBlockHeader(VertexBlockHeader* header, const BitStream& bits, u32 n);

// The value of a code of width bits: minimum + code x (maximum - minimum) / 2^bits + base.
// The writer's encoder reconstructs with this too, so both sides agree bit for bit.
f32 vertexCodeValue(f32 minimum, f32 maximum, f32 base, u32 code, u32 bits);

class VertexStreamDecoder {
public:
    VertexStreamDecoder() = default;
    // An active decoder of the stream (its positions and code scratch sized),
    // or, with active false, one that owns nothing and never decodes.
    void init(const VertexAnimStream& stream, bool active);
    // Frame count != 0 and at least one block.
    bool isActive() const { return m_numFrames != 0 && m_numBlocks > 0 && !m_positions.isEmpty(); }
    void seek(i64 frame);
    // Frame k of the current block: absolute (delta false) or added on.
    void decodeFrame(u32 k, bool delta);

    const f32* positions() const { return m_positions.data(); }
    u32 numVertices() const { return m_numVertices; }
    i32 currentFrame() const { return m_currentFrame; }

    // Work done, for tests and benchmarks.
    u32 headerDecodes = 0;
    u32 frameDecodes = 0;

private:
    i32 m_currentFrame = -1;
    u32 m_numVertices = 0;
    u32 m_numFrames = 0;
    u32 m_stride = 3;
    Array<f32> m_positions;
    Array<u32> m_codes;
    VertexBlockHeader m_header;
    bool m_headerValid = false;
    bool m_reportedBadHeader = false;
    const BitStream* m_blockHeaders = nullptr;
    u32 m_numBlocks = 0;
    const BitStream* m_codeStream = nullptr;
};

struct VertexStreamState {
    VertexStreamDecoder decoder;
    i32 frameA = -1;
    i32 frameB = -1;
    Array<f32> bufferA;
    Array<f32> bufferB;
};

struct VertexTrackState {
    std::unique_ptr<VertexStreamState[]> streams;
    u32 numStreams = 0;
};

// The pose's decoders, tagged with the instance and clip name hash they were
// built for.
struct PoseVertexTables {
    const AnimationInstance* ownerInstance = nullptr;
    u32 ownerNameHash = 0;
    u32 ownerBindings = 0;
    std::unique_ptr<VertexTrackState[]> tracks;
    u32 numTracks = 0;

    bool empty() const { return tracks == nullptr; }
    void clear() {
        tracks.reset();
        numTracks = 0;
        ownerInstance = nullptr;
        ownerNameHash = 0;
        ownerBindings = 0;
    }
};

// Binds the clip's vertex tracks to meshes by name (namespaces, the text up
// to the last ':', ignored on both sides), trying mesh i first for track i;
// when no name matches and the counts agree, in order. False, with nothing
// bound, when the clip has no vertex tracks, no meshes or targets are given,
// or the instance has bindings already.
bool bindVertexTracks(AnimationInstance* instance, const String* meshNames, u32 meshCount,
                      DeformationTarget* const* targets);

// The same for a model's meshes: each mesh named by its first transform,
// each target the mesh's deformer instance (deformers has count entries, one
// per mesh of the model's geometry; null entries take no track). False
// without deformers or a geometry source.
bool bindVertexTracks(AnimationInstance* instance, const ModelResource& model, MeshDeformerInstance* const* deformers,
                      u32 count);

// Decodes and writes the frame of the instance's clock into every bound
// target, sets the bound meshes' flags (the first flagCount flags are
// cleared first) and the pose's bounds.
void applyVertexAnimation(AnimResource& resource, AnimationInstance& instance, u32 nameHash, AnimationSet& set,
                          u8* flags, u32 flagCount);

// The frame pair of the instance's clock for vertex animation: f0, f1 and
// the blend factor between them; the clock's frame is clamped to
// [0, stop frame] first.
void vertexFramePair(const AnimationInstance& instance, i64* f0, i64* f1, f32* t);

} // namespace kelvo
