#pragma once
// What sits between a view's render targets and the screen: the blit effects
// (a full-screen copy of one texture with an alpha range, optionally clipped
// by a scissor; the stereo form also corrects for a head-mounted lens) and a
// view's post-effect chain, an ordered list of passes, each a material drawn
// as a full-screen rectangle into its own render target from up to eight
// input textures.
//
// Uniforms are looked up as material uniforms of the program and uploaded
// through its parameters, so the program's version rule skips unchanged
// values. Render thread only.

#include "engine/core/array.h"
#include "engine/core/string.h"
#include "engine/core/types.h"
#include "engine/render/material.h"
#include "engine/render/pixel_format.h"
#include "engine/render/render_state.h"
#include "engine/resource/resource.h"

namespace kelvo {

class RenderDevice;
class RenderTarget;
class RenderView;
class ShaderGL_ES2;
class TextureGL;

// Uniform index of a program, or none.
constexpr u32 kNoUniform = 0xFFFFFFFFu;

// {x, y, width, height} in GL window coordinates.
struct BlitScissor {
    u32 x = 0;
    u32 y = 0;
    u32 width = 0;
    u32 height = 0;
};

struct BlitParams {
    TextureGL* texture = nullptr;
    const BlitScissor* scissor = nullptr;
    f32 minAlpha = 0.0f;
    f32 maxAlpha = 1.0f;
};

struct StereoBlitParams {
    TextureGL* texture = nullptr;
    const BlitScissor* scissor = nullptr;
    f32 lensOffset = 0.0f;
    f32 distortion[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    f32 minAlpha = 0.0f;
    f32 maxAlpha = 1.0f;
    f32 aspectRatio = 1.0f;
};

// Linear minification and magnification, no mipmap filtering, clamped S, T
// and R, anisotropy 1: what blits and passes sample their inputs with.
constexpr u32 kPostEffectSampler = SamplerState::kDefault;

class BlitEffect {
public:
    BlitEffect() = default;
    // Releases the program.
    virtual ~BlitEffect();

    // Registers path with the address manager and loads the file its record
    // names ("" without one) as a compiled program; true when both the device
    // and the program exist.
    virtual bool load(RenderDevice* device, const char* path);
    // Switches a scissor begin turned on off again and applies the state.
    virtual void end();

    RenderDevice* device() const { return m_device; }
    ShaderGL_ES2* shader() const { return m_shader; }
    const RenderState& renderState() const { return m_renderState; }

    BlitEffect(const BlitEffect&) = delete;
    BlitEffect& operator=(const BlitEffect&) = delete;

protected:
    // The uniform index of name in the program, or kNoUniform.
    u32 findUniform(const char* name) const;
    // The state every blit draws with: the default with blending, depth
    // test and writes, scissor, culling and dither off.
    void resetRenderState();
    // Scissor from params (or none), then the state through the device.
    void applyScissorAndState(const BlitScissor* scissor);
    // The texture and alpha-range uniforms both passthru programs declare.
    void findTextureAndAlphaUniforms();
    // Uploads them stamped with the view counter, so unchanged values within
    // one view cost no GL call; that version, for the caller's own uniforms.
    u32 uploadTextureAndAlpha(TextureGL* texture, const f32* minAlpha, const f32* maxAlpha);

    RenderDevice* m_device = nullptr;
    ShaderGL_ES2* m_shader = nullptr;
    SamplerState m_sampler;
    RenderState m_renderState = defaultRenderState;
    u32 m_texture = kNoUniform;
    u32 m_minAlpha = kNoUniform;
    u32 m_maxAlpha = kNoUniform;
};

// "common:shaders/ui/passthru.shd".
class PassthruBlit : public BlitEffect {
public:
    bool load(RenderDevice* device, const char* path) override;
    // Binds the program, uploads the texture and the alpha range and applies
    // the render state (with the scissor when params has one). Null params:
    // only the program and the state.
    void begin(const BlitParams* params);
    // begin, the full-screen rectangle, end: into whatever is bound, with the
    // device viewport as it is.
    void draw(const BlitParams& params);

