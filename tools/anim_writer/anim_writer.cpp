/*
 * Turns the text description of an animation clip into the bytes the engine loads, and packs
 * tagged payloads into a KQA container. Text goes through parseClipText into a ClipDesc; writeClip
 * then has buildClip fill an AnimResource, which writes itself to a memory stream. Bone and
 * attribute keys are packed into one blob per track, while vertex tracks go through
 * encodeVertexStream, which stores quantized differences in blocks of 16 frames. The quantization
 * tolerance is not an argument of the engine's bit chooser but is set by a separate call before
 * each stream is encoded.
 */
#include "anim_writer.h"

#include "engine/animation/skeletal/vertex_animation.h"
#include "engine/core/bit_stream.h"
#include "engine/core/hash.h"
#include "engine/filesystem/stream.h"
#include "engine/kqa/quantize.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace kelvo::tools {

// Type 4 is used for channels with three values per key and type 5 for rotations with four, as
// parseClipText reads them.
ChannelDesc positionChannel() {
    ChannelDesc c;
    c.type = 4;
    return c;
}
ChannelDesc rotationChannel() {
    ChannelDesc c;
    c.type = 5;
    return c;
}
ChannelDesc scaleChannel() {
    ChannelDesc c;
    c.type = 4;
    return c;
}
ChannelDesc visibilityChannel() {
    ChannelDesc c;
    c.type = ANIMCHANNELDATATYPE_UINT;
    return c;
}

namespace {

// Appends one key value of exactly size bytes, zero-filled past the data. The size must not exceed
// 16, the length of the local buffer.
void appendValue(std::vector<u8>* blob, i32 type, u32 size, const KeyDesc& key) {
    u8 bytes[16] = {};
    if (type == ANIMCHANNELDATATYPE_UINT) {
        u32 v = static_cast<u32>(key.v[0]);
        std::memcpy(bytes, &v, 4);
    } else if (type == ANIMCHANNELDATATYPE_INT) {
        i32 v = static_cast<i32>(key.v[0]);
        std::memcpy(bytes, &v, 4);
    } else {
        // Writes as many floats as fit in size, at most four: a size of 12 takes three and leaves
        // the fourth value out.
        for (u32 i = 0; i < 4 && i * 4 < size; ++i) {
            f32 v = static_cast<f32>(key.v[i]);
            std::memcpy(bytes + i * 4, &v, 4);
        }
    }
    blob->insert(blob->end(), bytes, bytes + size);
}

// Keys of desc into channel, values appended to blob (offsets kept; the
// pointers are set once the blob is final).
void fillChannel(const ChannelDesc& desc, u32 role, AnimationChannel* channel, std::vector<u8>* blob,
                 std::vector<u32>* offsets) {
    channel->id = desc.id;
    channel->m_dataType = desc.type;
    u32 size = animChannelDataTypeSize(desc.type);
    u32 roleSize = animBoneChannelRoleSize(role);
    // Takes the larger of the two sizes, so a value stored with a smaller type still fills the
    // space its bone role calls for.
    size = roleSize > size ? roleSize : size;
    channel->m_keyframes.resize(static_cast<u32>(desc.keys.size()));
    for (u32 k = 0; k < desc.keys.size(); ++k) {
        channel->m_keyframes[k].frame = desc.keys[k].frame;
        channel->m_keyframes[k].flags = desc.keys[k].flags;
        // Offsets are kept because the vector may move its storage as it grows, which would leave
        // pointers dangling.
        offsets->push_back(static_cast<u32>(blob->size()));
        appendValue(blob, desc.type, size, desc.keys[k]);
    }
}

// Stands in for the role of attribute channels, which do not belong to a bone slot.
constexpr u32 kNoRole = 0xFFFFFFFFu;

// Width of a sign-magnitude 8.8 field that holds every value (0 when all are 0).
u32 fixedWidth(const f32* values, u32 count, u32* codes) {
    u32 width = 0;
    for (u32 i = 0; i < count; ++i) {
        i8 bits = 0;
        i32 code = static_cast<i32>(floatToFixed8(values[i], &bits));
        // Negating in 64 bits keeps the most negative 32-bit code from overflowing.
        u32 magnitude = static_cast<u32>(code < 0 ? -static_cast<i64>(code) : code);
        codes[i] = magnitude;
        if (code < 0) {
            codes[i] |= 0x80000000u; // sign, moved to the field's top bit below
        }
        // Zero codes never widen the field, so a group of zeros takes no bits at all.
        if (code != 0) {
            u32 w = static_cast<u32>(bits);
            width = w > width ? w : width;
        }
    }
    return width;
}

// The width must leave room for the sign above the magnitude. In 8.8, -1.5 has magnitude 384; in a
// 10-bit field the sign adds 512, giving 896. Width 0 returns early because the shift by width - 1
// would be undefined.
u32 signMagnitude(u32 code, u32 width) {
    if (width == 0) {
        return 0;
    }
    u32 magnitude = code & 0x7FFFFFFFu;
    bool negative = (code & 0x80000000u) != 0;
    return negative ? magnitude | (1u << (width - 1)) : magnitude;
}

} // namespace

