/*
 * Builds and runs a graph of scene and image nodes, held in several alternative branches of which
 * one is current. addNode fills the branches, init and activate size them, and renderFrame walks
 * the current branch in order, handing each node's output target to the next image node. Scene
 * nodes fill a render queue in prepare and execute it in render; image nodes draw a rectangle
 * through a material pass. Image passes of all graphs share one registry, which lets inputs name
 * passes and lets dying views, targets and passes be unbound. The forget and unbind calls keep the
 * raw pointers held here from dangling.
 */
#include "engine/render/render_graph.h"

#include "engine/core/engine_core.h"
#include "engine/render/render_debug.h"
#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/filesystem/uri.h"
#include "engine/lua/application_base.h"
#include "engine/render/automatic_uniforms.h"
#include "engine/render/display_device.h"
#include "engine/render/material.h"
#include "engine/render/pixel_format.h"
#include "engine/render/render_device.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_queue.h"
#include "engine/render/render_state.h"
#include "engine/render/render_target.h"
#include "engine/render/render_view.h"
#include "engine/render/shader.h"
#include "engine/render/texture.h"
#include "engine/resource/posteffect_resource.h"
#include "engine/resource/resource_manager.h"
#include "engine/scene/sg_camera.h"
#include "engine/resource/texture_resource.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_camera.h"
#include "engine/scene/sg_render_graph.h"

#include <cstdio>

