/*
 * Draws full-screen passes with GL programs, either as single blits or as a chain in which each
 * pass renders into a target of its own. A blit looks up its uniforms in load, and its draw runs
 * begin, one rectangle over the viewport and end, so the state set for one blit does not leak into
 * the next. The chain needs init before add, and resize to give its targets a real size. Its run
 * then walks the passes in insertion order, handing the colour texture of the last pass that drew
 * to the next and finally to the caller.
 */
#include "engine/render/post_effect.h"

#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/filesystem/uri.h"
#include "engine/lua/application_base.h"
#include "engine/render/automatic_uniforms.h"
#include "engine/render/render_device.h"
#include "engine/render/render_target.h"
#include "engine/render/render_view.h"
#include "engine/render/shader.h"
#include "engine/render/texture.h"
#include "engine/resource/texture_resource.h"

#include <cstdio>

namespace kelvo {

// Gives 1 both without an application and for a configured count of 0, so callers can test samples
// > 1 and never pass 0 on to target creation.
u32 postEffectSampleCount() {
    return g_application != nullptr && g_application->m_sampleCount > 0 ? g_application->m_sampleCount : 1;
}

// Blits.

BlitEffect::~BlitEffect() {
    // With a device the program goes back through it; without one nothing else can release it, so
    // it is deleted directly.
    if (m_shader != nullptr) {
        if (m_device != nullptr) {
            m_device->destroyShader(m_shader);
        } else {
            delete m_shader;
        }
        m_shader = nullptr;
    }
}

// Returns true only with both a device and a program. With a null device m_shader ends up null,
// which the begin and draw methods test before doing anything. A null path, or one without a
// record, reaches loadShader as an empty name.
bool BlitEffect::load(RenderDevice* device, const char* path) {
    m_device = device;
    if (m_shader != nullptr) {
        delete m_shader;
        m_shader = nullptr;
    }
    const UriRecord* record = path != nullptr ? getUriManager()->registerOrFind(Uri(path)) : nullptr;
    const char* file = record != nullptr ? record->path.text() : "";
    if (device != nullptr) {
        m_shader = device->loadShader(file, true);
    }
    if (device != nullptr && m_shader == nullptr) {
        KELVO_LOG_WRN("blit: no program from \"%s\"\n", path != nullptr ? path : "");
    }
    return m_device != nullptr && m_shader != nullptr;
}

// Folds "no program" and "no such uniform" into kNoUniform, which lets the load methods run their
// lookups even after a failed load.
u32 BlitEffect::findUniform(const char* name) const {
    u32 index = kNoUniform;
    if (m_shader == nullptr || !m_shader->findUniform(name, &index)) {
        return kNoUniform;
    }
    return index;
}

// Starts over from defaultRenderState, so anything set on m_renderState or m_sampler before load
// is lost. The load methods call this last.
void BlitEffect::resetRenderState() {
    m_renderState = defaultRenderState;
    m_renderState.blendEnable = 0;
    m_renderState.depthEnable = 0;
    m_renderState.depthWrite = 0;
    m_renderState.scissorEnable = 0;
    m_renderState.cullingEnable = 0;
    m_renderState.ditherEnable = 0;
    m_sampler.word = kPostEffectSampler;
}

// A null scissor leaves the scissor fields as they are instead of switching them off. Clearing
// them is the job of end, so each begin needs its end, or the rectangle of one blit would still
// clip the next.
void BlitEffect::applyScissorAndState(const BlitScissor* scissor) {
    if (scissor != nullptr) {
        m_renderState.scissorEnable = 1;
        m_renderState.scissorX = static_cast<i32>(scissor->x);
        m_renderState.scissorY = static_cast<i32>(scissor->y);
        m_renderState.scissorWidth = static_cast<i32>(scissor->width);
        m_renderState.scissorHeight = static_cast<i32>(scissor->height);
    }
    if (m_device != nullptr) {
        m_device->applyRenderState(&m_renderState);
    }
}

// The state is applied again even if no scissor was set. After a scissored blit this is what tells
// the device that the scissor is off, since changing m_renderState alone does not reach it.
void BlitEffect::end() {
    if (m_renderState.scissorEnable != 0) {
        m_renderState.scissorEnable = 0;
        m_renderState.scissorX = 0;
        m_renderState.scissorY = 0;
        m_renderState.scissorWidth = 0;
        m_renderState.scissorHeight = 0;
    }
    if (m_device != nullptr) {
        m_device->applyRenderState(&m_renderState);
    }
}

void BlitEffect::findTextureAndAlphaUniforms() {
    m_texture = findUniform("u_texture0");
    m_minAlpha = findUniform("u_minAlpha");
    m_maxAlpha = findUniform("u_maxAlpha");
}

// Requires a program: m_shader is not tested here, and both begin methods return early without
// one. The version is handed back so that a caller can stamp further uniforms of the same blit
// with the same value.
u32 BlitEffect::uploadTextureAndAlpha(TextureGL* texture, const f32* minAlpha, const f32* maxAlpha) {
    const u32 version = AutomaticUniforms::viewVersion();
    const u32 sampler = m_sampler.word;
    m_shader->bindUniformTextures(m_texture, version, &texture, &sampler, 1);
    m_shader->setUniformFloats(m_minAlpha, version, minAlpha, 1);
    m_shader->setUniformFloats(m_maxAlpha, version, maxAlpha, 1);
    return version;
}

// The lookups have to follow the base load because they query the program it has just made. The
// result is that of the base load; a uniform that is missing does not turn it into a failure.
bool PassthruBlit::load(RenderDevice* device, const char* path) {
    const bool ok = BlitEffect::load(device, path);
    findTextureAndAlphaUniforms();
    resetRenderState();
    return ok;
}

// Null params bind the program and apply the state but upload nothing, leaving the texture and
// alpha values to the caller.
void PassthruBlit::begin(const BlitParams* params) {
    if (m_shader == nullptr) {
        return;
    }
    m_shader->bind();
    if (params != nullptr) {
        uploadTextureAndAlpha(params->texture, &params->minAlpha, &params->maxAlpha);
    }
    applyScissorAndState(params != nullptr ? params->scissor : nullptr);
}

// Draws into whatever target and viewport are current; none is bound here. The corners -1 and 1
// are the edges of clip space, so the rectangle fills the viewport unless the scissor cuts it.
void PassthruBlit::draw(const BlitParams& params) {
    if (m_shader == nullptr || m_device == nullptr) {
        return;
    }
    begin(&params);
    m_device->drawRect(-1.0f, 1.0f, 1.0f, -1.0f);
    end();
}

bool StereoPassthruBlit::load(RenderDevice* device, const char* path) {
    const bool ok = BlitEffect::load(device, path);
    findTextureAndAlphaUniforms();
    m_aspectRatio = findUniform("u_aspectRatio");
    m_lensOffset = findUniform("u_lensOffset");
    m_distortion = findUniform("u_distortion");
    resetRenderState();
    return ok;
}

// Follows the same order as the plain blit, with the three lens values added under the version
// returned by the shared upload.
void StereoPassthruBlit::begin(const StereoBlitParams* params) {
    if (m_shader == nullptr) {
        return;
    }
    m_shader->bind();
    if (params != nullptr) {
        const u32 version = uploadTextureAndAlpha(params->texture, &params->minAlpha, &params->maxAlpha);
        m_shader->setUniformFloats(m_aspectRatio, version, &params->aspectRatio, 1);
        m_shader->setUniformFloats(m_lensOffset, version, &params->lensOffset, 1);
        m_shader->setUniformFloats(m_distortion, version, params->distortion, 1);
    }
    applyScissorAndState(params != nullptr ? params->scissor : nullptr);
}

void StereoPassthruBlit::draw(const StereoBlitParams& params) {
    if (m_shader == nullptr || m_device == nullptr) {
        return;
    }
    begin(&params);
    m_device->drawRect(-1.0f, 1.0f, 1.0f, -1.0f);
    end();
}

// Passes.

void PostEffectPass::bindShader(PostEffectPass* pass) {
    // Needs the program to be in pass 0 of the material already, because the uniform indices
    // stored here belong to that program. If the program is replaced, this has to run again.
    // Without a program each index becomes kNoUniform.
    if (pass == nullptr) {
        return;
    }
    MaterialPass* materialPass = pass->material.getPass(0);
    if (materialPass == nullptr) {
        return;
    }
    ShaderGL_ES2* program = materialPass->getShader();
    auto find = [program](const char* name) {
        u32 index = kNoUniform;
        return program != nullptr && program->findUniform(name, &index) ? index : kNoUniform;
    };
    pass->textureSizeUniform = find("u_textureSize");
    pass->texelSizeUniform = find("u_texelSize");
    for (u32 j = 0; j < kPostEffectMaxInputs; ++j) {
        // "u_texture" takes 9 characters, so 16 bytes leave room for six digits and the
        // terminator.
        char name[16];
        std::snprintf(name, sizeof(name), "u_texture%u", j);
        pass->textureUniforms[j] = find(name);
    }
    // Replaces the whole render state of the material pass, including what addFromMaterial copied
    // from its source. Fields not switched off below, such as blending, take their default values.
    RenderState state = defaultRenderState;
    state.depthEnable = 0;
    state.depthWrite = 0;
    state.scissorEnable = 0;
    state.cullingEnable = 0;
    materialPass->renderState = state;
}

// The chain.

PostEffectChain::~PostEffectChain() {
    clear();
    m_passes.release();
}

// The old passes are cleared before m_device changes, since their targets must go back to the
// device that made them. The size drops to 0, so passes added before the next resize get 1 x 1
// targets.
void PostEffectChain::init(RenderDevice* device) {
    clear();
    m_device = device;
    m_width = 0;
    m_height = 0;
}

namespace {

// Never gives 0, which would be no usable target size: 1080 / 4 is 270, 3 / 8 rounds down to 0 and
// becomes 1, and a divisor of 0 also gives 1.
u32 dividedSize(u32 size, u32 divisor) {
    const u32 quotient = divisor != 0 ? size / divisor : 1;
    return quotient != 0 ? quotient : 1;
}

} // namespace

// Returns null, with the chain unchanged, if the device, the description, a texture resource or
// the target is missing. On success the chain owns the pass and the pointer is only borrowed. The
// pass has no program from here, so run skips it until its material gets one.
PostEffectPass* PostEffectChain::add(const PostEffectDesc* desc) {
    if (m_device == nullptr || desc == nullptr) {
        return nullptr;
    }
    PostEffectPass* pass = new PostEffectPass();
    // Inputs beyond kPostEffectMaxInputs are dropped without a message.
    const u32 inputCount = desc->inputCount < kPostEffectMaxInputs ? desc->inputCount : kPostEffectMaxInputs;
    for (u32 j = 0; j < inputCount; ++j) {
        const PostEffectBinding& from = desc->inputs[j];
        PostEffectBinding& to = pass->inputs[j];
        to.type = from.type;
        to.arg0 = from.arg0;
        to.index = from.index;
        to.texture = from.texture;
        to.target = from.target;
        to.attachment = from.attachment;
        if (to.type == PEI_PASS) {
            // This pass is not in the list yet, so only earlier passes can be found. A name that
            // belongs to a later pass gives kNoPass here and is looked up again in inputTexture.
            to.index = findPass(fnv1aHash(to.arg0.text()));
        } else if (to.type == PEI_TEXTURE_RESOURCE) {
            const Uri uri(to.arg0.text());
            to.texture = lookupMaterialResource(uri, TextureResource::typeRecord()->hash());
            // A texture that cannot be resolved fails the whole pass. Its loaded state is checked
            // separately on each run, in inputTexture.
            if (!to.texture.isValid() || TextureResource::fromHandle(to.texture, true) == nullptr) {
                KELVO_LOG_WRN("post effect \"%s\": no texture \"%s\"\n", desc->name.text(), to.arg0.text());
                delete pass;
                return nullptr;
            }
        }
    }
    const u32 w = dividedSize(m_width, desc->sizeDivisorX);
    const u32 h = dividedSize(m_height, desc->sizeDivisorY);
    pass->material.setName(desc->name.text());
    const u32 samples = postEffectSampleCount();
    pass->target = m_device->createRenderTarget(w, h, samples > 1, samples);
    if (pass->target == nullptr) {
        delete pass;
        return nullptr;
    }
    const u32 format = desc->pixelFormat == kDefaultPassFormat ? static_cast<u32>(PF_RGBA8) : desc->pixelFormat;
    pass->target->attach(0, format, AK_TEXTURE_2D, desc->mipCount != 0 ? desc->mipCount : 1);
    pass->nameHash = fnv1aHash(desc->name.text());
    pass->enabled = 1;
    pass->inputCount = inputCount;
    pass->sizeDivisorX = desc->sizeDivisorX;
    pass->sizeDivisorY = desc->sizeDivisorY;
    m_passes.pushBack(pass);
    return pass;
}

PostEffectPass* PostEffectChain::addFromMaterial(const PostEffectDesc* desc, Material* source) {
    if (source == nullptr || source->getPass(0) == nullptr) {
        return nullptr;
    }
    PostEffectPass* pass = add(desc);
    if (pass == nullptr) {
        return nullptr;
    }
    pass->material.setPassCount(1);
    // bindShader has to come after this copy, since it reads the program from pass 0 and
    // overwrites the render state copied here.
    pass->material.getPass(0)->copyFrom(*source->getPass(0));
    pass->material.prepare();
    PostEffectPass::bindShader(pass);
    return pass;
}

// With duplicate names the earliest pass wins.
u32 PostEffectChain::findPass(u32 nameHash) const {
    for (u32 i = 0; i < m_passes.count(); ++i) {
        if (m_passes[i]->nameHash == nameHash) {
            return i;
        }
    }
    return kNoPass;
}

// Null means that the slot stays unbound for this draw. The binding is not const because a pass
// name resolved here is kept in its index for later runs.
TextureGL* PostEffectChain::inputTexture(PostEffectPass* pass, u32 slot, u32 passIndex, RenderTarget* input,
                                         TextureGL* current) {
    PostEffectBinding& b = pass->inputs[slot];
    switch (b.type) {
    case PEI_INPUT_ATTACHMENT:
        return input != nullptr ? input->getTexture(static_cast<i32>(b.attachment)) : nullptr;
    case PEI_PASS:
        if (b.index == kNoPass) {
            b.index = findPass(fnv1aHash(b.arg0.text()));
        }
        // A name that matches nothing, or this very pass (it would sample
        // the target it draws into), leaves the slot unbound.
        if (b.index == kNoPass || b.index >= m_passes.count() || b.index == passIndex) {
            return nullptr;
        }
        // The named pass need not have drawn in this run. If it is disabled or comes later in the
        // chain, the slot samples whatever its target already holds.
        return m_passes[b.index]->target != nullptr ? m_passes[b.index]->target->getTexture(0) : nullptr;
    case PEI_PREVIOUS:
        return current;
    case PEI_TEXTURE_RESOURCE: {
        if (!b.texture.isValid() || b.texture.getState() != Resource::stateLoaded) {
            return nullptr;
        }
        TextureResource* resource = TextureResource::fromHandle(b.texture, false);
        return resource != nullptr ? resource->texture() : nullptr;
    }
    case PEI_TARGET_ATTACHMENT:
        return b.target != nullptr ? b.target->getTexture(static_cast<i32>(b.attachment)) : nullptr;
    default:
        return nullptr;
    }
}

// Returns the colour texture of the last pass that drew, or that of the input if none did, so the
// result may be null. It belongs to a target and must not be used after clear. No earlier target
// is bound back.
TextureGL* PostEffectChain::run(RenderTarget* input, RenderView* view) {
    TextureGL* current = input != nullptr ? input->getTexture(0) : nullptr;
    for (u32 i = 0; i < m_passes.count(); ++i) {
        PostEffectPass* pass = m_passes[i];
        MaterialPass* materialPass = pass->material.getPass(0);
        ShaderGL_ES2* program = materialPass != nullptr ? materialPass->getShader() : nullptr;
        // A skipped pass leaves current alone: with A, B and C in the chain and B disabled, a
        // PEI_PREVIOUS input of C reads the output of A.
        if (pass->enabled == 0 || program == nullptr || pass->target == nullptr) {
            continue;
        }
        program->bind();
        // The target first: building it at its first bind creates textures,
        // which must not displace the inputs bound below.
        pass->target->bind();
        pass->target->setViewport(
            RenderRect{0, 0, static_cast<i32>(m_width), static_cast<i32>(m_height)}, false);

        // Slot j owns elements j * 2 and j * 2 + 1. A 640 x 360 texture in slot 1 puts 640 and 360
        // into sizes[2] and sizes[3], and 1/640 and 1/360 into texels. Unbound slots keep zeros.
        f32 sizes[kPostEffectMaxInputs * 2] = {};
        f32 texels[kPostEffectMaxInputs * 2] = {};
        for (u32 j = 0; j < pass->inputCount; ++j) {
            TextureGL* texture = inputTexture(pass, j, i, input, current);
            const u32 uniform = pass->textureUniforms[j];
            if (texture == nullptr) {
                // Unbound: nothing from an earlier draw stays on its unit.
                const ShaderParameter* parameter = program->uniform(uniform);
                // The mask has one bit per texture unit, so unit 3 gives 8. Units from 32 up are
                // left out because shifting a 32-bit value that far is undefined.
                if (m_device != nullptr && parameter != nullptr && !parameter->units.isEmpty() &&
                    parameter->units[0] < 32) {
                    m_device->unbindTextures(1u << parameter->units[0]);
                }
                continue;
            }
            const u32 sampler = kPostEffectSampler;
            program->bindUniformTextures(uniform, i, &texture, &sampler, 1);
            const u32 w = texture->getWidth();
            const u32 h = texture->getHeight();
            sizes[j * 2] = static_cast<f32>(w);
            sizes[j * 2 + 1] = static_cast<f32>(h);
            texels[j * 2] = w != 0 ? 1.0f / static_cast<f32>(w) : 0.0f;
            texels[j * 2 + 1] = h != 0 ? 1.0f / static_cast<f32>(h) : 0.0f;
        }

        AutomaticUniforms::setTargetSize(pass->target);
        materialPass->applyParameters();
        materialPass->applyRenderState();
        if (pass->inputCount > 0) {
            // A fresh version each run: the pass index and sizes' stamps stay
            // the same across a resize.
            const u32 version = m_device != nullptr ? m_device->nextUniformGeneration() : i;
            // Counts slots, not floats: three inputs pass 3 for six floats.
            const u16 count = static_cast<u16>(pass->inputCount);
            program->setUniformFloats(pass->textureSizeUniform, version, sizes, count);
            program->setUniformFloats(pass->texelSizeUniform, version, texels, count);
        }
        if (m_device != nullptr) {
            m_device->drawRect(-1.0f, 1.0f, 1.0f, -1.0f);
        }
        pass->target->discard(true);
        pass->target->generateMipmaps();
        current = pass->target->getTexture(0);
    }
    // The loop pointed the automatic uniforms at the pass targets. This puts the values of the
    // view back for later draws; with a null view they stay as the last pass left them.
    if (view != nullptr) {
        AutomaticUniforms::setViewValues(view);
    }
    return current;
}

// Each pass keeps its own divisors: 1920 x 1080 with divisors 2 and 4 gives 960 x 270. The full
// size is stored for passes added later and for the viewport in run. The targets are bound along
// the way and no earlier one is restored.
void PostEffectChain::resize(u32 width, u32 height) {
    for (PostEffectPass* pass : m_passes) {
        if (pass->target == nullptr) {
            continue;
        }
        // The sample count the target was made with stays.
        pass->target->resize(dividedSize(width, pass->sizeDivisorX), dividedSize(height, pass->sizeDivisorY), 0);
        pass->target->bind();
        pass->target->discard(true);
    }
    m_width = width;
    m_height = height;
}

// Frees the pass but leaves its pointer in m_passes, so the caller must drop the entry, as clear
// does by releasing the list after its loop.
void PostEffectChain::destroyPass(PostEffectPass* pass) {
    if (pass->target != nullptr) {
        if (m_device != nullptr) {
            m_device->destroyRenderTarget(pass->target);
        } else {
            delete pass->target;
        }
        pass->target = nullptr;
    }
    delete pass;
}

void PostEffectChain::clear() {
    for (PostEffectPass* pass : m_passes) {
        destroyPass(pass);
    }
    m_passes.release();
}

} // namespace kelvo
