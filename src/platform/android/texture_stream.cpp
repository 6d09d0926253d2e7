/*
 * Builds a chain of Java stream, surface and native window over a GL texture name and passes
 * buffers and frame reports through it. The constructor can stop at any step and leave the later
 * members null, so the factory tests isValid and deletes a partial stream, a state the destructor
 * accepts. For frames written by the CPU, lock gives back the current image and takes a buffer,
 * then unlock posts it and latches it into the texture. A locked table maps numbers to live
 * streams, so a report from a Java thread carries a handle and not a pointer.
 */
#include "platform/android/texture_stream.h"

#include "engine/core/thread.h"
#include "platform/android/jni_helpers.h"
#include "platform/linux/native_window.h"

#include <atomic>
#include <unordered_map>

namespace kelvo {

namespace {

const char* const kDefaultStreamClass = "com/nuvrel/android/kelvo/common/TextureStream";
// Render thread only.
const char* g_streamClass = kDefaultStreamClass;
const char* const kSurfaceClass = "android/view/Surface";
constexpr u32 kDetachedTexture = 0xFFFFFFFFu;

// Relaxed order is enough because the count stands alone: no other data is published through it.
std::atomic<i32> g_liveFactories{0};

// Live streams by handle. Frame reports look up and call under the lock; a
// stream leaves before it is destroyed.
struct StreamTable {
    Mutex mutex;
    std::unordered_map<u32, TextureStream*> streams;
    u32 next = 1;

