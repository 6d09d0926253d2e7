// Post-effect bundles on a started engine: the engine's own bundle as the
// build writes it, loaded by address through the resource manager, and
// bundles from the writer that are empty, carry one name twice, or are cut.

#include "engine/core/hash.h"
#include "engine/render/material.h"
#include "engine/render/shader.h"
#include "engine/resource/posteffect_resource.h"
#include "engine/resource/resource_factory.h"
#include "posteffect_bundle_writer.h"
#include "support/engine_gl_fixture.h"
#include "support/log_capture.h"
#include "support/shader_fixture.h"
#include "support/zip_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// Builds bundles from effect descriptions and reads material values back. The started engine
// supplies the resource manager for the load by address, while the later tests call load() and
// unload() on a local resource directly.
class PosteffectResourceTest : public test::EngineGlTest {
protected:
    static u32 type() { return PosteffectResource::typeRecord()->hash(); }

    // Bundle bytes from the writer, on the build's common programs.
    static std::string bundle(const std::vector<tools::EffectDesc>& effects) {
        // Failure is reported with EXPECT because the ASSERT macros return without a value and
        // cannot be used in a function that returns a string. After a failed write the test goes
        // on with whatever bytes were produced.
        std::string bytes;
        std::string error;
        EXPECT_TRUE(tools::writeBundle(effects, test::commonDir() + "/..", &bytes, &error)) << error;
        return bytes;
    }

    // The colour is the effect's single value and is passed as four floats. Tests give different
    // colours to tell apart effects that share the name "overlay".
    static tools::EffectDesc overlay(std::vector<f32> colour) {
        tools::EffectDesc desc;
        desc.name = "overlay";
        desc.shaderAddress = "common:shaders/posteffects/overlay.shd";
        desc.values.push_back({"u_overlayColor", colour});
        return desc;
    }

    static tools::EffectDesc downsample() {
        tools::EffectDesc desc;
        desc.name = "downsample";
        desc.shaderAddress = "common:shaders/posteffects/downsample.shd";
        return desc;
    }

    // Copies the parameter's floats out of pass 0; the byte size is divided by 4, so 16 bytes give
    // four values. An empty result means that the parameter is missing or has no data. The
    // material must not be null and must have a first pass.
    static std::vector<f32> valueOf(Material* material, const char* uniform) {
        MaterialParameter* p = material->getPass(0)->findParameter(uniform);
        if (p == nullptr || p->getData() == nullptr) {
            return {};
        }
        const f32* data = static_cast<const f32*>(p->getData());
        return std::vector<f32>(data, data + p->getDataSize() / 4);
    }
};

// The manager is asked for a type by hash, so the hash has to equal FNV-1a of the class name and
// the factory service has to find a factory under it. The created object belongs to the caller,
// hence the unique_ptr.
TEST_F(PosteffectResourceTest, TheFactoryMakesTheType) {
    EXPECT_STREQ(PosteffectResource::typeRecord()->name(), "PosteffectResource");
    EXPECT_EQ(type(), fnv1aHash("PosteffectResource"));
    EXPECT_EQ(PosteffectResource::typeRecord()->parent(), Resource::typeRecord());
    ResourceFactoryService service;
    ResourceFactory* factory = service.find(type());
    ASSERT_NE(factory, nullptr);
    std::unique_ptr<Resource> resource(factory->create());
    ASSERT_NE(resource, nullptr);
    EXPECT_EQ(resource->getType(), PosteffectResource::typeRecord());
}

TEST_F(PosteffectResourceTest, TheEnginesBundleLoadsByAddressWithBothEffects) {
    // The build's common tree as the story's "common/" folder.
    for (const char* name : {"effects.pfb", "overlay.shd", "downsample.shd"}) {
        // The two programs are copied along with the bundle because its materials refer to them by
        // "common:" addresses. They must be in place before the load is requested.
        const std::string bytes = test::fileBytes(test::commonDir() + "/shaders/posteffects/" + name);
        ASSERT_FALSE(bytes.empty()) << name;
        ASSERT_TRUE(test::writeFileMakingDirs(std::string("common/shaders/posteffects/") + name, bytes));
    }
    ResourceHandle handle = m_manager->getResource(Uri("common:shaders/posteffects/effects.pfb"), type());
    ASSERT_TRUE(handle.isValid());
    m_manager->requestLoad(handle, 0);
    // The request does not finish the load by itself, so the state has to be waited for before the
    // resource is used.
    ASSERT_TRUE(waitForState(handle, Resource::stateLoaded));
    PosteffectResource* effects = PosteffectResource::fromHandle(handle, false);
    ASSERT_NE(effects, nullptr);
    EXPECT_EQ(effects->getEffectCount(), 2u);
    EXPECT_EQ(effects->findEffect("blur"), nullptr);
    EXPECT_EQ(effects->findEffect(nullptr), nullptr);

    // Runs before the passes are inspected, since the checks below need linked programs and
    // uniform indices that match them.
    effects->prepareMaterials();
    for (const char* name : {"overlay", "downsample"}) {
        SCOPED_TRACE(name);
        Material* material = effects->findEffect(name);
        ASSERT_NE(material, nullptr);
        EXPECT_STREQ(material->name().text(), name);
        ASSERT_EQ(material->passCount(), 1u);
        MaterialPass* pass = material->getPass(0);
        EXPECT_STREQ(pass->shaderUri().text(),
                     (std::string("common:shaders/posteffects/") + name + ".shd").c_str());
        ShaderGL_ES2* program = pass->getShader();
        ASSERT_NE(program, nullptr);
        EXPECT_TRUE(program->isLinked());
        EXPECT_EQ(pass->renderState.depthEnable, 0);
        EXPECT_EQ(pass->renderState.cullingEnable, 0);
    }
    // The overlay colour is a material value located on the program: setting
    // it is what the render graph's overlay does.
    MaterialPass* pass = effects->findEffect("overlay")->getPass(0);
    MaterialParameter* colour = pass->findParameter("u_overlayColor");
    ASSERT_NE(colour, nullptr);
    u32 index = 0;
    ASSERT_TRUE(pass->getShader()->findUniform("u_overlayColor", &index));
    // The index stored in the parameter must be the one the linked program reports for that name;
    // otherwise a colour set on the material would go to another uniform.
    EXPECT_EQ(colour->uniformIndex, index);
    EXPECT_EQ(colour->getDataSize(), 16u);
    EXPECT_EQ(valueOf(effects->findEffect("overlay"), "u_overlayColor"), (std::vector<f32>{0, 0, 0, 0}));
    handle.release();
}