namespace kelvo {

namespace {

// Indexed by branch number, so the order must match the numbers chooseBranch returns: 1 handheld,
// 2 mobilevr, 3 desktopvr, 4 cinematic. The display rules never pick 5 (debug); it is reached only
// by a forced branch or by the scan for a non-empty one.
const char* const kBranchNames[kRenderGraphBranchCount] = {"default",   "handheld",  "mobilevr",
                                                           "desktopvr", "cinematic", "debug"};

// Non-owning list of the built passes of every graph. As a function-local static it is constructed
// on first use, so no other static's initialisation order matters.
Array<RGImagePassData*>& imagePassRegistry() {
    static Array<RGImagePassData*> registry;
    return registry;
}

// Pre-incremented in init, so the first pass gets 1, and a pass that is initialised again takes a
// new number.
u32 s_passSerial = 0;
// Advances once per image draw that reaches the uniform step, so the size uniforms of two
// successive draws carry different version numbers.
u32 s_sizeVersion = 0;
// Shared by every graph in the process, not kept per graph; see RGSceneNode::prepare for its
// effect.
bool s_sceneQueueingSuspended = false;

RenderManager* manager() { return findRenderManager(); }

DisplayDevice* currentDisplay() {
    RenderManager* m = manager();
    return m != nullptr ? m->getCurrentDisplay() : nullptr;
}

bool highQualityOn() {
    RenderManager* m = manager();
    return m != nullptr && m->highQualityEnabled();
}

// Never returns 0: without an application, or with a sample count of 0, targets are created with
// one sample.
u32 applicationSamples() {
    return g_application != nullptr && g_application->m_sampleCount != 0 ? g_application->m_sampleCount : 1;
}

// A divisor of 0 means no division, and the result is at least 1 so that no target gets an empty
// side. 1920 by 4 gives 480, while 3 by 8 gives 0 and is raised to 1.
u32 divided(u32 size, u32 divisor) {
    const u32 q = divisor != 0 ? size / divisor : size;
    return q != 0 ? q : 1;
}

// 0xFFFFFFFF selects PF_RGBA8; any other value passes through unchanged.
u32 passFormat(u32 format) { return format == 0xFFFFFFFFu ? static_cast<u32>(PF_RGBA8) : format; }

// The target's texture of an attachment, or null.
TextureGL* textureOf(RenderTarget* target, u32 attachment) {
    return target != nullptr ? target->getTexture(static_cast<i32>(attachment)) : nullptr;
}

// Takes the pointer by reference and nulls it, so a repeated call returns at the first test.
// Callers unbind image inputs from the target beforehand, since this function does not look at the
// registry.
void destroyTarget(RenderDevice* device, RenderTarget*& target) {
    if (target == nullptr) {
        return;
    }
    if (device != nullptr) {
        device->destroyRenderTarget(target);
    } else {
        // Without a device there is nobody to hand the target back to, so it is deleted directly.
        delete target;
    }
    target = nullptr;
}

bool displayIsUnfixedStereo(DisplayDevice* display) {
    return display != nullptr && display->getType() == DT_LENS_STEREO && !display->hasFixedRenderSize();
}

} // namespace

const char* renderGraphBranchName(u32 branch) { return branch < kRenderGraphBranchCount ? kBranchNames[branch] : ""; }

// ---------------------------------------------------------------- nodes

RGNode::RGNode(u32 kind, const char* name) : m_kind(kind), m_name(name), m_nameHash(fnv1aHash(name != nullptr ? name : "")) {}

RGNode::~RGNode() = default;

// The screen flag is good for one draw. When the last node has drawn to the screen, the flag is
// cleared and null is returned, which tells renderFrame that no off-screen image holds the result.
RenderTarget* RGNode::renderNode(RGNode* node, RenderTarget* input, bool isLast) {
    RenderTarget* r = node->render(input, isLast);
    if (isLast && node->m_renderToScreen != 0) {
        node->m_renderToScreen = 0;
        return nullptr;
    }
    return r;
}

RGSceneNode::RGSceneNode(const char* name, RenderDevice* device) : RGNode(RGK_SCENE, name), m_queue(new RenderQueue(device)) {}

// prepare leaves this node's queue set as the manager's current one, so the manager must let go of
// it before the queue is deleted.
RGSceneNode::~RGSceneNode() {
    RenderManager* m = manager();
    if (m != nullptr && m->getCurrentQueueRaw() == m_queue) {
        m->setCurrentQueue(nullptr);
    }
    delete m_queue;
}

void RGSceneNode::resize(u32 w, u32 h) {
    if (m_view != nullptr) {
        m_view->resize(w, h);
    }
}

RenderTarget* RGSceneNode::getOutput() { return m_view != nullptr ? m_view->getRenderTarget(m_eyeIndex) : nullptr; }

void RGSceneNode::prepare() {
    // Returning this early leaves the queue as the last prepare filled it, so render repeats the
    // old contents while queueing is suspended.
    if (s_sceneQueueingSuspended) {
        return;
    }
    DisplayDevice* display = currentDisplay();
    if (m_view != nullptr) {
        if (display != nullptr && display->getViewCount() > 1) {
            m_view->createStereoCamera();
        }
        // -1 (no pass) wraps to 0xFFFFFFFF rather than converting a negative.
        m_view->setPassId(static_cast<u32>(static_cast<i32>(m_passId)));
        m_view->update();
    }
    // Cleared even when the scene, view or camera is null, so draws from an earlier frame are not
    // executed again.
    m_queue->clear();
    RenderManager* m = manager();
    if (m_scene != nullptr && m_view != nullptr && m_cameraNode != nullptr) {
        if (m != nullptr) {
            // The scene is drawn with this node's queue as the manager's current one, so the
            // switch has to come before the render call. It is not undone afterwards.
            m->setCurrentQueue(m_queue);
        }
        m_scene->render(m_view, 0);
    }
    // The debug drawing's retained solids and billboards join the pass.
    if (m_view != nullptr && g_renderDebug != nullptr && m != nullptr) {
        // The solids must go into this node's queue even if the block above was skipped and
        // another queue is current. That other queue is put back afterwards.
        RenderQueue* previous = m->getCurrentQueueRaw();
        m->setCurrentQueue(m_queue);
        g_renderDebug->renderSolids(m_view);
        m->setCurrentQueue(previous);
    }
    // Sorting comes last because both the scene and the debug drawing may have added entries.
    m_queue->sort();
}

RenderTarget* RGSceneNode::render(RenderTarget*, bool) {
    // With no scene or camera nothing is drawn or cleared, yet the view's target is still
    // returned, so the image nodes that follow have an input and keep running.
    if (m_scene == nullptr || m_view == nullptr || m_cameraNode == nullptr) {
        return m_view != nullptr ? m_view->getRenderTarget(m_eyeIndex) : nullptr;
    }
    // The eye must be chosen before beginRender, and the same index picks the returned target.
    // renderFrame sets -1 for a single view and the eye number otherwise.
    m_view->setEyeIndex(m_eyeIndex);
    m_view->beginRender(m_renderToScreen != 0);
    m_view->clear();
    m_queue->execute();
    m_view->endRender(m_renderToScreen != 0);
    return m_view->getRenderTarget(m_eyeIndex);
}

// ---------------------------------------------------------------- image passes

RGImagePassData::RGImagePassData() { init(); }

// Leaving the registry clears the inputs that point at this pass; destroying the target then
// clears those that point at the target itself. Both must happen before the memory goes away.
RGImagePassData::~RGImagePassData() {
    leaveRegistry();
    destroyTargetOwned();
}

void RGImagePassData::destroyTargetOwned() {
    unbindTarget(m_target);
    destroyTarget(m_device, m_target);
}

// Resets inputs and samplers to defaults and takes a fresh serial. build calls it at the start and
// again on failure, so a failed build leaves no half-filled inputs behind.
void RGImagePassData::init() {
    for (RGImageInput& in : m_inputs) {
        in = RGImageInput();
    }
    for (u32& s : m_samplers) {
        s = SamplerState::kDefault;
    }
    m_serial = ++s_passSerial;
}

void RGImagePassData::leaveRegistry() {
    if (m_registered == 0) {
        return;
    }
    m_registered = 0;
    Array<RGImagePassData*>& registry = imagePassRegistry();
    for (u32 i = 0; i < registry.count(); ++i) {
        if (registry[i] == this) {
            registry.removeAt(i);
            break;
        }
    }
    // Inputs of other passes (of any graph) bound to this one are unbound.
    for (RGImagePassData* other : registry) {
        // Walks every input slot rather than the first m_inputCount, so a pointer in an unused
        // slot is cleared too.
        for (RGImageInput& in : other->m_inputs) {
            if (in.pass == this) {
                in.pass = nullptr;
            }
        }
    }
}

// Returns false with the pass unregistered when the device is null or an input cannot be resolved.
// The pass enters the registry only at the end, so other passes cannot find it by name before it
// is complete.
bool RGImagePassData::build(RenderDevice* device, u32 width, u32 height, const RGNodeDesc& desc) {
    if (device == nullptr) {
        return false;
    }
    init();
    // Inputs beyond kRGMaxInputs are dropped without a message.
    const u32 count = desc.inputCount < kRGMaxInputs ? desc.inputCount : kRGMaxInputs;
    for (u32 j = 0; j < count; ++j) {
        const RGImageInput& from = desc.inputs[j];
        RGImageInput& in = m_inputs[j];
        in = from;
        if (from.type == RGI_IMAGE_PASS) {
            // Looks among passes that are already registered, from any graph. A pass must
            // therefore be built after the passes it reads, and it cannot find itself here.
            in.pass = findRegistered(fnv1aHash(from.arg0.text()));
            if (in.pass == nullptr) {
                logError("RenderGraph: node %s: no image pass is named %s\n", desc.name.text(), from.arg0.text());
                init();
                return false;
            }
        } else if (from.type == RGI_TEXTURE) {
            ResourceManager* resources = getResourceManager();
            if (resources != nullptr) {
                Uri uri(from.arg0.text());
                in.texture = resources->getResource(uri, TextureResource::typeRecord()->hash());
            }
            if (TextureResource::fromHandle(in.texture, true) == nullptr) {
                logError("RenderGraph: node %s: %s is not a loadable texture\n", desc.name.text(), from.arg0.text());
                init();
                return false;
            }
        }
    }
    m_device = device;
    m_sizeDivisorX = desc.sizeDivisorX;
    m_sizeDivisorY = desc.sizeDivisorY;
    // Width and height are divided separately, so 1280x720 with divisors 2 and 4 gives a 640x180
    // target. RGImageNode::resize applies the same divisors later, which is why they are stored.
    m_target = device->createRenderTarget(divided(width, m_sizeDivisorX), divided(height, m_sizeDivisorY), false,
                                          applicationSamples());
    if (m_target != nullptr) {
        m_target->attach(0, passFormat(desc.pixelFormat), AK_TEXTURE_2D, desc.mipCount);
    }
    m_nameHash = fnv1aHash(desc.name.text());
    m_enabled = 1;
    m_inputCount = count;
    imagePassRegistry().pushBack(this);
    m_registered = 1;
    return true;
}

// Caches uniform locations from the shader of material pass 0, with -1 for a uniform the shader
// does not have. It needs the material to be set first, and must run again if the material
// changes, or render would use the locations of another shader.
void RGImagePassData::bindShader() {
    m_textureSizeLocation = -1;
    m_texelSizeLocation = -1;
    for (i32& l : m_textureLocations) {
        l = -1;
    }
    MaterialPass* pass = m_material != nullptr ? m_material->getPass(0) : nullptr;
    ShaderGL_ES2* shader = pass != nullptr ? pass->getShader() : nullptr;
    if (shader == nullptr) {
        return;
    }
    u32 index = 0;
    if (shader->findUniform("u_textureSize", &index)) {
        m_textureSizeLocation = static_cast<i32>(index);
    }
    if (shader->findUniform("u_texelSize", &index)) {
        m_texelSizeLocation = static_cast<i32>(index);
    }
    for (u32 j = 0; j < kRGMaxInputs; ++j) {
        char name[16];
        // Slot 0 looks for u_texture0, slot 1 for u_texture1 and so on. The slot number is also
        // the index into m_inputs, so the order of inputs in the description decides which sampler
        // gets which image.
        std::snprintf(name, sizeof(name), "u_texture%u", j);
        if (shader->findUniform(name, &index)) {
            m_textureLocations[j] = static_cast<i32>(index);
        }
    }
}

// Resolves an input to a texture at draw time, because targets can change between frames. The
// input argument is the previous node's output; null means the slot has nothing to bind.
TextureGL* RGImagePassData::inputTexture(const RGImageInput& in, RenderTarget* input) const {
    switch (in.type) {
    case RGI_ATTACHMENT:
        return textureOf(input, in.attachment);
    case RGI_IMAGE_PASS:
        // Never the pass being drawn: its target is the destination.
        if (in.pass == nullptr || in.pass == this) {
            return nullptr;
        }
        return textureOf(in.pass->m_target, 0);
    case RGI_INPUT:
        return textureOf(input, 0);
    case RGI_TEXTURE: {
        TextureResource* texture = TextureResource::fromHandle(in.texture, false);
        return texture != nullptr ? texture->texture() : nullptr;
    }
    case RGI_TARGET:
    case RGI_VIEW:
    case RGI_NODE: {
        RenderTarget* t = in.target;
        // A directly bound target wins; the view is asked for its current target only when none is
        // set.
        if (t == nullptr && in.view != nullptr) {
            t = in.view->getCurrentRenderTarget();
        }
        return textureOf(t, in.attachment);
    }
    default:
        return nullptr;
    }
}

// Draws one rectangle with material pass 0 and returns the destination, or null if the pass is
// disabled or has no material, device or shader. A null result makes renderFrame skip the image
// nodes after it, until a scene node supplies a new output.
RenderTarget* RGImagePassData::render(RenderTarget* input, u32 w, u32 h, bool toScreen, bool isLast,
                                      RenderTarget* override) {
    if (m_enabled == 0 || m_material == nullptr || m_device == nullptr) {
        return nullptr;
    }
    MaterialPass* pass = m_material->getPass(0);
    ShaderGL_ES2* shader = pass != nullptr ? pass->getShader() : nullptr;
    if (shader == nullptr) {
        return nullptr;
    }
    // Applied before the clear so that state left over from an earlier draw does not carry into
    // this pass.
    m_device->applyRenderState(&defaultRenderState);
    // Only the last node may draw into the override, such as an eye target; an earlier pass keeps
    // its own target even if an override is passed.
    RenderTarget* dest = override != nullptr && isLast ? override : m_target;
    const RenderRect rect{0, 0, static_cast<i32>(w), static_cast<i32>(h)};
    // A null dest takes the default framebuffer path too, since there is nothing else to bind.
    if (!toScreen && dest != nullptr) {
        dest->bind();
        dest->setViewport(rect, true);
        m_device->clear(dest->getAttachmentMask());
    } else {
        m_device->bindDefaultFramebuffer();
        m_device->setViewport(rect, true);
        m_device->clear(7);
    }
    shader->bind();
    // Two floats per input, width then height: input 1 uses elements 2 and 3. A 1024x512 texture
    // stores 1024 and 512 here and 1/1024 and 1/512 in texels. An input without a texture keeps
    // zeros.
    f32 sizes[kRGMaxInputs * 2] = {};
    f32 texels[kRGMaxInputs * 2] = {};
    for (u32 j = 0; j < m_inputCount; ++j) {
        m_samplers[j] = m_inputs[j].sampler;
        TextureGL* texture = inputTexture(m_inputs[j], input);
        m_bound[j] = texture;
        if (texture == nullptr) {
            continue;
        }
        // A shader may leave an input's sampler undeclared; its size is still recorded below, so
        // the arrays stay aligned with the slots.
        if (m_textureLocations[j] >= 0) {
            shader->bindUniformTextures(static_cast<u32>(m_textureLocations[j]), m_serial, &texture, &m_samplers[j], 1);
        }
        const f32 tw = static_cast<f32>(texture->getWidth());
        const f32 th = static_cast<f32>(texture->getHeight());
        sizes[j * 2] = tw;
        sizes[j * 2 + 1] = th;
        texels[j * 2] = tw != 0.0f ? 1.0f / tw : 0.0f;
        texels[j * 2 + 1] = th != 0.0f ? 1.0f / th : 0.0f;
    }
    // Clears the slots past the inputs in use, so m_bound holds only textures resolved in this
    // draw.
    for (u32 j = m_inputCount; j < kRGMaxInputs; ++j) {
        m_bound[j] = nullptr;
    }
    AutomaticUniforms::setTargetSize(dest);
    pass->applyParameters();
    pass->applyRenderState();
    const u32 version = ++s_sizeVersion;
    if (m_inputCount != 0) {
        if (m_textureSizeLocation >= 0) {
            shader->setUniformFloats(static_cast<u32>(m_textureSizeLocation), version, sizes,
                                     static_cast<u16>(m_inputCount));
        }
        if (m_texelSizeLocation >= 0) {
            shader->setUniformFloats(static_cast<u32>(m_texelSizeLocation), version, texels,
                                     static_cast<u16>(m_inputCount));
        }
    }
    m_device->drawRect(-1.0f, 1.0f, 1.0f, -1.0f);
    if (!toScreen && dest != nullptr) {
        dest->discard(!highQualityOn());
        dest->generateMipmaps();
    }
    // Returned even when the draw went to the screen; RGNode::renderNode turns that case into null
    // for the last node.
    return dest;
}

// Call this while the view is still alive, because it asks the view for its targets. Index -1 is
// the single-view target, 0 and 1 are the eyes. Inputs may hold one of those targets without
// naming the view, so both links are checked.
void RGImagePassData::unbindView(RenderView* view) {
    if (view == nullptr) {
        return;
    }
    RenderTarget* targets[3] = {view->getRenderTarget(-1), view->getRenderTarget(0), view->getRenderTarget(1)};
    for (RGImagePassData* pass : imagePassRegistry()) {
        for (RGImageInput& in : pass->m_inputs) {
            if (in.view == view) {
                in.view = nullptr;
                in.target = nullptr;
            }
            for (RenderTarget* t : targets) {
                if (t != nullptr && in.target == t) {
                    in.target = nullptr;
                }
            }
        }
    }
}

void RGImagePassData::unbindTarget(RenderTarget* target) {
    if (target == nullptr) {
        return;
    }
    for (RGImagePassData* pass : imagePassRegistry()) {
        for (RGImageInput& in : pass->m_inputs) {
            if (in.target == target) {
                in.target = nullptr;
            }
        }
    }
}

u32 RGImagePassData::registeredCount() { return imagePassRegistry().count(); }

RGImagePassData* RGImagePassData::registered(u32 i) {
    Array<RGImagePassData*>& registry = imagePassRegistry();
    return i < registry.count() ? registry[i] : nullptr;
}

// Compares name hashes only. If two passes share a name, the one nearer the front of the registry
// is returned.
RGImagePassData* RGImagePassData::findRegistered(u32 nameHash) {
    for (RGImagePassData* pass : imagePassRegistry()) {
        if (pass->m_nameHash == nameHash) {
            return pass;
        }
    }
    return nullptr;
}

RGImageNode::RGImageNode(const char* name, RenderDevice* device) : RGNode(RGK_IMAGE, name), m_device(device) {}

RGImageNode::~RGImageNode() { setPassData(nullptr); }

// Takes ownership of data and deletes the previous pass. Setting the same pointer again deletes
// nothing, and the destructor passes null to free what is held.
void RGImageNode::setPassData(RGImagePassData* data) {
    if (m_passData != data) {
        delete m_passData;
    }
    m_passData = data;
}

Material* RGImageNode::material() const { return m_passData != nullptr ? m_passData->material() : nullptr; }

RenderTarget* RGImageNode::render(RenderTarget* input, bool isLast) {
    // The override lasts for one draw. It is taken and cleared before the early return, so a node
    // without pass data cannot keep a stale target for a later frame.
    RenderTarget* override = m_overrideTarget;
    m_overrideTarget = nullptr;
    if (m_passData == nullptr) {
        return nullptr;
    }
    return m_passData->render(input, m_width, m_height, m_renderToScreen != 0, isLast, override);
}

// Works out the node's size from the graph's: scale, round up to a multiple of four, then halve
// for stereo. The result is stored undivided; the pass divisors affect only the target.
void RGImageNode::resize(u32 w, u32 h) {
    if (m_scale != 1.0f) {
        w = scaleToU32(static_cast<f64>(w) * static_cast<f64>(m_scale));
        h = scaleToU32(static_cast<f64>(h) * static_cast<f64>(m_scale));
        // Adding 3 and masking the low two bits rounds up: 1281 becomes 1284 and 1280 stays. Above
        // 0xFFFFFFFC the addition would wrap to 0, so the value is held at the largest multiple of
        // four.
        w = w <= 0xFFFFFFFCu ? (w + 3u) & ~3u : 0xFFFFFFFCu;
        h = h <= 0xFFFFFFFCu ? (h + 3u) & ~3u : 0xFFFFFFFCu;
    }
    if (displayIsUnfixedStereo(currentDisplay())) {
        // Both eyes share the longer side, so that side is halved: 2880x1600 becomes 1440x1600,
        // and 1440x2560 becomes 1440x1280. A square display has its height halved.
        if (w <= h) {
            h /= 2;
        } else {
            w /= 2;
        }
    }
    // setBranch resizes on every call, so an unchanged size is common and leaves the target alone.
    if (w == m_width && h == m_height) {
        return;
    }
    RenderTarget* target = m_passData != nullptr ? m_passData->target() : nullptr;
    if (target != nullptr) {
        target->resize(divided(w, m_passData->sizeDivisorX()), divided(h, m_passData->sizeDivisorY()), 1);
    }
    m_width = w;
    m_height = h;
}

RenderTarget* RGImageNode::getOutput() { return m_passData != nullptr ? m_passData->target() : nullptr; }

// renderFrame sends a last node straight to the screen or an eye target only if this is true. A
// divisor of 0 counts as full size, matching divided().
bool RGImageNode::isFullSize() {
    if (m_scale != 1.0f) {
        return false;
    }
    return m_passData == nullptr || (m_passData->sizeDivisorX() <= 1 && m_passData->sizeDivisorY() <= 1);
}

// ---------------------------------------------------------------- the graph

RenderGraph::RenderGraph(const char* name, RenderDevice* device, DisplayDevice* display)
    : m_name(name), m_nameHash(fnv1aHash(name != nullptr ? name : "")), m_device(device), m_display(display) {}

// Keeps each node once, so that a single unbindSceneNode removes it completely. The pointers are
// not owned.
void RenderGraph::bindSceneNode(SGRenderGraph* node) {
    for (SGRenderGraph* n : m_sceneNodes) {
        if (n == node) {
            return;
        }
    }
    m_sceneNodes.pushBack(node);
}

void RenderGraph::unbindSceneNode(SGRenderGraph* node) {
    for (u32 i = 0; i < m_sceneNodes.count(); ++i) {
        if (m_sceneNodes[i] == node) {
            m_sceneNodes.removeAt(i);
            return;
        }
    }
}

RenderGraph::~RenderGraph() {
    // Nodes first: their animators write into this graph's materials.
    Array<SGRenderGraph*> nodes = m_sceneNodes;
    m_sceneNodes.release();
    for (SGRenderGraph* node : nodes) {
        node->forgetRenderGraph();
    }
    for (RenderTarget*& t : m_eyeTargets) {
        // Image passes, including those of other graphs, may still have this target as an input,
        // so they are unbound before it is destroyed.
        RGImagePassData::unbindTarget(t);
        destroyTarget(m_device, t);
    }
    destroyEffectNode(m_overlayNode);
    destroyEffectNode(m_downsampleNode);
    destroySharedThumbnailNode();
    for (Array<RGNode*>& branch : m_branches) {
        for (RGNode* node : branch) {
            delete node;
        }
        branch.release();
    }
}

u32 RenderGraph::displayViewCount() const { return m_display != nullptr ? m_display->getViewCount() : 1; }

u32 RenderGraph::displayType() const { return m_display != nullptr ? m_display->getType() : DT_MONO; }

// Appends a node to the branch named in the description and returns it, or null for a bad
// description or a failed image pass. The graph owns the node. As a side effect that branch
// becomes current; init goes back to branch 0.
RGNode* RenderGraph::addNode(const RGNodeDesc* desc) {
    if (desc == nullptr || desc->branch >= kRenderGraphBranchCount) {
        return nullptr;
    }
    // Runs before the new node is appended, so this resize does not reach it. The node gets its
    // size from a later resize, such as the one in init or activate.
    setBranch(desc->branch);
    RGNode* node = nullptr;
    // Every kind other than RGK_IMAGE is built as a scene node.
    if (desc->type != RGK_IMAGE) {
        RGSceneNode* scene = new RGSceneNode(desc->name.text(), m_device);
        scene->setView(desc->view);
        for (u32 i = 0; desc->overrideResources != nullptr && i < desc->overrideResourceCount; ++i) {
            scene->overrideResources().pushBack(desc->overrideResources[i]);
        }
        scene->setCameraNode(desc->camera);
        scene->setScene(desc->scene);
        if (desc->isMainView != 0) {
            m_namedMainView = desc->view;
        }
        node = scene;
    } else {
        RGImageNode* image = new RGImageNode(desc->name.text(), m_device);
        RGImagePassData* data = new RGImagePassData();
        if (!data->build(m_device, image->width(), image->height(), *desc)) {
            delete data;
            delete image;
            return nullptr;
        }
        image->setPassData(data);
        if (!desc->pfx.isEmpty() && !desc->materialName.isEmpty()) {
            ResourceManager* resources = getResourceManager();
            if (resources != nullptr) {
                Uri uri(desc->pfx.text());
                image->bundle() = resources->getResource(uri, PosteffectResource::typeRecord()->hash());
            }
            PosteffectResource* bundle = PosteffectResource::fromHandle(image->bundle(), true);
            if (bundle != nullptr) {
                bundle->prepareMaterials();
                data->setMaterial(bundle->findEffect(desc->materialName.text()));
            } else {
                logWarning("RenderGraph: node %s: the bundle %s did not load\n", desc->name.text(), desc->pfx.text());
            }
            // A node whose effect was not found is still added. It then draws nothing and returns
            // null, as the pass has no material.
            if (data->material() != nullptr) {
                data->bindShader();
            } else if (bundle != nullptr) {
                logWarning("RenderGraph: node %s: %s has no effect %s\n", desc->name.text(), desc->pfx.text(),
                           desc->materialName.text());
            }
        }
        node = image;
    }
    if (!desc->globalSampler.isEmpty()) {
        node->setGlobalSampler(fnv1aHash(desc->globalSampler.text()));
    }
    node->setPassId(desc->passId);
    m_branches[desc->branch].pushBack(node);
    return node;
}

// Meant to follow the addNode calls, since it looks for the main view among the nodes of branch 0.
// The helper nodes are created only once, so calling it again is allowed.
void RenderGraph::init() {
    setBranch(0);
    m_mainView = nullptr;
    for (RGNode* node : m_branches[0]) {
        if (node->kind() == RGK_SCENE) {
            // No break here: with several scene nodes, the last one supplies the main view.
            m_mainView = static_cast<RGSceneNode*>(node)->view();
        }
    }
    if (m_overlayNode == nullptr) {
        m_overlayNode = createOverlayNode();
    }
    if (m_downsampleNode == nullptr) {
        m_downsampleNode = createDownsampleNode(m_width, m_height);
    }
    // Each side is at least 32, so a graph that has no size yet still gets a usable thumbnail
    // node.
    ensureSharedThumbnailNode(m_width < 32 ? 32 : m_width, m_height < 32 ? 32 : m_height);
    if (m_display != nullptr && m_display->width() >= 1 && m_display->height() >= 1) {
        resize(m_display->width(), m_display->height());
    }
}

void RenderGraph::activate() {
    AutomaticUniforms::clearGlobalTextures();
    selectBranch();
    // Makes the chosen branch current and resizes its nodes. selectBranch alone only records the
    // choice in m_activeBranch.
    setBranch(m_activeBranch);
}

// Releases the targets' storage but keeps the objects and pointers. A main view may also belong to
// a node in the loop below, so releaseRenderTargets has to accept a second call.
void RenderGraph::deactivate() {
    if (m_namedMainView != nullptr) {
        m_namedMainView->releaseRenderTargets();
    }
    if (m_mainView != nullptr) {
        m_mainView->releaseRenderTargets();
    }
    const u32 n = displayViewCount();
    // Covers at least two entries because resize creates two eye targets even for a single view.
    for (u32 i = 0; i < kEyeTargetCount && (i < 2 || i < n); ++i) {
        if (m_eyeTargets[i] != nullptr) {
            m_eyeTargets[i]->release();
        }
    }
    for (RGNode* node : m_branches[m_currentBranch]) {
        if (node->kind() == RGK_SCENE) {
            RenderView* view = static_cast<RGSceneNode*>(node)->view();
            if (view != nullptr) {
                view->releaseRenderTargets();
            }
        } else if (RenderTarget* out = node->getOutput()) {
            out->release();
        }
    }
    // The next graph's materials must not sample this one's targets.
    AutomaticUniforms::clearGlobalTextures();
}

void RenderGraph::setBranch(u32 branch) {
    if (branch >= kRenderGraphBranchCount) {
        return;
    }
    m_currentBranch = branch;
    resize(m_width, m_height);
}

// Picks a branch from the display type and flags. The first group applies with no display or with
// flag B, the second only if the first chose nothing and flag A is set. An empty choice is then
// replaced by the next non-empty branch.
u32 RenderGraph::chooseBranch() {
    const u32 type = displayType();
    i32 choice = -1;
    if (m_display == nullptr || m_display->graphFlagB()) {
        if (type == DT_MONO && !m_branches[1].isEmpty()) {
            choice = 1;
        } else if (type == DT_LENS_STEREO && !m_branches[2].isEmpty()) {
            choice = 2;
        }
    }
    if (choice < 0 && m_display != nullptr && m_display->graphFlagA()) {
        // Capturing takes precedence over the stereo branch.
        if (m_capturing != 0 && !m_branches[4].isEmpty()) {
            choice = 4;
        } else if (type == DT_LENS_STEREO && !m_branches[3].isEmpty()) {
            choice = 3;
        } else {
            choice = 0;
        }
    }
    u32 result = choice < 0 ? 0 : static_cast<u32>(choice);
    if (m_branches[result].isEmpty()) {
        for (u32 step = 1; step < kRenderGraphBranchCount; ++step) {
            // Wraps around past the end: if branch 0 is empty the scan tries 1, 2 and onwards. If
            // all branches are empty the first choice stands, and there are no nodes to draw.
            const u32 b = (result + step) % kRenderGraphBranchCount;
            if (!m_branches[b].isEmpty()) {
                result = b;
                break;
            }
        }
    }
    m_activeBranch = result;
    return result;
}

void RenderGraph::selectBranch() {
    // A forced branch is taken even when it is empty; the scan in chooseBranch is not run for it.
    if (m_forcedBranch >= 0 && m_forcedBranch < static_cast<i32>(kRenderGraphBranchCount)) {
        m_activeBranch = static_cast<u32>(m_forcedBranch);
    } else {
        chooseBranch();
    }
}

void RenderGraph::resize(u32 w, u32 h) {
    // A display with a fixed render size overrides the caller's size; negative values become 0.
    if (m_display != nullptr && m_display->hasFixedRenderSize()) {
        w = static_cast<u32>(m_display->getRenderWidth() > 0 ? m_display->getRenderWidth() : 0);
        h = static_cast<u32>(m_display->getRenderHeight() > 0 ? m_display->getRenderHeight() : 0);
    }
    m_width = w;
    m_height = h;
    for (RGNode* node : m_branches[m_currentBranch]) {
        // Nodes receive the whole size, before the stereo halving below, because image nodes do
        // that halving themselves. Halving first would shrink them twice.
        node->resize(w, h);
        // Global textures may refer to targets that were just resized. They stay unset until
        // renderFrame publishes new ones.
        AutomaticUniforms::clearGlobalTextures();
    }
    if (displayType() == DT_LENS_STEREO && !(m_display != nullptr && m_display->hasFixedRenderSize())) {
        if (w <= h) {
            h /= 2;
        } else {
            w /= 2;
        }
    }
    if (m_device == nullptr) {
        return;
    }
    u32 n = displayViewCount();
    // Clamped to between 2 and kEyeTargetCount, so a single view still gets two targets and the
    // index stays inside m_eyeTargets.
    n = n < 2 ? 2 : (n > kEyeTargetCount ? kEyeTargetCount : n);
    const u32 ew = w != 0 ? w : 1;
    const u32 eh = h != 0 ? h : 1;
    for (u32 i = 0; i < n; ++i) {
        if (m_eyeTargets[0] != nullptr && m_eyeTargets[i] != nullptr) {
            m_eyeTargets[i]->resize(ew, eh, 1);
        } else if (m_eyeTargets[i] == nullptr) {
            m_eyeTargets[i] = m_device->createRenderTarget(ew, eh, false, applicationSamples());
            if (m_eyeTargets[i] != nullptr) {
                m_eyeTargets[i]->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1);
            }
        }
    }
}

