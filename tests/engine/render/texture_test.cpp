/*
 * Sends images through the render device into a real GL context and checks what arrives there, by
 * reading pixels back through framebuffers, by querying GL state or by counting recorded GL calls.
 * Uploads are tried both at creation and later on an existing texture, and data that is too short
 * for its picture must be refused before it reaches GL. Some tests replace an entry of g_gl after
 * making a GlCallRecorder, to see arguments or to force a result. The last fixture builds its own
 * device, because the set of GL functions must be reduced before the device exists.
 */
#include "engine/render/texture.h"

#include "engine/render/gl_dispatch.h"
#include "engine/render/render_device.h"
#include "engine/resource/image.h"
#include "support/gl_recorder.h"
#include "support/log_capture.h"
#include "support/render_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using test::activeGlOriginal;
using test::GlCallRecorder;

// Adds a way to read a texture without the device's own drawing code, so that an upload is judged
// apart from binding and sampling. A framebuffer is used because OpenGL ES has no call that reads
// a texture image directly.
class TextureTest : public test::RenderDeviceTest {
protected:
    // The RGBA pixels of level 0 of a colour-renderable 2-D texture.
    std::vector<unsigned char> readTexture(GLenum target, GLuint name, int w, int h) {
        // The target is passed apart from the name so that one face of a cube map can be attached
        // as well as a plain 2-D texture. Framebuffer 0 is bound on return, whatever was bound
        // before.
        GLuint fbo = 0;
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target, name, 0);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        std::vector<unsigned char> pixels = test::readPixels(0, 0, w, h);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fbo);
        return pixels;
    }
};

// The 2 x 2 RGBA picture has rows of 8 bytes, which suit every alignment up to 8, while the 3 x 2
// RGB one has rows of 9. Only the second can show a wrong unpack alignment.
TEST_F(TextureTest, Rgba8AndOddRgb8ReadBackOnBothCreationPaths) {
    const u8 rgba[2 * 2 * 4] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    // Rows of 9 bytes: with GL's default alignment of 4 they would be read skewed.
    const u8 rgb[3 * 2 * 3] = {10, 20, 30, 40, 50, 60, 70, 80, 90, 11, 21, 31, 41, 51, 61, 71, 81, 91};
    // With 0 the image describes no level at all and the texture is built from the whole data;
    // with 1 it describes its single level. Both must store the same pixels.
    for (u32 mips : {0u, 1u}) {
        SCOPED_TRACE(mips);
        Image a(2, 2, 0, PF_RGBA8, Image::Type2D, mips, 1, rgba, sizeof(rgba));
        TextureGL* ta = m_device->createTexture(a);
        ASSERT_NE(ta, nullptr);
        EXPECT_EQ(ta->getMipCount(), mips);
        std::vector<unsigned char> back = readTexture(GL_TEXTURE_2D, ta->name(), 2, 2);
        EXPECT_EQ(std::memcmp(back.data(), rgba, sizeof(rgba)), 0);
        m_device->destroyTexture(ta);

        Image b(3, 2, 0, PF_RGB8, Image::Type2D, mips, 1, rgb, sizeof(rgb));
        TextureGL* tb = m_device->createTexture(b);
        ASSERT_NE(tb, nullptr);
        back = readTexture(GL_TEXTURE_2D, tb->name(), 3, 2);
        // Pixels come back with four bytes each but went in with three, hence the two strides.
        // Pixel 3 starts the second row, at byte 9 of the source: 11, 21, 31. Under an alignment
        // of 4 GL would start that row at byte 12 and give 41, 51, 61. Alpha is not compared, as
        // the source has none.
        for (int p = 0; p < 6; ++p) {
            EXPECT_EQ(back[p * 4], rgb[p * 3]) << p;
            EXPECT_EQ(back[p * 4 + 1], rgb[p * 3 + 1]) << p;
            EXPECT_EQ(back[p * 4 + 2], rgb[p * 3 + 2]) << p;
        }
        m_device->destroyTexture(tb);
        // The alignment is global GL state, so an upload that left its own value behind would skew
        // later uploads that count on the default.
        GLint alignment = 0;
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
        EXPECT_EQ(alignment, 4) << "restored after the upload";
    }
}

