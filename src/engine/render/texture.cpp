/*
 * Turns images into GL textures and renderbuffers, and later replaces levels, faces, layers or
 * rectangles of them. Each texture's create measures the image data first and returns null before
 * a GL object exists if the data falls short; then it makes the name, binds it, sends the pictures
 * at unpack alignment 1 and binds null again. The upload methods look up the pixel format row from
 * the stored format, compare sizes and return false when nothing was sent. GL is called through
 * the g_gl table, so a context must be current, also when a texture is released.
 */
#include "engine/render/texture.h"

#include "engine/core/log.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/render_device.h"
#include "engine/resource/image.h"

namespace kelvo {

namespace {

// Rows are tightly packed in every image, whatever earlier code left set.
class UnpackAlignmentOne {
public:
    // GL's default alignment of 4 would have it expect padding after rows whose length is no
    // multiple of 4, which shifts each following row.
    UnpackAlignmentOne() { g_gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1); }
    // Puts back GL's default of 4, not the value found on entry, so the guards must not be nested:
    // the inner one's end would leave the outer scope at 4.
    ~UnpackAlignmentOne() { g_gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 4); }
};

// Side length of a level, halved each time and never below 1: size 5 gives 2 at level 1 and 1 at
// levels 2 and up.
u32 mipSize(u32 size, u32 level) {
    // Shifting a 32-bit value by 32 or more is undefined in C++, hence the test on level.
    u32 v = level < 32 ? size >> level : 0;
    return v > 0 ? v : 1;
}

u64 maxOf(u64 a, u64 b) { return a > b ? a : b; }

// A product past 64 bits becomes the largest u64, which a later size comparison sees as too big
// instead of as a small wrapped number.
u64 mulSaturated(u64 a, u64 b) {
    if (a != 0 && b > ~u64(0) / a) {
        // The division finds the overflow before multiplying; a is tested for 0 first because it
        // is the divisor.
        return ~u64(0);
    }
    return a * b;
}

// offset + size lies within dataSize, without forming the sum.
bool fits(u64 offset, u64 size, u64 dataSize) { return size <= dataSize && offset <= dataSize - size; }

// What one uncompressed level reads at alignment 1 (the engine's own size
// too, so a block shorter than either is refused).
u64 uncompressedLevelSize(u32 width, u32 height, u32 id, const PixelFormat& row) {
    // Alignment 1 matches the guard held during uploads, so rows count without padding: 3 x 2
    // pixels of 3 bytes read 18 bytes.
    return maxOf(imageByteSize64(width, height, id), glPixelReadSize(width, height, row.format, row.type, 1));
}

// Channels per pixel of a GL format, for types that store each channel separately. An unlisted
// format counts as 4, so that the size check errs towards asking for more data.
u32 glComponents(u32 format) {
    switch (format) {
    case GL_RED:
    case GL_RED_INTEGER:
    case GL_ALPHA:
    case GL_LUMINANCE:
    case GL_DEPTH_COMPONENT:
        return 1;
    case GL_RG:
    case GL_RG_INTEGER:
    case GL_LUMINANCE_ALPHA:
    case GL_DEPTH_STENCIL:
        return 2;
    case GL_RGB:
    case GL_RGB_INTEGER:
        return 3;
    default:
        return 4;
    }
}

// Bytes per pixel of (format, type); packed types give the whole pixel.
u32 glPixelBytes(u32 format, u32 type) {
    // Types with one value per channel multiply by the channel count; packed types hold the whole
    // pixel in one value, so the format plays no part. RGB with GL_UNSIGNED_SHORT gives 6 bytes,
    // with GL_UNSIGNED_SHORT_5_6_5 it gives 2.
    switch (type) {
    case GL_UNSIGNED_BYTE:
    case GL_BYTE:
        return glComponents(format);
    case GL_UNSIGNED_SHORT:
    case GL_SHORT:
    case GL_HALF_FLOAT:
    case GL_HALF_FLOAT_OES:
        return glComponents(format) * 2;
    case GL_UNSIGNED_INT:
    case GL_INT:
    case GL_FLOAT:
        return glComponents(format) * 4;
    case GL_UNSIGNED_SHORT_5_6_5:
    case GL_UNSIGNED_SHORT_4_4_4_4:
    case GL_UNSIGNED_SHORT_5_5_5_1:
        return 2;
    case GL_UNSIGNED_INT_2_10_10_10_REV:
    case GL_UNSIGNED_INT_10F_11F_11F_REV:
    case GL_UNSIGNED_INT_5_9_9_9_REV:
    case GL_UNSIGNED_INT_24_8:
        return 4;
    case GL_FLOAT_32_UNSIGNED_INT_24_8_REV:
        return 8;
    default:
        return 16; // unknown: the most any pixel takes
    }
}

