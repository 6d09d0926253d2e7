/*
 * Turns a model file into materials, transforms, meshes and bone lists, builds their GPU buffers,
 * records draws from them and can write the model back. load runs read, prepareCpu and buildGpu in
 * that order, and the vertex and index arrays live only until buildGpu has uploaded them. A
 * variant holds its own materials and borrows the geometry of another model through
 * getGeometrySource. Reading shares a process-wide set of variants under way and a per-thread path
 * for messages; drawing shares a palette and serial numbers on the render thread.
 */
#include "engine/resource/model_resource.h"

#include "engine/animation/skeletal/skeleton.h"
#include "engine/core/bit_stream.h"
#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/filesystem/uri.h"
#include "engine/kqa/mesh_codec.h"
#include "engine/kqa/vertex_conversion.h"
#include "engine/render/material.h"
#include "engine/render/camera.h"
#include "engine/render/mesh_deformer.h"
#include "engine/render/render_commands.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_queue.h"
#include "engine/render/render_view.h"
#include "engine/render/render_device.h"
#include "engine/render/vertex_stream_set.h"
#include "engine/resource/model_render_limit.h"
#include "engine/resource/resource_manager.h"
#include "engine/scene/scene.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>

namespace kelvo {

KELVO_DEFINE_TYPE(ModelResource, "ModelResource", Resource::typeRecord())

namespace {

// Variants whose read is under way, process-wide: a source found here closes
// a loop of variants (on this thread or split over several), and loading it
// would wait on a load lock that will never be let go.
std::mutex s_variantsMutex;
// VariantReadGuard fills this set and touches it only under the mutex. The pointers serve as keys
// and are never followed.
std::set<const Resource*> s_variantsReading;

// Keeps a variant registered while its source is resolved and loaded; the destructor takes it out
// on whichever return is used. Entries are not counted, so two guards for the same model must not
// overlap: the first to go would remove the entry of both.
class VariantReadGuard {
public:
    explicit VariantReadGuard(const Resource* model) : m_model(model) {
        std::lock_guard<std::mutex> lock(s_variantsMutex);
        s_variantsReading.insert(model);
    }
    ~VariantReadGuard() {
        std::lock_guard<std::mutex> lock(s_variantsMutex);
        s_variantsReading.erase(m_model);
    }
    static bool reading(const Resource* model) {
        std::lock_guard<std::mutex> lock(s_variantsMutex);
        return s_variantsReading.count(model) != 0;
    }

private:
    const Resource* m_model;
};

// Counted reads: a short read goes to the stream's hook and fails the file.
class Reader {
public:
    explicit Reader(Stream& stream) : m_stream(stream) {}
    // Tests the remaining length before it reads, so a false length in the file fails without
    // touching the destination. The 32-bit limit is there because the stream's read takes a u32.
    // Zero bytes succeed without a read, so an empty array needs no storage.
    bool bytes(void* dest, u64 n) {
        if (n == 0) {
            return true;
        }
        if (n > m_stream.bytesLeft() || n > 0xFFFFFFFFu) {
            m_stream.onReadError(streamReport(static_cast<u32>(n), 0));
            return false;
        }
        u32 got = m_stream.read(dest, 1, static_cast<u32>(n));
        if (got != n) {
            m_stream.onReadError(streamReport(static_cast<u32>(n), got));
            return false;
        }
        return true;
    }
    template <typename T>
    bool value(T* v) {
        return bytes(v, sizeof(T));
    }
    // Asked before an allocation, so that a count from the file cannot claim more memory than the
    // bytes left could fill. The product is formed in 64 bits.
    bool fits(u64 count, u64 recordBytes) { return count * recordBytes <= m_stream.bytesLeft(); }
    // A string is a 32-bit length and its characters, with no terminator in the file. The buffer
    // gets one more byte for the zero added here, because assign takes plain C text; a zero inside
    // the stored text ends the string early.
    bool string(String* out) {
        u32 length = 0;
        if (!value(&length) || !fits(length, 1)) {
            return false;
        }
        Array<char> text;
        if (!text.resize(length + 1) || !bytes(text.data(), length)) {
            return false;
        }
        text[length] = 0;
        out->assign(text.data());
        return true;
    }
    // The order matters: the bytes must be there before the array is resized, and the array must
    // have its size before it is filled.
    template <typename T>
    bool array(Array<T>* out, u64 count) {
        if (!fits(count, sizeof(T)) || !out->resize(static_cast<u32>(count))) {
            return false;
        }
        return bytes(out->data(), count * sizeof(T));
    }

private:
    Stream& m_stream;
};

class Writer {
public:
    explicit Writer(Stream& stream) : m_stream(stream) {}
    // The first short write is reported and all later ones are dropped, so a single look at ok()
    // at the end covers everything written through this object.
    void bytes(const void* src, u64 n) {
        if (n == 0 || !m_ok) {
            return;
        }
        u32 put = m_stream.write(src, 1, static_cast<u32>(n));
        if (put != n) {
            m_stream.onWriteError(streamReport(static_cast<u32>(n), put));
            m_ok = false;
        }
    }
    // The type decides how many bytes go out, so callers name it: value<u16> must face a u16 on
    // the reading side.
    template <typename T>
    void value(T v) {
        bytes(&v, sizeof(T));
    }
    void string(const String& s) {
        value<u32>(s.length());
        bytes(s.text(), s.length());
    }
    bool ok() const { return m_ok; }

private:
    Stream& m_stream;
    bool m_ok = true;
};

// Bytes per vertex of each attribute in the raw layout.
u32 rawAttributeBytes(u32 attribute) { return vertexAttributeComponents(attribute) * 4; }

// Returns false after logging, so that a failed check can report and leave in one statement.
bool fault(const char* path, const char* what) {
    logError("ModelResource: %s: %s\n", path != nullptr ? path : "<stream>", what);
    return false;
}

// The path of the read or load under way on this thread, for its messages.
thread_local const char* t_readPath = nullptr;

// Takes the path from t_readPath, so it names the right file only between the points where read or
// load sets that path and puts it back.
bool bad(const char* what) { return fault(t_readPath, what); }

} // namespace

// Deletes the streams object without handing it a device. Its buffers are destroyed by
// freeGpuData, which therefore has to run before a mesh with GPU data is deleted.
ModelMesh::~ModelMesh() {
    MeshDeformer::destroy(deformer);
    delete streams;
}

ModelResource::ModelResource() : materialIndexMap(kDefaultBucketCount) {}

ModelResource::~ModelResource() {
    freeGpuData();
    freeMaterials();
    freeDeformerInstances();
    for (ModelMesh* mesh : meshes) {
        delete mesh;
    }
    meshes.release();
    delete skeleton;
    skeleton = nullptr;
}

ModelResource* ModelResource::fromHandle(const ResourceHandle& handle, bool loadNow) {
    return handle.acquireAs<ModelResource>(loadNow);
}

// Gives the model whose meshes, transforms and bone lists are to be used: this one, or the source
// of a variant. The result is null when the source handle yields no model or points back at this
// one, so callers test it. Materials are not looked up this way; a variant uses its own.
ModelResource* ModelResource::getGeometrySource() const {
    if (!isVariant()) {
        return const_cast<ModelResource*>(this);
    }
    ModelResource* source = fromHandle(geometrySource, false);
    return source != this ? source : nullptr;
}

// A mesh has no name of its own and takes that of its first transform. The result is null without
// a source, for an index past the meshes, for an empty transform list, and for a first entry of
// -1.
const String* ModelResource::meshName(u32 mesh) const {
    const ModelResource* source = getGeometrySource();
    if (source == nullptr || mesh >= source->meshes.count()) {
        return nullptr;
    }
    const ModelMesh& m = *source->meshes[mesh];
    if (m.transforms.isEmpty() || m.transforms[0] < 0 ||
        static_cast<u32>(m.transforms[0]) >= source->transformNames.count()) {
        return nullptr;
    }
    return &source->transformNames[static_cast<u32>(m.transforms[0])];
}

// The hash must be the fnv1aHash of the material's name, because readMaterials fills the map with
// that. A name that is not in the map gives -1.
i32 ModelResource::findMaterial(u32 nameHash) const {
    u32 index = 0;
    return materialIndexMap.find(nameHash, &index) ? static_cast<i32>(index) : -1;
}

// The map holds indices into the material array, so both are emptied together; an index left
// behind would point at nothing.
void ModelResource::freeMaterials() {
    for (Material* material : materials) {
        delete material;
    }
    materials.release();
    materialIndexMap.initBuckets(kDefaultBucketCount);
}

void ModelResource::freeDeformerInstances() {
    for (MeshDeformerInstance* instance : deformerInstances) {
        MeshDeformerInstance::destroy(instance);
    }
    deformerInstances.release();
}

void ModelResource::freeCpuData() {
    // A variant's materials and source go too, so that a reload starts empty.
    freeMaterials();
    // Together with the zeroed flags below, this removes what marks the object as a variant, so
    // the next read does not inherit the old source.
    geometrySource.release();
    sourcePath.clear();
    delete skeleton;
    skeleton = nullptr;
    restTransforms.release();
    transformNames.release();
    transformProperties.release();
    modelMatrices.release();
    parents.release();
    boneLists.release();
    usedTransforms.release();
    for (ModelMesh* mesh : meshes) {
        delete mesh;
    }
    meshes.release();
    freeDeformerInstances();
    flags = 0;
}

// Reading.

bool ModelResource::read(MemoryStream& stream, const char* path) {
    // The GPU part goes first, because freeCpuData deletes the meshes whose streams freeGpuData
    // must still destroy through the device.
    freeGpuData();
    freeCpuData();
    // Saved and put back, since reading a variant can load its source on this same thread, and
    // that nested load sets a path of its own.
    const char* savedPath = t_readPath;
    t_readPath = path;
    bool ok = false;
    i32 v = readHeader(stream, kModelVersionFirst, kModelVersionLast);
    if (v < 0) {
        bad("not a model file of a known version");
    } else {
        version = static_cast<u32>(v);
        Reader in(stream);
        flags = 0;
        // Files older than kModelVersionFlags have no flags word, and the value stays 0 for them.
        if (version >= kModelVersionFlags && !in.value(&flags)) {
            bad("cut in the flags");
        } else if (isVariant()) {
            String address;
            if (!in.string(&address)) {
                bad("cut in the source address");
            } else if ((flags & 1) != 0 && !readMaterials(stream)) {
                // logged
            } else {
                // The address is kept as text so that save can write the variant back in the same
                // form. A variant's file ends after its materials; the geometry comes from the
                // source.
                sourcePath = address;
                ok = readVariantSource(address.text());
            }
        } else {
            ok = readFull(stream);
        }
    }
    t_readPath = savedPath;
    // A read that fails halfway leaves an empty model, not one with some of its arrays filled.
    if (!ok) {
        freeCpuData();
    }
    return ok;
}

// Turns an address into a handle that carries this class's type hash. The handle is empty when the
// address has no path or there is no resource manager, and readVariantSource refuses it then.
ResourceHandle ModelResource::resolveSource(const char* address) {
    Uri uri(address);
    UriRecord* record = getUriManager()->registerOrFind(uri);
    if (record == nullptr || record->path.length() == 0) {
        return ResourceHandle();
    }
    ResourceManager* manager = getResourceManager();
    return manager != nullptr ? manager->getResource(uri, typeRecord()->hash()) : ResourceHandle();
}

bool ModelResource::readVariantSource(const char* address) {
    ResourceHandle handle = resolveSource(address);
    if (!handle.isValid()) {
        return bad("the geometry source has no path inside the story");
    }
    if (handle.getTypeHash() != typeRecord()->hash()) {
        return bad("the geometry source is not a model");
    }
    // The guard goes in before the loop test. If two variants name each other and are read on two
    // threads, each registers itself first, so at least one of them finds the other in the set and
    // gives up instead of waiting for ever.
    VariantReadGuard guard(this);
    if (handle.resource() == this || VariantReadGuard::reading(handle.resource())) {
        return bad("the geometry source leads back to a variant being read");
    }
    geometrySource = handle;
    // The source is loaded now, inside the variant's own read. The pointer and the state are both
    // tested, because a handle can give an object whose load did not succeed. The handle is
    // released on failure, so the variant does not keep it.
    if (fromHandle(geometrySource, true) == nullptr || geometrySource.getState() != stateLoaded) {
        geometrySource.release();
        return bad("the geometry source cannot be loaded");
    }
    return true;
}

bool ModelResource::readMaterials(Stream& stream) {
    Reader in(stream);
    u16 count = 0;
    if (!in.value(&count)) {
        return bad("cut in the material count");
    }
    // A material record is at least its version, name length and pass count.
    if (!in.fits(count, 12)) {
        return bad("more materials than bytes");
    }
    for (u32 i = 0; i < count; ++i) {
        Material* material = new Material();
        // Stored before it is read, so that freeMaterials deletes it if the record turns out to be
        // bad.
        materials.pushBack(material);
        if (!material->read(stream) || stream.hasError()) {
            return bad("a material record cannot be read");
        }
        // The value is the position in the material array, which is what findMaterial returns.
        materialIndexMap.insert(fnv1aHash(material->name().text()), i);
    }
    return true;
}

// Takes the parts in file order: materials, rest transforms with their names and properties, model
// matrices, parents, meshes, bone lists. write puts them out in the same order, so a change here
// needs its counterpart there.
bool ModelResource::readFull(MemoryStream& stream) {
    Reader in(stream);
    if (!readMaterials(stream)) {
        return false;
    }
    u16 t = 0;
    if (!in.value(&t)) {
        return bad("cut in the transform count");
    }
    // With a count of 0 the file holds neither matrices nor strings, and the count of model
    // matrices follows directly. Otherwise all the names come before the first property string.
    if (t > 0) {
        if (!in.array(&restTransforms, t) || !transformNames.resize(t) || !transformProperties.resize(t)) {
            return bad("cut in the rest transforms");
        }
        for (u32 i = 0; i < t; ++i) {
            if (!in.string(&transformNames[i])) {
                return bad("cut in the transform names");
            }
        }
        for (u32 i = 0; i < t; ++i) {
            if (!in.string(&transformProperties[i])) {
                return bad("cut in the transform properties");
            }
        }
    }
    u16 n = 0;
    if (!in.value(&n) || !in.array(&modelMatrices, n)) {
        return bad("cut in the model matrices");
    }
    if (!in.value(&n) || !in.array(&parents, n)) {
        return bad("cut in the parent indices");
    }
    u16 meshCount = 0;
    if (!in.value(&meshCount)) {
        return bad("cut in the mesh count");
    }
    // A mesh record is at least 33 bytes (flags, bias, counts, blocks, ranges).
    if (!in.fits(meshCount, 25)) {
        return bad("more meshes than bytes");
    }
    for (u32 i = 0; i < meshCount; ++i) {
        ModelMesh* mesh = new ModelMesh();
        // Stored before it is read, so a mesh that fails halfway is deleted with the others by
        // freeCpuData.
        meshes.pushBack(mesh);
        if (!readMesh(stream, *mesh)) {
            return false;
        }
    }
    u16 listCount = 0;
    if (!in.value(&listCount) || !in.fits(listCount, 2) || !boneLists.resize(listCount)) {
        return bad("cut in the bone lists");
    }
    for (u32 i = 0; i < listCount; ++i) {
        u16 length = 0;
        if (!in.value(&length) || !in.array(&boneLists[i], length)) {
            return bad("cut in a bone list");
        }
    }
    // The references are checked last, because a mesh can name a bone list and the bone lists
    // stand behind the meshes in the file.
    return checkReferences();
}

// Compares the indices in the file with the arrays they point into. prepareCpu relies on this: it
// uses bone list numbers and bone entries as indices without testing them again.
bool ModelResource::checkReferences() {
    const u32 t = transformCount();
    if (parents.count() != t) {
        return bad("the parent count is not the transform count");
    }
    for (i16 p : parents) {
        // An entry of -1 stands for no parent, so it is the only negative value allowed.
        if (p < -1 || p >= static_cast<i32>(t)) {
            return bad("a parent index lies outside the transforms");
        }
    }
    for (const Array<u16>& list : boneLists) {
        if (list.count() > kModelMaxBoneListLength) {
            return bad("a bone list has more than 256 entries");
        }
        for (u16 b : list) {
            if (b >= t) {
                return bad("a bone list names a transform that does not exist");
            }
        }
    }
    for (const ModelMesh* mesh : meshes) {
        for (i16 x : mesh->transforms) {
            if (x < -1 || x >= static_cast<i32>(t)) {
                return bad("a transform-list entry lies outside the transforms");
            }
        }
        if (mesh->boneList >= 0) {
            if (static_cast<u32>(mesh->boneList) >= boneLists.count()) {
                return bad("a mesh names a bone list that does not exist");
            }
            const u32 length = boneLists[static_cast<u32>(mesh->boneList)].count();
            // Bind matrix i belongs to entry i of the bone list, hence the equal lengths. A mesh
            // without bind matrices is allowed, and submitDraws then uses the bone matrices alone.
            if (!mesh->bindMatrices.isEmpty() && mesh->bindMatrices.count() != length) {
                return bad("a skinned mesh's bind matrices do not match its bone list");
            }
        }
    }
    return true;
}

// Reads one mesh record. The file stores one copy of the vertices and indices, but the arrays are
// sized for that copy and all its instances; expandInstances fills the rest at the end.
bool ModelResource::readMesh(MemoryStream& stream, ModelMesh& mesh) {
    Reader in(stream);
    u16 n = 0;
    if (!in.value(&mesh.flags) || !in.value(&mesh.depthBias) || !in.value(&n) || !in.array(&mesh.transforms, n)) {
        return bad("cut in a mesh's transform list");
    }
    u32 instanceCount = 0;
    if (version >= kModelVersionInstances &&
        (!in.value(&instanceCount) || !in.array(&mesh.instances, instanceCount))) {
        return bad("cut in a mesh's instance table");
    }
    // The stored mesh counts as a copy too: two instances give three copies, so 1000 stored
    // vertices need room for 3000.
    const u64 copies = static_cast<u64>(instanceCount) + 1;
    u32 perCopyVertices = 0;
    if (version < kModelVersionPackedVertices) {
        if (!in.value(&perCopyVertices)) {
            return bad("cut in a mesh's vertex count");
        }
        // Indices are 16 bits wide, so all copies together must stay within 65536 vertices. 30000
        // vertices with two instances make 90000 and are refused. The product is formed in 64
        // bits.
        if (perCopyVertices * copies > kModelVertexLimit) {
            return bad("a mesh has more than 65536 vertices with its copies");
        }
        mesh.vertices.clear();
        for (u32 a = 0; a < VA_COUNT; ++a) {
            u8 present = 0;
            if (!in.value(&present)) {
                return bad("cut in a mesh's raw vertices");
            }
            if (present == 0) {
                continue;
            }
            const u32 components = vertexAttributeComponents(a);
            Array<f32>& data = mesh.vertices.attributes[a];
            // The array takes room for all copies while the file supplies only the first, so the
            // length test and the read use the count of one copy.
            if (!in.fits(perCopyVertices, rawAttributeBytes(a)) ||
                !data.resize(static_cast<u32>(perCopyVertices * copies * components)) ||
                !in.bytes(data.data(), static_cast<u64>(perCopyVertices) * rawAttributeBytes(a))) {
                return bad("cut in a mesh's raw vertices");
            }
            mesh.vertices.mask |= 1u << a;
            mesh.vertices.formats[a] = defaultVertexElementKind(a);
            if (a == VA_BLEND_INDICES) {
                // Checking the first copy is enough, because expandInstances repeats blend indices
                // unchanged.
                for (u32 i = 0; i < perCopyVertices * components; ++i) {
                    const f32 b = data[i];
                    if (!std::isfinite(b) || b < 0.0f || b > 255.0f) {
                        return bad("a raw blend index lies outside 0 to 255");
                    }
                }
            }
        }
        if (perCopyVertices > 0 && mesh.vertices.attributes[VA_POSITION].isEmpty()) {
            return bad("a mesh has vertices but no positions");
        }
    } else {
        u32 size = 0;
        if (!in.value(&size) || size > stream.bytesLeft()) {
            return bad("a mesh's vertex block runs past the file");
        }
        BitStream bits;
        // The decoder reads straight from the stream's buffer, without a copy. The skip afterwards
        // moves past the whole block however much of it was used, so the next field is found by
        // the stored size.
        bits.attachRead(stream.buffer().data() + stream.position(), size);
        const u32 count = decodeVertexStreams(bits, mesh.vertices, static_cast<u32>(copies > 0xFFFFFFFFu ? 0 : copies),
                                              static_cast<u32>(kModelVertexLimit));
        stream.skip(size);
        if (count == kBadVertexBlock) {
            return bad("a mesh's vertex block does not decode");
        }
        perCopyVertices = count;
        if (perCopyVertices * copies > kModelVertexLimit) {
            return bad("a mesh has more than 65536 vertices with its copies");
        }
    }
    u16 boneList = 0;
    if (!in.value(&boneList)) {
        return bad("cut in a mesh's bone list index");
    }
    // Stored unsigned and read as signed: 0xFFFF becomes -1, which means no bone list, while
    // 0x8000 becomes -32768 and is refused below.
    mesh.boneList = static_cast<i16>(boneList);
    if (mesh.boneList < -1) {
        return bad("a mesh's bone list index is negative");
    }
    if (!in.value(&n) || !in.array(&mesh.bindMatrices, n)) {
        return bad("cut in a mesh's bind matrices");
    }
    u32 perCopyIndices = 0;
    if (version < kModelVersionPackedIndices) {
        if (!in.value(&perCopyIndices)) {
            return bad("cut in a mesh's index count");
        }
        if (perCopyIndices * copies > kModelIndexLimit) {
            return bad("a mesh has more indices than allowed with its copies");
        }
        if (!in.fits(perCopyIndices, 2) || !mesh.indices.resize(static_cast<u32>(perCopyIndices * copies)) ||
            !in.bytes(mesh.indices.data(), static_cast<u64>(perCopyIndices) * 2)) {
            return bad("cut in a mesh's raw indices");
        }
    } else {
        u32 size = 0;
        if (!in.value(&size) || size > stream.bytesLeft()) {
            return bad("a mesh's index block runs past the file");
        }
        BitStream bits;
        bits.attachRead(stream.buffer().data() + stream.position(), size);
        u32 count = 0;
        u16* decoded = decodeIndexStream(bits, &count, static_cast<u32>(copies > 0xFFFFFFFFu ? 0 : copies),
                                         static_cast<u32>(kModelIndexLimit));
        stream.skip(size);
        if (count == kBadIndexBlock) {
            return bad("a mesh's index block does not decode");
        }
        if (count * copies > kModelIndexLimit || !mesh.indices.resize(static_cast<u32>(count * copies))) {
            delete[] decoded;
            return bad("a mesh has more indices than allowed with its copies");
        }
        if (count > 0) {
            // Only the first copy's part of the array is filled here. With instances,
            // expandInstances later replaces the whole array.
            std::memcpy(mesh.indices.data(), decoded, static_cast<size_t>(count) * 2);
        }
        delete[] decoded;
        perCopyIndices = count;
    }
    // Indices are held below the vertex count of one copy. That keeps the offsets added in
    // expandInstances within 16 bits: with 1000 vertices and three copies the highest result is
    // 999 + 2000 = 2999.
    for (u32 i = 0; i < perCopyIndices; ++i) {
        if (mesh.indices[i] >= perCopyVertices) {
            return bad("an index lies past the mesh's vertices");
        }
    }
    mesh.indexCount = perCopyIndices;
    if (!in.value(&mesh.deformerDataSize)) {
        return bad("cut in a mesh's deformer size");
    }
    if (mesh.deformerDataSize != 0) {
        if (!in.value(&mesh.deformerKind) || mesh.deformerDataSize > stream.bytesLeft()) {
            return bad("a mesh's deformer record runs past the file");
        }
        // A kind that cannot be made costs the mesh its deformer but not the load. Its record is
        // still skipped below, so the ranges behind it are read from the right place.
        MeshDeformer* deformer = MeshDeformer::create(mesh.deformerKind);
        if (deformer == nullptr) {
            logWarning("ModelResource: %s: deformer kind %u cannot be made; the mesh has none\n",
                       t_readPath != nullptr ? t_readPath : "<stream>", mesh.deformerKind);
        } else {
            // The deformer gets a stream over its own record alone, so it cannot run into the
            // fields behind it. It must also use up the record to the last byte, or the file is
            // refused.
            MemoryStream record(stream.buffer().data() + stream.position(), mesh.deformerDataSize,
                                mesh.deformerDataSize);
            const bool read = deformer->read(record) && !record.hasError() && record.bytesLeft() == 0;
            if (!read) {
                MeshDeformer::destroy(deformer);
                return bad("a mesh's deformer record is malformed");
            }
            mesh.deformer = deformer;
        }
        stream.skip(mesh.deformerDataSize);
    }
    u16 rangeCount = 0;
    if (!in.value(&rangeCount) || !in.array(&mesh.ranges, rangeCount)) {
        return bad("cut in a mesh's ranges");
    }
    for (const ModelRange& range : mesh.ranges) {
        // Added in 64 bits, so a large first index cannot wrap round and slip under the limit.
        if (static_cast<u64>(range.first) + range.count > perCopyIndices) {
            return bad("a range ends past the mesh's indices");
        }
    }
    // Comes after the ranges are read and checked, because the expansion rewrites the ranges and
    // the index count for all copies.
    if (instanceCount > 0) {
        expandInstances(mesh, perCopyVertices, perCopyIndices);
    }
    return true;
}

// Writes the instance copies behind the stored mesh and regroups the indices by range. It takes
// the vertex and index counts of one copy, and readMesh must already have given the vertex arrays
// room for all of them.
void ModelResource::expandInstances(ModelMesh& mesh, u32 v, u32 nIndices) {
    const u32 copies = mesh.instances.count() + 1;
    for (u32 i = 1; i < copies; ++i) {
        const SRT& srt = mesh.instances[i - 1];
        const Matrix4 m = srtToMatrix4(srt);
        for (u32 a = 0; a < VA_COUNT; ++a) {
            Array<f32>& data = mesh.vertices.attributes[a];
            if (data.isEmpty()) {
                continue;
            }
            const u32 c = vertexAttributeComponents(a);
            const f32* src = data.data();
            // Copy i starts after i * v vertices. Copy 0 is the source of the others and is not
            // written, so the order of the copies does not matter.
            f32* dst = data.data() + static_cast<u64>(i) * v * c;
            for (u32 k = 0; k < v; ++k) {
                const f32* s = src + static_cast<u64>(k) * c;
                f32* d = dst + static_cast<u64>(k) * c;
                if (a == VA_POSITION) {
                    Vector3 p{s[0], s[1], s[2]};
                    Vector3 out;
                    mat34TransformPoint(&out, m, p);
                    d[0] = out.x;
                    d[1] = out.y;
                    d[2] = out.z;
                } else if (a == VA_NORMAL || a == VA_TANGENT) {
                    // Directions turn with the rotation only. The translation and scale that a
                    // position receives from the full matrix are left out.
                    Vector3 out = quatRotateVec3(srt.rotation, Vector3{s[0], s[1], s[2]});
                    d[0] = out.x;
                    d[1] = out.y;
                    d[2] = out.z;
                } else {
                    std::memcpy(d, s, c * sizeof(f32));
                }
            }
        }
    }
    // Copy i of range r lies at first_r x copies + i x n_r: each range keeps
    // its copies together, so its scaled first and count draw them all.
    Array<u16> expanded;
    expanded.resize(nIndices * copies);
    for (ModelRange& range : mesh.ranges) {
        const u64 base = static_cast<u64>(range.first) * copies;
        for (u32 i = 0; i < copies; ++i) {
            for (u32 k = 0; k < range.count; ++k) {
                // With 100 vertices, two copies and a range of 3 indices from 6, the base is 12:
                // copy 0 goes to 12 to 14, and copy 1 to 15 to 17 with 100 added to each index.
                // The range then becomes 6 indices from 12.
                expanded[static_cast<u32>(base + static_cast<u64>(i) * range.count + k)] =
                    static_cast<u16>(mesh.indices[range.first + k] + i * v);
            }
        }
        // Scaled only after its copies are written, because the loops above read the range with
        // its values for one copy.
        range.first *= copies;
        range.count *= copies;
    }
    mesh.indices = expanded;
    mesh.indexCount = nIndices * copies;
}

// Load.

void ModelResource::prepareCpu() {
    // This step needs the vertex arrays, so it has to run after read and before buildMesh releases
    // them.
    for (Material* material : materials) {
        material->prepare();
    }
    const u32 t = transformCount();
    usedTransforms.resize(t);
    for (u32 i = 0; i < t; ++i) {
        usedTransforms[i] = 0;
    }
    for (ModelMesh* mesh : meshes) {
        if (mesh->boneList >= 0) {
            for (u16 b : boneLists[static_cast<u32>(mesh->boneList)]) {
                // Marks the transforms that a bone list of some mesh uses. Several meshes may name
                // the same one; the mark stays 1.
                usedTransforms[b] = 1;
            }
        }
        if (mesh->deformer != nullptr) {
            // The deformer keeps its own copy of the vertices it builds from.
            const void* data[VA_COUNT] = {};
            for (u32 a = 0; a < VA_COUNT; ++a) {
                data[a] = mesh->hasAttribute(a) ? mesh->vertices.attributes[a].data() : nullptr;
            }
            // The pointers lead into the mesh's own arrays and are null for missing attributes.
            // This call must come before buildMesh, which releases those arrays.
            mesh->deformer->setStreams(mesh->vertices.mask, mesh->vertexCount(), data);
        }
        mesh->bounds = Box();
        const Array<f32>& p = mesh->vertices.attributes[VA_POSITION];
        // Instances are expanded by now, so the box covers all copies and not just the stored
        // mesh.
        for (u32 k = 0; k + 2 < p.count(); k += 3) {
            mesh->bounds.expandByPoint(Vector3{p[k], p[k + 1], p[k + 2]});
        }
    }
    // A variant gets no skeleton here, since it has no transforms of its own. The old one is
    // deleted first, so a second call does not lose it.
    if (!isVariant()) {
        delete skeleton;
        skeleton = new Skeleton(t, transformNames.data(), parents.data());
    }
}

// Uploads one mesh and then releases its float and index arrays. After this the mesh can be drawn,
// but its contents can no longer be read on the CPU.
bool ModelResource::buildMesh(RenderDevice* device, ModelMesh& mesh) {
    const u32 v = mesh.vertexCount();
    const void* data[VA_COUNT] = {};
    for (u32 a = 0; a < VA_COUNT; ++a) {
        data[a] = mesh.vertices.attributes[a].isEmpty() ? nullptr : mesh.vertices.attributes[a].data();
    }
    delete mesh.streams;
    mesh.streams = new VertexStreamSet();
    bool ok = true;
    // A mesh with a deformer gets only an index buffer here. When it is drawn, its vertices come
    // from the deformer instance.
    if (mesh.deformer == nullptr && v > 0) {
        VertexStreamSet::Stream streams[VA_COUNT];
        const void* upload[VA_COUNT] = {};
        u32 n = 0;
        // The conversion stays open until the uploads are done, because upload holds pointers to
        // the converted data. A failed create also goes through the closing call below.
        beginVertexConversion();
        for (u32 a = 0; a < VA_COUNT; ++a) {
            if (data[a] == nullptr) {
                continue;
            }
            VertexElement entry{a, defaultVertexElementKind(a)};
            // The slot n counts only the attributes that are present, so upload and streams have
            // no gaps: a mesh with positions and one other attribute fills slots 0 and 1.
            upload[n] = convertVertexFormat(v, entry, mesh.vertices.formats[a], static_cast<const f32*>(data[a]));
            streams[n] = VertexStreamSet::Stream{a, entry.kind};
            ++n;
        }
        ok = mesh.streams->create(device, streams, n, v, false) && mesh.streams->vertexBuffer() != nullptr &&
             mesh.streams->vertexBuffer()->m_name != 0;
        if (ok) {
            for (u32 i = 0; i < n; ++i) {
                mesh.streams->uploadVertices(device, streams[i].attribute, upload[i], v, 0);
            }
        }
        endVertexConversion();
    }
    if (ok && mesh.indexCount > 0) {
        // The 2 is the bytes per index, matching the u16 array uploaded below.
        ok = mesh.streams->createIndexBuffer(device, 2, mesh.indexCount, false) &&
             mesh.streams->indexBuffer() != nullptr && mesh.streams->indexBuffer()->m_name != 0;
        if (ok) {
            mesh.streams->uploadIndices(device, mesh.indices.data(), mesh.indexCount, 0);
        }
    }
    // Released on failure too. The index count stays, because it is no longer backed by the array
    // but still tells how much was uploaded.
    for (Array<f32>& a : mesh.vertices.attributes) {
        a.release();
    }
    mesh.indices.release();
    return ok;
}

// Makes the buffers of all meshes first and the deformer instances after them. For a variant the
// mesh loops have nothing to do, but a device is still required.
bool ModelResource::buildGpu(RenderDevice* device) {
    if (device == nullptr) {
        return bad("no render device for the GPU build");
    }
    for (ModelMesh* mesh : meshes) {
        if (!buildMesh(device, *mesh)) {
            return bad("a mesh's buffers cannot be made");
        }
    }
    bool anyDeformer = false;
    for (ModelMesh* mesh : meshes) {
        anyDeformer = anyDeformer || mesh->deformer != nullptr;
    }
    if (anyDeformer) {
        // One slot per mesh, with or without a deformer, so that an instance is found under the
        // index of its mesh.
        deformerInstances.resize(meshes.count());
        for (u32 i = 0; i < meshes.count(); ++i) {
            deformerInstances[i] = MeshDeformer::createInstance(meshes[i]->deformer, device);
        }
    }
    return true;
}

// Runs the steps in their only working order: file into memory, read, prepareCpu, buildGpu. read
// puts its own path back when it returns, so the messages of buildGpu still find the path set
// here.
bool ModelResource::load(const char* path, u32) {
    const char* savedPath = t_readPath;
    t_readPath = path;
    bool ok = false;
    MemoryStream stream;
    if (!stream.load(FileSystemRegistry::getDefault(), path)) {
        bad("the file cannot be read");
    } else if (read(stream, path)) {
        prepareCpu();
        ok = buildGpu(g_renderDevice);
    }
    t_readPath = savedPath;
    // Covers failures of each step, including a GPU build that stopped after some meshes had their
    // buffers.
    if (!ok) {
        freeGpuData();
        freeCpuData();
    }
    return ok;
}

// Sets each pointer to null after releasing it, so the method can run again without harm; unload,
// read and the destructor each call it. Without a render device the buffers are not destroyed, but
// the stream object is still deleted.
void ModelResource::freeGpuData() {
    for (ModelMesh* mesh : meshes) {
        MeshDeformer::destroy(mesh->deformer);
        mesh->deformer = nullptr;
        if (mesh->streams != nullptr) {
            if (g_renderDevice != nullptr) {
                mesh->streams->destroy(g_renderDevice);
            }
            delete mesh->streams;
            mesh->streams = nullptr;
        }
    }
}

void ModelResource::unload() {
    // Instances made for the meshes go before the deformers they point at.
    freeDeformerInstances();
    freeGpuData();
    freeCpuData();
}

// Drawing.

namespace {

// The palette scratch of skinned draws and its serial; render thread only.
Matrix4 s_palette[kMaxPaletteBones];
// Raised each time the palette is refilled and sent along with it, so two palettes built in the
// shared array can be told apart.
u32 s_paletteSerial = 0;
// Serial numbers of the transform records: a program never mistakes one
// object's matrices for another's.
u32 s_transformSerial = 0;

// The one or two cameras a draw is recorded for, with a single frustum for culling. Only the first
// count entries of the camera array are valid.
struct DrawEyes {
    Camera* cameras[2] = {nullptr, nullptr};
    u32 count = 0;
    Frustum cullingFrustum{};
};

// A stereo camera with a mode other than 0 gives two eyes and its own common frustum. Otherwise
// the view's camera gives one eye. The result is false without a view or without a camera, and
// then nothing is recorded.
bool gatherEyes(RenderView* view, DrawEyes* eyes) {
    if (view == nullptr) {
        return false;
    }
    StereoViewCamera* stereo = view->getStereoCamera();
    if (stereo != nullptr && stereo->mode() != 0) {
        eyes->cameras[0] = stereo->getLeftCamera();
        eyes->cameras[1] = stereo->getRightCamera();
        eyes->count = 2;
        eyes->cullingFrustum = stereo->getCullingFrustum();
        return true;
    }
    eyes->cameras[0] = view->getCamera();
    eyes->count = eyes->cameras[0] != nullptr ? 1 : 0;
    if (eyes->count != 0) {
        eyes->cullingFrustum = eyes->cameras[0]->frustum();
    }
    return eyes->count != 0;
}

// Used to turn the inverse of a world-view matrix into the matrix for normals.
Matrix4 transposed(const Matrix4& m) {
    Matrix4 out;
    for (u32 r = 0; r < 4; ++r) {
        for (u32 c = 0; c < 4; ++c) {
            out.m[c * 4 + r] = m.m[r * 4 + c];
        }
    }
    return out;
}

// Picks the material for one range. The model's own material must exist, or the result is null and
// the range is not drawn, whatever the caller passes in.
Material* drawMaterial(const ModelResource& model, u32 index, Material* const* materialArray, i32 overrideCount) {
    Material* own = index < model.materials.count() ? model.materials[index] : nullptr;
    if (own == nullptr) {
        return nullptr;
    }
    if (overrideCount > 0) {
        if (materialArray != nullptr) {
            // With a positive count the array is a list of candidates, not a table by index: the
            // first one that shares a mask bit with the model's own material wins. An own mask of
            // 2 skips a candidate with mask 4 and takes one with mask 6.
            for (i32 i = 0; i < overrideCount; ++i) {
                Material* o = materialArray[i];
                if (o != nullptr && (o->overrideMask & own->overrideMask) != 0) {
                    return o;
                }
            }
        }
        return own;
    }
    // Without a count the array runs parallel to the model's materials, and a null entry keeps the
    // model's own. The index is within the material count here, since own would be null otherwise.
    if (materialArray != nullptr && materialArray[index] != nullptr) {
        return materialArray[index];
    }
    return own;
}

} // namespace

// Records draw commands for each mesh, transform entry, range and pass, and hands them to the
// current queue. False means only that the model limit was reached; a model without source, queue
// or camera, or one that is culled away, still returns true. Geometry comes from the source,
// materials from this model.
bool ModelResource::submitDraws(RenderView* view, const Matrix4& world, const Box& instanceBounds,
                                const Matrix4* pose, const u8* visibility, Material* const* materialArray,
                                MeshDeformerInstance* const* deformers, const Array<u32>& priorityLights, u8 flag,
                                u8 vertexAnimationFlag, i32 overrideCount) {
    // With a limit of 10 the eleventh model of a render is turned away. The count goes up before
    // anything is culled, so models that turn out to be invisible use up the limit too.
    if (g_maxRenderModels != 0 && g_numRenderedModels >= g_maxRenderModels) {
        return false;
    }
    ++g_numRenderedModels;
    const ModelResource* source = getGeometrySource();
    DrawEyes eyes;
    RenderManager* manager = findRenderManager();
    RenderQueue* queue = manager != nullptr ? manager->getCurrentQueue() : nullptr;
    if (source == nullptr || queue == nullptr || !gatherEyes(view, &eyes)) {
        return true;
    }
    const bool culling = Scene::renderCulling();
    const u32 transformCount = source->transformCount();
    RenderCommandRecorder recorder(&queue->arena());
    for (u32 meshIndex = 0; meshIndex < source->meshes.count(); ++meshIndex) {
        const ModelMesh* mesh = source->meshes[meshIndex];
        const bool skinned = mesh->isSkinned() && static_cast<u32>(mesh->boneList) < source->boneLists.count();
        MeshDeformerInstance* deformer = deformers != nullptr ? deformers[meshIndex] : nullptr;
        // A mesh with a deformer the instance could not make is not drawn.
        if (deformers != nullptr && deformer == nullptr && mesh->deformer != nullptr) {
            continue;
        }
        // Without an instance the mesh draws from its own set like a rigid one.
        const bool deformed = deformer != nullptr;
        if (!deformed && (mesh->streams == nullptr || mesh->streams->indexBuffer() == nullptr)) {
            continue;
        }
        Matrix4 worldView[2];
        // The world-view matrices are made once per mesh here; an entry with a pose puts its own
        // matrix in front of them below.
        for (u32 e = 0; e < eyes.count; ++e) {
            mat4Multiply(&worldView[e], world, eyes.cameras[e]->view());
        }
        // Each entry is one draw of the whole mesh, so a mesh with three entries appears three
        // times and one with an empty list does not appear at all.
        for (i16 t : mesh->transforms) {
            // A skinned mesh takes its pose through the bone palette, so applying the entry's
            // matrix as well would move it twice. An entry of -1 is drawn with the world matrix
            // alone.
            const bool posed = pose != nullptr && !skinned && t >= 0 && static_cast<u32>(t) < transformCount;
            Matrix4 w = world;
            Matrix4 wv[2] = {worldView[0], worldView[1]};
            if (posed) {
                mat4Multiply(&w, pose[t], world);
                for (u32 e = 0; e < eyes.count; ++e) {
                    mat4Multiply(&wv[e], pose[t], worldView[e]);
                }
            }
            // An entry of -1 counts as visible.
            if (culling && visibility != nullptr && t >= 0 && static_cast<u32>(t) < transformCount &&
                visibility[t] == 0) {
                continue;
            }
            // The bones can carry a skinned mesh out of the box measured on its stored vertices,
            // so the bounds passed in for the instance are used instead. An empty box skips the
            // entry.
            const Box& bounds = skinned ? instanceBounds : mesh->bounds;
            if (bounds.isEmpty()) {
                continue;
            }
            const Box worldBounds = Box::transformed(bounds, w);
            // Only rigid meshes are tested against the frustum here. A deformer or the bones can
            // move vertices out of the box the test would use.
            if (culling && !deformed && !skinned &&
                !Frustum::intersectsBox(&eyes.cullingFrustum, &worldBounds)) {
                continue;
            }
            Matrix4 wvp[2];
            Matrix4 normal[2];
            for (u32 e = 0; e < eyes.count; ++e) {
                mat4Multiply(&wvp[e], wv[e], eyes.cameras[e]->projection());
                Matrix4 inverse = mat4Identity();
                mat4Inverse(wv[e], &inverse);
                // Normals need the inverse transpose of the world-view matrix; with uneven scale,
                // the matrix itself would tilt them off the surface.
                normal[e] = transposed(inverse);
            }
            // Moves the centre of the box into the space of the first camera. In stereo the left
            // eye alone decides the depth, so both eyes share one sort position.
            const f32* v = eyes.cameras[0]->view().m;
            const Vector3& c = worldBounds.centre;
            const f32 vx = v[0] * c.x + v[1] * c.y + v[2] * c.z + v[3];
            const f32 vy = v[4] * c.x + v[5] * c.y + v[6] * c.z + v[7];
            const f32 vz = v[8] * c.x + v[9] * c.y + v[10] * c.z + v[11];
            const f32 far = eyes.cameras[0]->farDistance();
            // The distance as a share of the far distance, shifted by the mesh's bias: a centre 25
            // units away with a far distance of 100 and a bias of 0.1 gives 0.35. The result is
            // then held between 0 and 1 for the sort key.
            f32 depth = std::sqrt(vx * vx + vy * vy + vz * vz) / far + mesh->depthBias;
            if (!(depth > 0.0f)) {
                depth = 0.0f; // NaN too
            } else if (depth > 1.0f) {
                depth = 1.0f;
            }
            u32 boneCount = 0;
            if (skinned) {
                const Array<u16>& list = source->boneLists[static_cast<u32>(mesh->boneList)];
                // Bones past the size of the palette are left out, which also keeps the loop
                // inside s_palette.
                boneCount = list.count() < kMaxPaletteBones ? list.count() : kMaxPaletteBones;
                // Bind matrices are used only if there is one for each bone copied. Each of them
                // goes in front of the bone's pose; without them the pose is used as it is, and
                // without a pose the identity stands in.
                const bool bind = mesh->bindMatrices.count() >= boneCount && !mesh->bindMatrices.isEmpty();
                for (u32 i = 0; i < boneCount; ++i) {
                    const Matrix4 bone = pose != nullptr && list[i] < transformCount ? pose[list[i]] : mat4Identity();
                    if (bind) {
                        mat4Multiply(&s_palette[i], mesh->bindMatrices[i], bone);
                    } else {
                        s_palette[i] = bone;
                    }
                }
                ++s_paletteSerial;
            }
            const Vector3& h = worldBounds.halfExtent;
            const f32 radius = 0.5f * std::sqrt(h.x * h.x + h.y * h.y + h.z * h.z);
            for (const ModelRange& range : mesh->ranges) {
                Material* material = drawMaterial(*this, range.material, materialArray, overrideCount);
                if (material == nullptr) {
                    continue;
                }
                const u32 passCount = material->passCount();
                for (u32 p = 0; p < passCount; ++p) {
                    MaterialPass* pass = material->getPass(p);
                    if (pass == nullptr || pass->program() == nullptr) {
                        continue;
                    }
                    // A material with several passes draws only the pass whose number the view
                    // asks for. A material with a single pass is drawn in any view.
                    if (passCount > 1 && p != view->getPassId()) {
                        continue;
                    }
                    // From here to the submit the commands for one draw are recorded in a fixed
                    // order: object, lights, pass, bones, transforms, vertex streams, draw. The
                    // pass is applied before the data that is set on it.
                    ProjectorObjectCommand object;
                    object.world = w;
                    recorder.record(RC_PROJECTOR_OBJECT, object);
                    LightsCommand lights{};
                    lights.centre[0] = c.x;
                    lights.centre[1] = c.y;
                    lights.centre[2] = c.z;
                    lights.radius = radius;
                    lights.explicitOnly = flag;
                    // The command stores the address of the caller's array and not its contents,
                    // so the array must outlive the execution of the queue.
                    lights.lightIds = &priorityLights;
                    recorder.record(RC_LIGHTS, lights);
                    recorder.record(RC_APPLY_PASS, ApplyPassCommand{material, pass});
                    // Writes the group into the pass itself, which other draws with this material
                    // share. It has to happen before the sort key is made from the pass below.
                    if (material->renderGroupOverride() != nullptr) {
                        pass->renderGroup = material->effectiveRenderGroup(*pass);
                    }
                    if (skinned) {
                        // The matrices are copied into the command, because the next skinned mesh
                        // overwrites s_palette before the queue runs. The command is cleared first
                        // and only boneCount matrices are copied, so the remaining entries are
                        // zero. Without a payload the palette command is left unfilled.
                        u8* payload = recorder.add(RC_BONE_PALETTE, sizeof(BonePaletteCommand));
                        if (payload != nullptr) {
                            std::memset(payload, 0, sizeof(BonePaletteCommand));
                            std::memcpy(payload + offsetof(BonePaletteCommand, pass), static_cast<const void*>(&pass),
                                        sizeof(pass));
                            std::memcpy(payload + offsetof(BonePaletteCommand, bones),
                                        static_cast<const void*>(s_palette), boneCount * sizeof(Matrix4));
                            std::memcpy(payload + offsetof(BonePaletteCommand, boneCount), &boneCount, 4);
                            std::memcpy(payload + offsetof(BonePaletteCommand, version), &s_paletteSerial, 4);
                        }
                    }
                    TransformsCommand transforms{};
                    transforms.view = view;
                    transforms.pass = pass;
                    transforms.world = w;
                    for (u32 e = 0; e < eyes.count; ++e) {
                        transforms.eyeView[e] = eyes.cameras[e]->view();
                        transforms.projection[e] = eyes.cameras[e]->projection();
                        transforms.worldView[e] = wv[e];
                        transforms.worldViewProjection[e] = wvp[e];
                        transforms.normal[e] = normal[e];
                        // Each eye of each pass gets a fresh number, so the matrices of two draws
                        // never carry the same one until the counter wraps.
                        transforms.objectVersion[e] = ++s_transformSerial;
                        transforms.viewVersion[e] = eyes.cameras[e]->version();
                    }
                    recorder.record(RC_TRANSFORMS, transforms);
                    if (deformers != nullptr && deformed) {
                        DeformedStreamsCommand ds{};
                        // A skinned mesh with a deformer is flagged for skinning on the CPU; the
                        // palette command above is recorded for it all the same.
                        ds.flags = DSF_HAS_INSTANCE | (skinned ? DSF_SKIN_ON_CPU : 0u) |
                                   (vertexAnimationFlag != 0 ? DSF_RECORDED : 0u);
                        ds.pass = pass;
                        ds.instance = deformer;
                        ds.streams = nullptr;
                        recorder.record(RC_DEFORMED_STREAMS, ds);
                    } else {
                        recorder.record(RC_VERTEX_STREAMS, VertexStreamsCommand{pass, mesh->streams});
                    }
                    // Deformed meshes use the mesh's own index buffer too, since buildMesh makes
                    // one for them. A deformed mesh can get this far without a stream set, hence
                    // the test.
                    IndexBuffer* indices = mesh->streams != nullptr ? mesh->streams->indexBuffer() : nullptr;
                    recorder.record(RC_DRAW, DrawCommand{range.primitive, indices, range.first, range.count});
                    // One submission per pass: the key comes from the pass and the depth, so the
                    // passes of a mesh can end up in different places of the queue.
                    queue->submit(RenderQueue::makeSortKeyForPass(pass, depth), recorder);
                }
            }
        }
    }
    return true;
}

// Writing.

bool ModelResource::write(Stream& stream, const u32* deformerSizes, const u8* const* deformerData,
                          const u32* deformerKinds, const char* srcPath, u32 writeVersion) {
    // Writes the layout that read takes for the given version. Each version test here has its twin
    // in read or readMesh, and the two must change together.
    Writer out(stream);
    writeHeader(stream, writeVersion);
    if (writeVersion >= kModelVersionFlags) {
        const u32 writtenFlags = srcPath != nullptr ? 1u : 0u;
        flags = writtenFlags;
        out.value<u32>(writtenFlags);
        if (writtenFlags != 0) {
            out.string(String(srcPath));
            out.value<u16>(static_cast<u16>(materials.count()));
            for (const Material* material : materials) {
                material->write(stream);
            }
            // A variant's file ends here. The stream is asked as well as the writer, because the
            // materials write to the stream directly and their failures do not reach ok().
            return out.ok() && !stream.hasError();
        }
    }
    const ModelResource* source = getGeometrySource();
    if (source == nullptr) {
        source = this;
    }
    out.value<u16>(static_cast<u16>(materials.count()));
    for (const Material* material : materials) {
        material->write(stream);
    }
    const u32 t = source->transformCount();
    out.value<u16>(static_cast<u16>(t));
    if (t > 0) {
        out.bytes(source->restTransforms.data(), static_cast<u64>(t) * sizeof(Matrix4));
        for (u32 i = 0; i < t; ++i) {
            // The reader expects exactly t names and t properties, so a list that is too short is
            // filled up with empty strings.
            out.string(i < source->transformNames.count() ? source->transformNames[i] : String());
        }
        for (u32 i = 0; i < t; ++i) {
            out.string(i < source->transformProperties.count() ? source->transformProperties[i] : String());
        }
    }
    out.value<u16>(static_cast<u16>(source->modelMatrices.count()));
    out.bytes(source->modelMatrices.data(), static_cast<u64>(source->modelMatrices.count()) * sizeof(Matrix4));
    out.value<u16>(static_cast<u16>(source->parents.count()));
    out.bytes(source->parents.data(), static_cast<u64>(source->parents.count()) * 2);
    out.value<u16>(static_cast<u16>(source->meshes.count()));
    for (u32 m = 0; m < source->meshes.count(); ++m) {
        const ModelMesh& mesh = *source->meshes[m];
        out.value<u32>(mesh.flags);
        out.value<f32>(mesh.depthBias);
        out.value<u16>(static_cast<u16>(mesh.transforms.count()));
        out.bytes(mesh.transforms.data(), static_cast<u64>(mesh.transforms.count()) * 2);
        // Instance copies are written as the file had them before expansion:
        // the writer takes meshes whose arrays hold one copy.
        if (writeVersion >= kModelVersionInstances) {
            out.value<u32>(mesh.instances.count());
            out.bytes(mesh.instances.data(), static_cast<u64>(mesh.instances.count()) * sizeof(SRT));
        }
        const u32 v = mesh.vertexCount();
        if (writeVersion < kModelVersionPackedVertices) {
            out.value<u32>(v);
            for (u32 a = 0; a < VA_COUNT; ++a) {
                const Array<f32>& data = mesh.vertices.attributes[a];
                const bool present = !data.isEmpty();
                out.value<u8>(present ? 1 : 0);
                if (present) {
                    // Tested before the write, since taking v vertices from a shorter array would
                    // read past its end.
                    if (data.count() < static_cast<u64>(v) * vertexAttributeComponents(a)) {
                        return fault(nullptr, "a mesh's attribute is shorter than its vertices");
                    }
                    out.bytes(data.data(), static_cast<u64>(v) * rawAttributeBytes(a));
                }
            }
        } else {
            // The block goes into its own bit stream first, because its size in bytes has to stand
            // in front of it in the file. The indices below are handled the same way.
            BitStream bits;
            if (!encodeMeshVertices(bits, mesh.vertices, 1.0f)) {
                return fault(nullptr, "the encoder refuses a mesh's vertices");
            }
            out.value<u32>(bits.byteCount());
            out.bytes(bits.bytes(), bits.byteCount());
        }
        out.value<u16>(static_cast<u16>(mesh.boneList));
        out.value<u16>(static_cast<u16>(mesh.bindMatrices.count()));
        out.bytes(mesh.bindMatrices.data(), static_cast<u64>(mesh.bindMatrices.count()) * sizeof(Matrix4));
        const u32 n = mesh.indexCount;
        // Stops a mesh whose index array was released by buildMesh while its count stayed; writing
        // it would read past the empty array.
        if (n > mesh.indices.count()) {
            return fault(nullptr, "a mesh has fewer indices than its count");
        }
        if (writeVersion < kModelVersionPackedIndices) {
            out.value<u32>(n);
            out.bytes(mesh.indices.data(), static_cast<u64>(n) * 2);
        } else {
            BitStream bits;
            if (!encodeIndexStream(bits, mesh.indices.data(), n)) {
                return fault(nullptr, "the encoder refuses a mesh's indices");
            }
            out.value<u32>(bits.byteCount());
            out.bytes(bits.bytes(), bits.byteCount());
        }
        // The deformer records come from the caller's arrays, with one entry per mesh, and not
        // from the mesh's deformer. With a size of 0 the kind is not written either, which is how
        // readMesh expects it.
        const u32 size = (deformerSizes != nullptr && deformerData != nullptr) ? deformerSizes[m] : 0;
        out.value<u32>(size);
        if (size != 0) {
            out.value<u32>(deformerKinds != nullptr ? deformerKinds[m] : 0);
            out.bytes(deformerData[m], size);
        }
        out.value<u16>(static_cast<u16>(mesh.ranges.count()));
        out.bytes(mesh.ranges.data(), static_cast<u64>(mesh.ranges.count()) * sizeof(ModelRange));
    }
    out.value<u16>(static_cast<u16>(source->boneLists.count()));
    for (const Array<u16>& list : source->boneLists) {
        out.value<u16>(static_cast<u16>(list.count()));
        out.bytes(list.data(), static_cast<u64>(list.count()) * 2);
    }
    return out.ok() && !stream.hasError();
}

// Builds the whole file in memory and opens the target only afterwards. Opening with "wb" empties
// an existing file, so a model that cannot be written must fail before that point.
bool ModelResource::save(const Uri& uri) {
    UriRecord* record = getUriManager()->registerOrFind(uri);
    if (record == nullptr || record->path.length() == 0) {
        return fault(uri.text(), "no path inside the story to save to");
    }
    MemoryStream bytes;
    // A variant keeps its form and its source's address.
    if (!write(bytes, nullptr, nullptr, nullptr, isVariant() ? sourcePath.text() : nullptr, kModelVersionLast)) {
        return fault(record->path.text(), "the model cannot be written");
    }
    FileStream file(FileSystemRegistry::getDefault(), record->path.text(), "wb");
    if (!file.isOpen()) {
        return fault(record->path.text(), "cannot be opened for writing");
    }
    // The position after the last write is the length of the file; the buffer is written up to
    // there.
    const u32 size = bytes.position();
    const bool ok = file.write(bytes.buffer().data(), 1, size) == size;
    file.close();
    return ok;
}

// The report.

void ModelResource::writeReport(const char* path) {
    // Reads the file into this very object and empties it at the end, so whatever the model held
    // before is gone. The report goes next to the file: "a.mdl" gives "a.mdl_report.txt".
    if (path == nullptr) {
        return;
    }
    FileSystem* fs = FileSystemRegistry::getDefault();
    String reportPath(path);
    reportPath.append("_report.txt");
    FileStream report(fs, reportPath.text(), "w");
    if (!report.isOpen()) {
        return;
    }
    MemoryStream stream;
    if (!stream.load(fs, path)) {
        report.close();
        return;
    }
    // The result is not tested. A file that cannot be read leaves the model empty, and the report
    // then lists no materials and no meshes. Nothing is uploaded, so the vertex arrays are still
    // there for the questions below.
    read(stream, path);
    for (Material* material : materials) {
        material->prepare();
    }
    const u32 fileSize = stream.buffer().size();
    report.printf("%s = {\n", path);
    report.printf("Size = %d\n", static_cast<i32>(fileSize));
    report.printf("Mats[%d]={\n", static_cast<i32>(materials.count()));
    for (u32 i = 0; i < materials.count(); ++i) {
        const Material& material = *materials[i];
        report.printf("\tMat[%d-%s:%d passes]= ", static_cast<i32>(i), material.name().text(),
                      static_cast<i32>(material.passCount()));
        // A pass without a shader address is listed as "invalid" instead of an empty name.
        auto shaderName = [](const MaterialPass* pass) {
            return pass->shaderUri().isEmpty() ? "invalid" : pass->shaderUri().text();
        };
        if (material.passCount() > 1) {
            report.printf("\n");
            for (u32 p = 0; p < material.passCount(); ++p) {
                report.printf("\t\tPass[%d]= ", static_cast<i32>(p));
                report.printf("Shader(%s), ", shaderName(material.getPass(p)));
                report.printf("\n");
            }
        } else if (material.passCount() == 1) {
            report.printf("shader(%s)\n", shaderName(material.getPass(0)));
        } else {
            report.printf("<$$$$>\n");
        }
    }
    report.printf("}\n");
    const ModelResource* source = getGeometrySource();
    const Array<ModelMesh*> noMeshes;
    // A variant shows the meshes of its source. If there is no source, the empty array stands in
    // and the loop below does not run.
    const Array<ModelMesh*>& shown = source != nullptr ? source->meshes : noMeshes;
    report.printf("Meshes[%d]={\n", static_cast<i32>(shown.count()));
    u64 meshData = 0;
    u64 surfaceData = 0;
    u64 xformData = 0;
    for (u32 m = 0; m < shown.count(); ++m) {
        const ModelMesh& mesh = *shown[m];
        const u32 v = mesh.vertexCount();
        report.printf("\tMesh[%d-%s]= ", static_cast<i32>(m), mesh.deformer != nullptr ? "Surf" : "Polys");
        report.printf("%d verts", static_cast<i32>(v));
        report.printf(", %d indices", static_cast<i32>(mesh.indexCount));
        if (mesh.hasAttribute(VA_NORMAL)) {
            report.printf(", nrm<$$$$>");
        }
        if (mesh.hasAttribute(VA_TANGENT)) {
            report.printf(", tan<$$$$>");
        }
        if (mesh.hasAttribute(VA_COLOR)) {
            report.printf(", col");
        }
        u32 uvSets = 0;
        for (u32 u = 0; u < 4; ++u) {
            if (mesh.hasAttribute(VA_TEXCOORD + u)) {
                report.printf(", uv%d", static_cast<i32>(u));
                ++uvSets;
            }
        }
        report.printf(", %d prims\n", static_cast<i32>(mesh.ranges.count()));
        for (u32 r = 0; r < mesh.ranges.count(); ++r) {
            const ModelRange& range = mesh.ranges[r];
            const char* name = range.material < materials.count() ? materials[range.material]->name().text() : "";
            report.printf("\t\tPrim[%d]={%s},%d triangles\n", static_cast<i32>(r), name,
                          static_cast<i32>(range.count));
        }
        report.printf("\t\t%d xforms = ", static_cast<i32>(mesh.transforms.count()));
        // This may follow source without a test, because the loop around it runs only when source
        // supplied the meshes. An entry of -1 gives an empty name.
        auto transformName = [&](i16 x) -> const char* {
            return x >= 0 && static_cast<u32>(x) < source->transformNames.count()
                       ? source->transformNames[static_cast<u32>(x)].text()
                       : "";
        };
        if (mesh.transforms.count() > 1) {
            report.printf("\n");
            for (u32 e = 0; e < mesh.transforms.count(); ++e) {
                report.printf("\t\t\t[%d] = %s, \n", static_cast<i32>(e), transformName(mesh.transforms[e]));
            }
        } else if (mesh.transforms.count() == 1) {
            report.printf("%s\n", transformName(mesh.transforms[0]));
        } else {
            report.printf("\n");
        }
        // Counts the data as floats in memory, not as packed in the file, so the share of the file
        // size can pass 100 percent. 100 vertices with normals and one uv set and 300 indices give
        // 1200 + 600 + 1200 + 800 = 3800 bytes.
        meshData += static_cast<u64>(v) * 12 + static_cast<u64>(mesh.indexCount) * 2 +
                    (mesh.hasAttribute(VA_NORMAL) ? static_cast<u64>(v) * 12 : 0) +
                    (mesh.hasAttribute(VA_TANGENT) ? static_cast<u64>(v) * 12 : 0) +
                    (mesh.hasAttribute(VA_COLOR) ? static_cast<u64>(v) * 16 : 0) + static_cast<u64>(v) * 8 * uvSets;
        surfaceData += mesh.deformerDataSize;
        xformData += static_cast<u64>(mesh.bindMatrices.count()) * 64 +
                     (mesh.hasAttribute(VA_BLEND_WEIGHTS) ? static_cast<u64>(v) * 16 : 0) +
                     (mesh.hasAttribute(VA_BLEND_INDICES) ? static_cast<u64>(v) * 16 : 0) +
                     static_cast<u64>(mesh.transforms.count()) * 2;
    }
    // Surface data is part of the mesh data, so the second percentage printed below is a share of
    // the first figure and not of the file.
    meshData += surfaceData;
    if (source != nullptr) {
        // Each matrix counts 64 bytes, and the strings below add their characters without the
        // length in front of them.
        xformData += (static_cast<u64>(source->transformCount()) + source->modelMatrices.count()) * 64 +
                     static_cast<u64>(source->boneLists.count()) * 16 + source->usedTransforms.count();
        for (const String& s : source->transformNames) {
            xformData += s.length();
        }
        for (const String& s : source->transformProperties) {
            xformData += s.length();
        }
    }
    const f64 size = static_cast<f64>(fileSize);
    report.printf("Mesh data size=%d - %.2f%% of which %d (%.2f%%) is surface data\n", static_cast<i32>(meshData),
                  100.0 * static_cast<f64>(meshData) / size, static_cast<i32>(surfaceData),
                  100.0 * static_cast<f64>(surfaceData) / static_cast<f64>(meshData));
    report.printf("Xform data size=%d - %.2f%%\n", static_cast<i32>(xformData),
                  100.0 * static_cast<f64>(xformData) / size);
    report.printf("}\n");
    report.printf("}\n");
    report.close();
    freeCpuData();
}

} // namespace kelvo
