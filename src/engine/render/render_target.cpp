/*
 * Turns attachment descriptions into OpenGL ES framebuffers on demand and recycles the textures
 * and renderbuffers behind them. Changing an attachment or the size goes through release, which
 * drops the framebuffers; the next bind then runs build, which takes objects from the two shared
 * pools or has the device create them. A multisampled target draws into renderbuffers, so
 * generateMipmaps must run after drawing and before its colour texture is read. Pooled objects
 * move between a free and an in-use map, while a texture that a target merely wraps stays with its
 * owner.
 */
#include "engine/render/render_target.h"

#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/pixel_format.h"
#include "engine/render/render_device.h"
#include "engine/render/texture.h"
#include "engine/resource/image.h"
#include "platform/android/device_caps.h"

namespace kelvo {

KELVO_DEFINE_TYPE(RenderTarget, "RenderTarget", nullptr)

namespace {

u32 imageTypeOfKind(u32 kind) {
    switch (kind) {
    case AK_TEXTURE_2D:
        return Image::Type2D;
    case AK_TEXTURE_CUBE:
        return Image::TypeCube;
    case AK_RENDERBUFFER:
        return Image::TypeRenderbuffer;
    default:
        return Image::TypeNone;
    }
}

bool capability(u32 index) {
    DeviceCaps* caps = DeviceCaps::instance();
    return caps != nullptr && caps->getBool(index, false);
}

u64 addressOf(const TextureGL* object) { return static_cast<u64>(reinterpret_cast<uintptr_t>(object)); }

// The texture target an attachment's texture is attached with.
u32 textureTarget(const RenderAttachment& a) {
    const bool cube = a.kind == AK_TEXTURE_CUBE ||
                      (a.kind == AK_WRAPPED && a.texture != nullptr && a.texture->getType() == TEXTURE_CUBE);
    if (cube) {
        // Faces count from 1 and GL's six face targets are consecutive: face 3 gives POSITIVE_X +
        // 2, the positive Y side. A face outside 1 to 6 falls back to 1.
        const u32 face = a.face >= 1 && a.face <= 6 ? a.face : 1;
        return GL_TEXTURE_CUBE_MAP_POSITIVE_X + face - 1;
    }
    return GL_TEXTURE_2D;
}

// Chooses between the renderbuffer and the texture attach call. GL names the two kinds separately,
// so the wrong call would reach another object or none.
bool isRenderbuffer(const RenderAttachment& a) {
    return a.kind == AK_RENDERBUFFER ||
           (a.kind == AK_WRAPPED && a.texture != nullptr && a.texture->getType() == TEXTURE_RENDERBUFFER);
}

} // namespace

// Pools.

u32 AttachmentPool::descriptionKey(u32 width, u32 height, u32 format, u32 imageType, u32 mipCount,
                                   u32 layerCount) {
    // Each word is written lowest byte first by shifting, so the key does not depend on the CPU's
    // byte order: a width of 256 gives the bytes 0, 1, 0, 0.
    const u32 words[6] = {width, height, format, imageType, mipCount, layerCount};
    u8 bytes[24];
    for (u32 i = 0; i < 6; ++i) {
        for (u32 b = 0; b < 4; ++b) {
            bytes[4 * i + b] = static_cast<u8>(words[i] >> (8 * b));
        }
    }
    return crc32(bytes, 24u, 0u);
}

// Searches by description although the map is keyed by address, so the cost grows with the number
// of free objects. Null tells build to create one and register it with addInUse.
TextureGL* AttachmentPool::take(u32 key) {
    u64 found = 0;
    Entry entry;
    bool have = false;
    m_free.forEach([&](u64 address, const Entry& e) {
        if (!have && e.descriptionKey == key) {
            have = true;
            found = address;
            entry = e;
        }
    });
    if (!have) {
        return nullptr;
    }
    // The move waits until the iteration is over, so the map is not changed while it is being
    // walked.
    m_free.remove(found);
    m_inUse.insert(found, entry);
    return entry.object;
}

void AttachmentPool::addInUse(TextureGL* object, u32 key, u32 imageType) {
    if (object != nullptr) {
        m_inUse.insert(addressOf(object), Entry{key, imageType, object});
    }
}

bool AttachmentPool::giveBack(TextureGL* object) {
    Entry entry;
    // An object not listed as in use is left alone, so giving the same object back twice answers
    // false the second time.
    if (object == nullptr || !m_inUse.find(addressOf(object), &entry)) {
        return false;
    }
    m_inUse.remove(addressOf(object));
    m_free.insert(addressOf(object), entry);
    return true;
}

bool AttachmentPool::isFree(const TextureGL* object) const { return m_free.contains(addressOf(object)); }
bool AttachmentPool::isInUse(const TextureGL* object) const { return m_inUse.contains(addressOf(object)); }

void AttachmentPool::destroy(RenderDevice* device, const Entry& entry) {
    if (entry.imageType == Image::TypeRenderbuffer) {
        device->destroyRenderbuffer(entry.object);
    } else {
        device->destroyTexture(entry.object);
    }
}

// With a null device nothing is destroyed and both maps keep their entries. With all set, in-use
// objects go too, so targets that still point to them must not use them afterwards.
void AttachmentPool::destroyObjects(RenderDevice* device, bool all) {
    if (device == nullptr) {
        return;
    }
    m_free.forEach([device](u64, const Entry& e) { destroy(device, e); });
    m_free.clear();
    if (all) {
        m_inUse.forEach([device](u64, const Entry& e) { destroy(device, e); });
        m_inUse.clear();
    }
}

AttachmentPool& attachmentPool() {
    static AttachmentPool pool;
    return pool;
}

// Holds the multisample renderbuffers that are drawn to in place of texture attachments. A
// multisampled AK_RENDERBUFFER attachment comes from attachmentPool instead.
AttachmentPool& multisamplePool() {
    static AttachmentPool pool;
    return pool;
}

// Targets.

RenderTarget::RenderTarget(RenderDevice* device, u32 width, u32 height, bool multisample, u32 samples)
    : m_multisample(multisample ? 1 : 0), m_samples(multisample && samples > 0 ? samples : 1), m_width(width),
      m_height(height), m_device(device) {
    // Each slot starts with the count settled above: multisample false with 4 samples gives 1,
    // true with 0 gives 1, true with 4 gives 4.
    for (RenderAttachment& a : m_attachments) {
        a.samples = m_samples;
    }
}

RenderTarget::~RenderTarget() { release(); }

// Bit 1 stands for colour, 2 for depth and 4 for stencil: index 3 sets 1, index 4 sets 2, index 5
// sets 2 and 4 together.
void RenderTarget::setMaskBits(i32 index) {
    if (index < kDepthAttachment) {
        m_attachmentMask |= 1u;
    } else if (index == kDepthAttachment) {
        m_attachmentMask |= 2u;
    } else {
        m_attachmentMask |= 6u;
    }
}

// A wrapped texture has pooled at 0 and keeps its pointer, since the target does not own it. For a
// pooled one, the cleared pointer is what makes the next build take an object again.
void RenderTarget::givePooledBack(RenderAttachment& a) {
    if (a.pooled != 0 && a.texture != nullptr) {
        attachmentPool().giveBack(a.texture);
        a.texture = nullptr;
        a.glName = 0;
    }
    if (a.multisampleBuffer != nullptr) {
        multisamplePool().giveBack(a.multisampleBuffer);
        a.multisampleBuffer = nullptr;
        a.multisampleName = 0;
    }
    a.pooled = 0;
}

bool RenderTarget::attach(i32 index, u32 format, u32 kind, u32 mipCount) {
    if (!validIndex(index)) {
        return false;
    }
    RenderAttachment& a = m_attachments[index];
    // The built framebuffers refer to the old attachment, so they go before the slot is rewritten.
    // The pooled objects go back too, as the assignments below would lose their pointers.
    release();
    givePooledBack(a);
    a.format = static_cast<i32>(format);
    a.kind = kind;
    a.mipCount = mipCount;
    a.face = kind == AK_TEXTURE_CUBE ? 1 : 0;
    a.level = 0;
    a.samples = m_samples;
    a.enabled = 1;
    a.texture = nullptr;
    a.glName = 0;
    a.multisampleBuffer = nullptr;
    a.multisampleName = 0;
    setMaskBits(index);
    return true;
}

// The caller keeps ownership: pooled is 0 here, so release leaves the pointer in place and the
// texture has to outlive its use. A null texture stores format -1, which makes build fail.
bool RenderTarget::attachTexture(i32 index, TextureGL* texture) {
    if (!validIndex(index)) {
        return false;
    }
    RenderAttachment& a = m_attachments[index];
    release();
    givePooledBack(a);
    a.format = texture != nullptr ? static_cast<i32>(texture->getFormat()) : -1;
    a.mipCount = texture != nullptr ? texture->getMipCount() : 1;
    a.samples = texture != nullptr && texture->getLayerCount() > 0 ? texture->getLayerCount() : 1;
    a.kind = AK_WRAPPED;
    a.level = 0;
    a.enabled = 1;
    a.texture = texture;
    a.glName = texture != nullptr ? texture->name() : 0;
    a.face = texture != nullptr && texture->getType() == TEXTURE_CUBE ? 1 : 0;
    a.multisampleBuffer = nullptr;
    a.multisampleName = 0;
    setMaskBits(index);
    return true;
}

bool RenderTarget::detach(i32 index) {
    if (!validIndex(index)) {
        return false;
    }
    release();
    m_attachments[index].enabled = 0;
    if (index < kDepthAttachment) {
        // The colour bit is shared by the colour slots, so it is cleared when the last one goes
        // off: detaching 1 while 0 is enabled keeps it.
        bool anyColour = false;
        for (i32 i = 0; i < kDepthAttachment; ++i) {
            anyColour = anyColour || m_attachments[i].enabled != 0;
        }
        if (!anyColour) {
            m_attachmentMask &= ~1u;
        }
    } else if (index == kDepthAttachment) {
        m_attachmentMask &= ~2u;
    } else {
        m_attachmentMask &= ~6u;
    }
    return true;
}

TextureGL* RenderTarget::getTexture(i32 index) const {
    return validIndex(index) ? m_attachments[index].texture : nullptr;
}

TextureGL* RenderTarget::getRenderbuffer(i32 index) const {
    return validIndex(index) ? m_attachments[index].multisampleBuffer : nullptr;
}

bool RenderTarget::setFace(i32 index, u32 face) {
    if (!validIndex(index)) {
        return false;
    }
    RenderAttachment& a = m_attachments[index];
    const bool cube = a.kind == AK_TEXTURE_CUBE ||
                      (a.kind == AK_WRAPPED && a.texture != nullptr && a.texture->getType() == TEXTURE_CUBE);
    // Faces 1 to 6 need a cube, and face 0 needs a 2-D attachment made by the target. A number
    // above 6 is stored for any kind, and textureTarget reads it as face 1 for a cube.
    const bool accepted = (face == 0 && a.kind == AK_TEXTURE_2D) || (face >= 1 && face <= 6 && cube) || face > 6;
    if (!accepted) {
        return false;
    }
    const bool changed = a.face != face;
    a.face = face;
    m_lastFaceIndex = static_cast<u32>(index);
    // A built cube target attaches the new face at its next bind.
    if (changed && cube && m_framebuffer != 0) {
        release();
    }
    return true;
}

bool RenderTarget::resize(u32 width, u32 height, u32 samples) {
    // A wrapped texture cannot change size with the target, so the request is refused before any
    // member changes. Pooled textures pass, because release exchanges them.
    for (const RenderAttachment& a : m_attachments) {
        if (a.enabled != 0 && a.texture != nullptr && a.pooled == 0) {
            return false;
        }
    }
    const u32 newSamples = samples == 0 ? m_samples : samples;
    if (width == m_width && height == m_height && newSamples == m_samples) {
        return true;
    }
    m_width = width;
    m_height = height;
    m_samples = newSamples;
    for (RenderAttachment& a : m_attachments) {
        a.samples = newSamples;
    }
    // Without this, bind would go on using framebuffers of the old size, as it builds only when
    // there is none.
    release();
    return true;
}

void RenderTarget::attachToFramebuffer(i32 index, const RenderAttachment& a) {
    // With a multisample buffer, the renderbuffer is attached in place of the texture, so drawing
    // does not reach the texture directly.
    const bool multisampled = a.samples >= 2 && a.multisampleName != 0;
    auto attachOne = [&](u32 point, u32 level) {
        if (multisampled) {
            g_gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, point, GL_RENDERBUFFER, a.multisampleName);
        } else if (isRenderbuffer(a)) {
            g_gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, point, GL_RENDERBUFFER, a.glName);
        } else {
            g_gl.glFramebufferTexture2D(GL_FRAMEBUFFER, point, textureTarget(a), a.glName,
                                        static_cast<GLint>(level));
        }
    };
    if (index < kDepthAttachment) {
        attachOne(GL_COLOR_ATTACHMENT0 + static_cast<u32>(index), a.level);
    } else if (index == kDepthAttachment) {
        attachOne(GL_DEPTH_ATTACHMENT, a.level);
    } else {
        // One object holds both depth and stencil. ES 2 has no combined attachment point, so it is
        // attached at each of the two.
        attachOne(GL_DEPTH_ATTACHMENT, 0);
        attachOne(GL_STENCIL_ATTACHMENT, 0);
    }
}

