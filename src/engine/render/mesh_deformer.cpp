/*
 * Deforms mesh vertices on the CPU and uploads the results as vertex streams. A deformer holds the
 * shared input: source streams, index lists and weights taken from a checked record or from the
 * mesh itself. An instance holds the buffers that change: skinning writes the working streams, the
 * weighted kind blends those into resampled vertices unless it is an identity, and index lists
 * then lay out the output streams. The deformer must be filled first, because an instance sizes
 * its buffers from it. Each update then runs skinOnCpu if wanted, deform, and nextVertexStreams,
 * which uploads into one of two alternating vertex sets.
 */
#include "engine/render/mesh_deformer.h"

#include "engine/core/log.h"
#include "engine/filesystem/stream.h"
#include "engine/render/render_device.h"

#include <cstring>

namespace kelvo {

namespace {

// One palette shared by all instances. Only the pointer is kept, so the matrices must stay alive
// and in place while skinOnCpu can still run.
const Matrix4* s_bonePalette = nullptr;

bool readU32(Stream& stream, u32* out) { return stream.read(out, 4, 1) == 1; }

// count items of T, checked against the bytes left before anything is
// allocated; a stream that cannot tell grows in bounded steps.
template <typename T>
bool readArray(Stream& stream, Array<T>& out, u64 count) {
    out.release();
    // An empty array counts as success and touches neither the stream nor the allocator.
    if (count == 0) {
        return true;
    }
    const u64 bytes = count * sizeof(T);
    // Tested before bytes is used: above this bound the byte size no longer fits 32 bits, and the
    // narrowing of count to u32 further down relies on it.
    if (count > 0xFFFFFFFFull / sizeof(T)) {
        return false;
    }
    const u64 left = stream.bytesLeft();
    if (left != kStreamBytesUnknown) {
        if (bytes > left || !out.resize(static_cast<u32>(count))) {
            return false;
        }
        return stream.read(out.data(), sizeof(T), static_cast<u32>(count)) == count;
    }
    // The stream cannot confirm the claimed count, so memory grows only as data really arrives.
    // With a count of 10 and a step of 4 the reads are 4, 4 and 2 items, and a short read stops
    // the loop before more is allocated. Items already read have to survive each resize.
    const u32 step = kStreamGrowStep / sizeof(T);
    u64 done = 0;
    while (done < count) {
        const u32 n = static_cast<u32>(count - done < step ? count - done : step);
        if (!out.resize(static_cast<u32>(done + n)) || stream.read(out.data() + done, sizeof(T), n) != n) {
            return false;
        }
        done += n;
    }
    return true;
}

// Floats of a stream, with at least one spare 16-byte vector after them.
bool readStream(Stream& stream, DeformerStream& s, u32 vertexCount, u32 components) {
    // The floats go through a temporary array so that the claimed size is tested against the
    // stream before the padded stream is allocated.
    Array<f32> values;
    if (!readArray(stream, values, static_cast<u64>(vertexCount) * components) ||
        !s.allocate(vertexCount, components)) {
        return false;
    }
    if (!values.isEmpty()) {
        std::memcpy(s.data.data(), values.data(), values.count() * sizeof(f32));
    }
    return true;
}

// Each pass clears the lowest set bit, so the loop runs once per set bit: 1011 becomes 1010, 1000,
// then 0, which gives 3.
u32 popCount(u32 v) {
    u32 n = 0;
    for (; v != 0; v &= v - 1) {
        ++n;
    }
    return n;
}

// The range check behind the unchecked indexing in the deform loops. An empty list passes whatever
// the limit, while a limit of 0 refuses a list with entries.
bool allBelow(const u32* values, u64 count, u32 limit) {
    for (u64 i = 0; i < count; ++i) {
        if (values[i] >= limit) {
            return false;
        }
    }
    return true;
}

// Copies as much of src into dst as their shapes share.
void copyShared(DeformerStream& dst, const DeformerStream& src) {
    // Vertices are copied one by one because the two strides may differ. Vertices or components
    // that only dst has are left as they were.
    const u32 n = dst.vertexCount < src.vertexCount ? dst.vertexCount : src.vertexCount;
    const u32 c = dst.components < src.components ? dst.components : src.components;
    for (u32 v = 0; v < n; ++v) {
        std::memcpy(dst.at(v), src.at(v), c * sizeof(f32));
    }
}

} // namespace

// The spare vector lets resampleVector load and store four floats at the last three-float vertex.
// For 5 vertices of 3 components there are 15 floats, 1 of padding and 4 spare, 20 in all. On
// failure the shape is reset to 0 by 0, so it never describes floats that are not there.
bool DeformerStream::allocate(u32 count, u32 comps) {
    vertexCount = count;
    components = comps;
    const u64 floats = static_cast<u64>(count) * comps;
    // The padding to whole vectors plus one spare vector.
    const u64 total = floats + (4 - floats % 4) % 4 + 4;
    data.release();
    if (total > 0xFFFFFFFFull || !data.resize(static_cast<u32>(total))) {
        vertexCount = 0;
        components = 0;
        return false;
    }
    return true;
}

// Null turns CPU skinning off: skinOnCpu then returns and leaves the working streams alone.
void setBonePalette(const Matrix4* bones) { s_bonePalette = bones; }
const Matrix4* getBonePalette() { return s_bonePalette; }

u32 MeshDeformer::defaultComponents(u32 attribute) {
    if (attribute <= VA_TANGENT) {
        return 3;
    }
    if (attribute <= VA_TEXCOORD3) {
        return 2;
    }
    return 4;
}

// The caller owns the returned object, which holds no record until read succeeds on it. An
// unsupported kind is logged and gives null.
MeshDeformer* MeshDeformer::create(u32 kind) {
    switch (kind) {
    case kindWeighted:
        return new WeightedMeshDeformer();
    case kindGather:
        return new GatherMeshDeformer();
    default:
        logError("MeshDeformer: kind %u cannot be created\n", kind);
        return nullptr;
    }
}

// A linear search over the attribute numbers kept in step with m_baseStreams. The pointer refers
// to an element of that array, so it must not be held across setStreams, which releases the array.
const DeformerStream* MeshDeformer::baseStreamOf(u32 attribute) const {
    for (u32 j = 0; j < m_baseStreamAttributes.count(); ++j) {
        if (m_baseStreamAttributes[j] == attribute) {
            return &m_baseStreams[j];
        }
    }
    return nullptr;
}

// Keeps a copy of the mesh's own streams in ascending attribute order, skipping the skin
// attributes. Each array in data must be tightly packed floats, vertexCount times
// defaultComponents of them. Instances take their buffer sizes and first upload from this state,
// so call it before creating them.
void MeshDeformer::setStreams(u32 attributeMask, u32 vertexCount, const void* const data[VA_COUNT]) {
    m_baseAttributeMask = attributeMask & ~kSkinBlendMask & ((1u << VA_COUNT) - 1);
    m_baseStreams.release();
    m_baseStreamAttributes.release();
    for (u32 a = 0; a < VA_COUNT; ++a) {
        if ((m_baseAttributeMask & (1u << a)) == 0) {
            continue;
        }
        DeformerStream s;
        const u32 c = defaultComponents(a);
        // One failed allocation drops the streams already built and clears the mask, so the mask
        // and the streams always agree.
        if (!s.allocate(vertexCount, c)) {
            logError("MeshDeformer: no room for %u vertices\n", vertexCount);
            m_baseStreams.release();
            m_baseStreamAttributes.release();
            m_baseAttributeMask = 0;
            return;
        }
        if (data != nullptr && data[a] != nullptr) {
            std::memcpy(s.data.data(), data[a], static_cast<u64>(vertexCount) * c * sizeof(f32));
        }
        m_baseStreams.pushBack(s);
        m_baseStreamAttributes.pushBack(a);
    }
}

// Kind 0.

u32 WeightedMeshDeformer::sourceComponents(u32 attribute) {
    static const u32 kComponents[8] = {3, 3, 4, 2, 2, 2, 2, 4};
    return attribute < 8 ? kComponents[attribute] : 0;
}

// Shared exit for a refused record. It tells the stream, then drops the sources and outputs so
// that getSourceStream gives null, and returns false so read can return its result directly.
bool WeightedMeshDeformer::fail(Stream& stream, const char* what) {
    logError("MeshDeformer: weighted record refused: %s\n", what);
    stream.onReadError(0);
    m_sources.release();
    m_outputCount = 0;
    return false;
}

// j counts the streams present, not mask bits: with mask 0x0B (bits 0, 1 and 3), j = 2 is the
// stream of bit 3.
const f32* WeightedMeshDeformer::getSourceStream(u32 j) const {
    return j < m_sources.count() ? m_sources[j].data.data() : nullptr;
}

u32 WeightedMeshDeformer::getSourceVertexCount(u32 j) const {
    return j < m_sources.count() ? m_sources[j].vertexCount : 0;
}

// Parses the blocks in stream order, each sized by counts read before it, and checks each index
// and length that the deform loops later use without a test. Those loops are only valid on a
// record this accepted.
bool WeightedMeshDeformer::read(Stream& stream) {
    // Source block.
    u32 setBits = 0;
    if (!readU32(stream, &m_sourceVertexCount) || !readU32(stream, &m_sourceMask) || !readU32(stream, &setBits)) {
        return fail(stream, "short source header");
    }
    // Above the low eight bits the mask may hold the skin bits, and then both together: weights
    // without bone indices, or the reverse, are refused.
    const u32 high = m_sourceMask & ~0xFFu;
    if (high != 0 && high != kSkinBlendMask) {
        return fail(stream, "unknown source bits");
    }
    const u32 mask = m_sourceMask & 0xFFu;
    // The stored count repeats what the mask already says, so a mismatch means a damaged record.
    // Mask 0x0B must come with 3. A record without sources has nothing to deform and is refused
    // too.
    if (setBits != popCount(mask) || mask == 0) {
        return fail(stream, "stream count does not match the mask");
    }
    const u32 v = m_sourceVertexCount;
    m_sources.release();
    m_outputCount = 0;
    for (u32 k = 0; k < 8; ++k) {
        if ((mask & (1u << k)) == 0) {
            continue;
        }
        DeformerStream s;
        if (!readStream(stream, s, v, sourceComponents(k))) {
            return fail(stream, "source stream cut short");
        }
        m_sources.pushBack(s);
        // Output j takes the attribute of the j-th set bit, which ties m_sources,
        // m_outputAttributes and the instance's streams to the same index.
        m_outputAttributes[m_outputCount++] = static_cast<i32>(k);
    }
    m_skinWeights.release();
    m_skinBones.release();
    // Four weights per vertex for all vertices come first, then four bone indices per vertex. Both
    // arrays were released above, so a record without skin data leaves none from an earlier read.
    if (high == kSkinBlendMask) {
        if (!readArray(stream, m_skinWeights, static_cast<u64>(v) * 4) ||
            !readArray(stream, m_skinBones, static_cast<u64>(v) * 4)) {
            return fail(stream, "skin data cut short");
        }
    }
    // Resampling block.
    if (readU32Array(stream, m_counts, 8) != 8) {
        return fail(stream, "short resampling header");
    }
    m_resampledCount = m_counts[0];
    const u32 n = m_resampledCount;
    if (!readArray(stream, m_influenceCounts, n) || !readU32(stream, &m_influenceTotal)) {
        return fail(stream, "influence counts cut short");
    }
    const u32 t = m_influenceTotal;
    if (!readArray(stream, m_sourceIndices, t)) {
        return fail(stream, "source indices cut short");
    }
    // A vertex with an influence count of 0 still consumes one entry, exactly as both resamplers
    // do. Counts of 2, 0 and 3 walk 6 entries, so the list must hold at least 6. The sum is 64-bit
    // because n counts of up to 255 can exceed 32 bits.
    u64 walked = 0;
    for (u32 i = 0; i < n; ++i) {
        walked += m_influenceCounts[i] != 0 ? m_influenceCounts[i] : 1;
    }
    if (walked > t) {
        return fail(stream, "influences run past the list");
    }
    // Covers the whole list, including entries past those walked. With no source vertices only an
    // empty list passes.
    if (!allBelow(m_sourceIndices.data(), t, v)) {
        return fail(stream, "a source index is out of range");
    }
    // The lengths for bits 2 to 7 sit at the same positions in m_counts. The arrays have to be
    // read even where the mask lacks the bit, or the weights after them would be read from the
    // wrong place.
    for (u32 k = 2; k < 8; ++k) {
        if (!readArray(stream, m_extras[k], static_cast<u64>(m_counts[k]) * sourceComponents(k))) {
            return fail(stream, "extra array cut short");
        }
    }
    // One weight per source index, so a single running position serves both lists in the
    // resamplers.
    if (!readArray(stream, m_weights, t)) {
        return fail(stream, "weights cut short");
    }
    // Remap block.
    if (readU32Array(stream, m_remap, 3) != 3 || !readArray(stream, m_remapList, m_remap[1])) {
        return fail(stream, "remap block cut short");
    }
    // Layout block.
    if (!readU32(stream, &m_listCount) || !readU32(stream, &m_listLength) ||
        stream.read(m_layoutKept, 1, 8) != 8) {
        return fail(stream, "short layout header");
    }
    // With exactly bits 0 and 1 set, deformWeighted lays out both outputs through list 0, so one
    // list is enough. Any other mask needs a list per output.
    const u32 needed = mask == 3 ? 1 : m_outputCount;
    if (m_listCount < needed) {
        return fail(stream, "fewer index lists than outputs");
    }
    if (!readArray(stream, m_lists, static_cast<u64>(m_listCount) * m_listLength)) {
        return fail(stream, "index lists cut short");
    }
    // The lists index the resampled vertices (the sources when identical).
    if (!allBelow(m_lists.data(), static_cast<u64>(m_listCount) * m_listLength, n)) {
        return fail(stream, "a layout index is out of range");
    }
    return true;
}

// Kind 1.

bool GatherMeshDeformer::fail(Stream& stream, const char* what) {
    logError("MeshDeformer: gather record refused: %s\n", what);
    stream.onReadError(0);
    m_outputCount = 0;
    m_lists.release();
    return false;
}

// Gather records carry no vertex data, so the sources are the mesh's own streams and stay empty
// until setStreams is called.
const f32* GatherMeshDeformer::getSourceStream(u32 j) const {
    return j < m_baseStreams.count() ? m_baseStreams[j].data.data() : nullptr;
}

u32 GatherMeshDeformer::getSourceVertexCount(u32 j) const {
    return j < m_baseStreams.count() ? m_baseStreams[j].vertexCount : 0;
}

// The attribute table is read at its full VA_COUNT length, though only the first s entries count.
// The output count is published last, after the checks have passed.
bool GatherMeshDeformer::read(Stream& stream) {
    u32 s = 0;
    if (!readU32(stream, &s) || !readU32(stream, &m_listLength) || readU32Array(stream, m_attributes, VA_COUNT) != VA_COUNT) {
        return fail(stream, "short header");
    }
    if (s == 0 || s > VA_COUNT) {
        return fail(stream, "output count out of range");
    }
    // Skin attributes cannot be outputs, since weights and bone indices are input to skinning and
    // are never laid out.
    for (u32 j = 0; j < s; ++j) {
        if (m_attributes[j] >= VA_BLEND_WEIGHTS) {
            return fail(stream, "output attribute out of range");
        }
    }
    if (!readArray(stream, m_lists, static_cast<u64>(s) * m_listLength)) {
        return fail(stream, "index lists cut short");
    }
    // Each shape is a pair, vertex count then component count, read straight into the
    // two-dimensional array. That is why 2 * s words are expected.
    if (readU32Array(stream, &m_workingShapes[0][0], 2 * s) != 2 * s ||
        readU32Array(stream, m_outputComponents, s) != s || !readU32(stream, &m_outputMask)) {
        return fail(stream, "stream shapes cut short");
    }
    for (u32 j = 0; j < s; ++j) {
        const u32 working = m_workingShapes[j][1];
        if (working < 1 || working > 4 || m_outputComponents[j] < 1 || m_outputComponents[j] > 4) {
            return fail(stream, "component count out of range");
        }
        // deformGather copies the output's width from each working vertex, so a wider output would
        // take floats of the next vertex. Narrower is fine: 3 out of 4 drops the last component.
        if (m_outputComponents[j] > working) {
            return fail(stream, "an output is wider than its working stream");
        }
        // At most 0x3FFFFFFF floats keeps the byte size within 32 bits, since four times that is
        // 0xFFFFFFFC.
        if (static_cast<u64>(m_workingShapes[j][0]) * working > 0x3FFFFFFFull) {
            return fail(stream, "working stream too large");
        }
        // Each list is checked against its own working stream, because streams may differ in
        // vertex count.
        if (!allBelow(m_lists.data() + static_cast<u64>(j) * m_listLength, m_listLength, m_workingShapes[j][0])) {
            return fail(stream, "a list index is out of range");
        }
    }
    if (m_outputMask == 3 && s < 2) {
        return fail(stream, "position and normal need two lists");
    }
    m_outputCount = s;
    // Slots past the outputs become -1, the value nextVertexStreams treats as having no attribute.
    for (u32 j = 0; j < VA_COUNT; ++j) {
        m_outputAttributes[j] = j < s ? static_cast<i32>(m_attributes[j]) : -1;
    }
    return true;
}

// The base call stores the ordinary streams but masks out the skin attributes, which are kept here
// instead. Weights are four floats per vertex (16 bytes) and bone indices four bytes.
void GatherMeshDeformer::setStreams(u32 attributeMask, u32 vertexCount, const void* const data[VA_COUNT]) {
    MeshDeformer::setStreams(attributeMask, vertexCount, data);
    m_skinWeights.release();
    m_skinBones.release();
    // Skin data needs both the weights and the bone indices.
    if ((attributeMask & kSkinBlendMask) == kSkinBlendMask && vertexCount > 0 && data != nullptr &&
        data[VA_BLEND_WEIGHTS] != nullptr &&
        data[VA_BLEND_INDICES] != nullptr && m_skinWeights.resize(vertexCount * 4) &&
        m_skinBones.resize(vertexCount * 4)) {
        std::memcpy(m_skinWeights.data(), data[VA_BLEND_WEIGHTS], static_cast<u64>(vertexCount) * 16);
        std::memcpy(m_skinBones.data(), data[VA_BLEND_INDICES], static_cast<u64>(vertexCount) * 4);
    } else {
        // Reached as well when the second resize fails, so weights are never kept without bone
        // indices.
        m_skinWeights.release();
        m_skinBones.release();
    }
}

// Instances.

MeshDeformerInstance::MeshDeformerInstance(MeshDeformer* deformer, RenderDevice* device)
    : m_device(device), m_deformer(deformer) {}

// A CPU-only instance has no device and never created its sets, so there is nothing to destroy.
// The deformer is not deleted here.
MeshDeformerInstance::~MeshDeformerInstance() {
    if (m_device != nullptr) {
        m_sets[0].destroy(m_device);
        m_sets[1].destroy(m_device);
    }
}

// The caller owns the instance. Its buffers are sized from the deformer's present state and deform
// reads through the deformer on each call, so the deformer must outlive it, and a new record or
// new streams call for a new instance.
MeshDeformerInstance* MeshDeformer::createInstance(MeshDeformer* deformer, RenderDevice* device) {
    if (deformer == nullptr || deformer->kind() > kindGather || device == nullptr) {
        return nullptr;
    }
    MeshDeformerInstance* instance = new MeshDeformerInstance(deformer, device);
    if (!instance->init()) {
        delete instance;
        return nullptr;
    }
    return instance;
}

// Builds the same streams as createInstance but no vertex sets. deform and getOutputData work as
// usual, while nextVertexStreams uploads nothing.
MeshDeformerInstance* MeshDeformerInstance::createCpuOnly(MeshDeformer* deformer) {
    if (deformer == nullptr || deformer->kind() > MeshDeformer::kindGather) {
        return nullptr;
    }
    MeshDeformerInstance* instance = new MeshDeformerInstance(deformer, nullptr);
    if (!instance->initStreams()) {
        delete instance;
        return nullptr;
    }
    return instance;
}

// Sizes the buffers so that the deform loops need no checks of their own. A false return can leave
// some streams built; both creators then delete the instance.
bool MeshDeformerInstance::initStreams() {
    MeshDeformer* d = m_deformer;
    const u32 meshVertices = d->meshVertexCount();
    m_working.release();
    m_outputs.release();
    m_resampled.release();
    if (d->kind() == MeshDeformer::kindWeighted) {
        const WeightedMeshDeformer& w = *static_cast<WeightedMeshDeformer*>(d);
        const u32 m = w.listLength();
        // The layout writes M vertices; the sets hold the mesh's.
        if (m > meshVertices) {
            logError("MeshDeformer: %u laid-out vertices exceed the mesh's %u\n", m, meshVertices);
            return false;
        }
        for (u32 j = 0; j < w.outputCount(); ++j) {
            const DeformerStream& source = w.sourceStream(j);
            DeformerStream output;
            DeformerStream working;
            if (!output.allocate(m, source.components) || !working.allocate(source.vertexCount, source.components)) {
                return false;
            }
            // Working streams start as a copy of the sources, so deform without skinning lays out
            // the undeformed shape.
            copyShared(working, source);
            m_outputs.pushBack(output);
            m_working.pushBack(working);
            // An identity has no resampled streams, and deformWeighted then reads the working
            // streams directly.
            if (!w.identity()) {
                DeformerStream resampled;
                if (!resampled.allocate(w.resampledCount(), source.components)) {
                    return false;
                }
                m_resampled.pushBack(resampled);
            }
        }
        return true;
    }
    const GatherMeshDeformer& g = *static_cast<GatherMeshDeformer*>(d);
    // Working streams hold the mesh's vertices, and the outputs go into sets
    // of the mesh's size.
    if (g.listLength() > meshVertices) {
        logError("MeshDeformer: %u gathered vertices exceed the mesh's %u\n", g.listLength(), meshVertices);
        return false;
    }
    for (u32 j = 0; j < g.outputCount(); ++j) {
        if (g.m_workingShapes[j][0] > meshVertices) {
            logError("MeshDeformer: a working stream of %u vertices exceeds the mesh's %u\n", g.m_workingShapes[j][0],
                     meshVertices);
            return false;
        }
    }
    for (u32 j = 0; j < g.outputCount(); ++j) {
        DeformerStream working;
        DeformerStream output;
        if (!working.allocate(g.m_workingShapes[j][0], g.m_workingShapes[j][1]) ||
            !output.allocate(g.listLength(), g.m_outputComponents[j])) {
            return false;
        }
        // Unskinned gathers lay out the mesh's own data.
        const DeformerStream* base = g.baseStreamOf(g.m_attributes[j]);
        if (base != nullptr) {
            copyShared(working, *base);
        }
        m_working.pushBack(working);
        m_outputs.pushBack(output);
    }
    return true;
}

// Both sets receive the mesh's own data up front. Attributes that no output covers are never
// uploaded again, so each set needs its own copy, and a set is complete even before its first
// deform.
bool MeshDeformerInstance::init() {
    if (!initStreams()) {
        return false;
    }
    MeshDeformer* d = m_deformer;
    const u32 vertices = d->meshVertexCount();
    for (VertexStreamSet& set : m_sets) {
        if (!set.createWithDefaultFormats(m_device, d->baseAttributeMask(), vertices, true)) {
            return false;
        }
        for (u32 j = 0; j < d->baseStreamCount(); ++j) {
            const DeformerStream* base = d->baseStream(j);
            set.uploadVertices(m_device, d->baseStreamAttribute(j), base->data.data(), base->vertexCount, 0);
        }
    }
    m_current = 0;
    return true;
}

f32* MeshDeformerInstance::getOutputData(u32 j) {
    return j < m_deformer->outputCount() && j < m_outputs.count() ? m_outputs[j].data.data() : nullptr;
}

// Direct access to a working stream, the input of deform, for streams of three components. Any
// other stream gives null and a vertex count of 0. Values written here stay until overwritten by
// the caller or by skinOnCpu.
f32* MeshDeformerInstance::getStreamData(u32 stream, u32* vertexCount) {
    if (stream < m_working.count() && m_working[stream].components == 3) {
        if (vertexCount != nullptr) {
            *vertexCount = m_working[stream].vertexCount;
        }
        return m_working[stream].data.data();
    }
    if (vertexCount != nullptr) {
        *vertexCount = 0;
    }
    return nullptr;
}

// Call after deform. The two sets take turns, so an upload does not touch the set returned by the
// previous call. An output without an attribute, or whose attribute the set lacks, is skipped.
VertexStreamSet* MeshDeformerInstance::nextVertexStreams() {
    VertexStreamSet* set = &m_sets[m_current];
    m_current ^= 1u;
    if (m_device == nullptr) {
        return set;
    }
    for (u32 j = 0; j < m_outputs.count(); ++j) {
        const i32 attribute = m_deformer->outputAttribute(j);
        const VertexAttributeBinding* element = attribute >= 0 ? set->elementOf(static_cast<u32>(attribute)) : nullptr;
        if (element == nullptr) {
            continue;
        }
        const DeformerStream& out = m_outputs[j];
        // The smaller count bounds both the read from the output and the write into the set.
        const u32 count = out.vertexCount < set->vertexCount() ? out.vertexCount : set->vertexCount();
        const u32 want = static_cast<u32>(element->components);
        const f32* data = out.data.data();
        // An output whose width differs from its element is repacked: extras
        // dropped, missing components 0.
        if (out.components != want) {
            // If the scratch array cannot grow, this attribute is skipped and the set keeps its
            // earlier data for it.
            if (!m_repack.resize(count * want)) {
                continue;
            }
            for (u32 v = 0; v < count; ++v) {
                for (u32 c = 0; c < want; ++c) {
                    m_repack[v * want + c] = c < out.components ? out.at(v)[c] : 0.0f;
                }
            }
            data = m_repack.data();
        }
        set->uploadVertices(m_device, static_cast<u32>(attribute), data, count, 0);
    }
    return set;
}

// Blends up to four bones per vertex, from the deformer's sources into working streams 0 and 1. It
// reads the undeformed sources each time, so repeated calls do not accumulate. Where a
// precondition fails it returns silently and the working streams keep their contents. Run it
// before deform, which does not skin by itself.
void MeshDeformerInstance::skinOnCpu() {
    MeshDeformer* d = m_deformer;
    const Matrix4* palette = s_bonePalette;
    if (d->outputCount() != 2 || palette == nullptr || m_working.count() < 2) {
        return;
    }
    const f32* weights = d->getSkinWeights();
    const u8* bones = d->getSkinBones();
    if (weights == nullptr || bones == nullptr) {
        return;
    }
    const u32 count = d->getSourceVertexCount(0);
    const f32* positions = d->getSourceStream(0);
    const f32* normals = d->getSourceStream(1);
    DeformerStream& outP = m_working[0];
    DeformerStream& outN = m_working[1];
    // Every array read or written must hold the vertices at 3 components.
    const u32 skinVertices =
        d->kind() == MeshDeformer::kindWeighted
            ? static_cast<WeightedMeshDeformer*>(d)->sourceVertexCount()
            : (static_cast<GatherMeshDeformer*>(d)->m_skinWeights.count() / 4);
    const bool inputsFit = d->kind() == MeshDeformer::kindWeighted
                               ? static_cast<WeightedMeshDeformer*>(d)->sourceMask() % 256 == 3
                               : d->baseStream(0) != nullptr && d->baseStream(1) != nullptr &&
                                     d->baseStream(0)->components == 3 && d->baseStream(1)->components == 3 &&
                                     d->getSourceVertexCount(1) >= count;
    if (!inputsFit || positions == nullptr || normals == nullptr || skinVertices < count ||
        outP.components != 3 || outN.components != 3 || outP.vertexCount < count || outN.vertexCount < count) {
        return;
    }
    // Weights are applied as stored, without rescaling to a sum of 1. A point at the origin with
    // weights 0.75 and 0.25 on bones that shift x by 4 and 8 ends at 0.75 * 4 + 0.25 * 8 = 5.
    for (u32 v = 0; v < count; ++v) {
        const f32* p = positions + 3 * v;
        const f32* n = normals + 3 * v;
        f32 rp[3] = {0.0f, 0.0f, 0.0f};
        f32 rn[3] = {0.0f, 0.0f, 0.0f};
        for (u32 k = 0; k < 4; ++k) {
            const f32 w = weights[4 * v + k];
            if (w == 0.0f) {
                continue;
            }
            // The palette must have a matrix for each bone index that carries a nonzero weight.
            const Matrix4& b = palette[bones[4 * v + k]];
            for (u32 r = 0; r < 3; ++r) {
                // Each matrix row is four consecutive floats with the translation last, at
                // elements 3, 7 and 11. Normals are directions, so they skip the translation; they
                // are not renormalized afterwards.
                rp[r] += w * (b[4 * r] * p[0] + b[4 * r + 1] * p[1] + b[4 * r + 2] * p[2] + b[4 * r + 3]);
                rn[r] += w * (b[4 * r] * n[0] + b[4 * r + 1] * n[1] + b[4 * r + 2] * n[2]);
            }
        }
        std::memcpy(outP.at(v), rp, sizeof(rp));
        std::memcpy(outN.at(v), rn, sizeof(rn));
    }
}

// Turns the working streams into the outputs. Instance creation refuses kinds above kindGather, so
// the second branch only meets gathers.
void MeshDeformerInstance::deform() {
    if (m_deformer->kind() == MeshDeformer::kindWeighted) {
        deformWeighted();
    } else {
        deformGather();
    }
}

// Works for any stream width up to four. t runs through the flat influence list across vertices
// and restarts for each stream. With counts 2 and 1, indices 0, 1, 1 and weights 0.5, 0.5, 1,
// vertex 0 is the midpoint of sources 0 and 1, and vertex 1 copies source 1.
void MeshDeformerInstance::resampleScalar(const WeightedMeshDeformer& d) {
    const u32 n = d.resampledCount();
    const u8* counts = d.m_influenceCounts.data();
    const u32* indices = d.m_sourceIndices.data();
    const f32* weights = d.m_weights.data();
    for (u32 j = 0; j < m_resampled.count(); ++j) {
        const DeformerStream& in = m_working[j];
        DeformerStream& out = m_resampled[j];
        const u32 c = in.components;
        u32 t = 0;
        for (u32 i = 0; i < n; ++i) {
            f32 sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            const u32 influences = counts[i] != 0 ? counts[i] : 1;
            for (u32 k = 0; k < influences; ++k, ++t) {
                const f32* src = in.at(indices[t]);
                const f32 w = weights[t];
                for (u32 e = 0; e < c; ++e) {
                    sum[e] += w * src[e];
                }
            }
            std::memcpy(out.at(i), sum, c * sizeof(f32));
        }
    }
}

// The same blend for two three-component streams, done in one pass because they share indices and
// weights. Loads use memcpy since a three-float stride is not aligned to 16 bytes, and the fourth
// lane only carries floats of the next vertex. Adding four products before the running sum can
// round differently from the scalar path.
void MeshDeformerInstance::resampleVector(const WeightedMeshDeformer& d) {
    typedef f32 vec4 __attribute__((vector_size(16)));
    const u32 n = d.resampledCount();
    const u8* counts = d.m_influenceCounts.data();
    const u32* indices = d.m_sourceIndices.data();
    const f32* weights = d.m_weights.data();
    const f32* pIn = m_working[0].data.data();
    const f32* nIn = m_working[1].data.data();
    f32* pOut = m_resampled[0].data.data();
    f32* nOut = m_resampled[1].data.data();
    auto load = [](const f32* p) {
        vec4 v;
        std::memcpy(&v, p, sizeof(v));
        return v;
    };
    u32 t = 0;
    // Vertices must be written in ascending order: each store spills one float into the next
    // vertex, and only the later store of that vertex puts it right.
    for (u32 i = 0; i < n; ++i) {
        vec4 sp = {0.0f, 0.0f, 0.0f, 0.0f};
        vec4 sn = {0.0f, 0.0f, 0.0f, 0.0f};
        const u32 influences = counts[i] != 0 ? counts[i] : 1;
        u32 k = 0;
        // Four influences at a time, then the rest.
        for (; k + 4 <= influences; k += 4, t += 4) {
            const u32 a = 3 * indices[t];
            const u32 b = 3 * indices[t + 1];
            const u32 c = 3 * indices[t + 2];
            const u32 e = 3 * indices[t + 3];
            sp += weights[t] * load(pIn + a) + weights[t + 1] * load(pIn + b) + weights[t + 2] * load(pIn + c) +
                  weights[t + 3] * load(pIn + e);
            sn += weights[t] * load(nIn + a) + weights[t + 1] * load(nIn + b) + weights[t + 2] * load(nIn + c) +
                  weights[t + 3] * load(nIn + e);
        }
        for (; k < influences; ++k, ++t) {
            const u32 a = 3 * indices[t];
            sp += weights[t] * load(pIn + a);
            sn += weights[t] * load(nIn + a);
        }
        // Whole vectors: the fourth lane lands on the next vertex (or the
        // spare floats) and is overwritten in turn.
        std::memcpy(pOut + 3 * i, &sp, sizeof(sp));
        std::memcpy(nOut + 3 * i, &sn, sizeof(sn));
    }
}

// Blends first, if needed, then copies the vertices into mesh order. A list of 2, 0, 0 makes
// output vertex 0 from vertex 2, and vertices 1 and 2 both from vertex 0.
void MeshDeformerInstance::deformWeighted() {
    const WeightedMeshDeformer& d = *static_cast<WeightedMeshDeformer*>(m_deformer);
    const bool pair = (d.sourceMask() & 0xFFu) == 3;
    if (!d.identity()) {
        if (pair && m_vectorPath) {
            resampleVector(d);
        } else {
            resampleScalar(d);
        }
    }
    Array<DeformerStream>& source = d.identity() ? m_working : m_resampled;
    const u32 m = d.listLength();
    for (u32 j = 0; j < m_outputs.count(); ++j) {
        const u32* list = d.m_lists.data() + static_cast<u64>(pair ? 0 : j) * m;
        const DeformerStream& in = source[j];
        DeformerStream& out = m_outputs[j];
        const u32 c = out.components;
        for (u32 i = 0; i < m; ++i) {
            std::memcpy(out.at(i), in.at(list[i]), c * sizeof(f32));
        }
    }
}

// Only reorders; no weights are involved. Each output has its own list of m entries, stored one
// after another, so list j starts at j * m.
void MeshDeformerInstance::deformGather() {
    const GatherMeshDeformer& d = *static_cast<GatherMeshDeformer*>(m_deformer);
    const u32 m = d.listLength();
    for (u32 j = 0; j < m_outputs.count(); ++j) {
        const u32* list = d.m_lists.data() + static_cast<u64>(j) * m;
        const DeformerStream& in = m_working[j];
        DeformerStream& out = m_outputs[j];
        const u32 c = out.components;
        for (u32 i = 0; i < m; ++i) {
            std::memcpy(out.at(i), in.at(list[i]), c * sizeof(f32));
        }
    }
}

} // namespace kelvo
