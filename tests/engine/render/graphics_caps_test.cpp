/*
 * Checks how GL strings and device facts become capabilities. The first cases feed fixed text to
 * the version and extension parsers; the next run the vertex array policy over a table of vendors
 * and SDK levels; the last probe a live context. Results pass through the single DeviceCaps
 * instance, where a slot that was never set differs from one holding false or 0. To provoke
 * failures, some probe cases replace entries of the global g_gl table, which the code under test
 * calls through.
 */
#include "engine/render/graphics_caps.h"

#include "engine/render/gl_dispatch.h"
#include "platform/android/device_caps.h"
#include "support/gl_recorder.h"
#include "support/render_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo {
namespace {

TEST(GlVersion, FirstWordThatReadsAsTwoNumbers) {
    struct Case {
        const char* text;
        bool parses;
        u32 major, minor;
    };
    // Words are tried from the left, so the first row gives 3.2 and not the 22.3 of the driver. A
    // word needs digits on both sides of the point, while text after the second number is ignored.
    const Case cases[] = {
        {"OpenGL ES 3.2 Mesa 22.3.6", true, 3, 2},
        {"OpenGL ES 2.0", true, 2, 0},
        {"OpenGL ES-CM 3.1 vendor", true, 3, 1},
        {"  OpenGL  ES   3.0  ", true, 3, 0},
        {"3.2abc", true, 3, 2},
        {"garbage", false, 0, 0},
        {"OpenGL ES 3", false, 0, 0},
        {"OpenGL ES 3.", false, 0, 0},
        {"", false, 0, 0},
        {nullptr, false, 0, 0},
    };
    for (const Case& c : cases) {
        // 99 occurs in no row, so a parse that reports success without writing its outputs fails.
        u32 major = 99;
        u32 minor = 99;
        EXPECT_EQ(parseGlVersion(c.text, &major, &minor), c.parses) << (c.text ? c.text : "(null)");
        if (c.parses) {
            EXPECT_EQ(major, c.major);
            EXPECT_EQ(minor, c.minor);
        }
    }
}

TEST(GlVersion, OnlyTheFirst255CharactersCount) {
    // Here the version starts after 301 characters, past the limit. With 250 letters the whole
    // text is 254 long and still fits.
    std::string longText(300, 'x');
    longText += " 3.1";
    u32 major = 0;
    u32 minor = 0;
    EXPECT_FALSE(parseGlVersion(longText.c_str(), &major, &minor));
    std::string inside(250, 'x');
    inside += " 3.1";
    EXPECT_TRUE(parseGlVersion(inside.c_str(), &major, &minor));
    EXPECT_EQ(major, 3u);
}

TEST(GlExtensions, WholeNamesOnly) {
    // The first hit for OES_texture_3D runs on into _extra, so the search has to continue after a
    // rejected hit. Names are passed without their GL_ prefix.
    const char* ext = "GL_OES_texture_3D_extra GL_EXT_foo GL_OES_texture_3D GL_KHR_last";
    EXPECT_TRUE(hasGlExtension(ext, "OES_texture_3D")) << "found at its second, whole occurrence";
    EXPECT_TRUE(hasGlExtension(ext, "KHR_last")) << "last in the string";
    EXPECT_FALSE(hasGlExtension("GL_OES_texture_3D_extra", "OES_texture_3D")) << "prefix only";
    EXPECT_TRUE(hasGlExtension(ext, "EXT_foo"));
    EXPECT_FALSE(hasGlExtension(ext, "EXT_fo"));
    EXPECT_FALSE(hasGlExtension(nullptr, "EXT_foo"));
    EXPECT_FALSE(hasGlExtension(ext, ""));
}

class VaoPolicyTest : public ::testing::Test {
protected:
    void SetUp() override { DeviceCaps::create(); }
    void TearDown() override { DeviceCaps::destroy(); }
};

TEST_F(VaoPolicyTest, VendorSdkAndCapability) {
    DeviceCaps* caps = DeviceCaps::instance();
    enum Cap { True, False, Absent };
    struct Case {
        const char* vendor;
        i32 sdk; // 0: absent
        Cap cap;
        bool expected;
    };
    // The capability must be present and true, whatever the vendor. Qualcomm is also refused at
    // SDK 21 and 22 but not at 23, and an absent SDK level does not count against it. A null
    // vendor is treated like any other name.
    const Case cases[] = {
        {"Qualcomm", 21, True, false},  {"Qualcomm", 22, True, false},  {"Qualcomm", 23, True, true},
        {"Qualcomm", 0, True, true},    {"Qualcomm", 21, False, false}, {"Qualcomm", 23, False, false},
        {"Qualcomm", 23, Absent, false}, {"Qualcomm", 0, Absent, false}, {"Mesa/X.org", 21, True, true},
        {"Mesa/X.org", 22, True, true}, {"Mesa/X.org", 0, True, true},  {"Mesa/X.org", 23, False, false},
        {"Mesa/X.org", 0, Absent, false}, {nullptr, 21, True, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.vendor ? c.vendor : "(null)") + " sdk " + std::to_string(c.sdk) + " cap " +
                     std::to_string(c.cap));
        // A new instance for each row, because a slot set by the row before would no longer be
        // absent. The old pointer is dead after destroy, so caps is fetched again.
        DeviceCaps::destroy();
        DeviceCaps::create();
        caps = DeviceCaps::instance();
        if (c.sdk != 0) {
            caps->setInt(CAP_ANDROID_BUILD_VERSION_SDK_INT, c.sdk);
        }
        if (c.cap != Absent) {
            caps->setBool(CAP_GRAPHICS_VAO_SUPPORT, c.cap == True);
        }
        EXPECT_EQ(useVertexArrayObjects(c.vendor, caps), c.expected);
    }
    // A "-cap" override is text; a text that is no number is no SDK level.
    caps->setBool(CAP_GRAPHICS_VAO_SUPPORT, true);
    // Text that is no number acts like an absent level, so Qualcomm is allowed; "21" is read as a
    // number and refuses it.
    caps->setString(CAP_ANDROID_BUILD_VERSION_SDK_INT, String("lollipop"));
    EXPECT_TRUE(useVertexArrayObjects("Qualcomm", caps));
    caps->setString(CAP_ANDROID_BUILD_VERSION_SDK_INT, String("21"));
    EXPECT_FALSE(useVertexArrayObjects("Qualcomm", caps));
    EXPECT_FALSE(useVertexArrayObjects("Mesa/X.org", nullptr));
}

