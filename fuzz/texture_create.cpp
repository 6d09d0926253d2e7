// Images reach createTexture from DDS files: any header, any mip records
// and any data. The upload entries of the fake GL table read every byte GL
// would read for their arguments (rows padded to the current unpack
// alignment, compressed sizes as given), from a data block allocated to its
// exact size, so an over-read is an AddressSanitizer error. After creation
// the texture takes a whole-level upload and a region upload of the same
// data.
//
// Input: 14 little-endian u32 {width, height, depth, format, type, mip count
// (mod 17), layer count, flags, upload level, region x, y, width, height,
// face or layer}; with flags bit 2, then {width, height, size, offset} per
// face and level; the rest is the data (flags bit 0: no data; bit 1: an ES 2
// table).

#include "engine/render/gl_dispatch.h"
#include "engine/render/pixel_format.h"
#include "engine/render/render_device.h"
#include "engine/render/texture.h"
#include "engine/resource/image.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace kelvo;

namespace {

GLint s_unpackAlignment = 4;
GLuint s_nextName = 1;
volatile u8 s_sink = 0;

void touch(const void* data, u64 bytes) {
    if (data == nullptr) {
        return;
    }
    const u8* p = static_cast<const u8*>(data);
    u8 sum = 0;
    for (u64 i = 0; i < bytes; ++i) {
        sum ^= p[i];
    }
    s_sink = sum;
}

// Bytes per pixel as GL reads them: components of the format times the size
// of the type, or the whole pixel for packed types.
u64 pixelBytes(GLenum format, GLenum type) {
    u64 components = 4;
    switch (format) {
    case GL_RED:
    case GL_RED_INTEGER:
    case GL_ALPHA:
    case GL_LUMINANCE:
    case GL_DEPTH_COMPONENT:
        components = 1;
        break;
    case GL_RG:
    case GL_RG_INTEGER:
    case GL_LUMINANCE_ALPHA:
    case GL_DEPTH_STENCIL:
        components = 2;
        break;
    case GL_RGB:
    case GL_RGB_INTEGER:
        components = 3;
        break;
    default:
        break;
    }
    switch (type) {
    case GL_UNSIGNED_BYTE:
    case GL_BYTE:
        return components;
    case GL_UNSIGNED_SHORT:
    case GL_SHORT:
    case GL_HALF_FLOAT:
    case GL_HALF_FLOAT_OES:
        return components * 2;
    case GL_UNSIGNED_SHORT_5_6_5:
    case GL_UNSIGNED_SHORT_4_4_4_4:
    case GL_UNSIGNED_SHORT_5_5_5_1:
        return 2;
    case GL_FLOAT_32_UNSIGNED_INT_24_8_REV:
        return 8;
    case GL_UNSIGNED_INT_2_10_10_10_REV:
    case GL_UNSIGNED_INT_10F_11F_11F_REV:
    case GL_UNSIGNED_INT_5_9_9_9_REV:
    case GL_UNSIGNED_INT_24_8:
        return 4;
    default:
        return components * 4;
    }
}

// What GL reads for a w x h x d upload; nothing for sizes GL refuses.
void readPixels(GLsizei w, GLsizei h, GLsizei d, GLenum format, GLenum type, const void* data) {
    if (w <= 0 || h <= 0 || d <= 0 || data == nullptr) {
        return;
    }
    const u64 row = static_cast<u64>(w) * pixelBytes(format, type);
    const u64 a = static_cast<u64>(s_unpackAlignment);
    const u64 stride = (row + a - 1) / a * a;
    const u64 image = stride * static_cast<u64>(h);
    touch(data, image * static_cast<u64>(d - 1) + stride * static_cast<u64>(h - 1) + row);
}

void installFakes() {
    g_gl.eglGetCurrentContext = []() -> EGLContext { return EGL_NO_CONTEXT; };
    g_gl.glGenTextures = [](GLsizei n, GLuint* out) {
        for (GLsizei i = 0; i < n; ++i) {
            out[i] = s_nextName++;
        }
    };
    g_gl.glDeleteTextures = [](GLsizei, const GLuint*) {};
    g_gl.glBindTexture = [](GLenum, GLuint) {};
    g_gl.glActiveTexture = [](GLenum) {};
    g_gl.glTexParameteri = [](GLenum, GLenum, GLint) {};
    g_gl.glTexParameterf = [](GLenum, GLenum, GLfloat) {};
    g_gl.glGenerateMipmap = [](GLenum) {};
    g_gl.glPixelStorei = [](GLenum name, GLint value) {
        if (name == GL_UNPACK_ALIGNMENT && (value == 1 || value == 2 || value == 4 || value == 8)) {
            s_unpackAlignment = value;
        }
    };
    g_gl.glTexImage2D = [](GLenum, GLint, GLint, GLsizei w, GLsizei h, GLint, GLenum format, GLenum type,
                           const void* data) { readPixels(w, h, 1, format, type, data); };
    g_gl.glTexSubImage2D = [](GLenum, GLint, GLint, GLint, GLsizei w, GLsizei h, GLenum format, GLenum type,
                              const void* data) { readPixels(w, h, 1, format, type, data); };
    g_gl.glCompressedTexImage2D = [](GLenum, GLint, GLenum, GLsizei, GLsizei, GLint, GLsizei size,
                                     const void* data) {
        if (size > 0) {
            touch(data, static_cast<u64>(size));
        }
    };
    g_gl.glCompressedTexSubImage2D = [](GLenum, GLint, GLint, GLint, GLsizei, GLsizei, GLenum, GLsizei size,
                                        const void* data) {
        if (size > 0) {
            touch(data, static_cast<u64>(size));
        }
    };
    g_gl.glTexImage3D = [](GLenum, GLint, GLint, GLsizei w, GLsizei h, GLsizei d, GLint, GLenum format,
                           GLenum type, const void* data) { readPixels(w, h, d, format, type, data); };
    g_gl.glTexSubImage3D = [](GLenum, GLint, GLint, GLint, GLint, GLsizei w, GLsizei h, GLsizei d, GLenum format,
                              GLenum type, const void* data) { readPixels(w, h, d, format, type, data); };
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
    Reader in{input, inputSize};
    u32 h[14];
    for (u32& v : h) {
        if (!in.u32At(&v)) {
            return 0;
        }
    }
    const u32 width = h[0];
    const u32 height = h[1];
    const u32 depth = h[2] % 65; // faces of a layered picture
    const u32 format = h[3];
    const u32 type = h[4];
    const u32 mipCount = h[5] % 17;
    const u32 layerCount = h[6];
    const u32 flags = h[7];

    installFakes();
    s_unpackAlignment = 4;
    RenderDevice device;
    device.setupPixelFormats((flags & 2u) != 0 ? 2 : 3, 0, "GL_EXT_texture_rg GL_OES_depth24 GL_EXT_sRGB",
                             CF_ATC | CF_S3TC | CF_PVRTC | CF_PVRTC_SRGB | CF_ETC1 | CF_ETC2);

    Image image(width, height, depth, format, type, mipCount, layerCount, nullptr, 0);
    if ((flags & 4u) != 0) {
        for (u32 face = 0; face < image.faceCount(); ++face) {
            for (u32 level = 0; level < image.mipRecordCount(face); ++level) {
                MipRecord* mip = image.getMip(face, level);
                if (!in.u32At(&mip->width) || !in.u32At(&mip->height) || !in.u32At(&mip->size) ||
                    !in.u32At(&mip->offset)) {
                    break;
                }
            }
        }
    }
    // The data block has exactly the bytes that are left.
    const size_t dataSize = in.size;
    u8* block = static_cast<u8*>(std::malloc(dataSize > 0 ? dataSize : 1));
    std::memcpy(block, in.data, dataSize);
    const bool withData = (flags & 1u) == 0;
    // Keep the records read above: re-point the image at the block.
    Image withBlock(width, height, depth, format, type, mipCount, layerCount, withData ? block : nullptr,
                    static_cast<u32>(dataSize));
    for (u32 face = 0; face < image.faceCount(); ++face) {
        for (u32 level = 0; level < image.mipRecordCount(face); ++level) {
            *withBlock.getMip(face, level) = *image.getMip(face, level);
        }
    }

    TextureGL* texture = device.createTexture(withBlock);
    if (texture != nullptr) {
        const void* data = withData ? block : nullptr;
        const u32 size = static_cast<u32>(dataSize);
        texture->upload(data, size, h[8] % 32);
        texture->uploadRegion(data, size, h[8] % 32, h[9], h[10], h[11], h[12]);
        if (texture->getType() == TEXTURE_CUBE) {
            static_cast<TextureCube*>(texture)->uploadFace(data, size, h[8] % 32, h[11], h[12], h[13] % 8);
            static_cast<TextureCube*>(texture)->uploadFaceRegion(data, size, h[8] % 32, h[9], h[10], h[11], h[12],
                                                                 h[13] % 8);
        } else if (texture->getType() == TEXTURE_LAYERED) {
            static_cast<Texture3D*>(texture)->uploadLayer(data, size, h[8] % 32, h[13]);
        }
        device.uploadTextureImage(texture, withBlock);
        device.destroyTexture(texture);
    }
    std::free(block);
    return 0;
}
