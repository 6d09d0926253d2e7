// The render, material and flipbook script tables played by the real player:
// a story whose graph draws "mainview", then chunks run in its Lua state.
// Content (shaders, a flipbook, a model) is written into the story by the
// tools' writers.

#include "engine/animation/flipbook_sampler.h"
#include "engine/animation/texture_animation_manager.h"
#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/lua/application_base.h"
#include "engine/lua/lapi/lapiactor.h"
#include "engine/lua/lapi/lapimaterial.h"
#include "engine/lua/lapi/lapirendergraph.h"
#include "engine/lua/lapi/lapirenderview.h"
#include "engine/lua/lapi/lapiscene.h"
#include "engine/lua/lua_binding.h"
#include "engine/lua/lua_class.h"
#include "engine/render/material.h"
#include "engine/render/pixel_format.h"
#include "engine/render/post_effect.h"
#include "engine/render/render_device.h"
#include "engine/render/render_graph.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_target.h"
#include "engine/render/render_view.h"
#include "engine/render/shader.h"
#include "engine/resource/model_resource.h"
#include "engine/resource/resource_manager.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_model_instance.h"
#include "engine/scene/sg_render_graph.h"
#include "flipbook/flipbook_writer.h"
#include "model_writer.h"
#include "shader_packer.h"
#include "support/binding_content.h"
#include "support/player_harness.h"
#include "support/render_fixture.h"
#include "support/shader_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// Takes positions as clip coordinates without a matrix and maps -1 to 1 onto texture coordinates 0
// to 1: x = -1 gives 0, and x = 1 gives 1.
const char* const kFxVertex = "attribute vec3 a_position;\nvarying vec2 v_texcoord;\n"
                              "void main() { v_texcoord = a_position.xy * 0.5 + 0.5;\n"
                              "  gl_Position = vec4(a_position.xy, 0.0, 1.0); }\n";
// Inverts its input; the other uniforms are read so none is optimised away.
const char* const kFxFragment = "precision mediump float;\nuniform sampler2D u_texture0;\n"
                                "uniform vec4 u_tint;\nuniform float u_f;\nuniform int u_i;\n"
                                "uniform vec3 u_v3;\nuniform vec2 u_v2;\nuniform mat4 u_m;\n"
                                "varying vec2 v_texcoord;\n"
                                "void main() { vec4 k = u_tint + vec4(u_f + float(u_i) + u_v3.x + u_v2.x) + u_m[0];\n"
                                "  gl_FragColor = vec4(1.0) - texture2D(u_texture0, v_texcoord) + 0.0 * k; }\n";

// Shows its flipbook texture through the sampler's placement.
const char* const kFlipVertex = "attribute vec3 a_position;\nuniform mat4 u_worldViewProjMatrix;\n"
                                "varying vec2 v_uv;\nvoid main() { v_uv = a_position.xy + 0.5;\n"
                                "  gl_Position = u_worldViewProjMatrix * vec4(a_position, 1.0); }\n";
// Texture_ST scales by xy and then shifts by zw. Both uniform names must match the parameters that
// writeContent adds to the model's material, because the sampler looks them up there.
const char* const kFlipFragment = "precision mediump float;\nuniform vec4 Texture_ST;\nuniform sampler2D FlipbookTex;\n"
                                  "varying vec2 v_uv;\n"
                                  "void main() { gl_FragColor = texture2D(FlipbookTex, v_uv * Texture_ST.xy + Texture_ST.zw); }\n";

// Finds the scripts folder next to this source by cutting __FILE__ at its last slash, so the
// source tree must still be at the path it was compiled from when the tests run.
std::string scriptText(const char* name) {
    std::string dir = __FILE__;
    dir = dir.substr(0, dir.rfind('/'));
    return test::fileBytes(dir + "/scripts/" + name);
}