// Always returns false, so that a check can log and fail in one return statement.
bool refuse(const Image& image, const char* what) {
    logError("createTexture: %s (\"%s\", %u x %u, format %u)\n", what, image.name().text(),
             image.width(), image.height(), image.format());
    return false;
}

// Checks every face and level of a 2-D or cube image against its data.
bool levelsFit(const Image& image, const PixelFormat& row, u32 faces, bool compressed) {
    const u64 dataSize = image.dataSize();
    const bool hasData = image.data() != nullptr;
    // Tested ahead of the loops, which ask for a record of each face up to faces.
    if (image.mipCount() > 0 && image.faceCount() < faces) {
        return refuse(image, "the image has too few faces");
    }
    for (u32 face = 0; face < faces; ++face) {
        for (u32 level = 0; level < image.mipCount(); ++level) {
            const MipRecord* mip = image.getMip(face, level);
            // The create functions dereference these records without a test of their own and rely
            // on this one.
            if (mip == nullptr) {
                return refuse(image, "a mip level has no record");
            }
            // Without data GL only allocates storage, so there are no bytes to compare, but the
            // records must still exist for their dimensions.
            if (!hasData) {
                continue;
            }
            // A compressed record may carry its own size; 0 means that it is worked out from the
            // dimensions. The create functions make the same choice when they send the level.
            u64 size = compressed ? (mip->size != 0 ? mip->size : imageByteSize64(mip->width, mip->height, image.format()))
                                  : uncompressedLevelSize(mip->width, mip->height, image.format(), row);
            if (!fits(mip->offset, size, dataSize)) {
                return refuse(image, "a mip level reaches past the image data");
            }
        }
    }
    return true;
}

// Null stays null instead of becoming a bare offset, which GL would take for an address to read
// from.
const u8* levelData(const Image& image, const MipRecord& mip) {
    return image.data() != nullptr ? image.data() + mip.offset : nullptr;
}

// The six face targets are consecutive GL constants, so index 0 is +X and 5 is -Z. The index
// counts from 0, unlike the face numbers of the public upload methods.
GLenum cubeFaceTarget(u32 index) { return GL_TEXTURE_CUBE_MAP_POSITIVE_X + index; }

// Sets parameters on whatever texture is bound to target on the active unit. The caller says which
// optional parameters the target takes.
void applySampler(GLenum target, SamplerState sampler, u32 mipCount, bool wrapR, bool anisotropy) {
    GLint minFilter;
    // With a single level a mipmap filter would leave the texture incomplete in GL, so the plain
    // filters are used. A count of 0 goes on to the mipmap filters: Texture2D::create lets GL
    // generate the chain for an uncompressed image without mip records.
    if (mipCount == 1) {
        minFilter = sampler.minLinear() ? GL_LINEAR : GL_NEAREST;
    } else if (sampler.mipLinear()) {
        minFilter = sampler.minLinear() ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_LINEAR;
    } else {
        minFilter = sampler.minLinear() ? GL_LINEAR_MIPMAP_NEAREST : GL_NEAREST_MIPMAP_NEAREST;
    }
    g_gl.glTexParameteri(target, GL_TEXTURE_MIN_FILTER, minFilter);
    // Magnification reads level 0 alone, so it has no mipmap variants.
    g_gl.glTexParameteri(target, GL_TEXTURE_MAG_FILTER, sampler.magLinear() ? GL_LINEAR : GL_NEAREST);
    g_gl.glTexParameteri(target, GL_TEXTURE_WRAP_S, static_cast<GLint>(samplerWrapToGl(sampler.wrapS())));
    g_gl.glTexParameteri(target, GL_TEXTURE_WRAP_T, static_cast<GLint>(samplerWrapToGl(sampler.wrapT())));
    if (wrapR) {
        g_gl.glTexParameteri(target, GL_TEXTURE_WRAP_R, static_cast<GLint>(samplerWrapToGl(sampler.wrapR())));
    }
    if (anisotropy) {
        g_gl.glTexParameterf(target, GL_TEXTURE_MAX_ANISOTROPY_EXT, sampler.anisotropy());
    }
}

} // namespace

