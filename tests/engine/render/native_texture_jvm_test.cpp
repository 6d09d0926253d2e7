// Native textures as the device makes them: over the engine's surface
// factory, the Java TextureStream stand-in and the native-window latch, on
// Mesa, read back through an external-image sampler. The RGBA case runs
// again in a child process on an ES 2.0 context.

#include "engine/render/native_texture.h"

#include "engine/core/engine_core.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/pixel_format.h"
#include "engine/render/render_device.h"
#include "engine/render/shader.h"
#include "engine/render/yuv420_layout.h"
#include "engine/resource/image.h"
#include "platform/android/device_caps.h"
#include "platform/android/texture_stream.h"
#include "support/egl_context.h"
#include "support/jvm.h"
#include "support/render_fixture.h"

#include <gtest/gtest.h>

#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// The members follow the byte order of an RGBA8 pixel, which lets the tests copy whole values into
// pixel data.
struct Rgba {
    u8 r, g, b, a;
};

// BT.601 limited range, as the test computes it.
Rgba bt601(u8 y, u8 u, u8 v) {
    // Stretches luma so that 16 becomes black and 235 about 255. For (81, 90, 240) the result is
    // 75.66, and the chroma terms then give (254, 0, 0).
    const double l = 1.164 * (y - 16.0);
    auto clamp = [](double x) {
        // Rounds and limits before narrowing, since converting a negative or too large double to a
        // byte is undefined.
        const double r = std::floor(x + 0.5);
        return static_cast<u8>(r < 0 ? 0 : (r > 255 ? 255 : r));
    };
    return {clamp(l + 1.596 * (v - 128.0)), clamp(l - 0.813 * (v - 128.0) - 0.391 * (u - 128.0)),
            clamp(l + 2.018 * (u - 128.0)), 255};
}

// Holds a GL context, a render device and an engine instance whose surface factory the native
// textures use. SetUp builds them in order of dependence and TearDown takes them down with the
// context last, so GL objects are deleted while it is still current.
class NativeTextureJvmTest : public test::JvmTest {
protected:
    void SetUp() override {
        JvmTest::SetUp();
        test::setMesaTestEnvironment();
        // The table is global, so it is copied before a device exists and put back in TearDown;
        // changes made in between do not reach the next test.
        m_savedGl = g_gl;
        ASSERT_TRUE(m_context.create(64, 64));
        // GL calls need a current context, so this comes before the capabilities, the device and
        // the shader compile.
        ASSERT_TRUE(m_context.makeCurrent());
        DeviceCaps::create();
        m_device = createRenderDevice();
        ASSERT_NE(m_device, nullptr);
        m_engine.reset(new EngineCore());
        // The factory is in place before the engine becomes the global instance, so code that
        // looks the engine up finds it complete.
        m_engine->m_surfaceFactory = &m_factory;
        EngineCore::setInstance(m_engine.get());
        m_program = externalProgram();
        ASSERT_NE(m_program, nullptr);
    }

    void TearDown() override {
        // TearDown also runs when SetUp stopped at a failed assertion, so each pointer may still
        // be null; deleting null does nothing.
        delete m_program;
        m_program = nullptr;
        // Cleared before the engine is freed, so the global does not point at a dead object.
        EngineCore::setInstance(nullptr);
        m_engine.reset();
        if (m_device != nullptr) {
            m_device->stop();
            delete m_device;
            m_device = nullptr;
        }
        // Restored after the device is gone, since stopping and deleting it may still call through
        // the table.
        g_gl = m_savedGl;
        DeviceCaps::destroy();
        m_context.destroy();
        JvmTest::TearDown();
    }

