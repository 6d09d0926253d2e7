// The ParticleEmitter table, played as a small story: the emitter's fields,
// its material with and without a system, destruction, and the particle
// switch, which stops every emitter of every scene from drawing.

#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "engine/filesystem/uri.h"
#include "engine/lua/lapi/lapirenderview.h"
#include "engine/render/camera.h"
#include "engine/render/material.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_view.h"
#include "engine/render/shader.h"
#include "engine/scene/sg_camera.h"
#include "engine/scene/sg_particle_emitter.h"
#include "lapi_script.h"
#include "particle_writer.h"
#include "shader_packer.h"
#include "support/binding_content.h"
#include "support/binding_story.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

using Texts = std::vector<std::string>;

// Positions in clip space under identity matrices; each particle's corner
// offsets are added there. Every other input of the particle layout takes
// part through a step that is always 1, so the layout is the renderer's full
// one.
const char* const kVertex =
    "attribute vec4 a_pos;\nattribute vec4 a_size;\nattribute vec4 a_col;\nattribute vec4 a_frame;\n"
    "attribute float a_colorLife;\nattribute float a_rotLife;\n"
    "uniform mat4 u_projMatrix;\nuniform mat4 u_worldViewMatrix;\n"
    "uniform vec4 u_color; // material\n"
    "varying vec4 v_color;\n"
    "void main() {\n"
    "  float all = a_pos.w + a_size.z + a_size.w + a_frame.x + a_colorLife + a_rotLife;\n"
    "  v_color = a_col * u_color * step(-1.0e30, all);\n"
    "  gl_Position = u_projMatrix * u_worldViewMatrix * vec4(a_pos.xyz, 1.0) + vec4(a_size.xy, 0.0, 0.0);\n"
    "}\n";
const char* const kFragment =
    "precision mediump float;\nvarying vec4 v_color;\nvoid main() { gl_FragColor = v_color; }\n";

const char* const kPuffs = R"(header
name Puffs
settings 749
set emitRate 0
set initialNumParticles 20
set maxParticles 40
set lifeSpan 100 100
set emitterShape 0
set shapeMode 0
set initialPos0 -0.1 -0.1 -0.1
set initialPos1 0.1 0.1 0.1
set initialSpeed 0 0
set initialSize0 0.5 0.5
set initialSize1 0.5 0.5
set initialColor0 1 0 0 1
set initialColor1 1 0 0 1
)";

class ParticleEmitterBindingTest : public test::BindingStoryTest {
protected:
    void play() {
        ShaderGL_ES2 program;
        std::string error;
        ASSERT_TRUE(tools::scanShader(kVertex, kFragment, "story:shaders/puff.shd", 0, &program, &error)) << error;
        ASSERT_TRUE(test::writeStoryFile(story().dir(), "shaders/puff.shd", tools::shaderFileBytes(program)));
        // The system's material draws with it, unculled and without depth.
        Material material;
        material.setName("Puffs");
        material.setPassCount(1);
        material.getPass(0)->setShader(Uri("story:shaders/puff.shd"), ResourceHandle());
        material.getPass(0)->renderState.cullingEnable = 0;
        material.getPass(0)->renderState.depthEnable = 0;
        tools::ParticleSystemDesc desc;
        ASSERT_TRUE(tools::parseParticleSystem(kPuffs, &desc, &error)) << error;
        desc.material = &material;
        std::vector<u8> bytes;
        ASSERT_TRUE(tools::writeParticleSystem(desc, &bytes, &error)) << error;
        ASSERT_TRUE(test::writeStoryFile(story().dir(), "fx/puffs", std::string(bytes.begin(), bytes.end())));
        ASSERT_TRUE(story().play(test::lapiScript("particle_emitter.lua")));
        GlobalTime* time = getGlobalTime();
        ASSERT_NE(time, nullptr);
        time->mainTimer()->setExternal(time->mainTimer()->lastTime(), 100000);
        m_puffs = test::globalObject<SGParticleEmitter>(story().L(), "puffs");
        ASSERT_NE(m_puffs, nullptr);
        ASSERT_NE(m_puffs->system(), nullptr);
    }
    Texts call(const std::string& function) {
        test::LuaRun r = story().run("return " + function + "()");
        EXPECT_TRUE(r.ok) << function << ": " << r.error;
        return r.values;
    }

