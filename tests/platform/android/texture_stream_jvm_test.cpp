// Texture streams over the Java stand-ins and the native-window stand-in, on
// a JVM and a surfaceless pbuffer context.

#include "platform/android/texture_stream.h"

#include "platform/android/jni_helpers.h"
#include "platform/linux/native_window.h"

#include "support/egl_context.h"
#include "support/jvm.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

// The frame callback is a plain function without a context argument, so its count has to be
// global. It is atomic because reports arrive on other threads, and relaxed order is enough since
// no other data is published through it.
std::atomic<int> g_frames{0};
void countFrame() { g_frames.fetch_add(1, std::memory_order_relaxed); }

// Gives each test a JVM, a current GL context and a zeroed frame count. Tests own the streams they
// create and must delete them before TearDown, which runs the live count check while the JVM is
// still up.
class TextureStreamTest : public test::JvmTest {
protected:
    void SetUp() override {
        JvmTest::SetUp();
        g_frames.store(0);
        ASSERT_TRUE(m_context.create(64, 64));
        ASSERT_TRUE(m_context.makeCurrent());
    }

    void TearDown() override {
        // Undoes the class name that a test may have replaced; otherwise later tests would look up
        // the wrong Java class.
        setTextureStreamClass(nullptr);
        m_context.destroy();
        EXPECT_EQ(liveTextureStreamCount(), 0u);
        JvmTest::TearDown();
    }

    void checked() { EXPECT_FALSE(env()->ExceptionCheck()); }

    // The "I" signature must match the Java field's type. A failed lookup leaves an exception
    // pending, so it is checked before the field is read.
    int intField(jobject object, const char* name) {
        jclass cls = env()->GetObjectClass(object);
        jfieldID field = env()->GetFieldID(cls, name, "I");
        checked();
        int value = env()->GetIntField(object, field);
        env()->DeleteLocalRef(cls);
        return value;
    }

    bool booleanField(jobject object, const char* name) {
        jclass cls = env()->GetObjectClass(object);
        jfieldID field = env()->GetFieldID(cls, name, "Z");
        checked();
        bool value = env()->GetBooleanField(object, field) == JNI_TRUE;
        env()->DeleteLocalRef(cls);
        return value;
    }

    // Checked twice: once for a failed method lookup and once for an exception thrown by the Java
    // method itself.
    bool callBoolean(jobject object, const char* name) {
        jclass cls = env()->GetObjectClass(object);
        jmethodID method = env()->GetMethodID(cls, name, "()Z");
        checked();
        bool value = env()->CallBooleanMethod(object, method) == JNI_TRUE;
        checked();
        env()->DeleteLocalRef(cls);
        return value;
    }

    // TextureStream.nativeOnFrameAvailable as the Java side calls it.
    void reportFrame(JNIEnv* env, jint handle) {
        // The environment is a parameter because a JNIEnv is valid on its own thread alone, and
        // the racing test reports from a second thread. The class reference is deleted on each
        // call, or that thread's tight loop would pile up local references.
        jclass cls = env->FindClass("com/nuvrel/android/kelvo/common/TextureStream");
        jmethodID report = env->GetStaticMethodID(cls, "nativeOnFrameAvailable", "(I)V");
        env->CallStaticVoidMethod(cls, report, handle);
        EXPECT_FALSE(env->ExceptionCheck());
        env->DeleteLocalRef(cls);
    }

    // Nearest filtering keeps texels unblended, so pixels read back can be compared for equality.
    // The caller deletes the texture.
    static GLuint externalTexture() {
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_EXTERNAL_OES, texture);
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glBindTexture(GL_TEXTURE_EXTERNAL_OES, 0);
        return texture;
    }

    test::TestEglContext m_context;
    SurfaceFactory m_factory;
};