    // A program with an external-image sampler as the shader packer makes it
    // (no #version line); its compile adds the extension line.
    static ShaderGL_ES2* externalProgram() {
        ShaderGL_ES2* p = new ShaderGL_ES2();
        p->setSources("attribute vec3 a_position;\n"
                      "varying vec2 v_uv;\n"
                      "void main() { v_uv = a_position.xy * 0.5 + 0.5; gl_Position = vec4(a_position, 1.0); }\n",
                      "precision mediump float;\n"
                      "uniform samplerExternalOES u_texture0;\n"
                      "varying vec2 v_uv;\n"
                      "void main() { gl_FragColor = texture2D(u_texture0, v_uv); }\n");
        ShaderParameter* sampler = ShaderParameter::create(SPK_SAMPLER_EXTERNAL, 0);
        sampler->name.assign("u_texture0");
        sampler->units.pushBack(0);
        p->addUniform(sampler);
        // The same attribute index that sample feeds, and the shader's one input.
        p->setAttributeMask(1u << VA_POSITION);
        if (!p->compile()) {
            // A fatal assertion cannot be used in a function that returns a value, so the error is
            // recorded here and SetUp stops on the null result.
            ADD_FAILURE() << p->getErrorText().text();
            delete p;
            return nullptr;
        }
        return p;
    }

    // Draws the external texture name over a w x h viewport at the origin,
    // one texel per pixel, and reads it back (bottom row first).
    std::vector<u8> sample(u32 name, int w, int h) {
        m_program->bind();
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_EXTERNAL_OES, name);
        // Nearest filtering returns single texels; linear filtering could mix colours at the
        // quadrant edges.
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glUniform1i(glGetUniformLocation(m_program->program(), "u_texture0"), 0);
        // With a buffer bound, the address of quad would be taken as an offset into it and not as
        // client memory.
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        // A strip over the whole viewport. The shader maps -1..1 to 0..1, so with w = 20 pixel 3
        // samples at 3.5 / 20, the centre of texel 3.
        const GLfloat quad[] = {-1, -1, 0, 1, -1, 0, -1, 1, 0, 1, 1, 0};
        glVertexAttribPointer(VA_POSITION, 3, GL_FLOAT, GL_FALSE, 0, quad);
        glEnableVertexAttribArray(VA_POSITION);
        glViewport(0, 0, w, h);
        // Blending would alter the quadrant whose alpha is 128.
        glDisable(GL_BLEND);
        glDisable(GL_DEPTH_TEST);
        // If nothing is drawn the read-back is transparent black, not the picture of an earlier
        // call.
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glDisableVertexAttribArray(VA_POSITION);
        glBindTexture(GL_TEXTURE_EXTERNAL_OES, 0);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        return test::readPixels(0, 0, w, h);
    }

    // Texel (x, y) of the frame: its row y is sampled at t = y / h, which the
    // quad shows y rows up from the bottom, the read-back's row y.
    static Rgba at(const std::vector<u8>& pixels, int w, int, int x, int y) {
        // Rows are packed at four bytes per pixel: with w = 20, texel (3, 2) starts at byte 43 * 4
        // = 172.
        const u8* p = pixels.data() + (static_cast<size_t>(y) * w + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }

    // Makes an RGBA native texture from an image and compares each texel exactly, as no colour
    // conversion is involved. Shared by the default context and the ES 2 child.
    void checkRgbaQuadrants() {
        // Width and height differ and neither is a power of two, so swapped sizes or a wrong row
        // stride would show.
        const int w = 20;
        const int h = 12;
        // The last colour is translucent, to show that alpha survives too.
        const Rgba colours[4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 128}};
        std::vector<u8> pixels(static_cast<size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                // The two comparisons form the quadrant number: at (12, 7) both hold, giving 2 + 1
                // = 3, the translucent yellow.
                std::memcpy(&pixels[(static_cast<size_t>(y) * w + x) * 4], &colours[(y >= h / 2) * 2 + (x >= w / 2)],
                            4);
            }
        }
        Image image(w, h, 0, PF_RGBA8, Image::TypeNative, 1, 1, pixels.data(), static_cast<u32>(pixels.size()));
        TextureGL* texture = m_device->createTexture(image);
        ASSERT_NE(texture, nullptr);
        // No separate upload precedes this, so createTexture has to fill the texture itself.
        const std::vector<u8> back = sample(texture->name(), w, h);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const Rgba got = at(back, w, h, x, y);
                const Rgba& want = colours[(y >= h / 2) * 2 + (x >= w / 2)];
                // Stops at the first wrong texel; a broken upload would otherwise report up to 240
                // failures.
                ASSERT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b && got.a == want.a)
                    << x << "," << y << ": " << int(got.r) << " " << int(got.g) << " " << int(got.b) << " "
                    << int(got.a);
            }
        }
        m_device->destroyTexture(texture);
    }

    test::TestEglContext m_context;
    GlDispatch m_savedGl;
    RenderDevice* m_device = nullptr;
    std::unique_ptr<EngineCore> m_engine;
    // The engine holds the address of this member, so TearDown frees the engine while the member
    // still exists.
    SurfaceFactory m_factory;
    ShaderGL_ES2* m_program = nullptr;
};

