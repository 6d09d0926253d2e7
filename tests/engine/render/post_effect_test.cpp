// Blit effects and post-effect chains on llvmpipe: the common passthru blit
// with an alpha range and a scissor, the stereo blit's uniforms as GL holds
// them, and chains of small test programs whose pixels are checked against
// colours computed here. Every GL case runs again on an ES 2 context.

#include "engine/core/engine_core.h"
#include "engine/core/service.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/local_filesystem.h"
#include "engine/render/automatic_uniforms.h"
#include "engine/render/material.h"
#include "engine/render/pixel_format.h"
#include "engine/render/post_effect.h"
#include "engine/render/render_device.h"
#include "engine/render/render_target.h"
#include "engine/render/shader.h"
#include "engine/render/texture.h"
#include "shader_packer.h"
#include "support/engine_gl_fixture.h"
#include "support/gl_recorder.h"
#include "support/log_capture.h"
#include "support/render_fixture.h"
#include "support/shader_fixture.h"
#include "support/temp_dir.h"
#include "support/zip_fixture.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// The vertex position is already in clip space. Its range of -1 to 1 becomes 0 to 1 for the
// texture, so a full-screen shape shows the whole input once.
constexpr const char* kVertex = "attribute vec3 a_position;\nvarying vec2 v_texcoord;\n"
                                "void main() {\n  v_texcoord = a_position.xy * 0.5 + 0.5;\n"
                                "  gl_Position = vec4(a_position.xy, 0.0, 1.0);\n}\n";
// Samplers are found by name: u_texture0 belongs to a pass's first input and u_texture1 to its
// second. A test program has to keep these names to receive its textures.
constexpr const char* kCopy = "precision mediump float;\nuniform sampler2D u_texture0;\nvarying vec2 v_texcoord;\n"
                              "void main() { gl_FragColor = texture2D(u_texture0, v_texcoord); }\n";
// Alpha passes through unchanged, so inverting twice gives back the input exactly.
constexpr const char* kInvert = "precision mediump float;\nuniform sampler2D u_texture0;\nvarying vec2 v_texcoord;\n"
                                "void main() {\n  vec4 c = texture2D(u_texture0, v_texcoord);\n"
                                "  gl_FragColor = vec4(1.0 - c.rgb, c.a);\n}\n";
constexpr const char* kTint = "precision mediump float;\nuniform sampler2D u_texture0;\nuniform vec4 u_tint;\n"
                              "varying vec2 v_texcoord;\n"
                              "void main() { gl_FragColor = texture2D(u_texture0, v_texcoord) * u_tint; }\n";
constexpr const char* kAverage = "precision mediump float;\nuniform sampler2D u_texture0;\n"
                                 "uniform sampler2D u_texture1;\nvarying vec2 v_texcoord;\n"
                                 "void main() {\n  gl_FragColor = 0.5 * (texture2D(u_texture0, v_texcoord) +"
                                 " texture2D(u_texture1, v_texcoord));\n}\n";
// The input's colour; alpha 1 when both sizes arrived, 0 when none did.
constexpr const char* kSizes = "precision mediump float;\nuniform sampler2D u_texture0;\nuniform vec2 u_textureSize;\n"
                               "uniform vec2 u_texelSize;\nvarying vec2 v_texcoord;\n"
                               "void main() {\n  vec2 one = u_textureSize * u_texelSize;\n"
                               "  gl_FragColor = vec4(texture2D(u_texture0, v_texcoord).rgb, 0.5 * (one.x + one.y));\n}\n";

using Rgba = std::vector<unsigned char>;

