// Native textures over a stream double whose lock geometry the input
// chooses: creation, the whole-frame write, lock, a region write, unlock and
// the latch's conversion of the buffer to RGBA. The double's buffer sits
// between guard bytes and the frames are allocated to their exact size, so
// a write past the lock or a read past a frame is an AddressSanitizer error
// or a broken guard. GL is stubbed in g_gl.
//
// Input: 12 little-endian u32 {lock width, lock height, lock stride, lock
// format (mod 4: RGBA, YV12, RGBX, RGB 565), image width, image height, image format
// (mod 3: RGBA8, YV12, YUV420), region x, region y, region width, region
// height (as i32), flags}; sides are taken mod 4097 and buffers over 4 M
// pixels skipped. Flags bit 0: the frames are patterns of their exact size;
// otherwise the rest of the input is the image's data (and the region's,
// from its start). Bits 1-2 pick the latch's view of the buffer: the
// double's own format, Y8 or RGB 565.

#include "engine/render/gl_dispatch.h"
#include "engine/render/native_texture.h"
#include "engine/render/pixel_format.h"
#include "engine/render/render_device.h"
#include "engine/render/yuv420_layout.h"
#include "engine/resource/image.h"
#include "platform/linux/android_log.h"
#include "platform/linux/native_window.h"

#include "../tests/support/stream_double.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace kelvo;

namespace {

GLuint s_nextName = 1;

void installFakes() {
    g_gl.glGenTextures = [](GLsizei n, GLuint* out) {
        for (GLsizei i = 0; i < n; ++i) {
            out[i] = s_nextName++;
        }
    };
    g_gl.glDeleteTextures = [](GLsizei, const GLuint*) {};
    g_gl.glBindTexture = [](GLenum, GLuint) {};
    setAndroidLogHook([](void*, int, const char*, const char*) {}, nullptr);
}

struct Reader {
    const uint8_t* data;
    size_t size;
    bool u32At(u32* out) {
        if (size < 4) {
            return false;
        }
        *out = static_cast<u32>(data[0]) | static_cast<u32>(data[1]) << 8 | static_cast<u32>(data[2]) << 16 |
               static_cast<u32>(data[3]) << 24;
        data += 4;
        size -= 4;
        return true;
    }
};

// An exact-size block: the input's bytes, or a pattern of size bytes.
std::vector<u8> block(bool pattern, const Reader& in, u64 size) {
    if (!pattern) {
        return std::vector<u8>(in.data, in.data + in.size);
    }
    std::vector<u8> b(static_cast<size_t>(size));
    for (size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<u8>(i * 7 + (i >> 9));
    }
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
    static bool installed = false;
    if (!installed) {
        installFakes();
        installed = true;
    }
    Reader in{input, inputSize};
    u32 h[12];
    for (u32& v : h) {
        if (!in.u32At(&v)) {
            return 0;
        }
    }
    test::StreamGeometry lock;
    lock.width = h[0] % 4097;
    lock.height = h[1] % 4097;
    lock.stride = h[2] % 4097;
    const u32 lockFormats[4] = {1u, 0x32315659u, 2u, 4u};
    lock.format = lockFormats[h[3] % 4];
    const u32 width = h[4] % 4097;
    const u32 height = h[5] % 4097;
    const u32 formats[3] = {PF_RGBA8, PF_YV12, PF_YUV420};
    const u32 format = formats[h[6] % 3];
    const i32 rx = static_cast<i32>(h[7]);
    const i32 ry = static_cast<i32>(h[8]);
    const i32 rw = static_cast<i32>(h[9] % 4097);
    const i32 rh = static_cast<i32>(h[10] % 4097);
    const u32 flags = h[11];
    const bool pattern = (flags & 1u) != 0;
    if (static_cast<u64>(lock.stride) * lock.height > (4u << 20) || static_cast<u64>(width) * height > (4u << 20)) {
        return 0;
    }

    RenderDevice device;
    test::StreamDoubleFactory factory;
    factory.setGeometry(lock);
    const u64 imageBytes = imageByteSize64(width, height, format);
    std::vector<u8> data = block(pattern, in, imageBytes);
    Image image(width, height, 0, format, Image::TypeNative, 1, 1, data.empty() ? nullptr : data.data(),
                static_cast<u32>(data.size()));
    NativeTexture* texture = NativeTexture::create(&device, image, &factory);
    if (texture == nullptr) {
        return 0;
    }
    test::StreamDouble* stream = factory.last();

    device.uploadTextureImage(texture, image);
    // The write itself trusts its caller for the frame's size.
    if (data.size() >= imageBytes) {
        texture->write(data.empty() ? nullptr : data.data(), 0, static_cast<i32>(width), static_cast<i32>(height));
    }
    texture->lock();
    const u64 regionBytes = yuv420Source(static_cast<u32>(rw), static_cast<u32>(rh)).byteSize;
    std::vector<u8> region = block(pattern, in, regionBytes);
    if (region.size() >= regionBytes && !region.empty()) {
        texture->writeRegion(region.data(), 0, rx, ry, rw, rh);
    }
    texture->unlock();
    if (!stream->guardsIntact()) {
        __builtin_trap();
    }

    // The latch's view of the buffer.
    i32 windowFormat = static_cast<i32>(lock.format);
    if ((flags & 6u) == 2u) {
        windowFormat = WINDOW_FORMAT_Y8;
    } else if ((flags & 6u) == 4u) {
        windowFormat = WINDOW_FORMAT_RGB_565;
    }
    std::vector<u8> rgba(static_cast<size_t>(lock.width) * lock.height * 4);
    convertFrameToRgba(stream->buffer(), stream->bufferBytes(), static_cast<i32>(lock.width),
                       static_cast<i32>(lock.height), static_cast<i32>(lock.stride), windowFormat, rgba.data());
    device.destroyTexture(texture);
    return 0;
}