    SGParticleEmitter* m_puffs = nullptr;
};

TEST_F(ParticleEmitterBindingTest, FieldsMaterialsAndDestruction) {
    play();
    EXPECT_EQ(call("fields"), (Texts{"0", "5", "1", "1", "1", "1", "true", "0.5", "1", "1", "1", "2", "true",
                                     "true", "Material", "false", "10"}));
    EXPECT_FLOAT_EQ(m_puffs->getColor()[0], 1.0f);
    lua_State* L = story().L();
    ASSERT_EQ(luaL_dostring(L, "material = puffs:getMaterial()"), 0);
    EXPECT_EQ(test::globalObject<Material>(L, "material"), m_puffs->getMaterial());
    EXPECT_EQ(call("destroyed"), (Texts{"0", "0", "0"}));
    // The setters read their values before anything else.
    EXPECT_NE(story().eval("puffs:setColor(5)").find("error:"), std::string::npos);
    EXPECT_NE(story().eval("puffs:setEmitRate()").find("error:"), std::string::npos);
    EXPECT_FLOAT_EQ(m_puffs->getEmitRate(), 5.0f);
    EXPECT_EQ(call("switch"), (Texts{"true", "false", "true", "false", "true", "false"}));
}

// The switch decides in each emitter's render pass whether it draws; both
// scenes render through the story's view either way.
TEST_F(ParticleEmitterBindingTest, TheSwitchStopsEveryEmitterOfEveryScene) {
    play();
    RenderManager* render = findRenderManager();
    ASSERT_NE(render, nullptr);
    RenderView* view = render->createView(String("particles"));
    ASSERT_NE(view, nullptr);
    view->setSize(64, 64);
    test::setGlobalObject(story().L(), "view", view, LApiRenderView::typeRecord());
    SGCamera* camera = test::globalObject<SGCamera>(story().L(), "cam");
    ASSERT_NE(camera, nullptr);
    const Matrix4 identity;
    view->setCamera(&camera->camera());
    camera->camera().setProjectionMatrix(&identity);
    ASSERT_TRUE(story().run("scene:update() other:update()").ok);
    SGParticleEmitter* otherPuffs = test::globalObject<SGParticleEmitter>(story().L(), "otherPuffs");
    ASSERT_NE(otherPuffs, nullptr);
    ASSERT_EQ(m_puffs->getParticles().count(), 20u);
    ASSERT_EQ(otherPuffs->getParticles().count(), 20u);

    auto draws = [&](SGParticleEmitter* emitter) {
        ParticleRenderRequest request;
        return emitter->prepareRender(view, &request);
    };
    auto renderBoth = [&] {
        const test::LuaRun r = story().run("scene:render(view, cam) other:render(view, cam)");
        EXPECT_TRUE(r.ok) << r.error;
    };
    EXPECT_TRUE(draws(m_puffs));
    EXPECT_TRUE(draws(otherPuffs));
    renderBoth();
    ASSERT_TRUE(story().run("puffs:setParticleEnable(false) scene:update() other:update()").ok);
    EXPECT_FALSE(draws(m_puffs));
    EXPECT_FALSE(draws(otherPuffs)) << "an emitter of another scene too";
    renderBoth();
    ASSERT_TRUE(story().run("ParticleEmitter.setParticleEnable(true)").ok);
    EXPECT_TRUE(draws(m_puffs));
    EXPECT_TRUE(draws(otherPuffs));
    view->setCamera(nullptr);
    EXPECT_TRUE(test::PlayerHarness::fatalCalls().empty());
}

} // namespace
} // namespace kelvo
