/*
 * Streams CPU pixels into external GL textures: create() makes a GL name and a platform stream and
 * joins them, and after that pixels go into buffers the stream lends out between its lock and
 * unlock. write() borrows and returns a buffer within one call, while lock(), a run of
 * writeRegion() calls and unlock() share one buffer through the m_lock fields. Both ways compare
 * the buffer's format with the texture's before copying, and both end in copyClipped, which cuts
 * RGBA rows and YUV planes alike to the buffer's real size.
 */
#include "engine/render/native_texture.h"

#include "engine/core/engine_core.h"
#include "engine/core/log.h"
#include "engine/render/egl_wrappers.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/pixel_format.h"
#include "engine/render/render_device.h"
#include "engine/render/yuv420_layout.h"
#include "engine/resource/image.h"
#include "platform/android/texture_stream.h"
#include "platform/linux/android_log.h"

#include <cstring>

namespace kelvo {

namespace {

constexpr int kLogPriorityInfo = 4; // ANDROID_LOG_INFO
constexpr const char* kTag = "KELVO";
// These are the values setFormat takes. The stream's lock reports formats in another numbering, so
// a YV12 stream is requested with 4 and recognised by kBufferYv12.
constexpr u32 kStreamRgba = 1;
constexpr u32 kStreamYv12 = 4;
constexpr u32 kDetachedTexture = 0xFFFFFFFFu;

bool isYuv(u32 format) { return format == PF_YV12 || format == PF_YUV420; }

// The buffer formats a lock may answer (the window's: RGBA or RGBX 8888, YV12).
constexpr u32 kBufferRgba = 1;
constexpr u32 kBufferRgbx = 2;
constexpr u32 kBufferYv12 = 0x32315659u;

// A locked buffer is written only in the layout it has.
bool bufferFits(u32 textureFormat, u32 bufferFormat) {
    // RGBX passes for an RGBA texture because its pixels are four bytes as well, so strides and
    // row sizes come out the same.
    return isYuv(textureFormat) ? bufferFormat == kBufferYv12
                                : bufferFormat == kBufferRgba || bufferFormat == kBufferRgbx;
}

i64 minOf(i64 a, i64 b) { return a < b ? a : b; }
i64 maxOf(i64 a, i64 b) { return a > b ? a : b; }
// Rounds towards minus infinity, for rectangles left of or above the buffer.
i64 floorHalf(i64 v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

// Copies the part of a srcWidth x srcHeight block of bytes, placed at (dx,
// dy), that lies inside the limitWidth x limitHeight area of dst. One copy
// when rows follow each other in both.
void copyClipped(u8* dst, u64 dstPitch, i64 limitWidth, i64 limitHeight, i64 dx, i64 dy, const u8* src,
                 u64 srcPitch, i64 srcWidth, i64 srcHeight) {
    // Corners of the overlap in dst coordinates, with x in bytes. For dx = -2, srcWidth = 8 and
    // limitWidth = 4 they are x0 = 0 and x1 = 4, so four bytes are taken from source column 2
    // onwards. Signed 64-bit values keep a negative dx or dy from wrapping.
    const i64 x0 = maxOf(dx, 0);
    const i64 y0 = maxOf(dy, 0);
    const i64 x1 = minOf(dx + srcWidth, limitWidth);
    const i64 y1 = minOf(dy + srcHeight, limitHeight);
    if (x1 <= x0 || y1 <= y0) {
        return;
    }
    const size_t rowBytes = static_cast<size_t>(x1 - x0);
    const u8* from = src + static_cast<u64>(y0 - dy) * srcPitch + static_cast<u64>(x0 - dx);
    u8* to = dst + static_cast<u64>(y0) * dstPitch + static_cast<u64>(x0);
    // Both pitches must equal the clipped row, not merely each other, or one long copy would also
    // carry the bytes that clipping left out.
    if (rowBytes == dstPitch && rowBytes == srcPitch) {
        std::memcpy(to, from, rowBytes * static_cast<size_t>(y1 - y0));
        return;
    }
    for (i64 y = y0; y < y1; ++y) {
        std::memcpy(to, from, rowBytes);
        to += dstPitch;
        from += srcPitch;
    }
}

} // namespace

NativeTexture* NativeTexture::create(RenderDevice* device, const Image& image, SurfaceFactory* factory) {
    const u32 format = image.format();
    if (format != PF_RGBA8 && !isYuv(format)) {
        return nullptr;
    }
    GLuint name = 0;
    g_gl.glGenTextures(1, &name);
    g_gl.glBindTexture(GL_TEXTURE_EXTERNAL_OES, name);

    TextureStreamSource* stream = nullptr;
    if (factory == nullptr) {
        logError("createNativeTexture: no surface factory makes texture streams\n");
    } else {
        // The stream is created with kDetachedTexture instead of the new name; attach(name) joins
        // the two further down, after setFormat.
        stream = factory->createTextureStreamSource(image.width(), image.height(), kDetachedTexture);
        if (stream == nullptr) {
            logError("createNativeTexture: no texture stream of %u x %u\n", image.width(), image.height());
        }
    }
    // Both failures above meet here. No NativeTexture owns the name yet, so it has to be deleted
    // by hand.
    if (stream == nullptr) {
        g_gl.glBindTexture(GL_TEXTURE_EXTERNAL_OES, 0);
        g_gl.glDeleteTextures(1, &name);
        return nullptr;
    }

    NativeTexture* texture = new NativeTexture(device, format, image.width(), image.height());
    texture->m_name = name;
    texture->m_mipCount = image.mipCount();
    texture->m_layerCount = image.layerCount();
    texture->m_byteSize = image.dataSize();
    texture->m_stream = stream;
    if (device != nullptr && device->windowSurface() != nullptr) {
        texture->m_display = device->windowSurface()->display();
    }

    if (format == PF_RGBA8) {
        __android_log_print(kLogPriorityInfo, kTag, "createNativeTexture PF_RGBA8\n");
        stream->setFormat(kStreamRgba);
        stream->attach(name);
        if (image.data() != nullptr) {
            // copyRgba works out its reads from width and height alone, so a short image has to be
            // stopped here: a 4 x 4 picture needs 64 bytes.
            if (image.dataSize() < imageByteSize(image.width(), image.height(), PF_RGBA8)) {
                logError("createNativeTexture: %u bytes of pixels for a %u x %u picture; none copied\n",
                         image.dataSize(), image.width(), image.height());
            } else {
                u32 w = 0;
                u32 h = 0;
                u32 stride = 0;
                u32 streamFormat = 0;
                u8* buffer = static_cast<u8*>(stream->lock(&w, &h, &stride, &streamFormat));
                if (buffer != nullptr) {
                    if (bufferFits(format, streamFormat)) {
                        texture->copyRgba(buffer, w, h, stride, image.data(), image.width(), image.height());
                    } else {
                        logError("createNativeTexture: a buffer of format 0x%x is not written\n", streamFormat);
                    }
                    // Reached for a buffer of the wrong format too, since whatever was locked has
                    // to go back to the stream.
                    stream->unlock();
                }
            }
        }
        g_gl.glBindTexture(GL_TEXTURE_EXTERNAL_OES, 0);
    } else {
        __android_log_print(kLogPriorityInfo, kTag, "createNativeTexture PF_YV12\n");
        stream->setFormat(kStreamYv12);
        stream->attach(name);
    }
    return texture;
}

NativeTexture* createNativeTexture(RenderDevice* device, const Image& image) {
    EngineCore* engine = EngineCore::instance();
    return NativeTexture::create(device, image, engine != nullptr ? engine->m_surfaceFactory : nullptr);
}

// unlock() still uses m_stream, so it must run before the delete. Clearing m_name and m_stream
// lets the destructor call this again after an explicit release() without freeing anything twice.
void NativeTexture::release() {
    unlock();
    if (m_name != 0) {
        GLuint name = m_name;
        g_gl.glDeleteTextures(1, &name);
        m_name = 0;
    }
    delete m_stream;
    m_stream = nullptr;
}

// The arguments are ignored, and true comes back even when lock() got no usable buffer; isLocked()
// tells whether it did.
bool NativeTexture::upload(const void*, u32, u32) {
    lock();
    return true;
}

bool NativeTexture::uploadRegion(const void*, u32, u32, u32, u32, u32, u32) {
    unlock();
    return true;
}

void NativeTexture::lock() {
    if (m_locked != 0 || m_stream == nullptr) {
        return;
    }
    g_gl.glBindTexture(GL_TEXTURE_EXTERNAL_OES, m_name);
    u32 w = 0;
    u32 h = 0;
    u32 stride = 0;
    u32 format = 0;
    u8* buffer = static_cast<u8*>(m_stream->lock(&w, &h, &stride, &format));
    if (buffer == nullptr) {
        logError("NativeTexture: the stream gave no buffer to lock\n");
        return;
    }
    if (!bufferFits(m_format, format)) {
        // Region writes would go by the wrong layout: hand it back unwritten.
        logError("NativeTexture: a locked buffer of format 0x%x does not fit the texture\n", format);
        m_stream->unlock();
        return;
    }
    // Recorded only after both checks, so m_locked != 0 implies a non-null buffer in a fitting
    // layout. writeRegion() depends on this and tests neither again.
    m_buffer = buffer;
    m_lockWidth = w;
    m_lockHeight = h;
    m_lockStride = stride;
    m_lockFormat = format;
    m_locked = 1;
}

void NativeTexture::unlock() {
    if (m_locked == 0) {
        return;
    }
    // m_stream cannot be null at this point: lock() sets m_locked only with a stream, and
    // release() unlocks before deleting it.
    m_buffer = nullptr;
    m_locked = 0;
    m_lockWidth = 0;
    m_lockHeight = 0;
    m_lockStride = 0;
    m_lockFormat = 0;
    m_stream->unlock();
}

void NativeTexture::copyRgba(u8* buffer, u32 lockWidth, u32 lockHeight, u32 stride, const u8* data, u32 w,
                             u32 h) {
    // The stride counts pixels, so both values are scaled to bytes. A buffer 100 wide with stride
    // 128 gives a limit of 400 and a pitch of 512, which leaves the 112 padding bytes of each row
    // unwritten.
    const i64 limit = minOf(lockWidth, stride) * 4;
    copyClipped(buffer, static_cast<u64>(stride) * 4, limit, lockHeight, 0, 0, data, static_cast<u64>(w) * 4,
                static_cast<i64>(w) * 4, h);
}

void NativeTexture::copyYuv(u8* buffer, u32 lockWidth, u32 lockHeight, u32 stride, const u8* data, u32 w,
                            u32 h) {
    // Luma is one byte a pixel, so pixel widths serve directly as byte widths. The chroma planes
    // are copied separately because their offsets and strides differ between the buffer and the
    // packed source.
    const i64 lumaWidth = minOf(lockWidth, stride);
    const Yuv420Layout dst = yuv420Layout(static_cast<u32>(lumaWidth), lockHeight, stride);
    const Yuv420Source src = yuv420Source(w, h);
    copyClipped(buffer, stride, lumaWidth, lockHeight, 0, 0, data, w, w, h);
    const i64 chromaWidth = minOf(dst.chromaWidth, dst.chromaStride);
    copyClipped(buffer + dst.firstPlane, dst.chromaStride, chromaWidth, dst.chromaRows, 0, 0,
                data + src.firstPlane, src.chromaWidth, src.chromaWidth, src.chromaRows);
    copyClipped(buffer + dst.secondPlane, dst.chromaStride, chromaWidth, dst.chromaRows, 0, 0,
                data + src.secondPlane, src.chromaWidth, src.chromaWidth, src.chromaRows);
}

// Borrows its own buffer and leaves m_locked and the m_lock fields as they were. A zero width or
// height passes the guard, so a buffer is still locked and handed back.
void NativeTexture::write(const u8* data, u32, i32 w, i32 h) {
    if (data == nullptr || w < 0 || h < 0 || m_stream == nullptr || (m_format != PF_RGBA8 && !isYuv(m_format))) {
        return;
    }
    if (m_format == PF_RGBA8) {
        __android_log_print(kLogPriorityInfo, kTag, "write NativeTexture PF_RGBA8  %d x %d\n",
                            static_cast<i32>(m_width), static_cast<i32>(m_height));
    }
    g_gl.glBindTexture(GL_TEXTURE_EXTERNAL_OES, m_name);
    u32 lockWidth = 0;
    u32 lockHeight = 0;
    u32 stride = 0;
    u32 format = 0;
    u8* buffer = static_cast<u8*>(m_stream->lock(&lockWidth, &lockHeight, &stride, &format));
    if (buffer == nullptr) {
        logError("NativeTexture: the stream gave no buffer to write\n");
        return;
    }
    if (m_format == PF_RGBA8) {
        __android_log_print(kLogPriorityInfo, kTag, "lock =  %d x %d stride %d\n", static_cast<i32>(lockWidth),
                            static_cast<i32>(lockHeight), static_cast<i32>(stride));
    }
    if (!bufferFits(m_format, format)) {
        logError("NativeTexture: a buffer of format 0x%x is not written\n", format);
    } else if (m_format == PF_RGBA8) {
        copyRgba(buffer, lockWidth, lockHeight, stride, data, static_cast<u32>(w), static_cast<u32>(h));
    } else {
        copyYuv(buffer, lockWidth, lockHeight, stride, data, static_cast<u32>(w), static_cast<u32>(h));
    }
    m_stream->unlock();
}

// data holds only the rectangle, with its own w x h planes packed one after another; it is not a
// window into a larger frame. Several regions can go into one buffer before unlock() hands it
// back.
void NativeTexture::writeRegion(const u8* data, u32, i32 x, i32 y, i32 w, i32 h) {
    if (data == nullptr || !isYuv(m_format) || m_locked == 0 || w <= 0 || h <= 0) {
        return;
    }
    const u32 stride = m_lockStride;
    const i64 lumaWidth = minOf(m_lockWidth, stride);
    const Yuv420Layout dst = yuv420Layout(static_cast<u32>(lumaWidth), m_lockHeight, stride);
    const Yuv420Source src = yuv420Source(static_cast<u32>(w), static_cast<u32>(h));
    copyClipped(m_buffer, stride, lumaWidth, m_lockHeight, x, y, data, static_cast<u64>(w), w, h);
    // The rectangle's chroma origin: column (x + 1) / 2, row y / 2.
    const i64 cx = floorHalf(static_cast<i64>(x) + 1);
    // For y = -3 this gives -2, where plain division would give -1 and shift the chroma one row
    // down against the luma.
    const i64 cy = floorHalf(y);
    const i64 chromaWidth = minOf(dst.chromaWidth, dst.chromaStride);
    copyClipped(m_buffer + dst.firstPlane, dst.chromaStride, chromaWidth, dst.chromaRows, cx, cy,
                data + src.firstPlane, src.chromaWidth, src.chromaWidth, src.chromaRows);
    copyClipped(m_buffer + dst.secondPlane, dst.chromaStride, chromaWidth, dst.chromaRows, cx, cy,
                data + src.secondPlane, src.chromaWidth, src.chromaWidth, src.chromaRows);
}

} // namespace kelvo
