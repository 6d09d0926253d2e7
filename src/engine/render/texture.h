#pragma once
// GPU textures made from images: 2-D, cube and layered textures and
// renderbuffers, all of the common TextureGL shape. The device creates and
// destroys them (RenderDevice::createTexture, destroyTexture); their owners
// hold them in between.
//
// Every upload checks the bytes GL will read against the size of the data it
// is given; null data is allowed (GL then reads nothing).

#include "engine/core/types.h"
#include "engine/render/pixel_format.h"

namespace kelvo {

class Image;
class RenderDevice;

// Texture types, as the Image types.
enum TextureType : u32 {
    TEXTURE_2D = 1,
    TEXTURE_CUBE = 3,
    TEXTURE_RENDERBUFFER = 4,
    TEXTURE_NATIVE = 5,
    TEXTURE_LAYERED = 6,
};

class TextureGL {
public:
    virtual ~TextureGL() = default;
    // Deletes the GL object; harmless when repeated.
    virtual void release() = 0;
    virtual u32 getFormat() const { return m_format; }
    virtual u32 getWidth() const { return m_width; }
    virtual u32 getHeight() const { return m_height; }
    virtual u32 getDepth() const { return 0; }
    virtual u32 getByteSize() const { return m_byteSize; }
    virtual u32 getMipCount() const { return m_mipCount; }
    virtual u32 getLayerCount() const { return m_layerCount; }
    virtual void generateMipmaps() {}
    virtual u32 getType() const = 0;
    // One whole level of a 2-D texture from size bytes; false (nothing sent)
    // when the data is shorter than what GL reads. Other kinds: false.
    virtual bool upload(const void* data, u32 size, u32 level);
    // A rectangle of one level of a 2-D texture; false as above.
    virtual bool uploadRegion(const void* data, u32 size, u32 level, u32 x, u32 y, u32 width,
                              u32 height);

    // The GL texture (or renderbuffer) name; 0 once released.
    u32 name() const { return m_name; }
    RenderDevice* device() const { return m_device; }

    TextureGL(const TextureGL&) = delete;
    TextureGL& operator=(const TextureGL&) = delete;

protected:
    TextureGL(RenderDevice* device, u32 format, u32 width, u32 height)
        : m_format(format), m_width(width), m_height(height), m_device(device) {}

    u32 m_name = 0;
    u32 m_format;
    u32 m_width;
    u32 m_height;
    u32 m_mipCount = 0;
    u32 m_layerCount = 0;
    u32 m_byteSize = 0;
    RenderDevice* m_device;
};

class Texture2D : public TextureGL {
public:
    ~Texture2D() override { release(); }
    // Null (logged) when the image's levels do not fit its data.
    static Texture2D* create(RenderDevice* device, const Image& image, const PixelFormat& row);

    void release() override;
    void generateMipmaps() override;
    u32 getType() const override { return TEXTURE_2D; }
    bool upload(const void* data, u32 size, u32 level) override;
    bool uploadRegion(const void* data, u32 size, u32 level, u32 x, u32 y, u32 width,
                      u32 height) override;

    // Applies word when it differs from the stored one; the texture must be
    // bound on the active unit.
    void setSamplerState(SamplerState word);
    SamplerState samplerState() const { return m_sampler; }

private:
    using TextureGL::TextureGL;
    SamplerState m_sampler;
};

class TextureCube : public TextureGL {
public:
    ~TextureCube() override { release(); }
    static TextureCube* create(RenderDevice* device, const Image& image, const PixelFormat& row);

    void release() override;
    u32 getType() const override { return TEXTURE_CUBE; }
    // Faces are numbered 1 (+X) to 6 (-Z); false for another face, an
    // unsupported format or short data.
    bool uploadFace(const void* data, u32 size, u32 level, u32 width, u32 height, u32 face);
    bool uploadFaceRegion(const void* data, u32 size, u32 level, u32 x, u32 y, u32 width,
                          u32 height, u32 face);

    void setSamplerState(SamplerState word);
    SamplerState samplerState() const { return m_sampler; }

private:
    using TextureGL::TextureGL;
    SamplerState m_sampler;
};

// A layered (2-D array) texture, one layer per depth slice.
class Texture3D : public TextureGL {
public:
    ~Texture3D() override { release(); }
    static Texture3D* create(RenderDevice* device, const Image& image, const PixelFormat& row);

    void release() override;
    u32 getDepth() const override { return m_depth; }
    u32 getType() const override { return TEXTURE_LAYERED; }
    // One layer of one level (max(1, size >> level) on each side).
    bool uploadLayer(const void* data, u32 size, u32 level, u32 layer);

private:
    using TextureGL::TextureGL;
    u32 m_depth = 0;
};

class Renderbuffer : public TextureGL {
public:
    ~Renderbuffer() override { release(); }
    // Storage of the given internal format; the name is a GL renderbuffer.
    static Renderbuffer* create(RenderDevice* device, const Image& description, u32 internalFormat);

    void release() override;
    u32 getType() const override { return TEXTURE_RENDERBUFFER; }
    u32 internalFormat() const { return m_internalFormat; }

private:
    using TextureGL::TextureGL;
    u32 m_internalFormat = 0;
};

// The sampler word as texture parameters of the texture bound to GL_TEXTURE_2D,
// GL_TEXTURE_2D_ARRAY (also wrap R) or GL_TEXTURE_CUBE_MAP on the active unit;
// only the layered and cube forms send the anisotropy.
void applySampler2DState(SamplerState sampler, u32 mipCount);
void applySampler3DState(SamplerState sampler, u32 mipCount);
void applySamplerCubeState(SamplerState sampler, u32 mipCount);

// Bytes GL reads for a width x height picture of (format, type) at the given
// unpack alignment: (height - 1) padded rows plus one unpadded row.
u64 glPixelReadSize(u32 width, u32 height, u32 format, u32 type, u32 alignment);

} // namespace kelvo
