#pragma once
// Native external textures: GPU textures whose pixels the CPU writes into a
// buffer of a platform texture stream and which shaders sample as
// GL_TEXTURE_EXTERNAL_OES (samplerExternalOES). Two layouts: RGBA8, and
// planar YUV 4:2:0 (PF_YV12 and PF_YUV420 alike, see yuv420_layout.h).
//
// Every copy into a stream buffer is clipped both to the source frame and to
// the geometry the stream's lock returned (width, height, stride), so a
// stream whose buffer is smaller or larger than the texture is never written
// past and never read past.
//
// Threads: created and written with a GL context current (the render thread
// or a worker with a shared context); no lock of its own.

#include "engine/render/texture.h"

#include <EGL/egl.h>

namespace kelvo {

class SurfaceFactory;
class TextureStreamSource;

class NativeTexture : public TextureGL {
public:
    // Releases (unlocking first when locked).
    ~NativeTexture() override { release(); }

    // Unlocks when locked, deletes the GL texture, then the stream.
    void release() override;
    u32 getType() const override { return TEXTURE_NATIVE; }
    // The slot table maps the generic upload to lock and the region upload
    // to unlock; both answer true.
    bool upload(const void* data, u32 size, u32 level) override;
    bool uploadRegion(const void* data, u32 size, u32 level, u32 x, u32 y, u32 width, u32 height) override;

    // Locks the stream's buffer for writeRegion; nothing when locked, and
    // stays unlocked when the stream gives no buffer.
    virtual void lock();
    // Hands the buffer back (posting it); nothing when not locked.
    virtual void unlock();
    // A whole w x h frame of the texture's format, locking and unlocking the
    // stream itself; nothing for null data or a negative size. The level is
    // not used.
    virtual void write(const u8* data, u32 level, i32 w, i32 h);
    // A w x h YUV frame into the locked buffer at (x, y); nothing for null
    // data, an RGBA texture, no lock, or an empty or negative side. The
    // level is not used.
    virtual void writeRegion(const u8* data, u32 level, i32 x, i32 y, i32 w, i32 h);

    bool isLocked() const { return m_locked != 0; }
    // The locked buffer and the geometry its lock returned (zeros unlocked).
    u8* lockedBuffer() const { return m_buffer; }
    u32 lockWidth() const { return m_lockWidth; }
    u32 lockHeight() const { return m_lockHeight; }
    u32 lockStride() const { return m_lockStride; }
    u32 lockFormat() const { return m_lockFormat; }
    TextureStreamSource* stream() const { return m_stream; }
    EGLDisplay display() const { return m_display; }

    // Null, with no GL object, for formats other than PF_RGBA8, PF_YV12 and
    // PF_YUV420. Null (logged, the GL texture deleted again) without a
    // factory or when it makes no stream. RGBA pixels of the image are copied
    // in; YUV pixels are not, and that texture stays bound to
    // GL_TEXTURE_EXTERNAL_OES on the active unit.
    static NativeTexture* create(RenderDevice* device, const Image& image, SurfaceFactory* factory);

private:
    using TextureGL::TextureGL;
    void copyRgba(u8* buffer, u32 lockWidth, u32 lockHeight, u32 stride, const u8* data, u32 w, u32 h);
    void copyYuv(u8* buffer, u32 lockWidth, u32 lockHeight, u32 stride, const u8* data, u32 w, u32 h);

    TextureStreamSource* m_stream = nullptr; // owned
    EGLDisplay m_display = EGL_NO_DISPLAY;   // of the device's window surface
    u8 m_locked = 0;
    u8* m_buffer = nullptr;
    u32 m_lockWidth = 0;
    u32 m_lockHeight = 0;
    u32 m_lockStride = 0; // pixels of the stream's layout
    u32 m_lockFormat = 0;
};

// The device's creation of a type-5 image: NativeTexture::create with the
// engine's surface factory (null without an engine).
NativeTexture* createNativeTexture(RenderDevice* device, const Image& image);

} // namespace kelvo
