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
#include "engine/resource/model_resource.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kelvo {
namespace {

ResourceHandle noResource(const Uri&, u32) { return ResourceHandle(); }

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
    MaterialParameter* color = bar->findParameterByHash(fnv1aHash("u_color"));
    ASSERT_NE(color, nullptr);
    ASSERT_EQ(color->getDataSize(), 16u);
    f32 rgba[4];
    std::memcpy(rgba, color->getData(), 16);
    EXPECT_EQ(rgba[0], 0.25f);
    EXPECT_EQ(rgba[2], 1.0f);
    MaterialParameter* tex = model.materials[1]->getPass(0)->findParameterByHash(fnv1aHash("FlipbookTex"));
    ASSERT_NE(tex, nullptr);
    ASSERT_EQ(tex->type, MaterialParameter::typeTexture);
    EXPECT_STREQ(static_cast<MaterialTextureParameter*>(tex)->sourceUri().text(), "story:flipbooks/colours.kfb");
    EXPECT_EQ(static_cast<MaterialTextureParameter*>(tex)->sourceKind(), MaterialTextureParameter::sourceFlipbook);

    ASSERT_EQ(model.meshes.count(), 1u);
    const ModelMesh& mesh = *model.meshes[0];
    ASSERT_EQ(mesh.vertices.attributes[VA_TEXCOORD].count(), 6u);
    EXPECT_NEAR(mesh.vertices.attributes[VA_TEXCOORD][3], 1.0f, 1e-3) << "stored in 16 bits";
    // Bone 1 rests at (0.5, 1, 0) in the model: its bind is the inverse.
    ASSERT_EQ(mesh.bindMatrices.count(), 2u);
    EXPECT_FLOAT_EQ(mesh.bindMatrices[0].m[3], -0.5f);
    EXPECT_FLOAT_EQ(mesh.bindMatrices[1].m[3], -0.5f);
    EXPECT_FLOAT_EQ(mesh.bindMatrices[1].m[7], -1.0f);
    EXPECT_FLOAT_EQ(mesh.bindMatrices[1].m[0], 1.0f);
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
        {"transform a -1\nbonelist 4\nmesh 0\nbones 0\nmesh 0\n", "line 5: the mesh before names a bone list or bone"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(tools::parseModelText(c.text, &error), nullptr) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    }
}

} // namespace
} // namespace kelvo
