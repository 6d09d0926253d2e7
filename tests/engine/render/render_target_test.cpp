/*
 * Exercises render targets against a live GL context. Attaching a format or wrapping a texture
 * only describes a slot; bind builds the framebuffer from the description, takes the attachments
 * it needs from a shared pool and binds the result. A build that fails leaves framebuffer() at 0
 * and binds nothing. Attaching over a pooled slot gives its object back, and a new size drops the
 * framebuffer, so the next bind builds again. Slots 0 to 3 are for colour, 4 and 5 for depth. The
 * tests therefore describe, bind and then inspect, and they destroy a target before the fixture
 * destroys the textures it wraps.
 */
#include "engine/render/render_target.h"

#include "engine/render/gl_dispatch.h"
#include "engine/render/pixel_format.h"
#include "engine/render/render_device.h"
#include "engine/render/texture.h"
#include "engine/resource/image.h"
#include "platform/android/device_caps.h"
#include "support/gl_recorder.h"
#include "support/render_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

// texture() keeps what it creates in m_textures, because a target does not own a texture it wraps.
// TearDown destroys them before the base class runs its own, as destroyTexture is a call on the
// base's device.
class RenderTargetTest : public test::RenderDeviceTest {
protected:
    TextureGL* texture(u32 w, u32 h, u32 format = PF_RGBA8) {
        Image image(w, h, 0, format, Image::Type2D, 1, 1, nullptr, 0);
        TextureGL* t = m_device->createTexture(image);
        EXPECT_NE(t, nullptr);
        m_textures.push_back(t);
        return t;
    }
    void TearDown() override {
        for (TextureGL* t : m_textures) {
            m_device->destroyTexture(t);
        }
        test::RenderDeviceTest::TearDown();
    }
    GLint boundFramebuffer() {
        // Starts at -1 so that a query that writes nothing is not taken for 0, the window's
        // framebuffer.
        GLint bound = -1;
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
        return bound;
    }
    std::vector<TextureGL*> m_textures;
};

TEST_F(RenderTargetTest, AZeroSizedTargetTakesItsWrappedTextureSize) {
    RenderTarget* target = m_device->createRenderTarget(0, 0, false, 1);
    ASSERT_NE(target, nullptr);
    EXPECT_STREQ(target->getType()->name(), "RenderTarget");
    EXPECT_TRUE(target->attachTexture(0, texture(512, 256)));
    target->bind();
    EXPECT_NE(target->framebuffer(), 0u);
    EXPECT_EQ(target->builtWidth(), 512u);
    EXPECT_EQ(target->builtHeight(), 256u);
    EXPECT_TRUE(target->isBound());
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    // A second wrapped texture of another size fails the build: nothing bound.
    EXPECT_TRUE(target->attachTexture(1, texture(64, 64)));
    // With the window's framebuffer bound first, a binding of 0 afterwards shows that the failed
    // bind left it alone. Slot 0 is 512 by 256 and slot 1 is 64 by 64, so no single size fits
    // both.
    m_device->bindDefaultFramebuffer();
    target->bind();
    EXPECT_EQ(target->framebuffer(), 0u);
    EXPECT_EQ(boundFramebuffer(), 0);
    // A target wrapping a texture cannot resize.
    EXPECT_FALSE(target->resize(128, 128, 0));
    m_device->destroyRenderTarget(target);
}