// Eight distinct texels, two rows; the first row is row 0 of the data.
constexpr u8 kEightTexels[4 * 2 * 4] = {
    255, 0,   0,   255, 0,   255, 0,   255, 0,   0,   255, 255, 255, 255, 255, 255,
    10,  20,  30,  40,  50,  60,  70,  80,  90,  100, 110, 120, 130, 140, 150, 160,
};

// Goes through binding and sampling, unlike the framebuffer read above. The whole vectors are
// compared, so the size of 32 bytes, the order of the rows and the alpha must match too; a picture
// drawn upside down would fail because its two rows differ.
TEST_F(TextureTest, DrawTextureAndReadGivesEveryTexelExactly) {
    Image image(4, 2, 0, PF_RGBA8, Image::Type2D, 1, 1, kEightTexels, sizeof(kEightTexels));
    TextureGL* t = m_device->createTexture(image);
    ASSERT_NE(t, nullptr);
    std::vector<unsigned char> back = test::drawTextureAndRead(m_device, t);
    EXPECT_EQ(back, std::vector<unsigned char>(kEightTexels, kEightTexels + sizeof(kEightTexels)));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    m_device->destroyTexture(t);
}

// An image with 0 mips asks for a full chain. GL can derive one from an uncompressed level, but a
// compressed texture has to make do with the level it was given.
TEST_F(TextureTest, ALevelWithoutMipsIsGeneratedOnlyWhenUncompressed) {
    const u8 rgba[4 * 4 * 4] = {};
    Image plain(4, 4, 0, PF_RGBA8, Image::Type2D, 0, 1, rgba, sizeof(rgba));
    {
        GlCallRecorder gl;
        TextureGL* t = m_device->createTexture(plain);
        ASSERT_NE(t, nullptr);
        std::vector<std::string> uploads;
        // The calls are filtered but kept in order, since glGenerateMipmap works from level 0 and
        // must come after that level's upload. Comparing the list also rules out a second upload.
        for (const std::string& call : gl.calls()) {
            if (call == "glTexImage2D" || call == "glGenerateMipmap" || call == "glCompressedTexImage2D") {
                uploads.push_back(call);
            }
        }
        EXPECT_EQ(uploads, (std::vector<std::string>{"glTexImage2D", "glGenerateMipmap"}));
        m_device->destroyTexture(t);
    }
    const u8 dxt1[8] = {0x00, 0xF8, 0x00, 0x00, 0, 0, 0, 0};
    Image packed(4, 4, 0, PF_DXT1, Image::Type2D, 0, 1, dxt1, sizeof(dxt1));
    {
        GlCallRecorder gl;
        TextureGL* t = m_device->createTexture(packed);
        ASSERT_NE(t, nullptr);
        // One compressed upload, and no attempt to generate further levels, which would raise a GL
        // error for such a format on OpenGL ES.
        EXPECT_EQ(gl.count("glCompressedTexImage2D"), 1u);
        EXPECT_EQ(gl.count("glTexImage2D"), 0u);
        EXPECT_EQ(gl.count("glGenerateMipmap"), 0u);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        // GL samples a texture with missing levels as black if its filter expects mips. Reading
        // 255 in red therefore shows that the filter suits a single level as well as that the
        // block arrived.
        EXPECT_EQ(test::drawTextureAndRead(m_device, t)[0], 255) << "the one level holds the block";
        m_device->destroyTexture(t);
    }
}

