// OVNative on a real JVM: the natives called through the Java class, the
// host context, Build and Surface stand-ins, and Mesa for the probe context.

#include "engine/core/service.h"
#include "platform/android/device_caps.h"
#include "platform/android/jni_helpers.h"
#include "support/egl_context.h"
#include "support/jvm.h"
#include "support/log_capture.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <GLES2/gl2.h>

#include <cstdarg>
#include <fstream>
#include <vector>
#include <string>

namespace kelvo {
namespace {

// One filter that asks for a texture size of at least 2048. It can match only when the graphics
// slot has been filled, so the answer also shows whether the graphics probe ran: 16384 gives the
// URL, an empty slot gives null.
const char* kConfig =
    "<StoryConfig><Manifests>"
    "<Filter URL=\"http://127.0.0.1/hd.xml\"><Param Name=\"GRAPHICS_MAX_TEXTURE_SIZE\" Min=\"2048\"/></Filter>"
    "</Manifests></StoryConfig>";

bool threadNamed(const std::string& name) { return test::countThreadsNamed(name) > 0; }

// Drives the natives through their Java class, so argument conversion and method registration are
// tested along with the logic. The capability table, the JNI globals and the Java Build fields are
// shared by the whole process, so tests must undo what they change there.
class OVNativeTest : public test::JvmTest {
protected:
    void SetUp() override {
        JvmTest::SetUp();
        ServiceRegistry::init();
        // The display stays initialised for the whole process (the probe shares it).
        ASSERT_NE(test::testEglDisplay(), EGL_NO_DISPLAY);
        m_class = env()->FindClass("com/nuvrel/android/orvanestories/api/OVNative");
        ASSERT_NE(m_class, nullptr);
        // Drops any capabilities left from before, so that nIsValid() starts out false. It needs
        // m_class and therefore comes last.
        nDestroy();
    }

    void TearDown() override {
        // nDestroy() goes first because it calls through m_class, which is released below, and
        // that release in turn needs the JVM environment still in place.
        nDestroy();
        ServiceRegistry::destroyAll();
        env()->DeleteLocalRef(m_class);
        JvmTest::TearDown();
    }

    // The arguments after the signature go straight to the Java constructor. JNI reads them by the
    // signature's types, so the two must agree in number and type. The caller owns the returned
    // local reference.
    jobject newObject(const char* className, const char* signature = "()V", ...) {
        jclass cls = env()->FindClass(className);
        EXPECT_NE(cls, nullptr) << className;
        if (cls == nullptr) {
            return nullptr;
        }
        jmethodID init = env()->GetMethodID(cls, "<init>", signature);
        va_list args;
        va_start(args, signature);
        jobject object = env()->NewObjectV(cls, init, args);
        checked();
        va_end(args);
        env()->DeleteLocalRef(cls);
        return object;
    }

    jobject hostContext() { return newObject("android/content/Context"); }

    // A Surface over a SurfaceTexture of the given default buffer size.
    jobject surface(int width, int height) {
        jobject texture = newObject("android/graphics/SurfaceTexture", "(I)V", 7);
        jclass cls = env()->GetObjectClass(texture);
        jmethodID size = env()->GetMethodID(cls, "setDefaultBufferSize", "(II)V");
        env()->CallVoidMethod(texture, size, width, height);
        checked();
        env()->DeleteLocalRef(cls);
        jobject s = newObject("android/view/Surface", "(Landroid/graphics/SurfaceTexture;)V", texture);
        env()->DeleteLocalRef(texture);
        return s;
    }

    // A null versionName reaches Java as a null string. Local references are deleted by hand
    // because this code was not entered from Java, so no return to Java would free them.
    bool nInitialize(jobject context, jobject surface, const char* versionName, int versionCode) {
        jmethodID m = env()->GetStaticMethodID(m_class, "nInitialize",
                                               "(Ljava/lang/Object;Ljava/lang/Object;Ljava/lang/String;I)Z");
        jstring name = versionName != nullptr ? env()->NewStringUTF(versionName) : nullptr;
        checked();
        bool ok = env()->CallStaticBooleanMethod(m_class, m, context, surface, name, versionCode) == JNI_TRUE;
        checked();
        if (name != nullptr) {
            env()->DeleteLocalRef(name);
        }
        return ok;
    }

    void nDestroy() {
        env()->CallStaticVoidMethod(m_class, env()->GetStaticMethodID(m_class, "nDestroy", "()V"));
        checked();
    }

    bool nIsValid() {
        bool valid =
            env()->CallStaticBooleanMethod(m_class, env()->GetStaticMethodID(m_class, "nIsValid", "()Z")) == JNI_TRUE;
        checked();
        return valid;
    }