// Brings up a player for each test but does not start the story: a test calls play() first, and
// the members and helpers that need the Lua state or the main view work from then on.
class RenderBindingsTest : public test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        m_harness.setUp();
    }
    void TearDown() override {
        // A compiled program belongs to the graphics context, so it goes before the harness takes
        // the player down.
        m_program.reset();
        m_harness.tearDown();
        TempDirTest::TearDown();
    }

    // Plays the story with the content written under "story:".
    void play() {
        // Lays out the package in the temporary directory. The real content folder is
        // tempDir()/story, and the package reaches it through a link, so files that a test writes
        // there after play() can still be loaded as "story:" addresses.
        const std::string dir = test::PlayerHarness::writeStory(tempDir() + "/mystory", scriptText("render_story.lua"));
        ASSERT_EQ(symlink(test::commonDir().c_str(), (dir + "/common").c_str()), 0);
        ASSERT_EQ(symlink(test::commonDir().c_str(), (tempDir() + "/common").c_str()), 0);
        const std::string story = tempDir() + "/story";
        ASSERT_EQ(mkdir(story.c_str(), 0755), 0);
        ASSERT_EQ(symlink(story.c_str(), (dir + "/story").c_str()), 0);
        // Content is written before the player is prepared, so the story can already load it when
        // it starts.
        writeContent(story);
        // The 64 x 64 resolution is what makes (32, 32) the middle of the picture in the
        // projection test.
        ASSERT_EQ(m_harness.prepareAndWait("-package " + dir + " -res 64 64"), kPlayerReady);
        ASSERT_TRUE(m_harness.command(kCommandPlay));
        m_render = findRenderManager();
        ASSERT_NE(m_render, nullptr);
        // The view is made by the story's graph, so it can be looked up once the play command has
        // run.
        m_view = m_render->findView("mainview");
        ASSERT_NE(m_view, nullptr);
    }

    void writeContent(const std::string& story) {
        ASSERT_EQ(mkdir((story + "/shaders").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((story + "/fx").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((story + "/models").c_str(), 0755), 0);
        ShaderGL_ES2 program;
        std::string error;
        ASSERT_TRUE(tools::scanShader(kFxVertex, kFxFragment, "story:shaders/invert.shd", 0, &program, &error)) << error;
        ASSERT_TRUE(writeFile((story + "/shaders/invert.shd").c_str(), tools::shaderFileBytes(program)));
        // Three 4 x 4 frames of red, green and blue at 12 frames a second.
        tools::FlipbookImageSpec image;
        image.width = 4;
        image.height = 4;
        // Pure colours, one for each frame, so that the frames can be told apart.
        const u8 colours[3][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
        for (const auto& c : colours) {
            tools::FlipbookFrame frame;
            frame.pixels = tools::flipbookSolidPicture(4, 4, 28, c);
            image.frames.push_back(frame);
        }
        // The writer signals failure with an empty result and puts the reason in error.
        const std::string imageBytes = tools::writeFlipbookImage(image, &error);
        ASSERT_FALSE(imageBytes.empty()) << error;
        ASSERT_TRUE(writeFile((story + "/fx/three.kfi").c_str(), imageBytes));
        // The flipbook holds no pixels: it names the image by address and lists which of its
        // frames to show, here three in their stored order, which is the 3 that getNumFrames later
        // returns.
        tools::FlipbookSpec flipbook;
        flipbook.imageUri = "story:fx/three.kfi";
        flipbook.frames = {0, 1, 2};
        ASSERT_TRUE(writeFile((story + "/fx/three.kfb").c_str(), tools::writeFlipbook(flipbook)));
        auto cube = tools::makeCube(0.5f, true);
        ASSERT_TRUE(tools::writeFile(story + "/models/cube.kmd", tools::writeModel(*cube, kModelVersionFirst)));
        // A cube whose material carries a flipbook sampler's parameters.
        ShaderGL_ES2 flipProgram;
        ASSERT_TRUE(tools::scanShader(kFlipVertex, kFlipFragment, "story:shaders/flip.shd", 0, &flipProgram, &error))
            << error;
        ASSERT_TRUE(writeFile((story + "/shaders/flip.shd").c_str(), tools::shaderFileBytes(flipProgram)));
        auto flipCube = tools::makeCube(0.25f, true);
        MaterialPass* pass = flipCube->materials[0]->getPass(0);
        pass->setShader(Uri("story:shaders/flip.shd"), ResourceHandle());
        // The pass borrows the local program while the model is written; it is taken off again
        // below.
        pass->setProgram(&flipProgram, false);
        ASSERT_NE(pass->addParameter(MaterialParameter::typeValue, "Texture_ST", "Texture_ST"), nullptr);
        ASSERT_NE(pass->addParameter(MaterialParameter::typeTexture, "FlipbookTex", "FlipbookTex"), nullptr);
        // The result is kept in a variable so that the borrowed program is off the pass before the
        // ASSERT below has a chance to return.
        const bool written =
            tools::writeFile(story + "/models/flip.kmd", tools::writeModel(*flipCube, kModelVersionFirst));
        pass->setProgram(nullptr, false);
        ASSERT_TRUE(written);
    }

    // Runs a chunk in the player's Lua state and returns its error text, or an empty string on
    // success, so a test compares with "" or searches the message. The chunk should not return
    // values: luaL_dostring would leave them on the stack and nothing here pops them.
    std::string run(const std::string& chunk) {
        lua_State* L = test::PlayerHarness::luaState();
        if (luaL_dostring(L, chunk.c_str()) != 0) {
            // An error value need not be a string; lua_tostring then gives null, which std::string
            // must not be built from.
            std::string error = lua_tostring(L, -1) != nullptr ? lua_tostring(L, -1) : "?";
            lua_pop(L, 1);
            return error;
        }
        return "";
    }

    // The value of a Lua expression as text ("nil" for nil).
    std::string eval(const std::string& expression) {
        lua_State* L = test::PlayerHarness::luaState();
        // The inner parentheses cut the expression to exactly one value, so a call that returns
        // nothing also reads as "nil".
        if (luaL_dostring(L, ("return tostring((" + expression + "))").c_str()) != 0) {
            std::string error = lua_tostring(L, -1);
            lua_pop(L, 1);
            return "error: " + error;
        }
        std::string out = lua_tostring(L, -1);
        lua_pop(L, 1);
        return out;
    }

    // Evaluates an expression as a number. An error marks the test as failed and gives -12345,
    // which no test expects; a result that cannot be converted reads as 0, as lua_tonumber defines
    // it.
    double number(const std::string& expression) {
        lua_State* L = test::PlayerHarness::luaState();
        if (luaL_dostring(L, ("return " + expression).c_str()) != 0) {
            ADD_FAILURE() << lua_tostring(L, -1);
            lua_pop(L, 1);
            return -12345.0;
        }
        const double v = lua_tonumber(L, -1);
        lua_pop(L, 1);
        return v;
    }

    // The engine object behind a global script object, as T.
    template <typename T>
    T* resolveGlobal(const char* name) {
        lua_State* L = test::PlayerHarness::luaState();
        lua_getglobal(L, name);
        const LApiObject ref(toScriptHandle(L, LApiObject::typeRecord()->name()));
        // The cast is unchecked, so T has to be the type the object was registered with. Tests
        // that merely ask whether an object is still alive use void and compare with null.
        return static_cast<T*>(resolveHandle(ref));
    }

    // Hands an engine object to the script as the global name.
    void pushGlobal(const char* name, void* object, const TypeRecord* record) {
        lua_State* L = test::PlayerHarness::luaState();
        // The handle is made with a null reference, so the object is not tied to another script
        // object.
        const HandleNode node = getHandle(object, record, LApiObject::nullReference());
        // The record's name chooses the script class and with it the methods the global offers.
        pushScriptObject(L, node.handle, record->name());
        lua_setglobal(L, name);
    }

    // Looked up anew on each call, so no pointer to the scene is kept in the fixture.
    Scene* scene() { return resolveGlobal<Scene>("scene"); }

    // An actor of the cube model under the scene's root, known to the
    // script as name.
    SGModelInstance* addActor(const char* name, const char* model = "story:models/cube.kmd") {
        // The actor is handed over to the scene below and is not deleted here; tests that want it
        // gone use destroyNode.
        auto* actor = new SGModelInstance();
        actor->setName(name);
        // EXPECT rather than ASSERT, because this function returns a value.
        EXPECT_TRUE(actor->setModel(Uri(model)));
        scene()->attachNode(actor, false);
        scene()->getRoot()->addChild(actor);
        pushGlobal(name, actor, LApiActor::typeRecord());
        return actor;
    }

    // One frame of the player: the script's onRender draws the graph.
    void frame() { EXPECT_TRUE(m_harness.player().frame()); }

    // As a script's destroy: marked, then taken out by the scene's updates.
    void destroyNode(SGNode* node) {
        node->setDestroyPending(true);
        scene()->update(0);
        scene()->update(0);
    }

    // Reads one pixel as RGBA bytes and leaves the default framebuffer bound, so the target does
    // not stay bound for the next draw.
    std::vector<unsigned char> pixelOf(RenderTarget* target, int x, int y) {
        target->bind();
        std::vector<unsigned char> p = test::readPixels(x, y, 1, 1);
        g_renderDevice->bindDefaultFramebuffer();
        return p;
    }

    // Allows a difference of 1 in each channel for rounding and ignores alpha. A read of fewer
    // than three bytes counts as no match instead of being indexed.
    static bool near(const std::vector<unsigned char>& p, int r, int g, int b) {
        return p.size() >= 3 && std::abs(int(p[0]) - r) <= 1 && std::abs(int(p[1]) - g) <= 1 && std::abs(int(p[2]) - b) <= 1;
    }

    // An inverting pass over the view's clear colour, then switched off.
    void invertAndSwitchOff();

    test::PlayerHarness m_harness;
    RenderManager* m_render = nullptr;
    RenderView* m_view = nullptr;
    // A member rather than a local, because materials keep pointing at the program after the
    // function that made it has returned.
    std::unique_ptr<ShaderGL_ES2> m_program;
};

// ---------------------------------------------------------------- post effects

void RenderBindingsTest::invertAndSwitchOff() {
    play();
    ASSERT_EQ(run(scriptText("post_effects.lua")), "");
    PostEffectChain* chain = m_view->getPostEffectChain();
    ASSERT_EQ(chain->getPassCount(), 1u);
    PostEffectPass* pass = chain->getPass(0);
    // The script's object and the chain's entry are the same pass, so what the script does to pe
    // is visible through pass.
    EXPECT_EQ(resolveGlobal<PostEffectPass>("pe"), pass);
    EXPECT_EQ(pass->sizeDivisorX, 1u);
    EXPECT_EQ(pass->sizeDivisorY, 1u);
    EXPECT_EQ(pass->inputCount, 1u);
    EXPECT_EQ(pass->inputs[0].type, static_cast<u32>(PEI_PREVIOUS));
    EXPECT_EQ(pass->target->getFormat(0), static_cast<i32>(PF_RGBA8)) << "0xFFFFFFFF";
    frame();
    // The clear colour is 51, 102, 153, and the shader subtracts it from full white: 255 - 51 =
    // 204, 255 - 102 = 153, 255 - 153 = 102.
    EXPECT_TRUE(near(pixelOf(pass->target, 8, 8), 204, 153, 102));
    EXPECT_EQ(m_view->getOutputTexture(), pass->target->getTexture(0));
    // The pass stays in the chain but no longer counts for the output, which falls back to the
    // view's own target on the next frame.
    ASSERT_EQ(run("pe:setEnabled(false)"), "");
    frame();
    EXPECT_EQ(m_view->getOutputTexture(), m_view->getRenderTarget(-1)->getTexture(0)) << "the clear colour, unchanged";
    EXPECT_TRUE(near(pixelOf(m_view->getRenderTarget(-1), 8, 8), 51, 102, 153));
    // setParameters reads and changes nothing.
    EXPECT_EQ(run("pe:setParameters({ u_f = 9 })"), "");
}

TEST_F(RenderBindingsTest, AnInvertingPostEffectPresentsTheInverseAndSwitchesOff) { invertAndSwitchOff(); }

// The same on an ES 2 context, in a child process.
TEST(RenderBindingsEs2Test, AnInvertingPostEffectOnEs2) {
    std::string output;
    // Starts this test program again with the variable set for the child, so the context of the
    // parent is not touched. The filter picks the one test of the child fixture.
    const int status =
        test::runSelf({"MESA_GLES_VERSION_OVERRIDE=2.0"}, {"--gtest_filter=RenderBindingsEs2Child.*"}, &output);
    EXPECT_EQ(status, 0) << output;
    // The exit status alone is not enough, since a run that skips its test or matches none also
    // ends with 0. The count shows that one test really ran and passed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// A fixture name of its own lets the filter above select this test without the others.
class RenderBindingsEs2Child : public RenderBindingsTest {};

TEST_F(RenderBindingsEs2Child, AnInvertingPostEffect) {
    // In an ordinary run of the whole program the variable is not set, so the test steps aside
    // here.
    if (!test::runningWithEs2Override()) {
        GTEST_SKIP() << "runs in the ES 2 child process";
    }
    invertAndSwitchOff();
    // Confirms that the override took effect; without it the body above would merely have repeated
    // the ordinary test. It comes after the body because the device is brought up along with the
    // player.
    EXPECT_EQ(g_renderDevice->glMajor(), 2u);
}

TEST_F(RenderBindingsTest, TheParameterTableSetsByUniformKind) {
    play();
    ASSERT_EQ(run(scriptText("post_effects.lua")), "");
    MaterialPass* pass = m_view->getPostEffectChain()->getPass(0)->material.getPass(0);
    ASSERT_NE(pass, nullptr);
    // Copies a parameter's data out as floats, four bytes to each. A parameter that is missing or
    // has no data gives an empty list, which fails the comparisons below instead of crashing.
    auto values = [&](const char* name) {
        MaterialParameter* p = pass->findParameter(name);
        std::vector<f32> out;
        if (p != nullptr && p->getData() != nullptr) {
            const f32* d = static_cast<const f32*>(p->getData());
            out.assign(d, d + p->getDataSize() / 4);
        }
        return out;
    };
    EXPECT_EQ(values("u_tint"), (std::vector<f32>{1, 0, 0, 0}));
    EXPECT_EQ(values("u_f"), (std::vector<f32>{2}));
    EXPECT_EQ(values("u_i"), (std::vector<f32>{3})) << "truncated, stored as a whole float";
    EXPECT_EQ(values("u_v2"), (std::vector<f32>{5, 0}));
    EXPECT_EQ(pass->findParameter("nope"), nullptr) << "names no uniform";
    // The size is asserted first, so that reading element 0 on the next line is valid.
    ASSERT_EQ(values("u_m").size(), 16u);
    EXPECT_EQ(values("u_m")[0], 2.0f);
    EXPECT_EQ(pass->findParameter("u_texture0"), nullptr) << "samplers are skipped";

    // Keys 1 to 8 fill slots k - 1; the count is the entries', a gap binds nothing.
    ASSERT_EQ(run(R"(gapped = view:addPostEffect({ name = "gapped", shaderUri = "story:shaders/invert.shd",
        inputBindings = { [1] = { 2 }, [3] = { 0, 1 }, [9] = { 2 }, x = { 2 } } }))"),
              "");
    // Key 1 goes to slot 0 and key 3 to slot 2, while 9 and x are no slot keys. Two entries count,
    // so inputCount is 2, and the slots within it are 0 and the empty slot 1.
    PostEffectPass* gapped = m_view->getPostEffectChain()->getPass(1);
    ASSERT_NE(gapped, nullptr);
    EXPECT_EQ(gapped->inputCount, 2u);
    EXPECT_EQ(gapped->inputs[0].type, static_cast<u32>(PEI_PREVIOUS));
    EXPECT_EQ(gapped->inputs[1].type, static_cast<u32>(PEI_TARGET_ATTACHMENT));
    EXPECT_EQ(gapped->inputs[1].target, nullptr);
    // A frame has to get through the pass although one of its inputs has no target.
    frame();
}

TEST_F(RenderBindingsTest, AMistypedParameterRaisesBeforeTheChainChanges) {
    play();
    frame();
    // Kept for comparison, so that the last check can show the picture is the same after the
    // failed call.
    const auto before = pixelOf(m_view->getRenderTarget(-1), 8, 8);
    // u_f and u_tint are well formed and u_v3 is a number where a table belongs, so the call has
    // to raise although part of its description could have been used.
    const std::string error = run(R"(RenderManager.getMainRenderview():addPostEffect({ name = "bad",
        shaderUri = "story:shaders/invert.shd", inputBindings = { { 2 } },
        parameters = { u_f = 1, u_tint = { x = 1 }, u_v3 = 5 } }))");
    EXPECT_NE(error.find("table expected"), std::string::npos) << error;
    EXPECT_EQ(m_view->getPostEffectChain()->getPassCount(), 0u) << "no half-made pass";
    frame();
    EXPECT_EQ(m_view->getOutputTexture(), m_view->getRenderTarget(-1)->getTexture(0));
    EXPECT_EQ(pixelOf(m_view->getRenderTarget(-1), 8, 8), before);
}

