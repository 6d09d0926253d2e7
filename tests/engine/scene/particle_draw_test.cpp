// Particles drawn on Mesa through the system's renderer and a material whose
// program reads every attribute and uniform of the particle layout.
#include "engine/core/service.h"
#include "engine/filesystem/stream.h"
#include "engine/render/camera.h"
#include "engine/render/material.h"
#include "engine/render/render_device.h"
#include "engine/render/render_view.h"
#include "engine/render/shader.h"
#include "engine/resource/particle_system_resource.h"
#include "engine/scene/enable_manager.h"
#include "engine/scene/particle_renderer.h"
#include "engine/scene/sg_particle_emitter.h"
#include "particle_writer.h"
#include "shader_packer.h"
#include "support/render_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// Positions are clip coordinates (identity view and projection); the quad's
// corner offsets are added in clip space. Every other input takes part
// through a step that is always 1, so no compiler drops it.
const char* kVertex =
    "attribute vec4 a_pos;\nattribute vec4 a_size;\nattribute vec4 a_col;\nattribute vec4 a_frame;\n"
    "attribute float a_colorLife;\nattribute float a_rotLife;\n"
    "uniform mat4 u_projMatrix;\nuniform mat4 u_worldViewMatrix;\n"
    "uniform float u_numFrames; // material\nuniform vec2 u_textureSize; // material\n"
    "uniform vec2 u_frameSize; // material\nuniform float u_frameStride; // material\n"
    "uniform vec2 u_frameRatio; // material\nuniform vec2 u_frameScale; // material\n"
    "uniform vec4 u_particleSizeScaleX; // material\nuniform vec4 u_particleSizeScaleY; // material\n"
    "uniform vec4 u_particleRotation; // material\nuniform vec4 u_particleColors[4]; // material\n"
    "uniform vec4 u_color; // material\nuniform float u_curvature; // material\n"
    "uniform vec3 u_emissive; // material\n"
    "varying vec4 v_color;\n"
    "void main() {\n"
    "  float all = a_pos.w + a_size.z + a_size.w + a_frame.x + a_colorLife + a_rotLife + u_numFrames\n"
    "    + u_textureSize.x + u_frameSize.x + u_frameStride + u_frameRatio.x + u_frameScale.x\n"
    "    + u_particleSizeScaleX.x + u_particleSizeScaleY.x + u_particleRotation.x + u_particleColors[3].w\n"
    "    + u_curvature + u_emissive.x;\n"
    "  v_color = a_col * u_color * step(-1.0e30, all);\n"
    "  gl_Position = u_projMatrix * u_worldViewMatrix * vec4(a_pos.xyz, 1.0) + vec4(a_size.xy, 0.0, 0.0);\n"
    "}\n";
// The colour passes through untouched, and the four corners of a quad share one particle's colour,
// so a pixel inside a quad reads back as the particle's colour times u_color.
const char* kFragment = "precision mediump float;\nvarying vec4 v_color;\nvoid main() { gl_FragColor = v_color; }\n";

class ParticleDrawTest : public test::RenderDeviceTest {
protected:
    // The base fixture comes first because the shaders and the renderer made later need its GL
    // device. The particle switch has to be on before anything is drawn: drawParticles is expected
    // to draw nothing while it is off.
    void SetUp() override {
        test::RenderDeviceTest::SetUp();
        ServiceRegistry::init();
        getEnableManager()->setEnabled(EnableManager::kParticles, true);
    }
    // Reverse of SetUp: the services go while the render device still exists.
    void TearDown() override {
        ServiceRegistry::destroyAll();
        test::RenderDeviceTest::TearDown();
    }

    // Takes the text through the whole file path: parsed into a description, written to bytes,
    // then read back by the resource. createRenderer() is a step of its own after the read. The
    // checks are EXPECT because ASSERT can't be used in a function that returns a value.
    std::unique_ptr<ParticleSystemResource> system(const char* text) {
        tools::ParticleSystemDesc desc;
        std::string error;
        std::vector<u8> bytes;
        EXPECT_TRUE(tools::parseParticleSystem(text, &desc, &error)) << error;
        EXPECT_TRUE(tools::writeParticleSystem(desc, &bytes, &error)) << error;
        std::unique_ptr<ParticleSystemResource> s(new ParticleSystemResource());
        MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
        EXPECT_TRUE(s->read(stream));
        s->createRenderer();
        return s;
    }

    // scanShader fills the program object from the two sources, and compile() then needs the GL
    // context of the base fixture. The caller owns the result and must keep it alive for as long
    // as a material pass points at it.
    std::unique_ptr<ShaderGL_ES2> program() {
        std::unique_ptr<ShaderGL_ES2> p(new ShaderGL_ES2());
        std::string error;
        EXPECT_TRUE(tools::scanShader(kVertex, kFragment, "test:particles.shd", 0, p.get(), &error)) << error;
        EXPECT_TRUE(p->compile()) << p->getErrorText().text();
        return p;
    }
};