bool encodeVertexStream(const std::vector<std::vector<f32>>& frames, u32 vertexCount, f32 tolerance,
                        VertexAnimStream* stream, std::string* error) {
    const u32 frameCount = static_cast<u32>(frames.size());
    for (const std::vector<f32>& frame : frames) {
        // All frames are checked before the stream is touched. The product is taken in size_t so
        // that a large vertex count does not wrap at 32 bits.
        if (frame.size() != static_cast<size_t>(vertexCount) * 3) {
            *error = "a frame does not hold vertices x 3 floats";
            return false;
        }
    }
    stream->kind = 0;
    stream->m_numFrames = static_cast<i32>(frameCount);
    stream->m_numVertices = static_cast<i32>(vertexCount);
    // Rounds up: 16 frames make one block, 17 to 32 make two, and none make none.
    stream->m_numBlocks = (frameCount + 15) / 16;
    stream->blockHeaders.reset(stream->m_numBlocks > 0 ? new BitStream[stream->m_numBlocks] : nullptr);
    stream->codes.reset();
    // Must come before chooseQuantizationBits3, which has no tolerance parameter.
    setQuantizationTolerance(tolerance);
    // Holds the positions a reader would have rebuilt so far, not the source positions.
    std::vector<f32> decoded(static_cast<size_t>(vertexCount) * 3, 0.0f);
    std::vector<f32> data(decoded.size());
    for (u32 block = 0; block < stream->m_numBlocks; ++block) {
        const u32 s = block * 16;
        const u32 n = frameCount - s < 16 ? frameCount - s : 16;
        f32 mins[16][3];
        f32 maxs[16][3];
        u8 widths[16][3];
        u32 offsets[16];
        for (u32 k = 0; k < n; ++k) {
            const std::vector<f32>& target = frames[s + k];
            for (size_t i = 0; i < data.size(); ++i) {
                // The first frame of a block is stored whole, so a block can be decoded without
                // the one before. Later frames are differences from the rebuilt positions, which
                // stops errors adding up: if 1.0 was rebuilt as 0.98 and the next target is 1.1,
                // the difference stored is 0.12, not 0.10.
                data[i] = k == 0 ? target[i] : target[i] - decoded[i];
            }
            chooseQuantizationBits3(data.data(), vertexCount, mins[k], maxs[k], widths[k]);
            // The bit position is taken before the frame's codes are written, so it marks where
            // they start. It must stay below 2^31, because the header gives the width of offsets
            // in five bits, which reach only 31.
            u64 offset = stream->codes.writeBit();
            if (offset >= 0x80000000ull) {
                *error = "vertex stream too large";
                return false;
            }
            offsets[k] = static_cast<u32>(offset);
            // Codes are grouped by component: x of every vertex, then y, then z.
            for (u32 c = 0; c < 3; ++c) {
                const u32 b = widths[k][c];
                for (u32 v = 0; v < vertexCount; ++v) {
                    f32 x = data[v * 3 + c];
                    // A component with width 0 writes no codes; its value then comes from the
                    // range alone, with code 0.
                    u32 code = b > 0 ? quantizeValue(b, x, mins[k][c], maxs[k][c]) : 0;
                    if (b > 0) {
                        stream->codes.writeBits(code, b);
                    }
                    // Decodes the code just written, so that the next frame's difference starts
                    // from the quantized result. The 0.0f is the base, which this writer leaves at
                    // zero.
                    f32 value = vertexCodeValue(mins[k][c], maxs[k][c], 0.0f, code, b);
                    decoded[v * 3 + c] = k == 0 ? value : decoded[v * 3 + c] + value;
                }
            }
        }
        // Field widths: first-frame triples, then the nine delta arrays.
        u32 minCodes[16][3];
        u32 maxCodes[16][3];
        // The first two widths cover the first frame's minimum and maximum triples; the third
        // belongs to the bases and stays 0.
        u32 aw[3] = {fixedWidth(mins[0], 3, minCodes[0]), fixedWidth(maxs[0], 3, maxCodes[0]), 0};
        // Entries 0 to 2 are the widths of the minimums for x, y and z, 3 to 5 those of the
        // maximums, and 6 to 8 those of the bases, which remain 0.
        u32 dw[9] = {};
        for (u32 k = 1; k < n; ++k) {
            fixedWidth(mins[k], 3, minCodes[k]);
            fixedWidth(maxs[k], 3, maxCodes[k]);
            for (u32 c = 0; c < 3; ++c) {
                // Measured one component at a time, so an axis with large ranges does not widen
                // the fields of the other two.
                u32 wMin = fixedWidth(&mins[k][c], 1, &minCodes[k][c]);
                u32 wMax = fixedWidth(&maxs[k][c], 1, &maxCodes[k][c]);
                dw[c] = wMin > dw[c] ? wMin : dw[c];
                dw[3 + c] = wMax > dw[3 + c] ? wMax : dw[3 + c];
            }
        }
        // All widths in the header are written with the same number of bits, so that number has to
        // suit the largest, including the code widths of each frame.
        u32 largest = 0;
        for (u32 w : aw) {
            largest = w > largest ? w : largest;
        }
        for (u32 w : dw) {
            largest = w > largest ? w : largest;
        }
        u32 largestOffset = 0;
        for (u32 k = 0; k < n; ++k) {
            for (u32 c = 0; c < 3; ++c) {
                largest = widths[k][c] > largest ? widths[k][c] : largest;
            }
            largestOffset = offsets[k] > largestOffset ? offsets[k] : largestOffset;
        }
        if (largest > 32) {
            *error = "a field wider than 32 bits";
            return false;
        }
        const u32 w = largest == 0 ? 0 : bitsFor(largest);
        const u32 o = largestOffset == 0 ? 0 : bitsFor(largestOffset);
        BitStream& header = stream->blockHeaders[block];
        // From here on the order of writes is the layout of the header: sizes of the width and
        // offset fields, range widths, code widths, offsets, then the ranges. Later fields can be
        // read only with the widths that come before them.
        header.writeBits(w, 3);
        header.writeBits(o, 5);
        for (u32 x : aw) {
            header.writeBits(x, w);
        }
        for (u32 x : dw) {
            header.writeBits(x, w);
        }
        for (u32 k = 0; k < n; ++k) {
            for (u32 c = 0; c < 3; ++c) {
                header.writeBits(widths[k][c], w);
            }
        }
        // A short last block writes only its own n entries, so a reader has to derive n from the
        // stream's frame count.
        for (u32 k = 0; k < n; ++k) {
            header.writeBits(offsets[k], o);
        }
        for (u32 c = 0; c < 3; ++c) {
            header.writeBits(signMagnitude(minCodes[0][c], aw[0]), aw[0]);
        }
        for (u32 c = 0; c < 3; ++c) {
            header.writeBits(signMagnitude(maxCodes[0][c], aw[1]), aw[1]);
        }
        // Bases are 0: three 0-bit fields, then the base delta arrays (width 0).
        for (u32 k = 0; k < 6; ++k) {
            u32 c = k % 3;
            for (u32 f = 1; f < n; ++f) {
                u32 code = k < 3 ? minCodes[f][c] : maxCodes[f][c];
                header.writeBits(signMagnitude(code, dw[k]), dw[k]);
            }
        }
    }
    return true;
}