TEST_F(RenderBindingsTest, ClearedPassesLeaveTheirObjectsStale) {
    play();
    ASSERT_EQ(run(scriptText("post_effects.lua")), "");
    // A frame is drawn first, so that the view has a post output for the script to fetch.
    frame();
    ASSERT_EQ(run("tex = pe:getTexture(0); out = view:getPostOutputTexture()"), "");
    ASSERT_NE(resolveGlobal<void>("tex"), nullptr);
    // Two ways to one texture, through the pass and through the view, must give the same object,
    // since both names are expected to go stale together.
    ASSERT_EQ(resolveGlobal<void>("out"), resolveGlobal<void>("tex")) << "the pass's output";
    ASSERT_EQ(run("view:clearPostEffects()"), "");
    EXPECT_EQ(resolveGlobal<void>("out"), nullptr) << "made through the view, gone with the pass";
    EXPECT_EQ(m_view->getPostEffectChain()->getPassCount(), 0u);
    EXPECT_EQ(resolveGlobal<void>("pe"), nullptr);
    EXPECT_EQ(resolveGlobal<void>("tex"), nullptr);
    // Each call on a stale object has to be harmless: setEnabled and destroy do nothing, and
    // getTexture gives nil, which the assert inside the chunk checks.
    EXPECT_EQ(run("pe:setEnabled(true); tex:destroy(); assert(pe:getTexture(0) == nil)"), "");
    // Draws once more without the chain, to show that the view holds on to nothing of the removed
    // pass.
    frame();
}

// ---------------------------------------------------------------- views

