// The producer side of the native-window stand-in: lock and post a CPU
// buffer, and latch the last posted frame into a surface texture's external
// texture through an EGLImage (Mesa supports EGL_KHR_gl_texture_2D_image and
// GL_OES_EGL_image_external).
//
// Threads: lock, post and latch run on the render thread; the texture's
// frame report runs on its own Java thread and touches no buffer. One lock
// guards the list of windows and every producer field.

#include "platform/linux/native_window.h"

#include "engine/core/log.h"
#include "engine/core/thread.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/yuv420_layout.h"
#include "platform/android/jni_helpers.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace kelvo {

namespace {

constexpr i32 kStrideAlignment = 64; // pixels
constexpr i32 kBytesPerPixel = 4;

// The list holds plain pointers and no references. attachWindowTexture adds a window and
// releaseWindowProducer removes it before it is deleted, so under the lock each entry points to a
// living window.
struct ProducerWindows {
    Mutex lock;
    std::vector<ANativeWindow*> windows; // made from a Surface, alive

    ProducerWindows() { lock.init(false); }
};

ProducerWindows& producers() {
    // Never destroyed: windows may be released while the process exits.
    static ProducerWindows* p = new ProducerWindows;
    return *p;
}

// Rounds up by integer division: 100 gives 163 / 64 = 2, so 128, while 64 gives 127 / 64 = 1 and
// stays 64.
i32 alignedStride(i32 width) { return (width + kStrideAlignment - 1) / kStrideAlignment * kStrideAlignment; }

// Calls texture.onFramePosted() when the texture's class has it; a plain
// SurfaceTexture has none, which is not an error.
void tellTexture(jobject texture) {
    JNIEnv* env = getJniEnv();
    if (env == nullptr || texture == nullptr) {
        return;
    }
    jclass cls = env->GetObjectClass(texture);
    jmethodID method = cls != nullptr ? env->GetMethodID(cls, "onFramePosted", "()V") : nullptr;
    // A missing method leaves NoSuchMethodError pending, and it must be cleared before further JNI
    // calls.
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        method = nullptr;
    }
    if (cls != nullptr) {
        env->DeleteLocalRef(cls);
    }
    if (method != nullptr) {
        env->CallVoidMethod(texture, method);
        // Keeps an exception thrown by the Java callback from staying pending in the producer's
        // next JNI call.
        clearJniException(env, "ANativeWindow_unlockAndPost", "android/graphics/SurfaceTexture", "onFramePosted");
    }
}

// Nothing checks that T fits the function called name, and the result can be null, so callers test
// it before use.
template <typename T> T resolved(const char* name) { return reinterpret_cast<T>(resolveGlProc(name)); }

// The texture's default buffer size now, or false.
bool textureSize(jobject texture, i32* width, i32* height) {
    JNIEnv* env = getJniEnv();
    if (env == nullptr || texture == nullptr) {
        return false;
    }
    jclass cls = env->GetObjectClass(texture);
    jfieldID w = cls != nullptr ? env->GetFieldID(cls, "mWidth", "I") : nullptr;
    // Each lookup runs only if the one before succeeded, so a non-null h means that both fields
    // were found.
    jfieldID h = w != nullptr ? env->GetFieldID(cls, "mHeight", "I") : nullptr;
    if (cls != nullptr) {
        env->DeleteLocalRef(cls);
    }
    // The exception check stands first so that it runs even when h is null.
    if (clearJniException(env, "ANativeWindow_lock", "android/graphics/SurfaceTexture", "mWidth") || h == nullptr) {
        return false;
    }
    *width = env->GetIntField(texture, w);
    *height = env->GetIntField(texture, h);
    // The outputs may already be written when this returns false, so they count only on true.
    return *width > 0 && *height > 0;
}

u8 clampByte(f32 v) {
    const f32 r = v + 0.5f; // rounded; NaN never reaches here (all inputs are bytes)
    // Clamped before the cast, because converting a float outside the range of u8 is undefined.
    // Adding 0.5 and truncating rounds to the nearest.
    return r <= 0.0f ? 0 : (r >= 255.0f ? 255 : static_cast<u8>(r));
}