// Clears the resource first, so it may be reused. When a vertex track fails, false is returned and
// the resource is left partly filled.
bool buildClip(const ClipDesc& clip, AnimResource* out, std::string* error) {
    out->unload();
    out->m_numFrames = clip.frames;
    out->m_frameRate = clip.rate;
    out->m_firstFrame = clip.firstFrame;
    out->setTrackCount(static_cast<u32>(clip.tracks.size()));
    for (u32 t = 0; t < clip.tracks.size(); ++t) {
        const TrackDesc& desc = clip.tracks[t];
        AnimTrack& track = out->tracks[t];
        track.name.assign(desc.name.c_str());
        u32 channels = 0;
        // A channel's index is its role, so empty channels before the last used one must be kept.
        // A track with only rotation keys gets two channels, the first without keys.
        for (u32 c = 0; c < 4; ++c) {
            if (!desc.channels[c].keys.empty()) {
                channels = c + 1;
            }
        }
        std::vector<u8> blob;
        std::vector<u32> offsets;
        track.channels.resize(channels);
        for (u32 c = 0; c < channels; ++c) {
            // Works on a copy because the description is const and an unset type is filled in from
            // the role.
            ChannelDesc channel = desc.channels[c];
            if (channel.type == ANIMCHANNELDATATYPE_INVALID) {
                channel.type = c == 3 ? ANIMCHANNELDATATYPE_UINT : (c == 1 ? 5 : 4);
            }
            fillChannel(channel, c, &track.channels[c], &blob, &offsets);
        }
        track.attributes.resize(static_cast<u32>(desc.attributes.size()));
        for (u32 a = 0; a < desc.attributes.size(); ++a) {
            AnimAttributeChannel& attribute = track.attributes[a];
            attribute.kind = desc.attributes[a].kind;
            attribute.ids.resize(static_cast<u32>(desc.attributes[a].ids.size()));
            for (u32 i = 0; i < desc.attributes[a].ids.size(); ++i) {
                attribute.ids[i] = desc.attributes[a].ids[i];
            }
            fillChannel(desc.attributes[a].channel, kNoRole, &attribute, &blob, &offsets);
        }
        track.blob.resize(static_cast<u32>(blob.size()));
        if (!blob.empty()) {
            std::memcpy(track.blob.data(), blob.data(), blob.size());
        }
        // Walks the offsets in the order fillChannel added them: bone channels first, then
        // attributes. If either order changes, the other must change with it, or keys will point
        // to the wrong values.
        u32 next = 0;
        for (AnimationChannel& channel : track.channels) {
            for (Keyframe& key : channel.m_keyframes) {
                // Points into the track's own blob, so the blob must not be resized after this.
                key.value = track.blob.data() + offsets[next++];
            }
        }
        for (AnimAttributeChannel& attribute : track.attributes) {
            for (Keyframe& key : attribute.m_keyframes) {
                key.value = track.blob.data() + offsets[next++];
            }
        }
        // Runs last, once the track's channels, attributes and value pointers are all in place.
        AnimResource::finishTrack(track);
    }
    for (const VertexTrackDesc& desc : clip.vertexTracks) {
        VertexAnimTrack* track = out->addVertexTrack();
        track->name.assign(desc.name.c_str());
        track->flags = desc.flags;
        track->m_numStreams = 1;
        track->m_numFrames = static_cast<i32>(desc.frames.size());
        track->streams.reset(new VertexAnimStream[1]);
        if (!encodeVertexStream(desc.frames, desc.vertexCount, desc.tolerance, &track->streams[0], error)) {
            return false;
        }
        const u32 blocks = track->streams[0].m_numBlocks;
        track->m_numBlocks = blocks;
        track->visibility.resize(blocks);
        track->bounds.resize(blocks);
        for (u32 f = 0; f < desc.frames.size(); ++f) {
            // A hidden list shorter than the frames leaves the rest visible.
            bool hidden = f < desc.hidden.size() && desc.hidden[f] != 0;
            if (!hidden) {
                // One bit per frame within its block: frame 20 sets bit 4 of block 1.
                track->visibility[f / 16] = static_cast<u16>(track->visibility[f / 16] | (1u << (f % 16)));
            }
            for (u32 v = 0; v < desc.vertexCount; ++v) {
                const f32* p = &desc.frames[f][v * 3];
                // The bounds of a block come from the source positions and include hidden frames.
                track->bounds[f / 16].expandByPoint(Vector3{p[0], p[1], p[2]});
            }
        }
    }
    return true;
}