// Within one step of each channel.
::testing::AssertionResult near(const Rgba& got, const std::vector<double>& want) {
    // The length of want decides what is compared: three values leave alpha unchecked. A channel
    // missing from got counts as a mismatch, so an empty read cannot pass.
    for (size_t i = 0; i < want.size(); ++i) {
        // The tolerance includes a difference of exactly 1, so an expected 127.5 accepts both 127
        // and 128, whichever way the driver rounds.
        if (i >= got.size() || std::fabs(static_cast<double>(got[i]) - want[i]) > 1.0) {
            ::testing::AssertionResult failure = ::testing::AssertionFailure();
            failure << "got (";
            for (unsigned char c : got) {
                failure << static_cast<int>(c) << " ";
            }
            failure << ") want (";
            for (double w : want) {
                failure << w << " ";
            }
            return failure << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

// An RGBA8 target cleared to a colour.
RenderTarget* clearedTarget(RenderDevice* device, u32 w, u32 h, f32 r, f32 g, f32 b, f32 a) {
    RenderTarget* t = device->createRenderTarget(w, h, false, 1);
    EXPECT_TRUE(t->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1));
    t->bind();
    t->setViewport(RenderRect{0, 0, static_cast<i32>(w), static_cast<i32>(h)}, true);
    // A GL clear obeys the scissor and the write masks, so state left by an earlier draw could
    // keep part of the target from being cleared. The default state is applied first for that
    // reason.
    device->applyRenderState(&defaultRenderState);
    device->setClearColor(r, g, b, a);
    device->clear(1);
    // The target stays bound, and the caller has to destroy it. The fixtures keep it in m_targets
    // for that.
    return t;
}

// Reading binds t and leaves it bound. A draw meant for another target must bind that one again
// afterwards.
Rgba pixelOf(RenderTarget* t, int x, int y) {
    t->bind();
    return test::readPixels(x, y, 1, 1);
}

// The stereo blit with GL's calls counted: on a device without the engine's
// loader thread, which reads the dispatch table the recorder rewrites.
class StereoBlitTest : public test::RenderDeviceTest {
protected:
    void SetUp() override {
        RenderDeviceTest::SetUp();
        if (HasFatalFailure() || !m_temp.enter("stereoblit")) {
            return;
        }
        // The address manager the blit registers its path with.
        ServiceRegistry::init();
        // The built shader is copied to the place in the temporary directory where the address
        // common:shaders/ui/stereopassthru.shd leads, so the blit loads it through the usual file
        // system path.
        const std::string bytes = test::fileBytes(test::commonShaderPath("ui/stereopassthru"));
        ASSERT_FALSE(bytes.empty());
        ASSERT_TRUE(test::writeFileMakingDirs("common/shaders/ui/stereopassthru.shd", bytes));
        ASSERT_TRUE(FileSystemRegistry::setDefault(new LocalFileSystem()));
    }

    // Targets go first, while the device they are destroyed through still exists. The device
    // follows, then the file systems and services, and the temporary directory last.
    void TearDown() override {
        for (RenderTarget* target : m_targets) {
            m_device->destroyRenderTarget(target);
        }
        m_targets.clear();
        RenderDeviceTest::TearDown();
        FileSystemRegistry::destroyAll();
        destroyServices();
        m_temp.leave();
    }

    // Registers the target for TearDown, so a test that stops at a failed assertion does not leak
    // it.
    RenderTarget* target(u32 w, u32 h, f32 r, f32 g, f32 b, f32 a) {
        m_targets.push_back(clearedTarget(m_device, w, h, r, g, b, a));
        return m_targets.back();
    }

    // The test body is a member of the fixture so that the ES 2 subclass can run the same code.
    void stereoBlitCase();

    test::TempDir m_temp;
    std::vector<RenderTarget*> m_targets;
};

class PostEffectTest : public test::EngineGlTest {
protected:
    void SetUp() override {
        EngineGlTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The pointer is taken once the base fixture has built the engine. TearDown uses it to
        // destroy the targets, which has to happen before the base fixture takes the engine down.
        m_device = g_renderDevice;
        // The build's common blits, where their addresses lead.
        for (const char* name : {"ui/passthru", "ui/stereopassthru"}) {
            const std::string bytes = test::fileBytes(test::commonShaderPath(name));
            ASSERT_FALSE(bytes.empty()) << name;
            ASSERT_TRUE(test::writeFileMakingDirs(std::string("common/shaders/") + name + ".shd", bytes));
        }
    }

    void TearDown() override {
        for (RenderTarget* target : m_targets) {
            m_device->destroyRenderTarget(target);
        }
        m_targets.clear();
        EngineGlTest::TearDown();
    }

    // A linked program of the test vertex source and fragment.
    ShaderGL_ES2* program(const char* fragment) {
        // Scanning and compiling use expectations rather than assertions because the function must
        // return a value. A broken program therefore still reaches the caller, with the error text
        // already in the test output.
        auto made = std::make_unique<ShaderGL_ES2>();
        std::string error;
        EXPECT_TRUE(tools::scanShader(kVertex, fragment, "t:pass.shd", 0, made.get(), &error)) << error;
        EXPECT_TRUE(made->compile()) << made->getErrorText().text();
        // Ownership leaves with the raw pointer. The callers hand it straight to setProgram.
        return made.release();
    }

    RenderTarget* target(u32 w, u32 h, f32 r, f32 g, f32 b, f32 a) {
        m_targets.push_back(clearedTarget(m_device, w, h, r, g, b, a));
        return m_targets.back();
    }

    static Rgba pixel(RenderTarget* t, int x, int y) { return pixelOf(t, x, y); }

    // inputs.size() must fit the fixed array in the descriptor, since the loop copies without a
    // bound. The tests use at most two inputs.
    static PostEffectDesc desc(const char* name, std::vector<PostEffectBinding> inputs) {
        PostEffectDesc d;
        d.name = name;
        d.inputCount = static_cast<u32>(inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) {
            d.inputs[i] = inputs[i];
        }
        return d;
    }

    // Which fields count depends on type: arg0 is a pass name for PEI_PASS and an address for
    // PEI_TEXTURE_RESOURCE, and target is given with PEI_TARGET_ATTACHMENT. The defaults fill the
    // rest.
    static PostEffectBinding binding(u32 type, const char* arg0 = "", u32 attachment = 0, RenderTarget* t = nullptr) {
        PostEffectBinding b;
        b.type = type;
        b.arg0 = arg0;
        b.attachment = attachment;
        b.target = t;
        return b;
    }

    // add, a pass on its own program, bindShader: what a script's
    // addPostEffect does.
    PostEffectPass* addPass(PostEffectChain& chain, const PostEffectDesc& d, const char* fragment) {
        // add can refuse a descriptor, for example when a texture resource cannot be had. The null
        // is passed on before any program is made that would then have no owner.
        PostEffectPass* pass = chain.add(&d);
        if (pass == nullptr) {
            return nullptr;
        }
        pass->material.setPassCount(1);
        pass->material.getPass(0)->setProgram(program(fragment), true);
        // Must follow setProgram: it looks up the uniform locations of the pass's program, and a
        // pass without one keeps kNoUniform in its slots.
        PostEffectPass::bindShader(pass);
        return pass;
    }

    // The value an 8-bit channel holds after storing v: 0.2 becomes 51, 0.4 becomes 102 and 0.5
    // becomes 128. Expectations built on it allow for the rounding of the first store.
    static f32 byte(f32 v) { return std::round(v * 255.0f); }

    void blitCase();
    void chainCase();
    void faultCase();

    RenderDevice* m_device = nullptr;
    std::vector<RenderTarget*> m_targets;
};

void PostEffectTest::blitCase() {
    PassthruBlit blit;
    ASSERT_TRUE(blit.load(m_device, "common:shaders/ui/passthru.shd"));
    EXPECT_NE(blit.textureUniform(), kNoUniform);
    EXPECT_NE(blit.minAlphaUniform(), kNoUniform);
    EXPECT_NE(blit.maxAlphaUniform(), kNoUniform);
    // shown is the alpha after clamping, scaled to 255: 1.0 is cut to 0.75, which is 191.25, 0.0
    // is raised to 0.25, which is 63.75, and 0.5 stays at 127.5.
    struct Case {
        f32 alpha;
        double shown;
    };
    // The range (0.25, 0.75) clamps the texture's alpha.
    for (const Case& c : {Case{1.0f, 191.25}, Case{0.0f, 63.75}, Case{0.5f, 127.5}}) {
        SCOPED_TRACE(c.alpha);
        RenderTarget* source = target(4, 4, 1.0f, 0.5f, 0.0f, c.alpha);
        RenderTarget* screen = target(32, 32, 0.0f, 0.0f, 1.0f, 1.0f);
        screen->bind();
        m_device->setViewport(RenderRect{0, 0, 32, 32}, true);
        // Origin and size, so pixels 8 to 23 are drawn in both directions. The positions checked
        // below are the last ones on either side of those edges: 7 and 8, 23 and 24.
        const BlitScissor scissor{8, 8, 16, 16};
        // The blit sends its uniforms once per view version. Without this step a draw with new
        // parameters could still use the values of the previous one.
        AutomaticUniforms::bumpViewVersion();
        blit.draw(BlitParams{source->getTexture(0), &scissor, 0.25f, 0.75f});
        // Both the device's record of the state and GL itself are checked. If they disagreed, a
        // later change of state could be skipped as already made.
        EXPECT_EQ(m_device->getRenderState()->scissorEnable, 0) << "end switches the scissor off";
        EXPECT_EQ(glIsEnabled(GL_SCISSOR_TEST), GL_FALSE);
        for (int xy : {8, 16, 23}) {
            EXPECT_TRUE(near(pixel(screen, xy, xy), {255, 127.5, 0, c.shown})) << xy;
        }
        for (int xy : {0, 7, 24, 31}) {
            EXPECT_TRUE(near(pixel(screen, xy, xy), {0, 0, 255, 255})) << "outside the scissor at " << xy;
        }
        // Without a scissor the whole target.
        screen->bind();
        // The alpha range changes from (0.25, 0.75) to (0, 1), which reaches the program because
        // the view version moves on.
        AutomaticUniforms::bumpViewVersion();
        blit.draw(BlitParams{source->getTexture(0), nullptr, 0.0f, 1.0f});
        // Row 30 lies outside the earlier scissor, so the source colour here shows that the whole
        // target was drawn.
        EXPECT_TRUE(near(pixel(screen, 1, 30), {255, 127.5, 0, byte(c.alpha)}));
    }
    PassthruBlit missing;
    EXPECT_FALSE(missing.load(m_device, "common:shaders/ui/none.shd"));
    // A blit whose load failed has no program. Drawing with it must do nothing, even with empty
    // parameters.
    missing.draw(BlitParams{});
    EXPECT_FALSE(PassthruBlit().load(nullptr, "common:shaders/ui/passthru.shd"));
}

void StereoBlitTest::stereoBlitCase() {
    StereoPassthruBlit blit;
    ASSERT_TRUE(blit.load(m_device, "common:shaders/ui/stereopassthru.shd"));
    RenderTarget* source = target(4, 4, 0.0f, 1.0f, 0.0f, 1.0f);
    RenderTarget* screen = target(16, 16, 0.0f, 0.0f, 0.0f, 1.0f);
    screen->bind();
    StereoBlitParams params;
    params.texture = source->getTexture(0);
    params.lensOffset = 0.5f;
    params.distortion[0] = 0.1f;
    params.distortion[1] = 0.2f;
    params.distortion[2] = 0.3f;
    params.distortion[3] = 1.5f;
    params.minAlpha = 0.125f;
    // The source's alpha of 1 is cut to this value, which gives the 0.875 * 255 = 223.125 expected
    // of the pixel at the end.
    params.maxAlpha = 0.875f;
    params.aspectRatio = 2.0f;
    const GLuint name = blit.shader()->program();
    // Reads a uniform back from GL rather than from the engine's own copy. GL writes as many
    // floats as the uniform has, so the buffer has room for four, and the -1 fill shows up where
    // nothing was written.
    auto value = [name](const char* uniform, int n) {
        const GLint location = glGetUniformLocation(name, uniform);
        EXPECT_GE(location, 0) << uniform;
        std::vector<f32> out(4, -1.0f);
        glGetUniformfv(name, location, out.data());
        out.resize(static_cast<size_t>(n));
        return out;
    };
    {
        // The recorder lives in this block alone, so the pixel read after it runs on the normal
        // dispatch table.
        test::GlCallRecorder gl;
        AutomaticUniforms::bumpViewVersion();
        blit.draw(params);
        EXPECT_EQ(gl.count("glUniform1fv"), 4u) << "min and max alpha, aspect ratio, lens offset";
        EXPECT_EQ(gl.count("glUniform4fv"), 1u) << "the distortion";
        // The two draw calls are added up because the test does not care which one the blit uses,
        // just that it draws once.
        EXPECT_EQ(gl.count("glDrawArrays") + gl.count("glDrawElements"), 1u);
        EXPECT_EQ(value("u_minAlpha", 1), std::vector<f32>{0.125f});
        EXPECT_EQ(value("u_maxAlpha", 1), std::vector<f32>{0.875f});
        EXPECT_EQ(value("u_aspectRatio", 1), std::vector<f32>{2.0f});
        EXPECT_EQ(value("u_lensOffset", 1), std::vector<f32>{0.5f});
        // Exact comparison works because the floats pass through unchanged: the same constants are
        // stored, sent and read back.
        EXPECT_EQ(value("u_distortion", 4), (std::vector<f32>{0.1f, 0.2f, 0.3f, 1.5f}));
        GLint unit = -1;
        glGetUniformiv(name, glGetUniformLocation(name, "u_texture0"), &unit);
        EXPECT_EQ(unit, 0);

        // The same view sends nothing again; the next view does.
        gl.clear();
        // The parameters and the view version are unchanged here. The blit draws again but relies
        // on the values the program already holds.
        blit.draw(params);
        EXPECT_EQ(gl.count("glUniform1fv") + gl.count("glUniform4fv"), 0u);
        AutomaticUniforms::bumpViewVersion();
        // The offset changes along with the version. Changing a parameter alone would not send it.
        params.lensOffset = -0.5f;
        blit.draw(params);
        EXPECT_EQ(gl.count("glUniform1fv"), 4u);
        EXPECT_EQ(value("u_lensOffset", 1), std::vector<f32>{-0.5f});
    }
    // The centre of the lens shows the texture.
    EXPECT_TRUE(near(pixelOf(screen, 4, 8), {0, 255, 0, 223.125}));
}

void PostEffectTest::chainCase() {
    // These components land on whole bytes, 51, 102 and 153, so storing the input adds no rounding
    // error to what the passes compute.
    const f32 c0[4] = {0.2f, 0.4f, 0.6f, 1.0f};
    RenderTarget* input = target(8, 8, c0[0], c0[1], c0[2], c0[3]);
    PostEffectChain chain;
    // add is tried before init on purpose: it must refuse a null descriptor, and also a good one
    // while there is no device to create the target with.
    EXPECT_EQ(chain.add(nullptr), nullptr);
    const PostEffectDesc noDevice = desc("x", {});
    EXPECT_EQ(chain.add(&noDevice), nullptr) << "no device";
    chain.init(m_device);
    chain.resize(8, 8);
    // With nothing to run the chain answers the input's own texture, so callers can show the
    // result without asking whether there are passes.
    EXPECT_EQ(chain.run(input, nullptr), input->getTexture(0)) << "no passes";

    // invert(input) -> tint(previous) -> average(input, "tint").
    PostEffectPass* invert = addPass(chain, desc("invert", {binding(PEI_INPUT_ATTACHMENT)}), kInvert);
    // PEI_PREVIOUS names no pass. It means the output of the nearest enabled pass before this one,
    // or the chain's input if there is none.
    PostEffectPass* tint = addPass(chain, desc("tint", {binding(PEI_PREVIOUS)}), kTint);
    PostEffectPass* average =
        addPass(chain, desc("average", {binding(PEI_INPUT_ATTACHMENT), binding(PEI_PASS, "tint")}), kAverage);
    ASSERT_NE(invert, nullptr);
    ASSERT_NE(tint, nullptr);
    ASSERT_NE(average, nullptr);
    // The name "tint" is turned into its position when the pass is added, since that pass already
    // exists. Later runs then go by index.
    EXPECT_EQ(average->inputs[1].index, 1u);
    EXPECT_EQ(chain.findPass(tint->nameHash), 1u);
    EXPECT_EQ(chain.findPass(12345u), kNoPass);
    EXPECT_EQ(invert->target->getWidth(), 8u);
    EXPECT_NE(average->textureUniforms[1], kNoUniform);
    // kAverage declares two samplers and no size uniforms. What a program lacks stays at
    // kNoUniform, so nothing is sent for it.
    EXPECT_EQ(average->textureUniforms[2], kNoUniform);
    EXPECT_EQ(average->textureSizeUniform, kNoUniform);
    const MaterialPass* state = tint->material.getPass(0);
    // A pass covers its whole target, so depth, culling and scissor are off. Left on, any of them
    // could drop part of the picture.
    EXPECT_EQ(state->renderState.depthEnable, 0);
    EXPECT_EQ(state->renderState.depthWrite, 0);
    EXPECT_EQ(state->renderState.cullingEnable, 0);
    EXPECT_EQ(state->renderState.scissorEnable, 0);
    const f32 tintColour[4] = {0.5f, 1.0f, 0.25f, 1.0f};
    // u_tint is set as an ordinary material value. The cast is valid because typeValue was asked
    // for.
    auto* tintValue = static_cast<MaterialValueParameter*>(
        tint->material.getPass(0)->addParameter(MaterialParameter::typeValue, "u_tint", nullptr));
    ASSERT_NE(tintValue, nullptr);
    tintValue->set(tintColour, sizeof(tintColour));

    TextureGL* out = chain.run(input, nullptr);
    EXPECT_EQ(out, average->target->getTexture(0));
    std::vector<double> inverted(3);
    std::vector<double> tinted(3);
    std::vector<double> averaged(3);
    // The expectation follows the chain by hand: red starts at 51, is inverted to 204, tinted by
    // 0.5 to 102 and averaged with the input to 76.5. Blue goes 153, 102, 25.5, 89.25.
    for (int i = 0; i < 3; ++i) {
        const double stored = byte(c0[i]);
        inverted[i] = 255.0 - stored;
        tinted[i] = inverted[i] * tintColour[i];
        averaged[i] = 0.5 * (stored + tinted[i]);
    }
    EXPECT_TRUE(near(pixel(invert->target, 3, 3), inverted));
    EXPECT_TRUE(near(pixel(tint->target, 3, 3), tinted));
    EXPECT_TRUE(near(pixel(average->target, 3, 3), averaged));

    // Disabled passes are skipped: the previous enabled pass feeds "tint".
    invert->enabled = 0;
    chain.run(input, nullptr);
    // Without the inversion the tint works on the input itself, so the channels become 25.5, 102
    // and 38.25.
    EXPECT_TRUE(near(pixel(tint->target, 5, 2),
                     {byte(c0[0]) * tintColour[0], byte(c0[1]) * tintColour[1], byte(c0[2]) * tintColour[2]}));
    invert->enabled = tint->enabled = average->enabled = 0;
    // A chain whose passes are all switched off behaves like an empty one, and does not return the
    // picture of an earlier run.
    EXPECT_EQ(chain.run(input, nullptr), input->getTexture(0)) << "every pass disabled";
    chain.clear();
    EXPECT_EQ(chain.getPassCount(), 0u);

    // A pass named before it exists resolves at the first run: "early"
    // inverts "late", which inverts the input, so from the second run on
    // "early" shows the input again.
    chain.resize(8, 8);
    PostEffectPass* early = addPass(chain, desc("early", {binding(PEI_PASS, "late")}), kInvert);
    ASSERT_NE(early, nullptr);
    // No pass is called "late" yet, so the index stays open without the add being refused.
    EXPECT_EQ(early->inputs[0].index, kNoPass);
    ASSERT_NE(addPass(chain, desc("late", {binding(PEI_INPUT_ATTACHMENT)}), kInvert), nullptr);
    // "early" runs before "late" has drawn anything, so its picture is not checked after this run,
    // only that the index was found.
    chain.run(input, nullptr);
    EXPECT_EQ(early->inputs[0].index, 1u);
    chain.run(input, nullptr);
    EXPECT_TRUE(near(pixel(early->target, 4, 4), {byte(c0[0]), byte(c0[1]), byte(c0[2])}));

    // Another target's attachment, and a source material copied into a pass.
    RenderTarget* other = target(8, 8, 1.0f, 0.0f, 1.0f, 1.0f);
    Material source;
    source.setName("tinted");
    source.setPassCount(1);
    source.getPass(0)->setProgram(program(kTint), true);
    auto* sourceTint = static_cast<MaterialValueParameter*>(
        source.getPass(0)->addParameter(MaterialParameter::typeValue, "u_tint", nullptr));
    ASSERT_NE(sourceTint, nullptr);
    sourceTint->set(tintColour, sizeof(tintColour));
    const PostEffectDesc fromOther = desc("fromOther", {binding(PEI_TARGET_ATTACHMENT, "", 0, other)});
    // Copies the program and parameters of the source material and looks up the uniforms too, so
    // no bindShader call is needed. The pass takes its name from the descriptor, not from the
    // material's "tinted".
    PostEffectPass* copied = chain.addFromMaterial(&fromOther, &source);
    ASSERT_NE(copied, nullptr);
    EXPECT_STREQ(copied->material.name().text(), "fromOther");
    EXPECT_NE(copied->textureUniforms[0], kNoUniform);
    EXPECT_EQ(chain.run(input, nullptr), copied->target->getTexture(0));
    // The other target is magenta, so the tint leaves 127.5 red, no green and 63.75 blue. The
    // chain's input does not appear in it.
    EXPECT_TRUE(near(pixel(copied->target, 1, 1), {255 * 0.5, 0, 255 * 0.25}));
    Material empty;
    // A material without passes has nothing to copy. The refused pass leaves the count at 3:
    // "early", "late" and "fromOther".
    EXPECT_EQ(chain.addFromMaterial(&fromOther, &empty), nullptr);
    EXPECT_EQ(chain.getPassCount(), 3u);

    // A texture resource: a missing picture loads as the engine's magenta.
    const PostEffectDesc picture = desc("picture", {binding(PEI_TEXTURE_RESOURCE, "t:none.dds")});
    PostEffectPass* shown = addPass(chain, picture, kSizes);
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->inputs[0].texture.isValid());
    EXPECT_EQ(chain.run(input, nullptr), shown->target->getTexture(0));
    // Alpha 255 shows that kSizes received both values: size times texel size is 1 on each axis,
    // and half their sum is 1.
    EXPECT_TRUE(near(pixel(shown->target, 1, 1), {255, 0, 255, 255}));
    // One that cannot be had refuses the pass.
    {
        test::LogCapture log;
        // The replaced lookup returns an empty handle for any address. It is global, so it is put
        // back right after the add, before anything else asks for a resource.
        setMaterialResourceLookup([](const Uri&, u32) { return ResourceHandle(); });
        const PostEffectDesc missing = desc("missing", {binding(PEI_TEXTURE_RESOURCE, "t:gone.dds")});
        EXPECT_EQ(chain.add(&missing), nullptr);
        setMaterialResourceLookup(nullptr);
        EXPECT_EQ(chain.getPassCount(), 4u);
        EXPECT_GE(log.countContaining("t:gone.dds"), 1u);
    }

    // Sizes: divisors over the chain's size, at least 1 x 1, and the sizes
    // and texel sizes of the inputs, fresh after a resize.
    chain.clear();
    chain.resize(1280, 720);
    PostEffectDesc quarter = desc("quarter", {binding(PEI_INPUT_ATTACHMENT)});
    // 1280 x 720 divided by 4 gives 320 x 180.
    quarter.sizeDivisorX = quarter.sizeDivisorY = 4;
    PostEffectPass* small = addPass(chain, quarter, kCopy);
    PostEffectDesc tiny = desc("tiny", {binding(PEI_INPUT_ATTACHMENT)});
    // A divisor of 0 must not lead to a division by zero, and 720 / 3000 rounds down to 0. Both
    // sides end at 1, because a target needs at least one pixel.
    tiny.sizeDivisorX = 0;
    tiny.sizeDivisorY = 3000;
    PostEffectPass* dot = addPass(chain, tiny, kCopy);
    PostEffectPass* sizes = addPass(chain, desc("sizes", {binding(PEI_PASS, "quarter")}), kSizes);
    ASSERT_NE(small, nullptr);
    ASSERT_NE(dot, nullptr);
    ASSERT_NE(sizes, nullptr);
    EXPECT_EQ(small->target->getWidth(), 320u);
    EXPECT_EQ(small->target->getHeight(), 180u);
    EXPECT_EQ(dot->target->getWidth(), 1u);
    EXPECT_EQ(dot->target->getHeight(), 1u);
    ASSERT_NE(sizes->textureSizeUniform, kNoUniform);
    ASSERT_NE(sizes->texelSizeUniform, kNoUniform);
    const GLuint name = sizes->material.getPass(0)->program()->program();
    // Reads the live uniform from GL. Both size uniforms are vec2, so two floats are enough.
    auto read2 = [name](const char* uniform) {
        std::vector<f32> out(2, -1.0f);
        glGetUniformfv(name, glGetUniformLocation(name, uniform), out.data());
        return out;
    };
    chain.run(input, nullptr);
    EXPECT_EQ(read2("u_textureSize"), (std::vector<f32>{320.0f, 180.0f}));
    // Texel sizes are the reciprocals, 1 / 320 and 1 / 180. They are compared with a tolerance
    // since 1 / 180 has no exact float.
    std::vector<f32> texel = read2("u_texelSize");
    EXPECT_NEAR(texel[0], 0.003125f, 1e-7f);
    EXPECT_NEAR(texel[1], 0.0055556f, 1e-7f);
    chain.resize(640, 360);
    // The passes survive the resize and the pointers to them stay valid, but their targets are
    // read again through the pass instead of being remembered across the call.
    EXPECT_EQ(small->target->getWidth(), 160u);
    EXPECT_EQ(small->target->getHeight(), 90u);
    EXPECT_EQ(dot->target->getWidth(), 1u);
    chain.run(input, nullptr);
    // The size uniform follows the new input after the next run. A value kept from before the
    // resize would still read 320 x 180.
    EXPECT_EQ(read2("u_textureSize"), (std::vector<f32>{160.0f, 90.0f}));
    texel = read2("u_texelSize");
    EXPECT_NEAR(texel[0], 1.0f / 160.0f, 1e-7f);
    EXPECT_NEAR(texel[1], 1.0f / 90.0f, 1e-7f);
}

void PostEffectTest::faultCase() {
    RenderTarget* input = target(8, 8, 0.2f, 0.4f, 0.6f, 1.0f);
    PostEffectChain chain;
    chain.init(m_device);
    chain.resize(8, 8);
    // "first" leaves the input bound on unit 0; the passes after it read a
    // name that matches nothing, and their own name. Both slots stay
    // unbound: they show no texture, neither the input nor their own last
    // picture.
    PostEffectPass* first = addPass(chain, desc("first", {binding(PEI_INPUT_ATTACHMENT)}), kCopy);
    PostEffectPass* lost = addPass(chain, desc("lost", {binding(PEI_PASS, "nowhere")}), kSizes);
    // A pass that reads its own target would sample the texture it is drawing to, which GL leaves
    // undefined, so the slot has to stay empty.
    PostEffectPass* self = addPass(chain, desc("self", {binding(PEI_PASS, "self")}), kCopy);
    // 42 is none of the input types used here. The pass is still added and drawn, with its slot
    // unbound.
    PostEffectPass* bad = addPass(chain, desc("bad", {binding(42)}), kCopy);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(lost, nullptr);
    ASSERT_NE(self, nullptr);
    ASSERT_NE(bad, nullptr);
    // A picture of its own that sampling itself would show.
    self->target->bind();
    self->target->setViewport(RenderRect{0, 0, 8, 8}, true);
    m_device->applyRenderState(&defaultRenderState);
    // Green is the marker: the loop below expects 0 in the green channel, so sampling this picture
    // would be noticed.
    m_device->setClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    m_device->clear(1);
    // The second run starts with pictures in the targets and the input bound from the run before,
    // so anything left over would show up then.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(chain.run(input, nullptr), bad->target->getTexture(0));
        EXPECT_TRUE(near(pixel(first->target, 2, 2), {51, 102, 153, 255}));
        EXPECT_EQ(lost->inputs[0].index, kNoPass);
        // The pass's own name does resolve, to index 2. The slot is therefore left empty because
        // the index is the pass's own, not because the name was unknown.
        EXPECT_EQ(self->inputs[0].index, 2u);
        for (PostEffectPass* pass : {lost, self, bad}) {
            const Rgba shown = pixel(pass->target, 2, 2);
            EXPECT_EQ(shown[0], 0) << pass->material.name().text();
            EXPECT_EQ(shown[1], 0) << pass->material.name().text();
            EXPECT_EQ(shown[2], 0) << pass->material.name().text();
        }
        // kSizes builds its alpha from the two sizes, so 0 means that both arrived as zero or not
        // at all. A size left over from another input would raise it.
        EXPECT_EQ(pixel(lost->target, 2, 2)[3], 0) << "no sizes for a slot without texture";
        const GLuint name = lost->material.getPass(0)->program()->program();
        std::vector<f32> size(2, -1.0f);
        glGetUniformfv(name, glGetUniformLocation(name, "u_textureSize"), size.data());
        EXPECT_EQ(size, (std::vector<f32>{0.0f, 0.0f}));
    }
    // A pass without program is skipped.
    const PostEffectDesc bareDesc = desc("bare", {binding(PEI_PREVIOUS)});
    // The descriptor is fine, so the pass is added, but no program is ever set. The run goes past
    // it, and the result is still the texture of "bad", the last pass that can draw.
    PostEffectPass* bare = chain.add(&bareDesc);
    ASSERT_NE(bare, nullptr);
    PostEffectPass::bindShader(bare);
    EXPECT_EQ(bare->textureUniforms[0], kNoUniform);
    EXPECT_EQ(chain.run(input, nullptr), bad->target->getTexture(0));
}

