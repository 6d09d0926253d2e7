#pragma once
// Off-screen framebuffers described by up to six attachments (colour 0 to 3,
// depth, depth-stencil) and built lazily at the first bind from two
// process-wide pools of textures and renderbuffers, so that targets rebuilt
// on every resize or view change reuse GPU memory.
//
// Render thread only; the pools are not locked.

#include "engine/core/typerecord.h"
#include "engine/core/types.h"
#include "engine/filesystem/live_key_map.h"

namespace kelvo {

class RenderDevice;
class TextureGL;
struct RenderRect;

// Kinds of an attachment.
enum AttachmentKind : u32 {
    AK_WRAPPED = 0,
    AK_TEXTURE_2D = 1,
    AK_TEXTURE_CUBE = 2,
    AK_RENDERBUFFER = 3,
};

constexpr i32 kAttachmentCount = 6;
constexpr i32 kDepthAttachment = 4;
constexpr i32 kDepthStencilAttachment = 5;

struct RenderAttachment {
    i32 format = -1;
    u32 kind = AK_TEXTURE_2D;
    u32 face = 0;
    u8 pooled = 0;
    TextureGL* texture = nullptr;
    TextureGL* multisampleBuffer = nullptr;
    u32 level = 0;
    u32 mipCount = 1;
    u32 samples = 1;
    u8 enabled = 0;
    u32 glName = 0;
    u32 multisampleName = 0;
    u32 glFormat = 0;
    u32 glInternalFormat = 0;
    u32 glType = 0;
};

// Free and in-use objects keyed by their address.
class AttachmentPool {
public:
    struct Entry {
        u32 descriptionKey = 0;
        u32 imageType = 0;
        TextureGL* object = nullptr;
    };

    // Moves the first free entry of the description to in-use; null when none.
    TextureGL* take(u32 descriptionKey);
    void addInUse(TextureGL* object, u32 descriptionKey, u32 imageType);
    // Moves an in-use object to the free map; false when it is not in use.
    bool giveBack(TextureGL* object);
    // Destroys the free objects (and the in-use ones with all set).
    void destroyObjects(RenderDevice* device, bool all);

    u32 freeCount() const { return m_free.count(); }
    u32 inUseCount() const { return m_inUse.count(); }
    bool isFree(const TextureGL* object) const;
    bool isInUse(const TextureGL* object) const;

    // CRC-32 of {width, height, format, image type, mip count, layer count}.
    static u32 descriptionKey(u32 width, u32 height, u32 format, u32 imageType, u32 mipCount, u32 layerCount);

private:
    static void destroy(RenderDevice* device, const Entry& entry);

    LiveKeyMap<Entry> m_free;
    LiveKeyMap<Entry> m_inUse;
};

AttachmentPool& attachmentPool();
AttachmentPool& multisamplePool();

class RenderTarget {
public:
    static const TypeRecord* typeRecord();
    virtual const TypeRecord* getType() const { return typeRecord(); }

    RenderTarget(RenderDevice* device, u32 width, u32 height, bool multisample, u32 samples);
    virtual ~RenderTarget();

    virtual u32 getWidth() const { return m_width; }
    virtual u32 getHeight() const { return m_height; }
    virtual u32 getAttachmentMask() const { return m_attachmentMask; }
    // Indices outside 0 to 5 change nothing and answer false (null, -1).
    virtual bool attach(i32 index, u32 format, u32 kind, u32 mipCount);
    virtual bool attachTexture(i32 index, TextureGL* texture);
    virtual bool detach(i32 index);
    virtual bool isValid() const { return true; }
    virtual TextureGL* getTexture(i32 index) const;
    virtual TextureGL* getRenderbuffer(i32 index) const;
    virtual u32* getReserved() { return m_reserved; }
    virtual bool setFace(i32 index, u32 face);
    // False when an enabled attachment wraps a texture the target did not pool.
    virtual bool resize(u32 width, u32 height, u32 samples);
    virtual void bind();
    virtual void bindResolve();
    virtual void discard(bool keep);
    virtual bool isBound() const;
    virtual bool isDefault() const { return m_framebuffer == 0; }
    // Deletes the framebuffers and gives the pooled objects back.
    virtual void release();
    virtual void setViewport(const RenderRect& rect, bool force);
    // A multisampled target first resolves colour 0 into its texture.
    virtual void generateMipmaps();
    virtual i32 getFace(i32 index) const;
    virtual bool setMipLevel(u32 level);
    virtual u32 getMipLevel() const;
    virtual i32 getFormat(i32 index) const;
    virtual i32 getKind(i32 index) const;
    // False on any failure, with both framebuffers deleted, the pooled
    // objects given back and framebuffer 0 bound.
    virtual bool build();

    const RenderAttachment& attachment(i32 index) const { return m_attachments[index]; }
    u32 framebuffer() const { return m_framebuffer; }
    u32 resolveFramebuffer() const { return m_resolveFramebuffer; }
    u32 sampleCount() const { return m_samples; }
    bool isMultisampled() const { return m_multisample != 0; }
    u32 builtWidth() const { return m_builtWidth; }
    u32 builtHeight() const { return m_builtHeight; }

    RenderTarget(const RenderTarget&) = delete;
    RenderTarget& operator=(const RenderTarget&) = delete;

private:
    static bool validIndex(i32 index) { return index >= 0 && index < kAttachmentCount; }
    void setMaskBits(i32 index);
    // Gives the index's pooled objects back and forgets them.
    void givePooledBack(RenderAttachment& a);
    void attachToFramebuffer(i32 index, const RenderAttachment& a);
    void deleteFramebuffers();
    bool fail();

    RenderAttachment m_attachments[kAttachmentCount];
    u32 m_framebuffer = 0;
    u8 m_multisample = 0;
    u32 m_samples = 1;
    u32 m_resolveFramebuffer = 0;
    u32 m_width = 0;
    u32 m_height = 0;
    u32 m_attachmentMask = 0;
    u32 m_builtWidth = 0;
    u32 m_builtHeight = 0;
    i32 m_reservedValue = -1;
    RenderDevice* m_device = nullptr;
    u32 m_lastFaceIndex = 6;
    u32 m_reserved[16] = {};
};

} // namespace kelvo