// destroyRenderTarget moves pooled objects from in use to free without deleting them. A target
// with the same size, formats and kinds then gets the same pointers back, and GL creates no
// texture or renderbuffer.
TEST_F(RenderTargetTest, ARebuiltTargetTakesItsObjectsFromThePools) {
    RenderTarget* target = m_device->createRenderTarget(1024, 1024, false, 1);
    target->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1);
    target->attach(4, PF_DEPTH24, AK_RENDERBUFFER, 1);
    target->bind();
    ASSERT_NE(target->framebuffer(), 0u);
    TextureGL* colour = target->getTexture(0);
    TextureGL* depth = target->getTexture(4);
    ASSERT_NE(colour, nullptr);
    EXPECT_TRUE(attachmentPool().isInUse(colour));
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    m_device->destroyRenderTarget(target);
    EXPECT_TRUE(attachmentPool().isFree(colour));
    EXPECT_TRUE(attachmentPool().isFree(depth));

    RenderTarget* again = m_device->createRenderTarget(1024, 1024, false, 1);
    again->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1);
    again->attach(4, PF_DEPTH24, AK_RENDERBUFFER, 1);
    {
        test::GlCallRecorder gl;
        again->bind();
        EXPECT_EQ(gl.count("glGenTextures"), 0u);
        EXPECT_EQ(gl.count("glGenRenderbuffers"), 0u);
    }
    EXPECT_EQ(again->getTexture(0), colour);
    EXPECT_EQ(again->getTexture(4), depth);
    // Unchanged size and samples change nothing.
    EXPECT_TRUE(again->resize(1024, 1024, 0));
    EXPECT_NE(again->framebuffer(), 0u);
    // A real change, 1024 to 512, succeeds but only drops the framebuffer; objects of the new size
    // are fetched at the next bind.
    EXPECT_TRUE(again->resize(512, 512, 0));
    EXPECT_EQ(again->framebuffer(), 0u);

    // Objects in use stay; free ones go.
    again->bind();
    // The small target leaves an object on the free list while again still holds its own, so the
    // release has both sorts to tell apart.
    RenderTarget* other = m_device->createRenderTarget(32, 32, false, 1);
    other->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1);
    other->bind();
    TextureGL* small = other->getTexture(0);
    m_device->destroyRenderTarget(other);
    EXPECT_GT(attachmentPool().freeCount(), 0u);
    m_device->releasePooledAttachments();
    EXPECT_EQ(attachmentPool().freeCount(), 0u);
    EXPECT_FALSE(attachmentPool().isFree(small));
    EXPECT_TRUE(attachmentPool().isInUse(again->getTexture(0)));
    m_device->destroyRenderTarget(again);
}

TEST_F(RenderTargetTest, AttachAndDetachKeepTheMask) {
    struct Step {
        bool attach;
        i32 index;
        u32 mask;
    };
    // Colour slots 0, 2 and 3 share bit 1, slot 4 has bit 2 and slot 5 has bit 4. Detaching slot 2
    // leaves 1 because slot 0 still holds colour; slots 4 and 5 together give 2 + 4 = 6.
    const Step steps[] = {{true, 0, 1}, {true, 2, 1}, {false, 2, 1}, {true, 4, 3}, {false, 0, 2},
                          {true, 5, 6}, {false, 4, 4}, {false, 5, 0}, {true, 3, 1}};
    RenderTarget* target = m_device->createRenderTarget(16, 16, false, 1);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.index);
        // attach takes RGBA8 even in the depth slots; whether a format fits its slot is found out
        // when the framebuffer is built.
        EXPECT_TRUE(s.attach ? target->attach(s.index, PF_RGBA8, AK_TEXTURE_2D, 1) : target->detach(s.index));
        EXPECT_EQ(target->getAttachmentMask(), s.mask);
    }
    m_device->destroyRenderTarget(target);
}

TEST_F(RenderTargetTest, FacesAndIndicesOutsideTheAttachments) {
    RenderTarget* target = m_device->createRenderTarget(16, 16, false, 1);
    target->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1);
    target->attach(1, PF_RGBA8, AK_TEXTURE_CUBE, 1);
    struct Case {
        i32 index;
        u32 face;
        bool accepted;
    };
    // A 2D attachment takes face 0 and a cube takes 1 to 6, not the other way round, while both
    // accept 7. The last slot is 5, so 6 and -1 are refused.
    const Case cases[] = {{0, 0, true}, {0, 3, false}, {0, 7, true}, {1, 0, false}, {1, 1, true},
                          {1, 6, true}, {1, 7, true}, {6, 0, false}, {-1, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index * 10 + static_cast<i32>(c.face));
        EXPECT_EQ(target->setFace(c.index, c.face), c.accepted);
    }
    for (i32 index : {6, -1}) {
        EXPECT_FALSE(target->attach(index, PF_RGBA8, AK_TEXTURE_2D, 1));
        EXPECT_FALSE(target->attachTexture(index, nullptr));
        EXPECT_FALSE(target->detach(index));
        EXPECT_EQ(target->getTexture(index), nullptr);
        EXPECT_EQ(target->getRenderbuffer(index), nullptr);
        EXPECT_EQ(target->getFace(index), -1);
        EXPECT_EQ(target->getFormat(index), -1);
        EXPECT_EQ(target->getKind(index), -1);
    }
    EXPECT_EQ(target->getAttachmentMask(), 1u);
    m_device->destroyRenderTarget(target);
}

TEST_F(RenderTargetTest, AnAttachmentWithoutKindOrFormatFailsTheBuild) {
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        RenderTarget* target = m_device->createRenderTarget(16, 16, false, 1);
        // The result of attach is not checked here, because the failure that matters is the one
        // bind meets when it builds.
        if (c == 0) {
            target->attach(0, PF_RGBA8, AK_WRAPPED, 1); // kind 0 without a texture
        } else {
            target->attach(0, 0xFFFFFFFFu, AK_TEXTURE_2D, 1);
        }
        m_device->bindDefaultFramebuffer();
        target->bind();
        EXPECT_EQ(target->framebuffer(), 0u);
        EXPECT_EQ(boundFramebuffer(), 0);
        m_device->destroyRenderTarget(target);
    }
}

