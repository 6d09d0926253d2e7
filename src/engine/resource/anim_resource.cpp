/*
 * Reads and writes a binary animation file: tracks of keyed channels, then optional vertex
 * animation. Reading goes top down, from read to readTrack to readChannel and readAttribute, then
 * to readVertexSection, and each level checks a count against the bytes left before it allocates.
 * The write methods emit the same fields in the same order, so a change to one side needs the
 * matching change to the other. Key values are pointers into their track's blob, which must
 * therefore be loaded before the channels. A failure below read makes read drop what was loaded so
 * far.
 */
#include "engine/resource/anim_resource.h"

#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/kqa/kqa_container.h"

#include <cstring>

namespace kelvo {

KELVO_DEFINE_TYPE(AnimResource, "AnimResource", Resource::typeRecord())

namespace {

// Smallest records, for bounding counts by the bytes left.
constexpr u64 kMinTrackBytes = 16;       // name length, blob size, channel and attribute counts
constexpr u64 kMinChannelBytes = 12;     // id, type, key count
constexpr u64 kMinAttributeBytes = 20;   // kind, id count, a channel
constexpr u64 kKeyBytes = 12;            // frame, value offset, flags
constexpr u64 kMinVertexTrackBytes = 28; // name length, flags, two counts, 8 reserved, block count
constexpr u64 kMinStreamBytes = 16;      // kind, frames, vertices, code bit count
constexpr u64 kBlockBytes = 2 + 24;      // visibility mask and box
// Passed as the role for attribute channels, whose place in the track says nothing about value
// size, so only their data type bounds the key check.
constexpr u32 kNoRole = 0xFFFFFFFFu;
// Written into the vertex section's 16-byte lead-in, which readVertexSection steps over without
// using it.
constexpr u32 kVertexSectionVersion = 6;

// Counted reads: a short read goes to the stream's hook and fails the file.
class Reader {
public:
    // Holds nothing but the reference, so several readers, and direct calls such as readU32Array,
    // can take turns on one stream and share its position.
    explicit Reader(Stream& stream) : m_stream(stream) {}
    bool bytes(void* dest, u32 n) {
        // Returns before touching the stream, so an empty block may pass a null destination.
        if (n == 0) {
            return true;
        }
        u32 got = m_stream.read(dest, 1, n);
        if (got != n) {
            m_stream.onReadError(streamReport(n, got));
            return false;
        }
        return true;
    }
    bool u32v(u32* v) { return bytes(v, 4); }
    bool i32v(i32* v) { return bytes(v, 4); }
    bool f32v(f32* v) { return bytes(v, 4); }
    u64 left() { return m_stream.bytesLeft(); }
    // count records of at least recordBytes each fit in what is left.
    bool fits(u64 count, u64 recordBytes) { return count * recordBytes <= left(); }

private:
    Stream& m_stream;
};

// Errors stick: after one short write this writer emits nothing more, so callers can issue a run
// of writes and test ok() once at the end. Each writer keeps its own flag, so a failure in a
// nested write method reaches the caller only through that method's result.
class Writer {
public:
    explicit Writer(Stream& stream) : m_stream(stream) {}
    void bytes(const void* src, u32 n) {
        if (n == 0 || !m_ok) {
            return;
        }
        u32 put = m_stream.write(src, 1, n);
        if (put != n) {
            m_stream.onWriteError(streamReport(n, put));
            m_ok = false;
        }
    }
    void u32v(u32 v) { bytes(&v, 4); }
    void i32v(i32 v) { bytes(&v, 4); }
    void f32v(f32 v) { bytes(&v, 4); }
    bool ok() const { return m_ok; }

private:
    Stream& m_stream;
    bool m_ok = true;
};

// Reads a length-prefixed name that has no terminator in the file. The length is checked against
// the bytes left before allocating, which also keeps a length of 0xFFFFFFFF from wrapping to 0 at
// length + 1 in any stream shorter than that.
bool readName(Reader& in, String* name) {
    u32 length = 0;
    if (!in.u32v(&length) || !in.fits(length, 1)) {
        return false;
    }
    Array<char> text;
    if (!text.resize(length + 1) || !in.bytes(text.data(), length)) {
        return false;
    }
    // The extra byte ends the text, because assign is given only a pointer.
    text[length] = 0;
    name->assign(text.data());
    return true;
}

// Marks a channel constant when it has one key, or two keys whose value bytes are identical. With
// no keys, or with three or more, the flag stays 0 even if all the values match. The comparison is
// bytewise, so 0.0 and -0.0 count as different. m_numKeyframes must be set and the key values must
// point at data before the call.
void setChannelConstant(AnimationChannel& channel) {
    u32 n = channel.m_numKeyframes;
    channel.constant = 0;
    if (n == 1 || n == 2) {
        const Keyframe& first = channel.m_keyframes[0];
        const Keyframe& last = channel.m_keyframes[n - 1];
        u32 size = animChannelDataTypeSize(channel.m_dataType);
        // With one key, first and last are the same key and compare equal. A type size of 0 leaves
        // nothing to compare and counts as constant.
        channel.constant = (size == 0 || std::memcmp(first.value, last.value, size) == 0) ? 1 : 0;
    }
}

// Returns false so that a caller can log and leave in one statement.
bool fail(const char* what) {
    KELVO_LOG_WRN("AnimResource: %s\n", what);
    return false;
}

} // namespace

AnimResource::AnimResource() = default;

AnimResource::~AnimResource() { unload(); }

// If the file cannot be read, the present contents stay as they were; once read starts, they are
// gone whether or not it succeeds.
bool AnimResource::load(const char* path, u32 /*groupId*/) {
    MemoryStream stream;
    if (!stream.load(FileSystemRegistry::getDefault(), path)) {
        KELVO_LOG_WRN("AnimResource: cannot read %s\n", path);
        return false;
    }
    if (!read(stream)) {
        KELVO_LOG_WRN("AnimResource: bad animation file %s\n", path);
        return false;
    }
    return true;
}

void AnimResource::unload() {
    tracks.reset();
    m_numTracks = 0;
    freeVertexTracks();
    m_externalStream.reset();
}

// The array holds plain pointers that this resource owns, so each track is deleted before the
// array lets go of them.
void AnimResource::freeVertexTracks() {
    for (VertexAnimTrack* track : vertexTracks) {
        delete track;
    }
    vertexTracks.release();
}

// Replaces the whole track array: earlier tracks are destroyed, not carried over, and pointers to
// them become invalid.
void AnimResource::setTrackCount(u32 count) {
    tracks.reset(count > 0 ? new AnimTrack[count] : nullptr);
    m_numTracks = count;
}

// The resource keeps ownership of the returned track. As it is listed at once, a track that is
// only half read is still freed by unload.
VertexAnimTrack* AnimResource::addVertexTrack() {
    VertexAnimTrack* track = new VertexAnimTrack();
    vertexTracks.pushBack(track);
    return track;
}

// Brings the derived fields of a track filled in by hand into line with its arrays: name hash,
// counts and constant flags. Call it after the last change to the name, blob, keys or ids.
// readTrack does the same work itself for loaded tracks.
void AnimResource::finishTrack(AnimTrack& track) {
    track.nameHash = fnv1aHash(track.name.text());
    track.m_numChannels = track.channels.count();
    track.m_numAttributes = track.attributes.count();
    track.blobSize = track.blob.count();
    track.m_numEmptyAttributes = 0;
    // A track without attributes is not marked constant. An attribute with no keys also clears the
    // mark, since its own constant flag is 0.
    bool allConstant = track.m_numAttributes > 0;
    for (AnimationChannel& channel : track.channels) {
        channel.m_numKeyframes = channel.m_keyframes.count();
        setChannelConstant(channel);
    }
    for (AnimAttributeChannel& attribute : track.attributes) {
        attribute.m_numKeyframes = attribute.m_keyframes.count();
        attribute.m_numIds = attribute.ids.count();
        setChannelConstant(attribute);
        if (attribute.m_numKeyframes == 0) {
            ++track.m_numEmptyAttributes;
        }
        allConstant = allConstant && attribute.constant == 1;
    }
    track.m_attributesConstant = allConstant ? 1 : 0;
}

// Unloads first, so the resource never mixes old and new tracks. The early returns before
// setTrackCount need no unload of their own, as nothing has been built by then.
bool AnimResource::read(Stream& stream) {
    unload();
    Reader in(stream);
    i32 version = readHeader(stream, 1, 2);
    u32 trackCount = 0;
    if (!in.u32v(&m_numFrames) || !in.u32v(&m_frameRate) || !in.u32v(&trackCount)) {
        return fail("cut header");
    }
    if (m_frameRate == 0) {
        unload();
        return fail("frame rate 0");
    }
    if (!in.fits(trackCount, kMinTrackBytes)) {
        return fail("track count larger than the file");
    }
    setTrackCount(trackCount);
    for (u32 i = 0; i < trackCount; ++i) {
        if (!readTrack(stream, tracks[i])) {
            unload();
            return fail("bad track");
        }
    }
    u8 hasVertexAnimation = 0;
    if (!in.u32v(&m_firstFrame) || !in.bytes(&hasVertexAnimation, 1)) {
        unload();
        return fail("cut file after the tracks");
    }
    // The same flag byte leads to different data by version: version 1 holds the vertex tracks
    // inline, version 2 only an index to an external stream.
    if (hasVertexAnimation != 0 && version == 1) {
        if (!readVertexSection(stream)) {
            unload();
            return fail("bad vertex-animation section");
        }
    } else if (hasVertexAnimation != 0 && version == 2) {
        if (!in.u32v(&m_streamIndex)) {
            unload();
            return fail("cut stream index");
        }
        // No decoder fills the external stream: it loads without vertex animation.
        m_externalStream.reset(new KqaStream());
        m_externalStream->loadByIndex(m_streamIndex);
    }
    return true;
}

bool AnimResource::readTrack(Stream& stream, AnimTrack& track) {
    Reader in(stream);
    if (!readName(in, &track.name)) {
        return fail("bad track name");
    }
    track.nameHash = fnv1aHash(track.name.text());
    if (!in.u32v(&track.blobSize) || !in.fits(track.blobSize, 1)) {
        return fail("bad blob size");
    }
    // The blob must have its final size here. The keys read below store addresses inside it, so
    // resizing it later could leave them dangling.
    if (!track.blob.resize(track.blobSize) || !in.bytes(track.blob.data(), track.blobSize)) {
        return fail("cut blob");
    }
    u32 channels = 0;
    u32 attributes = 0;
    if (!in.u32v(&channels) || !in.u32v(&attributes)) {
        return fail("cut track");
    }
    // Both counts are tested together, in 64 bits so that the products cannot wrap. For example, 2
    // channels and 1 attribute need at least 2 * 12 + 20 = 44 bytes.
    if (static_cast<u64>(channels) * kMinChannelBytes + static_cast<u64>(attributes) * kMinAttributeBytes > in.left()) {
        return fail("channel counts larger than the file");
    }
    track.m_numChannels = channels;
    track.m_numAttributes = attributes;
    track.channels.resize(channels);
    track.attributes.resize(attributes);
    for (u32 i = 0; i < channels; ++i) {
        // The channel's index in the track serves as its role, so the order of channels in the
        // file matters.
        if (!readChannel(stream, track, track.channels[i], i)) {
            return false;
        }
    }
    track.m_numEmptyAttributes = 0;
    bool allConstant = attributes > 0;
    for (u32 i = 0; i < attributes; ++i) {
        AnimAttributeChannel& attribute = track.attributes[i];
        if (!readAttribute(stream, track, attribute)) {
            return false;
        }
        if (attribute.m_numKeyframes == 0) {
            ++track.m_numEmptyAttributes;
        }
        allConstant = allConstant && attribute.constant == 1;
    }
    track.m_attributesConstant = allConstant ? 1 : 0;
    return true;
}

// Reads one channel and turns each key's blob offset into a pointer. Attributes come through here
// too, for the channel part that follows their ids. The track's blob must already be loaded.
bool AnimResource::readChannel(Stream& stream, AnimTrack& track, AnimationChannel& channel, u32 role) {
    Reader in(stream);
    u32 keys = 0;
    if (!in.u32v(&channel.id) || !in.i32v(&channel.m_dataType) || !in.u32v(&keys)) {
        return fail("cut channel");
    }
    if (!in.fits(keys, kKeyBytes)) {
        return fail("key count larger than the file");
    }
    Array<u32> raw;
    // Three words per key: frame, value offset, flags.
    if (!raw.resize(keys * 3) || readU32Array(stream, raw.data(), keys * 3) != keys * 3) {
        return fail("cut keys");
    }
    // The bytes a sampler or the constant test reads at each key.
    u32 size = animChannelDataTypeSize(channel.m_dataType);
    if (role != kNoRole) {
        u32 roleSize = animBoneChannelRoleSize(role);
        // Takes the larger of the role's size and the type's size, so that either way of reading
        // the value stays inside the blob.
        size = roleSize > size ? roleSize : size;
    }
    channel.m_numKeyframes = keys;
    channel.m_keyframes.resize(keys);
    for (u32 k = 0; k < keys; ++k) {
        Keyframe& key = channel.m_keyframes[k];
        key.frame = raw[k * 3];
        u32 offset = raw[k * 3 + 1];
        key.flags = raw[k * 3 + 2];
        // The sum is made in 64 bits so a huge offset cannot wrap past the test. With a 100-byte
        // blob and a size of 16, offset 84 is the last one accepted.
        if (static_cast<u64>(offset) + size > track.blobSize) {
            return fail("key value outside its blob");
        }
        key.value = track.blob.data() + offset;
    }
    setChannelConstant(channel);
    return true;
}

bool AnimResource::readAttribute(Stream& stream, AnimTrack& track, AnimAttributeChannel& attribute) {
    Reader in(stream);
    u32 ids = 0;
    if (!in.u32v(&attribute.kind) || !in.u32v(&ids)) {
        return fail("cut attribute");
    }
    if (!in.fits(ids, 4)) {
        return fail("id count larger than the file");
    }
    attribute.m_numIds = ids;
    if (!attribute.ids.resize(ids) || readU32Array(stream, attribute.ids.data(), ids) != ids) {
        return fail("cut attribute ids");
    }
    // The ids themselves are read before this test, so it only guards later code that indexes them
    // by kind; other kinds may have any number, even none.
    if ((attribute.kind == 0 && ids < 4) || (attribute.kind == 1 && ids < 3)) {
        return fail("attribute with fewer ids than its kind reads");
    }
    return readChannel(stream, track, attribute, kNoRole);
}

// Fills the vertex tracks in place and returns at the first bad field, leaving partly built tracks
// in the list; read then calls unload to free them.
bool AnimResource::readVertexSection(Stream& stream) {
    Reader in(stream);
    // Covers the tag, version, zero word and frame rate that writeVertexSection puts first.
    u8 skipped[16];
    u32 trackCount = 0;
    if (!in.bytes(skipped, sizeof skipped) || !in.u32v(&trackCount)) {
        return fail("cut vertex section");
    }
    if (!in.fits(trackCount, kMinVertexTrackBytes)) {
        return fail("vertex track count larger than the file");
    }
    for (u32 t = 0; t < trackCount; ++t) {
        VertexAnimTrack* track = addVertexTrack();
        u32 blocks = 0;
        if (!readName(in, &track->name) || !in.u32v(&track->flags) || !in.i32v(&track->m_numStreams) ||
            !in.i32v(&track->m_numFrames) || !in.bytes(track->reserved, 8) || !in.u32v(&blocks)) {
            return fail("cut vertex track");
        }
        // Signs are checked before the casts to unsigned below, where -1 would become a count of
        // over four billion.
        if (track->m_numStreams < 0 || track->m_numFrames < 0) {
            return fail("negative vertex track count");
        }
        if (!in.fits(blocks, kBlockBytes)) {
            return fail("block count larger than the file");
        }
        track->m_numBlocks = blocks;
        track->visibility.resize(blocks);
        track->bounds.resize(blocks);
        if (readU16Array(stream, track->visibility.data(), blocks) != blocks) {
            return fail("cut visibility masks");
        }
        for (u32 b = 0; b < blocks; ++b) {
            f32 v[6];
            if (!in.bytes(v, sizeof v)) {
                return fail("cut block boxes");
            }
            // The file stores a box as minimum and maximum corners, while the write side computes
            // them from centre and half extent.
            track->bounds[b].setMinMax(Vector3{v[0], v[1], v[2]}, Vector3{v[3], v[4], v[5]});
        }
        u32 streams = static_cast<u32>(track->m_numStreams);
        if (!in.fits(streams, kMinStreamBytes)) {
            return fail("stream count larger than the file");
        }
        track->streams.reset(streams > 0 ? new VertexAnimStream[streams] : nullptr);
        for (u32 s = 0; s < streams; ++s) {
            VertexAnimStream& vs = track->streams[s];
            if (!in.i32v(&vs.kind) || !in.i32v(&vs.m_numFrames) || !in.i32v(&vs.m_numVertices)) {
                return fail("cut vertex stream");
            }
            if (vs.m_numFrames < 0 || vs.m_numVertices < 0) {
                return fail("negative vertex stream count");
            }
            // One header per 16 frames, rounded up: 16 frames need 1, 17 need 2 and 0 need none.
            u32 headers = (static_cast<u32>(vs.m_numFrames) + 15) / 16;
            if (!in.fits(headers, 4)) {
                return fail("block header count larger than the file");
            }
            vs.m_numBlocks = headers;
            vs.blockHeaders.reset(headers > 0 ? new BitStream[headers] : nullptr);
            // Runs one step past the headers on purpose: the last pass reads the stream's codes,
            // which are stored in the same form, a bit count and then the bytes.
            for (u32 h = 0; h <= headers; ++h) {
                BitStream& bits = h < headers ? vs.blockHeaders[h] : vs.codes;
                u32 bitCount = 0;
                if (!in.u32v(&bitCount)) {
                    return fail("cut bit stream");
                }
                // Rounds up to whole bytes, so 9 bits take 2. Widening first keeps a bit count
                // near the 32-bit limit from wrapping to a tiny size.
                u64 bytes = (static_cast<u64>(bitCount) + 7) / 8;
                if (bytes > in.left()) {
                    return fail("bit stream larger than the file");
                }
                if (bytes > 0 && (!bits.resize(static_cast<u32>(bytes), bitCount) ||
                                  !in.bytes(bits.bytes(), static_cast<u32>(bytes)))) {
                    return fail("cut bit stream");
                }
            }
        }
        // Blocks carry the visibility masks and boxes, so the track needs at least one for every
        // 16 frames of its first stream.
        if (streams > 0 && blocks < track->streams[0].m_numBlocks) {
            return fail("fewer blocks than the first stream's frames");
        }
    }
    return true;
}

// Always writes the version 1 form, with vertex tracks inline. A failed track stops the loop, and
// ok keeps that result although the later fields are still attempted through this method's own
// writer.
bool AnimResource::write(Stream& stream) {
    Writer out(stream);
    writeHeader(stream, 1);
    out.u32v(m_numFrames);
    out.u32v(m_frameRate);
    out.u32v(m_numTracks);
    bool ok = out.ok();
    for (u32 i = 0; ok && i < m_numTracks; ++i) {
        ok = writeTrack(stream, tracks[i]);
    }
    out.u32v(m_firstFrame);
    u8 hasVertexAnimation = vertexTracks.isEmpty() ? 0 : 1;
    out.bytes(&hasVertexAnimation, 1);
    ok = ok && out.ok();
    if (ok && hasVertexAnimation != 0) {
        ok = writeVertexSection(stream);
    }
    // Asks the stream as well, because the outcome of writeHeader is not otherwise looked at here.
    return ok && !stream.hasError();
}

bool AnimResource::writeTrack(Stream& stream, const AnimTrack& track) {
    Writer out(stream);
    out.u32v(track.name.length());
    out.bytes(track.name.text(), track.name.length());
    out.u32v(track.blob.count());
    out.bytes(track.blob.data(), track.blob.count());
    out.u32v(track.channels.count());
    out.u32v(track.attributes.count());
    bool ok = out.ok();
    for (const AnimationChannel& channel : track.channels) {
        ok = ok && writeChannel(stream, track, channel);
    }
    for (const AnimAttributeChannel& attribute : track.attributes) {
        ok = ok && writeAttribute(stream, track, attribute);
    }
    return ok;
}

bool AnimResource::writeChannel(Stream& stream, const AnimTrack& track, const AnimationChannel& channel) {
    Writer out(stream);
    out.u32v(channel.id);
    out.i32v(channel.m_dataType);
    out.u32v(channel.m_keyframes.count());
    for (const Keyframe& key : channel.m_keyframes) {
        out.u32v(key.frame);
        // Turns the pointer back into the blob offset that readChannel expects, so a value must
        // point into this same track's blob. A key without a value gets offset 0.
        out.u32v(key.value != nullptr ? static_cast<u32>(key.value - track.blob.data()) : 0);
        out.u32v(key.flags);
    }
    return out.ok();
}

bool AnimResource::writeAttribute(Stream& stream, const AnimTrack& track, const AnimAttributeChannel& attribute) {
    Writer out(stream);
    out.u32v(attribute.kind);
    out.u32v(attribute.ids.count());
    for (u32 id : attribute.ids) {
        out.u32v(id);
    }
    return out.ok() && writeChannel(stream, track, attribute);
}

bool AnimResource::writeVertexSection(Stream& stream) {
    Writer out(stream);
    out.bytes("VANM", 4);
    out.u32v(kVertexSectionVersion);
    out.u32v(0);
    out.f32v(static_cast<f32>(m_frameRate));
    out.u32v(vertexTracks.count());
    for (const VertexAnimTrack* track : vertexTracks) {
        out.u32v(track->name.length());
        out.bytes(track->name.text(), track->name.length());
        out.u32v(track->flags);
        out.i32v(track->m_numStreams);
        out.i32v(track->m_numFrames);
        out.bytes(track->reserved, 8);
        out.u32v(track->m_numBlocks);
        for (u32 b = 0; b < track->m_numBlocks; ++b) {
            // Masks and boxes missing from the arrays are filled with defaults, so the file always
            // holds as many as the block count promises.
            u16 mask = b < track->visibility.count() ? track->visibility[b] : 0;
            out.bytes(&mask, 2);
        }
        for (u32 b = 0; b < track->m_numBlocks; ++b) {
            Box box = b < track->bounds.count() ? track->bounds[b] : Box();
            f32 v[6] = {box.centre.x - box.halfExtent.x, box.centre.y - box.halfExtent.y,
                        box.centre.z - box.halfExtent.z, box.centre.x + box.halfExtent.x,
                        box.centre.y + box.halfExtent.y, box.centre.z + box.halfExtent.z};
            out.bytes(v, sizeof v);
        }
        for (i32 s = 0; s < track->m_numStreams; ++s) {
            const VertexAnimStream& vs = track->streams[s];
            out.i32v(vs.kind);
            out.i32v(vs.m_numFrames);
            out.i32v(vs.m_numVertices);
            u32 headers = (static_cast<u32>(vs.m_numFrames) + 15) / 16;
            for (u32 h = 0; h <= headers; ++h) {
                // The number of headers comes from the frame count, as it does in
                // readVertexSection. A header the stream does not have is written as a bit count
                // of 0 with no bytes, which keeps the reader in step.
                const BitStream* bits = h < headers ? (h < vs.m_numBlocks ? &vs.blockHeaders[h] : nullptr) : &vs.codes;
                u32 bitCount = bits != nullptr ? static_cast<u32>(bits->bitCount()) : 0;
                out.u32v(bitCount);
                out.bytes(bits != nullptr ? bits->bytes() : nullptr, (bitCount + 7) / 8);
            }
        }
    }
    return out.ok();
}

} // namespace kelvo
