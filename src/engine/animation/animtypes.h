#pragma once
// The in-memory form of an animation file: per-bone keyframe tracks, custom
// attribute channels and the quantised vertex-animation tracks. Every key
// value of a track lives in the track's blob; keys point into it. Records are
// owned by their AnimResource and never copied once read.
#include "engine/core/array.h"
#include "engine/core/bit_stream.h"
#include "engine/core/math.h"
#include "engine/core/string.h"
#include "engine/core/types.h"
#include <memory>

namespace kelvo {

enum AnimChannelDataType : i32 {
    ANIMCHANNELDATATYPE_INVALID = -1,
    ANIMCHANNELDATATYPE_UINT = 0, // u32 step value
    ANIMCHANNELDATATYPE_INT = 1,  // i32, interpolated and rounded
    ANIMCHANNELDATATYPE_REAL = 2, // f32, interpolated
    // 3 two floats, 4 three floats, 5 and 6 four floats
};

// Bytes of one value of the type; 0 outside 0 to 6.
u32 animChannelDataTypeSize(i32 type);

// Fixed roles of a track's first four channels, by position.
enum AnimBoneChannel : u32 {
    kAnimChannelPosition = 0, // three floats
    kAnimChannelRotation = 1, // quaternion x, y, z, w
    kAnimChannelScale = 2,    // three floats
    kAnimChannelVisibility = 3, // u32, non-zero = visible
};
// The bytes the sampler of a role reads (12, 16, 12, 4); 0 past the roles.
u32 animBoneChannelRoleSize(u32 channelIndex);

struct Keyframe {
    u32 frame = 0;
    const u8* value = nullptr; // inside the track's blob
    u32 flags = 0;             // hold mask
};

struct AnimationChannel {
    u32 id = 0; // an attribute's key hash; unused on bone channels
    i32 m_dataType = ANIMCHANNELDATATYPE_INVALID;
    u32 m_numKeyframes = 0;
    Array<Keyframe> m_keyframes;
    u8 constant = 0;
};

struct AnimAttributeChannel : AnimationChannel {
    u32 kind = 0; // 0 material parameter (element ids[3]), 1 element ids[2]
    u32 m_numIds = 0;
    Array<u32> ids;
};

struct AnimTrack {
    String name;
    u32 nameHash = 0;
    u32 m_numChannels = 0;
    Array<AnimationChannel> channels;
    u32 m_numAttributes = 0;
    Array<AnimAttributeChannel> attributes;
    u8 m_attributesConstant = 0;
    u32 m_numEmptyAttributes = 0;
    u32 blobSize = 0;
    Array<u8> blob;
};

// Frames per quantised block of a vertex stream.
constexpr u32 kVertexBlockFrames = 16;

struct VertexAnimStream {
    i32 kind = 0;
    i32 m_numFrames = 0;
    i32 m_numVertices = 0;
    u32 m_numBlocks = 0; // (frames + 15) / 16
    std::unique_ptr<BitStream[]> blockHeaders;
    BitStream codes;
};

// Track flag: frames are shown as they are, never interpolated.
constexpr u32 kVertexTrackNoInterpolation = 2;

struct VertexAnimTrack {
    String name;
    u32 flags = 0;
    i32 m_numStreams = 0;
    i32 m_numFrames = 0;
    u8 reserved[8] = {};
    u32 m_numBlocks = 0;
    Array<u16> visibility; // one mask per block, bit n = frame 16 * block + n
    Array<Box> bounds;     // one box per block
    std::unique_ptr<VertexAnimStream[]> streams;
};

} // namespace kelvo