    u32 textureUniform() const { return m_texture; }
    u32 minAlphaUniform() const { return m_minAlpha; }
    u32 maxAlphaUniform() const { return m_maxAlpha; }
};

// "common:shaders/ui/stereopassthru.shd".
class StereoPassthruBlit : public BlitEffect {
public:
    bool load(RenderDevice* device, const char* path) override;
    // As the mono blit, also the aspect ratio, the lens offset and the four
    // distortion coefficients (one four-component value); nothing without a
    // program.
    void begin(const StereoBlitParams* params);
    void draw(const StereoBlitParams& params);

private:
    u32 m_aspectRatio = kNoUniform;
    u32 m_lensOffset = kNoUniform;
    u32 m_distortion = kNoUniform;
};

// Where a pass input comes from.
enum PostEffectInputType : u32 {
    PEI_INPUT_ATTACHMENT = 0,  // an attachment of the chain's input target
    PEI_PASS = 1,              // attachment 0 of another pass, named by arg0
    PEI_PREVIOUS = 2,          // the previous enabled pass (the input's first texture before any)
    PEI_TEXTURE_RESOURCE = 3,  // a texture resource named by arg0
    PEI_TARGET_ATTACHMENT = 4, // an attachment of a given render target
};

constexpr u32 kPostEffectMaxInputs = 8;
constexpr u32 kNoPass = 0xFFFFFFFFu;
constexpr u32 kDefaultPassFormat = 0xFFFFFFFFu;

struct PostEffectBinding {
    u32 type = PEI_PREVIOUS;
    String arg0;
    // Type 1: the resolved pass index, kNoPass while unresolved.
    u32 index = kNoPass;
    // Type 3.
    ResourceHandle texture;
    // Type 4; not owned.
    RenderTarget* target = nullptr;
    // Types 0 and 4.
    u32 attachment = 0;
};

struct PostEffectDesc {
    String name;
    // The shader address the caller gives the pass's material.
    String shaderUri;
    u32 sizeDivisorX = 1;
    u32 sizeDivisorY = 1;
    // Of the pass target's colour; 0xFFFFFFFF (the scripts' default) is PF_RGBA8.
    u32 pixelFormat = kDefaultPassFormat;
    u32 mipCount = 1;
    u32 inputCount = 0;
    PostEffectBinding inputs[kPostEffectMaxInputs];
};

class PostEffectPass {
public:
    PostEffectPass() = default;
    // Releases the bindings; the target is the chain's to destroy.
    ~PostEffectPass() = default;

    // Looks up u_textureSize, u_texelSize and u_texture0 ... u_texture7 on
    // the program of the material's first pass (missing ones stay none) and
    // gives that pass the state passes draw with: the default with depth
    // test and writes, scissor and culling off. Called once the material has
    // its program; a material without a pass is left alone.
    static void bindShader(PostEffectPass* pass);

    // Named after the pass; its first pass carries the program and values.
    Material material;
    // Owned by the chain, destroyed through the device.
    RenderTarget* target = nullptr;
    u32 nameHash = 0;
    u8 enabled = 1;
    u32 sizeDivisorX = 1;
    u32 sizeDivisorY = 1;
    u32 inputCount = 0;
    PostEffectBinding inputs[kPostEffectMaxInputs];
    u32 textureSizeUniform = kNoUniform;
    u32 texelSizeUniform = kNoUniform;
    u32 textureUniforms[kPostEffectMaxInputs] = {kNoUniform, kNoUniform, kNoUniform, kNoUniform,
                                                 kNoUniform, kNoUniform, kNoUniform, kNoUniform};

    PostEffectPass(const PostEffectPass&) = delete;
    PostEffectPass& operator=(const PostEffectPass&) = delete;
};

class PostEffectChain {
public:
    PostEffectChain() = default;
    // clear.
    ~PostEffectChain();

    // No passes, size 0 x 0.
    void init(RenderDevice* device);
    // A new pass at the end with its own target (the size divided by the
    // divisors, at least 1 x 1, with the application's sample count); null
    // (nothing added) without a device or for a type-3 input that names no
    // loadable texture. The material is empty: the caller gives it its pass,
    // then bindShader.
    PostEffectPass* add(const PostEffectDesc* desc);
    // add, then the material becomes a copy of source's first pass, named
    // desc's name, and bindShader. Null as add, or for a source without a
    // pass.
    PostEffectPass* addFromMaterial(const PostEffectDesc* desc, Material* source);
    // Runs every enabled pass in order over input and returns the last
    // output: the input's first texture when no pass ran. Restores view's
    // automatic uniforms afterwards (none without a view). Slots whose input
    // is missing stay unbound.
    TextureGL* run(RenderTarget* input, RenderView* view);
    // Every pass target to the size over its divisors (at least 1 x 1).
    void resize(u32 width, u32 height);
    // The index of the pass of that name hash, or kNoPass.
    u32 findPass(u32 nameHash) const;
    u32 getPassCount() const { return m_passes.count(); }
    PostEffectPass* getPass(u32 i) const { return i < m_passes.count() ? m_passes[i] : nullptr; }
    // Destroys every pass and its target.
    void clear();

    RenderDevice* device() const { return m_device; }
    u32 width() const { return m_width; }
    u32 height() const { return m_height; }

    PostEffectChain(const PostEffectChain&) = delete;
    PostEffectChain& operator=(const PostEffectChain&) = delete;

private:
    TextureGL* inputTexture(PostEffectPass* pass, u32 slot, u32 passIndex, RenderTarget* input,
                            TextureGL* current);
    void destroyPass(PostEffectPass* pass);

    RenderDevice* m_device = nullptr;
    u32 m_width = 0;
    u32 m_height = 0;
    Array<PostEffectPass*> m_passes;
};

// The sample count pass targets are made with: the application's, 1 without
// one.
u32 postEffectSampleCount();

} // namespace kelvo
