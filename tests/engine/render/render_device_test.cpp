/*
 * Runs the render device against a real EGL context on Mesa's software rasteriser and swaps single
 * entries of the global g_gl table to count calls, record arguments or fake driver answers. One
 * group of tests creates the device itself and checks what it publishes, how a failed start leaves
 * the globals, and that stopping gives the host its context back. Another uses a device made by
 * its fixture and checks cached state, the end of a frame and the counters. The swapped entries
 * are plain function pointers, so their lambdas capture nothing and keep what they need in static
 * variables.
 */
#include "engine/render/render_device.h"

#include "engine/core/engine_core.h"
#include "engine/core/stats.h"
#include "engine/lua/application_base.h"
#include "engine/render/display_device.h"
#include "engine/render/egl_wrappers.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/render_manager.h"
#include "engine/render/texture.h"
#include "platform/android/device_caps.h"
#include "support/gl_recorder.h"
#include "support/log_capture.h"
#include "support/render_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using test::activeGlOriginal;
using test::GlCallRecorder;

// Here creation is what is being tested, so each test makes the device and leaves it in m_device,
// which TearDown stops and then deletes before the base fixture cleans up. A test that deletes it
// early has to set the pointer to null or to a new device.
class RenderDeviceInitTest : public test::GlContextTest {
protected:
    void TearDown() override {
        if (m_device != nullptr) {
            m_device->stop();
            delete m_device;
        }
        test::GlContextTest::TearDown();
    }
    RenderDevice* m_device = nullptr;
};

TEST_F(RenderDeviceInitTest, InitialisesOnLlvmpipeAndPublishesTheCapabilities) {
    test::LogCapture log;
    m_device = createRenderDevice();
    ASSERT_NE(m_device, nullptr);
    EXPECT_EQ(g_renderDevice, m_device);
    ASSERT_NE(g_defaultTexture, nullptr);
    EXPECT_EQ(g_defaultTexture->getType(), static_cast<u32>(TEXTURE_2D));

    DeviceCaps* caps = DeviceCaps::instance();
    const std::string version = caps->getString(CAP_GRAPHICS_LAYER_VERSION, String("")).text();
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the version open.
    EXPECT_EQ(version.rfind("OpenGL ES 3.2 Mesa ", 0), 0u) << version;
    EXPECT_EQ(caps->getInt(CAP_GRAPHICS_LAYER_VERSION_MAJOR, 0), 3);
    EXPECT_EQ(caps->getInt(CAP_GRAPHICS_LAYER_VERSION_MINOR, 0), 2);
    EXPECT_STREQ(caps->getString(CAP_GRAPHICS_VENDOR, String("")).text(), "Mesa/X.org");
    // The fallback given to the getters is the opposite of the expected answer, so a capability
    // that was not published fails here instead of passing by default.
    for (u32 yes : {CAP_GRAPHICS_NPOT_SUPPORT, CAP_GRAPHICS_3D_TEXTURE_SUPPORT, CAP_GRAPHICS_ETC1_SUPPORT,
                    CAP_GRAPHICS_ETC2_SUPPORT, CAP_GRAPHICS_S3TC_SUPPORT, CAP_GRAPHICS_MRT_SUPPORT,
                    CAP_GRAPHICS_VAO_SUPPORT, CAP_GRAPHICS_GET_PROGRAM_BINARY_SUPPORT,
                    CAP_GRAPHICS_DISCARD_SUPPORT}) {
        EXPECT_TRUE(caps->getBool(yes, false)) << DeviceCaps::nameOf(yes);
        EXPECT_EQ(caps->get(yes)->type(), static_cast<u32>(Capability::Bool));
    }
    for (u32 no : {CAP_GRAPHICS_TEXTURE_STORAGE_SUPPORT, CAP_GRAPHICS_PVRTC_SUPPORT, CAP_GRAPHICS_ATC_SUPPORT}) {
        ASSERT_TRUE(caps->has(no)) << DeviceCaps::nameOf(no);
        EXPECT_FALSE(caps->getBool(no, true)) << DeviceCaps::nameOf(no);
    }
    EXPECT_EQ(caps->getInt(CAP_GRAPHICS_MAX_TEXTURE_IMAGE_UNITS, 0), 32);
    EXPECT_EQ(caps->getInt(CAP_GRAPHICS_MAX_VERTEX_ATTRIBS, 0), 16);
    EXPECT_EQ(caps->getInt(CAP_GRAPHICS_MAX_TEXTURE_SIZE, 0), 16384);
    EXPECT_FLOAT_EQ(caps->getFloat(CAP_GRAPHICS_MAX_ANISOTROPY, 0.0f), 16.0f);
    EXPECT_EQ(caps->get(CAP_GRAPHICS_MAX_ANISOTROPY)->type(), static_cast<u32>(Capability::Float));
    // Walks the ids by number, so a capability placed between these two also has to be published
    // by the device.
    for (u32 i = CAP_GRAPHICS_LAYER_VERSION; i <= CAP_GRAPHICS_MAX_ANISOTROPY; ++i) {
        EXPECT_TRUE(caps->has(i)) << DeviceCaps::nameOf(i);
    }

    EXPECT_TRUE(m_device->usesVertexArrays());
    EXPECT_EQ(m_device->textureUnitCount(), 16u) << "records exist for 16 units only";
    EXPECT_EQ(m_device->glMajor(), 3u);
    EXPECT_TRUE(m_device->swapIntervalFlag());
    for (u32 i = 1; i <= 3; ++i) {
        EXPECT_NE(m_device->sharedContext(i), nullptr) << i;
    }
    // The three shared contexts have been created by now; none of them may be left current in
    // place of the main one.
    EXPECT_TRUE(m_device->mainContext()->isCurrent());

    EXPECT_EQ(log.countContaining("Vendor: Mesa/X.org"), 1u);
    EXPECT_EQ(log.countContaining("Renderer: llvmpipe"), 1u);
    EXPECT_EQ(log.countContaining("Version: OpenGL ES 3.2 Mesa"), 1u);
    size_t tagged = 0;
    for (const test::CapturedLine& line : log.lines()) {
        if (line.tag == "GLESExtLib") {
            ++tagged;
            EXPECT_EQ(line.priority, 4);
        }
    }
    EXPECT_EQ(tagged, 3u) << "Mesa resolves every entry point, so nothing else is logged";
}

