#pragma once
// Flipbook samplers show a flipbook's frames on a material: a frame number
// becomes an image frame, the texture animation manager decodes it (and the
// next) on its worker, and the picture's placement and texture go into the
// material's parameters. Scripts make FlipbookSampler; every flipbook embeds
// an AnimationFlipbookSampler that flipbook animations drive and that binds
// no texture itself (the material's flipbook parameter takes the flipbook's
// current texture).
//
// Render thread only. The material is a plain pointer: it outlives the
// sampler, or is unset (setMaterial(null)) before it goes.
#include "engine/animation/flipbook_frame_stream.h"
#include "engine/core/array.h"
#include "engine/core/string.h"
#include "engine/core/typerecord.h"
#include "engine/core/types.h"
#include "engine/resource/resource.h"

namespace kelvo {

class FlipbookResource;
class Material;
class MaterialTextureParameter;
class TextureGL;

class FlipbookSampler {
public:
    enum ParameterIndex : u32 { paramTextureST = 0, paramUVTiling, paramUVOffset, paramFlipbookTex, paramAlphaTex };

    static const TypeRecord* typeRecord();
    virtual const TypeRecord* getType() const { return typeRecord(); }

    FlipbookSampler();
    // Unbinds its texture from the material before the ring's textures go.
    virtual ~FlipbookSampler();

    // Shows image frame f (slot [3]).
    virtual void applyFrame(u32 frame);

    // Gives the flipbook's image to the frame stream.
    void setFlipbook(FlipbookResource* flipbook);
    // Looks the five parameters up in the first pass; "FlipbookTex" and
    // "AlphaTex" wrap (repeat) in S and T.
    void setMaterial(Material* material);
    // Frame n of the flipbook, not looping; nothing without a flipbook.
    void setFrame(i32 n);
    // floor(seconds x frames per second); a time that is not finite, or a
    // frame beyond the i32 range, gives frame 0 or the nearest end.
    void setTime(f32 seconds);
    // Decodes frame and the next ahead of time (not for frame 0 before any
    // frame was shown, nor for a fully resident image).
    void startPlayingFrom(u32 frame);

    // The stream emptied and the image let go.
    void releaseImage();
    // For a material freed under the sampler: the sampler lets it go without
    // touching it (setMaterial(null) would write into it).
    void forgetMaterial();

    FlipbookFrameStream* getFrameStream() { return &m_stream; }
    // The current image frame, -1 before any.
    i32 getFrame() const { return m_currentFrame; }
    FlipbookResource* getFlipbook() const { return m_flipbook; }
    Material* getMaterial() const { return m_material; }
    i32 lastAppliedFrame() const { return m_lastApplied; }
    i32 parameterIndex(u32 which) const { return which < 5 ? m_indices[which] : -1; }

    FlipbookSampler(const FlipbookSampler&) = delete;
    FlipbookSampler& operator=(const FlipbookSampler&) = delete;

protected:
    // Request decoding of f and f + 1.
    void requestDecode(u32 frame);
    // Writes "Texture_ST" from the frame's record.
    void writeTextureST(u32 frame);
    bool writeValue(u32 which, const f32* values, u32 count);
    MaterialTextureParameter* textureParameter(u32 which) const;
    // "FlipbookTex" back to null and the last applied frame forgotten, so
    // that no material keeps a ring texture about to be destroyed.
    void unbindTexture();

    FlipbookResource* m_flipbook = nullptr;
    // Keeps the image whose records the stream points into; declared first,
    // so it goes after the stream.
    ResourceHandle m_imageHold;
    FlipbookFrameStream m_stream;
    Material* m_material = nullptr;
    i32 m_indices[5] = {-1, -1, -1, -1, -1};
    Array<String> m_names;
    i32 m_currentFrame = -1;
    i32 m_lastApplied = -1;
    // The ring texture last bound to "FlipbookTex".
    TextureGL* m_bound = nullptr;
};

class AnimationFlipbookSampler : public FlipbookSampler {
public:
    KELVO_DECLARE_TYPE();

    // "UVTiling" and "UVOffset" instead of a texture.
    void applyFrame(u32 frame) override;
};

// A frame number from seconds x rate: 0 for a value that is not finite, the
// i32 range's nearest end beyond it.
i32 flipbookFrameFromSeconds(f64 seconds, f64 rate);

} // namespace kelvo