TEST_F(RenderBindingsTest, ViewMethodsAndTheirEdges) {
    play();
    ASSERT_EQ(run("view = RenderManager.getMainRenderview()"), "");
    EXPECT_EQ(resolveGlobal<RenderView>("view"), m_view);
    EXPECT_EQ(eval("view:getAlphaRange().min .. ',' .. view:getAlphaRange().max"), "0,1");
    // Integers truncated.
    ASSERT_EQ(run("view:setClipRect(1.9, 2, 3, 4.7); view:setFlags(3.5); view:setClearBits(1)"), "");
    // Fractions are cut, not rounded: 1.9 becomes 1, 4.7 becomes 4 and the flags' 3.5 becomes 3.
    EXPECT_EQ(m_view->getClipRect().x, 1u);
    EXPECT_EQ(m_view->getClipRect().height, 4u);
    EXPECT_EQ(m_view->getFlags(), 3u);
    // nil changes nothing; a description makes a target with both surfaces.
    RenderTarget* old = m_view->getRenderTarget(-1);
    ASSERT_EQ(run("old = view:getRenderTarget(); view:setRenderTarget(nil)"), "");
    EXPECT_EQ(m_view->getRenderTarget(-1), old);
    // A table in place of a target object makes the view build a new target from it, here without
    // a colour format being named.
    ASSERT_EQ(run("view:setRenderTarget({ width = 32, height = 16, surfaces = { { attachment = 0 }, { attachment = 4, format = 49 } } })"), "");
    RenderTarget* made = m_view->getRenderTarget(-1);
    ASSERT_NE(made, old);
    EXPECT_EQ(made->getWidth(), 32u);
    EXPECT_EQ(made->getHeight(), 16u);
    // The mask does not use the attachment numbers as bit positions: 0 and 4 would give 1 + 16 =
    // 17, while the two surfaces give 3.
    EXPECT_EQ(made->getAttachmentMask(), 3u) << "colour and depth";
    EXPECT_EQ(resolveGlobal<RenderTarget>("old"), old) << "the replaced target stays until the view goes";
    // A mistyped field raises before anything is made.
    EXPECT_NE(run("view:setRenderTarget({ width = 'wide' })"), "");
    EXPECT_EQ(m_view->getRenderTarget(-1), made);
    // Without a stereo camera the stereo setters do nothing.
    ASSERT_EQ(m_view->getStereoCamera(), nullptr);
    EXPECT_EQ(run("view:setLensCorrection({ x = 1, y = 2, z = 3, w = 4 }); view:toggleDisplayMode();"
                  "view:setInterpupillaryDistance(0.1); view:setFocalLength(2); view:setLensSeparation(1)"),
              "");
    // The view still renders after its target object is destroyed.
    ASSERT_EQ(run("rt = view:getRenderTarget(); rt:destroy()"), "");
    EXPECT_EQ(resolveGlobal<void>("rt"), nullptr);
    frame();
    // The pixel is read from made, the target whose script object was just destroyed, and shows
    // the clear colour of a newly drawn frame.
    EXPECT_TRUE(near(pixelOf(made, 4, 4), 51, 102, 153));
}

TEST_F(RenderBindingsTest, ProjectionFollowsTheCameraAndNeedsOne) {
    play();
    ASSERT_EQ(run("view = RenderManager.getMainRenderview()"), "");
    // A camera is a precondition here: the calls would give nil without one, as the end of the
    // test shows.
    ASSERT_NE(m_view->getCamera(), nullptr);
    // The camera sits at the origin looking down -z.
    ASSERT_EQ(run("p = view:project({ x = 0, y = 0, z = -5 }); d = view:unproject({ x = 32, y = 32 })"), "");
    // The point lies on the camera's axis, so it lands in the middle of the 64 pixel view, at 64 /
    // 2 = 32 in both directions.
    EXPECT_NEAR(number("p.x"), 32.0, 0.01);
    EXPECT_NEAR(number("p.y"), 32.0, 0.01);
    EXPECT_NEAR(number("d.x"), 0.0, 1e-4);
    EXPECT_NEAR(number("d.y"), 0.0, 1e-4);
    // The result for the middle pixel is a direction of length 1 along the axis, not a point at
    // some depth.
    EXPECT_NEAR(number("d.z"), -1.0, 1e-4);
    // A box straight ahead is hit; one off to the side is not.
    SGModelInstance* ahead = addActor("ahead");
    ahead->setLocalPosition({0.0f, 0.0f, -5.0f});
    SGModelInstance* aside = addActor("aside");
    aside->setLocalPosition({50.0f, 0.0f, -5.0f});
    // Run after both actors have been placed, so that the hit tests work with their new positions.
    scene()->update(0);
    EXPECT_EQ(eval("view:hitTest(ahead, { x = 32, y = 32 })"), "true");
    EXPECT_EQ(eval("view:hitTest(aside, { x = 32, y = 32 })"), "false");
    // A view without a camera gives no results.
    m_view->setCamera(nullptr);
    EXPECT_EQ(eval("view:project({ x = 0, y = 0, z = -5 })"), "nil");
    EXPECT_EQ(eval("view:unproject({ x = 1, y = 1 })"), "nil");
    EXPECT_EQ(eval("view:hitTest(ahead, { x = 32, y = 32 })"), "nil");
}

TEST_F(RenderBindingsTest, ADestroyedViewTakesItsObjectsAndMakesNoTarget) {
    play();
    ASSERT_EQ(run(scriptText("post_effects.lua")), "");
    // Draws once, so that the post effect has an output whose script object can then be followed
    // through the view's destruction.
    frame();
    ASSERT_EQ(run("rt = view:getRenderTarget(); out = view:getPostOutputTexture(); tex = pe:getTexture(0)"), "");
    ASSERT_NE(resolveGlobal<void>("out"), nullptr);
    ASSERT_EQ(run("view:destroy()"), "");
    EXPECT_EQ(m_render->findView("mainview"), nullptr);
    // The view's target, its output, its pass and the pass's texture were all reached through the
    // view, so each of these names has to go stale along with it.
    for (const char* name : {"view", "rt", "out", "pe", "tex"}) {
        EXPECT_EQ(resolveGlobal<void>(name), nullptr) << name;
    }
    // Every method on the stale view does nothing; setRenderTarget makes no
    // target to leak (the leak check sees one).
    EXPECT_EQ(run("view:setRenderTarget({ width = 8, height = 8, surfaces = { { attachment = 0 } } });"
                  "assert(view:addPostEffect({ shaderUri = 'story:shaders/invert.shd' }) == nil);"
                  "assert(view:getAlphaRange() == nil); view:destroy()"),
              "");
    // The graph still refers to the destroyed view by name, and the player has to get through a
    // frame all the same.
    frame();
}

TEST_F(RenderBindingsTest, OverridesKeepTheirBundlesLoaded) {
    play();
    ASSERT_EQ(run(R"(view = RenderManager.getMainRenderview()
        view:setMaterialOverrides({ { pfx = "common:shaders/posteffects/effects.pfb", materialName = "downsample",
                                      overrideflag = 6 },
                                    { pfx = "", materialName = "x" },
                                    { pfx = "common:shaders/posteffects/effects.pfb", materialName = "none such" } }))"),
              "");
    // Three entries go in and one comes out: the second names no bundle, and the third asks an
    // existing bundle for a material it does not have.
    ASSERT_EQ(m_view->getMaterialOverrideCount(), 1u) << "entries that fail are left out";
    Material* material = m_view->getMaterialOverrides()[0];
    EXPECT_EQ(material->overrideMask, 6u);
    // One handle for the one override that was kept. It is what holds the bundle, and with it the
    // material, in memory.
    ASSERT_EQ(m_view->overrideResources().count(), 1u);
    getResourceManager()->gc(1000.0f);
    EXPECT_EQ(m_view->overrideResources()[0].getState(), static_cast<u32>(Resource::stateLoaded));
    // Read again through the view after the collection; the material lives in the bundle, so this
    // would fail if the bundle had been unloaded.
    EXPECT_EQ(m_view->getMaterialOverrides()[0]->overrideMask, 6u);
    frame();
    // nil keeps them; the next list replaces them.
    ASSERT_EQ(run("view:setMaterialOverrides(nil)"), "");
    EXPECT_EQ(m_view->getMaterialOverrideCount(), 1u);
    ASSERT_EQ(run("view:setMaterialOverrides({})"), "");
    EXPECT_EQ(m_view->getMaterialOverrideCount(), 0u);
    // The handles go with the overrides, so a view without overrides does not keep bundles loaded.
    EXPECT_EQ(m_view->overrideResources().count(), 0u);
}

// ---------------------------------------------------------------- render manager