// The caller's bytes are replaced only on success; on failure they keep their old content.
bool writeClip(const ClipDesc& clip, std::vector<u8>* bytes, std::string* error) {
    AnimResource resource;
    if (!buildClip(clip, &resource, error)) {
        return false;
    }
    MemoryStream stream;
    if (!resource.write(stream)) {
        *error = "short write";
        return false;
    }
    const u8* data = static_cast<const u8*>(stream.buffer().data());
    // Copies up to the write position rather than the buffer's full size, which may be larger.
    bytes->assign(data, data + stream.position());
    return true;
}

namespace {

// A word that is a decimal number to its last character is used as that number; other words are
// hashed. So "2" gives 2, while "2x" and "Body" give hashes.
u32 idValue(const std::string& word) {
    char* end = nullptr;
    unsigned long v = std::strtoul(word.c_str(), &end, 10);
    if (!word.empty() && end != nullptr && *end == 0) {
        return static_cast<u32>(v);
    }
    return fnv1aHash(word.c_str());
}

bool readKey(std::istringstream& in, u32 values, KeyDesc* key) {
    if (!(in >> key->frame)) {
        return false;
    }
    for (u32 i = 0; i < values; ++i) {
        if (!(in >> key->v[i])) {
            return false;
        }
    }
    // Flags are optional. They are read into a local because a failed read may store 0, which
    // would overwrite the key's default.
    u32 flags = 0;
    if (in >> flags) {
        key->flags = flags;
    }
    return true;
}

} // namespace