TEST_F(PostEffectTest, PassthruBlitClampsAlphaInsideTheScissor) { blitCase(); }
TEST_F(StereoBlitTest, UniformsReachGl) { stereoBlitCase(); }
TEST_F(PostEffectTest, ChainsOfPassesAndTheirInputs) { chainCase(); }
TEST_F(PostEffectTest, InputsThatNameNoOtherPassStayUnbound) { faultCase(); }

// The same on an ES 2 context, in a child process.
class PostEffectEs2Child : public PostEffectTest {
protected:
    void SetUp() override {
        // Without the override the base SetUp is not run, so nothing is built in the parent
        // process. TearDown makes the same test for that reason: there is nothing to take down.
        if (!test::runningWithEs2Override()) {
            GTEST_SKIP() << "runs in the ES 2 child process";
        }
        PostEffectTest::SetUp();
        if (!HasFatalFailure()) {
            // Confirms that the override took effect. Otherwise the cases would pass on ES 3 and
            // say nothing about ES 2.
            ASSERT_EQ(m_device->glMajor(), 2u);
        }
    }
    void TearDown() override {
        if (test::runningWithEs2Override()) {
            PostEffectTest::TearDown();
        }
    }
};

TEST_F(PostEffectEs2Child, Blit) { blitCase(); }
TEST_F(PostEffectEs2Child, Chain) { chainCase(); }
TEST_F(PostEffectEs2Child, Faults) { faultCase(); }