TEST_F(RenderBindingsTest, RenderManagerLookupsAndGraphSwitching) {
    play();
    // An index out of range gives nil and raises nothing; index 0 below is the story's own graph.
    EXPECT_EQ(eval("RenderManager.getRenderGraphByIndex(-1)"), "nil");
    EXPECT_EQ(eval("RenderManager.getRenderGraphByName('')"), "nil");
    EXPECT_EQ(eval("RenderManager.getRenderGraphByIndex(0) == graph"), "true");
    EXPECT_EQ(eval("RenderManager.getRenderGraphByName('main') == graph"), "true");
    EXPECT_EQ(number("RenderManager.getDisplayType()"), 0.0);
    EXPECT_EQ(run("RenderManager.setupRenderGraphDisplay(); RenderManager.reset();"
                  "RenderManager.configureDisplay(true, 1, { x = 1 })"),
              "");
    // The third argument has to be a table. The call before it passed one with a single field,
    // which was enough.
    EXPECT_NE(run("RenderManager.configureDisplay(true, 1, 2)"), "");
    // A second graph of another clear colour.
    ASSERT_EQ(run(R"(def.renderviews.other = { clearcolor = { r = 1, g = 0, b = 0, a = 1 }, width = 64, height = 64,
                       surfaces = { { attachment = 0 } } }
        second = RenderManager.createRenderGraph(scene, { name = "second", rendergraph = {
          { type = 0, name = "s", camera = "eye", inputBindings = { { type = 5, arg0 = "other" } } },
          { type = 1, name = "c", material = { pfx = "common:shaders/posteffects/effects.pfb", materialName = "downsample" },
            inputBindings = { { type = 2 } } } } })
        RenderManager.setActiveRenderGraph(second))"),
              "");
    // Looked up by the name in the description, to prove that the script's second and the
    // manager's active graph are one object. The pointer is not used after the graph is destroyed
    // below.
    RenderGraph* second = m_render->getRenderGraphByName(String("second"));
    ASSERT_EQ(m_render->getActiveRenderGraph(), second);
    EXPECT_EQ(eval("RenderManager.getMainRenderview()"), "nil") << "no view of it is marked mainview";
    frame();
    // The view named other was cleared to red by this frame, so the switch reached the drawing and
    // not just the manager's record.
    EXPECT_TRUE(near(pixelOf(m_render->findView("other")->getRenderTarget(-1), 4, 4), 255, 0, 0));
    ASSERT_EQ(run("RenderManager.setActiveRenderGraph(graph)"), "");
    // Compares two separate lookups, so equality has to hold between script objects made at
    // different times for one view.
    EXPECT_EQ(eval("RenderManager.getMainRenderview() == RenderManager.getMainRenderview()"), "true");
    // Nodes by name: scene nodes give their view, image nodes have no methods.
    ASSERT_EQ(run(R"(withImage = RenderManager.createRenderGraph(scene, { name = "img", rendergraph = {
          { type = 0, name = "s2", camera = "eye", inputBindings = { { type = 5, arg0 = "mainview" } } },
          { type = 1, name = "copy", material = { pfx = "common:shaders/posteffects/effects.pfb", materialName = "downsample" },
            inputBindings = { { type = 2 } } } } }))"),
              "");
    EXPECT_EQ(eval("withImage:findNodeByName('s2'):getRenderView() == RenderManager.getMainRenderview()"), "true");
    EXPECT_EQ(eval("withImage:findNodeByName('copy') ~= nil"), "true");
    // Written with a dot and without a call, so it asks whether the method exists on an image node
    // instead of running it.
    EXPECT_EQ(eval("withImage:findNodeByName('copy').getRenderView"), "nil");
    EXPECT_EQ(eval("withImage:findNodeByName('')"), "nil");
    // Lua would readily turn the number 7 into a string, but the binding insists on a real string
    // and raises.
    EXPECT_NE(run("withImage:findNodeByName(7)"), "");
    // Destroyed: its object goes stale.
    ASSERT_EQ(run("RenderManager.destroyRenderGraph(second)"), "");
    // The manager no longer finds the graph by name, and the script's handle is checked
    // separately, since the two are kept apart.
    EXPECT_EQ(m_render->getRenderGraphByName(String("second")), nullptr);
    EXPECT_EQ(resolveGlobal<void>("second"), nullptr);
}

TEST_F(RenderBindingsTest, ThumbnailsAndRenderToDisk) {
    play();
    // The request is merely noted here; the picture is taken by the next frame. The name has no
    // extension, and the file appears as shot.tga.
    ASSERT_EQ(run("RenderManager.captureThumbnail('shot', 0.25)"), "");
    frame();
    // With no temporary directory set, files go relative to the working directory, so the test
    // looks there too.
    const std::string root = EngineCore::instance()->m_tempDir.isEmpty() ? "." : EngineCore::instance()->m_tempDir.text();
    // Polls instead of looking once, because the file may appear some time after the frame has
    // returned.
    EXPECT_TRUE(test::pollUntil([&] { return fileExists((root + "/shot.tga").c_str()); })) << root;
    ASSERT_EQ(run("RenderManager.captureThumbnail('keep.TGA', 0.25)"), "");
    frame();
    // The extension is recognised whatever its case, so the name is kept as given and does not
    // become keep.TGA.tga.
    EXPECT_TRUE(test::pollUntil([&] { return fileExists((root + "/keep.TGA").c_str()); }));
    ASSERT_EQ(run("reshapes = {}; RenderManager.enableRenderToDisk(true, 'out', 0, 320, 240)"), "");
    // Turning the mode on reshapes the story at once to the size given, before any frame is drawn.
    EXPECT_EQ(eval("reshapes[1]"), "320x240");
    EXPECT_TRUE(m_render->renderToDisk());
    EXPECT_TRUE(g_application->getReshapeLock());
    // Stands for a resize from the host. The lock drops it, so the script's list gets no second
    // entry and the size of the files stays at 320 x 240.
    g_application->reshape(100, 100);
    EXPECT_EQ(eval("reshapes[2]"), "nil") << "host reshapes are ignored while frames go to disk";
    frame();
    // The name is built from the folder given, a fixed stem and a five digit frame number starting
    // at 0.
    EXPECT_TRUE(test::pollUntil([&] { return fileExists((root + "/out/screenshot_00000.tga").c_str()); }));
    ASSERT_EQ(run("RenderManager.enableRenderToDisk(false, '', 0, 64, 64)"), "");
    EXPECT_FALSE(m_render->renderToDisk());
    // Turning the mode off has to release the lock too, or later resizes of the window would be
    // ignored.
    EXPECT_FALSE(g_application->getReshapeLock());
    // Paths outside the temporary directory are refused.
    ASSERT_EQ(run("RenderManager.captureThumbnail('../../escape', 1)"), "");
    frame();
    EXPECT_FALSE(fileExists((root + "/../../escape.tga").c_str()));
}

