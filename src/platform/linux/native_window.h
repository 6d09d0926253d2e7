#pragma once
// The native window the engine takes from a Java Surface, for Linux: a
// reference-counted window over a CPU buffer of its size, with the calls the
// engine makes on it (from a surface, acquire, release, buffer geometry, size
// and format). The Surface stand-in carries its SurfaceTexture's default
// buffer size; each ANativeWindow_fromSurface gives a window of its own of
// that size, holding one reference.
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
};

struct ANativeWindow {
    std::atomic<kelvo::i32> references{1};
    kelvo::i32 defaultWidth = 1;  // the size the window was made with
    kelvo::i32 defaultHeight = 1;
    kelvo::i32 width = 1;         // the buffers' size now
    kelvo::i32 height = 1;
    kelvo::i32 format = WINDOW_FORMAT_RGBA_8888;
    kelvo::u8* pixels = nullptr;  // width * height * 4 bytes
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
}

namespace kelvo {

// A window of the given size (each at least 1) without a Surface, holding one reference.
ANativeWindow* createNativeWindow(i32 width, i32 height);

} // namespace kelvo
