/*
 * Keeps reference-counted windows over a zeroed CPU buffer and offers them through the Android C
 * calls. A window made from a Surface takes its size from the Java SurfaceTexture and is then
 * attached to it, which lets posted frames be found later. A geometry change swaps the buffer
 * through resize, and the last release detaches the window before freeing it.
 */
#include "platform/linux/native_window.h"

#include "platform/android/jni_helpers.h"

#include <cstdlib>
#include <cstring>

namespace kelvo {

namespace {

// Bounds a buffer to 16384 x 16384 x 4 bytes, which is 1 GiB.
constexpr i32 kMaxSide = 16384;

bool resize(ANativeWindow* window, i32 width, i32 height) {
    u64 bytes = static_cast<u64>(width) * static_cast<u64>(height) * 4;
    // The new buffer is made before the old one is freed, so on failure the window keeps its
    // pixels and size. Old contents are not carried over.
    u8* pixels = static_cast<u8*>(std::calloc(1, static_cast<size_t>(bytes)));
    if (pixels == nullptr) {
        return false;
    }
    std::free(window->pixels);
    window->pixels = pixels;
    window->width = width;
    window->height = height;
    return true;
}

i32 clampSide(i32 side) { return side < 1 ? 1 : (side > kMaxSide ? kMaxSide : side); }

// An int field of object, or -1 when it cannot be read.
i32 intField(JNIEnv* env, jobject object, const char* className, const char* name) {
    jclass cls = env->GetObjectClass(object);
    jfieldID field = cls != nullptr ? env->GetFieldID(cls, name, "I") : nullptr;
    i32 value = -1;
    // clearJniException stands first so that it also runs when the lookup failed; a pending
    // exception would forbid the JNI calls that follow.
    if (!clearJniException(env, "ANativeWindow_fromSurface", className, name) && field != nullptr) {
        value = env->GetIntField(object, field);
    }
    if (cls != nullptr) {
        env->DeleteLocalRef(cls);
    }
    return value;
}

} // namespace

ANativeWindow* createNativeWindow(i32 width, i32 height) {
    ANativeWindow* window = new ANativeWindow;
    window->defaultWidth = clampSide(width);
    window->defaultHeight = clampSide(height);
    if (!resize(window, window->defaultWidth, window->defaultHeight)) {
        delete window;
        return nullptr;
    }
    return window;
}

} // namespace kelvo

using kelvo::i32;

extern "C" ANativeWindow* ANativeWindow_fromSurface(JNIEnv* env, jobject surface) {
    if (env == nullptr || surface == nullptr) {
        return nullptr;
    }
    const char* kSurface = "android/view/Surface";
    jclass cls = env->GetObjectClass(surface);
    jfieldID validField = env->GetFieldID(cls, "mValid", "Z");
    // Looked up only when the first field was found, since a failed GetFieldID leaves an exception
    // pending.
    jfieldID textureField = validField != nullptr
                                ? env->GetFieldID(cls, "mSurfaceTexture", "Landroid/graphics/SurfaceTexture;")
                                : nullptr;
    env->DeleteLocalRef(cls);
    if (kelvo::clearJniException(env, "ANativeWindow_fromSurface", kSurface, "fields") || textureField == nullptr) {
        return nullptr;
    }
    if (env->GetBooleanField(surface, validField) == JNI_FALSE) {
        return nullptr;
    }
    jobject texture = env->GetObjectField(surface, textureField);
    if (texture == nullptr) {
        return nullptr;
    }
    i32 width = kelvo::intField(env, texture, "android/graphics/SurfaceTexture", "mWidth");
    i32 height = kelvo::intField(env, texture, "android/graphics/SurfaceTexture", "mHeight");
    // Only an unreadable size is refused; a size of 0 passes and clampSide raises it to 1.
    if (width < 0 || height < 0) {
        env->DeleteLocalRef(texture);
        return nullptr;
    }
    ANativeWindow* window = kelvo::createNativeWindow(width, height);
    if (window != nullptr) {
        kelvo::attachWindowTexture(env, window, texture);
    }
    env->DeleteLocalRef(texture);
    return window;
}

extern "C" void ANativeWindow_acquire(ANativeWindow* window) {
    if (window != nullptr) {
        // Relaxed order is enough: the caller already holds a reference, so the count cannot reach
        // zero meanwhile.
        window->references.fetch_add(1, std::memory_order_relaxed);
    }
}

extern "C" void ANativeWindow_release(ANativeWindow* window) {
    // fetch_sub returns the count before the decrement, so 1 marks the last reference. The
    // acquire-release order makes writes by earlier releasing threads visible before the memory is
    // freed.
    if (window != nullptr && window->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Must come before the delete: it takes the window off the list that latchPostedFrame
        // walks.
        kelvo::releaseWindowProducer(window);
        std::free(window->pixels);
        delete window;
    }
}

extern "C" i32 ANativeWindow_getWidth(ANativeWindow* window) { return window != nullptr ? window->width : -22; }

extern "C" i32 ANativeWindow_getHeight(ANativeWindow* window) { return window != nullptr ? window->height : -22; }

extern "C" i32 ANativeWindow_getFormat(ANativeWindow* window) { return window != nullptr ? window->format : -22; }

extern "C" i32 ANativeWindow_setBuffersGeometry(ANativeWindow* window, i32 width, i32 height, i32 format) {
    // 0 x 0 passes as the request for the default size, while 640 x 0 is refused.
    if (window == nullptr || width < 0 || height < 0 || (width == 0) != (height == 0)) {
        return -22;
    }
    // Tells ANativeWindow_lock whether to go on following the texture's default size.
    window->sizeSet = width != 0;
    if (width == 0) {
        width = window->defaultWidth;
        height = window->defaultHeight;
    }
    width = kelvo::clampSide(width);
    height = kelvo::clampSide(height);
    // An unchanged size keeps the buffer and its pixels. If the allocation fails, the format stays
    // as it was too.
    if ((width != window->width || height != window->height) && !kelvo::resize(window, width, height)) {
        return -12;
    }
    if (format != 0) {
        window->format = format;
    }
    return 0;
}
