#pragma once
// CPU mesh deformers. A MeshDeformer is the shared description of how a
// mesh's vertices are recomputed every frame (read with the mesh); a
// MeshDeformerInstance is one model instance's working state, with two
// vertex stream sets filled alternately so that the CPU never writes the one
// the GPU may still be reading.
//
// Kind 0 resamples the mesh's source vertices (optionally skinned) into
// weighted sums and lays them out by index lists; kind 1 lays the mesh's own
// vertices out by index lists.
//
// Render thread only.

#include "engine/core/array.h"
#include "engine/core/math.h"
#include "engine/core/types.h"
#include "engine/render/deformation_target.h"
#include "engine/render/vertex_stream_set.h"

namespace kelvo {

class RenderDevice;
class Stream;

// vertexCount x components floats, and room for 16-byte access at the last
// vertex.
struct DeformerStream {
    u32 vertexCount = 0;
    u32 components = 0;
    Array<f32> data;

    // Zero-filled; false when the allocation fails.
    bool allocate(u32 count, u32 comps);
    f32* at(u32 vertex) { return data.data() + static_cast<u64>(vertex) * components; }
    const f32* at(u32 vertex) const { return data.data() + static_cast<u64>(vertex) * components; }
};

constexpr u32 kSkinBlendMask = (1u << VA_BLEND_WEIGHTS) | (1u << VA_BLEND_INDICES);

class MeshDeformerInstance;

class MeshDeformer {
public:
    enum Kind : u32 { kindWeighted = 0, kindGather = 1 };

    virtual ~MeshDeformer() = default;
    // The record after the kind; false (logged) for a malformed one.
    virtual bool read(Stream& stream) = 0;
    virtual const f32* getSourceStream(u32 j) const = 0;
    // Vertices of source stream j; 0 when it does not exist.
    virtual u32 getSourceVertexCount(u32 j) const = 0;
    // Four weights and four bone bytes per source vertex, or null.
    virtual const f32* getSkinWeights() const = 0;
    virtual const u8* getSkinBones() const = 0;
    // The mesh's decoded vertex data, attribute by attribute (data[a] holds
    // vertexCount vertices of attribute a's default components).
    virtual void setStreams(u32 attributeMask, u32 vertexCount, const void* const data[VA_COUNT]);

    // Null for a kind other than 0 and 1.
    static MeshDeformer* create(u32 kind);
    // Null for null, or when the instance cannot be made (logged).
    static MeshDeformerInstance* createInstance(MeshDeformer* deformer, RenderDevice* device);
    static void destroy(MeshDeformer* deformer) { delete deformer; }

    u32 kind() const { return m_kind; }
    u32 outputCount() const { return m_outputCount; }
    i32 outputAttribute(u32 j) const { return j < VA_COUNT ? m_outputAttributes[j] : -1; }
    u32 baseAttributeMask() const { return m_baseAttributeMask; }
    u32 baseStreamCount() const { return m_baseStreams.count(); }
    const DeformerStream* baseStream(u32 j) const { return j < m_baseStreams.count() ? &m_baseStreams[j] : nullptr; }
    u32 baseStreamAttribute(u32 j) const { return j < m_baseStreamAttributes.count() ? m_baseStreamAttributes[j] : 0; }
    // The base stream of an attribute, or null.
    const DeformerStream* baseStreamOf(u32 attribute) const;
    // Vertices of the mesh's own data (the first base stream's).
    u32 meshVertexCount() const { return m_baseStreams.isEmpty() ? 0 : m_baseStreams[0].vertexCount; }

    // Default components of an attribute for the mesh's data.
    static u32 defaultComponents(u32 attribute);

protected:
    explicit MeshDeformer(u32 kind) : m_kind(kind) {
        for (i32& a : m_outputAttributes) {
            a = -1;
        }
    }

    u32 m_kind;
    Array<DeformerStream> m_baseStreams;
    Array<u32> m_baseStreamAttributes;
    u32 m_baseAttributeMask = 0;
    i32 m_outputAttributes[VA_COUNT];
    u32 m_outputCount = 0;
};

class WeightedMeshDeformer : public MeshDeformer {
public:
    WeightedMeshDeformer() : MeshDeformer(kindWeighted) {}
    bool read(Stream& stream) override;
    const f32* getSourceStream(u32 j) const override;
    u32 getSourceVertexCount(u32 j) const override;
    const f32* getSkinWeights() const override { return m_skinWeights.isEmpty() ? nullptr : m_skinWeights.data(); }
    const u8* getSkinBones() const override { return m_skinBones.isEmpty() ? nullptr : m_skinBones.data(); }

    // Components of attribute k (0 to 7) in this record.
    static u32 sourceComponents(u32 attribute);

