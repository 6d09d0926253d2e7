#pragma once
// A story's 3-D model: materials, a hierarchy of named transforms (the
// skeleton), meshes with their vertices, triangle ranges, skinning data,
// per-mesh instance tables and CPU deformers. A model file may instead be a
// thin material variant of another model: it names a geometry source and
// brings only its own materials.
//
// Model files are story content: every count is checked against the bytes
// left before anything is sized by it, and every cross-reference the draw
// and the pose update index with (parents, transform lists, bone lists, bind
// matrices, ranges, indices) is checked before the read succeeds.

#include "engine/core/array.h"
#include "engine/core/hashmap.h"
#include "engine/core/math.h"
#include "engine/core/string.h"
#include "engine/kqa/vertex_attribute_set.h"
#include "engine/resource/resource.h"

namespace kelvo {

class Material;
class MemoryStream;
class MeshDeformer;
class MeshDeformerInstance;
class RenderDevice;
class RenderView;
class Skeleton;
class Uri;
class VertexStreamSet;

inline constexpr u32 kModelVersionFirst = 0x20029;   // no instance tables, raw vertices and indices
inline constexpr u32 kModelVersionInstances = 0x2002A;
inline constexpr u32 kModelVersionPackedVertices = 0x2002B;
inline constexpr u32 kModelVersionPackedIndices = 0x2002C;
inline constexpr u32 kModelVersionFlags = 0x2002D;   // the variant flags word
inline constexpr u32 kModelVersionLast = 0x2002E;
inline constexpr u32 kModelVariantMask = 0x1FF;
// Vertices of one mesh, all copies counted (what 16-bit indices reach).
inline constexpr u64 kModelVertexLimit = 65536;
// Indices of one mesh, all copies counted.
inline constexpr u64 kModelIndexLimit = 16777216;
// Entries of one bone list (the palette's capacity).
inline constexpr u32 kModelMaxBoneListLength = 256;

struct ModelRange {
    u16 material = 0;
    u16 primitive = 0;
    u32 first = 0;
    u32 count = 0;
};
static_assert(sizeof(ModelRange) == 12, "a range record is 12 bytes");

class ModelMesh {
public:
    ModelMesh() = default;
    // Frees the deformer and the stream set's CPU side (the GPU buffers go
    // through ModelResource::unload first).
    ~ModelMesh();

    // Vertices per copy times copies: the position count.
    u32 vertexCount() const { return vertices.positionCount(); }
    bool isSkinned() const { return boneList >= 0; }
    bool hasAttribute(u32 attribute) const { return !vertices.attributes[attribute].isEmpty(); }

    Array<i16> transforms;     // drawn once per entry; -1: the model's origin
    VertexAttributeSet vertices; // float arrays, mask and the codec's formats
    Array<Matrix4> bindMatrices; // none, or one per bone-list entry
    Array<u16> indices;
    Array<ModelRange> ranges;
    Array<SRT> instances;
    u32 indexCount = 0;
    i16 boneList = -1;
    u32 flags = 0;
    f32 depthBias = 0.0f;
    Box bounds;
    MeshDeformer* deformer = nullptr;  // owned
    VertexStreamSet* streams = nullptr; // owned; made by the GPU build
    u32 deformerDataSize = 0;
    u32 deformerKind = 0;

    ModelMesh(const ModelMesh&) = delete;
    ModelMesh& operator=(const ModelMesh&) = delete;
};

// Slot order after Resource's: writeReport, forceReleasable, load, unload,
// then save and freeCpuData.
class ModelResource : public Resource {
public:
    KELVO_DECLARE_TYPE();

    ModelResource();
    ~ModelResource() override;

    // The statistics report beside the model: path + "_report.txt". Reads
    // the file itself and frees what it read.
    void writeReport(const char* path) override;
    // Read, the CPU steps, the GPU build; false (logged with the path) for a
    // file that cannot be read, a bad file or a GPU build that failed.
    bool load(const char* path, u32 groupId) override;
    void unload() override;
    // The whole model at the newest version to the address's path ("wb").
    // False for an address without a path, a file that cannot be opened or a
    // mesh the encoder refuses.
    virtual bool save(const Uri& uri);
    // Every CPU array, the materials and their map, the skeleton, the
    // deformer instances; a variant also releases its source.
    virtual void freeCpuData();

    // The reader over a whole file. False (logged with the path) on a bad or
    // cut file; the model is then empty.
    bool read(MemoryStream& stream, const char* path);
    // The writer. Per mesh i: deformerSizes[i] bytes of deformerData[i]
    // (kind deformerKinds[i]) when the arrays are given and the size is not
    // 0. sourcePath: write the variant form (versions with the flags word).
    // False on a short write or a mesh the encoder refuses.
    bool write(Stream& stream, const u32* deformerSizes, const u8* const* deformerData, const u32* deformerKinds,
               const char* sourcePath, u32 version);

    // read's CPU steps of load: materials prepared, used-transform flags,
    // bounds, the skeleton. No GL.
    void prepareCpu();
    // The GPU build of every mesh and the deformer instances. False when a
    // mesh lacks its buffers.
    bool buildGpu(RenderDevice* device);

    // The draws of one model instance into the view. Stops at the debug
    // limit on models per scene render (counting one model otherwise).
    // Each drawn pass of each range, per transform entry, is one group of
    // the current render queue. False when the limit stopped the submission.
    bool submitDraws(RenderView* view, const Matrix4& world, const Box& instanceBounds, const Matrix4* pose,
                     const u8* visibility, Material* const* materialArray, MeshDeformerInstance* const* deformers,
                     const Array<u32>& priorityLights, u8 flag, u8 vertexAnimationFlag, i32 overrideCount);

    // This model, or for a variant its source when that is loaded (else null).
    ModelResource* getGeometrySource() const;
    static ModelResource* fromHandle(const ResourceHandle& handle, bool loadNow);

    bool isVariant() const { return (flags & kModelVariantMask) != 0; }
    u32 transformCount() const { return restTransforms.count(); }
    // The name of the mesh: its first transform's name; null when its
    // transform list is empty or starts at -1.
    const String* meshName(u32 mesh) const;
    // The material's index by name hash, or -1.
    i32 findMaterial(u32 nameHash) const;

    Array<Material*> materials; // owned
    HashMap<u32> materialIndexMap;
    Array<Matrix4> restTransforms;
    Array<String> transformNames;
    Array<String> transformProperties;
    Array<Matrix4> modelMatrices;
    Array<i16> parents;
    Array<Array<u16>> boneLists;
    Array<ModelMesh*> meshes; // owned
    Array<u8> usedTransforms;
    ResourceHandle geometrySource;
    String sourcePath; // a variant's source address, as read
    u32 flags = 0;
    u32 version = 0;
    Skeleton* skeleton = nullptr; // owned
    // Made by load; the first instance that binds takes them over.
    Array<MeshDeformerInstance*> deformerInstances;

protected:
    // The handle of a variant's source; through the resource manager, with
    // an empty path (an address that would leave its root) giving null.
    virtual ResourceHandle resolveSource(const char* address);

private:
    bool readFull(MemoryStream& stream);
    bool readMaterials(Stream& stream);
    bool readMesh(MemoryStream& stream, ModelMesh& mesh);
    bool checkReferences();
    void expandInstances(ModelMesh& mesh, u32 perCopyVertices, u32 perCopyIndices);
    bool readVariantSource(const char* address);
    bool buildMesh(RenderDevice* device, ModelMesh& mesh);
    void freeGpuData();
    void freeMaterials();
    void freeDeformerInstances();
};

} // namespace kelvo
