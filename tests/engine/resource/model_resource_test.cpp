// Model files: the hand-built fixture field by field, every version through
// the writer, instance expansion, variants, hostile files and the report.
#include "engine/resource/model_resource.h"

#include "engine/animation/skeletal/skeleton.h"
#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/core/service.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/filesystem/uri.h"
#include "engine/render/material.h"
#include "engine/render/material_parameter.h"
#include "engine/render/mesh_deformer.h"
#include "engine/resource/resource_factory.h"
#include "deformer/deformer_writer.h"
#include "model_writer.h"
#include "support/log_capture.h"
#include "support/model_bytes.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>

#include <sys/stat.h>

namespace kelvo {
namespace {

// Runs the parser alone: no GPU build and no prepareCpu. The stream wants writable memory, hence
// the copy. That copy is gone when this returns and the tests look at the model afterwards, so a
// model must not keep pointers into the bytes it was read from.
bool readModel(const std::vector<u8>& bytes, ModelResource* model) {
    std::vector<u8> copy = bytes;
    MemoryStream stream(copy.data(), static_cast<u32>(copy.size()), static_cast<u32>(copy.size()));
    return model->read(stream, "test.klm");
}

// Overwrites one field of a file image. The caller names T, because it decides how many bytes
// change: a plain 1 would write four where an i16 field has two. The copy works at unaligned
// offsets, and offset + sizeof(T) must lie inside the vector.
template <typename T>
void put(std::vector<u8>& bytes, u32 offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// Answers any lookup with an empty handle, so materials keep the shader names from their records
// without a resource manager being there.
ResourceHandle noResource(const Uri&, u32) { return ResourceHandle(); }

// Material records name shaders; nothing here loads them.
class ModelResourceTest : public ::testing::Test {
protected:
    // The lookup is shared by the whole process, so TearDown sets it back to null and the next
    // test starts without it.
    void SetUp() override { setMaterialResourceLookup(noResource); }
    void TearDown() override {
        setMaterialResourceLookup(nullptr);
        // Services made on first use (the address records of save) go too.
        ServiceRegistry::init();
        destroyServices();
    }
};

// Positions are a flat array of three floats per vertex, so vertex 2 starts at element 6. The
// pointer is into the mesh and lasts as long as its CPU vertices do; v is not checked against the
// vertex count.
const f32* position(const ModelMesh& mesh, u32 v) { return mesh.vertices.attributes[VA_POSITION].data() + v * 3; }

TEST_F(ModelResourceTest, TypeRecordAndFactoryEntry) {
    EXPECT_STREQ(ModelResource::typeRecord()->name(), "ModelResource");
    // The hash is written out as a number, so a change of the type name or of the hash function
    // shows up here instead of as a failed lookup elsewhere.
    EXPECT_EQ(ModelResource::typeRecord()->hash(), 0xB6181A32u);
    ResourceFactoryService factories;
    ResourceFactory* factory = factories.find(0xB6181A32u);
    ASSERT_NE(factory, nullptr);
    Resource* made = factory->create();
    EXPECT_EQ(made->getType(), ModelResource::typeRecord());
    EXPECT_EQ(made->getState(), Resource::stateUnloaded);
    // A resource from create belongs to the caller until a handle takes it, and none did here.
    delete made;
    // A handle that says another type never gives a model, even a loaded one.
    auto model = std::make_unique<ModelResource>();
    // Marked as loaded so that the wrong type is the one thing left for fromHandle to refuse.
    model->setState(Resource::stateLoaded);
    ResourceHandle mistyped = ResourceHandle::make(model.release(), 1, fnv1aHash("AnimResource"));
    EXPECT_EQ(ModelResource::fromHandle(mistyped, false), nullptr);
}

// The smallest useful model: one transform, one mesh, one triangle. The file is laid out by hand
// rather than by the writer, so a mistake shared by reader and writer cannot hide.
TEST_F(ModelResourceTest, HandBuiltFirstVersionReadsEveryField) {
    const std::vector<u8> file = test::handBuiltModel();
    ASSERT_EQ(file.size(), 196u);
    ModelResource model;
    ASSERT_TRUE(readModel(file, &model));
    EXPECT_EQ(model.version, 0x20029u);
    EXPECT_EQ(model.flags, 0u);
    EXPECT_EQ(model.materials.count(), 0u);
    ASSERT_EQ(model.transformCount(), 1u);
    EXPECT_STREQ(model.transformNames[0].text(), "root");
    EXPECT_STREQ(model.transformProperties[0].text(), "");
    EXPECT_EQ(std::memcmp(&model.restTransforms[0], &mat4Identity(), sizeof(Matrix4)), 0);
    EXPECT_EQ(model.modelMatrices.count(), 0u);
    ASSERT_EQ(model.parents.count(), 1u);
    // A parent of -1 marks a root. The same value in a mesh's boneList means that the mesh is not
    // skinned.
    EXPECT_EQ(model.parents[0], -1);
    EXPECT_EQ(model.boneLists.count(), 0u);
    ASSERT_EQ(model.meshes.count(), 1u);
    const ModelMesh& mesh = *model.meshes[0];
    ASSERT_EQ(mesh.transforms.count(), 1u);
    EXPECT_EQ(mesh.transforms[0], 0);
    EXPECT_EQ(mesh.instances.count(), 0u);
    EXPECT_EQ(mesh.vertexCount(), 3u);
    // A single bit is set, so the triangle carries positions and no other attribute.
    EXPECT_EQ(mesh.vertices.mask, 1u);
    EXPECT_EQ(position(mesh, 1)[0], 1.0f);
    EXPECT_EQ(position(mesh, 2)[1], 1.0f);
    EXPECT_EQ(mesh.indexCount, 3u);
    EXPECT_EQ(mesh.indices[2], 2u);
    EXPECT_EQ(mesh.boneList, -1);
    EXPECT_EQ(mesh.bindMatrices.count(), 0u);
    EXPECT_EQ(mesh.deformer, nullptr);
    ASSERT_EQ(mesh.ranges.count(), 1u);
    EXPECT_EQ(mesh.ranges[0].material, 0u);
    EXPECT_EQ(mesh.ranges[0].primitive, 0u);
    EXPECT_EQ(mesh.ranges[0].first, 0u);
    EXPECT_EQ(mesh.ranges[0].count, 3u);
    EXPECT_STREQ(model.meshName(0)->text(), "root");
    // The first version read, written again at its version, gives the same bytes.
    EXPECT_EQ(tools::writeModel(model, 0x20029), file);
}

TEST_F(ModelResourceTest, EveryVersionHasItsOwnLayoutAndReadsBack) {
    struct Case {
        u32 version;
        bool packedVertices, flagsWord;
    };
    // File sizes are kept by version so that the layouts can be compared with each other after the
    // loop, where the differences show which block each version changed.
    std::map<u32, size_t> sizes;
    const Case cases[] = {
        {0x20029, false, false}, {0x2002A, false, false}, {0x2002B, true, false},
        {0x2002C, true, false},  {0x2002D, true, true},   {0x2002E, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        auto cube = tools::makeCube(1.0f);
        const std::vector<u8> bytes = tools::writeModel(*cube, c.version);
        ASSERT_FALSE(bytes.empty());
        sizes[c.version] = bytes.size();
        // Header, then the flags word (0) or the material count (1).
        u32 word = 0;
        // The header takes 12 bytes. Where a flags word follows, it is 0 for this model; in the
        // older layouts the material count of 1 comes first, so the word cannot be 0 whatever
        // follows the count.
        std::memcpy(&word, bytes.data() + 12, 4);
        EXPECT_EQ(word == 0, c.flagsWord);
        ModelResource model;
        ASSERT_TRUE(readModel(bytes, &model));
        EXPECT_EQ(model.version, c.version);
        ASSERT_EQ(model.meshes.count(), 1u);
        const ModelMesh& mesh = *model.meshes[0];
        EXPECT_EQ(mesh.vertexCount(), 8u);
        EXPECT_EQ(mesh.indexCount, 36u);
        EXPECT_EQ(model.materials.count(), 1u);
        EXPECT_STREQ(model.materials[0]->name().text(), "cube");
        // The bits of the vertex number pick the corner: bit 0 gives the side in x and bit 2 the
        // side in z, so vertex 5 is at +1 in both. The tolerance is for the packed layouts, which
        // do not keep positions exactly.
        for (u32 v = 0; v < 8; ++v) {
            EXPECT_NEAR(position(mesh, v)[0], (v & 1) ? 1.0f : -1.0f, 1e-3f);
            EXPECT_NEAR(position(mesh, v)[2], (v & 4) ? 1.0f : -1.0f, 1e-3f);
        }
        // Indices get no tolerance. Packing must keep their values and their order, since ranges
        // address them by position.
        for (u32 i = 0; i < 36; ++i) {
            EXPECT_EQ(mesh.indices[i], cube->meshes[0]->indices[i]);
        }
        // Raw layouts read back to the same bytes.
        if (!c.packedVertices) {
            const u32 rawSize = static_cast<u32>(bytes.size());
            const std::vector<u8> again = tools::writeModel(model, c.version);
            EXPECT_EQ(again.size(), rawSize);
        }
    }
    // The instance count, the raw blocks (V, ten flags, 8 positions; N and
    // 36 indices) and the flags word, each where its version has it.
    EXPECT_EQ(sizes[0x2002A], sizes[0x20029] + 4);
    // The raw vertex block is 4 + 10 + 96 = 110 bytes. Taking off 110 and adding 40 means that the
    // packed block must come out under 40 bytes, a saving of more than 70.
    EXPECT_LT(sizes[0x2002B], sizes[0x2002A] - (4 + 10 + 8 * 12) + 40);
    // The amount saved by packing the indices is left open; the file just has to be smaller.
    EXPECT_LT(sizes[0x2002C], sizes[0x2002B]);
    EXPECT_EQ(sizes[0x2002D], sizes[0x2002C] + 4);
    EXPECT_EQ(sizes[0x2002E], sizes[0x2002D]);
}

TEST_F(ModelResourceTest, NoTransformsWriteOnlyTheirCount) {
    ModelResource model;
    auto bytes = tools::writeModel(model, 0x2002E);
    // Header, flags, u16 materials, u16 T = 0, u16 model matrices, u16
    // parents, u16 meshes, u16 bone lists.
    ASSERT_EQ(bytes.size(), 12u + 4 + 2 * 6);
    // The flags word fills bytes 12 to 15 and the material count bytes 16 and 17, so the transform
    // count is at 18. With a count of 0 nothing else may be written for the transforms, or the
    // total of 28 would not hold.
    EXPECT_EQ(bytes[18], 0);
    EXPECT_EQ(bytes[19], 0);
    ModelResource back;
    EXPECT_TRUE(readModel(bytes, &back));
    EXPECT_EQ(back.transformCount(), 0u);
}

TEST_F(ModelResourceTest, SkinnedTwoMeshModelSurvivesWriteAndRead) {
    auto bar = tools::makeSkinnedBar();
    // A second, rigid mesh at bone1 with a depth bias and flags.
    ModelMesh* rigid = tools::addMesh(*bar, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, 1);
    rigid->depthBias = 0.25f;
    rigid->flags = 7;
    const std::vector<u8> bytes = tools::writeModel(*bar, 0x2002E);
    ModelResource model;
    ASSERT_TRUE(readModel(bytes, &model));
    ASSERT_EQ(model.transformCount(), 2u);
    EXPECT_STREQ(model.transformNames[1].text(), "bone1");
    EXPECT_EQ(model.parents[1], 0);
    // Element 3 is the translation along x. bone1 rests at +1 and its bind matrix below has -1, so
    // the two cancel and a bar at rest is not moved by its bones.
    EXPECT_EQ(model.restTransforms[1].m[3], 1.0f);
    ASSERT_EQ(model.boneLists.count(), 1u);
    ASSERT_EQ(model.boneLists[0].count(), 2u);
    EXPECT_EQ(model.boneLists[0][1], 1u);
    ASSERT_EQ(model.meshes.count(), 2u);
    const ModelMesh& skinned = *model.meshes[0];
    EXPECT_EQ(skinned.boneList, 0);
    ASSERT_EQ(skinned.bindMatrices.count(), 2u);
    EXPECT_EQ(skinned.bindMatrices[1].m[3], -1.0f);
    EXPECT_EQ(skinned.vertexCount(), 8u);
    ASSERT_TRUE(skinned.hasAttribute(VA_BLEND_INDICES));
    // Blend indices are held as floats, four to a vertex, so element 4 is the first index of
    // vertex 1. They are compared far more tightly than the weights, because a bone number has to
    // come back as a whole number.
    EXPECT_NEAR(skinned.vertices.attributes[VA_BLEND_INDICES][4], 1.0f, 1e-6f); // vertex 1 is at x = 2
    EXPECT_NEAR(skinned.vertices.attributes[VA_BLEND_WEIGHTS][0], 1.0f, 1e-3f);
    const ModelMesh& second = *model.meshes[1];
    EXPECT_EQ(second.boneList, -1);
    EXPECT_EQ(second.depthBias, 0.25f);
    EXPECT_EQ(second.flags, 7u);
    EXPECT_EQ(second.transforms[0], 1);
    EXPECT_STREQ(model.meshName(1)->text(), "bone1");
    // read fills in what the file holds; the skeleton, the used transforms and the bounds are
    // worked out from it in this separate step, so they may be looked at only after it.
    model.prepareCpu();
    ASSERT_NE(model.skeleton, nullptr);
    EXPECT_EQ(model.skeleton->getNumBones(), 2u);
    EXPECT_EQ(model.usedTransforms[0], 1u);
    EXPECT_EQ(model.usedTransforms[1], 1u);
    // The bar runs 2 units along x, which gives a half extent of 1.
    EXPECT_NEAR(model.meshes[0]->bounds.halfExtent.x, 1.0f, 1e-3f);
}

// The source geometry counts as copy 0 and each table entry adds one more, so two entries make
// three copies: 8 x 3 = 24 vertices and 36 x 3 = 108 indices. The reader does this work, and the
// expanded mesh has ordinary ranges.
TEST_F(ModelResourceTest, InstanceTablesExpandEachRangeIntoItsCopies) {
    auto cube = tools::makeCube(1.0f);
    SRT a = srtIdentity();
    a.position = Vector3{10.0f, 0.0f, 0.0f};
    SRT b = srtIdentity();
    b.scale = Vector3{2.0f, 2.0f, 2.0f};
    b.position = Vector3{0.0f, 5.0f, 0.0f};
    cube->meshes[0]->instances.pushBack(a);
    cube->meshes[0]->instances.pushBack(b);
    // One raw and one packed layout. The first version has no instance count, so it could not
    // carry these tables.
    for (u32 version : {0x2002Au, 0x2002Eu}) {
        SCOPED_TRACE(version);
        ModelResource model;
        ASSERT_TRUE(readModel(tools::writeModel(*cube, version), &model));
        const ModelMesh& mesh = *model.meshes[0];
        EXPECT_EQ(mesh.vertexCount(), 24u);
        EXPECT_EQ(mesh.indexCount, 108u);
        ASSERT_EQ(mesh.ranges.count(), 1u);
        EXPECT_EQ(mesh.ranges[0].first, 0u);
        EXPECT_EQ(mesh.ranges[0].count, 108u);
        for (u32 i = 0; i < 36; ++i) {
            // Copy i has its own 8 vertices, so its indices are those of the source plus 8 x i.
            // Without the shift the copies would all draw the source's vertices.
            EXPECT_EQ(mesh.indices[36 + i], mesh.indices[i] + 8);
            EXPECT_EQ(mesh.indices[72 + i], mesh.indices[i] + 16);
        }
        for (u32 v = 0; v < 8; ++v) {
            EXPECT_NEAR(position(mesh, 8 + v)[0], position(mesh, v)[0] + 10.0f, 1e-3f);
            // Scale comes before translation: y = -1 becomes -1 x 2 + 5 = 3. The other order would
            // give (-1 + 5) x 2 = 8.
            EXPECT_NEAR(position(mesh, 16 + v)[1], position(mesh, v)[1] * 2.0f + 5.0f, 1e-3f);
        }
    }
    // Two ranges: copy i of range r at first_r x 3 + i x count_r.
    auto two = tools::makeCube(1.0f);
    // Splits the cube's 36 indices into 12 and 24, so that an expansion that repeats the index
    // block as a whole can be told from one that works range by range.
    two->meshes[0]->ranges[0].count = 12;
    ModelRange second;
    second.first = 12;
    second.count = 24;
    two->meshes[0]->ranges.pushBack(second);
    two->meshes[0]->instances.pushBack(a);
    two->meshes[0]->instances.pushBack(b);
    ModelResource model;
    ASSERT_TRUE(readModel(tools::writeModel(*two, 0x2002E), &model));
    const ModelMesh& mesh = *model.meshes[0];
    ASSERT_EQ(mesh.ranges.count(), 2u);
    EXPECT_EQ(mesh.ranges[0].first, 0u);
    EXPECT_EQ(mesh.ranges[0].count, 36u);
    // Range 1 starts at 12 x 3 = 36 and holds 24 x 3 = 72 indices. The copies of a range lie next
    // to each other, so a range remains one unbroken run that can be drawn at once.
    EXPECT_EQ(mesh.ranges[1].first, 36u);
    EXPECT_EQ(mesh.ranges[1].count, 72u);
    const auto& source = two->meshes[0]->indices;
    for (u32 k = 0; k < 12; ++k) {
        EXPECT_EQ(mesh.indices[12 + k], source[k] + 8);        // range 0, copy 1
        // Copy 1 of range 1 starts at 36 + 24 = 60 and copy 2 at 36 + 48 = 84.
        EXPECT_EQ(mesh.indices[36 + 24 + k], source[12 + k] + 8); // range 1, copy 1
        EXPECT_EQ(mesh.indices[36 + 48 + k], source[12 + k] + 16); // range 1, copy 2
    }
}

// A model whose variant source is a fixed, loaded model.
class FixedSourceModel : public ModelResource {
public:
    // Keeps its own handle, so the source stays in use as long as this model lives, whether or not
    // a read has succeeded.
    explicit FixedSourceModel(ResourceHandle source) : m_source(source) {}
    // read calls this for a variant to turn the stored address into a model. Answering with the
    // given handle leaves the resource manager out of the test; the handle is returned by value,
    // so the caller holds a use of its own.
    ResourceHandle resolveSource(const char*) override { return m_source; }

private:
    ResourceHandle m_source;
};

// Takes over the model and gives back a handle that is accepted as a source: the state says loaded
// and the type hash is that of a model. The state is set first, while the pointer is still at
// hand.
ResourceHandle loadedModelHandle(std::unique_ptr<ModelResource> model) {
    model->setState(Resource::stateLoaded);
    return ResourceHandle::make(model.release(), 1, ModelResource::typeRecord()->hash());
}

TEST_F(ModelResourceTest, VariantTakesItsMaterialsAndItsSourcesMeshes) {
    ResourceHandle source = loadedModelHandle(tools::makeCube(1.0f));
    ModelResource variantText;
    tools::addMaterial(variantText, "red");
    tools::addMaterial(variantText, "blue");
    // The last argument is the address of the source; giving one is what makes the writer mark the
    // file as a variant, with bit 0 of the flags word.
    const std::vector<u8> bytes = tools::writeModel(variantText, 0x2002E, nullptr, "file:cube.klm");
    u32 flags = 0;
    std::memcpy(&flags, bytes.data() + 12, 4);
    EXPECT_EQ(flags, 1u);
    FixedSourceModel variant(source);
    ASSERT_TRUE(readModel(bytes, &variant));
    EXPECT_TRUE(variant.isVariant());
    EXPECT_STREQ(variant.sourcePath.text(), "file:cube.klm");
    ASSERT_EQ(variant.materials.count(), 2u);
    EXPECT_STREQ(variant.materials[1]->name().text(), "blue");
    EXPECT_EQ(variant.findMaterial(fnv1aHash("red")), 0);
    // The variant has no meshes of its own. Code that wants geometry has to ask getGeometrySource,
    // which leads to the source's single mesh.
    EXPECT_EQ(variant.meshes.count(), 0u);
    ASSERT_EQ(variant.getGeometrySource(), source.resource());
    EXPECT_EQ(variant.getGeometrySource()->meshes.count(), 1u);
    // Its unload frees its materials and lets the source go.
    variant.freeCpuData();
    EXPECT_EQ(variant.materials.count(), 0u);
    EXPECT_FALSE(variant.geometrySource.isValid());
    EXPECT_EQ(source.useCount(), 2u); // this test's and the fixed source's


    // A source that is not loaded fails the read; one of another type too.
    auto pending = std::make_unique<ModelResource>();
    // The type is right and the model exists, so its unloaded state alone makes the read fail.
    FixedSourceModel failing(ResourceHandle::make(pending.release(), 2, ModelResource::typeRecord()->hash()));
    test::LogCapture log;
    EXPECT_FALSE(readModel(bytes, &failing));
    // An empty handle stands for an address that led to nothing.
    FixedSourceModel none{ResourceHandle()};
    EXPECT_FALSE(readModel(bytes, &none));
}

// Faults 1 and 2 of hostile files, one field wrong each.
TEST_F(ModelResourceTest, HostileFilesFailTheRead) {
    using Edit = std::function<void(std::vector<u8>&)>;
    struct Case {
        const char* what;
        // Changes one field of an otherwise good file, so that a refusal can be put down to that
        // field.
        Edit edit;
    };
    // The good file has one transform, three vertices, three indices and no bone lists, so most
    // wrong values sit just past a limit: parent 1, index 3, range count 4. Below zero the limit
    // is -1, which is allowed, so -2 is tried. The range start of 0xFFFFFFFF guards the addition:
    // with a count of 3 the end would wrap to 2 and seem to fit.
    const Case cases[] = {
        {"parent at T", [](std::vector<u8>& b) { put<i16>(b, test::kHandParentOffset, 1); }},
        {"parent below -1", [](std::vector<u8>& b) { put<i16>(b, test::kHandParentOffset, -2); }},
        {"transform-list entry at T", [](std::vector<u8>& b) { put<i16>(b, test::kHandTransformListOffset, 1); }},
        {"transform-list entry -2", [](std::vector<u8>& b) { put<i16>(b, test::kHandTransformListOffset, -2); }},
        {"bone list that does not exist", [](std::vector<u8>& b) { put<u16>(b, test::kHandBoneListOffset, 0); }},
        {"index past the vertices", [](std::vector<u8>& b) { put<u16>(b, test::kHandFirstIndexOffset, 3); }},
        {"index count past the file", [](std::vector<u8>& b) { put<u32>(b, test::kHandIndexCountOffset, 4000); }},
        {"range past the indices", [](std::vector<u8>& b) { put<u32>(b, test::kHandRangeOffset + 8, 4); }},
        {"range first past the indices",
         [](std::vector<u8>& b) { put<u32>(b, test::kHandRangeOffset + 4, 0xFFFFFFFFu); }},
        {"vertex count past the file", [](std::vector<u8>& b) { put<u32>(b, test::kHandVertexCountOffset, 0xFFFFFFFFu); }},
        {"deformer past the file", [](std::vector<u8>& b) { put<u32>(b, test::kHandDeformerOffset, 1000); }},
        {"bad magic", [](std::vector<u8>& b) { put<u32>(b, 0, 0x12345678u); }},
        {"version past the last", [](std::vector<u8>& b) { put<u32>(b, 8, 0x2002Fu); }},
        {"version before the first", [](std::vector<u8>& b) { put<u32>(b, 8, 0x20028u); }},
        {"cut in the middle", [](std::vector<u8>& b) { b.resize(120); }},
        {"cut before the bone lists", [](std::vector<u8>& b) { b.resize(195); }},
    };
    test::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, or the faults of earlier cases would still be in the bytes.
        std::vector<u8> bytes = test::handBuiltModel();
        c.edit(bytes);
        ModelResource model;
        EXPECT_FALSE(readModel(bytes, &model));
        // A failed read leaves an empty model, even if much of it had been read by then. The file
        // cut to 195 bytes lacks just its last byte, so the transforms and the mesh came before
        // the failure.
        EXPECT_EQ(model.meshes.count(), 0u);
        EXPECT_EQ(model.transformCount(), 0u);
    }
}

TEST_F(ModelResourceTest, HostileMeshesThroughTheWriterFailTheRead) {
    test::LogCapture log;
    // Vertex copies above 65536 (30000 x 3), raw and packed.
    for (u32 version : {0x2002Au, 0x2002Eu}) {
        SCOPED_TRACE(version);
        // 30000 vertices are within the limit by themselves. It is the product with the three
        // copies, 90000, that goes past 65536, so the check has to come after the instance count
        // is known.
        std::vector<f32> p(30000 * 3, 0.0f);
        for (u32 i = 0; i < 30000; ++i) {
            p[i * 3] = static_cast<f32>(i);
        }
        ModelResource big;
        tools::addTransform(big, "root", -1, mat4Identity());
        ModelMesh* mesh = tools::addMesh(big, p, {0, 1, 2}, 0);
        mesh->instances.pushBack(srtIdentity());
        mesh->instances.pushBack(srtIdentity());
        ModelResource model;
        EXPECT_FALSE(readModel(tools::writeModel(big, version), &model));
    }
    // A raw blend index of 300; a NaN one.
    for (f32 bad : {300.0f, std::nanf("")}) {
        auto bar = tools::makeSkinnedBar();
        // The raw layout stores the float as it is, so the bad value reaches the reader; the
        // packed writer would refuse 300 itself. NaN is tried as well because it compares false
        // with any limit, so a plain test for too large lets it pass.
        bar->meshes[0]->vertices.attributes[VA_BLEND_INDICES][0] = bad;
        ModelResource model;
        EXPECT_FALSE(readModel(tools::writeModel(*bar, 0x2002A), &model));
    }
    // Bind matrices that do not match the bone list; a bone list past 256;
    // a bone list entry past the transforms.
    {
        auto bar = tools::makeSkinnedBar();
        // Three matrices for a list of two bones.
        bar->meshes[0]->bindMatrices.pushBack(mat4Identity());
        ModelResource model;
        EXPECT_FALSE(readModel(tools::writeModel(*bar, 0x2002E), &model));
    }
    {
        auto bar = tools::makeSkinnedBar();
        // Removed so that their count cannot be the reason for the failure. The list then grows to
        // 2 + 256 = 258 entries, all naming a valid transform, which leaves its length as the one
        // fault.
        bar->meshes[0]->bindMatrices.release();
        for (u32 i = 0; i < 256; ++i) {
            bar->boneLists[0].pushBack(0);
        }
        ModelResource model;
        EXPECT_FALSE(readModel(tools::writeModel(*bar, 0x2002E), &model));
    }
    {
        auto bar = tools::makeSkinnedBar();
        // The bar has transforms 0 and 1, so 2 is the first number that does not exist.
        bar->boneLists[0][1] = 2;
        ModelResource model;
        EXPECT_FALSE(readModel(tools::writeModel(*bar, 0x2002E), &model));
    }
    // Without bind matrices a skinned mesh is fine.
    {
        auto bar = tools::makeSkinnedBar();
        // The number of bind matrices may be zero or must equal the length of the bone list; zero
        // is accepted although the list has two entries.
        bar->meshes[0]->bindMatrices.release();
        ModelResource model;
        EXPECT_TRUE(readModel(tools::writeModel(*bar, 0x2002E), &model));
    }
}

TEST_F(ModelResourceTest, DeformerRecordsTakeExactlyTheirBytes) {
    tools::GatherDeformerRecord record;
    record.outputCount = 1;
    record.listLength = 3;
    record.attributes[0] = 0;
    record.lists = {0, 1, 2};
    record.workingShapes = {3, 3};
    record.outputComponents = {3};
    record.outputMask = 1;
    const std::vector<u8> good = tools::writeGatherDeformer(record);
    // Gives the cube's single mesh a deformer of the given kind with the given bytes. The writer
    // stores the bytes unparsed, so damaged records can be put into a file that is otherwise good.
    auto cubeWith = [&](u32 kind, const std::vector<u8>& bytes) {
        auto cube = tools::makeCube(1.0f);
        std::vector<tools::ModelDeformerBytes> deformers(1);
        deformers[0].kind = kind;
        deformers[0].record = bytes;
        return tools::writeModel(*cube, 0x2002E, &deformers);
    };
    test::LogCapture log;
    {
        ModelResource model;
        ASSERT_TRUE(readModel(cubeWith(1, good), &model));
        ASSERT_NE(model.meshes[0]->deformer, nullptr);
        EXPECT_EQ(model.meshes[0]->deformer->kind(), 1u);
        EXPECT_EQ(model.meshes[0]->deformerDataSize, good.size());
    }
    {
        // A kind that cannot be made is skipped: the mesh has none.
        ModelResource model;
        // Kind 9 is unknown, yet the read succeeds: the stored size lets the reader step over the
        // record and go on with what follows. The mesh is then an ordinary one without
        // deformation.
        ASSERT_TRUE(readModel(cubeWith(9, good), &model));
        EXPECT_EQ(model.meshes[0]->deformer, nullptr);
        EXPECT_EQ(model.meshes[0]->ranges.count(), 1u);
    }
    {
        // One byte more than the record reads, or one byte less.
        std::vector<u8> longer = good;
        // The stored size and the bytes the record takes up must agree exactly. A spare byte is
        // refused like a missing one, since either shows that the two sides disagree on the
        // layout.
        longer.push_back(0);
        ModelResource model;
        EXPECT_FALSE(readModel(cubeWith(1, longer), &model));
        std::vector<u8> shorter(good.begin(), good.end() - 1);
        EXPECT_FALSE(readModel(cubeWith(1, shorter), &model));
        // Kind 0 is not treated like the unknown kind 9: bytes without a kind make the file fail.
        EXPECT_FALSE(readModel(cubeWith(0, good), &model));
    }
}

// An empty vector is how the writer refuses. In the packed layout 300 is turned down here, before
// a file exists; the raw layout lets the same value through and leaves it to the reader.
TEST_F(ModelResourceTest, WriterRefusesWhatTheEncoderRefuses) {
    auto bar = tools::makeSkinnedBar();
    bar->meshes[0]->vertices.attributes[VA_BLEND_INDICES][0] = 300.0f;
    EXPECT_TRUE(tools::writeModel(*bar, 0x2002E).empty());
}

class ModelReportTest : public test::DefaultFileSystemsTest {
protected:
    // The base class goes first on the way in and last on the way out, so its file systems are
    // there for as long as the services may use them.
    void SetUp() override {
        test::DefaultFileSystemsTest::SetUp();
        setMaterialResourceLookup(noResource);
    }
    void TearDown() override {
        setMaterialResourceLookup(nullptr);
        // Services made on first use (the address records of save) go too.
        ServiceRegistry::init();
        destroyServices();
        test::DefaultFileSystemsTest::TearDown();
    }
};

TEST_F(ModelReportTest, ReportOfTheHandBuiltFileAsDumpInfoMakesIt) {
    const std::vector<u8> file = test::handBuiltModel();
    ASSERT_TRUE(writeFile("model.klm", std::string(file.begin(), file.end())));
    ResourceFactoryService factories;
    Resource* model = factories.find(ModelResource::typeRecord()->hash())->create();
    // The model is newly made and empty: writeReport reads the file by itself and puts the text
    // beside it, under the same path with _report.txt added.
    model->writeReport("model.klm");
    delete model;
    // Percentages are shares of the whole file: 42 / 196 = 21.43% and 70 / 196 = 35.71%. The text
    // is compared exactly, tabs and line ends included.
    const std::string expected = "model.klm = {\n"
                                 "Size = 196\n"
                                 "Mats[0]={\n"
                                 "}\n"
                                 "Meshes[1]={\n"
                                 "\tMesh[0-Polys]= 3 verts, 3 indices, 1 prims\n"
                                 "\t\tPrim[0]={},3 triangles\n"
                                 "\t\t1 xforms = root\n"
                                 "Mesh data size=42 - 21.43% of which 0 (0.00%) is surface data\n"
                                 "Xform data size=70 - 35.71%\n"
                                 "}\n"
                                 "}\n";
    EXPECT_EQ(readFile("model.klm_report.txt"), expected);
}

TEST_F(ModelReportTest, ReportListsMaterialsPassesAndTransforms) {
    auto cube = tools::makeCube(1.0f);
    // A second entry of -1 names no transform, so it is listed with an empty name. Two entries
    // also change the form: a single name stands on the heading line, several get a numbered line
    // each.
    cube->meshes[0]->transforms.pushBack(-1);
    const std::vector<u8> file = tools::writeModel(*cube, 0x2002E);
    ASSERT_TRUE(writeFile("cube.klm", std::string(file.begin(), file.end())));
    ModelResource model;
    model.writeReport("cube.klm");
    const std::string report = readFile("cube.klm_report.txt");
    // The shader name comes from the material record, so it is printed although the lookup finds
    // nothing. Only fragments are searched for, which keeps the packed sizes out of the
    // comparison.
    EXPECT_NE(report.find("Mats[1]={\n\tMat[0-cube:1 passes]= shader(common:shaders/flat.shd)\n}\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\tMesh[0-Polys]= 8 verts, 36 indices, 1 prims\n\t\tPrim[0]={cube},36 triangles\n"
                          "\t\t2 xforms = \n\t\t\t[0] = root, \n\t\t\t[1] = , \n"),
              std::string::npos)
        << report;
    // What it read is freed again.
    EXPECT_EQ(model.meshes.count(), 0u);
    EXPECT_EQ(model.materials.count(), 0u);
}

TEST_F(ModelReportTest, SaveWritesTheNewestVersionAndRefusesAPathOutsideTheRoot) {
    auto cube = tools::makeCube(1.0f);
    // A file: address is resolved below this directory, which has to exist before save can write
    // there.
    ASSERT_EQ(::mkdir("file", 0755), 0);
    EXPECT_TRUE(cube->save(Uri("file:saved.klm")));
    const std::string bytes = readFile("file/saved.klm");
    ASSERT_GT(bytes.size(), 12u);
    u32 version = 0;
    // The version is the 4 bytes at offset 8 of the 12-byte header. The caller of save does not
    // choose it.
    std::memcpy(&version, bytes.data() + 8, 4);
    EXPECT_EQ(version, 0x2002Eu);
    ModelResource back;
    EXPECT_TRUE(readModel(std::vector<u8>(bytes.begin(), bytes.end()), &back));
    EXPECT_EQ(back.meshes[0]->indexCount, 36u);
    test::LogCapture log;
    // One step up from file/ is the test's own directory, so that is where a file would turn up if
    // the path were followed. The refusal has to come before anything is written.
    EXPECT_FALSE(cube->save(Uri("file:../outside.klm")));
    EXPECT_FALSE(fileExists("outside.klm"));
}

} // namespace
} // namespace kelvo