TEST_F(TextureTest, CompressedBlocksDecodeToTheirColours) {
    // One block covers the whole 4 x 4 picture, so r, g and b are the colour expected of every
    // texel. The tests look at the first pixel only.
    struct Case {
        const char* what;
        u32 format;
        std::vector<u8> block;
        u8 r, g, b;
    };
    const Case cases[] = {
        // Colour 0 pure red in 5:6:5, every index 0.
        {"DXT1", PF_DXT1, {0x00, 0xF8, 0x00, 0x00, 0, 0, 0, 0}, 255, 0, 0},
        // Individual mode: 4-bit base colours, table 0, every modifier +2.
        {"ETC1", PF_ETC1, {0x00, 0xFF, 0x00, 0x00, 0, 0, 0, 0}, 2, 255, 2},
        {"ETC2", PF_ETC2_RGB8, {0x00, 0x00, 0xFF, 0x00, 0, 0, 0, 0}, 2, 2, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image image(4, 4, 0, c.format, Image::Type2D, 1, 1, c.block.data(), static_cast<u32>(c.block.size()));
        ASSERT_NE(getPixelFormat(c.format), nullptr);
        TextureGL* t = m_device->createTexture(image);
        ASSERT_NE(t, nullptr);
        // All three formats store 4 x 4 texels in 8 bytes, half a byte for each texel.
        EXPECT_EQ(t->getByteSize(), 8u);
        std::vector<unsigned char> pixel = test::drawTextureAndRead(m_device, t);
        // The margin of 3 leaves room for rounding while a driver decodes or converts the block.
        // In the ETC cases a base of 0 plus the modifier gives 2, and a base of 255 stays clamped
        // at 255.
        EXPECT_NEAR(pixel[0], c.r, 3);
        EXPECT_NEAR(pixel[1], c.g, 3);
        EXPECT_NEAR(pixel[2], c.b, 3);
        m_device->destroyTexture(t);
    }
}

TEST_F(TextureTest, CubeFacesEachHoldTheirOwnLevel) {
    // One RGBA texel for each face. Red climbs by 40 and green falls by 40, so face 0 is (0, 255)
    // and face 5 is (200, 55); two swapped faces cannot pass for each other.
    u8 data[6 * 4];
    for (u32 face = 0; face < 6; ++face) {
        data[face * 4 + 0] = static_cast<u8>(40 * face);
        data[face * 4 + 1] = static_cast<u8>(255 - 40 * face);
        data[face * 4 + 2] = 7;
        data[face * 4 + 3] = 255;
    }
    Image cube(1, 1, 0, PF_RGBA8, Image::TypeCube, 1, 1, data, sizeof(data));
    ASSERT_EQ(cube.faceCount(), 6u);
    // Each face's level is pointed at its own four bytes: face 2 starts at byte 8. Offsets count
    // from the start of the image's data, not from the previous face.
    for (u32 face = 0; face < 6; ++face) {
        cube.getMip(face, 0)->offset = face * 4;
        cube.getMip(face, 0)->size = 4;
    }
    GlCallRecorder gl;
    TextureGL* t = m_device->createTexture(cube);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->getType(), static_cast<u32>(TEXTURE_CUBE));
    EXPECT_EQ(gl.count("glTexImage2D"), 6u);
    EXPECT_EQ(gl.count("glTexParameterf"), 1u) << "cubes take the anisotropy";
    // GL numbers the six face targets consecutively from positive X, so adding the index reaches
    // each face in the order of the data.
    for (u32 face = 0; face < 6; ++face) {
        std::vector<unsigned char> back = readTexture(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, t->name(), 1, 1);
        EXPECT_EQ(back[0], data[face * 4]) << face;
        EXPECT_EQ(back[1], data[face * 4 + 1]) << face;
    }
    const u8 grey[4] = {128, 128, 128, 255};
    // The downcast relies on the type checked above: a cube image yields a TextureCube behind the
    // TextureGL pointer.
    TextureCube* typed = static_cast<TextureCube*>(t);
    // Faces count from 1 here, while getMip counts them from 0. Face 6 is thus the sixth target,
    // negative Z, which the read below confirms. The 3-byte call fails because one RGBA texel
    // needs 4.
    EXPECT_TRUE(typed->uploadFace(grey, 4, 0, 1, 1, 6));
    EXPECT_FALSE(typed->uploadFace(grey, 4, 0, 1, 1, 7)) << "faces are 1 to 6";
    EXPECT_FALSE(typed->uploadFace(grey, 3, 0, 1, 1, 1)) << "short data";
    EXPECT_EQ(readTexture(GL_TEXTURE_CUBE_MAP_NEGATIVE_Z, t->name(), 1, 1)[0], 128);
    GLint alignment = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    EXPECT_EQ(alignment, 4) << "cube creation restores the alignment too";
    m_device->destroyTexture(t);
}