TEST_F(RenderDeviceInitTest, WithoutACurrentContextThereIsNoDevice) {
    m_context.releaseCurrent();
    test::LogCapture log;
    // Counts calls from here on: zero glGetString and glGenTextures calls show that creation gave
    // up before asking the driver anything or making the white texture.
    GlCallRecorder gl;
    EXPECT_EQ(createRenderDevice(), nullptr);
    EXPECT_EQ(g_renderDevice, nullptr);
    EXPECT_EQ(g_defaultTexture, nullptr);
    EXPECT_EQ(gl.count("glGetString"), 0u) << "nothing past the context set-up";
    EXPECT_EQ(gl.count("glGenTextures"), 0u);
    EXPECT_EQ(log.countContaining("Vendor:"), 0u);
    EXPECT_FALSE(DeviceCaps::instance()->has(CAP_GRAPHICS_LAYER_VERSION));
}

TEST_F(RenderDeviceInitTest, AFailedConfigQueryMeansNoDevice) {
    g_gl.eglQuerySurface = [](EGLDisplay, EGLSurface, EGLint, EGLint*) -> EGLBoolean { return EGL_FALSE; };
    EXPECT_EQ(createRenderDevice(), nullptr);
    EXPECT_EQ(eglGetCurrentContext(), m_context.context()) << "the host's context is untouched";
}

// What the faked driver strings answer; null means the real driver's.
struct FakeDriver {
    static inline const char* vendor = nullptr;
    static inline const char* version = nullptr;
    static inline const char* extensions = nullptr;
    static inline std::vector<GLint> compressed;
    static inline bool fakeCompressed = false;
    static inline GlDispatch real;