TEST_F(NativeTextureJvmTest, RgbaQuadrantsSampleBackExactly) { checkRgbaQuadrants(); }

// Four quadrants of distinct (Y, U, V) through uploadTextureImage: each reads
// back as its BT.601 colour. A 16 x 16 region written at (16, 16) then changes
// that block alone, and the frame written as one region reads back as the
// whole write did (U and V in their planes both ways).
TEST_F(NativeTextureJvmTest, Yv12QuadrantsReadBackAsTheirColoursAndARegionChangesOnlyItsBlock) {
    const u32 w = 64;
    const u32 h = 48;
    // Close to red, green, blue and yellow once converted.
    const u8 yuv[4][3] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {210, 16, 146}};
    const Yuv420Source s = yuv420Source(w, h);
    std::vector<u8> frame(imageByteSize(w, h, PF_YV12));
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            frame[y * w + x] = yuv[(y >= h / 2) * 2 + (x >= w / 2)][0];
        }
    }
    for (u32 y = 0; y < s.chromaRows; ++y) {
        for (u32 x = 0; x < s.chromaWidth; ++x) {
            // The quadrant is chosen in chroma coordinates, so its edges fall on the luma edges:
            // chroma row 12 covers luma rows 24 and 25.
            const u8* q = yuv[(y >= s.chromaRows / 2) * 2 + (x >= s.chromaWidth / 2)];
            frame[s.firstPlane + y * s.chromaWidth + x] = q[2];  // V first
            frame[s.secondPlane + y * s.chromaWidth + x] = q[1]; // then U
        }
    }
    Image image(w, h, 0, PF_YV12, Image::TypeNative, 1, 1, frame.data(), static_cast<u32>(frame.size()));
    TextureGL* texture = m_device->createTexture(image);
    ASSERT_NE(texture, nullptr);
    m_device->uploadTextureImage(texture, image);
    auto within = [](Rgba got, Rgba want) {
        // The bytes are promoted to int before subtracting, so differences can be negative. Two
        // steps are allowed for rounding in the sampler's conversion, but none for alpha, which
        // YUV data does not carry.
        return std::abs(got.r - want.r) <= 2 && std::abs(got.g - want.g) <= 2 && std::abs(got.b - want.b) <= 2 &&
               got.a == 255;
    };
    std::vector<u8> back = sample(texture->name(), w, h);
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            const u8* q = yuv[(y >= h / 2) * 2 + (x >= w / 2)];
            const Rgba want = bt601(q[0], q[1], q[2]);
            const Rgba got = at(back, w, h, x, y);
            ASSERT_TRUE(within(got, want)) << x << "," << y << ": " << int(got.r) << " " << int(got.g) << " "
                                           << int(got.b) << " want " << int(want.r) << " " << int(want.g) << " "
                                           << int(want.b);
        }
    }

    // A block of its own colour (U and V apart) written as a region changes
    // that block alone.
    const Yuv420Source rs = yuv420Source(16, 16);
    // Laid out for a 16 x 16 image of its own, not for the 64 x 48 frame: 256 luma bytes and two
    // chroma planes of 64.
    std::vector<u8> block(rs.byteSize);
    std::memset(block.data(), 180, 16 * 16);
    std::memset(block.data() + rs.firstPlane, 200, 8 * 8);  // V
    std::memset(block.data() + rs.secondPlane, 60, 8 * 8);  // U
    NativeTexture* native = static_cast<NativeTexture*>(texture);
    native->lock();
    // Checked first because the region is written into the locked buffer.
    ASSERT_TRUE(native->isLocked());
    // The block covers rows 16 to 31 and so crosses the quadrant edge at row 24; its even origin
    // lines up with whole chroma samples.
    native->writeRegion(block.data(), 0, 16, 16, 16, 16);
    // The lock is released before sampling, so the finished frame is what the texture shows.
    native->unlock();
    // About (255, 159, 54). With U and V exchanged red would be near 82 and blue 255, far outside
    // the tolerance.
    const Rgba blockColour = bt601(180, 60, 200);
    back = sample(texture->name(), w, h);
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            const bool inside = x >= 16 && x < 32 && y >= 16 && y < 32;
            const u8* q = yuv[(y >= h / 2) * 2 + (x >= w / 2)];
            const Rgba want = inside ? blockColour : bt601(q[0], q[1], q[2]);
            const Rgba got = at(back, w, h, x, y);
            ASSERT_TRUE(within(got, want)) << x << "," << y << (inside ? " inside" : " outside");
        }
    }

    // The whole frame written as one region reads back as the whole write
    // did: both put each chroma plane in the same place.
    native->lock();
    native->writeRegion(frame.data(), 0, 0, 0, static_cast<i32>(w), static_cast<i32>(h));
    native->unlock();
    back = sample(texture->name(), w, h);
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            const u8* q = yuv[(y >= h / 2) * 2 + (x >= w / 2)];
            ASSERT_TRUE(within(at(back, w, h, x, y), bt601(q[0], q[1], q[2]))) << x << "," << y;
        }
    }

    // Destroying the texture deletes it and releases the Java stream.
    TextureStream* stream = native->stream()->stream();
    // A reference of the test's own keeps the Java object reachable after the texture that held it
    // is destroyed.
    jobject javaStream = env()->NewLocalRef(stream->javaStream());
    // Read now, because the texture object is gone after the next call.
    const u32 name = texture->name();
    m_device->destroyTexture(texture);
    EXPECT_EQ(glIsTexture(name), GL_FALSE);
    jclass cls = env()->GetObjectClass(javaStream);
    jfieldID field = env()->GetFieldID(cls, "mNativeObj", "I");
    jmethodID released = env()->GetMethodID(cls, "isReleased", "()Z");
    ASSERT_NE(field, nullptr);
    ASSERT_NE(released, nullptr);
    // Zero means that the Java object no longer refers to a native one.
    EXPECT_EQ(env()->GetIntField(javaStream, field), 0);
    EXPECT_EQ(env()->CallBooleanMethod(javaStream, released), JNI_TRUE);
    env()->DeleteLocalRef(cls);
    env()->DeleteLocalRef(javaStream);
}