// All three layers start out as 50, then one alone is overwritten with 200, so a write to the
// wrong layer or to several layers would show.
TEST_F(TextureTest, LayeredTexturesUploadLayersAndTheirNameIsDeleted) {
    std::vector<u8> data(2 * 2 * 3 * 4, 50);
    Image layered(2, 2, 3, PF_RGBA8, Image::TypeLayered, 1, 1, data.data(), static_cast<u32>(data.size()));
    TextureGL* t = m_device->createTexture(layered);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->getType(), static_cast<u32>(TEXTURE_LAYERED));
    EXPECT_EQ(t->getDepth(), 3u);
    std::vector<u8> layer(2 * 2 * 4, 200);
    // The last argument picks the layer, counted from 0. A 2 x 2 RGBA layer takes 16 bytes, so the
    // call with 15 must be refused.
    EXPECT_TRUE(static_cast<Texture3D*>(t)->uploadLayer(layer.data(), static_cast<u32>(layer.size()), 0, 1));
    EXPECT_FALSE(static_cast<Texture3D*>(t)->uploadLayer(layer.data(), 15, 0, 1));
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    // Layers are attached singly, since a framebuffer read sees one 2-D image at a time. Layers 0
    // and 2 must still hold 50.
    for (GLint l = 0; l < 3; ++l) {
        glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, t->name(), 0, l);
        ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        EXPECT_EQ(test::readPixels(0, 0, 1, 1)[0], l == 1 ? 200 : 50) << l;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    // The name is copied first, because the texture object may not be used once it has been
    // destroyed.
    const GLuint name = t->name();
    m_device->destroyTexture(t);
    EXPECT_EQ(glIsTexture(name), GL_FALSE) << "the layered texture's GL texture is gone";
}

// Asks GL for the format and sample count it really stored, then proves each renderbuffer usable
// by attaching it at the point that suits its format.
TEST_F(TextureTest, RenderbuffersMakeCompleteFramebuffers) {
    struct Case {
        u32 format;
        GLenum attachment;
        GLint internal;
    };
    const Case cases[] = {
        {PF_RGBA8, GL_COLOR_ATTACHMENT0, GL_RGBA8},
        {PF_RGB8, GL_COLOR_ATTACHMENT0, GL_RGB8},
        {PF_RGB565, GL_COLOR_ATTACHMENT0, GL_RGB565},
        {PF_DEPTH16, GL_DEPTH_ATTACHMENT, GL_DEPTH_COMPONENT16},
        {PF_DEPTH24, GL_DEPTH_ATTACHMENT, GL_DEPTH_COMPONENT24},
        {PF_DEPTH32F, GL_DEPTH_ATTACHMENT, GL_DEPTH_COMPONENT32F},
        {PF_DEPTH24_STENCIL8, GL_DEPTH_STENCIL_ATTACHMENT, GL_DEPTH24_STENCIL8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        // For a renderbuffer the layer count of 4 is the number of samples, and the description
        // carries no data.
        Image description(32, 32, 0, c.format, Image::TypeRenderbuffer, 1, 4, nullptr, 0);
        TextureGL* rb = m_device->createRenderbuffer(description);
        ASSERT_NE(rb, nullptr);
        EXPECT_EQ(rb->getType(), static_cast<u32>(TEXTURE_RENDERBUFFER));
        EXPECT_EQ(rb->getLayerCount(), 4u);
        GLint internal = 0;
        glBindRenderbuffer(GL_RENDERBUFFER, rb->name());
        glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_INTERNAL_FORMAT, &internal);
        EXPECT_EQ(internal, c.internal);
        GLint samples = 0;
        glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_SAMPLES, &samples);
        EXPECT_EQ(samples, 4);
        GLuint fbo = 0;
        GLuint colour = 0;
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, c.attachment, GL_RENDERBUFFER, rb->name());
        // A depth renderbuffer gets a colour partner, so that the framebuffer has something to
        // draw to. All attachments must have the same number of samples to be complete.
        if (c.attachment != GL_COLOR_ATTACHMENT0) {
            glGenRenderbuffers(1, &colour);
            glBindRenderbuffer(GL_RENDERBUFFER, colour);
            // A layer count above 1 is a sample count: the colour matches it.
            glRenderbufferStorageMultisample(GL_RENDERBUFFER, 4, GL_RGBA8, 32, 32);
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour);
        }
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fbo);
        // In the colour cases this name is still 0, which GL ignores, so no branch is needed.
        glDeleteRenderbuffers(1, &colour);
        m_device->destroyRenderbuffer(rb);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
}