void RenderTarget::deleteFramebuffers() {
    if (m_framebuffer != 0) {
        GLuint name = m_framebuffer;
        g_gl.glDeleteFramebuffers(1, &name);
        m_framebuffer = 0;
    }
    if (m_resolveFramebuffer != 0) {
        GLuint name = m_resolveFramebuffer;
        g_gl.glDeleteFramebuffers(1, &name);
        m_resolveFramebuffer = 0;
    }
}

// Common exit for a build step that fails: it undoes what was made so far and returns false for
// the caller to pass on. The slots stay enabled, so the next bind tries again.
bool RenderTarget::fail() {
    g_gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    deleteFramebuffers();
    for (RenderAttachment& a : m_attachments) {
        givePooledBack(a);
    }
    return false;
}

bool RenderTarget::build() {
    if (m_device == nullptr) {
        return false;
    }
    // 1. The size, from the request or the wrapped textures.
    u32 width = m_width;
    u32 height = m_height;
    for (RenderAttachment& a : m_attachments) {
        if (a.enabled == 0) {
            continue;
        }
        if (a.texture != nullptr) {
            // With a request of 0 by 0 the first wrapped texture sets the size and later ones must
            // match it: 256x256 followed by 256x128 fails. Any other request binds all wrapped
            // textures.
            if (width != 0 || height != 0) {
                if (a.texture->getWidth() != width || a.texture->getHeight() != height) {
                    return fail();
                }
            } else {
                width = a.texture->getWidth();
                height = a.texture->getHeight();
            }
        }
        const PixelFormat* row = a.format >= 0 ? getPixelFormat(static_cast<u32>(a.format)) : nullptr;
        // Catches an unknown format, including the -1 of a null wrapped texture, and a slot whose
        // kind gives no object to create.
        if (row == nullptr || (a.texture == nullptr && (a.kind < AK_TEXTURE_2D || a.kind > AK_RENDERBUFFER))) {
            return fail();
        }
        a.glFormat = row->format;
        a.glInternalFormat = row->internalFormat;
        a.glType = row->type;
    }
    if (width == 0 || height == 0) {
        return fail();
    }
    m_builtWidth = width;
    m_builtHeight = height;
    // 2. The objects, from the pool or made.
    const bool es3 = m_device->glMajor() >= 3;
    // Multisampling is used from ES 3 on. On ES 2 a request for 4 samples builds as 1, and steps 3
    // and 5 do nothing.
    const u32 samples = es3 ? m_samples : 1;
    for (i32 i = 0; i < kAttachmentCount; ++i) {
        RenderAttachment& a = m_attachments[i];
        if (a.enabled == 0 || a.texture != nullptr) {
            continue;
        }
        const u32 imageType = imageTypeOfKind(a.kind);
        // A renderbuffer of a multisampled target takes the target's samples.
        const u32 layers = a.kind == AK_RENDERBUFFER && samples > 1 ? samples : 1;
        const u32 key = AttachmentPool::descriptionKey(width, height, static_cast<u32>(a.format), imageType,
                                                       a.mipCount, layers);
        // The key has to describe the same object as the Image below, or a later take would hand
        // out one of another shape.
        TextureGL* object = attachmentPool().take(key);
        if (object == nullptr) {
            Image description(width, height, 0, static_cast<u32>(a.format), imageType, a.mipCount, layers,
                              nullptr, 0);
            object = a.kind == AK_RENDERBUFFER ? m_device->createRenderbuffer(description)
                                                : m_device->createTexture(description);
            if (object == nullptr) {
                return fail();
            }
            attachmentPool().addInUse(object, key, imageType);
        }
        a.texture = object;
        a.pooled = 1;
        a.glName = object->name();
    }
    // 3. Multisample renderbuffers for the texture attachments.
    for (i32 i = 0; i < kAttachmentCount; ++i) {
        RenderAttachment& a = m_attachments[i];
        // Cubes and wrapped textures get no extra buffer, and a renderbuffer attachment already
        // took the samples itself in step 2.
        if (a.enabled == 0 || a.kind != AK_TEXTURE_2D || samples < 2 || a.multisampleBuffer != nullptr) {
            continue;
        }
        // Colour and depth differ here in the key alone. The object made is a renderbuffer in both
        // cases and is registered as one, so that destroy picks the matching device call.
        const u32 imageType = i >= kDepthAttachment ? Image::TypeRenderbuffer : Image::Type2D;
        const u32 key = AttachmentPool::descriptionKey(width, height, static_cast<u32>(a.format), imageType,
                                                       a.mipCount, samples);
        TextureGL* buffer = multisamplePool().take(key);
        if (buffer == nullptr) {
            Image description(width, height, 0, static_cast<u32>(a.format), Image::TypeRenderbuffer, a.mipCount,
                              samples, nullptr, 0);
            buffer = m_device->createRenderbuffer(description);
            if (buffer == nullptr) {
                return fail();
            }
            multisamplePool().addInUse(buffer, key, Image::TypeRenderbuffer);
        }
        a.multisampleBuffer = buffer;
        a.multisampleName = buffer->name();
    }
    // 4. The main framebuffer.
    GLuint name = 0;
    g_gl.glGenFramebuffers(1, &name);
    if (name == 0) {
        return fail();
    }
    m_framebuffer = name;
    g_gl.glBindFramebuffer(GL_FRAMEBUFFER, name);
    for (i32 i = 0; i < kAttachmentCount; ++i) {
        RenderAttachment& a = m_attachments[i];
        if (a.enabled != 0) {
            if (samples < 2) {
                a.multisampleName = 0;
            }
            // The copy carries this build's sample count, because the slot's own can differ: it
            // may say 4 on an ES 2 device, and a wrapped texture brings its layer count.
            RenderAttachment use = a;
            use.samples = samples;
            attachToFramebuffer(i, use);
        }
    }
    // A story can name formats no framebuffer takes (a colour format for depth):
    // such a target must fail here, not stay bound for the frame's draws.
    if (g_gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        return fail();
    }
    // 5. The resolve framebuffer of a multisampled target.
    if (samples >= 2) {
        // A multisample renderbuffer cannot be sampled by a shader, so this second framebuffer
        // holds the plain texture of colour 0 to receive the blit.
        GLuint resolve = 0;
        g_gl.glGenFramebuffers(1, &resolve);
        if (resolve == 0) {
            return fail();
        }
        m_resolveFramebuffer = resolve;
        g_gl.glBindFramebuffer(GL_FRAMEBUFFER, resolve);
        const RenderAttachment& colour = m_attachments[0];
        if (colour.enabled != 0) {
            const RenderAttachment& ds = m_attachments[kDepthStencilAttachment];
            const RenderAttachment& depth = m_attachments[kDepthAttachment];
            // Depth goes on the resolve framebuffer only as a 2-D texture.
            if (ds.enabled != 0 && ds.kind == AK_TEXTURE_2D) {
                g_gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, ds.glName,
                                            static_cast<GLint>(ds.level));
                g_gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_TEXTURE_2D, ds.glName, 0);
            } else if (depth.enabled != 0 && depth.kind == AK_TEXTURE_2D) {
                g_gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, depth.glName,
                                            static_cast<GLint>(depth.level));
            }
            g_gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, textureTarget(colour), colour.glName,
                                        static_cast<GLint>(colour.level));
        }
        if (g_gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            return fail();
        }
    }
    g_gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return true;
}