bool parseClipText(const std::string& text, ClipDesc* out, std::string* error) {
    *out = ClipDesc();
    std::istringstream lines(text);
    std::string line;
    u32 number = 0;
    // These three mark what the next lines add to. They point into vectors that can move when they
    // grow, so each is taken again after every append.
    TrackDesc* track = nullptr;
    AttributeDesc* attribute = nullptr;
    VertexTrackDesc* vertex = nullptr;
    bool haveClip = false;
    auto bad = [&](const char* what) {
        *error = "line " + std::to_string(number) + ": " + what;
        return false;
    };
    while (std::getline(lines, line)) {
        ++number;
        // The rest of the line from the first # is dropped, so names cannot contain that
        // character.
        size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.erase(hash);
        }
        std::istringstream in(line);
        std::string word;
        // Blank and comment lines are skipped after being counted, which keeps the line numbers in
        // messages correct.
        if (!(in >> word)) {
            continue;
        }
        if (word == "clip") {
            if (!(in >> out->frames >> out->rate)) {
                return bad("clip FRAMES RATE [FIRST]");
            }
            in >> out->firstFrame;
            haveClip = true;
        } else if (word == "track") {
            out->tracks.emplace_back();
            track = &out->tracks.back();
            // Without this reset, a key line in the new track would go to the last attribute of
            // the previous one.
            attribute = nullptr;
            vertex = nullptr;
            if (!(in >> track->name)) {
                return bad("track NAME");
            }
        } else if (word == "position" || word == "rotation" || word == "scale" || word == "visible") {
            if (track == nullptr) {
                return bad("a key outside a track");
            }
            u32 role = word == "position" ? 0 : (word == "rotation" ? 1 : (word == "scale" ? 2 : 3));
            ChannelDesc& channel = track->channels[role];
            channel.type = role == 3 ? ANIMCHANNELDATATYPE_UINT : (role == 1 ? 5 : 4);
            KeyDesc key;
            // A rotation key takes four values, a visibility key one, and positions and scales
            // three.
            if (!readKey(in, role == 1 ? 4 : (role == 3 ? 1 : 3), &key)) {
                return bad("bad key");
            }
            channel.keys.push_back(key);
        } else if (word == "attribute") {
            if (track == nullptr) {
                return bad("an attribute outside a track");
            }
            std::string type;
            AttributeDesc desc;
            if (!(in >> type >> desc.kind)) {
                return bad("attribute uint|int|real KIND IDS...");
            }
            // The -2 marks an unknown word and is refused before the attribute is added.
            desc.channel.type = type == "uint" ? 0 : (type == "int" ? 1 : (type == "real" ? 2 : -2));
            if (desc.channel.type == -2) {
                return bad("attribute type must be uint, int or real");
            }
            std::string id;
            while (in >> id) {
                desc.ids.push_back(idValue(id));
            }
            // Checked here because buildClip copies the IDs without counting them. More IDs than
            // needed are accepted.
            if (desc.ids.size() < (desc.kind == 0 ? 4u : (desc.kind == 1 ? 3u : 0u))) {
                return bad("kind 0 needs four ids, kind 1 three");
            }
            // The second ID is used when there is one: "Body u_alpha 0 0" takes the hash of
            // u_alpha. A single ID is used itself, and with none the value is 0.
            desc.channel.id = desc.ids.size() > 1 ? desc.ids[1] : (desc.ids.empty() ? 0 : desc.ids[0]);
            track->attributes.push_back(desc);
            attribute = &track->attributes.back();
        } else if (word == "key") {
            if (attribute == nullptr) {
                return bad("a key outside an attribute");
            }
            KeyDesc key;
            if (!readKey(in, 1, &key)) {
                return bad("key FRAME VALUE [FLAGS]");
            }
            attribute->channel.keys.push_back(key);
        } else if (word == "vertex") {
            out->vertexTracks.emplace_back();
            vertex = &out->vertexTracks.back();
            // Leaving the bone track means that a position or attribute line after this one is
            // refused until a new track starts.
            track = nullptr;
            attribute = nullptr;
            if (!(in >> vertex->name >> vertex->vertexCount)) {
                return bad("vertex NAME VERTICES [TOLERANCE] [hold]");
            }
            std::string option;
            // Options may come in either order. Any word other than "hold" is taken as the
            // tolerance, and one that is not a number becomes 0, which the check below refuses.
            while (in >> option) {
                if (option == "hold") {
                    vertex->flags |= kVertexTrackNoInterpolation;
                } else {
                    vertex->tolerance = std::strtof(option.c_str(), nullptr);
                }
            }
            // Written as a negation so that NaN is refused too.
            if (!(vertex->tolerance > 0.0f)) {
                return bad("the tolerance must be above 0");
            }
        } else if (word == "frame") {
            if (vertex == nullptr) {
                return bad("a frame outside a vertex track");
            }
            std::vector<f32> frame;
            f32 v = 0.0f;
            // Reading stops at the first word that is not a number, and the count check then
            // catches a frame left short.
            while (in >> v) {
                frame.push_back(v);
            }
            if (frame.size() != static_cast<size_t>(vertex->vertexCount) * 3) {
                return bad("a frame needs VERTICES x 3 numbers");
            }
            vertex->frames.push_back(frame);
        } else if (word == "hide") {
            if (vertex == nullptr) {
                return bad("hide outside a vertex track");
            }
            u32 f = 0;
            while (in >> f) {
                // The list grows to the highest frame named, so the limit of 1,048,576 keeps a
                // mistyped number from claiming a huge amount of memory.
                if (f >= 1u << 20) {
                    return bad("frame out of range");
                }
                if (vertex->hidden.size() <= f) {
                    // Frames skipped over are filled with 0, meaning visible: "hide 5" on an empty
                    // list makes six entries with only the last set.
                    vertex->hidden.resize(f + 1, 0);
                }
                vertex->hidden[f] = 1;
            }
        } else {
            return bad("unknown statement");
        }
    }
    // Checked after the loop, so the clip line may stand anywhere in the text.
    if (!haveClip) {
        *error = "no clip line";
        return false;
    }
    if (out->rate == 0) {
        *error = "the frame rate must be above 0";
        return false;
    }
    return true;
}

