#include "platform/android/head_mounted_display_handler.h"

#include "engine/render/render_manager.h"

#include <cmath>

namespace kelvo {

namespace {

HeadMountedDisplayHandlerFactory s_factory = nullptr;

bool renderManagerHasDisplay() {
    RenderManager* manager = findRenderManager();
    return manager != nullptr && manager->getCurrentDisplay() != nullptr;
}

bool validEye(u32 eye) { return eye < 2; }

} // namespace

bool HeadMountedDisplayHandler::queryDisplay() { return false; }

String HeadMountedDisplayHandler::getDeviceName() { return String(""); }

FieldOfView HeadMountedDisplayHandler::getEyeFov(u32 eye, bool renderTarget) {
    if (validEye(eye) && renderManagerHasDisplay()) {
        return renderTarget ? m_renderFov[eye] : m_screenFov[eye];
    }
    return getEyeMaxFOV(eye);
}

FieldOfView HeadMountedDisplayHandler::getEyeMaxFOV(u32) {
    return FieldOfView::fromAngleAndAspect(0.8726646f, 1.0f);
}

f32 HeadMountedDisplayHandler::getInterLensDistance() { return 0.0f; }
f32 HeadMountedDisplayHandler::getScreenToLensDistance() { return 0.0f; }
f32 HeadMountedDisplayHandler::getVerticalDistanceToLensCenter() { return 0.0f; }

void HeadMountedDisplayHandler::getDistortionCoefficients(f32 out[4]) {
    out[0] = 0.0f;
    out[1] = 0.0f;
    out[2] = 0.0f;
    out[3] = 1.0f;
}

f32 HeadMountedDisplayHandler::getLensCenterX(u32 eye, bool renderTarget) {
    const FieldOfView fov = getEyeFov(eye, renderTarget);
    const f32 l = std::tan(fov.angles[2]);
    const f32 r = std::tan(fov.angles[3]);
    return l / (l + r);
}

f32 HeadMountedDisplayHandler::getLensCenterY(u32 eye, bool renderTarget) {
    const FieldOfView fov = getEyeFov(eye, renderTarget);
    const f32 u = std::tan(fov.angles[0]);
    const f32 d = std::tan(fov.angles[1]);
    return d / (u + d);
}

Matrix4 HeadMountedDisplayHandler::getEyeTransform(u32) { return Matrix4(); }
Matrix4 HeadMountedDisplayHandler::getEyeProjection(u32, f32, f32) { return Matrix4(); }

i32 HeadMountedDisplayHandler::getViewportX(u32 eye, bool renderTarget) {
    if (!validEye(eye) || !renderManagerHasDisplay()) {
        return 0;
    }
    return renderTarget ? m_targetX[eye] : m_screenX[eye];
}

i32 HeadMountedDisplayHandler::getViewportY(u32 eye, bool renderTarget) {
    if (!validEye(eye) || !renderManagerHasDisplay()) {
        return 0;
    }
    return renderTarget ? m_targetY[eye] : m_screenY[eye];
}

i32 HeadMountedDisplayHandler::getViewportWidth(u32 eye, bool renderTarget) {
    if (!validEye(eye) || !renderManagerHasDisplay()) {
        return 0;
    }
    return renderTarget ? m_targetWidth[eye] : m_screenWidth[eye];
}

i32 HeadMountedDisplayHandler::getViewportHeight(u32 eye, bool renderTarget) {
    if (!validEye(eye) || !renderManagerHasDisplay()) {
        return 0;
    }
    return renderTarget ? m_targetHeight[eye] : m_screenHeight[eye];
}

bool HeadMountedDisplayHandler::hasHeadTracking() { return false; }
void HeadMountedDisplayHandler::startHeadTracking() {}
bool HeadMountedDisplayHandler::isHeadTrackingActive() { return false; }
void HeadMountedDisplayHandler::stopHeadTracking() {}
bool HeadMountedDisplayHandler::isAvailable() { return true; }
i32 HeadMountedDisplayHandler::getRenderTargetWidth() { return getViewportWidth(0, true); }
i32 HeadMountedDisplayHandler::getRenderTargetHeight() { return getViewportHeight(0, true); }
bool HeadMountedDisplayHandler::hasFixedRenderSize() { return true; }

HeadMountedDisplayHandler* createHeadMountedDisplayHandler() {
    return s_factory != nullptr ? s_factory() : new HeadMountedDisplayHandler();
}

void setHeadMountedDisplayHandlerFactory(HeadMountedDisplayHandlerFactory factory) { s_factory = factory; }

} // namespace kelvo