TEST_F(RenderTargetTest, WrappingWherePooledObjectsWereGivesThemBack) {
    RenderTarget* target = m_device->createRenderTarget(64, 64, false, 1);
    target->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1);
    target->bind();
    TextureGL* pooled = target->getTexture(0);
    ASSERT_TRUE(attachmentPool().isInUse(pooled));
    // own belongs to the fixture. If the pool took it, releasing the free attachments would delete
    // a texture that TearDown destroys again.
    TextureGL* own = texture(64, 64);
    target->attachTexture(0, own);
    EXPECT_TRUE(attachmentPool().isFree(pooled));
    EXPECT_EQ(target->attachment(0).pooled, 0);
    target->bind();
    EXPECT_EQ(target->getTexture(0), own);
    // The wrapped texture never reaches the pool, and the target cannot resize.
    target->release();
    EXPECT_FALSE(attachmentPool().isFree(own));
    EXPECT_FALSE(attachmentPool().isInUse(own));
    EXPECT_EQ(target->getTexture(0), own);
    EXPECT_FALSE(target->resize(32, 32, 0));
    // Describing a built target again gives its pooled objects back at once.
    target->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1);
    target->bind();
    TextureGL* second = target->getTexture(0);
    target->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1);
    EXPECT_TRUE(attachmentPool().isFree(second));
    m_device->destroyRenderTarget(target);
}

TEST_F(RenderTargetTest, DiscardNamesOnlyTheDepthItHas) {
    DeviceCaps::instance()->setBool(CAP_GRAPHICS_DISCARD_SUPPORT, true);
    static std::vector<std::vector<GLenum>> s_calls;
    s_calls.clear();
    // Both entry points get the same stub, since ES 3 has the core call and ES 2 the extension.
    // The points are copied because the array need not outlive the call.
    g_gl.glInvalidateFramebuffer = [](GLenum, GLsizei n, const GLenum* points) {
        s_calls.emplace_back(points, points + n);
    };
    g_gl.glDiscardFramebufferEXT = g_gl.glInvalidateFramebuffer;
    RenderTarget* target = m_device->createRenderTarget(16, 16, false, 1);
    target->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1);
    // Colour alone gives no call. The target is not bound in this test, so discard goes by what
    // has been attached.
    target->discard(false);
    target->attach(5, PF_DEPTH24_STENCIL8, AK_RENDERBUFFER, 1);
    // Slot 5 with a depth-stencil format names both points, and discard(true) adds no call. Once
    // slot 4 is filled as well, it takes precedence and depth alone is named, so four discards
    // make two calls.
    target->discard(false);
    target->discard(true);
    target->attach(4, PF_DEPTH16, AK_RENDERBUFFER, 1);
    target->discard(false);
    ASSERT_EQ(s_calls.size(), 2u);
    EXPECT_EQ(s_calls[0], (std::vector<GLenum>{GL_DEPTH_ATTACHMENT, GL_STENCIL_ATTACHMENT}));
    EXPECT_EQ(s_calls[1], (std::vector<GLenum>{GL_DEPTH_ATTACHMENT}));
    m_device->destroyRenderTarget(target);
}

TEST_F(RenderTargetTest, AnIncompleteResolveFramebufferBindsNothingAndBuildsAgain) {
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        RenderTarget* target = m_device->createRenderTarget(32, 32, true, 2);
        static int s_checks = 0;
        s_checks = 0;
        if (c == 0) {
            target->attach(0, PF_L8, AK_TEXTURE_2D, 1); // luminance cannot be rendered to
        } else {
            target->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1);
            g_gl.glCheckFramebufferStatus = [](GLenum) -> GLenum {
                ++s_checks;
                return GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT;
            };
        }
        m_device->bindDefaultFramebuffer();
        target->bind();
        EXPECT_EQ(target->framebuffer(), 0u);
        EXPECT_EQ(target->resolveFramebuffer(), 0u);
        EXPECT_EQ(boundFramebuffer(), 0);
        EXPECT_EQ(attachmentPool().inUseCount(), 0u) << "pooled objects went back";
        // A failed build leaves the target unbuilt, so this bind tries again. Two binds make two
        // status checks in the stubbed case: an attempt stops at its first incomplete framebuffer.
        target->bind();
        if (c == 1) {
            EXPECT_EQ(s_checks, 2) << "the next bind builds again";
        }
        EXPECT_EQ(boundFramebuffer(), 0);
        // A fresh GlDispatch holds the default entry points, so this takes the stub out before the
        // target is destroyed and other tests run.
        g_gl.glCheckFramebufferStatus = GlDispatch{}.glCheckFramebufferStatus;
        m_device->destroyRenderTarget(target);
    }
}

