#pragma once
// The native window the engine takes from a Java Surface, for Linux: a
// reference-counted window over a CPU buffer of its size, with the calls the
// engine makes on it (from a surface, acquire, release, buffer geometry, size
// and format). The Surface stand-in carries its SurfaceTexture's default
// buffer size; each ANativeWindow_fromSurface gives a window of its own of
// that size, holding one reference.
//
// A producer writes frames with lock and unlockAndPost. lock hands out a
// buffer whose rows are rounded up to 64 pixels; unlockAndPost keeps a copy
// as the window's last posted frame and tells the SurfaceTexture the window
// came from (its onFramePosted, when it has one). The texture's
// updateTexImage latches that frame into its external texture through an
// EGLImage (native_window_post.cpp).
//
// The functions keep their C names, as the engine calls them.

#include "engine/core/types.h"

#include <jni.h>

#include <atomic>

// Buffer formats.
enum : kelvo::i32 {
    WINDOW_FORMAT_RGBA_8888 = 1,
    WINDOW_FORMAT_RGBX_8888 = 2,
    WINDOW_FORMAT_RGB_565 = 4,
    WINDOW_FORMAT_YV12 = 0x32315659,
    WINDOW_FORMAT_Y8 = 0x20203859,
};

struct ANativeWindow {
    std::atomic<kelvo::i32> references{1};
    kelvo::i32 defaultWidth = 1;  // the size the window was made with
    kelvo::i32 defaultHeight = 1;
    kelvo::i32 width = 1;         // the buffers' size now
    kelvo::i32 height = 1;
    kelvo::i32 format = WINDOW_FORMAT_RGBA_8888;
    kelvo::u8* pixels = nullptr;  // width * height * 4 bytes
    bool sizeSet = false;         // setBuffersGeometry gave a size; else the size follows the texture's

    // The producer side, guarded by the post lock of native_window_post.cpp.
    kelvo::u8* lockPixels = nullptr;   // the buffer lock hands out, lockStride * height * 4 bytes
    kelvo::i32 lockStride = 0;         // pixels per row of lockPixels
    kelvo::i32 lockWidth = 0;          // the size and format at the last lock
    kelvo::i32 lockHeight = 0;
    kelvo::i32 lockFormat = 0;
    bool locked = false;
    kelvo::u8* postedPixels = nullptr; // a copy of the last posted buffer
    kelvo::i32 postedWidth = 0;
    kelvo::i32 postedHeight = 0;
    kelvo::i32 postedStride = 0;
    kelvo::i32 postedFormat = 0;
    kelvo::u64 postedCount = 0;
    jobject texture = nullptr;         // global reference to the SurfaceTexture, or null
};

// The buffer lock hands out.
struct ANativeWindow_Buffer {
    kelvo::i32 width;
    kelvo::i32 height;
    kelvo::i32 stride; // pixels per row
    kelvo::i32 format;
    void* bits;
    kelvo::u32 reserved[6];
};

struct ARect {
    kelvo::i32 left;
    kelvo::i32 top;
    kelvo::i32 right;
    kelvo::i32 bottom;
};

extern "C" {

// Null for a null or released Surface, or when its size cannot be read.
ANativeWindow* ANativeWindow_fromSurface(JNIEnv* env, jobject surface);
void ANativeWindow_acquire(ANativeWindow* window);
// The last release frees the window and its buffer.
void ANativeWindow_release(ANativeWindow* window);
kelvo::i32 ANativeWindow_getWidth(ANativeWindow* window);
kelvo::i32 ANativeWindow_getHeight(ANativeWindow* window);
kelvo::i32 ANativeWindow_getFormat(ANativeWindow* window);
// A width and height of 0 go back to the window's own size, a format of 0
// keeps the format. 0, or -22 for a null window or negative or one-sided
// sizes.
kelvo::i32 ANativeWindow_setBuffersGeometry(ANativeWindow* window, kelvo::i32 width, kelvo::i32 height,
                                            kelvo::i32 format);
// The next buffer: the window's size and format, rows of stride pixels
// (width rounded up to 64), 4 bytes a pixel. Unless setBuffersGeometry gave a
// size, the size is the texture's default buffer size as it is now. dirty is
// not read. -22 for a null window or out, or a window already locked; -12
// without memory.
kelvo::i32 ANativeWindow_lock(ANativeWindow* window, ANativeWindow_Buffer* out, ARect* dirty);
// Posts the locked buffer as the window's frame and tells its texture. -22
// when the window is not locked.
kelvo::i32 ANativeWindow_unlockAndPost(ANativeWindow* window);
}

namespace kelvo {

// A window of the given size (each at least 1) without a Surface, holding one reference.
ANativeWindow* createNativeWindow(i32 width, i32 height);

// The producer side's bookkeeping (native_window_post.cpp): a window made
// from a Surface keeps a global reference to its SurfaceTexture and is
// listed, so the texture's latch can find its frames; the last release
// unlists it and frees the producer buffers.
void attachWindowTexture(JNIEnv* env, ANativeWindow* window, jobject texture);
void releaseWindowProducer(ANativeWindow* window);

// Latches the newest frame posted to a window of texture into the external
// texture (GL_TEXTURE_EXTERNAL_OES) externalTexture on the calling thread's
// context, converted to RGBA on the CPU where it is not RGBA. False when
// there is no frame, no context or a format convertFrameToRgba refuses.
bool latchPostedFrame(JNIEnv* env, jobject texture, u32 externalTexture);

// A posted buffer of the window geometry (width x height, stride pixels a
// row) as packed RGBA rows in out (width x height x 4 bytes): RGBA as it is;
// RGBX with alpha 255; Y8 as (Y, Y, Y, 255); RGB 565 (little-endian) with
// each channel's bits replicated; YV12 in the YUV 4:2:0 layout of
// engine/render/yuv420_layout.h (V plane first) by BT.601 limited range,
// each chroma sample for its 2 x 2 pixels. Rows are stride bytes (Y8, YV12
// luma), 2 x stride (RGB 565) or 4 x stride bytes (RGBA, RGBX). False, out
// untouched, for another format, a negative size, a stride below the width
// or a buffer of fewer than bytes the geometry needs.
bool convertFrameToRgba(const u8* pixels, u64 bytes, i32 width, i32 height, i32 stride, i32 format, u8* out);

} // namespace kelvo
