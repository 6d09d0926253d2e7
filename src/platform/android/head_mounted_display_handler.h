#pragma once
// The head-mounted viewer's geometry: fields of view and viewports of each
// eye, on the physical screen and as render-target sizes, the lens
// distortion and head tracking. The lens stereo display owns one and reads
// it. The bodies here are the answers the engine gives without the host's
// viewer class; the host bridge overrides them.
//
// Render thread only.

#include "engine/core/math.h"
#include "engine/core/string.h"
#include "engine/core/types.h"

namespace kelvo {

class HeadMountedDisplayHandler {
public:
    HeadMountedDisplayHandler() = default;
    virtual ~HeadMountedDisplayHandler() = default;

    // Recomputes the fields and viewports; false (nothing changed) without a
    // viewer or while the lens display is not the current display.
    virtual bool queryDisplay();
    virtual String getDeviceName();
    // renderFov / screenFov of the eye while the render manager has a
    // display, else getEyeMaxFOV.
    virtual FieldOfView getEyeFov(u32 eye, bool renderTarget);
    // 25 degrees on every side without a viewer.
    virtual FieldOfView getEyeMaxFOV(u32 eye);
    virtual f32 getInterLensDistance();
    virtual f32 getScreenToLensDistance();
    virtual f32 getVerticalDistanceToLensCenter();
    // Without a viewer (0, 0, 0, 1): no distortion.
    virtual void getDistortionCoefficients(f32 out[4]);
    // tan(left) / (tan(left) + tan(right)) of getEyeFov; 0..1.
    virtual f32 getLensCenterX(u32 eye, bool renderTarget);
    // tan(down) / (tan(up) + tan(down)) of getEyeFov.
    virtual f32 getLensCenterY(u32 eye, bool renderTarget);
    // The head pose.
    virtual Matrix4 getEyeTransform(u32 eye);
    virtual Matrix4 getEyeProjection(u32 eye, f32 near, f32 far);
    // The stored viewport values; 0 while the render manager has no display
    // or for an eye other than 0 and 1.
    virtual i32 getViewportX(u32 eye, bool renderTarget);
    virtual i32 getViewportY(u32 eye, bool renderTarget);
    virtual i32 getViewportWidth(u32 eye, bool renderTarget);
    virtual i32 getViewportHeight(u32 eye, bool renderTarget);
    virtual bool hasHeadTracking();
    virtual void startHeadTracking();
    virtual bool isHeadTrackingActive();
    virtual void stopHeadTracking();
    virtual bool isAvailable();
    virtual i32 getRenderTargetWidth();
    virtual i32 getRenderTargetHeight();
    // The render size comes from the viewer, not from the window.
    virtual bool hasFixedRenderSize();

    HeadMountedDisplayHandler(const HeadMountedDisplayHandler&) = delete;
    HeadMountedDisplayHandler& operator=(const HeadMountedDisplayHandler&) = delete;

protected:
    // Eye 0 left, eye 1 right.
    FieldOfView m_renderFov[2];
    FieldOfView m_screenFov[2];
    i32 m_screenX[2] = {};
    i32 m_screenY[2] = {};
    i32 m_screenWidth[2] = {};
    i32 m_screenHeight[2] = {};
    i32 m_targetX[2] = {};
    i32 m_targetY[2] = {};
    i32 m_targetWidth[2] = {};
    i32 m_targetHeight[2] = {};
};

// The handler the lens display takes at init. Tests replace the factory
// with one that makes a double; null restores the default.
using HeadMountedDisplayHandlerFactory = HeadMountedDisplayHandler* (*)();
HeadMountedDisplayHandler* createHeadMountedDisplayHandler();
void setHeadMountedDisplayHandlerFactory(HeadMountedDisplayHandlerFactory factory);

} // namespace kelvo