    // The answer as text; "(null)" for a null answer.
    std::string manifest(const char* config) {
        jmethodID m = env()->GetStaticMethodID(m_class, "nGetCompatibleManifest", "(Ljava/lang/String;)Ljava/lang/String;");
        // A null config is passed on as a null jstring, which is how the null configuration test
        // reaches the native's error path.
        jstring text = config != nullptr ? env()->NewStringUTF(config) : nullptr;
        checked();
        jstring answer = static_cast<jstring>(env()->CallStaticObjectMethod(m_class, m, text));
        checked();
        std::string out = "(null)";
        if (answer != nullptr) {
            const char* chars = env()->GetStringUTFChars(answer, nullptr);
            checked();
            out = chars;
            env()->ReleaseStringUTFChars(answer, chars);
            env()->DeleteLocalRef(answer);
        }
        if (text != nullptr) {
            env()->DeleteLocalRef(text);
        }
        return out;
    }

    // Writes a static field that stays changed for later tests until reloadBuild() is called. A
    // null value stores a Java null.
    void setBuildField(const char* name, const char* value) {
        jclass build = env()->FindClass("android/os/Build");
        jfieldID field = env()->GetStaticFieldID(build, name, "Ljava/lang/String;");
        jstring text = value != nullptr ? env()->NewStringUTF(value) : nullptr;
        checked();
        env()->SetStaticObjectField(build, field, text);
        checked();
        if (text != nullptr) {
            env()->DeleteLocalRef(text);
        }
        env()->DeleteLocalRef(build);
    }

    // Makes the Build class read its fields again from the kelvo.build properties, overwriting
    // anything setBuildField() wrote.
    void reloadBuild() {
        jclass build = env()->FindClass("android/os/Build");
        env()->CallStaticVoidMethod(build, env()->GetStaticMethodID(build, "load", "()V"));
        checked();
        env()->DeleteLocalRef(build);
    }

    // Every call into Java is followed by this (as -Xcheck:jni asks).
    void checked() {
        // The exception is cleared as well as reported, because most JNI calls are not allowed
        // while one is pending. The test is marked as failed but keeps running, so its clean-up
        // still happens.
        if (env()->ExceptionCheck()) {
            env()->ExceptionDescribe();
            env()->ExceptionClear();
            ADD_FAILURE() << "a Java exception";
        }
    }