// BT.601, limited range.
void yuvToRgba(u8 y, u8 u, u8 v, u8* out) {
    // With u and v at 128 both chroma terms vanish: y = 16 gives 0, black, and y = 235 gives 1.164
    // x 219 = 254.9, which rounds to 255, white.
    const f32 luma = 1.164f * (static_cast<f32>(y) - 16.0f);
    const f32 cb = static_cast<f32>(u) - 128.0f;
    const f32 cr = static_cast<f32>(v) - 128.0f;
    out[0] = clampByte(luma + 1.596f * cr);
    out[1] = clampByte(luma - 0.813f * cr - 0.391f * cb);
    out[2] = clampByte(luma + 2.018f * cb);
    out[3] = 255;
}

// Repeats the top bits in the low ones so that the full range is reached: 31 becomes 248 | 7 = 255
// and 16 becomes 128 | 4 = 132. v must not exceed 31, or 63 for expand6.
u8 expand5(u32 v) { return static_cast<u8>(v << 3 | v >> 2); }
u8 expand6(u32 v) { return static_cast<u8>(v << 2 | v >> 4); }

} // namespace

bool convertFrameToRgba(const u8* pixels, u64 bytes, i32 width, i32 height, i32 stride, i32 format, u8* out) {
    // Negative sizes must be refused before the casts below, which would turn them into huge
    // unsigned values. The size of out cannot be checked here; the caller provides width x height
    // x 4 bytes.
    if (pixels == nullptr || out == nullptr || width < 0 || height < 0 || stride < width) {
        return false;
    }
    // 64-bit values keep the offset products from wrapping. A height of 0 is let through first in
    // fits, since h - 1 would wrap to a huge number.
    const u64 w = static_cast<u64>(width);
    const u64 h = static_cast<u64>(height);
    const u64 s = static_cast<u64>(stride);
    // Bytes the last row ends at, by the rows' pitch and pixel size.
    auto fits = [&](u64 pitch, u64 pixelBytes) { return h == 0 || (h - 1) * pitch + w * pixelBytes <= bytes; };
    switch (format) {
    case WINDOW_FORMAT_RGBA_8888:
    case WINDOW_FORMAT_RGBX_8888:
        if (!fits(s * 4, 4)) {
            return false;
        }
        for (u64 y = 0; y < h; ++y) {
            // Copies row by row to drop the padding: source rows are s pixels apart, output rows
            // w.
            std::memcpy(out + y * w * 4, pixels + y * s * 4, static_cast<size_t>(w * 4));
            if (format == WINDOW_FORMAT_RGBX_8888) {
                for (u64 x = 0; x < w; ++x) {
                    out[(y * w + x) * 4 + 3] = 0xFF;
                }
            }
        }
        return true;
    case WINDOW_FORMAT_Y8:
        // The last row needs no padding: 100 x 2 pixels with a stride of 128 need 128 + 100 = 228
        // bytes, not 256.
        if (!fits(s, 1)) {
            return false;
        }
        for (u64 y = 0; y < h; ++y) {
            for (u64 x = 0; x < w; ++x) {
                const u8 g = pixels[y * s + x];
                u8* p = out + (y * w + x) * 4;
                p[0] = g;
                p[1] = g;
                p[2] = g;
                p[3] = 255;
            }
        }
        return true;
    case WINDOW_FORMAT_RGB_565:
        if (!fits(s * 2, 2)) {
            return false;
        }
        for (u64 y = 0; y < h; ++y) {
            for (u64 x = 0; x < w; ++x) {
                const u8* q = pixels + y * s * 2 + x * 2;
                // The low byte comes first: the bytes 0x00 0xF8 make 0xF800, whose top five bits
                // are 31, so the pixel is full red.
                const u32 v = static_cast<u32>(q[0]) | static_cast<u32>(q[1]) << 8;
                u8* p = out + (y * w + x) * 4;
                p[0] = expand5(v >> 11);
                p[1] = expand6((v >> 5) & 63u);
                p[2] = expand5(v & 31u);
                p[3] = 255;
            }
        }
        return true;
    case WINDOW_FORMAT_YV12: {
        const Yuv420Layout l = yuv420Layout(static_cast<u32>(width), static_cast<u32>(height),
                                            static_cast<u32>(stride));
        // Checks the luma rows, then that a chroma row stays within its stride, then where the
        // last row of the second plane ends. The test for zero rows comes before chromaRows - 1,
        // which would wrap, and the u64 factor keeps the product from overflowing 32 bits.
        if (!fits(s, 1) || l.chromaWidth > l.chromaStride ||
            (l.chromaRows != 0 && l.secondPlane + (l.chromaRows - 1) * u64(l.chromaStride) + l.chromaWidth > bytes)) {
            return false;
        }
        // YV12 stores V before U, so the first chroma plane is V; swapping the two would exchange
        // red and blue tints.
        const u8* vPlane = pixels + l.firstPlane;
        const u8* uPlane = pixels + l.secondPlane;
        for (u64 y = 0; y < h; ++y) {
            // Halving both coordinates shares one chroma sample among four pixels: x = 5, y = 3
            // reads column 2 of chroma row 1, as do x = 4 and y = 2.
            const u64 chromaRow = (y / 2) * l.chromaStride;
            for (u64 x = 0; x < w; ++x) {
                yuvToRgba(pixels[y * s + x], uPlane[chromaRow + x / 2], vPlane[chromaRow + x / 2],
                          out + (y * w + x) * 4);
            }
        }
        return true;
    }
    default:
        return false;
    }
}