TEST_F(TextureTest, BindsAreCachedPerUnitAndUnitsFromSixteenAreRefused) {
    const u8 pixel[4] = {1, 2, 3, 4};
    Image image(1, 1, 0, PF_RGBA8, Image::Type2D, 1, 1, pixel, 4);
    TextureGL* a = m_device->createTexture(image);
    TextureGL* b = m_device->createTexture(image);
    test::LogCapture log;
    // Recording starts after both textures exist, so the binds made while creating them do not
    // enter the counts.
    GlCallRecorder gl;
    // The first bind selects unit 3 and binds; the repeat sends nothing. Another texture on the
    // same unit costs one more bind but no unit change.
    m_device->bindTexture2D(3, a);
    m_device->bindTexture2D(3, a);
    EXPECT_EQ(gl.count("glBindTexture"), 1u);
    EXPECT_EQ(gl.count("glActiveTexture"), 1u);
    m_device->bindTexture2D(3, b);
    EXPECT_EQ(gl.count("glBindTexture"), 2u);
    EXPECT_EQ(gl.count("glActiveTexture"), 1u) << "unit 3 is active already";
    gl.clear();
    // Units 0 to 15 are usable, so 16 is the first one past the end. The largest 32-bit value
    // checks that an extreme index is refused as well. None of the three may reach GL.
    m_device->bindTexture2D(16, a);
    m_device->bindTexture2D(31, a);
    m_device->bindTexture2D(0xFFFFFFFF, a);
    EXPECT_EQ(gl.total(), 0u);
    EXPECT_EQ(log.countContaining("texture unit 16 refused"), 1u) << "logged once";
    m_device->unbindTextures(0xFFFFFFFF);
    // Starting at -1 keeps a query that failed to write from looking like an unbound unit. GL
    // itself is asked, not the device's record of its binds.
    GLint bound = -1;
    glActiveTexture(GL_TEXTURE3);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, 0);
    glActiveTexture(GL_TEXTURE0);
    m_device->bindTexture2D(0, nullptr);
    m_device->destroyTexture(a);
    m_device->destroyTexture(b);
}

// Guards the bind cache against names that GL hands out twice. Deleting a bound texture leaves its
// unit empty, so a cache still holding the old name would skip the next bind and the unit would
// stay empty.
TEST_F(TextureTest, ADestroyedTexturesNameIsBoundAgainWhenReused) {
    const u8 pixel[4] = {9, 9, 9, 9};
    Image image(1, 1, 0, PF_RGBA8, Image::Type2D, 1, 1, pixel, 4);
    TextureGL* first = m_device->createTexture(image);
    m_device->bindTexture2D(2, first);
    // Static because the replacement below must convert to a plain function pointer, and a lambda
    // that captures cannot.
    static GLuint s_name = 0;
    s_name = first->name();
    m_device->destroyTexture(first);
    GlCallRecorder gl;
    // GL may reuse a deleted name but does not have to; this makes it certain.
    g_gl.glGenTextures = [](GLsizei, GLuint* out) { *out = s_name; };
    TextureGL* second = m_device->createTexture(image);
    ASSERT_EQ(second->name(), s_name);
    // Creating the second texture binds it too, so the count restarts here and covers only the
    // bind on unit 2.
    gl.clear();
    m_device->bindTexture2D(2, second);
    EXPECT_EQ(gl.count("glBindTexture"), 1u);
    m_device->bindTexture2D(2, nullptr);
    m_device->destroyTexture(second);
}