    jclass m_class = nullptr;
};

// The version string and API level answer without nInitialize(), unlike the manifest query, which
// returns null until capabilities exist.
TEST_F(OVNativeTest, BeforeInitialiseNothingIsValid) {
    EXPECT_FALSE(nIsValid());
    EXPECT_EQ(manifest(kConfig), "(null)");
    jmethodID version = env()->GetStaticMethodID(m_class, "nGetVersionString", "()Ljava/lang/String;");
    jstring text = static_cast<jstring>(env()->CallStaticObjectMethod(m_class, version));
    checked();
    const char* chars = env()->GetStringUTFChars(text, nullptr);
    checked();
    EXPECT_STREQ(chars, "v2.0b8p0");
    env()->ReleaseStringUTFChars(text, chars);
    env()->DeleteLocalRef(text);
    jint level = env()->CallStaticIntMethod(m_class, env()->GetStaticMethodID(m_class, "nGetApiLevel", "()I"));
    checked();
    EXPECT_EQ(level, 2);
    checked();
}

TEST_F(OVNativeTest, WithoutASurfaceTheGraphicsSlotsStayEmpty) {
    jobject context = hostContext();
    ASSERT_TRUE(nInitialize(context, nullptr, "3.1.4", 31));
    EXPECT_TRUE(nIsValid());
    // No probe thread of this name is running once initialisation without a surface has returned.
    EXPECT_FALSE(threadNamed("KL_DEVICE_CAPS"));
    DeviceCaps* caps = DeviceCaps::instance();
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(caps->getInt(CAP_AUDIO_SAMPLE_RATE, 0), 48000);
    EXPECT_EQ(caps->getInt(CAP_AUDIO_FRAMES_PER_BUFFER, 0), 192);
    // The slot must be present, and the default of true below differs from the expected false, so
    // the answer can only come from a stored value.
    ASSERT_TRUE(caps->has(CAP_AUDIO_LOW_LATENCY));
    EXPECT_FALSE(caps->getBool(CAP_AUDIO_LOW_LATENCY, true));
    EXPECT_STREQ(caps->getString(CAP_ANDROID_BUILD_DEVICE, String("")).text(), "desktop");
    EXPECT_STREQ(caps->getString(CAP_ANDROID_BUILD_MODEL, String("")).text(), "Kelvo Desktop");
    EXPECT_STREQ(caps->getString(CAP_ANDROID_BUILD_BOARD, String("")).text(), "linux");
    EXPECT_EQ(caps->getInt(CAP_ANDROID_BUILD_VERSION_SDK_INT, 0), 30);
    EXPECT_EQ(caps->getInt(CAP_ANDROID_APK_VERSION_CODE, 0), 31);
    EXPECT_STREQ(caps->getString(CAP_ANDROID_APK_VERSION_NAME, String("")).text(), "3.1.4");
    EXPECT_EQ(caps->getInt(CAP_KELVO_VERSION_MAJOR, 0), 2);
    EXPECT_STREQ(caps->getString(CAP_KELVO_VERSION_NAME, String("")).text(), "v2.0b8p0");
    // The default is -1 so that the expected 0 has to come from the slot.
    EXPECT_EQ(caps->getInt(CAP_SENSOR_TYPE, -1), 0);
    EXPECT_FALSE(caps->has(CAP_GRAPHICS_MAX_TEXTURE_SIZE));
    // The filter's Min test has no texture size to compare with, so no manifest matches.
    EXPECT_EQ(manifest(kConfig), "(null)");
    // The JNI globals are cleared again.
    EXPECT_EQ(getJavaVm(), nullptr);
    EXPECT_EQ(getHostContext(), nullptr);

    // A second call changes nothing.
    setJavaVm(test::testJavaVm());
    // Still returns true although a table exists. The VM was set just before as a marker: a full
    // run would have cleared it to null, as the first one did, and would have replaced version
    // code 31 with 99.
    ASSERT_TRUE(nInitialize(context, nullptr, "9.9", 99));
    EXPECT_EQ(DeviceCaps::instance(), caps);
    EXPECT_EQ(caps->getInt(CAP_ANDROID_APK_VERSION_CODE, 0), 31);
    EXPECT_NE(getJavaVm(), nullptr); // it stopped before touching the globals

    nDestroy();
    EXPECT_FALSE(nIsValid());
    env()->DeleteLocalRef(context);
}

// The probe has to make a context current to query the driver, which could disturb one the caller
// already uses. This test has its own context current beforehand and checks it again afterwards.
TEST_F(OVNativeTest, WithASurfaceTheGraphicsProbeChoosesTheManifest) {
    // A context of the test's own on the same display, current before the probe.
    test::TestEglContext mine;
    ASSERT_TRUE(mine.create());
    ASSERT_TRUE(mine.makeCurrent());
    jobject context = hostContext();
    jobject s = surface(320, 200);
    ASSERT_TRUE(nInitialize(context, s, "1.0", 1));
    DeviceCaps* caps = DeviceCaps::instance();
    ASSERT_NE(caps, nullptr);
    EXPECT_EQ(caps->getInt(CAP_GRAPHICS_LAYER_VERSION_MAJOR, 0), 3);
    EXPECT_EQ(caps->getInt(CAP_GRAPHICS_MAX_TEXTURE_SIZE, 0), 16384);
    // 16384 meets the minimum of 2048, so the filter's URL is returned.
    EXPECT_EQ(manifest(kConfig), "http://127.0.0.1/hd.xml");
    // The test's context still works on this thread.
    EXPECT_EQ(eglGetCurrentContext(), mine.context());
    // Drawing is the real proof that the context survived: clearing to full red must read back as
    // 255 in the first byte of the pixel.
    glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    GLubyte pixel[4] = {};
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(pixel[0], 255);
    // EGL answers null for a display that is not initialised, so this shows that the probe did not
    // terminate the shared one.
    EXPECT_NE(eglQueryString(test::testEglDisplay(), EGL_VENDOR), nullptr);
    mine.destroy();
    env()->DeleteLocalRef(s);
    env()->DeleteLocalRef(context);
}

// A surface object that can no longer supply a window behaves like a null surface: initialisation
// succeeds and the graphics slots stay empty.
TEST_F(OVNativeTest, AReleasedSurfaceGivesNoWindow) {
    jobject s = surface(8, 8);
    jclass cls = env()->GetObjectClass(s);
    env()->CallVoidMethod(s, env()->GetMethodID(cls, "release", "()V"));
    checked();
    env()->DeleteLocalRef(cls);
    jobject context = hostContext();
    ASSERT_TRUE(nInitialize(context, s, "1.0", 1));
    EXPECT_FALSE(DeviceCaps::instance()->has(CAP_GRAPHICS_MAX_TEXTURE_SIZE));
    env()->DeleteLocalRef(s);
    env()->DeleteLocalRef(context);
}

// Missing host services must not make initialisation fail. Slots that depend on the context stay
// empty, while those read from elsewhere, such as the Build fields and the core count, are filled
// as usual.
TEST_F(OVNativeTest, AContextWithoutTheServicesLeavesTheirSlotsEmpty) {
    jobject bare = newObject("com/nuvrel/kelvo/test/BareContext");
    test::LogCapture log;
    ASSERT_TRUE(nInitialize(bare, nullptr, nullptr, 5));
    EXPECT_FALSE(env()->ExceptionCheck());
    DeviceCaps* caps = DeviceCaps::instance();
    EXPECT_FALSE(caps->has(CAP_AUDIO_SAMPLE_RATE));
    EXPECT_FALSE(caps->has(CAP_AUDIO_FRAMES_PER_BUFFER));
    EXPECT_FALSE(caps->has(CAP_AUDIO_LOW_LATENCY));
    // A null version name is stored as empty; the build slots are still read.
    ASSERT_TRUE(caps->has(CAP_ANDROID_APK_VERSION_NAME));
    // The default "x" differs from the expected empty text, which proves that the slot's own value
    // was read.
    EXPECT_STREQ(caps->getString(CAP_ANDROID_APK_VERSION_NAME, String("x")).text(), "");
    EXPECT_TRUE(caps->has(CAP_ANDROID_BUILD_MODEL));
    env()->DeleteLocalRef(bare);

    // Without any context at all.
    nDestroy();
    // The earlier nInitialize() left the VM global null, so it is set again for this second
    // initialisation.
    setJavaVm(test::testJavaVm());
    ASSERT_TRUE(nInitialize(nullptr, nullptr, "1", 1));
    EXPECT_FALSE(DeviceCaps::instance()->has(CAP_AUDIO_SAMPLE_RATE));
    EXPECT_TRUE(DeviceCaps::instance()->has(CAP_NUM_CORES));
}

TEST_F(OVNativeTest, BuildValuesFollowTheirPropertiesAndANullFieldStaysEmpty) {
    test::setJavaProperty("kelvo.build.MODEL", "Pixel Test");
    test::setJavaProperty("kelvo.build.SDK_INT", "33");
    reloadBuild();
    // Comes after reloadBuild(), which would otherwise overwrite the null. BOARD then stays an
    // empty slot rather than an empty string, unlike a null version name.
    setBuildField("BOARD", nullptr);
    jobject context = hostContext();
    ASSERT_TRUE(nInitialize(context, nullptr, "1", 1));
    DeviceCaps* caps = DeviceCaps::instance();
    EXPECT_STREQ(caps->getString(CAP_ANDROID_BUILD_MODEL, String("")).text(), "Pixel Test");
    EXPECT_EQ(caps->getInt(CAP_ANDROID_BUILD_VERSION_SDK_INT, 0), 33);
    EXPECT_FALSE(caps->has(CAP_ANDROID_BUILD_BOARD));
    EXPECT_TRUE(caps->has(CAP_ANDROID_BUILD_DEVICE));
    // Puts the shared Build fields back for later tests. Both properties are reset before the
    // reload so that it picks up neither of the test values.
    test::setJavaProperty("kelvo.build.MODEL", nullptr);
    test::setJavaProperty("kelvo.build.SDK_INT", nullptr);
    reloadBuild();
    env()->DeleteLocalRef(context);
}

TEST_F(OVNativeTest, ANullConfigurationIsLoggedAndAnswersNull) {
    jobject context = hostContext();
    ASSERT_TRUE(nInitialize(context, nullptr, "1", 1));
    // Starts after nInitialize() so that the single captured line can only come from the manifest
    // call.
    test::LogCapture log;
    EXPECT_EQ(manifest(nullptr), "(null)");
    std::vector<test::CapturedLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, 6);
    EXPECT_EQ(lines[0].tag, "KELVO");
    EXPECT_NE(lines[0].text.find("Java_com_nuvrel_android_orvanestories_api_OVNative_nGetCompatibleManifest: Failed to "
                                 "convert jstring"),
              std::string::npos);
    // A configuration that does not parse answers null too.
    EXPECT_EQ(manifest("<StoryConfig>"), "(null)");
    // A filter without any Param sets no condition, so it matches even with the graphics slots
    // empty. This shows that the null answers above came from the bad input and not from the
    // missing surface.
    EXPECT_EQ(manifest("<StoryConfig><Manifests><Filter URL=\"all.xml\"/></Manifests></StoryConfig>"), "all.xml");
    env()->DeleteLocalRef(context);
}

} // namespace
} // namespace kelvo
