// The ParticleEmitter table, played as a small story: the emitter's fields,
// its material with and without a system, destruction, and the particle
// switch, which stops every emitter of every scene from drawing.

#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "engine/filesystem/uri.h"
#include "engine/lua/lapi/lapirenderview.h"
#include "engine/render/camera.h"
#include "engine/render/material.h"
#include "engine/render/pixel_format.h"
#include "engine/render/render_device.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_target.h"
#include "engine/render/render_view.h"
#include "engine/render/shader.h"
#include "engine/scene/sg_camera.h"
#include "engine/scene/sg_particle_emitter.h"
#include "script_objects.h"
#include "particle_writer.h"
#include "shader_packer.h"
#include "support/binding_content.h"
#include "support/binding_story.h"
#include "support/render_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

using Texts = std::vector<std::string>;

// The engine's matrices multiply row vectors in its shaders; each particle's
// corner offsets are added in clip space. Every other input of the particle
// layout takes part through a step that is always 1, so the layout is the
// renderer's full one.
const char* const kVertex =
    "attribute vec4 a_pos;\nattribute vec4 a_size;\nattribute vec4 a_col;\nattribute vec4 a_frame;\n"
    "attribute float a_colorLife;\nattribute float a_rotLife;\n"
    "uniform mat4 u_projMatrix;\nuniform mat4 u_worldViewMatrix;\n"
    "uniform vec4 u_color; // material\n"
    "varying vec4 v_color;\n"
    "void main() {\n"
    "  float all = a_pos.w + a_size.z + a_size.w + a_frame.x + a_colorLife + a_rotLife;\n"
    "  v_color = a_col * u_color * step(-1.0e30, all);\n"
    "  gl_Position = vec4(a_pos.xyz, 1.0) * u_worldViewMatrix * u_projMatrix + vec4(a_size.xy, 0.0, 0.0);\n"
    "}\n";
// Passes the colour on untouched, so a covered pixel has exactly the particle's colour times the
// material's.
const char* const kFragment =
    "precision mediump float;\nvarying vec4 v_color;\nvoid main() { gl_FragColor = v_color; }\n";

// An emit rate of 0 with 20 particles at the start, no speed and a life span of 100 gives a cloud
// that stays at 20 and does not drift. Each particle is opaque red and starts within 0.1 of the
// emitter on each axis, so the middle of the picture has a known colour.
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
set initialSize0 3 3
set initialSize1 3 3
set initialColor0 1 0 0 1
set initialColor1 1 0 0 1
)";

// Each test calls play() itself before anything else; m_puffs is null until then.
class ParticleEmitterBindingTest : public test::BindingStoryTest {
protected:
    // The shader goes to disk first, then the particle system whose material names it, and last
    // the story that uses both. The order matters because playing the story already loads the
    // system, as the check at the end shows.
    void play() {
        ShaderGL_ES2 program;
        std::string error;
        ASSERT_TRUE(tools::scanShader(kVertex, kFragment, "story:shaders/puff.shd", 0, &program, &error)) << error;
        ASSERT_TRUE(test::writeStoryFile(story().dir(), "shaders/puff.shd", tools::shaderFileBytes(program)));
        // The system's material draws with it, unculled and without depth.
        Material material;
        material.setName("Puffs");
        material.setPassCount(1);
        // The shader is given by address with an empty handle, so the written file refers to it by
        // name.
        material.getPass(0)->setShader(Uri("story:shaders/puff.shd"), ResourceHandle());
        material.getPass(0)->renderState.cullingEnable = 0;
        material.getPass(0)->renderState.depthEnable = 0;
        tools::ParticleSystemDesc desc;
        ASSERT_TRUE(tools::parseParticleSystem(kPuffs, &desc, &error)) << error;
        // desc borrows the local material, which therefore has to live until writeParticleSystem
        // has turned it into bytes.
        desc.material = &material;
        std::vector<u8> bytes;
        ASSERT_TRUE(tools::writeParticleSystem(desc, &bytes, &error)) << error;
        ASSERT_TRUE(test::writeStoryFile(story().dir(), "fx/puffs", std::string(bytes.begin(), bytes.end())));
        ASSERT_TRUE(story().play(test::readFixture(__FILE__, "particle_emitter.lua")));
        GlobalTime* time = getGlobalTime();
        ASSERT_NE(time, nullptr);
        time->mainTimer()->setExternal(time->mainTimer()->lastTime(), 100000);
        m_puffs = test::globalObject<SGParticleEmitter>(story().L(), "puffs");
        ASSERT_NE(m_puffs, nullptr);
        ASSERT_NE(m_puffs->system(), nullptr);
    }
    // Calls a global function of the script without arguments and gives its results as text. A
    // failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
    // value.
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
    // The script's object and the emitter's getter must lead to one and the same Material, not to
    // a copy.
    EXPECT_EQ(test::globalObject<Material>(L, "material"), m_puffs->getMaterial());
    EXPECT_EQ(call("destroyed"), (Texts{"0", "0", "0"}));
    // The setters read their values before anything else.
    EXPECT_NE(story().eval("puffs:setColor(5)").find("error:"), std::string::npos);
    EXPECT_NE(story().eval("puffs:setEmitRate()").find("error:"), std::string::npos);
    // The call without an argument was refused, so the rate of 5 is still there.
    EXPECT_FLOAT_EQ(m_puffs->getEmitRate(), 5.0f);
    EXPECT_EQ(call("switch"), (Texts{"true", "false", "true", "false", "true", "false"}));
}