TEST(TextureStreamFormats, EngineFormatsMapToWindowFormats) {
    struct Case {
        u32 engine;
        u32 window;
    };
    // Engine formats 3, 4 and 5 are translated, while 0, 1, 2 and the unknown 9 pass through
    // unchanged.
    for (const Case& c : {Case{4, 0x32315659u}, Case{5, 0x20203859u}, Case{3, 4u}, Case{1, 1u}, Case{2, 2u},
                          Case{0, 0u}, Case{9, 9u}}) {
        EXPECT_EQ(streamWindowFormat(c.engine), c.window) << c.engine;
    }
}

TEST_F(TextureStreamTest, AMissingJavaClassGivesNoStreamAndNoPendingException) {
    setTextureStreamClass("com/nuvrel/android/kelvo/common/NoSuchTextureStream");
    EXPECT_EQ(m_factory.createTextureStream(1, true, &countFrame), nullptr);
    EXPECT_EQ(m_factory.createTextureStreamSource(8, 8, 1), nullptr);
    // A failed class lookup raises a Java exception. It has to be cleared inside the factory,
    // because most JNI calls are not allowed while one is pending.
    EXPECT_FALSE(env()->ExceptionCheck());
    EXPECT_EQ(liveTextureStreamCount(), 0u) << "the invalid stream left the table";
}

TEST_F(TextureStreamTest, HandlesReachOnlyLiveStreams) {
    TextureStream* stream = m_factory.createTextureStream(1, true, &countFrame);
    ASSERT_NE(stream, nullptr);
    TextureStream* quiet = m_factory.createTextureStream(2, false, nullptr);
    ASSERT_NE(quiet, nullptr);
    const u32 handle = stream->handle();
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(quiet->handle(), 0u) << "no callback, no handle";
    EXPECT_EQ(intField(stream->javaStream(), "mNativeObj"), static_cast<int>(handle));
    // Two streams exist but one is counted: the table holds streams that have a handle, and the
    // quiet one has none. The leak check in TearDown therefore doesn't notice a forgotten stream
    // without a callback.
    EXPECT_EQ(liveTextureStreamCount(), 1u);

    reportFrame(env(), static_cast<jint>(handle));
    EXPECT_EQ(g_frames.load(), 1);
    reportFrame(env(), 0);
    reportFrame(env(), static_cast<jint>(handle + 1000));
    EXPECT_EQ(g_frames.load(), 1) << "0 and unknown handles do nothing";

    // These references keep the Java objects reachable after the native stream is gone, so that
    // their final state can be inspected.
    jobject javaStream = env()->NewLocalRef(stream->javaStream());
    jobject javaSurface = env()->NewLocalRef(stream->javaSurface());
    delete stream;
    reportFrame(env(), static_cast<jint>(handle));
    EXPECT_EQ(g_frames.load(), 1) << "a stale handle does nothing";
    EXPECT_EQ(intField(javaStream, "mNativeObj"), 0);
    EXPECT_TRUE(callBoolean(javaStream, "isReleased"));
    EXPECT_FALSE(booleanField(javaSurface, "mValid")) << "the surface was released";
    env()->DeleteLocalRef(javaStream);
    env()->DeleteLocalRef(javaSurface);

    // A new stream never reuses a live handle, and never 0.
    TextureStream* next = m_factory.createTextureStream(3, true, &countFrame);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next->handle(), 0u);
    delete next;
    delete quiet;
}

TEST_F(TextureStreamTest, SetFormatMapsTheWindowFormatAndKeepsItsSize) {
    TextureStream* stream = m_factory.createTextureStream(1, true, nullptr);
    ASSERT_NE(stream, nullptr);
    stream->setDefaultBufferSize(20, 10);
    ANativeWindow* window = stream->window();
    ASSERT_NE(window, nullptr);
    // The size is taken as the window reports it, before the format changes, since setting a
    // format must leave it alone.
    const i32 width = ANativeWindow_getWidth(window);
    const i32 height = ANativeWindow_getHeight(window);
    stream->setFormat(4);
    EXPECT_EQ(ANativeWindow_getFormat(window), 0x32315659);
    stream->setFormat(3);
    EXPECT_EQ(ANativeWindow_getFormat(window), 4);
    EXPECT_EQ(ANativeWindow_getWidth(window), width);
    EXPECT_EQ(ANativeWindow_getHeight(window), height);
    f32 matrix[16];
    stream->getTransformMatrix(matrix);
    stream->getTransformMatrix(matrix); // the second call reuses the Java array
    // Indices 0, 5, 10 and 15 are the diagonal of a 4x4 matrix, so this expects the identity.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(matrix[i], i % 5 == 0 ? 1.0f : 0.0f) << i;
    }
    delete stream;
}