void attachWindowTexture(JNIEnv* env, ANativeWindow* window, jobject texture) {
    if (env == nullptr || window == nullptr || texture == nullptr) {
        return;
    }
    // A global reference is needed because the caller drops its local one, while the window uses
    // the texture until its last release. If this fails the window stays unlisted: it can still be
    // locked and posted, but no latch finds it.
    jobject global = env->NewGlobalRef(texture);
    if (clearJniException(env, "ANativeWindow_fromSurface", "android/graphics/SurfaceTexture", "NewGlobalRef")) {
        return;
    }
    ProducerWindows& p = producers();
    MutexLock lock(p.lock);
    // Meant to run once per window: a second call would overwrite the first reference and list the
    // window twice.
    window->texture = global;
    p.windows.push_back(window);
}

void releaseWindowProducer(ANativeWindow* window) {
    jobject texture = nullptr;
    {
        ProducerWindows& p = producers();
        MutexLock lock(p.lock);
        // A window made without a Surface is not in the list; the loop then finds nothing and the
        // buffers are still freed below.
        for (size_t i = 0; i < p.windows.size(); ++i) {
            if (p.windows[i] == window) {
                p.windows.erase(p.windows.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        // Taken out under the lock and deleted after it, so no JNI call is made while the lock is
        // held.
        texture = window->texture;
        window->texture = nullptr;
        std::free(window->lockPixels);
        window->lockPixels = nullptr;
        std::free(window->postedPixels);
        window->postedPixels = nullptr;
    }
    if (texture != nullptr) {
        if (JNIEnv* env = getJniEnv()) {
            env->DeleteGlobalRef(texture);
        }
    }
}

bool latchPostedFrame(JNIEnv* env, jobject texture, u32 externalTexture) {
    if (env == nullptr || texture == nullptr || externalTexture == 0) {
        return false;
    }
    // A tightly packed copy of the newest frame of any window of this texture.
    std::vector<u8> rows;
    i32 width = 0;
    i32 height = 0;
    {
        // The lock covers choosing and converting the frame, because a post may overwrite or free
        // postedPixels. The GL work below uses only the copy in rows and runs without the lock.
        ProducerWindows& p = producers();
        MutexLock lock(p.lock);
        const ANativeWindow* newest = nullptr;
        for (const ANativeWindow* w : p.windows) {
            // Two references to one Java object can differ in value, so they are compared with
            // IsSameObject and not with ==. Windows that have not posted yet are passed over.
            if (w->postedPixels != nullptr && w->texture != nullptr && env->IsSameObject(w->texture, texture) &&
                (newest == nullptr || w->postedCount > newest->postedCount)) {
                newest = w;
            }
        }
        if (newest == nullptr) {
            return false;
        }
        width = newest->postedWidth;
        height = newest->postedHeight;
        // The posted copy holds the whole lock buffer.
        const u64 bytes = static_cast<u64>(newest->postedStride) * static_cast<u64>(newest->postedHeight) *
                          kBytesPerPixel;
        rows.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * kBytesPerPixel);
        if (!convertFrameToRgba(newest->postedPixels, bytes, width, height, newest->postedStride,
                                newest->postedFormat, rows.data())) {
            KELVO_LOG_WRN("native window: frames of format 0x%x are not latched\n",
                          static_cast<u32>(newest->postedFormat));
            return false;
        }
    }

    EGLDisplay display = g_gl.eglGetCurrentDisplay();
    EGLContext context = g_gl.eglGetCurrentContext();
    // The image below is made from a texture of the current context, so without one there is
    // nothing to do. The posted frame is kept, and a later call can still latch it.
    if (display == EGL_NO_DISPLAY || context == EGL_NO_CONTEXT) {
        return false;
    }
    auto createImage = resolved<PFNEGLCREATEIMAGEKHRPROC>("eglCreateImageKHR");
    auto destroyImage = resolved<PFNEGLDESTROYIMAGEKHRPROC>("eglDestroyImageKHR");
    PFNGLEGLIMAGETARGETTEXTURE2DOESPROC target = g_gl.glEGLImageTargetTexture2DOES;
    if (target == nullptr) {
        target = resolved<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>("glEGLImageTargetTexture2DOES");
    }
    if (createImage == nullptr || destroyImage == nullptr || target == nullptr) {
        return false;
    }

    // The frame goes into a 2-D texture of its own; the external texture
    // then shares its storage through the image. The image handle and the
    // 2-D texture can go at once: the storage lives while a sibling uses it.
    GLint previous2d = 0;
    GLint previousExternal = 0;
    // Both bindings are saved here and put back at the end, so the caller's texture state
    // survives. No path returns between the two places.
    g_gl.glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous2d);
    g_gl.glGetIntegerv(GL_TEXTURE_BINDING_EXTERNAL_OES, &previousExternal);
    GLuint source = 0;
    g_gl.glGenTextures(1, &source);
    g_gl.glBindTexture(GL_TEXTURE_2D, source);
    // The default minifying filter expects mipmaps; GL_LINEAR makes the texture complete with
    // level 0 alone.
    g_gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    g_gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Packed RGBA rows are a multiple of 4 bytes long, so this alignment adds no padding and GL
    // reads rows as it was filled.
    g_gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    g_gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
    const EGLint attributes[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
    EGLImageKHR image = createImage(display, context, EGL_GL_TEXTURE_2D_KHR,
                                    reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(source)), attributes);
    bool latched = false;
    if (image != EGL_NO_IMAGE_KHR) {
        g_gl.glBindTexture(GL_TEXTURE_EXTERNAL_OES, externalTexture);
        target(GL_TEXTURE_EXTERNAL_OES, static_cast<GLeglImageOES>(image));
        // GL keeps an error until it is read, so this also reports a failure of the upload above.
        latched = g_gl.glGetError() == GL_NO_ERROR;
        destroyImage(display, image);
    } else {
        KELVO_LOG_WRN("native window: no EGLImage of the frame (EGL error 0x%x)\n",
                      static_cast<u32>(g_gl.eglGetError()));
    }
    g_gl.glDeleteTextures(1, &source);
    g_gl.glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous2d));
    g_gl.glBindTexture(GL_TEXTURE_EXTERNAL_OES, static_cast<GLuint>(previousExternal));
    return latched;
}

} // namespace kelvo