// A colour format on the depth attachment makes the main framebuffer
// incomplete: the build fails and the window's framebuffer stays bound.
TEST_F(RenderTargetTest, AnIncompleteMainFramebufferFailsTheBuild) {
    RenderTarget* target = m_device->createRenderTarget(32, 32, true, 1);
    target->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1);
    target->attach(4, PF_R8, AK_RENDERBUFFER, 1);
    m_device->bindDefaultFramebuffer();
    target->bind();
    EXPECT_EQ(target->framebuffer(), 0u);
    EXPECT_EQ(boundFramebuffer(), 0);
    EXPECT_EQ(attachmentPool().inUseCount(), 0u) << "pooled objects went back";
    u8 pixel[4] = {};
    // Reading from an incomplete framebuffer raises GL_INVALID_FRAMEBUFFER_OPERATION, so no error
    // here means the failed one was not left bound.
    g_gl.glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    EXPECT_EQ(g_gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "the window's framebuffer reads";
    m_device->destroyRenderTarget(target);

    // A depth format there builds.
    target = m_device->createRenderTarget(32, 32, true, 1);
    target->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1);
    target->attach(4, PF_DEPTH16, AK_RENDERBUFFER, 1);
    target->bind();
    EXPECT_NE(target->framebuffer(), 0u);
    m_device->bindDefaultFramebuffer();
    m_device->destroyRenderTarget(target);
}

// With 4 samples the target has two framebuffers: one over a multisampled renderbuffer for
// drawing, and a resolve one over the texture. glReadPixels cannot read multisampled storage
// directly, so the green clear must be resolved into the texture first; generateMipmaps therefore
// runs before bindResolve and the read.
TEST_F(RenderTargetTest, AMultisampledTriangleReachesTheTextureAfterMipmaps) {
    RenderTarget* target = m_device->createRenderTarget(16, 16, true, 4);
    target->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1);
    target->bind();
    ASSERT_NE(target->framebuffer(), 0u);
    ASSERT_NE(target->resolveFramebuffer(), 0u);
    TextureGL* ms = target->getRenderbuffer(0);
    ASSERT_NE(ms, nullptr);
    GLint samples = 0;
    glBindRenderbuffer(GL_RENDERBUFFER, ms->name());
    glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_SAMPLES, &samples);
    EXPECT_EQ(samples, 4);
    target->bind();
    m_device->setViewport(RenderRect{0, 0, 16, 16}, true);
    m_device->setClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    m_device->clear(1);
    target->generateMipmaps();
    target->bindResolve();
    const std::vector<unsigned char> pixels = test::readPixels(0, 0, 16, 16);
    ASSERT_EQ(pixels.size(), 16u * 16u * 4u);
    EXPECT_EQ(pixels[0], 0);
    EXPECT_EQ(pixels[1], 255);
    // Pixel 200 is column 8 of row 12, as 12 * 16 + 8 = 200, and the + 1 picks its green byte.
    EXPECT_EQ(pixels[4 * 200 + 1], 255);
    m_device->bindDefaultFramebuffer();
    m_device->destroyRenderTarget(target);
}

TEST_F(RenderTargetTest, OnlyTheChosenCubeFaceReceivesTheClear) {
    RenderTarget* target = m_device->createRenderTarget(8, 8, false, 1);
    target->attach(0, PF_RGBA8, AK_TEXTURE_CUBE, 1);
    ASSERT_TRUE(target->setFace(0, 3));
    target->bind();
    ASSERT_NE(target->framebuffer(), 0u);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    TextureGL* cube = target->getTexture(0);
    ASSERT_NE(cube, nullptr);
    EXPECT_EQ(cube->getType(), static_cast<u32>(TEXTURE_CUBE));
    m_device->setViewport(RenderRect{0, 0, 8, 8}, true);
    // Every face black first, then face 3 red.
    for (u32 face = 1; face <= 6; ++face) {
        // A new texture has undefined contents and a reused one may hold old pixels, so each face
        // needs a known colour. bind follows setFace each time so that the clear goes to the
        // chosen face.
        target->setFace(0, face);
        target->bind();
        m_device->setClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        m_device->clear(1);
    }
    target->setFace(0, 3);
    target->bind();
    m_device->setClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    m_device->clear(1);
    for (u32 face = 1; face <= 6; ++face) {
        SCOPED_TRACE(face);
        // A framebuffer of the test's own reads the texture, so the check does not rest on
        // setFace. Face 3 becomes POSITIVE_X + 2, which is POSITIVE_Y.
        GLuint fbo = 0;
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_CUBE_MAP_POSITIVE_X + face - 1,
                               cube->name(), 0);
        const std::vector<unsigned char> pixel = test::readPixels(4, 4, 1, 1);
        EXPECT_EQ(pixel[0], face == 3 ? 255 : 0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fbo);
    }
    m_device->bindDefaultFramebuffer();
    m_device->destroyRenderTarget(target);
}