// A compile error is recorded with its log but the shader is still returned; the link check in
// drawExternal then stops the drawing.
GLuint compile(GLenum type, const char* source) {
    GLuint shader = glCreateShader(type);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[512] = {};
        glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
        ADD_FAILURE() << log;
    }
    return shader;
}

// Draws the external texture over the whole viewport, one texel per pixel.
void drawExternal(GLuint texture, int width, int height) {
    // Positions from -1 to 1 become coordinates from 0 to 1, without a flip or a transform matrix.
    // Buffer row 0 thus lands on the bottom row of the viewport, which is also the first row
    // glReadPixels returns.
    const char* vertex = "attribute vec2 a_position;\n"
                         "varying vec2 v_uv;\n"
                         "void main() { v_uv = a_position * 0.5 + 0.5; gl_Position = vec4(a_position, 0.0, 1.0); }\n";
    const char* fragment = "#extension GL_OES_EGL_image_external : require\n"
                           "precision mediump float;\n"
                           "uniform samplerExternalOES u_texture;\n"
                           "varying vec2 v_uv;\n"
                           "void main() { gl_FragColor = texture2D(u_texture, v_uv); }\n";
    GLuint program = glCreateProgram();
    GLuint vs = compile(GL_VERTEX_SHADER, vertex);
    GLuint fs = compile(GL_FRAGMENT_SHADER, fragment);
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    // Attribute locations take effect at link time, so this has to come before glLinkProgram.
    glBindAttribLocation(program, 0, "a_position");
    glLinkProgram(program);
    GLint linked = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    // A fatal assertion leaves this function alone; the calling test carries on to its own checks.
    ASSERT_TRUE(linked);
    glUseProgram(program);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_EXTERNAL_OES, texture);
    glUniform1i(glGetUniformLocation(program, "u_texture"), 0);
    // The corners are read from client memory at the draw call, so the array must stay alive until
    // then. In strip order the four points form two triangles that cover the viewport.
    const GLfloat quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, quad);
    glEnableVertexAttribArray(0);
    glViewport(0, 0, width, height);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray(0);
    glDeleteProgram(program);
    glDeleteShader(vs);
    glDeleteShader(fs);
}

// A width of 37 is not a multiple of 64, so the rows carry padding and a reader that confuses
// width with stride gets skewed rows.
TEST_F(TextureStreamTest, AFrameWrittenWithAWideStrideSamplesBackEqual) {
    const u32 width = 37;
    const u32 height = 19;
    GLuint texture = externalTexture();
    TextureStreamSource* source = m_factory.createTextureStreamSource(width, height, texture);
    ASSERT_NE(source, nullptr);
    source->setFormat(1);
    source->attach(texture);
    u32 w = 0;
    u32 h = 0;
    u32 stride = 0;
    u32 format = 0;
    u8* pixels = static_cast<u8*>(source->lock(&w, &h, &stride, &format));
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    EXPECT_EQ(format, 1u);
    EXPECT_EQ(stride, 64u) << "rows rounded up to 64 pixels";
    std::vector<u8> expected(width * height * 4);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            // Red tells the column and green the row, and neither overflows a byte: 36 * 7 = 252
            // and 18 * 13 = 234. A shifted or swapped texel therefore shows up as a mismatch.
            const u8 texel[4] = {static_cast<u8>(x * 7), static_cast<u8>(y * 13), static_cast<u8>(x ^ y), 255};
            std::memcpy(pixels + (y * stride + x) * 4, texel, 4);
            std::memcpy(expected.data() + (y * width + x) * 4, texel, 4);
        }
        // Fills the 64 - 37 = 27 padding pixels, 108 bytes a row, with a value that would stand
        // out if padding were sampled.
        std::memset(pixels + (y * stride + width) * 4, 0xEE, (stride - width) * 4); // never shown
    }
    // The pixels must not be written after this; unlocking hands the frame over, and the draw
    // below samples it with no further call on the source.
    source->unlock();

    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    drawExternal(texture, static_cast<int>(width), static_cast<int>(height));
    std::vector<u8> read(width * height * 4);
    // A row is 37 * 4 = 148 bytes, a multiple of GL's default pack alignment of 4, so the rows
    // arrive without gaps and compare directly with the expected bytes.
    glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE,
                 read.data());
    ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(read, expected);

    delete source;
    glDeleteTextures(1, &texture);
}

