// The device probe without a JVM: what the system gives, the probe context on
// a CPU native window, and the manifest choice against the registry.

#include "platform/android/device_probe.h"

#include "engine/core/service.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/graphics_caps.h"
#include "platform/android/device_caps.h"
#include "platform/android/jni_helpers.h"
#include "platform/linux/native_window.h"
#include "support/egl_context.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace kelvo {
namespace {

// Without a Java VM the probe can only use what the system itself reports, so each test gets a
// fresh registry and an empty DeviceCaps. TearDown goes in the reverse order: the caps are
// destroyed while the registry still stands.
class DeviceProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A VM in this process would let the Java queries answer, and the slots expected to be
        // empty below could be filled.
        ASSERT_EQ(getJavaVm(), nullptr);
        ServiceRegistry::init();
        DeviceCaps::create();
        caps = DeviceCaps::instance();
    }
    void TearDown() override {
        DeviceCaps::destroy();
        ServiceRegistry::destroyAll();
    }
    DeviceCaps* caps = nullptr;
};

TEST_F(DeviceProbeTest, WithoutAJniEnvOnlyTheSystemSlotsAreFilled) {
    probeDeviceCaps(caps);
    for (u32 slot : {30u, 31u, 34u, 41u, 42u, 43u, 44u, 52u, 53u}) {
        EXPECT_FALSE(caps->has(slot)) << DeviceCaps::nameOf(slot);
    }
    for (u32 slot = 35; slot <= 39; ++slot) {
        EXPECT_TRUE(caps->has(slot)) << DeviceCaps::nameOf(slot);
    }
    // No sensor device: no sensors and no event period.
    EXPECT_EQ(caps->getInt(CAP_SENSOR_TYPE, -1), 0);
    // The fall-back of -1 tells an unset slot from a stored 0, so this also proves that the slot
    // was written.
    EXPECT_EQ(caps->getInt(CAP_SENSOR_SAMPLE_RATE, -1), 0);
    EXPECT_EQ(caps->getInt(CAP_NUM_CORES, -1), static_cast<i32>(sysconf(_SC_NPROCESSORS_ONLN)));
    // The slot holds sysconf's clock ticks per second, kept as a float, and not a frequency in
    // hertz of the processor.
    ASSERT_EQ(caps->get(CAP_CPU_CLOCK_SPEED)->type(), Capability::Float);
    EXPECT_EQ(caps->getFloat(CAP_CPU_CLOCK_SPEED, -1.0f), static_cast<f32>(sysconf(_SC_CLK_TCK)));
    EXPECT_EQ(caps->getFloat(CAP_CPU_CLOCK_SPEED, -1.0f), 100.0f); // Debian's USER_HZ
    EXPECT_GT(caps->getFloat(CAP_AVAILABLE_RAM, -1.0f), 1e6f);
    // A null target must simply return.
    probeDeviceCaps(nullptr);
}

// Leading blanks are skipped and reading stops at the first character that is no digit, so "256
// frames" gives 256. A number outside the i32 range gives 0 and is not clamped: 2147483647 is
// kept, 2147483648 is not.
TEST(DeviceProbeText, PropertiesReadAsDecimalNumbers) {
    struct Case {
        const char* text;
        i32 value;
    } cases[] = {
        {"48000", 48000}, {"192", 192},   {" 44100", 44100}, {"256 frames", 256},    {"-5", -5},
        {"", 0},          {"abc", 0},     {"x1", 0},         {"2147483647", INT32_MAX}, {"2147483648", 0},
        {"99999999999999999999", 0},      {"-2147483648", INT32_MIN}, {"-2147483649", 0}, {nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseDecimalProperty(c.text), c.value) << (c.text != nullptr ? c.text : "(null)");
    }
}

// Filters are tried in document order. The texture size is not set at first, so big.xml fails its
// Min and any.xml, which has no conditions, wins before later.xml is reached. With 4096 against a
// Min of 2048, big.xml matches first.
TEST_F(DeviceProbeTest, TheManifestIsTheFirstCompatibleOne) {
    const char* config =
        "<StoryConfig><Manifests>"
        "<Filter URL=\"big.xml\"><Param Name=\"GRAPHICS_MAX_TEXTURE_SIZE\" Min=\"2048\"/></Filter>"
        "<Filter URL=\"any.xml\"/><Filter URL=\"later.xml\"/>"
        "</Manifests></StoryConfig>";
    char* url = chooseManifest(config);
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(url, "any.xml");
    // The caller owns the returned text and frees it with delete[].
    delete[] url;
    caps->setInt(CAP_GRAPHICS_MAX_TEXTURE_SIZE, 4096);
    url = chooseManifest(config);
    EXPECT_STREQ(url, "big.xml");
    delete[] url;
    EXPECT_EQ(chooseManifest("<StoryConfig><Manifests><Filter URL=\"a\"><Param Name=\"NUM_CORES\" Min=\"4096\"/>"
                             "</Filter></Manifests></StoryConfig>"),
              nullptr);
    EXPECT_EQ(chooseManifest("<not xml"), nullptr);
    EXPECT_EQ(chooseManifest(nullptr), nullptr);
}