TEST_F(RenderBindingsTest, InstancesCountUnnamedNodesAndLeaveTheirGraph) {
    play();
    // The blank names ask for generated ones. The third call names a graph that does not exist, so
    // it makes no node.
    ASSERT_EQ(run("a = RenderManager.createRenderGraphInstance(scene, 'main', '');"
                  "b = RenderManager.createRenderGraphInstance(scene, 'main', '');"
                  "c = RenderManager.createRenderGraphInstance(scene, 'no such', 'c')"),
              "");
    auto* a = resolveGlobal<SGRenderGraph>("a");
    auto* b = resolveGlobal<SGRenderGraph>("b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(eval("c"), "nil");
    const std::string an = a->name().text();
    const std::string bn = b->name().text();
    // rfind with position 0 matches at the very start or not at all, so this is a test for the
    // prefix.
    ASSERT_EQ(an.rfind("unnamed", 0), 0u);
    // "unnamed" has 7 letters, so the text from index 7 on is the number. The two nodes were made
    // one after the other, and their numbers differ by 1.
    EXPECT_EQ(std::stoi(bn.substr(7)), std::stoi(an.substr(7)) + 1);
    RenderGraph* graph = m_render->getRenderGraphByName(String("main"));
    EXPECT_EQ(a->renderGraph(), graph);
    // The graph counts the instances bound to it: a and b, and nothing for the failed c.
    EXPECT_EQ(graph->boundSceneNodeCount(), 2u);
    // Without a skeleton there is no animator, so no animation.
    EXPECT_EQ(eval("a:addAnimation('x', 'story:none.kan', 0, -1, true, false)"), "nil");
    // An instance destroyed before its graph leaves it.
    destroyNode(b);
    EXPECT_EQ(resolveGlobal<void>("b"), nullptr);
    EXPECT_EQ(graph->boundSceneNodeCount(), 1u);
    // The graph destroyed first unbinds the instance left.
    ASSERT_EQ(run("RenderManager.destroyRenderGraph(graph)"), "");
    EXPECT_EQ(a->renderGraph(), nullptr);
    EXPECT_EQ(a->animator(), nullptr);
    // Updates and draws with the unbound instance still in the scene, which must not follow its
    // former graph.
    scene()->update(0);
    frame();
}

// A graph named by the three-bone model, its overlay node's colour animated
// by an instance's clip; the graph destroyed while the clip plays.
TEST_F(RenderBindingsTest, AGraphGoingUnbindsTheInstancePlayingItsClip) {
    play();
    const std::string story = tempDir() + "/story";
    // Written after play(), which works because nothing loads the model before the graph instance
    // below asks for it.
    ASSERT_TRUE(test::writeStoryModel(story, "models/three", test::kThreeBoneModelText));
    // The clip animates one number of u_overlayColor from 0.25 at key 0 to 0.75 at key 29. The
    // attribute hangs on track b1, so it needs the model's skeleton to be played.
    ASSERT_TRUE(test::writeStoryClip(story, "anims/glow", R"(clip 30 30
track b1
  position 0  0 1 0
  attribute real 1 u_overlayColor u_overlayColor 0
    key 0  0.25
    key 29 0.75
)"));
    // Everything the test needs is made in one chunk and in a fixed order: the graph, its
    // activation, the instance that finds it by name, and then the clip on that instance. The
    // second addAnimation repeats the first word for word, to be refused.
    ASSERT_EQ(run(R"(rigged = RenderManager.createRenderGraph(scene, { name = "story:models/three", rendergraph = {
          { type = 0, name = "s", camera = "eye", inputBindings = { { type = 5, arg0 = "mainview" } } },
          { type = 1, name = "tint", material = { pfx = "common:shaders/posteffects/effects.pfb", materialName = "overlay" },
            inputBindings = { { type = 2 } } } } })
        RenderManager.setActiveRenderGraph(rigged)
        rg = RenderManager.createRenderGraphInstance(scene, "story:models/three", "rg")
        clip = rg:addAnimation("glow", "story:anims/glow", 0, -1, true, false)
        again = rg:addAnimation("glow", "story:anims/glow", 0, -1, true, false)
        clip:play())"),
              "");
    auto* node = resolveGlobal<SGRenderGraph>("rg");
    ASSERT_NE(node, nullptr);
    // Unlike the instances of the graph "main", this one has a skeleton behind it and so gets an
    // animator.
    ASSERT_NE(node->animator(), nullptr);
    EXPECT_NE(resolveGlobal<void>("clip"), nullptr);
    EXPECT_EQ(eval("again"), "nil") << "a name already in the set";
    EXPECT_EQ(eval("rg:getName()"), "rg") << "Transform methods apply";
    // The update lets the animator write the clip's value, and the frame then draws with it.
    scene()->update(0);
    frame();
    RenderGraph* rigged = m_render->getRenderGraphByName(String("story:models/three"));
    ASSERT_NE(rigged, nullptr);
    RGNode* tint = rigged->findNodeByName(String("tint"));
    ASSERT_NE(tint, nullptr);
    // The downcast is unchecked; it holds because the description gave "tint" type 1, the image
    // kind, as it did for the other image nodes.
    MaterialParameter* colour = static_cast<RGImageNode*>(tint)->material()->getPass(0)->findParameter("u_overlayColor");
    ASSERT_NE(colour, nullptr);
    // The clip climbs by 0.5 / 29, about 0.017, for each key, so a tolerance of 0.05 leaves room
    // for nearly three keys of playing time. A colour that was never written would have to be this
    // close to 0.25 by chance.
    EXPECT_NEAR(static_cast<const f32*>(colour->getData())[0], 0.25f, 0.05f) << "the clip writes into the graph's material";
    // The rigged graph is destroyed while it is active and its clip is playing. The story's graph
    // is made active afterwards, so that the last frame has something to draw.
    ASSERT_EQ(run("RenderManager.destroyRenderGraph(rigged); RenderManager.setActiveRenderGraph(graph)"), "");
    EXPECT_EQ(node->renderGraph(), nullptr);
    EXPECT_EQ(node->animator(), nullptr);
    EXPECT_EQ(resolveGlobal<void>("clip"), nullptr) << "the clip went with the animator";
    // The clip's object is stale, so play must neither raise nor reach the animation that went
    // with the animator.
    EXPECT_EQ(run("clip:play()"), "");
    scene()->update(0);
    frame();
}

// ---------------------------------------------------------------- materials

class MaterialBindingsTest : public RenderBindingsTest {
protected:
    // A source with a colour, a vec3, a vec2, a scalar and a texture
    // parameter, and its instance, known to the script as "mat" and "shared".
    void makeMaterials() {
        // Needs a running player, since compile() talks to the graphics device; the tests
        // therefore call play() first.
        m_program.reset(new ShaderGL_ES2());
        std::string error;
        ASSERT_TRUE(tools::scanShader(kFxVertex, kFxFragment, "test:fx.shd", 0, m_program.get(), &error)) << error;
        ASSERT_TRUE(m_program->compile());
        m_source.setName("m");
        m_source.setPassCount(1);
        MaterialPass* pass = m_source.getPass(0);
        pass->setProgram(m_program.get(), false);
        // The order of these calls fixes the indices the tests use: u_tint is 0, u_v3 is 1, u_v2
        // is 2, u_f is 3 and u_texture0 is 4. Inserting a parameter before the end would shift
        // them.
        pass->addParameter(MaterialParameter::typeValue, "u_tint", "u_tint");
        pass->addParameter(MaterialParameter::typeValue, "u_v3", "u_v3");
        pass->addParameter(MaterialParameter::typeValue, "u_v2", "u_v2");
        pass->addParameter(MaterialParameter::typeValue, "u_f", "u_f");
        pass->addParameter(MaterialParameter::typeTexture, "u_texture0", "u_texture0");
        const f32 tint[4] = {0.25f, 0.5f, 0.75f, 1.0f};
        // The size is in bytes: four floats of 4 bytes make 16.
        static_cast<MaterialValueParameter*>(pass->getParameter(0))->set(tint, 16);
        pass->renderGroup = 7;
        // Made last, when the source has its parameters, tint and render group, because reset is
        // expected to bring exactly these back.
        m_instance.initInstance(&m_source);
        pushGlobal("mat", &m_instance, LApiMaterial::typeRecord());
        pushGlobal("shared", &m_source, LApiMaterial::typeRecord());
    }
    void TearDown() override {
        // The script's handles are released first, so no global can lead to a material that is
        // being cleared. The instance is cleared before the source it was made from, and the base
        // comes last because it frees the program that the passes point at.
        releaseObjectHandle(&m_instance);
        releaseObjectHandle(&m_source);
        m_instance.clear();
        m_source.clear();
        RenderBindingsTest::TearDown();
    }
    MaterialTextureParameter* texture() {
        // Index 4 is the one parameter added as a texture, which is what makes this cast valid.
        return static_cast<MaterialTextureParameter*>(m_instance.getPass(0)->getParameter(4));
    }

    // The fixture owns both materials; the script gets handles to them and must not outlive them.
    Material m_source;
    Material m_instance;
};

