// The particle-system writer's text form with a material of its own: the
// engine's reader finds the program address and the values.
#include "particle_writer.h"

#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/core/service.h"
#include "engine/filesystem/stream.h"
#include "engine/render/material.h"
#include "engine/render/material_parameter.h"
#include "engine/resource/particle_system_resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kelvo {
namespace {

// Stands in for the resource system: an empty handle is enough, as the test compares addresses and
// values but draws nothing.
ResourceHandle noResource(const Uri&, u32) { return ResourceHandle(); }

TEST(ParticleText, AMaterialLineGivesTheSystemItsProgramAndValues) {
    // The lookup has to be in place before the system is read, since its material names a shader
    // address.
    setMaterialResourceLookup(noResource);
    tools::ParticleSystemDesc desc;
    std::string error;
    ASSERT_TRUE(tools::parseParticleSystem("material story:shaders/particle.shd\nvalue u_color 1 0.9 0.2 1\n"
                                           "name Sparks\nset emitRate 5\n",
                                           &desc, &error))
        << error;
    std::vector<u8> bytes;
    ASSERT_TRUE(tools::writeParticleSystem(desc, &bytes, &error)) << error;
    {
        // The inner block destroys the system and its material before the services are torn down
        // at the end of the test.
        ParticleSystemResource system;
        MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
        ASSERT_TRUE(system.read(stream));
        Material& material = system.material();
        // The material takes its name from the system's name line; the material line gives just
        // the program address.
        EXPECT_STREQ(material.name().text(), "Sparks");
        ASSERT_EQ(material.passCount(), 1u);
        EXPECT_STREQ(material.getPass(0)->shaderUri().text(), "story:shaders/particle.shd");
        MaterialParameter* color = material.getPass(0)->findParameterByHash(fnv1aHash("u_color"));
        ASSERT_NE(color, nullptr);
        ASSERT_EQ(color->getDataSize(), 16u);
        f32 rgba[4];
        std::memcpy(rgba, color->getData(), 16);
        // Four floats fill the 16 bytes unrounded, so 0.9 from the text equals the literal 0.9f
        // exactly.
        EXPECT_EQ(rgba[1], 0.9f);
    }

    // An address is missing, a value comes before any material, and a value has no numbers. The
    // second string is the line the message must name, counted from 1.
    const char* bad[][2] = {
        {"material\n", "line 1"},
        {"value u_color 1\n", "line 1"},
        {"material story:a.shd\nvalue u_color\n", "line 2"},
    };
    for (const auto& c : bad) {
        // A fresh description for each text keeps a material from an earlier case from making a
        // later one valid.
        tools::ParticleSystemDesc other;
        EXPECT_FALSE(tools::parseParticleSystem(c[0], &other, &error)) << c[0];
        EXPECT_NE(error.find(c[1]), std::string::npos) << error;
    }
    setMaterialResourceLookup(nullptr);
    ServiceRegistry::init();
    destroyServices();
}

} // namespace
} // namespace kelvo
