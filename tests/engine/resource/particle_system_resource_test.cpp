// Particle system files loaded by the resource manager on a started engine:
// the palette read from a DDS picture through its address, the material
// prepared on the loader thread for a prefetched group and left to its first
// use otherwise, the renderer made, and failures naming the file.
#include "dds/dds_writer.h"
#include "engine/render/material.h"
#include "engine/render/shader.h"
#include "engine/resource/particle_system_resource.h"
#include "engine/scene/particle_palette.h"
#include "engine/scene/particle_renderer.h"
#include "particle_writer.h"
#include "shader_packer.h"
#include "support/engine_gl_fixture.h"
#include "support/log_capture.h"
#include "support/zip_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

class ParticleSystemLoadTest : public test::EngineGlTest {
protected:
    static u32 type() { return ParticleSystemResource::typeRecord()->hash(); }

    static void writeSystem(const char* path, const std::string& text, Material* material = nullptr) {
        tools::ParticleSystemDesc desc;
        std::string error;
        std::vector<u8> bytes;
        ASSERT_TRUE(tools::parseParticleSystem(text, &desc, &error)) << error;
        desc.material = material;
        ASSERT_TRUE(tools::writeParticleSystem(desc, &bytes, &error)) << error;
        ASSERT_TRUE(test::writeFileMakingDirs(path, std::string(bytes.begin(), bytes.end())));
    }

    ResourceHandle load(const char* address, u32 group, u32 state) {
        ResourceHandle handle = m_manager->getResource(Uri(address), type());
        EXPECT_TRUE(handle.isValid());
        m_manager->requestLoad(handle, group);
        EXPECT_TRUE(waitForState(handle, state));
        return handle;
    }
};

TEST_F(ParticleSystemLoadTest, PaletteMaterialAndRenderer) {
    // A 4 x 4 palette: green marks the cells whose x + y is even, red rises along x.
    tools::RgbaPicture picture;
    picture.width = picture.height = 4;
    for (u32 y = 0; y < 4; ++y) {
        for (u32 x = 0; x < 4; ++x) {
            picture.pixels.insert(picture.pixels.end(),
                                  {static_cast<u8>(x * 60), static_cast<u8>((x + y) % 2 == 0 ? 255 : 0), 0, 255});
        }
    }
    tools::DdsHeaderSpec spec;
    std::vector<u8> payload;
    std::vector<u8> dds;
    std::string error;
    ASSERT_TRUE(tools::buildUncompressed({picture}, tools::DdsLayout::Bgra8, 1, false, 0, &spec, &payload, &error));
    ASSERT_TRUE(tools::writeDds(spec, payload, &dds, &error)) << error;
    ASSERT_TRUE(test::writeFileMakingDirs("t/palette.dds", std::string(dds.begin(), dds.end())));

    // A material whose one pass draws with a packed program of the layout.
    ShaderGL_ES2 program;
    ASSERT_TRUE(tools::scanShader("attribute vec4 a_pos;\nattribute vec4 a_size;\nattribute vec4 a_col;\n"
                                  "varying vec4 c;\nvoid main() { c = a_col; gl_Position = a_pos + a_size; }\n",
                                  "precision mediump float;\nvarying vec4 c;\nvoid main() { gl_FragColor = c; }\n",
                                  "t:particles.shd", 0, &program, &error))
        << error;
    ASSERT_TRUE(test::writeFileMakingDirs("t/particles.shd", tools::shaderFileBytes(program)));
    Material material;
    material.setName("sparks");
    material.setPassCount(1);
    material.getPass(0)->setShader(Uri("t:particles.shd"), ResourceHandle());

    writeSystem("t/palette.psys",
                "name Palette\nset emitterShape 6\nset paletteImage t:palette.dds\nset paletteRows 4\n"
                "set paletteColumns 4\nset initialPos1 3 3 1\nset initialNumParticles 16\nset maxParticles 100\n",
                &material);

    // A prefetched group: the material is prepared on the loader thread.
    ResourceHandle grouped = load("t:palette.psys", 1, Resource::stateLoaded);
    auto* system = static_cast<ParticleSystemResource*>(grouped.resource());
    ASSERT_NE(system->palette(), nullptr);
    EXPECT_EQ(system->palette()->pointCount(), 8u);
    EXPECT_TRUE(system->palette()->isSequential());
    EXPECT_EQ(system->palette()->point(1).column, 2u);
    EXPECT_EQ(system->palette()->point(1).value, 120u);
    ASSERT_NE(system->renderer(), nullptr);
    EXPECT_EQ(system->renderer()->capacity(), 100u);
    ASSERT_EQ(system->material().passCount(), 1u);
    EXPECT_NE(system->material().getPass(0)->program(), nullptr);
    EXPECT_STREQ(system->name().text(), "Palette");
    grouped.release();

    // On demand: the program is left to the first use.
    writeSystem("t/plain.psys", "name Plain\nset maxParticles 20000\n", &material);
    ResourceHandle plain = load("t:plain.psys", 0, Resource::stateLoaded);
    system = static_cast<ParticleSystemResource*>(plain.resource());
    EXPECT_EQ(system->material().getPass(0)->program(), nullptr);
    EXPECT_EQ(system->renderer()->capacity(), 16384u);
    EXPECT_EQ(system->palette(), nullptr);
    plain.release();
}

TEST_F(ParticleSystemLoadTest, ACutFileFailsNamingItsPath) {
    writeSystem("t/whole.psys", "name Whole\nfield force F 0 1 0 0\nparticle 0 0 0 1\n");
    const std::string whole = readFile("t/whole.psys");
    ASSERT_TRUE(writeFile("t/cut.psys", whole.substr(0, whole.size() - 40)));
    test::LogCapture log;
    ResourceHandle cut = load("t:cut.psys", 0, Resource::stateFailed);
    EXPECT_EQ(cut.getState(), Resource::stateFailed);
    EXPECT_GE(log.countContaining("t/cut.psys"), 1u);
    cut.release();
}

} // namespace
} // namespace kelvo