TEST_F(MaterialBindingsTest, ValuesAreSetAndReadOnInstancesOnly) {
    play();
    makeMaterials();
    ASSERT_EQ(run("mat:setParameterColor(0, 0, { r = 0.5, g = 0, b = 1, a = 1 })"), "");
    // A colour is stored in bytes: 0.5 * 255 = 127.5 is cut to 127, so it reads back as 127 / 255,
    // about 0.498. Reading it as a vec4 gives the same value, since both getters share the
    // parameter's data.
    EXPECT_NEAR(number("mat:getParameterColor(0, 0).r"), 127.0 / 255.0, 1e-6);
    EXPECT_NEAR(number("mat:getParameterVec4(0, 0).x"), 127.0 / 255.0, 1e-6);
    ASSERT_EQ(run("mat:setParameterVec4(0, 0, { x = 1.5, y = 0.2 })"), "");
    // As a vec4 the parameter keeps 1.5, but reading it as a colour limits it to 1. The stored
    // value is not changed by that, as the next line shows.
    EXPECT_EQ(number("mat:getParameterColor(0, 0).r"), 1.0);
    EXPECT_NEAR(number("mat:getParameterVec4(0, 0).x"), 1.5, 1e-6);
    EXPECT_EQ(number("mat:getParameterVec4(0, 0).w"), 0.0) << "a missing field is 0";
    ASSERT_EQ(run("mat:setParameterVec3(0, 1, { x = 1, z = 3 }); mat:setParameterVec2(0, 2, { y = 2 });"
                  "mat:setParameterScalar(0, 3, 4.5)"),
              "");
    EXPECT_EQ(number("mat:getParameterVec3(0, 1).z"), 3.0);
    EXPECT_EQ(number("mat:getParameterVec3(0, 1).y"), 0.0);
    EXPECT_EQ(number("mat:getParameterVec2(0, 2).y"), 2.0);
    EXPECT_EQ(number("mat:getParameterScalar(0, 3)"), 4.5);
    // The shared material, bad indices and the texture parameter: nothing.
    ASSERT_EQ(run("shared:setParameterScalar(0, 3, 9); mat:setParameterScalar(0, -1, 9); mat:setParameterScalar(1, 3, 9);"
                  "mat:setParameterScalar(0, 9, 9); mat:setParameterScalar(0, 4, 9)"),
              "");
    // Five refused calls tried to store 9, and the value set before them is still there.
    EXPECT_EQ(number("mat:getParameterScalar(0, 3)"), 4.5);
    for (const char* e : {"shared:getParameterScalar(0, 3)", "mat:getParameterScalar(0, -1)", "mat:getParameterVec4(2, 0)",
                          "mat:getParameterScalar(0, 4)", "mat:getParameterColor(0, 99)"}) {
        // Reading follows the same rules as writing: the shared material, an index out of range
        // and the texture parameter give nil.
        EXPECT_EQ(eval(e), "nil") << e;
    }
    EXPECT_EQ(number("shared:getIndexOfParameter(0, 'u_f')"), 3.0) << "on any material";
    // An unknown name gives -1, which the getters and setters in turn treat as a bad index.
    EXPECT_EQ(number("mat:getIndexOfParameter(0, 'unknown')"), -1.0);
    ASSERT_EQ(run("mat:setRenderGroup(0, 0x12345)"), "");
    // The group is kept in 16 bits, so the leading 1 of 0x12345 is cut off and 0x2345 remains.
    EXPECT_EQ(m_instance.getPass(0)->renderGroup, 0x2345u);
    // Argument errors before anything changes.
    EXPECT_NE(run("mat:setParameterScalar(0, 3, {})"), "");
    EXPECT_NE(run("mat:setParameterScalar(0, 3)"), "");
    EXPECT_EQ(number("mat:getParameterScalar(0, 3)"), 4.5);
    // reset: the source's values again.
    ASSERT_EQ(run("mat:reset()"), "");
    // Back to the 0.5 of the source's tint. The group's 7 below comes from the source too, so
    // reset restores more than the parameters.
    EXPECT_EQ(number("mat:getParameterVec4(0, 0).y"), 0.5);
    EXPECT_EQ(m_instance.getPass(0)->renderGroup, 7u);
    // The instance's name is the source's "m" with "_inst" added.
    EXPECT_STREQ(m_instance.name().text(), "m_inst");
}

TEST_F(MaterialBindingsTest, TextureAddressesChooseTheirKind) {
    play();
    makeMaterials();
    // Pairs an address with the kind it must be stored as. The ending .kfb means a flipbook if
    // something stands before it in the file name, so "story:.kfb" is an ordinary texture.
    struct Case {
        const char* address;
        u16 kind;
    } cases[] = {
        {"story:a.kfb", MaterialTextureParameter::sourceFlipbook},
        {"story:.kfb", MaterialTextureParameter::sourceTexture},
        {"story:a", MaterialTextureParameter::sourceTexture},
        {"story:a.png", MaterialTextureParameter::sourceTexture},
        {"b.kfb", MaterialTextureParameter::sourceFlipbook},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(run(std::string("mat:setParameterTexture(0, 4, '") + c.address + "')"), "");
        EXPECT_STREQ(texture()->sourceUri().text(), c.address);
        EXPECT_EQ(texture()->sourceKind(), c.kind) << c.address;
        // The data hash is taken from the address as written, which makes two parameters with the
        // same address compare as equal.
        EXPECT_EQ(texture()->dataHash, fnv1aHash(c.address)) << c.address;
    }
    // The same address twice changes nothing.
    texture()->dataHash = 1;
    // The loop ended with b.kfb, so this repeats the current address. Had the setter stored it
    // again, the planted 1 would have been replaced by the address's hash. Adding a case at the
    // end of the table means changing the address here.
    ASSERT_EQ(run("mat:setParameterTexture(0, 4, 'b.kfb')"), "");
    EXPECT_EQ(texture()->dataHash, 1u);
    // A value parameter is not touched; nil and a texture object set it.
    ASSERT_EQ(run("mat:setParameterTexture(0, 3, 'story:x.png'); mat:setParameterTexture(0, 4, nil);"
                  "mat:setParameterTexture(0, 4)"),
              "");
    // No one has set the scalar in this test, so 0 shows that the texture address did not write
    // into it.
    EXPECT_EQ(number("mat:getParameterScalar(0, 3)"), 0.0);
    // This script provides pe, whose texture serves as a ready-made texture object.
    ASSERT_EQ(run(scriptText("post_effects.lua")), "");
    frame();
    ASSERT_EQ(run("tex = pe:getTexture(0); mat:setParameterTexture(0, 4, tex)"), "");
    EXPECT_EQ(texture()->texture(0), resolveGlobal<TextureGL>("tex"));
    // A stale texture object is accepted without an error, like other stale objects.
    ASSERT_EQ(run("tex:destroy(); mat:setParameterTexture(0, 4, tex)"), "");
}

// A cube whose material draws its "u_color" (green in the model).
const char* const kTintVertex = "attribute vec3 a_position;\nuniform mat4 u_worldViewProjMatrix;\n"
                                "void main() { gl_Position = u_worldViewProjMatrix * vec4(a_position, 1.0); }\n";
// Draws the plain parameter, so the colour on screen is the material's value and nothing else.
const char* const kTintFragment = "precision mediump float;\nuniform vec4 u_color;\n"
                                  "void main() { gl_FragColor = u_color; }\n";

