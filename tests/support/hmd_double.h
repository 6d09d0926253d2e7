#pragma once
// A head-mounted display handler whose answers the test sets: fields of
// view, lens centres, viewports, coefficients, the render size, the head
// pose, and head tracking with counted starts and stops. Install makes every
// handler the lens display creates a double until the guard goes.

#include "platform/android/head_mounted_display_handler.h"

namespace kelvo::test {

class HmdDouble : public HeadMountedDisplayHandler {
public:
    HmdDouble();

    bool queryDisplay() override;
    FieldOfView getEyeFov(u32 eye, bool renderTarget) override;
    void getDistortionCoefficients(f32 out[4]) override;
    f32 getLensCenterX(u32 eye, bool renderTarget) override;
    f32 getLensCenterY(u32 eye, bool renderTarget) override;
    Matrix4 getEyeTransform(u32) override { return headPose; }
    i32 getViewportX(u32 eye, bool renderTarget) override { return viewport(eye, renderTarget)[0]; }
    i32 getViewportY(u32 eye, bool renderTarget) override { return viewport(eye, renderTarget)[1]; }
    i32 getViewportWidth(u32 eye, bool renderTarget) override { return viewport(eye, renderTarget)[2]; }
    i32 getViewportHeight(u32 eye, bool renderTarget) override { return viewport(eye, renderTarget)[3]; }
    bool hasHeadTracking() override { return tracking; }
    void startHeadTracking() override;
    bool isHeadTrackingActive() override { return trackingActive; }
    void stopHeadTracking() override;
    i32 getRenderTargetWidth() override { return renderWidth; }
    i32 getRenderTargetHeight() override { return renderHeight; }

    // Index [eye][renderTarget ? 1 : 0].
    FieldOfView fov[2][2];
    f32 lensX[2][2];
    f32 lensY[2][2];
    i32 viewports[2][2][4] = {};
    f32 coefficients[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    bool queryAnswer = true;
    unsigned queries = 0;
    bool tracking = true;
    bool trackingActive = false;
    unsigned starts = 0;
    unsigned stops = 0;
    i32 renderWidth = 0;
    i32 renderHeight = 0;
    Matrix4 headPose;

    // Both eyes, both flags.
    void setLensCentres(f32 x, f32 y);
    void setFov(f32 up, f32 down, f32 left, f32 right);
    void setViewport(u32 eye, i32 x, i32 y, i32 w, i32 h);

private:
    const i32* viewport(u32 eye, bool renderTarget) const;
};

// While alive, the lens display's handlers are doubles (or the defaults
// when real is set); last() is the newest one made.
class HmdFactoryGuard {
public:
    explicit HmdFactoryGuard(bool real = false);
    ~HmdFactoryGuard();
    static HeadMountedDisplayHandler* last();

    HmdFactoryGuard(const HmdFactoryGuard&) = delete;
    HmdFactoryGuard& operator=(const HmdFactoryGuard&) = delete;
};

} // namespace kelvo::test