TEST_F(PosteffectResourceTest, CountsAndNames) {
    const std::string one = bundle({overlay({0, 0, 0, 0}), downsample()});
    // Three records but only two names. The two overlay colours differ, so the value read back
    // shows which record the lookup returned.
    const std::string twice = bundle({overlay({0.1f, 0.2f, 0.3f, 0.4f}), downsample(), overlay({1, 0, 0, 0.5f})});
    struct Case {
        const char* name;
        std::string bytes;
        u32 count;
        std::vector<f32> overlayColour; // empty: no "overlay"
    };
    // The first byte of a bundle is its effect count. 0x80 is 128 unsigned but -128 signed, and it
    // has to give no effects rather than a search for 128 records. In the second case the records
    // stay in the file and must be ignored. The last case expects 3, because the count is of
    // records and not of distinct names.
    const Case cases[] = {
        {"a count byte of 0x80 is an empty bundle", std::string(1, static_cast<char>(0x80)), 0, {}},
        {"a zero count with records behind it is empty", std::string(1, '\0') + one.substr(1), 0, {}},
        {"two effects", one, 2, {0, 0, 0, 0}},
        {"the later of two same-named effects wins", twice, 3, {1, 0, 0, 0.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile("bundle.pfb", c.bytes));
        PosteffectResource effects;
        ASSERT_TRUE(effects.load("bundle.pfb", 0));
        EXPECT_EQ(effects.getEffectCount(), c.count);
        Material* found = effects.findEffect("overlay");
        // An empty colour stands for "no such effect", so the lookup must return null; otherwise
        // the material is checked before its value is read.
        if (c.overlayColour.empty()) {
            EXPECT_EQ(found, nullptr);
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(valueOf(found, "u_overlayColor"), c.overlayColour);
        }
        // Unloading must clear the name lookup as well as the count, or findEffect() could hand
        // out a material that is gone.
        effects.unload();
        EXPECT_EQ(effects.getEffectCount(), 0u);
        EXPECT_EQ(effects.findEffect("overlay"), nullptr);
    }
}

TEST_F(PosteffectResourceTest, ACutOrShortBundleFailsAndKeepsNothing) {
    const std::string whole = bundle({overlay({0, 0, 0, 0}), downsample()});
    std::string promisesMore = whole;
    // The count says 3 while two records follow, so reading runs out at a record boundary instead
    // of inside a record.
    promisesMore[0] = 3;
    std::vector<std::string> inputs = {std::string(), promisesMore};
    // One byte leaves the count with no records behind it, and size - 1 drops only the last byte,
    // so even the smallest loss must be noticed. The other two cuts fall in between.
    for (std::size_t cut : {std::size_t{1}, std::size_t{6}, whole.size() / 2, whole.size() - 1}) {
        inputs.push_back(whole.substr(0, cut));
    }
    for (const std::string& bytes : inputs) {
        SCOPED_TRACE(bytes.size());
        ASSERT_TRUE(writeFile("whole.pfb", whole));
        ASSERT_TRUE(writeFile("cut.pfb", bytes));
        PosteffectResource effects;
        // A bundle read before is freed by the failing load, not kept.
        ASSERT_TRUE(effects.load("whole.pfb", 0));
        ASSERT_NE(effects.findEffect("downsample"), nullptr);
        // Started after the good load, so the messages counted come from the failing one.
        test::LogCapture log;
        EXPECT_FALSE(effects.load("cut.pfb", 0));
        EXPECT_GE(log.countContaining("cut.pfb"), 1u);
        // The count and both lookups are checked because effects read before the cut must be
        // dropped too, not just the one that was incomplete.
        EXPECT_EQ(effects.getEffectCount(), 0u);
        EXPECT_EQ(effects.findEffect("overlay"), nullptr);
        EXPECT_EQ(effects.findEffect("downsample"), nullptr);
    }
    // A null path and a path with no file are ordinary failures that return false.
    PosteffectResource effects;
    EXPECT_FALSE(effects.load(nullptr, 0));
    EXPECT_FALSE(effects.load("missing.pfb", 0));
}

} // namespace
} // namespace kelvo