// A 2-D texture has no third coordinate, so wrap R is left out.
void applySampler2DState(SamplerState sampler, u32 mipCount) {
    applySampler(GL_TEXTURE_2D, sampler, mipCount, false, false);
}

// Despite its name this sets the 2-D array target, the one that Texture3D binds.
void applySampler3DState(SamplerState sampler, u32 mipCount) {
    applySampler(GL_TEXTURE_2D_ARRAY, sampler, mipCount, true, true);
}

void applySamplerCubeState(SamplerState sampler, u32 mipCount) {
    applySampler(GL_TEXTURE_CUBE_MAP, sampler, mipCount, false, true);
}

// The last row counts without padding because GL does not read past its pixels: 3 x 2 pixels of 3
// bytes at alignment 4 have rows of 9 bytes and a stride of 12, so 12 + 9 = 21 bytes.
u64 glPixelReadSize(u32 width, u32 height, u32 format, u32 type, u32 alignment) {
    // An empty picture reads nothing; leaving early also keeps height - 1 below from wrapping at
    // height 0.
    if (width == 0 || height == 0) {
        return 0;
    }
    // Alignment is a divisor below, so 0 is treated as 1.
    if (alignment == 0) {
        alignment = 1;
    }
    const u64 row = static_cast<u64>(width) * glPixelBytes(format, type); // below 2^37
    // Rounds the row up to the next multiple of the alignment; an exact multiple stays as it is.
    const u64 stride = (row + alignment - 1) / alignment * alignment;
    const u64 padded = mulSaturated(static_cast<u64>(height) - 1, stride);
    // The sum saturates like the product, tested before it is formed.
    return padded > ~u64(0) - row ? ~u64(0) : padded + row;
}

// Default for the kinds that do not override it; cube and layered textures have their own methods,
// which also take a face or a layer.
bool TextureGL::upload(const void*, u32, u32) { return false; }

bool TextureGL::uploadRegion(const void*, u32, u32, u32, u32, u32, u32) { return false; }

// 2-D

Texture2D* Texture2D::create(RenderDevice* device, const Image& image, const PixelFormat& row) {
    const bool compressed = isCompressedInternalFormat(row.internalFormat);
    // An image without mip records and with fewer than two layers is one picture that starts at
    // the beginning of its data; any other goes through its mip records.
    const bool singleLevel = image.mipCount() == 0 && image.layerCount() < 2;
    const u8* data = image.data();
    u64 singleSize = 0;
    if (singleLevel) {
        singleSize = compressed ? imageByteSize64(image.width(), image.height(), image.format())
                                : uncompressedLevelSize(image.width(), image.height(), image.format(), row);
        // Null data passes at whatever size, since GL then only allocates the picture.
        if (data != nullptr && singleSize > image.dataSize()) {
            refuse(image, "the image data is shorter than its picture");
            return nullptr;
        }
    } else if (!levelsFit(image, row, 1, compressed)) {
        // One face suffices here: the upload below reads the records of face 0 only.
        return nullptr;
    }

    // Nothing has been allocated up to here, so the refusals above have nothing to undo.
    Texture2D* texture = new Texture2D(device, image.format(), image.width(), image.height());
    texture->m_mipCount = image.mipCount();
    texture->m_layerCount = image.layerCount();
    texture->m_byteSize = image.dataSize();
    GLuint name = 0;
    g_gl.glGenTextures(1, &name);
    texture->m_name = name;
    // Sampler parameters and image uploads act on the bound texture, so the bind comes before
    // both.
    device->bindTexture2D(0, texture);
    device->applySampler2D(texture, texture->m_sampler, texture->m_mipCount);
    {
        // The inner scope puts the alignment back before the texture is unbound.
        UnpackAlignmentOne alignment;
        const GLsizei w = static_cast<GLsizei>(image.width());
        const GLsizei h = static_cast<GLsizei>(image.height());
        if (singleLevel) {
            if (compressed) {
                // Compressed data cannot be mipmapped by GL: one level.
                g_gl.glCompressedTexImage2D(GL_TEXTURE_2D, 0, row.internalFormat, w, h, 0,
                                            static_cast<GLsizei>(singleSize), data);
            } else {
                g_gl.glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(row.internalFormat), w, h, 0,
                                  row.format, row.type, data);
                // Fills the smaller levels from level 0 just sent. m_mipCount stays 0 here, so it
                // tells how many levels the image had, not how many GL holds.
                g_gl.glGenerateMipmap(GL_TEXTURE_2D);
            }
        } else {
            for (u32 level = 0; level < image.mipCount(); ++level) {
                // levelsFit has shown that each of these records exists, so the pointer is not
                // tested again.
                const MipRecord& mip = *image.getMip(0, level);
                const GLsizei mw = static_cast<GLsizei>(mip.width);
                const GLsizei mh = static_cast<GLsizei>(mip.height);
                if (compressed) {
                    // The same fallback as in levelsFit: a record size of 0 is replaced by one
                    // computed from the level's dimensions.
                    u32 size = mip.size != 0 ? mip.size : imageByteSize(mip.width, mip.height, image.format());
                    g_gl.glCompressedTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(level), row.internalFormat,
                                                mw, mh, 0, static_cast<GLsizei>(size), levelData(image, mip));
                } else {
                    g_gl.glTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(level),
                                      static_cast<GLint>(row.internalFormat), mw, mh, 0, row.format, row.type,
                                      levelData(image, mip));
                }
            }
        }
    }
    device->bindTexture2D(0, nullptr);
    // A compressed image that reports no data size gets the computed size of its base picture, so
    // that getByteSize does not report 0 for it.
    if (compressed && texture->m_byteSize == 0) {
        texture->m_byteSize = imageByteSize(image.width(), image.height(), image.format());
    }
    return texture;
}

