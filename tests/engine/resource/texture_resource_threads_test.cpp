// Texture, shader, sound and video-cube resources loaded through the
// resource manager as a story loads them: requested on the render thread,
// loaded on "KL_LOAD_Q" with the render device's first shared context
// current, used on the main context. Every case runs on an ES 3.2 context
// and again in a child process on ES 2.0.

#include "engine/audio/audio_device.h"
#include "engine/audio/audio_manager.h"
#include "engine/core/engine_core.h"
#include "engine/filesystem/uri.h"
#include "engine/render/pixel_format.h"
#include "engine/render/render_device.h"
#include "engine/render/shader.h"
#include "engine/render/texture.h"
#include "engine/resource/audio_resource.h"
#include "engine/resource/cube_faces.h"
#include "engine/resource/resource_manager.h"
#include "engine/resource/shader_resource.h"
#include "engine/resource/texture_resource.h"
#include "engine/resource/video_cube_resource.h"
#include "dds/dds_writer.h"
#include "kvc/kvc_writer.h"
#include "support/engine_gl_fixture.h"
#include "support/image_compare.h"
#include "support/log_capture.h"
#include "support/render_fixture.h"
#include "support/shader_fixture.h"
#include "support/zip_fixture.h"

#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// Runs real files through the whole loading path: a test writes an asset under "t/", asks the
// manager for it by an address such as "t:pic.dds", waits while the loader thread works, then uses
// the result on the main context. Textures are mostly judged by drawing them and reading the
// pixels back, which also proves that objects made on the shared context are usable here. The
// final test starts this program again with an ES 2.0 override and runs the same fixture's cases
// there.
class TextureResourceGl : public test::EngineGlTest {
protected:
    // The state is the one the load should end in, so failing loads come through here too. The
    // checks are EXPECT because ASSERT can't be used in a function that returns a value; a test
    // must therefore check what it gets from the handle before using it.
    ResourceHandle load(const char* address, u32 type, u32 state) {
        ResourceHandle handle = m_manager->getResource(Uri(address), type);
        EXPECT_TRUE(handle.isValid()) << address;
        m_manager->requestLoad(handle, 0);
        EXPECT_TRUE(waitForState(handle, state));
        // Repeats the check after the wait so that a failure prints the state actually reached and
        // the address.
        EXPECT_EQ(handle.getState(), state) << address;
        return handle;
    }

    // A 64 x 64 picture: a gradient, or a checker of alpha over it.
    static std::string picture(bool alpha) {
        // The steps keep every channel within a byte: at x = 63 red is 252 and blue is 129.
        std::string rgba;
        for (u32 y = 0; y < 64; ++y) {
            for (u32 x = 0; x < 64; ++x) {
                rgba.push_back(static_cast<char>(x * 4));
                rgba.push_back(static_cast<char>(y * 4));
                rgba.push_back(static_cast<char>(255 - x * 2));
                // Alpha changes in cells of 8 x 8 pixels: the top left cell is 40 and its
                // neighbours are 255. The cell edges fall on the 4 x 4 block edges of the
                // compressed formats, so no block mixes the two values.
                rgba.push_back(static_cast<char>(alpha ? (((x / 8 + y / 8) % 2) != 0 ? 255 : 40) : 255));
            }
        }
        return rgba;
    }

    // Returns void because ASSERT needs it. A failed ASSERT leaves only this helper, and the
    // calling test goes on.
    static void writeDds(const char* path, const tools::DdsHeaderSpec& spec, const std::vector<u8>& payload) {
        std::vector<u8> bytes;
        std::string error;
        ASSERT_TRUE(tools::writeDds(spec, payload, &bytes, &error)) << error;
        ASSERT_TRUE(test::writeFileMakingDirs(path, std::string(bytes.begin(), bytes.end())));
    }

    static u32 texType() { return TextureResource::typeRecord()->hash(); }
};

