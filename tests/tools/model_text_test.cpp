// The model writer's text form, written and read back by the engine's model
// reader: shader addresses and parameters of materials, texture coordinates
// and the bind matrices of skinned meshes.
#include "model_writer.h"

#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/core/service.h"
#include "engine/filesystem/stream.h"
#include "engine/render/material.h"
#include "engine/render/material_parameter.h"
#include "engine/render/mesh_deformer.h"
#include "engine/resource/model_resource.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kelvo {
namespace {

// Answers each lookup with an empty handle, so materials can be read without their shaders or
// textures being present.
ResourceHandle noResource(const Uri&, u32) { return ResourceHandle(); }

// Installs the empty lookup around each test and gives roundTrip, which takes a text through the
// parser, the writer and the engine's reader. What the tests then check is the engine's view of
// the bytes, not the writer's own model.
class ModelText : public ::testing::Test {
protected:
    void SetUp() override { setMaterialResourceLookup(noResource); }
    void TearDown() override {
        setMaterialResourceLookup(nullptr);
        ServiceRegistry::init();
        destroyServices();
    }

    // Written at the newest version, then read as a story's file is.
    bool roundTrip(const std::string& text, ModelResource* out) {
        std::string error;
        std::unique_ptr<ModelResource> model = tools::parseModelText(text, &error);
        // An ASSERT macro returns void and cannot be used in a function that returns bool, hence
        // the plain check and return after it.
        EXPECT_NE(model, nullptr) << error;
        if (model == nullptr) {
            return false;
        }
        std::vector<u8> bytes = tools::writeModel(*model, 0x2002E);
        MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
        return out->read(stream, "test.klm");
    }
};

TEST_F(ModelText, SkinnedMeshesBindAtTheirRestPoseAndMaterialsKeepTheirParameters) {
    // A transform line holds the name, the parent (-1 for a root) and the offset from that parent.
    // A w line holds four weights and then four bone indices, so the second vertex hangs fully on
    // bone 1 and the others on bone 0.
    const char* text = R"(# a bar of two bones along y
material bar story:shaders/bar.shd
value u_color 0.25 0.5 1 1
material quad story:shaders/quad.shd
texture FlipbookTex story:flipbooks/colours.kfb
transform bone0 -1 0.5 0 0
transform bone1 0 0 1 0
bonelist 0 1
mesh 0
bones 0
v 0 0 0
v 0 2 0
v 1 0 0
t 0 0
t 0 1
t 1 0
w 1 0 0 0 0 0 0 0
w 1 0 0 0 1 0 0 0
w 1 0 0 0 0 0 0 0
i 0 1 2
range 0 0 3
)";
    ModelResource model;
    ASSERT_TRUE(roundTrip(text, &model));
    ASSERT_EQ(model.materials.count(), 2u);
    MaterialPass* bar = model.materials[0]->getPass(0);
    EXPECT_STREQ(bar->shaderUri().text(), "story:shaders/bar.shd");
    // Parameters are found by the FNV-1a hash of the uniform's name, so the text's spelling has to
    // match exactly.
    MaterialParameter* color = bar->findParameterByHash(fnv1aHash("u_color"));
    ASSERT_NE(color, nullptr);
    ASSERT_EQ(color->getDataSize(), 16u);
    f32 rgba[4];
    std::memcpy(rgba, color->getData(), 16);
    // Exact comparison works because 0.25 and 1 have exact binary float forms.
    EXPECT_EQ(rgba[0], 0.25f);
    EXPECT_EQ(rgba[2], 1.0f);
    MaterialParameter* tex = model.materials[1]->getPass(0)->findParameterByHash(fnv1aHash("FlipbookTex"));
    ASSERT_NE(tex, nullptr);
    // The type has to be settled before the casts below, which do no check of their own.
    ASSERT_EQ(tex->type, MaterialParameter::typeTexture);
    EXPECT_STREQ(static_cast<MaterialTextureParameter*>(tex)->sourceUri().text(), "story:flipbooks/colours.kfb");
    EXPECT_EQ(static_cast<MaterialTextureParameter*>(tex)->sourceKind(), MaterialTextureParameter::sourceFlipbook);

    ASSERT_EQ(model.meshes.count(), 1u);
    const ModelMesh& mesh = *model.meshes[0];
    // Three vertices with two coordinates each make 6 values; index 3 is the second coordinate of
    // the second vertex, given as 1.
    ASSERT_EQ(mesh.vertices.attributes[VA_TEXCOORD].count(), 6u);
    EXPECT_NEAR(mesh.vertices.attributes[VA_TEXCOORD][3], 1.0f, 1e-3) << "stored in 16 bits";
    // Bone 1 rests at (0.5, 1, 0) in the model: its bind is the inverse.
    ASSERT_EQ(mesh.bindMatrices.count(), 2u);
    // Elements 3 and 7 of a matrix hold the x and y translation. Bone 0 rests at x = 0.5, so its
    // inverse moves by -0.5.
    EXPECT_FLOAT_EQ(mesh.bindMatrices[0].m[3], -0.5f);
    EXPECT_FLOAT_EQ(mesh.bindMatrices[1].m[3], -0.5f);
    EXPECT_FLOAT_EQ(mesh.bindMatrices[1].m[7], -1.0f);
    EXPECT_FLOAT_EQ(mesh.bindMatrices[1].m[0], 1.0f);
}

