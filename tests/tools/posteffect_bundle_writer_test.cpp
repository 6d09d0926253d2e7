// The post-effect bundle writer: its description text, and the materials it
// builds on the build's common programs read back by the engine's reader.

#include "engine/filesystem/stream.h"
#include "engine/render/material.h"
#include "posteffect_bundle_writer.h"
#include "support/shader_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

// Gives materials an empty handle for a shader, so that reading a bundle needs no loaded
// resources.
ResourceHandle noResource(const Uri&, u32) { return ResourceHandle(); }

TEST(PosteffectBundleWriter, DescriptionsAndTheirErrors) {
    std::vector<tools::EffectDesc> effects;
    std::string error;
    // A # starts a comment at the beginning of a line or after a statement, and blank lines are
    // skipped. A value line belongs to the effect above it, so the first effect gets u_x and the
    // second stays without values.
    ASSERT_TRUE(tools::parseBundleText("# two\neffect a s:a.shd\nvalue u_x 1 2.5\n\neffect b s:b.shd # c\n",
                                       &effects, &error))
        << error;
    ASSERT_EQ(effects.size(), 2u);
    EXPECT_EQ(effects[0].name, "a");
    EXPECT_EQ(effects[0].shaderAddress, "s:a.shd");
    ASSERT_EQ(effects[0].values.size(), 1u);
    EXPECT_EQ(effects[0].values[0].uniform, "u_x");
    EXPECT_EQ(effects[0].values[0].values, (std::vector<f32>{1.0f, 2.5f}));
    EXPECT_TRUE(effects[1].values.empty());

    // In order: a value before any effect, an effect without an address, a surplus word, a value
    // without numbers, a value with a word among its numbers, and an unknown keyword.
    const char* bad[] = {"value u_x 1\n", "effect a\n", "effect a s:a.shd extra\n", "effect a s:a.shd\nvalue u_x\n",
                         "effect a s:a.shd\nvalue u_x 1 x\n", "blur a s:a.shd\n"};
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(tools::parseBundleText(text, &effects, &error));
        EXPECT_NE(error.find("line "), std::string::npos) << error;
    }
    // The scheme becomes the first folder below the root. An address without a scheme has no place
    // there and gives an empty string.
    EXPECT_EQ(tools::shaderFileFor("/r", "common:shaders/x.shd"), "/r/common/shaders/x.shd");
    EXPECT_EQ(tools::shaderFileFor("/r", "noscheme"), "");
}

TEST(PosteffectBundleWriter, BundlesReadBackThroughTheMaterialReader) {
    setMaterialResourceLookup(noResource);
    // The root lies one level above the common directory, because the common: scheme adds that
    // folder name itself.
    const std::string root = test::commonDir() + "/..";
    std::vector<tools::EffectDesc> effects;
    std::string error;
    ASSERT_TRUE(tools::parseBundleText("effect overlay common:shaders/posteffects/overlay.shd\n"
                                       "value u_overlayColor 0.25 0.5 0.75 1\n"
                                       "effect downsample common:shaders/posteffects/downsample.shd\n",
                                       &effects, &error));
    std::string bytes;
    ASSERT_TRUE(tools::writeBundle(effects, root, &bytes, &error)) << error;
    ASSERT_FALSE(bytes.empty());
    // The bundle opens with a single byte, 2 for these two effects, and the materials follow it.
    // The stream therefore starts at the second byte.
    EXPECT_EQ(bytes[0], 2);
    MemoryStream stream(reinterpret_cast<u8*>(bytes.data() + 1), static_cast<u32>(bytes.size() - 1),
                        static_cast<u32>(bytes.size() - 1));
    Material overlay;
    Material downsample;
    // The materials lie back to back with no index, so they have to be read in the order of the
    // description. The empty stream afterwards shows that the writer and the reader agree on each
    // one's length.
    ASSERT_TRUE(overlay.read(stream));
    ASSERT_TRUE(downsample.read(stream));
    EXPECT_FALSE(stream.hasError());
    EXPECT_EQ(stream.bytesLeft(), 0u);
    EXPECT_STREQ(overlay.name().text(), "overlay");
    EXPECT_STREQ(overlay.getPass(0)->shaderUri().text(), "common:shaders/posteffects/overlay.shd");
    MaterialParameter* colour = overlay.getPass(0)->findParameter("u_overlayColor");
    ASSERT_NE(colour, nullptr);
    ASSERT_EQ(colour->getDataSize(), 16u);
    const f32* value = static_cast<const f32*>(colour->getData());
    EXPECT_EQ(std::vector<f32>(value, value + 4), (std::vector<f32>{0.25f, 0.5f, 0.75f, 1.0f}));
    // The downsample effect has no value lines, so its pass carries no parameters.
    EXPECT_EQ(downsample.getPass(0)->parameterCount(), 0u);

    // A uniform the program lacks, too many numbers, a missing program.
    const char* refused[] = {"effect a common:shaders/posteffects/overlay.shd\nvalue u_tint 1\n",
                             "effect a common:shaders/posteffects/overlay.shd\nvalue u_overlayColor 1 2 3 4 5\n",
                             "effect a common:shaders/posteffects/none.shd\n"};
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        // These texts are well formed and must parse; the faults show up when writeBundle compares
        // them with the programs. The uniform u_overlayColor takes four numbers, so five are
        // refused.
        ASSERT_TRUE(tools::parseBundleText(text, &effects, &error));
        EXPECT_FALSE(tools::writeBundle(effects, root, &bytes, &error));
        EXPECT_FALSE(error.empty());
    }
    // A bundle without effects is an error, not an empty file.
    EXPECT_FALSE(tools::writeBundle({}, root, &bytes, &error));
    setMaterialResourceLookup(nullptr);
}

} // namespace
} // namespace kelvo