// Follows a sampler word to the GL parameters it turns into, including how the number of levels
// changes the minifying filter.
TEST_F(TextureTest, SamplerWordsBecomeTextureParameters) {
    static std::vector<std::pair<GLenum, GLint>> s_params;
    s_params.clear();
    GlCallRecorder gl;
    // Notes the parameter and then passes the call on, so GL's own state still follows. The static
    // list is emptied at the start because it outlives a single run of the test.
    g_gl.glTexParameteri = [](GLenum target, GLenum name, GLint value) {
        s_params.emplace_back(name, value);
        activeGlOriginal().glTexParameteri(target, name, value);
    };
    const u8 pixel[4] = {};
    Image image(1, 1, 0, PF_RGBA8, Image::Type2D, 1, 1, pixel, 4);
    TextureGL* t = m_device->createTexture(image);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(gl.count("glTexParameterf"), 0u) << "2-D textures take no anisotropy";
    Texture2D* t2 = static_cast<Texture2D*>(t);
    EXPECT_EQ(t2->samplerState().word, SamplerState::kDefault);
    m_device->bindTexture2D(0, t);
    // Drops the parameters that creating the texture sent, so the list shows only what the next
    // call adds.
    s_params.clear();
    t2->setSamplerState(SamplerState{SamplerState::kDefault});
    EXPECT_TRUE(s_params.empty()) << "an unchanged word sends nothing";
    // Mip linear with nearest min, wrap S none (3), T mirrored, mag nearest.
    t2->setSamplerState(SamplerState{0x4 | (3u << 3) | (2u << 5)});
    // The word is 0x4 + 0x18 + 0x40 = 0x5C. The texture has a single level, so the minifying
    // filter comes out as plain GL_NEAREST although the word asks for linear mips. The order of
    // the four parameters is part of the check.
    ASSERT_EQ(s_params.size(), 4u);
    EXPECT_EQ(s_params[0], std::make_pair(GLenum(GL_TEXTURE_MIN_FILTER), GLint(GL_NEAREST)));
    EXPECT_EQ(s_params[1], std::make_pair(GLenum(GL_TEXTURE_MAG_FILTER), GLint(GL_NEAREST)));
    EXPECT_EQ(s_params[2], std::make_pair(GLenum(GL_TEXTURE_WRAP_S), GLint(0)));
    EXPECT_EQ(s_params[3], std::make_pair(GLenum(GL_TEXTURE_WRAP_T), GLint(GL_MIRRORED_REPEAT)));
    s_params.clear();
    // The last argument is the number of levels. With 5 the mip part of the word counts, and 0x4
    // with 0x1 gives linear filtering both within and between levels.
    m_device->applySampler2D(t, SamplerState{0x4 | 0x1}, 5);
    EXPECT_EQ(s_params[0], std::make_pair(GLenum(GL_TEXTURE_MIN_FILTER), GLint(GL_LINEAR_MIPMAP_LINEAR)));
    s_params.clear();
    // A count of 0 stands for a generated chain, so the filter keeps its mip part here, unlike
    // with the single level above.
    m_device->applySampler2D(t, SamplerState{0}, 0);
    EXPECT_EQ(s_params[0], std::make_pair(GLenum(GL_TEXTURE_MIN_FILTER), GLint(GL_NEAREST_MIPMAP_NEAREST)));
    m_device->bindTexture2D(0, nullptr);
    m_device->destroyTexture(t);
    glGetError(); // wrap 0 is refused by GL, as the word asked
}