TEST_F(RenderBindingsTest, AColourOnOneActorsInstanceStaysOnIt) {
    play();
    const std::string story = tempDir() + "/story";
    m_program.reset(new ShaderGL_ES2());
    std::string error;
    ASSERT_TRUE(tools::scanShader(kTintVertex, kTintFragment, "story:shaders/tint.shd", 0, m_program.get(), &error))
        << error;
    ASSERT_TRUE(writeFile((story + "/shaders/tint.shd").c_str(), tools::shaderFileBytes(*m_program)));
    {
        auto cube = tools::makeCube(0.25f, true);
        MaterialPass* pass = cube->materials[0]->getPass(0);
        pass->setShader(Uri("story:shaders/tint.shd"), ResourceHandle());
        pass->setProgram(m_program.get(), false);
        // Added under the same name as the shader's uniform; this first parameter is the index 0
        // that the script sets below.
        MaterialParameter* colour = pass->addParameter(MaterialParameter::typeValue, "u_color", "u_color");
        ASSERT_NE(colour, nullptr);
        const f32 green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
        static_cast<MaterialValueParameter*>(colour)->set(green, 16);
        ASSERT_TRUE(tools::writeFile(story + "/models/tinted.kmd", tools::writeModel(*cube, kModelVersionFirst)));
    }
    SGModelInstance* left = addActor("left", "story:models/tinted.kmd");
    SGModelInstance* right = addActor("right", "story:models/tinted.kmd");
    left->setLocalPosition({-0.8f, 0.0f, -10.0f});
    right->setLocalPosition({0.8f, 0.0f, -10.0f});
    // The instance is asked for by the name of the material, "cube", and not by its slot.
    ASSERT_EQ(run("own = left:createMaterialInstance('cube'); own:setParameterColor(0, 0, { r = 1, g = 0, b = 0, a = 1 })"),
              "");
    scene()->update(0);
    frame();
    // The instance draws in place of the model's material for this actor only.
    ModelResource* model = left->model();
    ASSERT_NE(model, nullptr);
    // Both actors share one loaded model, so a colour written into the model's material would show
    // on the right actor too. That is what makes the comparison below meaningful.
    ASSERT_EQ(right->model(), model);
    ASSERT_EQ(resolveGlobal<Material>("own"), left->materialInstances[0]);
    // The right actor may have no list of instances at all or an empty slot in it; both mean that
    // it draws with the model's material.
    EXPECT_TRUE(right->materialInstances.isEmpty() || right->materialInstances[0] == nullptr);
    auto colourOf = [](Material* m) {
        const f32* d = static_cast<const f32*>(m->getPass(0)->findParameter("u_color")->getData());
        return std::vector<f32>(d, d + 4);
    };
    // 0 and 1 come through the byte form of a colour unchanged, so an exact comparison works here.
    EXPECT_EQ(colourOf(left->materialInstances[0]), (std::vector<f32>{1, 0, 0, 1}));
    EXPECT_EQ(colourOf(model->materials[0]), (std::vector<f32>{0, 1, 0, 1})) << "the other actor keeps the model's";
    // reset: the model's colour again.
    ASSERT_EQ(run("own:reset()"), "");
    // The instance stays in place after reset and just takes the model's values again.
    EXPECT_EQ(colourOf(left->materialInstances[0]), (std::vector<f32>{0, 1, 0, 1}));
    frame();
}

// ---------------------------------------------------------------- flipbooks

TEST_F(RenderBindingsTest, SamplersAndFlipbookSets) {
    play();
    ASSERT_EQ(run(scriptText("flipbooks.lua")), "");
    EXPECT_EQ(eval("fresh[1] .. ',' .. fresh[2]"), "0,0");
    EXPECT_EQ(number("frames"), 3.0);
    EXPECT_EQ(number("exposed"), 1.0);
    EXPECT_EQ(number("timed"), 1.0);
    EXPECT_EQ(eval("crop.x + crop.y + crop.z + crop.w"), "0");
    // The set's id is the hash of the flipbook's address, so the test can work it out without
    // asking the script.
    const u32 id = fnv1aHash("story:fx/three.kfb");
    lua_State* L = test::PlayerHarness::luaState();
    lua_getglobal(L, "setId");
    // The script carries the id as a pointer-sized userdata value. The number is in the pointer
    // itself, which must not be followed.
    EXPECT_EQ(static_cast<u32>(reinterpret_cast<uintptr_t>(lua_touserdata(L, -1))), id);
    lua_pop(L, 1);
    TextureAnimationManager* manager = TextureAnimationManager::instance();
    ASSERT_NE(manager, nullptr);
    AnimationInstance* clip = manager->getFlipbookAnimation(id, fnv1aHash("spin"));
    ASSERT_NE(clip, nullptr);
    // The script's clip and the one found by the two hashes, of the address and of the name
    // "spin", are the same instance.
    EXPECT_EQ(resolveGlobal<AnimationInstance>("clip"), clip);
    // Any first value; the id as returned.
    ASSERT_EQ(run("TextureAnimationManager.playFlipbook(setId, nameId, true); TextureAnimationManager.playFlipbook({}, 3);"
                  "TextureAnimationManager.removeFlipbook(nil, setId)"),
              "");
    // The last call of the chunk removed the set although its first argument was nil, so that
    // argument plays no part.
    EXPECT_EQ(manager->getSet(id), nullptr);
    // The name is missing here and this does raise, in contrast to the odd first values accepted
    // above.
    EXPECT_NE(run("TextureAnimationManager.playFlipbook(setId)"), "");
    // The sampler keeps its flipbook through a collection.
    getResourceManager()->gc(1000.0f);
    // Works after the collection because the sampler itself holds on to its flipbook; all three
    // frames are still known.
    ASSERT_EQ(run("fs:setFrame(2); assert(fs:getExposureFrame() == 2); assert(fs:getNumFrames() == 3)"), "");
    frame();
    // After destroy the setter does nothing and the getter gives nil, like other stale objects.
    ASSERT_EQ(run("fs:destroy(); fs:setFrame(1); assert(fs:getNumFrames() == nil)"), "");
}

TEST_F(RenderBindingsTest, ASamplerForgetsTheInstanceOfADestroyedActor) {
    play();
    SGModelInstance* actor = addActor("actor", "story:models/flip.kmd");
    // The instance is made before setMaterial runs, so the sampler picks it up in place of the
    // model's material.
    ASSERT_NE(actor->createMaterialInstance(0), nullptr);
    ASSERT_EQ(run("fs = FlipbookSampler.create(); fs:setFlipbook('story:fx/three.kfb'); fs:setMaterial(actor, 'cube')"), "");
    auto* sampler = resolveGlobal<FlipbookSampler>("fs");
    ASSERT_NE(sampler, nullptr);
    EXPECT_EQ(sampler->getMaterial(), actor->materialInstances[0]);
    // An index of 0 or more means that the parameter was found by name in the material; a missing
    // one would give a negative index.
    EXPECT_GE(sampler->parameterIndex(FlipbookSampler::paramTextureST), 0);
    EXPECT_GE(sampler->parameterIndex(FlipbookSampler::paramFlipbookTex), 0);
    ASSERT_EQ(run("fs:setFrame(0)"), "");
    // The actor goes with its instances, as its destroy does.
    destroyNode(actor);
    ASSERT_EQ(resolveGlobal<void>("actor"), nullptr);
    // Both setters would write into the material if the sampler still had it, but that material
    // was freed with the actor. The sampler has to have let go of it by now.
    ASSERT_EQ(run("fs:setFrame(1); fs:setTime(0.1); fs:destroy()"), "");
    frame();
}

TEST_F(RenderBindingsTest, ASamplerOnTheModelsMaterialKeepsTheModel) {
    play();
    SGModelInstance* first = addActor("first", "story:models/flip.kmd");
    SGModelInstance* second = addActor("second", "story:models/flip.kmd");
    // No instance was made for the actor, so the sampler gets the material that both actors share.
    // A material name the model does not have leaves the other sampler without one.
    ASSERT_EQ(run("fs = FlipbookSampler.create(); fs:setFlipbook('story:fx/three.kfb'); fs:setMaterial(first, 'cube');"
                  "other = FlipbookSampler.create(); other:setMaterial(first, 'no such')"),
              "");
    auto* sampler = resolveGlobal<FlipbookSampler>("fs");
    ModelResource* model = first->model();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(sampler->getMaterial(), model->materials[0]);
    EXPECT_EQ(resolveGlobal<FlipbookSampler>("other")->getMaterial(), nullptr);
    destroyNode(first);
    ASSERT_EQ(resolveGlobal<void>("first"), nullptr);
    frame();
    // With both actors gone, the sampler is the last user of the model. The collection after this
    // would unload it, and setFrame would then write into freed memory, if the sampler did not
    // keep the model itself.
    destroyNode(second);
    getResourceManager()->gc(1000.0f);
    ASSERT_EQ(run("fs:setFrame(1); fs:destroy()"), "");
    frame();
    // "other" is never destroyed: the object manager's stop deletes it.
}

} // namespace
} // namespace kelvo