TEST_F(ParticleDrawTest, ParticlesShowTheirColourWhereTheyStand) {
    std::unique_ptr<ParticleSystemResource> s = system("set maxParticles 20000\n");
    std::unique_ptr<ShaderGL_ES2> p = program();
    Material& material = s->material();
    material.setPassCount(1);
    MaterialPass* pass = material.getPass(0);
    pass->setProgram(p.get(), false);
    // With culling and depth testing off, neither the winding of the quads nor the content of the
    // depth buffer decides whether they show.
    pass->renderState.cullingEnable = 0;
    pass->renderState.depthEnable = 0;

    SGParticleEmitter* emitter = new SGParticleEmitter();
    emitter->addRef();
    emitter->bind(s.get());
    emitter->setColor(0.5f, 1.0f, 1.0f, 1.0f);
    Array<Particle>& particles = emitter->getParticles();
    ASSERT_TRUE(particles.resize(2));
    for (u32 i = 0; i < 2; ++i) {
        Particle& q = particles[i];
        // Clip coordinate -0.5 falls on pixel (-0.5 + 1) / 2 * 64 = 16, and 0.5 on pixel 48, which
        // are the two places sampled below.
        q.position[0] = q.position[1] = i == 0 ? -0.5f : 0.5f;
        // Half of 0.25 to each side is 0.125 in clip space, or 4 pixels of 64, so the quads cover
        // about 12 to 20 and 44 to 52.
        q.size[0] = q.size[1] = 0.25f;
        q.lifespan = 10.0f;
        q.color[i] = 255; // red, then green
        q.color[3] = 255;
    }
    Camera camera;
    const Matrix4 identity;
    camera.setProjectionMatrix(&identity);
    camera.setViewMatrix(&identity);
    camera.update();

    m_device->bindDefaultFramebuffer();
    m_device->setViewport(RenderRect{0, 0, 64, 64}, true);
    m_device->setClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    m_device->clear(1);
    RenderView view;
    view.setCamera(&camera);
    SGParticleEmitter::executeDrawCommand(emitter, &view); // as the queue's particle command runs it
    ParticleRenderer* renderer = s->renderer();
    ASSERT_NE(renderer, nullptr);
    EXPECT_EQ(renderer->lastBatchCount(), 1u);
    EXPECT_GE(renderer->attributeLocation(3), 0) << "a_frame";
    // GL reports location -1 for a uniform the linked program doesn't use, so each one must count
    // in the vertex shader's sum to pass here.
    for (u32 u = 0; u < ParticleRenderer::kUniformCount; ++u) {
        EXPECT_GE(renderer->uniformLocation(u), 0) << u;
    }
    const std::vector<unsigned char> pixels = test::readPixels(0, 0, 64, 64);
    // Four bytes a pixel and 64 pixels a row. Row 0 is the bottom one, as the particle at (-0.5,
    // -0.5) is looked for at (16, 16).
    auto at = [&](int x, int y) { return &pixels[static_cast<size_t>((y * 64 + x) * 4)]; };
    // Red 255 times the emitter's 0.5 is 127.5, and the tolerance of 2 takes either rounding.
    // Green is multiplied by 1 and stays exactly 255.
    EXPECT_NEAR(at(16, 16)[0], 128, 2);
    EXPECT_EQ(at(16, 16)[1], 0);
    EXPECT_EQ(at(48, 48)[0], 0);
    EXPECT_EQ(at(48, 48)[1], 255);
    // The middle and the upper left corner lie outside both quads and must keep the black clear
    // colour.
    EXPECT_EQ(at(32, 32)[0], 0);
    EXPECT_EQ(at(2, 60)[1], 0);

    // 20000 particles in two batches, the second from the other buffer.
    ASSERT_TRUE(particles.resize(20000));
    emitter->drawParticles(camera);
    // A batch holds at most 16384 particles, so 20000 split into 16384 and 3616.
    ASSERT_EQ(renderer->lastBatchCount(), 2u);
    EXPECT_NE(renderer->lastBatchBuffer(0), renderer->lastBatchBuffer(1));
    EXPECT_EQ(renderer->capacity(), 16384u);

    // The particle switch off: nothing drawn.
    getEnableManager()->setEnabled(EnableManager::kParticles, false);
    emitter->drawParticles(camera);
    EXPECT_EQ(renderer->lastBatchCount(), 2u);
    getEnableManager()->setEnabled(EnableManager::kParticles, true);

    emitter->release();
    // p is declared after s and so destroyed before it. Without this line the material in s would
    // still point at a destroyed program.
    pass->setProgram(nullptr, false);
    // unload() takes the renderer with it, so the local renderer pointer must not be used from
    // here on.
    s->unload();
    EXPECT_EQ(s->renderer(), nullptr);
}

} // namespace
} // namespace kelvo