// Building waits until here, so several attach calls cost one build. When it fails, nothing is
// bound for this target and later draws go to whatever framebuffer is current.
void RenderTarget::bind() {
    if (m_framebuffer == 0 && !build()) {
        return;
    }
    g_gl.glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    if (capability(CAP_GRAPHICS_MRT_SUPPORT) && g_gl.glDrawBuffers != nullptr) {
        GLenum buffers[4];
        GLsizei n = 0;
        for (i32 i = 0; i < kDepthAttachment; ++i) {
            if (m_attachments[i].enabled != 0) {
                buffers[n++] = GL_COLOR_ATTACHMENT0 + static_cast<u32>(i);
            }
        }
        // A new framebuffer object draws to colour attachment 0 by default, so the list is needed
        // for several colours.
        if (n > 1) {
            g_gl.glDrawBuffers(n, buffers);
        }
    }
}

void RenderTarget::bindResolve() {
    if (m_framebuffer == 0 && !build()) {
        return;
    }
    if (m_samples >= 2 && m_resolveFramebuffer != 0) {
        g_gl.glBindFramebuffer(GL_FRAMEBUFFER, m_resolveFramebuffer);
    }
}

// Tells GL that depth and stencil contents are no longer needed, which can spare a tiled GPU from
// writing them to memory. It acts on the current binding, so the target must be bound.
void RenderTarget::discard(bool keep) {
    if (keep || !capability(CAP_GRAPHICS_DISCARD_SUPPORT)) {
        return;
    }
    GLenum points[2] = {GL_DEPTH_ATTACHMENT, GL_STENCIL_ATTACHMENT};
    GLsizei n = 0;
    if (m_attachments[kDepthAttachment].enabled != 0) {
        n = 1;
    } else if (m_attachments[kDepthStencilAttachment].enabled != 0) {
        n = 2;
    }
    if (n == 0) {
        return;
    }
    // ES 2 contexts refuse glInvalidateFramebuffer; the extension takes the
    // same arguments there.
    if (m_device != nullptr && m_device->glMajor() >= 3 && g_gl.glInvalidateFramebuffer != nullptr) {
        g_gl.glInvalidateFramebuffer(GL_FRAMEBUFFER, n, points);
    } else if (g_gl.glDiscardFramebufferEXT != nullptr) {
        g_gl.glDiscardFramebufferEXT(GL_FRAMEBUFFER, n, points);
    }
}

