#pragma once
// Surface textures for the render device: a TextureStream wraps the host's
// Java TextureStream (a surface texture), the android/view/Surface made from
// it and that surface's native window. A TextureStreamSource writes frames
// into one through the CPU; the SurfaceFactory makes both. The JNI layer
// makes a factory with every load and hands it to the engine, which owns it.
//
// Threads: construction, the GL operations (attach, detach, update, release)
// and destruction run on the render thread, which owns the GL context.
// Frames are reported on a Java thread through nativeOnFrameAvailable; the
// table of live handles is locked, the callback runs under that lock, and a
// stream leaves the table before it is destroyed, so no callback runs on a
// stream being freed.

#include "engine/core/types.h"

#include <jni.h>

struct ANativeWindow;

namespace kelvo {

// The engine pixel format of a stream as the native window takes it: 4 YV12
// (0x32315659), 5 Y8 (0x20203859), 3 RGB 565 (4); others as they are (1 RGBA
// 8888, 2 RGBX 8888).
u32 streamWindowFormat(u32 engineFormat);

class TextureStream {
public:
    using FrameCallback = void (*)();

    // A handle identifies this stream to Java only when a frame callback is
    // given (0 otherwise). Texture name 0xFFFFFFFF detaches the stream from
    // the GL context at once; attach it later.
    TextureStream(u32 textureName, bool flag, FrameCallback callback);

    virtual void attachToGLContext(u32 textureName);
    virtual void detachFromGLContext();
    // On the first call makes the Java float array it reuses afterwards.
    virtual void getTransformMatrix(f32 out[16]);
    virtual void updateTexImage();
    virtual void releaseTexImage();
    virtual void setDefaultBufferSize(u32 width, u32 height);
    // The window's buffer format; its size stays.
    virtual void setFormat(u32 engineFormat);
    // The next buffer of the window: its size, stride (pixels) and format,
    // and its pixel address; null when none could be locked.
    virtual void* lock(u32* width, u32* height, u32* stride, u32* format);
    virtual void unlockAndPost();
    // Releases the window; sets the Java stream's mNativeObj to 0, releases
    // the stream and the surface and deletes the references.
    virtual ~TextureStream();

    // The Java stream, its surface and the window all exist.
    bool isValid() const;
    u32 handle() const { return m_handle; }
    FrameCallback frameCallback() const { return m_callback; }
    // The Java stream and surface (global references) and the window, or null.
    jobject javaStream() const { return m_stream; }
    jobject javaSurface() const { return m_surface; }
    ANativeWindow* window() const { return m_window; }

    TextureStream(const TextureStream&) = delete;
    TextureStream& operator=(const TextureStream&) = delete;

private:
    jobject m_stream = nullptr;         // global reference to the Java TextureStream
    jobject m_surface = nullptr;        // global reference to its android/view/Surface
    ANativeWindow* m_window = nullptr;  // acquired
    jfloatArray m_matrix = nullptr;     // global reference, made on the first transform query
    FrameCallback m_callback = nullptr;
    u32 m_handle = 0;
};

// A CPU-written texture over one TextureStream, which it owns.
class TextureStreamSource {
public:
    explicit TextureStreamSource(TextureStream* stream) : m_stream(stream) {}
    // Destroys the stream.
    virtual ~TextureStreamSource();
    virtual void attach(u32 textureName);
    // Releases the stream's current image, then locks the next buffer.
    virtual void* lock(u32* width, u32* height, u32* stride, u32* format);
    // Posts the buffer, then latches it into the stream's texture.
    virtual void unlock();
    virtual void transform(f32 out[16]);
    virtual void setFormat(u32 engineFormat);

    TextureStream* stream() const { return m_stream; }

    TextureStreamSource(const TextureStreamSource&) = delete;
    TextureStreamSource& operator=(const TextureStreamSource&) = delete;

private:
    TextureStream* m_stream;
};

class SurfaceFactory {
public:
    SurfaceFactory();
    // A stream source of the given buffer size over a new stream (flag 1, no
    // callback); null when the stream is not valid.
    virtual TextureStreamSource* createTextureStreamSource(u32 width, u32 height, u32 textureName);
    // A new stream; null (and nothing left behind) when it is not valid.
    virtual TextureStream* createTextureStream(u32 textureName, bool flag, TextureStream::FrameCallback callback);
    virtual ~SurfaceFactory();

    // Factories alive now (the JNI layer makes one per load; the engine owns it).
    static i32 liveCount();

    SurfaceFactory(const SurfaceFactory&) = delete;
    SurfaceFactory& operator=(const SurfaceFactory&) = delete;
};

// Streams in the handle table now.
u32 liveTextureStreamCount();

// The Java class streams are made of ("com/nuvrel/android/kelvo/common/
// TextureStream"); null restores it. Tests name a class that does not exist.
void setTextureStreamClass(const char* className);

} // namespace kelvo

extern "C" {
// The frame callback of com.nuvrel.android.kelvo.common.TextureStream: calls
// the live stream's frame callback; 0, a stale or an unknown handle does nothing.
JNIEXPORT void JNICALL Java_com_nuvrel_android_kelvo_common_TextureStream_nativeOnFrameAvailable(JNIEnv* env,
                                                                                             jclass cls,
                                                                                             jint handle);
}
