// The ES 2 paths: Mesa gives an ES 3.2 context for an ES 2 request unless
// MESA_GLES_VERSION_OVERRIDE=2.0 is set. The cases below exist only in a
// process started with it; the runner at the end starts this program so and
// runs them. They fail, not skip, on any other version.

#include "engine/render/gl_dispatch.h"
#include "engine/render/graphics_caps.h"
#include "engine/render/pixel_format.h"
#include "engine/render/render_device.h"
#include "engine/render/texture.h"
#include "platform/android/device_caps.h"
#include "support/render_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// Common fixture of the ES 2 cases. The factory in registerEs2Case returns this type and not the
// case's own, because GoogleTest takes the fixture class from the factory's return type and
// demands one class for a whole suite.
class Es2DeviceTest : public test::RenderDeviceTest {};

template <typename T>
bool registerEs2Case(const char* name, const char* file, int line) {
    // Runs while static objects are initialised, so the choice falls before RUN_ALL_TESTS, when
    // tests can still be registered. Without the override nothing is registered, and an ordinary
    // run does not even list these cases.
    if (!test::runningWithEs2Override()) {
        return false;
    }
    ::testing::RegisterTest("Es2Device", name, nullptr, nullptr, file, line,
                            []() -> Es2DeviceTest* { return new T(); });
    return true;
}

// Takes the place of TEST_F, which would register its case in every process. The macro declares
// the class, registers it through the initialiser of a constant, and ends in the head of TestBody,
// so the braces after ES2_TEST(name) become the body.
#define ES2_TEST(name)                                                                         \
    class Es2Case_##name : public Es2DeviceTest {                                              \
    public:                                                                                    \
        void TestBody() override;                                                              \
    };                                                                                         \
    [[maybe_unused]] const bool s_registered_##name =                                          \
        registerEs2Case<Es2Case_##name>(#name, __FILE__, __LINE__);                            \
    void Es2Case_##name::TestBody()

ES2_TEST(TheContextIsOpenGlEs20) {
    DeviceCaps* caps = DeviceCaps::instance();
    const std::string version = caps->getString(CAP_GRAPHICS_LAYER_VERSION, String("")).text();
    EXPECT_EQ(version.rfind("OpenGL ES 2.0 Mesa ", 0), 0u) << version;
    EXPECT_EQ(caps->getInt(CAP_GRAPHICS_LAYER_VERSION_MAJOR, 0), 2);
    // The fallbacks in these reads are values the checks reject, so a capability that was not
    // stored fails too. Here 0 is the right answer, hence the fallback of -1.
    EXPECT_EQ(caps->getInt(CAP_GRAPHICS_LAYER_VERSION_MINOR, -1), 0);
    EXPECT_EQ(m_device->glMajor(), 2u);
    EXPECT_FALSE(caps->getBool(CAP_GRAPHICS_MRT_SUPPORT, true)) << "multiple render targets need ES 3";
    EXPECT_TRUE(caps->getBool(CAP_GRAPHICS_VAO_SUPPORT, false)) << "GL_OES_vertex_array_object";
    EXPECT_TRUE(m_device->usesVertexArrays());
}

ES2_TEST(PixelFormatsFollowTheExtensions) {
    const PixelFormat* r8 = getPixelFormat(PF_R8);
    ASSERT_NE(r8, nullptr);
    // In core ES 2 glTexImage2D wants the internal format equal to the format, so both fields
    // carry the unsized GL_RED_EXT.
    EXPECT_EQ(r8->internalFormat, static_cast<u32>(GL_RED_EXT)) << "GL_EXT_texture_rg";
    EXPECT_EQ(r8->format, static_cast<u32>(GL_RED_EXT));
    for (u32 id : {PF_SRGB8, PF_SRGB8_ALPHA8}) {
        EXPECT_EQ(getPixelFormat(id), nullptr) << id << ": no GL_EXT_sRGB";
    }
    for (u32 id : {PF_R32F, PF_RG32F, PF_RGB32F, PF_RGBA32F}) {
        EXPECT_EQ(getPixelFormat(id), nullptr) << id << ": no GL_EXT_texture_storage";
    }
    EXPECT_EQ(getPixelFormat(PF_RGBA8UI), nullptr);
    EXPECT_EQ(getPixelFormat(PF_RGBA8)->internalFormat, static_cast<u32>(GL_RGBA));
}

ES2_TEST(Etc2ComesFromTheCompressedList) {
    const char* extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    ASSERT_EQ(std::strstr(extensions, "GL_OES_compressed_ETC2_RGB8_texture"), nullptr);
    // Both calls get the same version and string, yet only this one finds ETC2. The next has an
    // empty format list, so the bit can come neither from the version nor from the extension
    // names.
    EXPECT_NE(queryCompressedFamilies(2, extensions) & CF_ETC2, 0u);
    EXPECT_EQ(detectCompressedFamilies(2, extensions, nullptr, 0) & CF_ETC2, 0u);
    EXPECT_NE(getPixelFormat(PF_ETC2_RGB8), nullptr);
    EXPECT_TRUE(DeviceCaps::instance()->getBool(CAP_GRAPHICS_ETC2_SUPPORT, false));
}

