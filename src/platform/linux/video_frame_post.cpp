// The frame source of the desktop VideoPlayer stand-in: it posts a generated
// frame through the native window of the player's Surface, as a decoder
// does on a device, and latches it into the player's external texture,
// which it leaves bound on the active texture unit.
//
// Render thread only: the Java player calls these from bindTexture.

#include "platform/linux/native_window.h"

#include "engine/core/log.h"
#include "engine/render/gl_dispatch.h"

#include <cstring>

namespace kelvo {

namespace {

// One colour a frame: red 200, green and blue the frame number's low and
// next bytes, alpha 255.
void fillFrame(const ANativeWindow_Buffer& buffer, u32 frame) {
    const u8 pixel[4] = {200, static_cast<u8>(frame & 0xFFu), static_cast<u8>((frame >> 8) & 0xFFu), 255};
    u8* rows = static_cast<u8*>(buffer.bits);
    for (i32 y = 0; y < buffer.height; ++y) {
        u8* row = rows + static_cast<size_t>(y) * static_cast<size_t>(buffer.stride) * 4;
        for (i32 x = 0; x < buffer.width; ++x) {
            std::memcpy(row + static_cast<size_t>(x) * 4, pixel, 4);
        }
    }
}

} // namespace

} // namespace kelvo

extern "C" JNIEXPORT jint JNICALL Java_com_nuvrel_android_kelvo_common_player_VideoPlayer_nativeCreateTexture(JNIEnv*,
                                                                                                           jclass) {
    using namespace kelvo;
    GLuint name = 0;
    g_gl.glGenTextures(1, &name);
    if (name == 0) {
        return 0;
    }
    GLint previous = 0;
    g_gl.glGetIntegerv(GL_TEXTURE_BINDING_EXTERNAL_OES, &previous);
    g_gl.glBindTexture(GL_TEXTURE_EXTERNAL_OES, name);
    g_gl.glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    g_gl.glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    g_gl.glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    g_gl.glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    g_gl.glBindTexture(GL_TEXTURE_EXTERNAL_OES, static_cast<GLuint>(previous));
    return static_cast<jint>(name);
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_nuvrel_android_kelvo_common_player_VideoPlayer_nativeBindFrame(
    JNIEnv* env, jclass, jobject texture, jobject surface, jint texName, jint frame) {
    using namespace kelvo;
    if (texName <= 0) {
        return JNI_FALSE;
    }
    ANativeWindow* window = ANativeWindow_fromSurface(env, surface);
    if (window == nullptr) {
        return JNI_FALSE;
    }
    bool latched = false;
    ANativeWindow_Buffer buffer;
    if (ANativeWindow_setBuffersGeometry(window, 0, 0, WINDOW_FORMAT_RGBA_8888) == 0 &&
        ANativeWindow_lock(window, &buffer, nullptr) == 0) {
        fillFrame(buffer, static_cast<u32>(frame));
        if (ANativeWindow_unlockAndPost(window) == 0) {
            latched = latchPostedFrame(env, texture, static_cast<u32>(texName));
        }
    }
    ANativeWindow_release(window);
    if (!latched) {
        KELVO_LOG_WRN("VideoPlayer: frame %d was not latched\n", static_cast<i32>(frame));
    }
    // Bound whatever the latch did, as the texture the player hands out.
    g_gl.glBindTexture(GL_TEXTURE_EXTERNAL_OES, static_cast<GLuint>(texName));
    return latched ? JNI_TRUE : JNI_FALSE;
}