using kelvo::i32;

extern "C" i32 ANativeWindow_lock(ANativeWindow* window, ANativeWindow_Buffer* out, ARect* /*dirty*/) {
    using namespace kelvo;
    if (window == nullptr || out == nullptr) {
        return -22;
    }
    // A consumer's later setDefaultBufferSize reaches the next buffer, as
    // on the device (the texture reference is the window's own).
    i32 width = 0;
    i32 height = 0;
    // Asked before the lock is taken, so the JNI calls run outside it. A window with a size of its
    // own, or without a texture, does not follow.
    const bool follow = !window->sizeSet && textureSize(window->texture, &width, &height);
    ProducerWindows& p = producers();
    MutexLock lock(p.lock);
    // Only one buffer can be out at a time; a second lock is refused until
    // ANativeWindow_unlockAndPost.
    if (window->locked) {
        return -22;
    }
    if (follow && (width != window->defaultWidth || height != window->defaultHeight)) {
        window->defaultWidth = width;
        window->defaultHeight = height;
        // Zeros select the new default size, keep the format and leave sizeSet false, so the
        // window goes on following. The call does not take the producer lock, which is already
        // held here.
        if (ANativeWindow_setBuffersGeometry(window, 0, 0, 0) != 0) {
            return -12;
        }
    }
    const i32 stride = alignedStride(window->width);
    // The buffer depends on stride and height, not on width: going from 100 to 120 pixels keeps a
    // stride of 128 and reuses it, old contents included. A new buffer starts zeroed.
    if (window->lockPixels == nullptr || window->lockStride != stride || window->lockHeight != window->height) {
        const size_t bytes =
            static_cast<size_t>(stride) * static_cast<size_t>(window->height) * static_cast<size_t>(kBytesPerPixel);
        u8* pixels = static_cast<u8*>(std::calloc(1, bytes));
        if (pixels == nullptr) {
            return -12;
        }
        std::free(window->lockPixels);
        window->lockPixels = pixels;
        window->lockStride = stride;
        window->lockHeight = window->height;
    }
    window->locked = true;
    // Recorded because ANativeWindow_setBuffersGeometry may change the window before the post;
    // lockStride and lockHeight already match at this point.
    window->lockWidth = window->width;
    window->lockFormat = window->format;
    out->width = window->width;
    out->height = window->height;
    out->stride = stride;
    out->format = window->format;
    out->bits = window->lockPixels;
    std::memset(out->reserved, 0, sizeof(out->reserved));
    return 0;
}