// Goes through all branches, so views in a branch that is not current already have the new count
// when it is selected.
void RenderGraph::setSceneSampleCount(u32 samples) {
    for (Array<RGNode*>& branch : m_branches) {
        for (RGNode* node : branch) {
            RenderView* view = node->kind() == RGK_SCENE ? static_cast<RGSceneNode*>(node)->view() : nullptr;
            if (view != nullptr) {
                view->setSampleCount(samples);
                view->resize(m_width, m_height);
            }
        }
    }
}

// Draws the current branch once for index e, which is the eye with several views or the face when
// the display renders cube faces. Returns the final off-screen target, or null if the last node
// drew to the screen or nothing was produced.
RenderTarget* RenderGraph::renderFrame(u32 e) {
    ++m_framesRendered;
    selectBranch();
    // The loop follows m_currentBranch. A different choice by selectBranch just above does not
    // switch the nodes drawn until setBranch is called with it, as activate does.
    Array<RGNode*>& current = m_branches[m_currentBranch];
    const u32 n = current.count();
    const u32 views = displayViewCount();
    const bool cubeFaces = m_display != nullptr && m_display->rendersCubeFaces();
    // While one of these is pending, a single-view result stays in a target, so finishFrame
    // receives an image instead of null.
    const bool offScreen = m_capturing != 0 || m_screenshotPending != 0 || m_thumbnailPending != 0;
    RenderManager* m = manager();
    RenderTarget* out = nullptr;
    for (u32 i = 0; i < n; ++i) {
        RGNode* node = current[i];
        const bool isLast = i + 1 == n;
        // Last means last in the list, not last enabled. A scaled or divided node keeps its own
        // target, because its image does not have the screen's size.
        if (views == 1 && isLast && !cubeFaces && node->isFullSize() && !offScreen) {
            node->setRenderToScreen(true);
        } else if (views > 1 && isLast && node->isFullSize()) {
            node->setOverrideTarget(m_eyeTargets[e < kEyeTargetCount ? e : kEyeTargetCount - 1]);
        }
        // The flags set just above are withdrawn so they do not linger until the node is enabled
        // again. out is left alone, so the next node reads the image from before this one.
        if (!node->enabled()) {
            node->setRenderToScreen(false);
            node->setOverrideTarget(nullptr);
            continue;
        }
        AutomaticUniforms::setPassId(node->passId());
        if (node->kind() == RGK_SCENE) {
            RGSceneNode* scene = static_cast<RGSceneNode*>(node);
            scene->setEyeIndex(-1);
            SGCamera* camera = scene->cameraNode();
            if (camera != nullptr) {
                // The face has to be set up before updateView, which must see the camera already
                // turned to face e.
                if (cubeFaces) {
                    m_display->setupCubeFace(e, camera);
                }
                camera->updateView();
            }
            // With several views the queue is filled once, at eye 0, and executed again for the
            // others, so eye 0 must be drawn first. With a single view, each call fills it afresh.
            if (views == 1 || e == 0) {
                scene->prepare();
            }
            scene->setEyeIndex(views >= 2 ? static_cast<i32>(e) : -1);
            out = RGNode::renderNode(node, nullptr, isLast);
        } else if (out != nullptr) {
            out = RGNode::renderNode(node, out, isLast);
        } else {
            node->setRenderToScreen(false);
            node->setOverrideTarget(nullptr);
        }
        if (m != nullptr) {
            m->clearLights();
        }
        // Publishes attachment 0 so that nodes later in the branch can sample it by the hashed
        // name. A node that drew to the screen has a null out and publishes nothing.
        if (out != nullptr && node->globalSampler() != 0xFFFFFFFFu) {
            AutomaticUniforms::setGlobalTexture(node->globalSampler(), out->getTexture(0));
        }
    }
    finishFrame(out, e);
    return out;
}

