/*
 * Turns a frame number or a time into writes to material parameters. The flipbook maps the number
 * to an image frame, and applyFrame asks the texture animation manager to decode it, writes its
 * placement and, in the base sampler, binds its texture; the animation variant writes tiling and
 * offset instead. The binding, the stream and the image handle must be let go in that order,
 * because the material may hold a ring texture and the stream points into the image's records.
 * m_lastApplied filters out repeats of a frame until an unbind resets it.
 */
#include "engine/animation/flipbook_sampler.h"

#include "engine/animation/texture_animation_manager.h"
#include "engine/render/material.h"
#include "engine/render/material_parameter.h"
#include "engine/resource/flipbook_image.h"
#include "engine/resource/flipbook_resource.h"

#include <climits>
#include <cmath>

namespace kelvo {

namespace {

// The order matches ParameterIndex, because setMaterial stores the index of name i in
// m_indices[i].
const char* const kParameterNames[5] = {"Texture_ST", "UVTiling", "UVOffset", "FlipbookTex", "AlphaTex"};

// Wrap mode 1 (repeat) in S (bits 3-4) and T (bits 5-6) of a sampler word.
u32 repeatST(u32 word) { return (word & ~((3u << 3) | (3u << 5))) | (1u << 3) | (1u << 5); }

} // namespace

const TypeRecord* FlipbookSampler::typeRecord() {
    static const TypeRecord s_record("FlipbookSampler", nullptr);
    return &s_record;
}

KELVO_DEFINE_TYPE(AnimationFlipbookSampler, "AnimationFlipbookSampler", FlipbookSampler::typeRecord())

i32 flipbookFrameFromSeconds(f64 seconds, f64 rate) {
    // floor sends times just below zero to frame -1, where a plain cast would give 0: at rate 30,
    // -0.01 s gives -0.3 and then -1, while 0.99 s gives 29.7 and then 29.
    const f64 frame = std::floor(seconds * rate);
    if (!std::isfinite(frame)) {
        return frame > 0.0 ? INT_MAX : (frame < 0.0 ? INT_MIN : 0);
    }
    // The range is checked before the cast because converting an f64 outside the i32 range is
    // undefined.
    if (frame >= static_cast<f64>(INT_MAX)) {
        return INT_MAX;
    }
    if (frame <= static_cast<f64>(INT_MIN)) {
        return INT_MIN;
    }
    return static_cast<i32>(frame);
}

FlipbookSampler::FlipbookSampler() = default;

FlipbookSampler::~FlipbookSampler() { unbindTexture(); }

MaterialTextureParameter* FlipbookSampler::textureParameter(u32 which) const {
    if (m_material == nullptr || m_indices[which] < 0) {
        return nullptr;
    }
    MaterialPass* pass = m_material->getPass(0);
    MaterialParameter* p = pass != nullptr ? pass->getParameter(static_cast<u32>(m_indices[which])) : nullptr;
    if (p == nullptr || p->type != MaterialParameter::typeTexture) {
        return nullptr;
    }
    return static_cast<MaterialTextureParameter*>(p);
}

void FlipbookSampler::unbindTexture() {
    MaterialTextureParameter* t = textureParameter(paramFlipbookTex);
    // The parameter is cleared only while it still holds the texture this sampler bound; one that
    // has since been given something else keeps it.
    if (t != nullptr && m_bound != nullptr && t->sourceKind() == MaterialTextureParameter::sourceObjects &&
        t->texture(0) == m_bound) {
        t->set(nullptr, 0);
    }
    m_bound = nullptr;
    m_lastApplied = -1;
}

void FlipbookSampler::setFlipbook(FlipbookResource* flipbook) {
    // The old ring's textures go with the new image: nothing may keep one.
    unbindTexture();
    m_flipbook = flipbook;
    if (flipbook != nullptr) {
        if (FBImageResource* image = flipbook->getImage()) {
            if (image != m_stream.image()) {
                // The stream leaves the old image's records before the handle is replaced, since
                // that assignment may let the old image go.
                m_stream.setImage(image);
                m_imageHold = flipbook->imageHandle();
            }
        }
    }
}

void FlipbookSampler::releaseImage() {
    unbindTexture();
    m_stream.clear();
    m_imageHold.release();
}

void FlipbookSampler::forgetMaterial() {
    m_material = nullptr;
    m_bound = nullptr;
    m_lastApplied = -1;
    for (i32& index : m_indices) {
        index = -1;
    }
}

void FlipbookSampler::setMaterial(Material* material) {
    // Runs while m_material and m_indices still describe the old material; later, the lookup would
    // hit the wrong parameter.
    unbindTexture();
    m_material = material;
    for (i32& index : m_indices) {
        index = -1;
    }
    MaterialPass* pass = material != nullptr ? material->getPass(0) : nullptr;
    if (pass == nullptr) {
        return;
    }
    for (u32 i = 0; i < 5; ++i) {
        const u32 index = pass->getParameterIndex(kParameterNames[i]);
        m_indices[i] = index == 0xFFFFFFFFu ? -1 : static_cast<i32>(index);
    }
    for (u32 which : {static_cast<u32>(paramFlipbookTex), static_cast<u32>(paramAlphaTex)}) {
        MaterialTextureParameter* t = textureParameter(which);
        if (t == nullptr) {
            continue;
        }
        Array<u32> states;
        const u32 have = t->samplerStates() != nullptr ? t->arraySize() : 0;
        // Entries without a state of their own start from the default sampler, and an empty array
        // still gets one entry.
        const u32 count = t->arraySize() > 0 ? t->arraySize() : 1;
        for (u32 i = 0; i < count; ++i) {
            // For example 0x10 (S mode 2, T mode 0) becomes 0x28, mode 1 in both, with the other
            // bits kept.
            states.pushBack(repeatST(i < have ? t->samplerStates()[i] : kDefaultMaterialSampler));
        }
        t->setSamplerStates(states.data(), states.count());
    }
}

void FlipbookSampler::setFrame(i32 n) {
    if (m_flipbook == nullptr) {
        return;
    }
    const u32 frame = m_flipbook->getImageFrame(n, false);
    m_currentFrame = frame > static_cast<u32>(INT_MAX) ? INT_MAX : static_cast<i32>(frame);
    // A virtual call: the animation variant takes the same path here but binds no texture.
    applyFrame(frame);
}

void FlipbookSampler::setTime(f32 seconds) {
    if (m_flipbook == nullptr) {
        return;
    }
    setFrame(flipbookFrameFromSeconds(seconds, m_flipbook->getFrameRate()));
}

void FlipbookSampler::startPlayingFrom(u32 frame) {
    if (m_stream.image() == nullptr || (frame == 0 && m_lastApplied < 0) || m_stream.image()->isAllFramesResident()) {
        return;
    }
    requestDecode(frame);
}

void FlipbookSampler::requestDecode(u32 frame) {
    if (m_stream.frameCount() == 0) {
        return;
    }
    if (TextureAnimationManager* manager = getTextureAnimationManager()) {
        manager->requestFrames(&m_stream, frame);
    }
}

bool FlipbookSampler::writeValue(u32 which, const f32* values, u32 count) {
    if (m_material == nullptr || m_indices[which] < 0) {
        return false;
    }
    MaterialPass* pass = m_material->getPass(0);
    MaterialParameter* p = pass != nullptr ? pass->getParameter(static_cast<u32>(m_indices[which])) : nullptr;
    if (p == nullptr || p->type != MaterialParameter::typeValue) {
        return false;
    }
    // The size is in bytes, 4 for each f32.
    static_cast<MaterialValueParameter*>(p)->set(values, count * 4);
    return true;
}

void FlipbookSampler::writeTextureST(u32 frame) {
    f32 rect[4];
    if (m_stream.getFrameRect(frame, rect)) {
        writeValue(paramTextureST, rect, 4);
    }
}

void FlipbookSampler::applyFrame(u32 frame) {
    if (static_cast<i32>(frame) == m_lastApplied) {
        return;
    }
    // Requested before the material check, so decoding starts even without a material, and before
    // getTexture, which may wait for this very picture.
    requestDecode(frame);
    if (m_material == nullptr) {
        return;
    }
    writeTextureST(frame);
    TextureGL* texture = m_stream.getTexture(static_cast<i32>(frame));
    MaterialTextureParameter* t = textureParameter(paramFlipbookTex);
    // Without a picture the parameter keeps what it had, and m_bound still names the texture to
    // unbind later.
    if (texture != nullptr && t != nullptr) {
        t->set(texture, 1);
        m_bound = texture;
    }
    m_lastApplied = static_cast<i32>(frame);
}

void AnimationFlipbookSampler::applyFrame(u32 frame) {
    if (static_cast<i32>(frame) == m_lastApplied) {
        return;
    }
    requestDecode(frame);
    if (m_material != nullptr) {
        writeTextureST(frame);
        f32 rect[4];
        // Both parameters must exist, so that tiling is not written without its offset; rect holds
        // scale U and V first, then offset U and V.
        if (m_indices[paramUVTiling] >= 0 && m_indices[paramUVOffset] >= 0 && m_stream.getFrameRect(frame, rect)) {
            writeValue(paramUVTiling, rect, 2);
            writeValue(paramUVOffset, rect + 2, 2);
        }
    }
    m_lastApplied = static_cast<i32>(frame);
}

} // namespace kelvo