// Has no SetUp of its own, so its device is built and taken down in the parent process too. The
// skip therefore sits in the test body.
class StereoBlitEs2Child : public StereoBlitTest {};

TEST_F(StereoBlitEs2Child, UniformsReachGl) {
    if (!test::runningWithEs2Override()) {
        GTEST_SKIP() << "runs in the ES 2 child process";
    }
    ASSERT_EQ(m_device->glMajor(), 2u);
    stereoBlitCase();
}

TEST(PostEffectEs2Test, BlitsAndChainsWorkOnEs2) {
    std::string output;
    // Starts this test program again with the override in its environment, because the context
    // version is chosen when the context is made. The filter picks the two child fixtures and
    // nothing else.
    const int status =
        test::runSelf({"MESA_GLES_VERSION_OVERRIDE=2.0"}, {"--gtest_filter=PostEffectEs2Child.*:StereoBlitEs2Child.*"}, &output);
    EXPECT_EQ(status, 0) << output;
    // Skipped tests do not make the exit status fail, so the count is checked as well: Blit, Chain
    // and Faults plus the stereo UniformsReachGl make 4. A test added to either child fixture
    // changes this number.
    EXPECT_NE(output.find("[  PASSED  ] 4 tests"), std::string::npos) << output;
}

} // namespace
} // namespace kelvo
