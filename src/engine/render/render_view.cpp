/*
 * Draws one view into a main target, a target per eye or the screen, and then shows the result
 * with a plain or a lens-correcting blit. beginRender binds the place to draw, endRender turns the
 * target into m_outputTexture through the post effects, and present draws that texture, so they
 * run in this order. An m_eyeIndex of -1 selects the mono path, other values an eye. resize hands
 * a new size, multiplied by the render scale, to targets, post effects and cameras, and update
 * makes the stereo camera follow the mono one.
 */
#include "engine/render/render_view.h"

#include "engine/core/log.h"
#include "engine/lua/lua_class.h"
#include "engine/render/automatic_uniforms.h"
#include "engine/render/camera.h"
#include "engine/render/display_device.h"
#include "engine/render/post_effect.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_state.h"
#include "engine/render/render_target.h"

#include <cmath>
#include <cstdio>

namespace kelvo {

namespace {

DisplayDevice* currentDisplay() {
    RenderManager* manager = findRenderManager();
    return manager != nullptr ? manager->getCurrentDisplay() : nullptr;
}

bool highQualityOn() {
    RenderManager* manager = findRenderManager();
    return manager != nullptr && manager->highQualityEnabled();
}

// Dividing by a small scale can exceed the signed range of a viewport side, so 3000000000 becomes
// 0x7FFFFFFF and not a negative number.
i32 viewportSide(f64 value) {
    const u32 v = scaleToU32(value);
    return v > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<i32>(v);
}

} // namespace

u32 scaleToU32(f64 value) {
    // Written as a negation so that NaN also gives 0. Both range checks matter because converting
    // an out-of-range double to an integer is undefined; inside the range the fraction is cut, so
    // 719.9 gives 719.
    if (!(value > 0.0)) {
        return 0;
    }
    if (value >= 4294967295.0) {
        return 0xFFFFFFFFu;
    }
    return static_cast<u32>(value);
}

RenderView::RenderView(RenderDevice* device, const char* name) : m_device(device), m_name(name) {
    m_passthruBlit = new PassthruBlit();
    m_stereoBlit = new StereoPassthruBlit();
    // Without a device no program can load (and no address is registered).
    if (device != nullptr) {
        m_passthruBlit->load(device, "common:shaders/ui/passthru.shd");
        m_stereoBlit->load(device, "common:shaders/ui/stereopassthru.shd");
    }
    m_postEffects = new PostEffectChain();
    m_postEffects->init(device);
}

RenderView::~RenderView() {
    delete m_passthruBlit;
    delete m_stereoBlit;
    // Deletes the stereo camera if the view owns it. Render targets are not freed here;
    // destroyRenderTargets does that and has to be called before.
    setStereoCamera(nullptr, false);
    delete[] m_materialOverrides;
    delete m_postEffects;
}

void RenderView::setCamera(Camera* camera) {
    m_camera = camera;
    // Before the first resize the size is 0, so the reshape is left to resize.
    if (camera != nullptr && m_width != 0 && m_height != 0) {
        camera->reshape(getViewport());
    }
}

Camera* RenderView::getCamera() const {
    if (m_eyeIndex == -1 || m_stereoCamera == nullptr) {
        return m_camera;
    }
    return m_eyeIndex == 0 ? m_stereoCamera->getLeftCamera() : m_stereoCamera->getRightCamera();
}

void RenderView::forgetCamera(const Camera* camera) {
    if (camera == nullptr || m_camera != camera) {
        return;
    }
    m_camera = nullptr;
    // The stereo camera is derived from the mono one, so it does not stay when that camera goes.
    setStereoCamera(nullptr, false);
}

void RenderView::setStereoCamera(StereoViewCamera* stereo, bool owned) {
    // Passing the current camera again does not delete it and changes just the ownership. A null
    // camera is stored as not owned.
    if (m_ownsStereoCamera != 0 && m_stereoCamera != stereo) {
        delete m_stereoCamera;
    }
    m_stereoCamera = stereo;
    m_ownsStereoCamera = owned && stereo != nullptr ? 1 : 0;
}

bool RenderView::setRenderTargetScale(f32 scale) {
    // presentMono divides by the scale, so zero, negative, infinite and NaN values are refused.
    // The old scale then stays in force.
    if (!std::isfinite(scale) || !(scale > 0.0f)) {
        logError("RenderView::setRenderTargetScale: %s: %g is not a usable scale\n", m_name.text(),
                 static_cast<double>(scale));
        return false;
    }
    m_renderTargetScale = scale;
    return true;
}

RenderRect RenderView::getViewport() const {
    return RenderRect{0, 0, static_cast<i32>(m_width), static_cast<i32>(m_height)};
}

RenderRect RenderView::getEyeViewport(i32 eye) const {
    if (eye == -1) {
        return getViewport();
    }
    const RenderTarget* target = m_eyeTargets[eye == 0 ? 0 : 1];
    if (target == nullptr) {
        return RenderRect{};
    }
    return RenderRect{0, 0, static_cast<i32>(target->getWidth()), static_cast<i32>(target->getHeight())};
}

void RenderView::setMaterialOverrides(Material* const* materials, u32 count) {
    // The array grows and does not shrink. Old entries need no copying, since every slot up to
    // count is rewritten below; the materials themselves are not owned.
    if (count > m_overrideCapacity) {
        delete[] m_materialOverrides;
        m_materialOverrides = new Material*[count];
        m_overrideCapacity = count;
    }
    for (u32 i = 0; i < count; ++i) {
        m_materialOverrides[i] = materials != nullptr ? materials[i] : nullptr;
    }
    m_overrideCount = count;
}

void RenderView::setRenderTarget(i32 index, RenderTarget* target) {
    if (index == -1) {
        m_mainTarget = target;
    } else if (index == 0 || index == 1) {
        m_eyeTargets[index] = target;
    }
}

RenderTarget* RenderView::getRenderTarget(i32 index) const {
    if (index == -1) {
        return m_mainTarget;
    }
    if (index == 0 || index == 1) {
        return m_eyeTargets[index];
    }
    return nullptr;
}

void RenderView::releaseRenderTargets() {
    RenderTarget* targets[3] = {m_mainTarget, m_eyeTargets[0], m_eyeTargets[1]};
    for (RenderTarget* t : targets) {
        // The targets stay usable: each one builds its framebuffers again at its next bind.
        if (t != nullptr) {
            t->release();
        }
    }
}

void RenderView::replaceMainRenderTarget(RenderTarget* target) {
    // The old target is kept alive until destroyRenderTargets. Setting the same target again must
    // not retire it, or it would be destroyed twice.
    if (m_mainTarget != nullptr && m_mainTarget != target) {
        m_retiredTargets.pushBack(m_mainTarget);
    }
    m_mainTarget = target;
}

void RenderView::destroyRenderTargets() {
    for (RenderTarget* t : m_retiredTargets) {
        releaseObjectHandle(t);
        if (m_device != nullptr) {
            m_device->destroyRenderTarget(t);
        } else {
            delete t;
        }
    }
    m_retiredTargets.release();
    // Pointers to the members are used so that each member can be cleared after its target is
    // destroyed. The output texture may belong to one of them, so it is forgotten as well.
    RenderTarget** targets[3] = {&m_mainTarget, &m_eyeTargets[0], &m_eyeTargets[1]};
    for (RenderTarget** t : targets) {
        if (*t != nullptr) {
            if (m_device != nullptr) {
                m_device->destroyRenderTarget(*t);
            } else {
                delete *t;
            }
            *t = nullptr;
        }
    }
    m_outputTexture = nullptr;
}

void RenderView::clear() {
    if (m_device == nullptr) {
        return;
    }
    // Red sits in the top byte and alpha in the lowest: 0xFF800040 gives red 1.0, green about
    // 0.50, blue 0 and alpha about 0.25.
    const u32 c = m_clearColor;
    m_device->setClearColor(static_cast<f32>((c >> 24) & 255u) / 255.0f, static_cast<f32>((c >> 16) & 255u) / 255.0f,
                            static_cast<f32>((c >> 8) & 255u) / 255.0f, static_cast<f32>(c & 255u) / 255.0f);
    m_device->clear(m_clearBits);
}

void RenderView::beginRender(bool toScreen) {
    if (m_device == nullptr) {
        return;
    }
    RenderTarget* target = nullptr;
    // An eye takes precedence over toScreen. Without a fitting target, drawing goes to the default
    // framebuffer; with one, the empty rectangle makes its viewport cover the full target.
    if (m_eyeIndex != -1) {
        target = m_eyeTargets[m_eyeIndex == 0 ? 0 : 1];
    } else if (!toScreen) {
        target = m_mainTarget;
    }
    if (target != nullptr) {
        target->bind();
        target->setViewport(RenderRect{}, true);
    } else {
        m_device->bindDefaultFramebuffer();
        m_device->setViewport(getViewport(), true);
    }
    m_device->applyRenderState(&defaultRenderState);
    AutomaticUniforms::setViewValues(this);
}

void RenderView::takeOutput(RenderTarget* target) {
    // Must come first: on a multisampled target it resolves the colour into the texture that the
    // post effects or present then read.
    target->generateMipmaps();
    if (m_postEffects != nullptr && m_postEffects->getPassCount() != 0) {
        m_outputTexture = m_postEffects->run(target, this);
    } else {
        m_outputTexture = target->getTexture(0);
    }
}

void RenderView::endRender(bool toScreen) {
    if (m_device == nullptr) {
        return;
    }
    DisplayDevice* display = currentDisplay();
    if (m_eyeIndex != -1 && display != nullptr && display->getType() == DT_LENS_STEREO) {
        RenderTarget* eye = m_eyeTargets[m_eyeIndex == 0 ? 0 : 1];
        if (eye != nullptr) {
            takeOutput(eye);
        }
        return;
    }
    if (toScreen || m_mainTarget == nullptr) {
        return;
    }
    // Comes before takeOutput because the discard inside acts on the bound framebuffer, and
    // resolving a multisampled target leaves framebuffer 0 bound.
    applyHighQualityFilter();
    takeOutput(m_mainTarget);
}

void RenderView::applyHighQualityFilter() {
    const bool high = highQualityOn();
    // No filter effect exists yet, so the step is skipped even while the
    // flag is set; the discard still follows it.
    (void)m_highQualityFilter;
    if (m_mainTarget != nullptr) {
        m_mainTarget->discard(!high);
    }
}

void RenderView::present() {
    if (m_camera == nullptr) {
        clear();
    }
    if (m_stereoCamera != nullptr && m_stereoCamera->mode() != 0) {
        presentStereo();
    } else {
        presentMono();
    }
    // The flag is cleared first, so one request gives one picture. The longest name is 11
    // characters, 10 digits, 4 for the extension and the terminator, 26 in all, which fits the 40.
    if (m_screenshotRequested != 0) {
        m_screenshotRequested = 0;
        if (m_device != nullptr) {
            char name[40];
            std::snprintf(name, sizeof(name), "screenshot_%u.tga", m_screenshotCounter);
            m_device->screenshot(String(name), m_outputTexture, true);
        }
        ++m_screenshotCounter;
    }
}

void RenderView::presentMono() {
    if (m_device == nullptr || m_passthruBlit == nullptr) {
        return;
    }
    BlitParams params;
    params.texture = m_outputTexture;
    params.scissor = nullptr;
    params.minAlpha = m_minAlpha;
    params.maxAlpha = m_maxAlpha;
    m_passthruBlit->begin(&params);
    // Undoes the factor applied by resize: a window 1280 wide at scale 0.5 is drawn 640 wide and
    // stretched back to 1280 here.
    const f64 scale = static_cast<f64>(m_renderTargetScale);
    m_device->setViewport(RenderRect{0, 0, viewportSide(static_cast<f64>(m_width) / scale),
                                     viewportSide(static_cast<f64>(m_height) / scale)},
                          false);
    m_device->drawRect(-1.0f, 1.0f, 1.0f, -1.0f);
    m_passthruBlit->end();
}

void RenderView::presentStereo() {
    if (m_device == nullptr || m_stereoBlit == nullptr || m_stereoCamera == nullptr) {
        presentMono();
        return;
    }
    StereoBlitParams params;
    params.texture = m_outputTexture;
    params.scissor = nullptr;
    params.lensOffset = 0.5f;
    const f32* lens = m_stereoCamera->lensCorrection();
    // Reads four values, so lensCorrection has to point to at least that many.
    for (u32 i = 0; i < 4; ++i) {
        params.distortion[i] = lens[i];
    }
    params.minAlpha = m_minAlpha;
    params.maxAlpha = m_maxAlpha;
    params.aspectRatio = m_height != 0 ? static_cast<f32>(m_width) / static_cast<f32>(m_height) : 0.0f;
    m_stereoBlit->begin(&params);
    m_device->setViewport(getViewport(), false);
    m_device->drawRect(-1.0f, 1.0f, 1.0f, -1.0f);
    m_stereoBlit->end();
}

void RenderView::resize(u32 w, u32 h) {
    const f64 scale = static_cast<f64>(m_renderTargetScale);
    u32 width = scaleToU32(static_cast<f64>(w) * scale);
    u32 height = scaleToU32(static_cast<f64>(h) * scale);
    if (m_mainTarget != nullptr) {
        m_mainTarget->resize(width, height, m_sampleCount);
        if (m_postEffects != nullptr) {
            m_postEffects->resize(width, height);
        }
    }
    DisplayDevice* display = currentDisplay();
    // With a fixed display size, that size times the scale replaces width and height, also for the
    // view itself below. Otherwise the longer side is split between the eyes: 1280x720 gives
    // 640x720 each, 720x1280 gives 720x640, and a square view halves its height.
    for (RenderTarget* eye : m_eyeTargets) {
        if (eye == nullptr) {
            continue;
        }
        if (display != nullptr && display->hasFixedRenderSize()) {
            width = scaleToU32(static_cast<f64>(display->getRenderWidth()) * scale);
            height = scaleToU32(static_cast<f64>(display->getRenderHeight()) * scale);
            eye->resize(width, height, m_sampleCount);
        } else if (height < width) {
            eye->resize(width / 2, height, m_sampleCount);
        } else {
            eye->resize(width, height / 2, m_sampleCount);
        }
    }
    m_width = width;
    m_height = height;
    if (m_camera != nullptr) {
        m_camera->reshape(getViewport());
    }
    if (m_stereoCamera != nullptr && m_eyeTargets[0] != nullptr) {
        const RenderRect eye = getEyeViewport(0);
        Camera* left = m_stereoCamera->getLeftCamera();
        if (left != nullptr) {
            left->reshape(eye);
        }
        m_stereoCamera->getRightCamera()->reshape(eye);
    }
}

void RenderView::giveStereoViewports() {
    // Needs a stereo camera; both callers make sure there is one.
    m_stereoCamera->setViewports(getViewport(), getEyeViewport(0), getEyeViewport(1));
}

void RenderView::createStereoCamera() {
    if (m_stereoCamera != nullptr || m_camera == nullptr) {
        return;
    }
    StereoViewCamera* stereo = new StereoViewCamera(m_camera, getViewport(), 0);
    // Stored as owned, so the next setStereoCamera with another camera, or the destructor, deletes
    // it.
    setStereoCamera(stereo, true);
    stereo->setNearFar(m_camera->nearDistance(), m_camera->farDistance());
    if (stereo->mode() == 0) {
        stereo->setMode(1);
    }
    giveStereoViewports();
}

void RenderView::update() {
    if (m_device == nullptr || m_camera == nullptr || m_stereoCamera == nullptr) {
        return;
    }
    DisplayDevice* display = currentDisplay();
    const bool stereoDisplay = display != nullptr && display->getType() == DT_LENS_STEREO;
    // Mode 0 makes present take the mono path, so the mode follows the display when it switches to
    // or from lens stereo.
    if (m_stereoCamera->mode() == 0 && stereoDisplay) {
        m_stereoCamera->setMode(1);
    } else if (m_stereoCamera->mode() != 0 && !stereoDisplay) {
        m_stereoCamera->setMode(0);
    }
    if (m_stereoCamera->lensChanged()) {
        resize(m_width, m_height);
        m_stereoCamera->setLensChanged(false);
    }
    m_camera->reshape(getViewport());
    giveStereoViewports();
    m_stereoCamera->setViewMatrix(m_camera->view());
    m_stereoCamera->update();
}

} // namespace kelvo