bool RenderTarget::isBound() const {
    GLint bound = 0;
    g_gl.glGetIntegerv(GL_FRAMEBUFFER_BINDING, &bound);
    return static_cast<u32>(bound) == m_framebuffer;
}

void RenderTarget::release() {
    // A target without framebuffers skips this, so releasing it again leaves the current binding
    // alone.
    if (m_framebuffer != 0 || m_resolveFramebuffer != 0) {
        deleteFramebuffers();
        if (m_device != nullptr) {
            m_device->bindDefaultFramebuffer();
        } else {
            g_gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
        }
    }
    for (RenderAttachment& a : m_attachments) {
        if (a.enabled != 0 || a.pooled != 0 || a.multisampleBuffer != nullptr) {
            givePooledBack(a);
        }
    }
}

// A side that is zero, negative or larger than the target becomes the full side: at a target width
// of 512, both 0 and 800 give 512. The position passes through unchanged.
void RenderTarget::setViewport(const RenderRect& rect, bool force) {
    RenderRect r = rect;
    if (r.width <= 0 || static_cast<u32>(r.width) > m_width) {
        r.width = static_cast<i32>(m_width);
    }
    if (r.height <= 0 || static_cast<u32>(r.height) > m_height) {
        r.height = static_cast<i32>(m_height);
    }
    if (m_device != nullptr) {
        m_device->setViewport(r, force);
    }
}

