#pragma once
// One place to render into and one way to get the result out: a camera,
// optional off-screen targets (one main target, two eye targets), the clear
// settings, a post-effect chain, the output texture and the final blit to
// the screen. For head-mounted output the view makes its own stereo camera
// over its camera on first use and renders each eye into its eye target.
//
// Views are made and destroyed by the render manager, which also destroys
// their targets. Render thread only.

#include "engine/core/array.h"
#include "engine/core/string.h"
#include "engine/core/types.h"
#include "engine/render/render_device.h"
#include "engine/resource/resource.h"

namespace kelvo {

class BlitEffect;
class Camera;
class Material;
class PassthruBlit;
class PostEffectChain;
class RenderDevice;
class RenderTarget;
class StereoPassthruBlit;
class StereoViewCamera;
class TextureGL;

// f * scale truncated to u32; negative and NaN give 0, too large saturates.
u32 scaleToU32(f64 value);

class RenderView {
public:
    struct ClipRect {
        u32 x = 0;
        u32 y = 0;
        u32 width = 0;
        u32 height = 0;
    };

    // Without a device: no blits, no chain (tests of the scene pass only).
    RenderView() = default;
    // Makes and loads the two blits and the post-effect chain.
    RenderView(RenderDevice* device, const char* name);
    // Deletes the blits, the chain, the stereo camera when the view made it
    // and the override copy. Targets are the render manager's to destroy.
    ~RenderView();

    RenderDevice* device() const { return m_device; }
    const char* getName() const { return m_name.text(); }

    // Layer mask: nodes draw into the view only when they share a bit with it.
    u32 getFlags() const { return m_flags; }
    void setFlags(u32 flags) { m_flags = flags; }
    u32 getClearBits() const { return m_clearBits; }
    void setClearBits(u32 bits) { m_clearBits = bits; }
    // 0xRRGGBBAA; null changes nothing.
    void setClearColor(const u32* rgba) {
        if (rgba != nullptr) {
            m_clearColor = *rgba;
        }
    }
    u32 getClearColor() const { return m_clearColor; }

    // Not owned. A non-null camera is reshaped to the view's viewport when
    // the view has a size.
    void setCamera(Camera* camera);
    // Eye -1: the view's camera; eye 0: the stereo camera's left camera; any
    // other eye: its right camera (the view's own without a stereo camera).
    Camera* getCamera() const;
    // When camera is the view's: the field cleared (no reshape) and the
    // stereo camera built over it dropped (deleted when owned).
    void forgetCamera(const Camera* camera);
    StereoViewCamera* getStereoCamera() const { return m_stereoCamera; }
    // owned: the view deletes it (with itself or when replaced).
    void setStereoCamera(StereoViewCamera* stereo, bool owned);

    void setAlphaRange(f32 minAlpha, f32 maxAlpha) {
        m_minAlpha = minAlpha;
        m_maxAlpha = maxAlpha;
    }
    void getAlphaRange(f32* minAlpha, f32* maxAlpha) const {
        if (minAlpha != nullptr) {
            *minAlpha = m_minAlpha;
        }
        if (maxAlpha != nullptr) {
            *maxAlpha = m_maxAlpha;
        }
    }
    // Kept for scripts; rendering does not read it.
    void setClipRect(u32 x, u32 y, u32 width, u32 height) { m_clipRect = ClipRect{x, y, width, height}; }
    const ClipRect& getClipRect() const { return m_clipRect; }
    // Refused (logged, the old scale stays) unless finite and above zero:
    // the final blit divides by it.
    bool setRenderTargetScale(f32 scale);
    f32 getRenderTargetScale() const { return m_renderTargetScale; }
    // Passed to every target resize (0 keeps a target's sample count).
    void setSampleCount(u32 samples) { m_sampleCount = samples; }
    u32 getSampleCount() const { return m_sampleCount; }

    i32 getEyeIndex() const { return m_eyeIndex; }
    void setEyeIndex(i32 eye) { m_eyeIndex = eye; }
    // The view's size in pixels (after the target scale).
    u32 width() const { return m_width; }
    u32 height() const { return m_height; }
    void setSize(u32 width, u32 height) {
        m_width = width;
        m_height = height;
    }
    RenderRect getViewport() const;
    // Eye -1: the viewport; otherwise the whole of that eye's target (zero
    // without one).
    RenderRect getEyeViewport(i32 eye) const;