// Clearing the name makes a second call do nothing, which matters because the destructor calls
// this again after an explicit release.
void Texture2D::release() {
    if (m_name != 0) {
        GLuint name = m_name;
        g_gl.glDeleteTextures(1, &name);
        m_name = 0;
    }
}

void Texture2D::generateMipmaps() {
    // A texture made with exactly one level has the plain filters, which never read smaller
    // levels.
    if (m_mipCount == 1) {
        return;
    }
    m_device->bindTexture2D(0, this);
    g_gl.glGenerateMipmap(GL_TEXTURE_2D);
    // Ends with a null binding, so a caller that had its own 2-D texture bound there must bind it
    // again.
    m_device->bindTexture2D(0, nullptr);
}

// Specifies the whole level anew instead of writing into it. The dimensions come from the base
// size: for 256 x 64, level 3 is 32 x 8 and level 7 is 2 x 1. The stored mip count and byte size
// do not change.
bool Texture2D::upload(const void* data, u32 size, u32 level) {
    const PixelFormat* row = getPixelFormat(m_format);
    if (row == nullptr) {
        return false;
    }
    const u32 w = mipSize(m_width, level);
    const u32 h = mipSize(m_height, level);
    const bool compressed = isCompressedInternalFormat(row->internalFormat);
    const u64 need = compressed ? imageByteSize64(w, h, m_format) : uncompressedLevelSize(w, h, m_format, *row);
    // Data longer than needed is accepted and the surplus ignored; null data skips the test.
    if (data != nullptr && need > size) {
        logError("Texture2D: level %u needs %llu bytes, %u given\n", level,
                 static_cast<unsigned long long>(need), size);
        return false;
    }
    m_device->bindTexture2D(0, this);
    {
        UnpackAlignmentOne alignment;
        if (compressed) {
            // Passes need, not size, because GL demands the exact byte count of a compressed
            // level.
            g_gl.glCompressedTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(level), row->internalFormat,
                                        static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0,
                                        static_cast<GLsizei>(need), data);
        } else {
            g_gl.glTexImage2D(GL_TEXTURE_2D, static_cast<GLint>(level), static_cast<GLint>(row->internalFormat),
                              static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0, row->format, row->type, data);
        }
    }
    m_device->bindTexture2D(0, nullptr);
    return true;
}