// Each case claims a size no larger than the 64 bytes that really exist, so only the image's own
// description decides whether it is accepted.
TEST_F(TextureTest, ImagesThatDoNotFitTheirDataAreRefused) {
    std::vector<u8> data(64, 0);
    test::LogCapture log;
    // offset1 is the start of the second level and is used only in cases with two mips; fits says
    // whether a texture must result.
    struct Case {
        const char* what;
        u32 w, h, format, mips, size;
        u32 offset1;
        bool fits;
    };
    // A 4 x 4 RGBA level needs 64 bytes and its 2 x 2 successor 16, so an offset of 61 ends at 77.
    // With an offset of 0xFFFFFFF0 the end is 4 GiB exactly, which wraps to 0 in 32 bits and would
    // seem to fit. A 3 x 3 RGB level needs 27 bytes, and 8 x 4 in DXT1 is two blocks, 16 bytes.
    const Case cases[] = {
        {"whole 4 x 4 RGBA", 4, 4, PF_RGBA8, 1, 64, 0, true},
        {"one byte short", 4, 4, PF_RGBA8, 1, 63, 0, false},
        {"no mips, one byte short", 4, 4, PF_RGBA8, 0, 63, 0, false},
        {"second level past the end", 4, 4, PF_RGBA8, 2, 64, 61, false},
        {"second level offset near 4 GiB", 4, 4, PF_RGBA8, 2, 64, 0xFFFFFFF0u, false},
        {"odd RGB8 tight", 3, 3, PF_RGB8, 1, 27, 0, true},
        {"odd RGB8 short", 3, 3, PF_RGB8, 1, 26, 0, false},
        {"DXT1 two blocks short", 8, 4, PF_DXT1, 1, 8, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        Image image(c.w, c.h, 0, c.format, Image::Type2D, c.mips, 1, data.data(), c.size);
        // Without mips there is no level entry to fill in. The DXT1 case leaves its level size at
        // 0, so the shortage has to be found from the format and the dimensions.
        if (c.mips >= 1) {
            image.getMip(0, 0)->size = c.format == PF_DXT1 ? 0 : c.size;
        }
        if (c.mips >= 2) {
            image.getMip(0, 1)->offset = c.offset1;
        }
        TextureGL* t = m_device->createTexture(image);
        EXPECT_EQ(t != nullptr, c.fits);
        // A refusal must leave a log line and a success must not, so neither can go unnoticed.
        EXPECT_EQ(log.countContaining("createTexture:") > 0, !c.fits);
        // In the refused cases this passes null, which destroyTexture has to accept.
        m_device->destroyTexture(t);
    }
    // Null data is no upload and needs no size.
    Image empty(256, 256, 0, PF_RGBA8, Image::Type2D, 3, 1, nullptr, 0);
    TextureGL* t = m_device->createTexture(empty);
    ASSERT_NE(t, nullptr);
    m_device->destroyTexture(t);
    // A cube face whose level reaches past the data.
    Image cube(1, 1, 0, PF_RGBA8, Image::TypeCube, 1, 1, data.data(), 24);
    // The last face needs 4 bytes from offset 21, ending at 25 of 24. The other faces fit, so
    // every face has to be checked.
    cube.getMip(5, 0)->offset = 21;
    EXPECT_EQ(m_device->createTexture(cube), nullptr);
    // Types without a texture kind.
    Image rb(4, 4, 0, PF_RGBA8, Image::TypeRenderbuffer, 1, 1, nullptr, 0);
    EXPECT_EQ(m_device->createTexture(rb), nullptr);
    // There is no data, so the size check cannot be the cause; the format alone must lead to the
    // refusal.
    Image unsupported(4, 4, 0, PF_PVRTC_RGB_4BPP, Image::Type2D, 1, 1, nullptr, 0);
    EXPECT_EQ(m_device->createTexture(unsupported), nullptr);
}

// The texture is created without pixels and filled level by level, so each upload has to work out
// its dimensions from the level number.
TEST_F(TextureTest, LaterUploadsUseTheLevelsOwnSize) {
    static std::vector<std::pair<GLsizei, GLsizei>> s_sizes;
    static std::vector<GLint> s_alignments;
    s_sizes.clear();
    s_alignments.clear();
    // The four levels are 8 x 4, 4 x 2, 2 x 1 and 1 x 1; halving stops at 1 in each direction.
    Image image(8, 4, 0, PF_RGB8, Image::Type2D, 4, 1, nullptr, 0);
    TextureGL* t = m_device->createTexture(image);
    ASSERT_NE(t, nullptr);
    GlCallRecorder gl;
    // Installed after creation, so the lists hold later uploads only. The alignment is read inside
    // the call, because it is restored before upload returns and could not be seen afterwards.
    g_gl.glTexImage2D = [](GLenum target, GLint level, GLint internal, GLsizei w, GLsizei h, GLint border,
                           GLenum format, GLenum type, const void* data) {
        s_sizes.emplace_back(w, h);
        GLint alignment = 0;
        activeGlOriginal().glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
        s_alignments.push_back(alignment);
        activeGlOriginal().glTexImage2D(target, level, internal, w, h, border, format, type, data);
    };
    glPixelStorei(GL_UNPACK_ALIGNMENT, 8); // whatever earlier code left set
    std::vector<u8> level2(2 * 1 * 3, 77);
    // Level 2 is 2 x 1 RGB, 6 bytes, so 5 are too few. Level 3 needs just 3, although the vector
    // holds more.
    EXPECT_TRUE(t->upload(level2.data(), static_cast<u32>(level2.size()), 2));
    EXPECT_FALSE(t->upload(level2.data(), 5, 2)) << "short data";
    EXPECT_TRUE(t->upload(level2.data(), 3, 3)) << "level 3 is 1 x 1";
    // Two entries for three calls: the short upload was refused before glTexImage2D.
    ASSERT_EQ(s_sizes.size(), 2u);
    EXPECT_EQ(s_sizes[0], std::make_pair(GLsizei(2), GLsizei(1)));
    EXPECT_EQ(s_sizes[1], std::make_pair(GLsizei(1), GLsizei(1)));
    EXPECT_EQ(s_alignments, (std::vector<GLint>{1, 1}));
    // Regions: uncompressed ones are checked against their own size.
    std::vector<u8> region(3 * 2 * 3, 5);
    // A 3 x 2 region at (1, 1) takes 18 bytes of RGB. Nothing is returned to test, so the call
    // count tells whether it was accepted; with 17 bytes the count must stay at 1.
    m_device->uploadTextureRegion(t, region.data(), static_cast<u32>(region.size()), 0, 1, 1, 3, 2);
    EXPECT_EQ(gl.count("glTexSubImage2D"), 1u);
    m_device->uploadTextureRegion(t, region.data(), 17, 0, 1, 1, 3, 2);
    EXPECT_EQ(gl.count("glTexSubImage2D"), 1u);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    m_device->destroyTexture(t);
}

TEST_F(TextureTest, CompressedUploadsUseTheLevelsBlockSize) {
    static std::vector<GLsizei> s_sizes;
    s_sizes.clear();
    // In DXT1 the 8 x 8 level is four blocks, 32 bytes, and the 4 x 4 level one block, 8 bytes.
    Image image(8, 8, 0, PF_DXT1, Image::Type2D, 4, 1, nullptr, 0);
    TextureGL* t = m_device->createTexture(image);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->getByteSize(), 32u) << "a compressed image without a size takes its picture's";
    GlCallRecorder gl;
    g_gl.glCompressedTexImage2D = [](GLenum target, GLint level, GLenum internal, GLsizei w, GLsizei h,
                                     GLint border, GLsizei size, const void* data) {
        s_sizes.push_back(size);
        activeGlOriginal().glCompressedTexImage2D(target, level, internal, w, h, border, size, data);
    };
    const u8 blocks[32] = {};
    // The size given to GL has to match the level exactly, or GL rejects the upload. The 7-byte
    // call must be stopped earlier, so it adds no entry to the list.
    EXPECT_TRUE(t->upload(blocks, 32, 0));
    EXPECT_TRUE(t->upload(blocks, 8, 1));
    EXPECT_FALSE(t->upload(blocks, 7, 1));
    EXPECT_EQ(s_sizes, (std::vector<GLsizei>{32, 8}));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    m_device->uploadTextureImage(t, image);
    m_device->destroyTexture(t);
}