u32 RenderGraph::getNodeCount() const { return m_branches[m_currentBranch].count(); }

RGNode* RenderGraph::getNode(i32 i) const {
    const Array<RGNode*>& current = m_branches[m_currentBranch];
    return i >= 0 && static_cast<u32>(i) < current.count() ? current[static_cast<u32>(i)] : nullptr;
}

// Searches the current branch only and compares hashes, so a node in another branch is not found.
RGNode* RenderGraph::findNodeByName(const String& name) const {
    const u32 hash = fnv1aHash(name.text());
    for (RGNode* node : m_branches[m_currentBranch]) {
        if (node->nameHash() == hash) {
            return node;
        }
    }
    return nullptr;
}

u32 RenderGraph::getBranchNodeCount(u32 branch) const {
    return branch < kRenderGraphBranchCount ? m_branches[branch].count() : 0;
}

RGNode* RenderGraph::getBranchNode(u32 branch, u32 i) const {
    return branch < kRenderGraphBranchCount && i < m_branches[branch].count() ? m_branches[branch][i] : nullptr;
}

u32 RenderGraph::getImageNodeCount() const {
    u32 n = 0;
    for (RGNode* node : m_branches[m_currentBranch]) {
        n += node->kind() == RGK_IMAGE ? 1u : 0u;
    }
    return n;
}