namespace {

// One region of one level of a 2-D target (a 2-D texture or one cube face),
// bound by the caller. Uncompressed data must cover the region; compressed
// data is read for exactly size bytes.
bool subImage(GLenum target, u32 format, const PixelFormat& row, const void* data, u32 size, u32 level,
              u32 x, u32 y, u32 width, u32 height, const char* what) {
    const bool compressed = isCompressedInternalFormat(row.internalFormat);
    // Only uncompressed data is measured here, because glTexSubImage2D is told no length and would
    // read on past a short block. The compressed call below passes the length along.
    if (!compressed && data != nullptr) {
        const u64 need = uncompressedLevelSize(width, height, format, row);
        if (need > size) {
            logError("%s: a %u x %u region needs %llu bytes, %u given\n", what, width, height,
                     static_cast<unsigned long long>(need), size);
            return false;
        }
    }
    // Stays in force until the function returns, so it covers whichever upload is made.
    UnpackAlignmentOne alignment;
    if (compressed) {
        g_gl.glCompressedTexSubImage2D(target, static_cast<GLint>(level), static_cast<GLint>(x),
                                       static_cast<GLint>(y), static_cast<GLsizei>(width),
                                       static_cast<GLsizei>(height), row.internalFormat,
                                       static_cast<GLsizei>(size), data);
    } else {
        g_gl.glTexSubImage2D(target, static_cast<GLint>(level), static_cast<GLint>(x), static_cast<GLint>(y),
                             static_cast<GLsizei>(width), static_cast<GLsizei>(height), row.format, row.type,
                             data);
    }
    // True says that the call was made, not that GL took it: a rectangle outside the level raises
    // a GL error, which is not queried here.
    return true;
}

} // namespace

// Looks up the format row before binding, so an unsupported format leaves the bindings untouched;
// the size check happens in subImage, and the null binding follows whether it succeeds or not.
bool Texture2D::uploadRegion(const void* data, u32 size, u32 level, u32 x, u32 y, u32 width,
                             u32 height) {
    const PixelFormat* row = getPixelFormat(m_format);
    if (row == nullptr) {
        return false;
    }
    m_device->bindTexture2D(0, this);
    bool ok = subImage(GL_TEXTURE_2D, m_format, *row, data, size, level, x, y, width, height, "Texture2D");
    m_device->bindTexture2D(0, nullptr);
    return ok;
}

// An equal word costs no GL calls. The new word is stored after the device call, so until that
// returns samplerState still gives the old one.
void Texture2D::setSamplerState(SamplerState word) {
    if (word != m_sampler) {
        m_device->applySampler2D(this, word, m_mipCount);
        m_sampler = word;
    }
}

// Cube

TextureCube* TextureCube::create(RenderDevice* device, const Image& image, const PixelFormat& row) {
    const bool compressed = isCompressedInternalFormat(row.internalFormat);
    // Needs the records of all six faces; a single missing or overlong level refuses the whole
    // cube before a GL name is made.
    if (!levelsFit(image, row, 6, compressed)) {
        return nullptr;
    }
    TextureCube* texture = new TextureCube(device, image.format(), image.width(), image.height());
    texture->m_mipCount = image.mipCount();
    texture->m_layerCount = image.layerCount();
    texture->m_byteSize = image.dataSize();
    GLuint name = 0;
    g_gl.glGenTextures(1, &name);
    texture->m_name = name;
    device->bindTextureCube(0, texture);
    device->applySamplerCube(texture, texture->m_sampler, texture->m_mipCount);
    {
        UnpackAlignmentOne alignment;
        // The image's face index and the GL target advance together, so the image must hold its
        // faces in GL's order from +X to -Z.
        for (u32 face = 0; face < 6; ++face) {
            for (u32 level = 0; level < image.mipCount(); ++level) {
                const MipRecord& mip = *image.getMip(face, level);
                const GLsizei mw = static_cast<GLsizei>(mip.width);
                const GLsizei mh = static_cast<GLsizei>(mip.height);
                if (compressed) {
                    u32 size = mip.size != 0 ? mip.size : imageByteSize(mip.width, mip.height, image.format());
                    g_gl.glCompressedTexImage2D(cubeFaceTarget(face), static_cast<GLint>(level),
                                                row.internalFormat, mw, mh, 0, static_cast<GLsizei>(size),
                                                levelData(image, mip));
                } else {
                    g_gl.glTexImage2D(cubeFaceTarget(face), static_cast<GLint>(level),
                                      static_cast<GLint>(row.internalFormat), mw, mh, 0, row.format, row.type,
                                      levelData(image, mip));
                }
            }
        }
    }
    device->bindTextureCube(0, nullptr);
    return texture;
}