TEST_F(TextureStreamTest, EachPostedFrameIsReportedOnTheStreamsThread) {
    TextureStream* stream = m_factory.createTextureStream(1, true, &countFrame);
    ASSERT_NE(stream, nullptr);
    stream->setDefaultBufferSize(4, 4);
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(stream->lock(nullptr, nullptr, nullptr, nullptr), nullptr);
        stream->unlockAndPost();
    }
    // Reports come asynchronously, so the count is polled. The wait ends at 3 or more and the
    // exact check follows, which catches a duplicate report that has already arrived.
    EXPECT_TRUE(test::pollUntil([] { return g_frames.load() >= 3; }, 10.0));
    EXPECT_EQ(g_frames.load(), 3);
    EXPECT_EQ(stream->lock(nullptr, nullptr, nullptr, nullptr) != nullptr, true);
    // The window is still locked by the call above, so a second lock must fail instead of handing
    // out another buffer.
    EXPECT_EQ(ANativeWindow_lock(stream->window(), nullptr, nullptr), -22);
    stream->unlockAndPost();
    delete stream;
}

// Frames reported from Java threads while the render thread destroys the
// streams: the table lock keeps every callback off freed streams (ASan).
TEST_F(TextureStreamTest, FrameReportsRacingDestructionNeverReachAFreedStream) {
    std::atomic<u32> current{0};
    std::atomic<bool> done{false};
    std::thread reporter([&] {
        JNIEnv* threadEnv = test::testJniEnv();
        ASSERT_NE(threadEnv, nullptr);
        while (!done.load()) {
            const u32 handle = current.load();
            // Tries values around the published handle: for 10 these are 8, 9, 10 and 11, which
            // mixes live, stale and unissued handles. At 2 or below the loop starts from 0, since
            // the unsigned subtraction could otherwise wrap.
            for (u32 h = handle > 2 ? handle - 2 : 0; h <= handle + 1; ++h) {
                reportFrame(threadEnv, static_cast<jint>(h));
            }
        }
    });
    for (int i = 0; i < 200; ++i) {
        TextureStream* stream = m_factory.createTextureStream(1, true, &countFrame);
        ASSERT_NE(stream, nullptr);
        // Published before the delete, so the reporter can hit the stream while it is alive, while
        // it is being destroyed and after it is gone.
        current.store(stream->handle());
        if (i % 3 == 0) {
            stream->setDefaultBufferSize(2, 2);
            if (stream->lock(nullptr, nullptr, nullptr, nullptr) != nullptr) {
                stream->unlockAndPost(); // a report from the stream's own thread, too
            }
        }
        delete stream;
    }
    done.store(true);
    // Joined before the count is read and before TearDown takes the JVM away from the reporting
    // thread.
    reporter.join();
    // How many reports find a live stream depends on scheduling, so the test asks for no exact
    // number.
    EXPECT_GT(g_frames.load(), 0);
}

} // namespace
} // namespace kelvo
