#pragma once
// Texture resources: a GPU texture made from a picture file through Image and
// the render device. A missing or unreadable file still gives a texture (the
// magenta picture); a load fails only when the device cannot make one (an
// unsupported compressed format, a cube with fewer than six faces).

#include "engine/resource/resource.h"

namespace kelvo {

class TextureGL;

class TextureResource : public Resource {
public:
    KELVO_DECLARE_TYPE();

    TextureResource() = default;
    // Unloads first.
    ~TextureResource() override;

    // With a GL context current (the loader's shared one on "KL_LOAD_Q"):
    // Image::load from the default file system, createTexture, the pixels
    // freed. True when a texture was made.
    bool load(const char* path, u32 groupId) override;
    // destroyTexture; the pointer becomes null.
    void unload() override;
    // Nothing calls it.
    virtual void reserved7() {}

    // Null unless loaded. Acquire through fromHandle first.
    TextureGL* texture() const { return m_texture; }
    // The loaded texture of a handle made for this type, loading it when it
    // must; null otherwise.
    static TextureResource* fromHandle(const ResourceHandle& handle, bool loadNow = true);

protected:
    // The transparent border the picture gets before it is decoded; -1 none.
    virtual i32 border() const { return -1; }

    TextureGL* m_texture = nullptr;
};

// A texture whose RGBA8 pictures get a 4-pixel transparent border (compressed
// pictures get none), so clamped sampling fades out at the edge.
class BorderPaddedTextureResource : public TextureResource {
public:
    KELVO_DECLARE_TYPE();

    BorderPaddedTextureResource() = default;
    ~BorderPaddedTextureResource() override;

    static BorderPaddedTextureResource* fromHandle(const ResourceHandle& handle, bool loadNow = true);

protected:
    i32 border() const override { return 4; }
};

} // namespace kelvo