// Y8 and RGB 565 frames written straight through a stream source: grey, and
// each channel's bits replicated.
TEST_F(NativeTextureJvmTest, Y8AndRgb565FramesReadBackGreyAndExpanded) {
    const u32 w = 8;
    const u32 h = 4;
    GLuint name = 0;
    glGenTextures(1, &name);
    // Both formats go through the same texture name, one after the other, each with a source of
    // its own.
    for (u32 format : {5u, 3u}) {
        SCOPED_TRACE(format);
        TextureStreamSource* source = m_factory.createTextureStreamSource(w, h, 0xFFFFFFFFu);
        ASSERT_NE(source, nullptr);
        // The format is set before the lock, since it decides how many bytes a pixel takes in the
        // buffer.
        source->setFormat(format);
        source->attach(name);
        u32 lw = 0;
        u32 lh = 0;
        u32 stride = 0;
        u32 lf = 0;
        u8* buffer = static_cast<u8*>(source->lock(&lw, &lh, &stride, &lf));
        ASSERT_NE(buffer, nullptr);
        ASSERT_EQ(lw, w);
        ASSERT_EQ(lh, h);
        std::vector<Rgba> want;
        for (u32 y = 0; y < h; ++y) {
            for (u32 x = 0; x < w; ++x) {
                const u32 i = y * w + x;
                if (format == 5) {
                    // With 32 pixels the values run from 3 to 251 in steps of 8: all different and
                    // within a byte.
                    const u8 g = static_cast<u8>(i * 8 + 3);
                    buffer[y * stride + x] = g;
                    want.push_back({g, g, g, 255});
                } else {
                    // The channels follow different patterns, so swapped ones would show. Pixel 1
                    // has 3, 6 and 30, which pack to 0x18DE.
                    const u32 r5 = (i * 3) & 31;
                    const u32 g6 = (i * 5 + 1) & 63;
                    const u32 b5 = 31 - (i & 31);
                    const u16 v = static_cast<u16>(r5 << 11 | g6 << 5 | b5);
                    // The stride counts pixels, hence the factor of two, and the low byte comes
                    // first: 0xDE, then 0x18 for pixel 1.
                    buffer[y * stride * 2 + x * 2] = static_cast<u8>(v & 0xFF);
                    buffer[y * stride * 2 + x * 2 + 1] = static_cast<u8>(v >> 8);
                    // Copying the top bits into the low ones maps 31 and 63 to 255. Pixel 1
                    // becomes (24, 24, 247).
                    want.push_back({static_cast<u8>(r5 << 3 | r5 >> 2), static_cast<u8>(g6 << 2 | g6 >> 4),
                                    static_cast<u8>(b5 << 3 | b5 >> 2), 255});
                }
            }
        }
        source->unlock();
        const std::vector<u8> back = sample(name, static_cast<int>(w), static_cast<int>(h));
        for (u32 y = 0; y < h; ++y) {
            for (u32 x = 0; x < w; ++x) {
                const Rgba got = at(back, w, h, x, y);
                const Rgba& e = want[y * w + x];
                // Does not stop the test, so the source below is still deleted after a mismatch.
                EXPECT_TRUE(got.r == e.r && got.g == e.g && got.b == e.b && got.a == e.a)
                    << x << "," << y << ": " << int(got.r) << " " << int(got.g) << " " << int(got.b) << " want "
                    << int(e.r) << " " << int(e.g) << " " << int(e.b);
            }
        }
        // Deleted before the next source attaches to the name and before the name itself is
        // deleted.
        delete source;
    }
    glDeleteTextures(1, &name);
}

