/*
 * Plays vertex animation: decodes compressed per-vertex streams and writes the blended result into
 * deformation targets. bindVertexTracks first pairs a clip's tracks with meshes;
 * applyVertexAnimation then turns the instance's clock into two frames and a blend factor, and
 * reuses or builds the pose's decoders. A decoder adds deltas onto one running position array, so
 * stepping forward is cheap and stepping back restarts at the block's first frame. The decoded
 * pair is kept per stream in two buffers, which last until the pose's tables are rebuilt.
 */
#include "engine/animation/skeletal/vertex_animation.h"

#include "engine/render/mesh_deformer.h"
#include "engine/resource/model_resource.h"

#include "engine/animation/skeletal/animation_instance.h"
#include "engine/animation/skeletal/animation_set.h"
#include "engine/animation/skeletal/skeleton.h"
#include "engine/core/log.h"
#include "engine/kqa/quantize.h"
#include "engine/render/deformation_target.h"
#include "engine/resource/anim_resource.h"

#include <cmath>
#include <cstring>

namespace kelvo {

// The fields lie back to back, so p must advance by exactly the width just read. The two leading
// fields give the size of the later width fields (w) and of the offset fields (o). With w = 5 and
// n = 16 the 12 shared widths end at bit 68, the 48 code widths end at bit 308, and the frame
// offsets start there.
bool decodeBlockHeader(VertexBlockHeader* header, const BitStream& bits, u32 n) {
    if (n < 1 || n > kVertexBlockFrames) {
        return false;
    }
    const u32 w = bits.readBits(0, 3);
    const u32 o = bits.readBits(3, 5);
    u64 p = 8;
    // aw has one width per kind (minimum, maximum, base) for the block's first frame; dw has one
    // per kind and component for the frames after it.
    u32 aw[3];
    u32 dw[9];
    for (u32& width : aw) {
        width = bits.readBits(p, w);
        p += w;
    }
    for (u32& width : dw) {
        width = bits.readBits(p, w);
        p += w;
    }
    u8 codeWidths[kVertexBlockFrames * 3];
    for (u32 i = 0; i < 3 * n; ++i) {
        codeWidths[i] = static_cast<u8>(bits.readBits(p, w));
        p += w;
    }
    u32 largest = 0;
    for (u32 width : aw) {
        largest = width > largest ? width : largest;
    }
    for (u32 width : dw) {
        largest = width > largest ? width : largest;
    }
    for (u32 i = 0; i < 3 * n; ++i) {
        largest = codeWidths[i] > largest ? codeWidths[i] : largest;
    }
    // The values are read into 32 bits, so this test has to come before the first read that uses
    // one of these widths.
    if (largest > kVertexMaxFieldBits) {
        return false;
    }
    VertexBlockHeader h;
    h.numFrames = n;
    std::memcpy(h.widths, codeWidths, 3 * n);
    for (u32 k = 0; k < n; ++k) {
        h.offsets[k] = bits.readBits(p, o);
        p += o;
    }
    f32* triples[3] = {h.minimum, h.maximum, h.base};
    for (u32 kind = 0; kind < 3; ++kind) {
        for (u32 c = 0; c < 3; ++c) {
            triples[kind][c] = fixed8ToFloat(bits.readBits(p, aw[kind]), aw[kind]);
            p += aw[kind];
        }
    }
    // The stream gives all later frames of one component before the next component, while the
    // arrays are ordered by frame. k = 5 is the maximum (5 / 3 = 1) of component 2 (5 % 3), and
    // its frame 4 lands at index 14. A block of one frame has nothing here.
    for (u32 k = 0; k < 9; ++k) {
        f32* target = triples[k / 3];
        u32 c = k % 3;
        for (u32 frame = 1; frame < n; ++frame) {
            target[frame * 3 + c] = fixed8ToFloat(bits.readBits(p, dw[k]), dw[k]);
            p += dw[k];
        }
    }
    *header = h;
    return true;
}

// With minimum 0, maximum 8, base 1 and 3 bits a cell is 1, so code 5 gives 6. The highest code,
// 7, gives 8, one cell short of maximum + base. The subtraction is done in f32 and the scaling in
// f64; changing either could alter the last bits and break the match with the encoder.
f32 vertexCodeValue(f32 minimum, f32 maximum, f32 base, u32 code, u32 bits) {
    f32 cell = static_cast<f32>(std::ldexp(static_cast<f64>(maximum - minimum), -static_cast<i32>(bits)));
    return minimum + static_cast<f32>(code) * cell + base;
}

// Keeps pointers into the stream's headers and codes, so the stream must outlive the decoder's
// use. Frame -1 means nothing is decoded yet. An inactive decoder has empty m_positions, which is
// what isActive, seek and decodeFrame test.
void VertexStreamDecoder::init(const VertexAnimStream& stream, bool active) {
    m_currentFrame = -1;
    m_numFrames = static_cast<u32>(stream.m_numFrames);
    m_numVertices = static_cast<u32>(stream.m_numVertices);
    m_blockHeaders = stream.blockHeaders.get();
    m_numBlocks = stream.m_numBlocks;
    m_codeStream = &stream.codes;
    m_headerValid = false;
    m_positions.release();
    m_codes.release();
    if (active && m_numFrames != 0 && m_numBlocks > 0 && m_numVertices > 0) {
        m_positions.resize(m_numVertices * m_stride);
        m_codes.resize(m_numVertices);
    }
}

// Deltas build on what m_positions already holds, so they must be applied in frame order without a
// gap, starting from the block's frame 0.
void VertexStreamDecoder::decodeFrame(u32 k, bool delta) {
    if (!m_headerValid || k >= m_header.numFrames || m_positions.isEmpty()) {
        return;
    }
    ++frameDecodes;
    // Codes are stored one component at a time for the whole mesh, while m_positions interleaves
    // the components. Only the frame's start is stored, so each component begins at the position
    // readBitsU32Array returned for the one before.
    u64 position = m_header.offsets[k];
    for (u32 c = 0; c < 3; ++c) {
        u32 b = m_header.widths[k * 3 + c];
        position = m_codeStream->readBitsU32Array(position, b, m_codes.data(), m_numVertices);
        f32 minimum = m_header.minimum[k * 3 + c];
        f32 maximum = m_header.maximum[k * 3 + c];
        f32 base = m_header.base[k * 3 + c];
        f32* out = m_positions.data() + c;
        for (u32 v = 0; v < m_numVertices; ++v, out += m_stride) {
            f32 value = vertexCodeValue(minimum, maximum, base, m_codes[v], b);
            *out = delta ? *out + value : value;
        }
    }
}

// Frame 37 lies in the block that starts at 32. From frame 34 the decoder adds the deltas of 35 to
// 37; from frame 40, or from another block, it reads the header again and builds up from frame 32,
// because the deltas are only ever added going forward.
void VertexStreamDecoder::seek(i64 frame) {
    if (frame == m_currentFrame || m_numFrames == 0 || m_positions.isEmpty()) {
        return;
    }
    i64 last = static_cast<i64>(m_numFrames) - 1;
    i64 f = frame < 0 ? 0 : (frame > last ? last : frame);
    i64 s = f & ~static_cast<i64>(kVertexBlockFrames - 1);
    // A fresh decoder is at -1, below any block start, so it takes the other branch, which loads
    // the header this one relies on.
    if (m_currentFrame >= s && m_currentFrame < f) {
        for (i64 k = m_currentFrame + 1; k <= f; ++k) {
            decodeFrame(static_cast<u32>(k - s), true);
        }
    } else {
        u32 block = static_cast<u32>(s / kVertexBlockFrames);
        // The last block may be short: with 40 frames, the block at 32 holds 8. The header's
        // layout depends on this count, so a wrong one would misplace the fields after the code
        // widths.
        u32 frames = static_cast<u32>(last + 1 - s);
        frames = frames > kVertexBlockFrames ? kVertexBlockFrames : frames;
        ++headerDecodes;
        m_headerValid = block < m_numBlocks && decodeBlockHeader(&m_header, m_blockHeaders[block], frames);
        // Without a valid header decodeFrame returns at once and m_positions keeps its earlier
        // values. m_currentFrame still moves on, so stepping through the rest of the block does
        // not parse the header again. The flag limits the warning to one per decoder.
        if (!m_headerValid && !m_reportedBadHeader) {
            KELVO_LOG_WRN("Vertex animation: block %u has a field wider than 32 bits; its frames are left out\n",
                          block);
            m_reportedBadHeader = true;
        }
        decodeFrame(0, false);
        for (i64 k = 1; k <= f - s; ++k) {
            decodeFrame(static_cast<u32>(k), true);
        }
    }
    m_currentFrame = static_cast<i32>(f);
}

namespace {

// The text after the last ':'.
const char* withoutNamespace(const char* name) {
    const char* colon = std::strrchr(name, ':');
    return colon != nullptr ? colon + 1 : name;
}

bool sameMeshName(const char* a, const char* b) { return std::strcmp(withoutNamespace(a), withoutNamespace(b)) == 0; }

// The count has to match exactly, since applyVertexAnimation writes three floats per vertex with
// no further check.
f32* targetArray(DeformationTarget* target, u32 stream, u32 vertexCount) {
    if (target == nullptr) {
        return nullptr;
    }
    u32 count = 0;
    f32* data = target->getStreamData(stream, &count);
    return data != nullptr && count == vertexCount ? data : nullptr;
}

// There is one bit per frame and one word per block: frame 37 is bit 5 of block 2. A frame past
// the last block reads that block's word, and a negative frame or a track without blocks counts as
// hidden.
bool maskBit(const VertexAnimTrack& track, i64 frame) {
    if (track.m_numBlocks == 0 || frame < 0) {
        return false;
    }
    u64 block = static_cast<u64>(frame) / kVertexBlockFrames;
    if (block > track.m_numBlocks - 1) {
        block = track.m_numBlocks - 1;
    }
    return ((track.visibility[static_cast<u32>(block)] >> (frame % kVertexBlockFrames)) & 1u) != 0;
}

// Discards the pose's decoders together with their decoded frames, then tags the new ones with the
// values that applyVertexAnimation compares to decide on a rebuild.
void buildDecoders(Pose& pose, AnimResource& resource, AnimationInstance& instance, u32 nameHash) {
    PoseVertexTables& tables = pose.vertex;
    tables.clear();
    u32 count = resource.numVertexTracks();
    // Allocated even for zero tracks, because empty() tests this pointer and a null one would
    // force a rebuild on each evaluation.
    tables.tracks.reset(new VertexTrackState[count > 0 ? count : 1]);
    tables.numTracks = count;
    tables.ownerInstance = &instance;
    tables.ownerNameHash = nameHash;
    tables.ownerBindings = instance.vertexBindings.count();
    for (u32 t = 0; t < count; ++t) {
        const VertexAnimTrack& track = *resource.vertexTracks[t];
        VertexTrackState& state = tables.tracks[t];
        state.numStreams = static_cast<u32>(track.m_numStreams);
        state.streams.reset(state.numStreams > 0 ? new VertexStreamState[state.numStreams] : nullptr);
        DeformationTarget* target = nullptr;
        // A track without a binding leaves target null, so its streams get inactive decoders and
        // no buffers. bindVertexTracks adds at most one binding per track, so the first match is
        // enough.
        for (const VertexBinding& binding : instance.vertexBindings) {
            if (binding.trackIndex == static_cast<i32>(t)) {
                target = binding.target;
                break;
            }
        }
        for (u32 s = 0; s < state.numStreams; ++s) {
            const VertexAnimStream& stream = track.streams[s];
            VertexStreamState& ss = state.streams[s];
            u32 vertices = static_cast<u32>(stream.m_numVertices);
            // Buffers only where a target can take the stream's vertices.
            bool active = targetArray(target, s, vertices) != nullptr;
            ss.decoder.init(stream, active);
            if (active && ss.decoder.isActive()) {
                ss.bufferA.resize(vertices * 3);
                ss.bufferB.resize(vertices * 3);
            }
        }
    }
}

} // namespace

bool bindVertexTracks(AnimationInstance* instance, const ModelResource& model, MeshDeformerInstance* const* deformers,
                      u32 count) {
    const ModelResource* source = model.getGeometrySource();
    if (source == nullptr || deformers == nullptr || count != source->meshes.count() || count == 0) {
        return false;
    }
    Array<String> names;
    // A separate array is needed because an array of derived pointers cannot be passed as an array
    // of base pointers; each entry is converted on its own.
    Array<DeformationTarget*> targets;
    names.resize(count);
    targets.resize(count);
    for (u32 i = 0; i < count; ++i) {
        if (const String* name = model.meshName(i)) {
            names[i] = *name;
        }
        targets[i] = deformers[i];
    }
    return bindVertexTracks(instance, names.data(), count, targets.data());
}

bool bindVertexTracks(AnimationInstance* instance, const String* meshNames, u32 meshCount,
                      DeformationTarget* const* targets) {
    if (instance == nullptr || meshNames == nullptr || targets == nullptr || meshCount == 0 ||
        !instance->vertexBindings.isEmpty()) {
        return false;
    }
    AnimResource* resource = instance->getAnimResource(false);
    if (resource == nullptr || !resource->hasVertexAnimation()) {
        return false;
    }
    u32 tracks = resource->numVertexTracks();
    for (u32 i = 0; i < tracks; ++i) {
        const char* name = resource->vertexTracks[i]->name.text();
        i64 found = -1;
        // Trying the same index first keeps duplicate names apart. With meshes a:arm and b:arm and
        // two tracks named arm, track 0 takes mesh 0 and track 1 takes mesh 1; a search from 0
        // alone would give both tracks mesh 0.
        if (i < meshCount && sameMeshName(name, meshNames[i].text())) {
            found = i;
        }
        for (u32 j = 0; found < 0 && j < meshCount; ++j) {
            if (sameMeshName(name, meshNames[j].text())) {
                found = j;
            }
        }
        if (found >= 0) {
            // A null target is bound too: its visibility flag is still set, but targetArray turns
            // it down, so no positions are decoded or written for it.
            instance->vertexBindings.pushBack(
                VertexBinding{static_cast<i32>(found), static_cast<i32>(i), targets[found]});
        }
    }
    // A single match by name rules this out, so one call does not mix binding by name with binding
    // by order. Equal counts also keep targets[i] in range.
    if (instance->vertexBindings.isEmpty() && meshCount == tracks) {
        for (u32 i = 0; i < tracks; ++i) {
            instance->vertexBindings.pushBack(VertexBinding{static_cast<i32>(i), static_cast<i32>(i), targets[i]});
        }
    }
    return !instance->vertexBindings.isEmpty();
}

// Half a second at 25 frames per second from start frame 0 gives 12.5: frames 12 and 13 with a
// factor of 0.5. Beyond the stop frame the clock stays on it, and f1 becomes 0 for a looping
// instance or the stop frame otherwise.
void vertexFramePair(const AnimationInstance& instance, i64* f0, i64* f1, f32* t) {
    f64 x = static_cast<f64>(instance.m_time) * instance.m_framesPerSecond + instance.m_startFrame;
    f64 stop = instance.m_stopFrame;
    // Written as a negation so that a NaN clock also becomes 0, which keeps the cast to i64 below
    // defined.
    if (!(x >= 0.0)) {
        x = 0.0;
    }
    if (x > stop) {
        x = stop;
    }
    *f0 = static_cast<i64>(x);
    *f1 = *f0 + 1;
    if (*f1 > static_cast<i64>(instance.m_stopFrame)) {
        *f1 = instance.m_looping != 0 ? 0 : static_cast<i64>(instance.m_stopFrame);
    }
    *t = static_cast<f32>(x - static_cast<f64>(*f0));
}

void applyVertexAnimation(AnimResource& resource, AnimationInstance& instance, u32 nameHash, AnimationSet& set,
                          u8* flags, u32 flagCount) {
    Pose* pose = set.getPose();
    if (pose == nullptr) {
        return;
    }
    PoseVertexTables& tables = pose->vertex;
    // The pose holds one group of decoders at a time, so a change of instance or clip replaces it.
    // The binding count catches bindings added since the tables were built.
    if (tables.empty() || tables.ownerInstance != &instance || tables.ownerNameHash != nameHash ||
        tables.numTracks != resource.numVertexTracks() || tables.ownerBindings != instance.vertexBindings.count()) {
        buildDecoders(*pose, resource, instance, nameHash);
    }
    i64 f0 = 0;
    i64 f1 = 0;
    f32 t = 0.0f;
    vertexFramePair(instance, &f0, &f1, &t);
    // Bounds and flags are gathered anew on each call, so a skipped or hidden track adds no box
    // and its flag stays 0.
    pose->bounds.setEmpty();
    if (flags != nullptr) {
        std::memset(flags, 0, flagCount);
    }
    for (const VertexBinding& binding : instance.vertexBindings) {
        if (binding.trackIndex < 0 || static_cast<u32>(binding.trackIndex) >= tables.numTracks) {
            continue;
        }
        const VertexAnimTrack& track = *resource.vertexTracks[static_cast<u32>(binding.trackIndex)];
        VertexTrackState& state = tables.tracks[static_cast<u32>(binding.trackIndex)];
        // A track with no streams, or a first stream without frames, is never applied.
        if (track.m_numStreams <= 0 || track.streams[0].m_numFrames <= 0 || track.m_numBlocks == 0) {
            continue;
        }
        const i64 last = track.streams[0].m_numFrames - 1;
        bool shown0 = maskBit(track, f0);
        // This looks at the frame that follows in time, clamped to the last one, and not at f1,
        // which may have wrapped to 0.
        bool shown1 = maskBit(track, f0 + 1 < last ? f0 + 1 : last);
        // Visibility flags are indexed by mesh, as the blender has always used them.
        if (flags != nullptr && binding.meshIndex >= 0 && static_cast<u32>(binding.meshIndex) < flagCount) {
            flags[binding.meshIndex] = shown0 ? 1 : 0;
        }
        if (!shown0) {
            continue;
        }
        bool hold = (track.flags & kVertexTrackNoInterpolation) != 0;
        // a and b choose the bounds and are limited by the first stream's length; fa and fb below
        // choose the decoded frames and are limited by each stream's own length.
        i64 a = f0 < last ? f0 : last;
        i64 b = shown1 && !hold ? (f1 < last ? f1 : last) : a;
        pose->bounds = Box::merged(pose->bounds, track.bounds[static_cast<u32>(a / kVertexBlockFrames)]);
        // For a pair such as 15 and 16 the blend draws on two blocks, so the box must cover both.
        if (b / kVertexBlockFrames != a / kVertexBlockFrames) {
            pose->bounds = Box::merged(pose->bounds, track.bounds[static_cast<u32>(b / kVertexBlockFrames)]);
        }
        for (u32 s = 0; s < state.numStreams; ++s) {
            VertexStreamState& ss = state.streams[s];
            if (!ss.decoder.isActive() || ss.bufferA.isEmpty()) {
                continue;
            }
            const i64 lastS = static_cast<i64>(track.streams[s].m_numFrames) - 1;
            i64 fa = f0 < 0 ? 0 : (f0 > lastS ? lastS : f0);
            // With the next frame hidden, both ends are the same frame, so the mesh keeps its
            // shape instead of blending towards a hidden one.
            i64 fb = shown1 ? (f1 < 0 ? 0 : (f1 > lastS ? lastS : f1)) : fa;
            const u32 floats = ss.decoder.numVertices() * 3;
            // A must be filled before B. Going from pair 5, 6 to pair 6, 7 the decoder already
            // stands on 6, so the seek for A returns at once and the one for B adds a single
            // delta. In the other order the seek for A would go back and decode the block again
            // from its start.
            if (ss.frameA != fa) {
                ss.decoder.seek(fa);
                std::memcpy(ss.bufferA.data(), ss.decoder.positions(), floats * sizeof(f32));
                ss.frameA = static_cast<i32>(fa);
            }
            if (!hold && ss.frameB != fb) {
                ss.decoder.seek(fb);
                std::memcpy(ss.bufferB.data(), ss.decoder.positions(), floats * sizeof(f32));
                ss.frameB = static_cast<i32>(fb);
            }
            // The target is asked again on each call, as its pointer is not kept from
            // buildDecoders. If it refuses now, the decoded frames stay cached in the buffers.
            f32* out = targetArray(binding.target, s, ss.decoder.numVertices());
            if (out == nullptr) {
                continue;
            }
            // bufferB is not filled for a track without interpolation, so the blend must not read
            // it.
            if (hold) {
                std::memcpy(out, ss.bufferA.data(), floats * sizeof(f32));
            } else {
                const f32* pa = ss.bufferA.data();
                const f32* pb = ss.bufferB.data();
                for (u32 i = 0; i < floats; ++i) {
                    out[i] = pa[i] + t * (pb[i] - pa[i]);
                }
            }
        }
    }
}

} // namespace kelvo