// An EGL display is shared by the whole process, so terminating it in the probe would break every
// other user. The probe may only remove its own context and surface.
TEST_F(DeviceProbeTest, TheProbeContextFillsTheGraphicsSlotsAndLeavesTheDisplayUp) {
    EGLDisplay display = test::testEglDisplay();
    ASSERT_NE(display, EGL_NO_DISPLAY);
    test::TestEglContext mine;
    ASSERT_TRUE(mine.create());
    ASSERT_TRUE(mine.makeCurrent());
    // With nothing current on this thread, the context seen after createProbeContext can only be
    // the probe's.
    mine.releaseCurrent();

    ANativeWindow* window = createNativeWindow(64, 32);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(createProbeContext(window));
    EXPECT_NE(eglGetCurrentContext(), EGL_NO_CONTEXT);
    EGLint width = 0;
    eglQuerySurface(eglGetCurrentDisplay(), eglGetCurrentSurface(EGL_DRAW), EGL_WIDTH, &width);
    EXPECT_EQ(width, 64);
    EXPECT_EQ(ANativeWindow_getWidth(window), 64); // the size is kept
    // The GL queries need the probe context to be current, so they come before
    // destroyProbeContext.
    EXPECT_TRUE(probeGraphicsCaps(caps));
    destroyProbeContext();
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    // The EGL surface is built on the window, so the window goes last.
    ANativeWindow_release(window);
    EXPECT_EQ(caps->getInt(CAP_GRAPHICS_MAX_TEXTURE_SIZE, 0), 16384);
    EXPECT_EQ(caps->getInt(CAP_GRAPHICS_LAYER_VERSION_MAJOR, 0), 3);

    // The display the test holds is still initialised, and its context works.
    EXPECT_NE(eglQueryString(display, EGL_VENDOR), nullptr);
    ASSERT_TRUE(mine.makeCurrent());
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    mine.destroy();
    // Without a window nothing is made; destroying twice is harmless.
    EXPECT_FALSE(createProbeContext(nullptr));
    destroyProbeContext();
}

TEST(NativeWindow, GeometryAndReferences) {
    // Sizes below 1 are raised to 1.
    ANativeWindow* window = createNativeWindow(0, -3);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(ANativeWindow_getWidth(window), 1);
    EXPECT_EQ(ANativeWindow_getHeight(window), 1);
    ANativeWindow_release(window);

    window = createNativeWindow(40, 30);
    EXPECT_EQ(ANativeWindow_getFormat(window), WINDOW_FORMAT_RGBA_8888);
    EXPECT_EQ(ANativeWindow_setBuffersGeometry(window, 8, 4, WINDOW_FORMAT_RGB_565), 0);
    EXPECT_EQ(ANativeWindow_getWidth(window), 8);
    EXPECT_EQ(ANativeWindow_getHeight(window), 4);
    EXPECT_EQ(ANativeWindow_getFormat(window), WINDOW_FORMAT_RGB_565);
    // The store takes four bytes a pixel whatever the format, so 8 x 4 pixels end at index 127.
    window->pixels[8 * 4 * 4 - 1] = 7; // the buffer has the new size
    // Zero for both sides brings back the created size of 40 x 30, and format 0 keeps the current
    // format.
    EXPECT_EQ(ANativeWindow_setBuffersGeometry(window, 0, 0, 0), 0);
    EXPECT_EQ(ANativeWindow_getWidth(window), 40);
    EXPECT_EQ(ANativeWindow_getFormat(window), WINDOW_FORMAT_RGB_565);
    // One zero side alone, negative sides and a null window are refused with -EINVAL.
    EXPECT_EQ(ANativeWindow_setBuffersGeometry(window, 5, 0, 0), -22);
    EXPECT_EQ(ANativeWindow_setBuffersGeometry(window, -1, -1, 0), -22);
    EXPECT_EQ(ANativeWindow_setBuffersGeometry(nullptr, 1, 1, 0), -22);
    ANativeWindow_acquire(window);
    ANativeWindow_release(window);
    // Creation counts as one reference, so the window is still alive here and the next release is
    // the last.
    EXPECT_EQ(window->references.load(), 1);
    ANativeWindow_release(window);
    EXPECT_EQ(ANativeWindow_fromSurface(nullptr, nullptr), nullptr);
}

} // namespace
} // namespace kelvo