    u32 sourceVertexCount() const { return m_sourceVertexCount; }
    u32 sourceMask() const { return m_sourceMask; }
    u32 resampledCount() const { return m_resampledCount; }
    bool identity() const { return m_resampledCount == m_sourceVertexCount; }
    u32 listCount() const { return m_listCount; }
    u32 listLength() const { return m_listLength; }
    const DeformerStream& sourceStream(u32 j) const { return m_sources[j]; }

private:
    friend class MeshDeformerInstance;
    bool fail(Stream& stream, const char* what);

    u32 m_sourceVertexCount = 0;
    u32 m_sourceMask = 0;
    Array<DeformerStream> m_sources;
    Array<f32> m_skinWeights;
    Array<u8> m_skinBones;
    u32 m_counts[8] = {};
    u32 m_resampledCount = 0;
    Array<u8> m_influenceCounts;
    u32 m_influenceTotal = 0;
    Array<u32> m_sourceIndices;
    Array<f32> m_extras[8];
    Array<f32> m_weights;
    u32 m_remap[3] = {};
    Array<u32> m_remapList;
    u32 m_listCount = 0;
    u32 m_listLength = 0;
    u8 m_layoutKept[8] = {};
    Array<u32> m_lists; // listCount x listLength
};

class GatherMeshDeformer : public MeshDeformer {
public:
    GatherMeshDeformer() : MeshDeformer(kindGather) {}
    bool read(Stream& stream) override;
    // The mesh's base streams.
    const f32* getSourceStream(u32 j) const override;
    u32 getSourceVertexCount(u32 j) const override;
    const f32* getSkinWeights() const override { return m_skinWeights.isEmpty() ? nullptr : m_skinWeights.data(); }
    const u8* getSkinBones() const override { return m_skinBones.isEmpty() ? nullptr : m_skinBones.data(); }
    void setStreams(u32 attributeMask, u32 vertexCount, const void* const data[VA_COUNT]) override;

    u32 listLength() const { return m_listLength; }
    u32 outputMask() const { return m_outputMask; }

private:
    friend class MeshDeformerInstance;
    bool fail(Stream& stream, const char* what);

    u32 m_listLength = 0;
    u32 m_attributes[VA_COUNT] = {};
    Array<u32> m_lists; // outputCount x listLength
    u32 m_workingShapes[VA_COUNT][2] = {};
    u32 m_outputComponents[VA_COUNT] = {};
    u32 m_outputMask = 0;
    Array<f32> m_skinWeights;
    Array<u8> m_skinBones;
};

// The engine-wide bone palette the CPU skinning reads (256 matrices at most
// are addressed, one per bone byte); null for none.
void setBonePalette(const Matrix4* bones);
const Matrix4* getBonePalette();

class MeshDeformerInstance : public DeformationTarget {
public:
    ~MeshDeformerInstance() override;
    static void destroy(MeshDeformerInstance* instance) { delete instance; }

    // Recomputes the outputs from the working streams.
    virtual void deform();
    // Skins working position and normal from the sources with the palette;
    // nothing without skin data, a palette, or streams of the mesh's size.
    void skinOnCpu();
    // Uploads the outputs into the set to fill now and returns it; the next
    // call uses the other set.
    VertexStreamSet* nextVertexStreams();
    f32* getOutputData(u32 j);
    u32 getOutputVertexCount(u32 j) const { return j < m_outputs.count() ? m_outputs[j].vertexCount : 0; }
    f32* getWorkingData(u32 j) { return j < m_working.count() ? m_working[j].data.data() : nullptr; }
    const DeformerStream* working(u32 j) const { return j < m_working.count() ? &m_working[j] : nullptr; }
    VertexStreamSet* streamSet(u32 i) { return &m_sets[i & 1]; }
    u32 current() const { return m_current; }
    MeshDeformer* deformer() const { return m_deformer; }
    // Kind 0 with position and normal only: the vector path (default) or the
    // scalar one.
    void setVectorPath(bool on) { m_vectorPath = on; }

    // Vertex animation writes positions into working stream s (3 floats a
    // vertex).
    f32* getStreamData(u32 stream, u32* vertexCount) override;

    MeshDeformerInstance(const MeshDeformerInstance&) = delete;
    MeshDeformerInstance& operator=(const MeshDeformerInstance&) = delete;

private:
    friend class MeshDeformer;
    MeshDeformerInstance(MeshDeformer* deformer, RenderDevice* device);
    bool init();
    // Without GL: the streams only (the fuzz target and CPU tests).
    bool initStreams();
    void deformWeighted();
    void deformGather();
    void resampleScalar(const WeightedMeshDeformer& d);
    void resampleVector(const WeightedMeshDeformer& d);

    VertexStreamSet m_sets[2];
    u32 m_current = 0;
    Array<DeformerStream> m_working;
    Array<DeformerStream> m_outputs;
    Array<DeformerStream> m_resampled;
    RenderDevice* m_device = nullptr;
    MeshDeformer* m_deformer = nullptr;
    Array<f32> m_repack;
    bool m_vectorPath = true;

public:
    // An instance without vertex stream sets, for CPU-only use.
    static MeshDeformerInstance* createCpuOnly(MeshDeformer* deformer);
};

} // namespace kelvo