    u32 getPassId() const { return m_passId; }
    void setPassId(u32 id) { m_passId = id; }

    // Copies count pointers into the view's own array (grown when count
    // exceeds its capacity). A count of 0 leaves the view without overrides.
    void setMaterialOverrides(Material* const* materials, u32 count);
    // Null when unset.
    Material* const* getMaterialOverrides() const { return m_overrideCount != 0 ? m_materialOverrides : nullptr; }
    u32 getMaterialOverrideCount() const { return m_overrideCount; }
    // The resources the overrides' materials belong to, held until the next
    // call or the view goes.
    void setOverrideResources(const Array<ResourceHandle>& handles) { m_overrideResources = handles; }
    const Array<ResourceHandle>& overrideResources() const { return m_overrideResources; }

    // Index -1 the main target, 0 and 1 the eye targets; others are null.
    void setRenderTarget(i32 index, RenderTarget* target);
    RenderTarget* getRenderTarget(i32 index) const;
    void setMainRenderTarget(RenderTarget* target) { m_mainTarget = target; }
    // A new main target; the old one is kept (objects scripts hold of it stay
    // valid) and destroyed with the view's targets.
    void replaceMainRenderTarget(RenderTarget* target);
    // Eye -1: the main target; eye 0: eye target 0; any other: eye target 1.
    RenderTarget* getCurrentRenderTarget() const { return getRenderTarget(m_eyeIndex == -1 ? -1 : (m_eyeIndex == 0 ? 0 : 1)); }
    // Gives each existing target's GPU objects back to the pools.
    void releaseRenderTargets();
    // Destroys each existing target through the device.
    void destroyRenderTargets();

    PostEffectChain* getPostEffectChain() const { return m_postEffects; }
    TextureGL* getOutputTexture() const { return m_outputTexture; }
    void requestScreenshot() { m_screenshotRequested = 1; }
    u32 screenshotCounter() const { return m_screenshotCounter; }
    PassthruBlit* passthruBlit() const { return m_passthruBlit; }
    StereoPassthruBlit* stereoBlit() const { return m_stereoBlit; }

    // Once per frame before a graph's scene node queues its scene.
    void update();
    void resize(u32 w, u32 h);
    void createStereoCamera();
    // Binds the eye's or the main target (the window without one, or for the
    // main target with toScreen), then the default state and view uniforms.
    void beginRender(bool toScreen);
    void clear();
    // Mipmaps the target drawn and takes the output texture from it (through
    // the post-effect chain when it has passes).
    void endRender(bool toScreen);
    // For scripts: the output texture blitted to what is bound.
    void present();
    void presentMono();
    void presentStereo();
    void applyHighQualityFilter();

    RenderView(const RenderView&) = delete;
    RenderView& operator=(const RenderView&) = delete;

private:
    void giveStereoViewports();
    void takeOutput(RenderTarget* target);

    RenderDevice* m_device = nullptr;
    String m_name;
    u32 m_flags = 1;
    u32 m_clearBits = 7;
    u32 m_clearColor = 0;
    Camera* m_camera = nullptr;
    StereoViewCamera* m_stereoCamera = nullptr;
    u8 m_ownsStereoCamera = 0;
    RenderTarget* m_mainTarget = nullptr;
    RenderTarget* m_eyeTargets[2] = {};
    u32 m_width = 0;
    u32 m_height = 0;
    ClipRect m_clipRect;
    f32 m_minAlpha = 0.0f;
    f32 m_maxAlpha = 1.0f;
    PostEffectChain* m_postEffects = nullptr;
    TextureGL* m_outputTexture = nullptr;
    Material** m_materialOverrides = nullptr;
    u32 m_overrideCount = 0;
    u32 m_overrideCapacity = 0;
    Array<ResourceHandle> m_overrideResources;
    Array<RenderTarget*> m_retiredTargets;
    u8 m_screenshotRequested = 0;
    u32 m_screenshotCounter = 0;
    f32 m_renderTargetScale = 1.0f;
    u32 m_sampleCount = 0;
    i32 m_eyeIndex = -1;
    PassthruBlit* m_passthruBlit = nullptr;
    StereoPassthruBlit* m_stereoBlit = nullptr;
    BlitEffect* m_highQualityFilter = nullptr;
    u32 m_passId = 0;
};

} // namespace kelvo