    StreamTable() { mutex.init(false); }
};

// C++ runs the initialiser of a local static once even when threads race, so the mutex is ready
// before a caller can lock it.
StreamTable& table() {
    // Never destroyed: a Java thread may still report a frame during exit.
    static StreamTable* t = new StreamTable;
    return *t;
}

// A handle of 1 or more that no live stream has.
u32 addStream(TextureStream* stream) {
    StreamTable& t = table();
    MutexLock lock(t.mutex);
    u32 handle = t.next;
    // The counter moves forward, so a freed number does not come back until it wraps, and a late
    // report for a dead stream does not hit a new one. After handle 4294967295 the counter is 0,
    // which this loop skips along with numbers still in use.
    while (handle == 0 || t.streams.count(handle) != 0) {
        ++handle;
    }
    t.next = handle + 1;
    t.streams[handle] = stream;
    return handle;
}

void removeStream(u32 handle) {
    if (handle == 0) {
        return;
    }
    // nativeOnFrameAvailable holds this same lock during its callback, so removal waits until a
    // callback running on another thread has returned.
    StreamTable& t = table();
    MutexLock lock(t.mutex);
    t.streams.erase(handle);
}

// The JNI calls below need the calling thread's environment; each checks
// and clears a pending exception (D8) through the helpers or directly.
bool failed(JNIEnv* env, const char* member) {
    return clearJniException(env, "TextureStream", g_streamClass, member);
}

void callVoid(jobject object, const char* name, const char* signature) {
    callVoidMethodByName(object, name, signature);
}

} // namespace

u32 streamWindowFormat(u32 engineFormat) {
    // The two large values are four-character codes with the first character in the lowest byte:
    // 0x59, 0x56, 0x31, 0x32 spell YV12. Engine format 4 can't pass through unchanged, since 4
    // means RGB 565 to the window.
    switch (engineFormat) {
    case 4:
        return 0x32315659u; // YV12
    case 5:
        return 0x20203859u; // Y8
    case 3:
        return 4u; // RGB 565
    default:
        return engineFormat;
    }
}

TextureStream::TextureStream(u32 textureName, bool flag, FrameCallback callback) : m_callback(callback) {
    JNIEnv* env = getJniEnv();
    if (env == nullptr) {
        return;
    }
    // The Java constructor takes the handle, so the stream enters the table first. A report may
    // then arrive while this constructor is still running; it reads only m_callback, which the
    // initialiser list has already set.
    if (callback != nullptr) {
        m_handle = addStream(this);
    }

    // 1. The Java stream.
    jclass streamClass = env->FindClass(g_streamClass);
    // failed() stands first so that it runs even when the result is null. A pending exception must
    // be cleared before the next JNI call, and a null test in front would skip that.
    if (failed(env, "<class>") || streamClass == nullptr) {
        return;
    }
    jmethodID construct = env->GetMethodID(streamClass, "<init>", "(IIZ)V");
    if (failed(env, "<init>(IIZ)V") || construct == nullptr) {
        env->DeleteLocalRef(streamClass);
        return;
    }
    jobject stream = env->NewObject(streamClass, construct, static_cast<jint>(m_handle),
                                    static_cast<jint>(textureName), flag ? JNI_TRUE : JNI_FALSE);
    env->DeleteLocalRef(streamClass);
    if (failed(env, "<init>") || stream == nullptr) {
        return;
    }
    // A local reference does not outlast the native call that made it, so a member kept across
    // frames needs a global one.
    m_stream = env->NewGlobalRef(stream);
    env->DeleteLocalRef(stream);
    if (failed(env, "NewGlobalRef")) {
        m_stream = nullptr;
        return;
    }

    // 2. Its surface.
    jclass surfaceClass = env->FindClass(kSurfaceClass);
    if (failed(env, "Surface") || surfaceClass == nullptr) {
        return;
    }
    // This constructor takes a SurfaceTexture, so the Java stream class must extend it.
    jmethodID makeSurface = env->GetMethodID(surfaceClass, "<init>", "(Landroid/graphics/SurfaceTexture;)V");
    if (failed(env, "Surface.<init>") || makeSurface == nullptr) {
        env->DeleteLocalRef(surfaceClass);
        return;
    }
    jobject surface = env->NewObject(surfaceClass, makeSurface, m_stream);
    env->DeleteLocalRef(surfaceClass);
    if (failed(env, "Surface.<init>") || surface == nullptr) {
        return;
    }
    m_surface = env->NewGlobalRef(surface);
    env->DeleteLocalRef(surface);
    if (failed(env, "NewGlobalRef")) {
        m_surface = nullptr;
        return;
    }

    // 3. The surface's native window: fromSurface hands it over with the
    // one reference this stream holds (a second acquire would never be
    // released).
    m_window = ANativeWindow_fromSurface(env, m_surface);

    // 4.
    if (textureName == kDetachedTexture) {
        detachFromGLContext();
    }
}

TextureStream::~TextureStream() {
    // Out of the table first: no frame report reaches a stream being freed.
    removeStream(m_handle);
    m_handle = 0;
    // Needs no JNI environment, so it comes before the early return below.
    if (m_window != nullptr) {
        ANativeWindow_release(m_window);
        m_window = nullptr;
    }
    JNIEnv* env = getJniEnv();
    if (env == nullptr) {
        return;
    }
    if (m_stream != nullptr) {
        jclass streamClass = env->GetObjectClass(m_stream);
        jfieldID field = streamClass != nullptr ? env->GetFieldID(streamClass, "mNativeObj", "I") : nullptr;
        // A class without this field leaves an exception pending; clearing it here lets the
        // release calls below still run.
        if (!failed(env, "mNativeObj") && field != nullptr) {
            env->SetIntField(m_stream, field, 0);
            failed(env, "mNativeObj");
        }
        if (streamClass != nullptr) {
            env->DeleteLocalRef(streamClass);
        }
        callVoid(m_stream, "release", "()V");
        if (m_surface != nullptr) {
            callVoid(m_surface, "release", "()V");
            env->DeleteGlobalRef(m_surface);
            m_surface = nullptr;
        }
        env->DeleteGlobalRef(m_stream);
        m_stream = nullptr;
    }
    if (m_surface != nullptr) {
        env->DeleteGlobalRef(m_surface);
        m_surface = nullptr;
    }
    if (m_matrix != nullptr) {
        env->DeleteGlobalRef(m_matrix);
        m_matrix = nullptr;
    }
}

bool TextureStream::isValid() const { return m_stream != nullptr && m_surface != nullptr && m_window != nullptr; }

void TextureStream::attachToGLContext(u32 textureName) {
    callVoidMethodByName(m_stream, "attachToGLContext", "(I)V", static_cast<jint>(textureName));
}

void TextureStream::detachFromGLContext() { callVoid(m_stream, "detachFromGLContext", "()V"); }

void TextureStream::getTransformMatrix(f32 out[16]) {
    JNIEnv* env = getJniEnv();
    // On the early returns out keeps the caller's values, so a caller that reads it regardless
    // must fill it first.
    if (env == nullptr || m_stream == nullptr) {
        return;
    }
    if (m_matrix == nullptr) {
        jfloatArray array = env->NewFloatArray(16);
        if (failed(env, "NewFloatArray") || array == nullptr) {
            return;
        }
        m_matrix = static_cast<jfloatArray>(env->NewGlobalRef(array));
        env->DeleteLocalRef(array);
        if (failed(env, "NewGlobalRef")) {
            m_matrix = nullptr;
            return;
        }
    }
    callVoidMethodByName(m_stream, "getTransformMatrix", "([F)V", m_matrix);
    // Java has written the matrix, in column-major order, into its own array; this copies the 16
    // floats out.
    env->GetFloatArrayRegion(m_matrix, 0, 16, out);
    failed(env, "GetFloatArrayRegion");
}

void TextureStream::updateTexImage() { callVoid(m_stream, "updateTexImage", "()V"); }

void TextureStream::releaseTexImage() { callVoid(m_stream, "releaseTexImage", "()V"); }

void TextureStream::setDefaultBufferSize(u32 width, u32 height) {
    callVoidMethodByName(m_stream, "setDefaultBufferSize", "(II)V", static_cast<jint>(width),
                         static_cast<jint>(height));
}

void TextureStream::setFormat(u32 engineFormat) {
    if (m_window == nullptr) {
        return;
    }
    // A size of 0 keeps the buffers at the consumer's size.
    ANativeWindow_setBuffersGeometry(m_window, 0, 0, static_cast<i32>(streamWindowFormat(engineFormat)));
}

void* TextureStream::lock(u32* width, u32* height, u32* stride, u32* format) {
    if (m_window == nullptr) {
        return nullptr;
    }
    ANativeWindow_Buffer buffer = {};
    // Zero means success. The null argument gives no dirty rectangle, so the caller must write the
    // whole buffer.
    if (ANativeWindow_lock(m_window, &buffer, nullptr) != 0 || buffer.bits == nullptr) {
        return nullptr;
    }
    if (width != nullptr) {
        *width = static_cast<u32>(buffer.width);
    }
    if (height != nullptr) {
        *height = static_cast<u32>(buffer.height);
    }
    // Rows lie stride pixels apart, which can be more than the width: with width 100 and stride
    // 112, the second row starts at pixel 112.
    if (stride != nullptr) {
        *stride = static_cast<u32>(buffer.stride);
    }
    if (format != nullptr) {
        *format = static_cast<u32>(buffer.format);
    }
    return buffer.bits;
}

void TextureStream::unlockAndPost() {
    // Call this only after a lock that returned a buffer; the stream keeps no record of whether
    // one is held.
    if (m_window != nullptr) {
        ANativeWindow_unlockAndPost(m_window);
    }
}

TextureStreamSource::~TextureStreamSource() { delete m_stream; }

// The stream is used without a null test here and in the methods below, so a source must be built
// over a real one.
void TextureStreamSource::attach(u32 textureName) { m_stream->attachToGLContext(textureName); }

void* TextureStreamSource::lock(u32* width, u32* height, u32* stride, u32* format) {
    // A SurfaceTexture in single buffer mode gives its buffer back to the producer only on
    // release, so this must come before the lock.
    m_stream->releaseTexImage();
    return m_stream->lock(width, height, stride, format);
}

void TextureStreamSource::unlock() {
    // Posting comes first because updateTexImage latches what has been queued; the other order
    // would leave the texture without the frame just written.
    m_stream->unlockAndPost();
    m_stream->updateTexImage();
}

void TextureStreamSource::transform(f32 out[16]) { m_stream->getTransformMatrix(out); }

void TextureStreamSource::setFormat(u32 engineFormat) { m_stream->setFormat(engineFormat); }

SurfaceFactory::SurfaceFactory() { g_liveFactories.fetch_add(1, std::memory_order_relaxed); }

SurfaceFactory::~SurfaceFactory() { g_liveFactories.fetch_sub(1, std::memory_order_relaxed); }

i32 SurfaceFactory::liveCount() { return g_liveFactories.load(std::memory_order_relaxed); }

TextureStreamSource* SurfaceFactory::createTextureStreamSource(u32 width, u32 height, u32 textureName) {
    // With no callback the handle stays 0, so this stream is not in the table and
    // liveTextureStreamCount does not include it.
    TextureStream* stream = new TextureStream(textureName, true, nullptr);
    if (!stream->isValid()) {
        delete stream;
        return nullptr;
    }
    // setFormat passes a size of 0, so this default decides how large the locked buffers are.
    stream->setDefaultBufferSize(width, height);
    return new TextureStreamSource(stream);
}

TextureStream* SurfaceFactory::createTextureStream(u32 textureName, bool flag, TextureStream::FrameCallback callback) {
    TextureStream* stream = new TextureStream(textureName, flag, callback);
    if (!stream->isValid()) {
        delete stream;
        return nullptr;
    }
    return stream;
}

void setTextureStreamClass(const char* className) {
    // Only the pointer is kept, so the string must outlive its use here. Streams already made keep
    // their class.
    g_streamClass = className != nullptr ? className : kDefaultStreamClass;
}

u32 liveTextureStreamCount() {
    StreamTable& t = table();
    MutexLock lock(t.mutex);
    return static_cast<u32>(t.streams.size());
}

} // namespace kelvo

extern "C" JNIEXPORT void JNICALL Java_com_nuvrel_android_kelvo_common_TextureStream_nativeOnFrameAvailable(
    JNIEnv*, jclass, jint handle) {
    using namespace kelvo;
    if (handle == 0) {
        return;
    }
    StreamTable& t = table();
    // Held through the callback so the stream can't be freed meanwhile. The callback must not wait
    // for the render thread, which may itself be waiting for this lock in removeStream.
    MutexLock lock(t.mutex);
    // Handles above 2147483647 arrive as negative numbers; the cast restores the table's key.
    auto found = t.streams.find(static_cast<u32>(handle));
    if (found == t.streams.end()) {
        return;
    }
    TextureStream::FrameCallback callback = found->second->frameCallback();
    if (callback != nullptr) {
        callback();
    }
}