// Particles of a known colour show in a view the test hands in; once the
// switch is off, the next frame of either scene shows only the clear colour.
TEST_F(ParticleEmitterBindingTest, TheSwitchStopsEveryEmitterOfEveryScene) {
    play();
    RenderManager* render = findRenderManager();
    ASSERT_NE(render, nullptr);
    RenderView* view = render->createView(String("particles"));
    RenderTarget* target = render->device()->createRenderTarget(64, 64, false, 1);
    target->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1);
    view->setRenderTarget(-1, target);
    view->resize(64, 64);
    // The bytes run red, green, blue, alpha from the top: 00, 00, FF, FF is opaque blue, the same
    // colour as clear below.
    const u32 blue = 0x0000FFFFu;
    view->setClearColor(&blue);
    view->setClearBits(1);
    test::setGlobalObject(story().L(), "view", view, LApiRenderView::typeRecord());
    // Each scene's camera 3 in front of its emitter, at 90 degrees.
    const FieldOfView fov = FieldOfView::fromAngleAndAspect(1.5707963f, 1.0f);
    for (const char* name : {"cam", "otherCam"}) {
        SGCamera* camera = test::globalObject<SGCamera>(story().L(), name);
        ASSERT_NE(camera, nullptr);
        camera->setLocalPosition(Vector3{0.0f, 0.0f, 3.0f});
        camera->camera().setPerspective(&fov, 0.1f, 100.0f);
    }
    // Both scenes need an update before the first picture, since the particles are counted and
    // drawn right after it.
    ASSERT_TRUE(story().run("scene:update() other:update()").ok);
    ASSERT_EQ(m_puffs->getParticles().count(), 20u);

    // Renders one scene through its own camera and reads the middle pixel. The single view serves
    // both scenes, so the camera is set on every call.
    auto centre = [&](const char* sceneName, const char* cameraName) {
        view->setCamera(&test::globalObject<SGCamera>(story().L(), cameraName)->camera());
        const test::LuaRun r = story().run(std::string(sceneName) + ":render(view, " + cameraName + ")");
        EXPECT_TRUE(r.ok) << r.error;
        target->bind();
        std::vector<unsigned char> p = test::readPixels(32, 32, 1, 1);
        // The target was bound just for reading; going back to the default framebuffer keeps it
        // from staying bound for whatever comes next.
        render->device()->bindDefaultFramebuffer();
        return p;
    };
    const std::vector<unsigned char> red{255, 0, 0, 255};
    const std::vector<unsigned char> clear{0, 0, 255, 255};
    EXPECT_EQ(centre("scene", "cam"), red) << "the particles show";
    EXPECT_EQ(centre("other", "otherCam"), red);
    // The call goes through one emitter of one scene, yet it has to silence the other scene as
    // well.
    ASSERT_TRUE(story().run("puffs:setParticleEnable(false) scene:update() other:update()").ok);
    EXPECT_EQ(centre("scene", "cam"), clear) << "the next frame shows only the clear colour";
    EXPECT_EQ(centre("other", "otherCam"), clear) << "an emitter of another scene too";
    // Called on the table without an emitter, which shows that the switch belongs to no single
    // object. No update follows, so the particles seen next were kept while the switch was off.
    ASSERT_TRUE(story().run("ParticleEmitter.setParticleEnable(true)").ok);
    EXPECT_EQ(centre("scene", "cam"), red);
    // The view holds a pointer to a camera of the story, so it lets go of it before the story is
    // torn down.
    view->setCamera(nullptr);
    EXPECT_TRUE(test::PlayerHarness::fatalCalls().empty());
}

} // namespace
} // namespace kelvo