TEST_F(RenderTargetTest, ViewportsAndMipLevels) {
    RenderTarget* target = m_device->createRenderTarget(64, 32, false, 1);
    target->attach(0, PF_RGBA8, AK_TEXTURE_2D, 3);
    target->attach(4, PF_DEPTH16, AK_RENDERBUFFER, 1);
    // Slot 0 was attached with 3 levels, so level 2 is the last one and 3 is refused.
    EXPECT_TRUE(target->setMipLevel(2));
    EXPECT_EQ(target->getMipLevel(), 2u);
    EXPECT_FALSE(target->setMipLevel(3));
    // The width 0 becomes the target's 64 and the height 100 ends at its 32, while x and y are
    // kept. Mip level 2 is chosen, yet the full size counts, not 16 by 8.
    target->setViewport(RenderRect{1, 2, 0, 100}, true);
    EXPECT_EQ(m_device->viewport(), (RenderRect{1, 2, 64, 32}));
    target->setViewport(RenderRect{0, 0, 10, 20}, true);
    EXPECT_EQ(m_device->viewport(), (RenderRect{0, 0, 10, 20}));
    RenderTarget* fallback = m_device->createDefaultRenderTarget();
    EXPECT_TRUE(fallback->isDefault());
    EXPECT_EQ(fallback->getWidth(), 0u);
    m_device->destroyRenderTarget(fallback);
    m_device->destroyRenderTarget(nullptr);
    m_device->destroyRenderTarget(target);
}

// ES 2: targets build single-sampled and discard through the extension.
TEST(RenderTargetEs2Test, TargetsWorkOnEs2) {
    std::string output;
    // The override has to be in the environment before the driver creates a context, so the test
    // binary is started again as a child process that runs just the fixture below.
    const int status = test::runSelf({"MESA_GLES_VERSION_OVERRIDE=2.0", "KELVO_TARGET_ES2=1"},
                                     {"--gtest_filter=RenderTargetEs2Child.*"}, &output);
    EXPECT_EQ(status, 0) << output;
    // Exit status 0 is not enough: a skipped test, or a filter that matches nothing, gives 0 as
    // well. The line with one passed test shows that the child really ran it.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// A fixture name of its own lets the parent's filter pick exactly this test. In an ordinary run
// the test skips itself.
class RenderTargetEs2Child : public RenderTargetTest {};

TEST_F(RenderTargetEs2Child, SingleSampledTargetsAndTheDiscardExtension) {
    if (!test::runningWithEs2Override()) {
        GTEST_SKIP() << "runs in the ES 2 child process";
    }
    ASSERT_EQ(m_device->glMajor(), 2u);
    // Four samples are asked for, but core ES 2 has no multisampled renderbuffers. The target
    // draws straight into its texture, with no resolve framebuffer and no second colour buffer.
    RenderTarget* target = m_device->createRenderTarget(32, 32, true, 4);
    target->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1);
    target->attach(4, PF_DEPTH16, AK_RENDERBUFFER, 1);
    target->bind();
    ASSERT_NE(target->framebuffer(), 0u);
    EXPECT_EQ(target->resolveFramebuffer(), 0u);
    EXPECT_EQ(target->getRenderbuffer(0), nullptr);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    DeviceCaps::instance()->setBool(CAP_GRAPHICS_DISCARD_SUPPORT, true);
    test::GlCallRecorder gl;
    target->discard(false);
    EXPECT_EQ(gl.count("glInvalidateFramebuffer"), 0u);
    // The extension's entry is null where the driver lacks it, and discard must then make no call.
    EXPECT_EQ(gl.count("glDiscardFramebufferEXT"), g_gl.glDiscardFramebufferEXT != nullptr ? 1u : 0u);
    m_device->bindDefaultFramebuffer();
    m_device->destroyRenderTarget(target);
}

} // namespace
} // namespace kelvo