// Starts from the bare GL context, so that a test can change how functions are looked up before it
// creates the device.
class MissingEntryPointTest : public test::GlContextTest {
protected:
    // The device is stopped and deleted while the context still exists, since releasing GL objects
    // needs it. The null check covers a test that ended before a device was made.
    void TearDown() override {
        if (m_device != nullptr) {
            m_device->stop();
            delete m_device;
        }
        test::GlContextTest::TearDown();
    }
    RenderDevice* m_device = nullptr;
};

TEST_F(MissingEntryPointTest, WithoutGlTexImage3DThereAreNoLayeredTextures) {
    // Withholds a single function and leaves the rest to the default lookup, as on a driver
    // without it.
    setGlProcResolver([](const char* name) -> GlProc {
        return std::strcmp(name, "glTexImage3D") == 0 ? nullptr : defaultGlProcResolver(name);
    });
    test::LogCapture log;
    m_device = createRenderDevice();
    ASSERT_NE(m_device, nullptr);
    EXPECT_EQ(log.countContaining("The function 'glTexImage3D' is not supported by the OpenGL driver on this device"),
              1u);
    // Exactly one complaint in total, so no other function was reported missing along with it.
    EXPECT_EQ(log.countContaining("is not supported"), 1u);
    EXPECT_EQ(g_gl.glTexImage3D, nullptr);
    EXPECT_NE(g_gl.glTexSubImage3D, nullptr);
    std::vector<u8> data(2 * 2 * 2 * 4, 1);
    // The 32 bytes are just what two 2 x 2 RGBA layers need, so the refusal can only come from the
    // missing function.
    Image layered(2, 2, 2, PF_RGBA8, Image::TypeLayered, 1, 1, data.data(), static_cast<u32>(data.size()));
    EXPECT_EQ(m_device->createTexture(layered), nullptr);
}

} // namespace
} // namespace kelvo