ES2_TEST(TexturesAndRenderbuffersWork) {
    const u8 rgb[3 * 1 * 3] = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    Image image(3, 1, 0, PF_RGB8, Image::Type2D, 1, 1, rgb, sizeof(rgb));
    TextureGL* texture = m_device->createTexture(image);
    ASSERT_NE(texture, nullptr);
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture->name(), 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    std::vector<unsigned char> back = test::readPixels(0, 0, 3, 1);
    // Four bytes a pixel: index 4 is red of pixel 1 (1 x 4 + 0), index 10 is blue of pixel 2 (2 x
    // 4 + 2).
    EXPECT_EQ(back[4], 40);
    EXPECT_EQ(back[10], 90);
    // Same 3 x 1 size as the colour texture, as ES 2 calls a framebuffer incomplete when its
    // attachments differ in size.
    Image depth24(3, 1, 0, PF_DEPTH24, Image::TypeRenderbuffer, 1, 1, nullptr, 0);
    TextureGL* depth = m_device->createRenderbuffer(depth24);
    ASSERT_NE(depth, nullptr) << "GL_OES_depth24";
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth->name());
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    Image depth32f(3, 1, 0, PF_DEPTH32F, Image::TypeRenderbuffer, 1, 1, nullptr, 0);
    EXPECT_EQ(m_device->createRenderbuffer(depth32f), nullptr) << "32-bit float depth needs ES 3";
    // Two layers of 2 x 2 texels at four bytes are 32 bytes, so the null below cannot come from
    // too little data.
    std::vector<u8> layers(2 * 2 * 2 * 4, 0);
    Image layered(2, 2, 2, PF_RGBA8, Image::TypeLayered, 1, 1, layers.data(), static_cast<u32>(layers.size()));
    EXPECT_EQ(m_device->createTexture(layered), nullptr) << "layered textures need ES 3";
    m_device->destroyRenderbuffer(depth);
    m_device->destroyTexture(texture);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

ES2_TEST(DrawTextureAndReadGivesEveryTexelExactly) {
    const u8 texels[4 * 2 * 4] = {255, 0,  0,  255, 0,  255, 0,   255, 0,   0,   255, 255, 255, 255, 255, 255,
                                  10,  20, 30, 40,  50, 60,  70,  80,  90,  100, 110, 120, 130, 140, 150, 160};
    Image image(4, 2, 0, PF_RGBA8, Image::Type2D, 1, 1, texels, sizeof(texels));
    TextureGL* texture = m_device->createTexture(image);
    ASSERT_NE(texture, nullptr);
    // Equal bytes in equal order rule out a row flip, blending and filtering. The second row has
    // alphas from 40 to 160, which blending would show.
    EXPECT_EQ(test::drawTextureAndRead(m_device, texture), std::vector<unsigned char>(texels, texels + sizeof(texels)));
    m_device->destroyTexture(texture);
    // Not a power of two: readable under ES 2 only when clamped.
    const u8 rgb[3 * 1 * 3] = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    Image odd(3, 1, 0, PF_RGB8, Image::Type2D, 1, 1, rgb, sizeof(rgb));
    texture = m_device->createTexture(odd);
    ASSERT_NE(texture, nullptr);
    // Nine bytes go in and twelve come out: a texel without alpha reads back with 255.
    EXPECT_EQ(test::drawTextureAndRead(m_device, texture),
              (std::vector<unsigned char>{10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255}));
    m_device->destroyTexture(texture);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST(Es2Run, TheEs2CasesPassOnAnEs2Context) {
    // The filter below already keeps the child from running this case. The skip covers a process
    // started by hand with the override, which would otherwise start another.
    if (test::runningWithEs2Override()) {
        GTEST_SKIP() << "this is the ES 2 process itself";
    }
    std::string output;
    const int status = test::runSelf(
        {"MESA_GLES_VERSION_OVERRIDE=2.0", "MESA_SHADER_CACHE_DISABLE=true", "LP_NUM_THREADS=2"},
        {"--gtest_filter=Es2Device.*", "--gtest_color=no"}, &output);
    EXPECT_EQ(status, 0) << output;
    // Exit status 0 alone could also mean that the filter matched nothing. The 5 is the number of
    // ES2_TEST cases above and must change with them. Colour is off because escape codes would
    // split this text.
    EXPECT_NE(output.find("[  PASSED  ] 5 tests."), std::string::npos) << output;
}

} // namespace
} // namespace kelvo