    static void install() {
        // The table is saved before it is changed. A second install without putting real back
        // would save the fakes as the real functions, and they would then call themselves without
        // end.
        real = g_gl;
        g_gl.glGetString = [](GLenum name) -> const GLubyte* {
            const char* text = name == GL_VENDOR ? vendor : name == GL_VERSION ? version
                             : name == GL_EXTENSIONS ? extensions : nullptr;
            // For vendor and extensions null falls through to the driver. The version does not, so
            // a null there reaches the device as a driver that answers nothing.
            return text != nullptr || name == GL_VERSION ? reinterpret_cast<const GLubyte*>(text)
                                                         : real.glGetString(name);
        };
        g_gl.glGetIntegerv = [](GLenum name, GLint* out) {
            // The formats are asked for in two steps, first the number and then the list, so both
            // answers come from the same vector.
            if (fakeCompressed && name == GL_NUM_COMPRESSED_TEXTURE_FORMATS) {
                *out = static_cast<GLint>(compressed.size());
            } else if (fakeCompressed && name == GL_COMPRESSED_TEXTURE_FORMATS) {
                for (size_t i = 0; i < compressed.size(); ++i) {
                    out[i] = compressed[i];
                }
            } else {
                real.glGetIntegerv(name, out);
            }
        };
    }
};

TEST_F(RenderDeviceInitTest, AVersionThatDoesNotParseMeansNoProbeAndNoFormats) {
    // The cast gives both entries the type const char*; a bare nullptr beside a string literal
    // would leave the list's type undeducible.
    for (const char* version : {static_cast<const char*>(nullptr), "garbage"}) {
        SCOPED_TRACE(version != nullptr ? version : "(null)");
        FakeDriver::vendor = "Mesa/X.org";
        FakeDriver::version = version;
        FakeDriver::extensions = "";
        FakeDriver::fakeCompressed = false;
        FakeDriver::install();
        m_device = createRenderDevice();
        ASSERT_NE(m_device, nullptr);
        EXPECT_FALSE(DeviceCaps::instance()->has(CAP_GRAPHICS_LAYER_VERSION));
        for (u32 id = 0; id < PF_COUNT; ++id) {
            EXPECT_EQ(getPixelFormat(id), nullptr) << id;
        }
        EXPECT_EQ(g_defaultTexture, nullptr) << "no format, no white texture";
        m_device->stop();
        delete m_device;
        // Keeps TearDown from deleting the device a second time if the next pass fails before it
        // makes a new one.
        m_device = nullptr;
        // Has to come before the next install, which saves whatever the table holds at that
        // moment.
        g_gl = FakeDriver::real;
    }
}

TEST_F(RenderDeviceInitTest, DriverStringsDecideTheTablesAndTheVertexArrayPolicy) {
    // Set before the device is created, because the choice about vertex arrays is made from it
    // together with the vendor string.
    DeviceCaps::instance()->setInt(CAP_ANDROID_BUILD_VERSION_SDK_INT, 21);
    FakeDriver::vendor = "Qualcomm";
    FakeDriver::version = "OpenGL ES 2.0 V@100.0";
    FakeDriver::extensions = "GL_OES_vertex_array_object GL_EXT_texture_rg GL_IMG_texture_compression_pvrtc";
    // ATC is absent from the extension string, so its support has to come from this list. One RGB
    // format is enough to enable the family, including the interpolated RGBA format checked below.
    FakeDriver::compressed = {GL_ATC_RGB_AMD};
    FakeDriver::fakeCompressed = true;
    FakeDriver::install();
    m_device = createRenderDevice();
    ASSERT_NE(m_device, nullptr);
    DeviceCaps* caps = DeviceCaps::instance();
    EXPECT_EQ(caps->getInt(CAP_GRAPHICS_LAYER_VERSION_MAJOR, 0), 2);
    EXPECT_STREQ(caps->getString(CAP_GRAPHICS_VENDOR, String("")).text(), "Qualcomm");
    EXPECT_EQ(caps->getInt(CAP_GRAPHICS_NUM_COMPRESSED_TEXTURE_FORMATS, 0), 1);
    EXPECT_TRUE(caps->getBool(CAP_GRAPHICS_VAO_SUPPORT, false));
    // The capability above still says the driver has vertex arrays; the device merely declines to
    // use them, and createVertexArray then answers 0.
    EXPECT_FALSE(m_device->usesVertexArrays()) << "Qualcomm on SDK 21";
    EXPECT_TRUE(caps->getBool(CAP_GRAPHICS_PVRTC_SUPPORT, false));
    EXPECT_TRUE(caps->getBool(CAP_GRAPHICS_ATC_SUPPORT, false));
    EXPECT_FALSE(caps->getBool(CAP_GRAPHICS_ETC2_SUPPORT, true));
    EXPECT_FALSE(caps->getBool(CAP_GRAPHICS_ETC1_SUPPORT, true));
    EXPECT_FALSE(caps->getBool(CAP_GRAPHICS_MRT_SUPPORT, true));
    ASSERT_NE(getPixelFormat(PF_R8), nullptr);
    EXPECT_EQ(getPixelFormat(PF_R8)->internalFormat, static_cast<u32>(GL_RED_EXT));
    EXPECT_NE(getPixelFormat(PF_PVRTC_RGBA_2BPP), nullptr);
    EXPECT_NE(getPixelFormat(PF_ATC_RGBA_INTERPOLATED), nullptr);
    EXPECT_EQ(getPixelFormat(PF_ETC2_RGB8), nullptr);
    EXPECT_EQ(getPixelFormat(PF_RGBA8UI), nullptr);
    EXPECT_EQ(m_device->createVertexArray(0, 0, nullptr, 0, 0), 0u) << "no vertex arrays under the policy";
}