// i counts image nodes only. For a branch of scene, image, image, 0 gives the second node and 1
// the third.
RGImageNode* RenderGraph::getImageNode(u32 i) const {
    for (RGNode* node : m_branches[m_currentBranch]) {
        if (node->kind() == RGK_IMAGE) {
            if (i == 0) {
                return static_cast<RGImageNode*>(node);
            }
            --i;
        }
    }
    return nullptr;
}

// Clears the view from nodes of every branch and from both main view pointers, which deactivate
// would otherwise use. Image inputs are not touched here; RGImagePassData::unbindView does that.
void RenderGraph::forgetView(RenderView* view) {
    if (view == nullptr) {
        return;
    }
    for (Array<RGNode*>& branch : m_branches) {
        for (RGNode* node : branch) {
            if (node->kind() == RGK_SCENE) {
                RGSceneNode* scene = static_cast<RGSceneNode*>(node);
                if (scene->view() == view) {
                    scene->setView(nullptr);
                }
            }
        }
    }
    if (m_namedMainView == view) {
        m_namedMainView = nullptr;
    }
    if (m_mainView == view) {
        m_mainView = nullptr;
    }
}

// camera must be non-null and still alive, since its inner camera is read for the views.
void RenderGraph::forgetCameraNode(const SGCamera* camera) {
    for (Array<RGNode*>& branch : m_branches) {
        for (RGNode* node : branch) {
            if (node != nullptr && node->kind() == RGK_SCENE) {
                RGSceneNode* scene = static_cast<RGSceneNode*>(node);
                if (scene->cameraNode() == camera) {
                    scene->setCameraNode(nullptr);
                }
                // Asked of every scene node's view, even if the node uses another camera node,
                // because a view keeps its own link to the camera.
                if (scene->view() != nullptr) {
                    scene->view()->forgetCamera(&camera->camera());
                }
            }
        }
    }
}

void RenderGraph::forgetScene(const Scene* scene) {
    for (Array<RGNode*>& branch : m_branches) {
        for (RGNode* node : branch) {
            if (node != nullptr && node->kind() == RGK_SCENE) {
                RGSceneNode* sceneNode = static_cast<RGSceneNode*>(node);
                if (sceneNode->scene() == scene) {
                    // The camera node is dropped together with the scene. After that prepare
                    // queues no scene and render returns the view's target undrawn.
                    sceneNode->setScene(nullptr);
                    sceneNode->setCameraNode(nullptr);
                }
            }
        }
    }
}

void RenderGraph::setSceneQueueingSuspended(bool suspended) { s_sceneQueueingSuspended = suspended; }

bool RenderGraph::sceneQueueingSuspended() { return s_sceneQueueingSuspended; }

} // namespace kelvo