extern "C" i32 ANativeWindow_unlockAndPost(ANativeWindow* window) {
    using namespace kelvo;
    if (window == nullptr) {
        return -22;
    }
    jobject texture = nullptr;
    {
        ProducerWindows& p = producers();
        MutexLock lock(p.lock);
        if (!window->locked) {
            return -22;
        }
        // Cleared before the allocation below, so after -12 the window can be locked again and the
        // previous posted frame is still in place.
        window->locked = false;
        const size_t bytes = static_cast<size_t>(window->lockStride) * static_cast<size_t>(window->lockHeight) *
                             static_cast<size_t>(kBytesPerPixel);
        // The copy is reused while its layout matches the locked buffer. Otherwise the new one is
        // allocated before the old one is freed.
        if (window->postedPixels == nullptr || window->postedStride != window->lockStride ||
            window->postedHeight != window->lockHeight) {
            u8* copy = static_cast<u8*>(std::malloc(bytes));
            if (copy == nullptr) {
                return -12;
            }
            std::free(window->postedPixels);
            window->postedPixels = copy;
        }
        // A copy and not a swap, so the producer can draw into lockPixels again while the posted
        // frame stays fixed for the latch.
        std::memcpy(window->postedPixels, window->lockPixels, bytes);
        // What was locked, whatever the geometry became meanwhile.
        window->postedWidth = window->lockWidth;
        window->postedHeight = window->lockHeight;
        window->postedStride = window->lockStride;
        window->postedFormat = window->lockFormat;
        // latchPostedFrame compares these counts to choose among several windows of one texture.
        ++window->postedCount;
        // Read under the lock but used after it, so a Java callback that reaches lock, post or
        // latch does not find the lock held.
        texture = window->texture;
    }
    // The caller holds the window, and with it the texture reference.
    tellTexture(texture);
    return 0;
}

// The latch of com.nuvrel.android.kelvo.common.TextureStream.updateTexImage.
extern "C" JNIEXPORT jboolean JNICALL Java_com_nuvrel_android_kelvo_common_TextureStream_nativeLatch(
    JNIEnv* env, jclass, jobject texture, jint externalTexture) {
    // The exported name spells the Java package, class and method, so renaming any of them on one
    // side alone breaks the JNI lookup. False covers both a missing frame and a failed GL step.
    return kelvo::latchPostedFrame(env, texture, static_cast<kelvo::u32>(externalTexture)) ? JNI_TRUE : JNI_FALSE;
}