// Safe to repeat in the same way as Texture2D::release, as the name is zeroed after the delete.
void TextureCube::release() {
    if (m_name != 0) {
        GLuint name = m_name;
        g_gl.glDeleteTextures(1, &name);
        m_name = 0;
    }
}

// Takes the level's width and height from the caller instead of deriving them from the base size,
// so they must match the level for the cube to stay complete.
bool TextureCube::uploadFace(const void* data, u32 size, u32 level, u32 width, u32 height, u32 face) {
    const PixelFormat* row = getPixelFormat(m_format);
    // Faces count from 1 here; refusing 0 also keeps the unsigned face - 1 below from wrapping.
    if (row == nullptr || face < 1 || face > 6) {
        return false;
    }
    const u64 need = uncompressedLevelSize(width, height, m_format, *row);
    if (data != nullptr && need > size) {
        logError("TextureCube: face %u needs %llu bytes, %u given\n", face, static_cast<unsigned long long>(need),
                 size);
        return false;
    }
    m_device->bindTextureCube(0, this);
    {
        UnpackAlignmentOne alignment;
        // Face 1 becomes index 0, the +X target, and face 6 becomes index 5, the -Z target.
        g_gl.glTexImage2D(cubeFaceTarget(face - 1), static_cast<GLint>(level), static_cast<GLint>(row->internalFormat),
                          static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, row->format, row->type, data);
    }
    m_device->bindTextureCube(0, nullptr);
    return true;
}

// Writes a rectangle into a level that already has storage; uploadFace or create must have
// specified that level before.
bool TextureCube::uploadFaceRegion(const void* data, u32 size, u32 level, u32 x, u32 y, u32 width,
                                   u32 height, u32 face) {
    const PixelFormat* row = getPixelFormat(m_format);
    if (row == nullptr || face < 1 || face > 6) {
        return false;
    }
    m_device->bindTextureCube(0, this);
    bool ok = subImage(cubeFaceTarget(face - 1), m_format, *row, data, size, level, x, y, width, height,
                       "TextureCube");
    m_device->bindTextureCube(0, nullptr);
    return ok;
}

// Works as in Texture2D: the word goes to GL only when it changes, and the texture must be bound
// on the active unit.
void TextureCube::setSamplerState(SamplerState word) {
    if (word != m_sampler) {
        m_device->applySamplerCube(this, word, m_mipCount);
        m_sampler = word;
    }
}

// Layered

Texture3D* Texture3D::create(RenderDevice* device, const Image& image, const PixelFormat& row) {
    // Both entries of the table may be null where GL lacks array textures. create itself calls
    // only the first, but uploadLayer depends on the second.
    if (g_gl.glTexImage3D == nullptr || g_gl.glTexSubImage3D == nullptr) {
        refuse(image, "layered textures need glTexImage3D and glTexSubImage3D");
        return nullptr;
    }
    const u64 slice = uncompressedLevelSize(image.width(), image.height(), image.format(), row);
    // The layers lie one after another, so the data must hold depth slices: three layers of 4 x 4
    // pixels of 4 bytes need 3 x 64 = 192 bytes. An overflowing product saturates and is refused
    // when there is data.
    if (image.data() != nullptr && mulSaturated(slice, image.depth()) > image.dataSize()) {
        refuse(image, "the image data is shorter than its layers");
        return nullptr;
    }
    Texture3D* texture = new Texture3D(device, image.format(), image.width(), image.height());
    texture->m_depth = image.depth();
    texture->m_mipCount = image.mipCount();
    texture->m_layerCount = image.layerCount();
    texture->m_byteSize = image.dataSize();
    GLuint name = 0;
    g_gl.glGenTextures(1, &name);
    texture->m_name = name;
    // This target is bound directly through GL, not through the device as the 2-D and cube targets
    // are.
    g_gl.glBindTexture(GL_TEXTURE_2D_ARRAY, name);
    {
        UnpackAlignmentOne alignment;
        // Sends level 0 of all layers in one call, with the image's depth as the layer count.
        g_gl.glTexImage3D(GL_TEXTURE_2D_ARRAY, 0, static_cast<GLint>(row.internalFormat),
                          static_cast<GLsizei>(image.width()), static_cast<GLsizei>(image.height()),
                          static_cast<GLsizei>(image.depth()), 0, row.format, row.type, image.data());
    }
    g_gl.glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    return texture;
}

