#pragma once
// Builds animation clips (bone tracks, custom attributes, vertex tracks) from
// a description, in code or from a small text file, and writes them with the
// engine's own write slots (version 1). Also writes "KQA " chunk containers.
//
// Vertex tracks are encoded per 16-frame block: the first frame absolute,
// every later one as the delta against the previous frame as the player will
// decode it (so errors never add up), code widths chosen from a tolerance,
// minima, maxima and bases as 8.8 numbers rounded outwards.
#include "engine/animation/animtypes.h"
#include "engine/core/types.h"
#include "engine/resource/anim_resource.h"

#include <string>
#include <vector>

namespace kelvo::tools {

struct KeyDesc {
    u32 frame = 0;
    f64 v[4] = {0, 0, 0, 0}; // as many as the type has; integers for types 0 and 1
    u32 flags = 0;
};

struct ChannelDesc {
    i32 type = ANIMCHANNELDATATYPE_INVALID;
    u32 id = 0;
    std::vector<KeyDesc> keys;
};

struct AttributeDesc {
    u32 kind = 0;
    std::vector<u32> ids;
    ChannelDesc channel;
};

struct TrackDesc {
    std::string name;
    // Position, rotation, scale, visibility; trailing channels that are never
    // given are left out, earlier ones are written without keys.
    ChannelDesc channels[4];
    std::vector<AttributeDesc> attributes;
};

struct VertexTrackDesc {
    std::string name;
    u32 flags = 0;
    u32 vertexCount = 0;
    f32 tolerance = 1.0f / 256.0f;
    std::vector<std::vector<f32>> frames; // each vertexCount * 3 floats
    std::vector<u8> hidden;               // per frame, 1 = hidden (missing = shown)
};

struct ClipDesc {
    u32 frames = 0;
    u32 rate = 30;
    u32 firstFrame = 0;
    std::vector<TrackDesc> tracks;
    std::vector<VertexTrackDesc> vertexTracks;
};

// The channel types of the four bone roles.
ChannelDesc positionChannel();
ChannelDesc rotationChannel();
ChannelDesc scaleChannel();
ChannelDesc visibilityChannel();

// Fills an empty resource from the description. False (with a message) when
// a vertex track's frames do not match its vertex count.
bool buildClip(const ClipDesc& clip, AnimResource* out, std::string* error);
// The file bytes of the clip.
bool writeClip(const ClipDesc& clip, std::vector<u8>* bytes, std::string* error);

// Encodes frames (each vertexCount * 3 floats) into stream.
bool encodeVertexStream(const std::vector<std::vector<f32>>& frames, u32 vertexCount, f32 tolerance,
                        VertexAnimStream* stream, std::string* error);

// The text form, one statement a line ('#' starts a comment):
//   clip FRAMES RATE [FIRST]
//   track NAME
//     position FRAME X Y Z [FLAGS]       rotation FRAME X Y Z W [FLAGS]
//     scale FRAME X Y Z [FLAGS]          visible FRAME 0|1
//     attribute uint|int|real KIND ID_NAME [ID_NAME|NUMBER ...]
//       key FRAME VALUE [FLAGS]
//   vertex NAME VERTICES [TOLERANCE] [hold]
//     frame X Y Z X Y Z ...             (one line per frame)
//     hide FRAME [FRAME ...]
// An attribute's channel id is the hash of its second id name (the
// parameter); names hash with FNV-1a, numbers are taken as they are.
bool parseClipText(const std::string& text, ClipDesc* out, std::string* error);

struct KqaChunkDesc {
    char tag[4] = {' ', ' ', ' ', ' '};
    std::vector<u8> payload;
    u32 payloadBits = 0; // 0 = all the payload's bytes
};
// "KQA ", then each chunk's tag, bit length and payload, packed in bits.
std::vector<u8> writeKqaContainer(const std::vector<KqaChunkDesc>& chunks);

} // namespace kelvo::tools