// Everything goes into a single bit stream with no padding between chunks, so a chunk whose length
// is not a multiple of 8 shifts the ones after it off byte boundaries.
std::vector<u8> writeKqaContainer(const std::vector<KqaChunkDesc>& chunks) {
    BitStream bits;
    for (char c : {'K', 'Q', 'A', ' '}) {
        bits.writeBits(static_cast<u8>(c), 8);
    }
    for (const KqaChunkDesc& chunk : chunks) {
        for (char c : chunk.tag) {
            bits.writeBits(static_cast<u8>(c), 8);
        }
        // A bit count of 0 means the whole payload. Any other count wins over the payload's size:
        // 12 bits of two bytes drops the last four bits, and a count beyond the payload is filled
        // with zeros.
        u32 length = chunk.payloadBits != 0 ? chunk.payloadBits : static_cast<u32>(chunk.payload.size() * 8);
        bits.writeBits(length, 32);
        for (u32 i = 0; i < length; ++i) {
            u8 byte = i / 8 < chunk.payload.size() ? chunk.payload[i / 8] : 0;
            // Takes the lowest bit of each byte first, so five bits of 0xAA are written as 0, 1,
            // 0, 1, 0.
            bits.writeBits((byte >> (i % 8)) & 1u, 1);
        }
    }
    return std::vector<u8>(bits.bytes(), bits.bytes() + bits.byteCount());
}

} // namespace kelvo::tools