void Texture3D::release() {
    if (m_name != 0) {
        GLuint name = m_name;
        g_gl.glDeleteTextures(1, &name);
        m_name = 0;
    }
}

// Replaces one slice of one level. Width and height shrink with the level, but the layer index
// does not, because an array texture keeps its layer count on every level. The layer's range is
// left to GL.
bool Texture3D::uploadLayer(const void* data, u32 size, u32 level, u32 layer) {
    const PixelFormat* row = getPixelFormat(m_format);
    if (row == nullptr || g_gl.glTexSubImage3D == nullptr) {
        return false;
    }
    const u32 w = mipSize(m_width, level);
    const u32 h = mipSize(m_height, level);
    const u64 need = uncompressedLevelSize(w, h, m_format, *row);
    if (data != nullptr && need > size) {
        logError("Texture3D: a layer of level %u needs %llu bytes, %u given\n", level,
                 static_cast<unsigned long long>(need), size);
        return false;
    }
    g_gl.glBindTexture(GL_TEXTURE_2D_ARRAY, m_name);
    {
        UnpackAlignmentOne alignment;
        // Offsets 0, 0 and a depth of 1 select the full area of just this layer.
        g_gl.glTexSubImage3D(GL_TEXTURE_2D_ARRAY, static_cast<GLint>(level), 0, 0, static_cast<GLint>(layer),
                             static_cast<GLsizei>(w), static_cast<GLsizei>(h), 1, row->format, row->type, data);
    }
    g_gl.glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    return true;
}

// Renderbuffer

Renderbuffer* Renderbuffer::create(RenderDevice* device, const Image& description, u32 internalFormat) {
    // The image only describes the storage: its dimensions and counts are read, its pixels are
    // not.
    Renderbuffer* buffer = new Renderbuffer(device, description.format(), description.width(), description.height());
    buffer->m_mipCount = description.mipCount();
    buffer->m_layerCount = description.layerCount(); // the sample count, for render targets
    buffer->m_byteSize = description.dataSize();
    buffer->m_internalFormat = internalFormat;
    GLuint name = 0;
    g_gl.glGenRenderbuffers(1, &name);
    buffer->m_name = name;
    g_gl.glBindRenderbuffer(GL_RENDERBUFFER, name);
    // A layer count above 1 asks for multisampled storage where ES 3 has it.
    GLint maxSamples = 0;
    // maxSamples stays 0 unless the context is ES 3 and has the entry point, and 0 leads to plain
    // storage below.
    if (description.layerCount() > 1 && device != nullptr && device->glMajor() >= 3 &&
        g_gl.glRenderbufferStorageMultisample != nullptr) {
        g_gl.glGetIntegerv(GL_MAX_SAMPLES, &maxSamples);
    }
    if (maxSamples > 1) {
        // Asks for the smaller of the wanted count and GL's limit: 8 wanted with a limit of 4
        // gives 4. m_layerCount keeps the 8 that was asked for.
        const GLsizei samples =
            description.layerCount() < static_cast<u32>(maxSamples) ? static_cast<GLsizei>(description.layerCount())
                                                                    : maxSamples;
        g_gl.glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, internalFormat,
                                              static_cast<GLsizei>(description.width()),
                                              static_cast<GLsizei>(description.height()));
    } else {
        g_gl.glRenderbufferStorage(GL_RENDERBUFFER, internalFormat, static_cast<GLsizei>(description.width()),
                                   static_cast<GLsizei>(description.height()));
    }
    // The renderbuffer is still bound on return, whereas the textures' create functions end with a
    // null binding.
    return buffer;
}

// Renderbuffer names are separate from texture names in GL, so this needs its own delete call.
void Renderbuffer::release() {
    if (m_name != 0) {
        GLuint name = m_name;
        g_gl.glDeleteRenderbuffers(1, &name);
        m_name = 0;
    }
}

} // namespace kelvo