TEST_F(TextureResourceGl, ImageMagickBlockCompressedPicturesLoadAndReadBack) {
    struct Case {
        const char* name;
        bool alpha;
        const char* defines;
        const char* fourCC;
    };
    // The DXT5 row names no compression and leaves the choice to ImageMagick, which is why the
    // FourCC is checked before anything is loaded.
    const Case cases[] = {
        {"DXT1", false, "-define dds:compression=dxt1 -define dds:mipmaps=3", "DXT1"},
        {"DXT5", true, "-define dds:mipmaps=3", "DXT5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFile("in.rgba", picture(c.alpha)));
        // Raw RGBA has no header, so the size and depth must be given on the command line.
        ASSERT_TRUE(test::runCommand(std::string("mkdir -p t && convert -size 64x64 -depth 8 rgba:in.rgba ") +
                                     (c.alpha ? "" : "-alpha off ") + c.defines + " t/pic.dds"));
        const std::string file = readFile("t/pic.dds");
        // A DDS file starts with a 4-byte magic and a 124-byte header, 128 in all. The FourCC lies
        // 80 bytes into the header, hence offset 84 in the next check.
        ASSERT_GE(file.size(), 128u);
        ASSERT_EQ(file.substr(84, 4), c.fourCC) << "the fixture's FourCC";
        std::string expected;
        // ImageMagick also decodes the reference, so the engine isn't compared with itself. The
        // [0] picks the top level; without it the smaller levels would be written as well and the
        // size would not be 16384.
        ASSERT_TRUE(test::runCommand("convert 't/pic.dds[0]' -depth 8 rgba:-", &expected));
        ASSERT_EQ(expected.size(), 64u * 64 * 4);

        ResourceHandle handle = load("t:pic.dds", texType(), Resource::stateLoaded);
        TextureResource* resource = TextureResource::fromHandle(handle);
        ASSERT_NE(resource, nullptr);
        TextureGL* texture = resource->texture();
        ASSERT_NE(texture, nullptr);
        // A full chain from 64 down to 1 would have 7 levels, so 4 shows that the count comes from
        // the file.
        EXPECT_EQ(texture->getMipCount(), 4u) << "ImageMagick writes N + 1 levels";
        const std::vector<unsigned char> actual = test::drawTextureAndRead(g_renderDevice, texture);
        test::ImageCompareOptions options;
        options.tolerance = 8; // decoders round interpolated colours differently
        std::string message;
        const std::vector<unsigned char> want(expected.begin(), expected.end());
        EXPECT_EQ(test::compareImages(want, actual, 64, 64, options, &message), 0u) << message;
        // The next case writes another picture to the same path. The old resource has to leave the
        // manager first, or the same address could give back the DXT1 texture.
        handle.release();
        m_manager->reset();
    }
}

TEST_F(TextureResourceGl, ALoadedTextureIsOneOnTheMainContext) {
    tools::RgbaPicture p;
    p.width = 8;
    p.height = 4;
    for (u32 i = 0; i < 32; ++i) {
        // Red climbs from 0 to 248 while blue falls from 255 to 224, so swapped channels or
        // reordered rows would show.
        p.pixels.insert(p.pixels.end(), {static_cast<u8>(i * 8), 0, static_cast<u8>(255 - i), 255});
    }
    tools::DdsHeaderSpec spec;
    std::vector<u8> payload;
    std::string error;
    ASSERT_TRUE(tools::buildUncompressed({p}, tools::DdsLayout::Bgra8, 1, false, 0, &spec, &payload, &error));
    // Must follow buildUncompressed, which fills in the spec, and come before writeDds, which
    // reads it.
    spec.packed = true;
    writeDds("t/small.dds", spec, payload);
    ResourceHandle handle = load("t:small.dds", texType(), Resource::stateLoaded);
    EXPECT_NE(m_manager->loadThread(), 0u);
    TextureGL* texture = TextureResource::fromHandle(handle)->texture();
    ASSERT_NE(texture, nullptr);
    // glIsTexture answers for the context current on this thread, so a name made on the loader's
    // context counts only if the two share their objects.
    EXPECT_EQ(glIsTexture(texture->name()), GL_TRUE) << "made on the loader's shared context";
    const std::vector<unsigned char> pixels = test::drawTextureAndRead(g_renderDevice, texture);
    ASSERT_EQ(pixels.size(), 8u * 4 * 4);
    // The file stores blue first while p.pixels is in RGBA order, so equality shows that the
    // channels were put back. Nothing was compressed, so no tolerance is needed.
    EXPECT_EQ(std::memcmp(pixels.data(), p.pixels.data(), pixels.size()), 0);
}

TEST_F(TextureResourceGl, UnreadablePicturesStillGiveTheMagentaTexture) {
    test::LogCapture log;
    // A file that is no DDS picture, loaded on "KL_LOAD_Q"; a missing one,
    // used on the render thread before anything loaded it (there nothing
    // waits for a download).
    ASSERT_TRUE(test::writeFileMakingDirs("t/broken.dds", "not a picture"));
    // The expected state is loaded, not failed: a picture that can't be read is replaced, and the
    // resource counts as usable.
    ResourceHandle broken = load("t:broken.dds", texType(), Resource::stateLoaded);
    // Only looked up, with no requestLoad, so the fromHandle call in the loop is what makes it
    // load on this thread.
    ResourceHandle missing = m_manager->getResource(Uri("t:nothing.dds"), texType());
    for (const ResourceHandle* handle : {&broken, &missing}) {
        TextureResource* resource = TextureResource::fromHandle(*handle, true);
        ASSERT_NE(resource, nullptr);
        TextureGL* texture = resource->texture();
        ASSERT_NE(texture, nullptr);
        EXPECT_EQ(texture->getWidth(), 4u);
        EXPECT_EQ(texture->getHeight(), 4u);
        const std::vector<unsigned char> pixels = test::drawTextureAndRead(g_renderDevice, texture);
        // The replacement is 4 x 4 pixels of 4 bytes, 64 in all.
        ASSERT_EQ(pixels.size(), 64u);
        for (size_t i = 0; i < pixels.size(); i += 4) {
            ASSERT_EQ(pixels[i], 0xFF);
            ASSERT_EQ(pixels[i + 1], 0x00);
            ASSERT_EQ(pixels[i + 2], 0xFF);
        }
    }
    // Exactly one message per file, even though the texture is acquired and drawn after the
    // failure.
    EXPECT_EQ(log.countContaining("broken.dds"), 1u);
    EXPECT_EQ(log.countContaining("nothing.dds"), 1u);
}

// Here the files are well formed and the device is what refuses them. That ends in stateFailed and
// a null resource, not in the magenta texture an unreadable file gets.
TEST_F(TextureResourceGl, TexturesTheDeviceCannotMakeFail) {
    // ATC is not offered by llvmpipe.
    tools::DdsHeaderSpec atc;
    atc.width = atc.height = 8;
    atc.fourCC = tools::ddsFourCC("ATC ");
    // The size is computed from the header, so the file isn't short and the format alone makes the
    // load fail. The 0x11 bytes are filler.
    writeDds("t/atc.dds", atc, std::vector<u8>(tools::ddsDataSize(atc), 0x11));
    ResourceHandle a = load("t:atc.dds", texType(), Resource::stateFailed);
    EXPECT_EQ(TextureResource::fromHandle(a), nullptr);

    // A cube of four faces.
    tools::RgbaPicture face;
    face.width = face.height = 4;
    face.pixels.assign(64, 0x80);
    tools::DdsHeaderSpec spec;
    std::vector<u8> payload;
    std::string error;
    // The mask has one bit per face: 0x0F names four faces, matching the four pictures passed, and
    // 0x3F further down names all six.
    ASSERT_TRUE(tools::buildUncompressed({face, face, face, face}, tools::DdsLayout::Bgra8, 1, true, 0x0F, &spec,
                                         &payload, &error))
        << error;
    writeDds("t/cube4.dds", spec, payload);
    // The handle isn't kept, since the state checked inside load is the whole test.
    load("t:cube4.dds", texType(), Resource::stateFailed);

    // Six faces make a cube texture.
    ASSERT_TRUE(tools::buildUncompressed({face, face, face, face, face, face}, tools::DdsLayout::Bgra8, 1, true,
                                         0x3F, &spec, &payload, &error));
    writeDds("t/cube6.dds", spec, payload);
    ResourceHandle six = load("t:cube6.dds", texType(), Resource::stateLoaded);
    EXPECT_EQ(TextureResource::fromHandle(six)->texture()->getType(), static_cast<u32>(TEXTURE_CUBE));
}

TEST_F(TextureResourceGl, BorderPaddedTexturesGrowByTheirBorder) {
    tools::RgbaPicture p;
    p.width = p.height = 32;
    // All four channels hold the same value, so the channel order can't affect the checks. An
    // alpha of 0x7F also differs from the border's 0.
    p.pixels.assign(32 * 32 * 4, 0x7F);
    tools::DdsHeaderSpec spec;
    std::vector<u8> payload;
    std::string error;
    ASSERT_TRUE(tools::buildUncompressed({p}, tools::DdsLayout::Rgba8, 1, false, 0, &spec, &payload, &error));
    writeDds("t/pad.dds", spec, payload);
    // The same bytes go under a second name, so each type loads from an address of its own.
    writeDds("t/plain.dds", spec, payload);
    ResourceHandle handle = load("t:pad.dds", BorderPaddedTextureResource::typeRecord()->hash(), Resource::stateLoaded);
    TextureGL* texture = BorderPaddedTextureResource::fromHandle(handle)->texture();
    ASSERT_NE(texture, nullptr);
    // The border adds 4 pixels on each side: 32 + 2 * 4 = 40.
    EXPECT_EQ(texture->getWidth(), 40u);
    EXPECT_EQ(texture->getHeight(), 40u);
    const std::vector<unsigned char> pixels = test::drawTextureAndRead(g_renderDevice, texture);
    ASSERT_EQ(pixels.size(), 40u * 40 * 4);
    // Index 3 is the alpha of the first pixel, which lies in the border. The next index, (20 * 40
    // + 20) * 4 = 3280, is the red of a pixel near the middle, well inside the picture.
    EXPECT_EQ(pixels[3], 0x00) << "transparent corner";
    EXPECT_EQ(pixels[(20 * 40 + 20) * 4], 0x7F) << "the picture inside";

    // The plain type of the same file keeps its size.
    ResourceHandle plain = load("t:plain.dds", texType(), Resource::stateLoaded);
    EXPECT_EQ(TextureResource::fromHandle(plain)->texture()->getWidth(), 32u);
}

TEST_F(TextureResourceGl, ShadersAndSoundsFailUntilTheirDevicesMakeThem) {
    // The text is no valid shader, so the file is found and the failure comes from its content.
    ASSERT_TRUE(test::writeFileMakingDirs("t/a.shd", "shader"));
    ASSERT_TRUE(test::writeFileMakingDirs("t/a.ogg", "sound"));
    ResourceHandle shader = load("t:a.shd", ShaderResource::typeRecord()->hash(), Resource::stateFailed);
    EXPECT_EQ(ShaderResource::fromHandle(shader), nullptr);
    // The audio device exists: it makes the sound, whose file it cannot load
    // yet, so the prepare fails and nothing is left in the engine.
    ASSERT_NE(g_audioManager, nullptr);
    AudioDevice* device = g_audioManager->getDevice();
    ASSERT_NE(device, nullptr);
    ResourceHandle sound = load("t:a.ogg", AudioResource::typeRecord()->hash(), Resource::stateFailed);
    // Reads the pointer straight from the handle, because the usual fromHandle gives null for a
    // failed resource. The cast is right because the handle was requested with AudioResource's
    // hash.
    AudioResource* resource = static_cast<AudioResource*>(sound.resource());
    EXPECT_STREQ(resource->soundPath().text(), "t/a.ogg");
    ASSERT_NE(resource->sound(), nullptr);
    EXPECT_EQ(resource->sound()->assetHandle(), 0u);
    EXPECT_EQ(resource->sound()->channelHandle(), 0u);
    AudioEngine* engine = device->engine();
    // Engine handles count from 1 up to and including the maximum, and 0 stands for none, so both
    // loops start at 1. Going through every slot catches a channel or sound left behind under any
    // handle.
    for (u32 h = 1; h <= engine->config()->maxChannels; ++h) {
        EXPECT_FALSE(engine->channel(h)->isBound()) << h;
    }
    for (u32 h = 1; h <= engine->config()->maxSounds; ++h) {
        EXPECT_EQ(engine->sound(h)->handle(), 0u) << h;
    }
}

// Shader resources read and link their program on "KL_LOAD_Q" with the
// first shared context; the render thread binds it.
TEST_F(TextureResourceGl, AShaderResourceLinksOnTheLoaderThread) {
    // Copies a common shader into the test's own directory so that the "t:" address can reach it.
    ASSERT_TRUE(test::writeFileMakingDirs("t/passthru.shd", test::fileBytes(test::commonShaderPath("ui/passthru"))));
    ResourceHandle handle = load("t:passthru.shd", ShaderResource::typeRecord()->hash(), Resource::stateLoaded);
    ShaderResource* shader = ShaderResource::fromHandle(handle);
    ASSERT_NE(shader, nullptr);
    ShaderGL_ES2* program = shader->program();
    ASSERT_NE(program, nullptr);
    EXPECT_TRUE(program->isLinked()) << program->getErrorText().text();
    program->bind();
    GLint current = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    // The binding is read back from the main context, so this shows that a program linked on the
    // loader's context can be used here.
    EXPECT_EQ(static_cast<u32>(current), program->program());
    // Reports any GL error still pending, including one raised by binding the shared program.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(TextureResourceGl, VideoCubesOpenTheirDirectoryAndCloseOnUnload) {
    tools::KvcFaceSpec spec;
    spec.faceSize = 1024;
    spec.tileSize = 512;
    spec.levels = 2;
    std::string error;
    ASSERT_TRUE(test::runCommand("mkdir -p t/cube"));
    ASSERT_TRUE(tools::writeKvcCube("t/cube", spec, {}, &error)) << error;
    ResourceHandle handle = load("t:cube", VideoCubeResource::typeRecord()->hash(), Resource::stateLoaded);
    VideoCubeResource* cube = VideoCubeResource::fromHandle(handle);
    ASSERT_NE(cube, nullptr);
    // 1024 / 512 gives 2 x 2 tiles, and the second level adds 1, so 5.
    EXPECT_EQ(cube->reader()->tileCount(4), 5u);
    // The handle still holds the resource, so this unloads the data without deleting the object,
    // and both the state and the reader can be checked afterwards.
    cube->doUnload();
    EXPECT_EQ(handle.getState(), static_cast<u32>(Resource::stateUnloaded));
    EXPECT_FALSE(cube->reader()->isFaceOpen(0));
}

TEST(TextureResourceEs2, TheCasesPassOnAnEs2Context) {
    // Stops a process that already runs with the override from starting another one when the whole
    // suite is run that way.
    if (test::runningWithEs2Override()) {
        GTEST_SKIP() << "this is the ES 2 process itself";
    }
    std::string output;
    // The override is passed in the environment of a new process, since this one may have created
    // its contexts already. The filter names only the GL fixture, which leaves this test out of
    // the child's run.
    const int status = test::runSelf(
        {"MESA_GLES_VERSION_OVERRIDE=2.0", "MESA_SHADER_CACHE_DISABLE=true", "LP_NUM_THREADS=2"},
        {"--gtest_filter=TextureResourceGl.*", "--gtest_color=no"}, &output);
    EXPECT_EQ(status, 0) << output;
    // A filter that matches nothing also exits with 0, so the count proves that the cases ran. It
    // equals the number of TextureResourceGl tests and must change with them; a skipped case is
    // not counted as passed and fails this check too.
    EXPECT_NE(output.find("[  PASSED  ] 8 tests."), std::string::npos) << output;
}

} // namespace
} // namespace kelvo