TEST_F(RenderDeviceInitTest, AMissingPbufferLeavesThatSharedContextAbsent) {
    static int s_pbuffers = 0;
    static GlDispatch s_real;
    s_pbuffers = 0;
    s_real = g_gl;
    g_gl.eglCreatePbufferSurface = [](EGLDisplay d, EGLConfig c, const EGLint* a) -> EGLSurface {
        // The counter goes up before the comparison, so the first two surfaces are real and the
        // third fails. That one belongs to shared context 3, and the device still starts with the
        // other two.
        return ++s_pbuffers == 3 ? EGL_NO_SURFACE : s_real.eglCreatePbufferSurface(d, c, a);
    };
    m_device = createRenderDevice();
    ASSERT_NE(m_device, nullptr);
    EXPECT_NE(m_device->sharedContext(1), nullptr);
    EXPECT_NE(m_device->sharedContext(2), nullptr);
    EXPECT_EQ(m_device->sharedContext(3), nullptr);
    EXPECT_FALSE(m_device->makeSharedContextCurrent3());
    EXPECT_EQ(eglGetCurrentContext(), m_context.context());
}

TEST_F(RenderDeviceInitTest, StopLeavesTheHostContextCurrentAndAnotherDeviceCanStart) {
    m_device = createRenderDevice();
    ASSERT_NE(m_device, nullptr);
    EXPECT_TRUE(m_device->stop());
    EXPECT_EQ(eglGetCurrentContext(), m_context.context());
    EXPECT_EQ(g_defaultTexture, nullptr);
    {
        GlCallRecorder gl;
        // stop has already released the contexts, so this call finds none and reaches neither GL
        // nor EGL.
        m_device->releaseContexts();
        EXPECT_EQ(gl.total(), 0u) << "a second release does nothing";
    }
    delete m_device;
    // Goes into the same member after the first one is deleted, so TearDown cleans up the second
    // device.
    m_device = createRenderDevice();
    ASSERT_NE(m_device, nullptr);
    EXPECT_NE(g_defaultTexture, nullptr);
    EXPECT_TRUE(m_device->mainContext()->isCurrent());
}

TEST_F(RenderDeviceInitTest, ADeviceThatFailsLeavesTheLiveOnesTextureAlone) {
    m_device = createRenderDevice();
    ASSERT_NE(m_device, nullptr);
    TextureGL* white = g_defaultTexture;
    // Without a current context the second creation fails. The context is made current again
    // before glIsTexture, which needs one to answer.
    m_context.releaseCurrent();
    EXPECT_EQ(createRenderDevice(), nullptr);
    ASSERT_TRUE(m_context.makeCurrent());
    // The failed device must neither replace nor delete the globals that belong to the running
    // one.
    EXPECT_EQ(g_defaultTexture, white);
    EXPECT_EQ(glIsTexture(white->name()), GL_TRUE);
    EXPECT_EQ(g_renderDevice, m_device);
}

using DeviceTest = test::RenderDeviceTest;

TEST_F(DeviceTest, TheViewportIsCached) {
    GlCallRecorder gl;
    const RenderRect rect{1, 2, 30, 40};
    m_device->setViewport(rect, false);
    EXPECT_EQ(gl.count("glViewport"), 1u);
    m_device->setViewport(rect, false);
    EXPECT_EQ(gl.count("glViewport"), 1u);
    // The flag forces the call although the rectangle is unchanged, for when GL's own state may no
    // longer match the cache.
    m_device->setViewport(rect, true);
    EXPECT_EQ(gl.count("glViewport"), 2u);
    EXPECT_EQ(m_device->viewport(), rect);
    GLint back[4] = {};
    // Reads the state back from GL, so a swapped width and height would show, not just a wrong
    // number of calls.
    glGetIntegerv(GL_VIEWPORT, back);
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[3], 40);
}