using GraphicsProbeTest = test::GlContextTest;

TEST_F(GraphicsProbeTest, ProbesLlvmpipeWithoutADeviceAndMakesNoObjects) {
    DeviceCaps* caps = DeviceCaps::instance();
    test::GlCallRecorder gl;
    ASSERT_TRUE(probeGraphicsCaps(caps));
    for (const std::string& call : gl.calls()) {
        EXPECT_EQ(call.find("glGen"), std::string::npos) << call;
        EXPECT_EQ(call.find("glCreate"), std::string::npos) << call;
    }
    // The compressed formats are read before any capability is written.
    EXPECT_EQ(gl.count("glGetIntegerv") > 0, true);
    EXPECT_EQ(caps->getString(CAP_GRAPHICS_VENDOR, String("")).text(), std::string("Mesa/X.org"));
    // In a process with the ES 2 override the context reports 2.0, so these two numbers hold only
    // without it.
    if (!test::runningWithEs2Override()) {
        EXPECT_EQ(caps->getInt(CAP_GRAPHICS_LAYER_VERSION_MAJOR, 0), 3);
        EXPECT_EQ(caps->getInt(CAP_GRAPHICS_LAYER_VERSION_MINOR, 0), 2);
    }
    EXPECT_EQ(caps->getInt(CAP_GRAPHICS_MAX_TEXTURE_SIZE, 0), 16384);
    EXPECT_TRUE(caps->getBool(CAP_GRAPHICS_ETC1_SUPPORT, false));
    EXPECT_TRUE(caps->getBool(CAP_GRAPHICS_VAO_SUPPORT, false)) << "the entry points were loaded for the probe";
}

// GL keeps an error until glGetError reads it. Unless the probe clears old errors first, it would
// blame this one on its own first query and leave that slot empty.
TEST_F(GraphicsProbeTest, AnEarlierGlErrorDropsNoCapability) {
    glBindTexture(0x1234, 0); // leaves GL_INVALID_ENUM pending
    DeviceCaps* caps = DeviceCaps::instance();
    ASSERT_TRUE(probeGraphicsCaps(caps));
    EXPECT_TRUE(caps->has(CAP_GRAPHICS_MAX_TEXTURE_IMAGE_UNITS));
    EXPECT_EQ(caps->getInt(CAP_GRAPHICS_MAX_TEXTURE_IMAGE_UNITS, 0), 32);
}

TEST_F(GraphicsProbeTest, AFailingQueryIsNotStored) {
    // A query that GL refuses leaves its slot empty; the others still fill.
    static GlDispatch s_real;
    // The copy must be taken before the entry is replaced, or the replacement would call itself
    // without end. It is static because only a lambda without captures converts to a plain
    // function pointer.
    s_real = g_gl;
    g_gl.glGetFloatv = [](GLenum name, GLfloat* out) {
        if (name == GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT) {
            // The real call raises a true GL error and leaves out unwritten, just as an
            // unsupported query does.
            s_real.glGetFloatv(0x1234, out); // sets GL_INVALID_ENUM
            return;
        }
        s_real.glGetFloatv(name, out);
    };
    DeviceCaps* caps = DeviceCaps::instance();
    ASSERT_TRUE(probeGraphicsCaps(caps));
    EXPECT_FALSE(caps->has(CAP_GRAPHICS_MAX_ANISOTROPY));
    EXPECT_TRUE(caps->has(CAP_GRAPHICS_MAX_VIEWPORT_WIDTH));
}

TEST_F(GraphicsProbeTest, NoContextMeansNoProbe) {
    m_context.releaseCurrent();
    DeviceCaps* caps = DeviceCaps::instance();
    EXPECT_FALSE(probeGraphicsCaps(caps));
    // Covers the ids below CAP_AUDIO_SAMPLE_RATE: the probe has to give up before it writes the
    // first of them.
    for (u32 i = 0; i < CAP_AUDIO_SAMPLE_RATE; ++i) {
        EXPECT_FALSE(caps->has(i)) << DeviceCaps::nameOf(i);
    }
    EXPECT_FALSE(probeGraphicsCaps(nullptr));
}

TEST_F(GraphicsProbeTest, ClearingErrorsEndsOnALostContext) {
    static int s_calls = 0;
    s_calls = 0;
    // This stub never returns GL_NO_ERROR, so a loop that waits for it would hang. clearGlErrors
    // must stop by itself, within 8 calls, and hand back the error it saw.
    g_gl.glGetError = []() -> GLenum {
        ++s_calls;
        return GL_CONTEXT_LOST_KHR;
    };
    EXPECT_EQ(clearGlErrors(), static_cast<u32>(GL_CONTEXT_LOST_KHR));
    EXPECT_LE(s_calls, 8);
}

} // namespace
} // namespace kelvo