TEST(NativeTextureEs2Run, RgbaQuadrantsSampleBackOnAnEs2Context) {
    // When the whole program already runs with the override, starting another process would add
    // nothing.
    if (test::runningWithEs2Override()) {
        GTEST_SKIP() << "this is the ES 2 process itself";
    }
    std::string output;
    // The override is given to a new process, so this one keeps its own context version. Colour is
    // off to keep escape codes out of the text searched below.
    const int status = test::runSelf({"MESA_GLES_VERSION_OVERRIDE=2.0"},
                                     {"--gtest_filter=NativeTextureEs2Child.*", "--gtest_color=no"}, &output);
    EXPECT_EQ(status, 0) << output;
    // The exit status is also 0 when the child test is skipped or the filter matches nothing, so
    // the output must show that one test passed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

// A separate suite name lets the filter above pick this test alone, while the fixture's setup is
// inherited.
class NativeTextureEs2Child : public NativeTextureJvmTest {};

TEST_F(NativeTextureEs2Child, RgbaQuadrantsSampleBackExactly) {
    // An ordinary run of the program also reaches this test, and there the context need not be ES
    // 2.
    if (!test::runningWithEs2Override()) {
        GTEST_SKIP() << "runs in the ES 2 child process";
    }
    // Shows that the override took effect; otherwise the check would just repeat the one on the
    // default context.
    ASSERT_EQ(m_device->glMajor(), 2u);
    checkRgbaQuadrants();
}

} // namespace
} // namespace kelvo