TEST_F(DeviceTest, ClearSendsOneCallWithEveryFlag) {
    static std::vector<GLbitfield> s_masks;
    s_masks.clear();
    GlCallRecorder gl;
    // Set after the recorder exists, so this lambda is what the device calls; it notes the mask
    // and passes it on to the real function.
    g_gl.glClear = [](GLbitfield mask) {
        s_masks.push_back(mask);
        activeGlOriginal().glClear(mask);
    };
    // The flags are bits: 7 asks for colour, depth and stencil together and 2 for depth alone. 0
    // is sent too, as an empty mask, which GL accepts without an error.
    m_device->clear(7);
    m_device->clear(0);
    m_device->clear(2);
    ASSERT_EQ(s_masks.size(), 3u);
    EXPECT_EQ(s_masks[0], static_cast<GLbitfield>(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT));
    EXPECT_EQ(s_masks[1], 0u);
    EXPECT_EQ(s_masks[2], static_cast<GLbitfield>(GL_DEPTH_BUFFER_BIT));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(DeviceTest, ClearColourIsStored) {
    const f32 rgba[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    m_device->setClearColorv(rgba);
    EXPECT_EQ(std::memcmp(m_device->getClearColor(), rgba, sizeof(rgba)), 0);
    GLfloat back[4] = {};
    glGetFloatv(GL_COLOR_CLEAR_VALUE, back);
    EXPECT_FLOAT_EQ(back[2], 0.75f);
}

// The smallest application that can be created. Constructing it sets g_application and destroying
// it clears the pointer again, as each pass of the vsync test asserts.
class TestApplication : public ApplicationBase {
public:
    bool start() override { return true; }
    void pause() override {}
    void resume() override {}
    void stop() override {}
    void rotation(u32) override {}
    void update() override {}
    void render() override {}
    bool loadStory() override { return true; }
};

TEST_F(DeviceTest, FramesCountAndTheSwapIntervalFollowsVsync) {
    Stat* frames = StatRegistry::instance()->findStat("graphics::numFrames");
    ASSERT_NE(frames, nullptr);
    EXPECT_STREQ(frames->description(), "Number of Frames Rendered");
    {
        GlCallRecorder gl;
        for (i32 i = 1; i <= 3; ++i) {
            m_device->endFrame();
            EXPECT_EQ(frames->value().intAt(0), i);
        }
        EXPECT_EQ(gl.count("eglSwapInterval"), 0u) << "vertical sync stays on without an application";
    }
    struct Case {
        const char* what;
        std::vector<const char*> words;
        unsigned swaps;
        bool flag;
    };
    // swaps is the number of interval changes expected over three frames, and flag is the state
    // afterwards. The value after -vsync is compared without regard to case.
    const Case cases[] = {
        {"no -vsync", {"-res", "640"}, 0, true},
        {"-vsync off", {"-vsync", "off"}, 1, false},
        {"-vsync OFF", {"-vsync", "OFF"}, 1, false},
        {"-vsync on", {"-vsync", "on"}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A static inside the loop is set up once, so the entries of the last case would still be
        // here without the clear.
        static std::vector<EGLint> s_intervals;
        s_intervals.clear();
        // Without an application the interval goes back to 1, as
        // initialisation leaves it.
        ASSERT_EQ(g_application, nullptr);
        // An earlier case may have left the interval at 0. A frame without an application sets it
        // to 1 before counting starts, so the cases do not depend on their order.
        m_device->endFrame();
        ASSERT_TRUE(m_device->swapIntervalFlag());
        TestApplication app;
        ASSERT_EQ(g_application, &app);
        app.parseArgs(c.words.data(), static_cast<u32>(c.words.size()));
        GlCallRecorder gl;
        g_gl.eglSwapInterval = [](EGLDisplay display, EGLint interval) -> EGLBoolean {
            s_intervals.push_back(interval);
            return activeGlOriginal().eglSwapInterval(display, interval);
        };
        const i32 before = frames->value().intAt(0);
        for (int frame = 0; frame < 3; ++frame) {
            m_device->endFrame();
        }
        EXPECT_EQ(frames->value().intAt(0), before + 3);
        // Three frames end, yet a change is sent once: endFrame calls EGL when the wanted interval
        // differs from the one in use, not on each frame.
        EXPECT_EQ(s_intervals.size(), c.swaps);
        if (c.swaps > 0) {
            EXPECT_EQ(s_intervals[0], 0);
        }
        EXPECT_EQ(m_device->swapIntervalFlag(), c.flag);
    }
}

// A display that asks for swap interval 0 (none of the engine's kinds does).
class NoIntervalDisplay : public MonoDisplay {
public:
    NoIntervalDisplay() : MonoDisplay(DisplayDescription()) {}
    bool wantsNoSwapInterval() override { return true; }
};

TEST_F(DeviceTest, TheFrameEndAsksTheCurrentDisplayWithoutMakingTheRenderManager) {
    ServiceRegistry::init();
    // Kept for comparison after the first frame: findRenderManager just looks, whereas
    // getRenderManager below creates the service, and endFrame must not do that.
    const u32 services = ServiceRegistry::count();
    static std::vector<EGLint> s_intervals;
    s_intervals.clear();
    {
        GlCallRecorder gl;
        g_gl.eglSwapInterval = [](EGLDisplay display, EGLint interval) -> EGLBoolean {
            s_intervals.push_back(interval);
            return activeGlOriginal().eglSwapInterval(display, interval);
        };
        m_device->endFrame();
        EXPECT_EQ(findRenderManager(), nullptr);
        EXPECT_EQ(ServiceRegistry::count(), services);
        EXPECT_TRUE(s_intervals.empty());
        RenderManager* manager = getRenderManager();
        MonoDisplay mono{DisplayDescription()};
        manager->setCurrentDisplay(&mono);
        m_device->endFrame();
        EXPECT_TRUE(s_intervals.empty()) << "the mono display follows vsync";
        NoIntervalDisplay none;
        manager->setCurrentDisplay(&none);
        m_device->endFrame();
        m_device->endFrame();
        // Two frames ended with this display but one 0 was sent. Going back to the mono display
        // then adds a single 1.
        EXPECT_EQ(s_intervals, (std::vector<EGLint>{0}));
        EXPECT_FALSE(m_device->swapIntervalFlag());
        manager->setCurrentDisplay(&mono);
        m_device->endFrame();
        EXPECT_EQ(s_intervals, (std::vector<EGLint>{0, 1}));
        EXPECT_TRUE(m_device->swapIntervalFlag());
        // Both displays are locals of this block while the manager lives on until destroyAll, so
        // its pointer is cleared before they go.
        manager->setCurrentDisplay(nullptr);
    }
    ServiceRegistry::destroyAll();
}

TEST_F(DeviceTest, CountersWrapAroundInsteadOfOverflowing) {
    Stat* calls = StatRegistry::instance()->findStat("graphics::numDrawCalls");
    Stat* triangles = StatRegistry::instance()->findStat("graphics::numTriangles");
    ASSERT_NE(calls, nullptr);
    ASSERT_NE(triangles, nullptr);
    // Starts at the largest i32. One more call has to give 0x80000000 through unsigned arithmetic,
    // as signed overflow is undefined in C++.
    calls->setValue(Variant(0x7FFFFFFF));
    triangles->setValue(Variant(-1));
    // Six vertices make two triangles, so the triangle counter goes from -1 to 1.
    m_device->draw(PRIM_TRIANGLES, nullptr, 0, 6);
    EXPECT_EQ(static_cast<u32>(calls->value().intAt(0)), 0x80000000u);
    EXPECT_EQ(triangles->value().intAt(0), 1);
}

TEST_F(DeviceTest, UniformSettersShareOneShapeAndTheMatrixIsNotTransposed) {
    // Starts at the opposite of the expected value, so a setter that never reaches the function
    // fails.
    static GLboolean s_transpose = GL_TRUE;
    static GLsizei s_count = 0;
    GlCallRecorder gl;
    g_gl.glUniformMatrix4fv = [](GLint, GLsizei count, GLboolean transpose, const GLfloat*) {
        s_transpose = transpose;
        s_count = count;
    };
    const f32 matrix[16] = {};
    g_uniformSetters[3](0, 1, matrix);
    EXPECT_EQ(s_transpose, GL_FALSE);
    EXPECT_EQ(s_count, 1);
    // Index 3 is null because the matrix function was replaced above and checked there; the loop
    // skips it.
    const char* expected[kUniformSetterCount] = {"glUniform1iv", "glUniform1iv", "glUniform1iv", nullptr,
                                                 "glUniform4fv", "glUniform3fv", "glUniform2fv", "glUniform1fv",
                                                 "glUniform1iv"};
    for (u32 i = 0; i < kUniformSetterCount; ++i) {
        if (expected[i] == nullptr) {
            continue;
        }
        gl.clear();
        g_uniformSetters[i](-1, 1, matrix);
        EXPECT_EQ(gl.count(expected[i]), 1u) << i;
    }
    glGetError(); // no program is bound: GL refuses the uploads
}

TEST_F(DeviceTest, LocksFlushWhereAsked) {
    GlCallRecorder gl;
    // The two flushing calls give one glFlush each, the plain lock and unlock give none, and
    // finish uses glFinish without a flush of its own.
    m_device->lockAndFlush();
    m_device->flushAndUnlock();
    m_device->lock();
    m_device->unlock();
    m_device->finish();
    EXPECT_EQ(gl.count("glFlush"), 2u);
    EXPECT_EQ(gl.count("glFinish"), 1u);
}

TEST_F(DeviceTest, TheSlotsOfLaterWorkAnswerEmpty) {
    GlCallRecorder gl;
    m_device->setBillboardMode(true);
    m_device->setHighQualityMode(true);
    m_device->drawDepthMesh(nullptr, true);
    const u8 white[4] = {255, 255, 255, 255};
    m_device->drawText(RenderRect{0, 0, 64, 64}, 0, 0, nullptr, "text", 0, 4, white, 0, 0, 64, 64, 0.0f, 1.0f);
    EXPECT_EQ(gl.count("glDrawArrays"), 0u);
    EXPECT_EQ(gl.total(), 0u);

    static GLsizei s_asked = 0;
    // Notes the buffer size it is offered. glGetShaderiv answers 0 to everything here, so the 2048
    // is not taken from a length reported by GL.
    g_gl.glGetShaderInfoLog = [](GLuint, GLsizei size, GLsizei* written, GLchar*) {
        s_asked = size;
        *written = 0;
    };
    g_gl.glGetShaderiv = [](GLuint, GLenum, GLint* out) { *out = 0; };
    m_device->printShaderInfoLog(0);
    EXPECT_EQ(s_asked, 2048);

    Image native(4, 4, 0, PF_RGBA8, Image::TypeNative, 1, 1, nullptr, 0);
    EXPECT_EQ(m_device->createTexture(native), nullptr);
}

TEST(EglWrappers, ReleaseUsesTheContextsOwnDisplay) {
    test::setMesaTestEnvironment();
    test::TestEglContext host;
    ASSERT_TRUE(host.create());
    ASSERT_TRUE(host.makeCurrent());
    // Wraps the surface that is current on this thread, which is why the host is made current
    // first; the width of 16 is the host's.
    EglWindowSurface* window = EglWindowSurface::createCurrent();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->getWidth(), 16);
    EglPbufferSurface* pbuffer = EglPbufferSurface::createLike(window, 4, 4);
    ASSERT_NE(pbuffer, nullptr);
    EXPECT_EQ(pbuffer->getHeight(), 4);
    EglContext* owned = EglOwnedContext::create(pbuffer, nullptr);
    ASSERT_NE(owned, nullptr);
    ASSERT_TRUE(owned->makeCurrent());
    EXPECT_TRUE(owned->isCurrent());
    owned->releaseCurrent();
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    // The destructor releases only its own context.
    ASSERT_TRUE(host.makeCurrent());
    // owned is not current at this point, so deleting it must leave the host's context in place.
    delete owned;
    EXPECT_EQ(eglGetCurrentContext(), host.context());
    EglContext* current = EglOwnedContext::create(pbuffer, nullptr);
    ASSERT_TRUE(current->makeCurrent());
    // This one is current when it is deleted, so the destructor releases it first and no context
    // remains.
    delete current;
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    // The contexts made on the pbuffer are gone by now; the surfaces follow, and the host goes
    // last.
    delete pbuffer;
    delete window;
    host.destroy();
}

} // namespace
} // namespace kelvo