// "skin" gives the mesh the deformer the engine skins it through: turning
// the second bone turns the vertices weighted to it about the joint.
TEST_F(ModelText, ASkinnedMeshDeformsWithItsBones) {
    // Three points lie along x at 0, 1 and 2, with the joint at x = 1. Just the tip is weighted to
    // the second bone, so it alone should move.
    const char* text = R"(transform bone0 -1
transform bone1 0 1 0 0
bonelist 0 1
mesh 0
bones 0
skin
v 0 0 0
v 1 0 0
v 2 0 0
n 0 0 1
n 0 0 1
n 0 0 1
w 1 0 0 0 0 0 0 0
w 1 0 0 0 0 0 0 0
w 1 0 0 0 1 0 0 0
i 0 1 2
range 0 0 3
)";
    std::string error;
    std::vector<tools::ModelDeformerBytes> deformers;
    // The third argument collects the deformer's bytes beside the model. The same list has to go
    // to writeModel below, or the file would lack the deformer that this test reads back.
    std::unique_ptr<ModelResource> written = tools::parseModelText(text, &error, &deformers);
    ASSERT_NE(written, nullptr) << error;
    ASSERT_EQ(deformers.size(), 1u);
    std::vector<u8> bytes = tools::writeModel(*written, 0x2002E, &deformers);
    MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
    ModelResource model;
    ASSERT_TRUE(model.read(stream, "test.klm"));
    model.prepareCpu(); // hands the deformer its mesh's vertices, as a load does
    MeshDeformer* deformer = model.meshes[0]->deformer;
    ASSERT_NE(deformer, nullptr);
    EXPECT_EQ(deformer->kind(), 0u);

    // The palette: bone0 at rest, bone1 turned 90 degrees about +Z at its
    // joint (model-space pose times the bind matrix, which undoes x = 1).
    Matrix4 palette[2];
    palette[0] = mat4Identity();
    Matrix4 turn;
    mat4FromAxisAngle(&turn, Vector3{0, 0, 1}, 1.5707964f);
    Matrix4 toJoint = mat4Identity();
    toJoint.m[3] = 1.0f;
    // The first factor is applied first. The tip at x = 2 goes to x = 1 by the bind matrix, to (0,
    // 1) by the quarter turn, and to (1, 1) by the move back to the joint.
    mat4Multiply(&palette[1], model.meshes[0]->bindMatrices[1], turn);
    Matrix4 posed;
    // The product goes to a separate matrix because palette[1] is still being read as a factor.
    mat4Multiply(&posed, palette[1], toJoint);
    palette[1] = posed;
    MeshDeformerInstance* instance = MeshDeformerInstance::createCpuOnly(deformer);
    ASSERT_NE(instance, nullptr);
    // The palette must be set before skinning, and skinning comes before deform. It is a local
    // array, so the global pointer is cleared again before the test ends.
    setBonePalette(palette);
    instance->skinOnCpu();
    instance->deform();
    setBonePalette(nullptr);
    const f32* out = instance->getOutputData(0);
    ASSERT_NE(out, nullptr);
    // The output has three floats a vertex: index 3 is the x of the joint, 6 and 7 are the x and y
    // of the tip.
    EXPECT_NEAR(out[3], 1.0f, 1e-5) << "the joint stays";
    EXPECT_NEAR(out[6], 1.0f, 1e-5) << "the tip turns up about the joint";
    EXPECT_NEAR(out[7], 1.0f, 1e-5);
    MeshDeformerInstance::destroy(instance);

    EXPECT_EQ(tools::parseModelText(text, &error), nullptr) << "skin needs the deformer output";
    // This mesh asks for skinning but has no n, w or bones lines, so it is refused even with the
    // output list given.
    const char* missing = "transform a -1\nmesh 0\nskin\nv 0 0 0\ni 0 0 0\n";
    EXPECT_EQ(tools::parseModelText(missing, &error, &deformers), nullptr);
    EXPECT_NE(error.find("without a normal, weights and bones"), std::string::npos) << error;
}

TEST_F(ModelText, BadLinesNameTheirLine) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"value u 1\n", "line 1: a material line comes first"},
        {"material m\nvalue u\n", "line 2: a value needs 1 to 16 numbers"},
        {"material m\ntexture u\n", "line 2: a texture needs an address"},
        {"transform a -1\nmesh 0\nt 1\n", "line 3: two numbers expected"},
        {"transform a -1\nmesh 0\nbones 3\nv 0 0 0\n", "the last mesh names a bone list"},
        {"transform a -1\nbonelist 4\nmesh 0\nbones 0\nmesh 0\n", "line 5: the mesh before names a bone the model does not have"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(tools::parseModelText(c.text, &error), nullptr) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    }
}

} // namespace
} // namespace kelvo