void RenderTarget::generateMipmaps() {
    // Drawing went to the multisample renderbuffer, so this copy is what fills colour 0's texture.
    // It must come before mip levels are made from that texture.
    if (m_framebuffer != 0 && m_resolveFramebuffer != 0 && m_samples >= 2 && g_gl.glBlitFramebuffer != nullptr &&
        m_attachments[0].enabled != 0) {
        g_gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, m_framebuffer);
        g_gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_resolveFramebuffer);
        const GLint w = static_cast<GLint>(m_builtWidth);
        const GLint h = static_cast<GLint>(m_builtHeight);
        // ES 3 demands equal source and destination rectangles when resolving samples. The built
        // size is used because the requested one is 0 when a wrapped texture set the size.
        g_gl.glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        g_gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    for (const RenderAttachment& a : m_attachments) {
        if (a.enabled != 0 && a.texture != nullptr && a.mipCount > 1) {
            a.texture->generateMipmaps();
        }
    }
}

i32 RenderTarget::getFace(i32 index) const {
    return validIndex(index) ? static_cast<i32>(m_attachments[index].face) : -1;
}

// Slots with too few levels keep theirs: with a count of 4, level 3 is taken and 4 is not. The new
// level reaches GL when build next attaches the slot.
bool RenderTarget::setMipLevel(u32 level) {
    bool any = false;
    for (RenderAttachment& a : m_attachments) {
        if (a.enabled != 0 && a.mipCount > level) {
            a.level = level;
            any = true;
        }
    }
    return any;
}

u32 RenderTarget::getMipLevel() const {
    u32 value = 0;
    for (const RenderAttachment& a : m_attachments) {
        if (a.enabled != 0 && a.mipCount > value) {
            value = a.level;
        }
    }
    return value;
}

i32 RenderTarget::getFormat(i32 index) const { return validIndex(index) ? m_attachments[index].format : -1; }

i32 RenderTarget::getKind(i32 index) const {
    return validIndex(index) ? static_cast<i32>(m_attachments[index].kind) : -1;
}

} // namespace kelvo
