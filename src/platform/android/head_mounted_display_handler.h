#pragma once
// The head-mounted viewer's geometry: fields of view and viewports of each
// eye, on the physical screen and as render-target sizes, the lens
// distortion and head tracking. The lens stereo display owns one and reads
// it. Each slot asks the static methods of the host's Java class
// "com/nuvrel/android/kelvo/common/HeadMountedDisplayHandler"; without an
// answer it falls back to a viewer without distortion and a 25-degree field
// on every side.
//
// Render thread only.

#include "engine/core/math.h"
#include "engine/core/string.h"
#include "engine/core/types.h"

namespace kelvo {

// Where the handler's Java answers come from: the host's class over JNI by
// default; tests and the fuzz target put a source of their own in.
class HmdJavaSource {
public:
    virtual ~HmdJavaSource() = default;
    // Static methods by name, with the signatures the handler's slots give.
    // Without an answer: false, 0, nothing.
    virtual bool callBoolean(const char* method) = 0;
    virtual f32 callFloat(const char* method) = 0;
    virtual void callVoid(const char* method) = 0;
    // False (out unchanged) without an answer.
    virtual bool callString(const char* method, String* out) = 0;
    // The first count floats of a float[] answer; false, out unchanged, for
    // no array or a shorter one. signature is "()[F", "(I)[F" or "(IFF)[F"
    // (the arguments that signature takes: eye, near, far).
    virtual bool callFloats(const char* method, const char* signature, i32 eye, f32 near, f32 far, f32* out,
                            u32 count) = 0;
};

// The JNI source of the host's class.
HmdJavaSource* hmdJniSource();
// Null puts the JNI source back. Not owned.
void setHmdJavaSource(HmdJavaSource* source);

class HeadMountedDisplayHandler {
public:
    HeadMountedDisplayHandler() = default;
    virtual ~HeadMountedDisplayHandler() = default;

    // Recomputes the fields and viewports; false (nothing changed) without a
    // viewer, while the lens display is not the current display, for screen
    // sizes or a lens distance that are not positive finite numbers, and
    // for results that are not finite or leave the i32 range.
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
    // Without a viewer, or an answer of fewer than four, (0, 0, 0, 1): no
    // distortion.
    virtual void getDistortionCoefficients(f32 out[4]);
    // tan(left) / (tan(left) + tan(right)) of getEyeFov; 0..1.
    virtual f32 getLensCenterX(u32 eye, bool renderTarget);
    // tan(down) / (tan(up) + tan(down)) of getEyeFov.
    virtual f32 getLensCenterY(u32 eye, bool renderTarget);
    // The head pose: the identity.
    virtual Matrix4 getEyeTransform(u32 eye);
    // Java's 16 floats transposed; the identity without them.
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

    // Halves up to this value round away from zero.
    static constexpr f32 kRoundingBias = 0.49999997f;
    // The secant search of lensUndistort stops after this many steps.
    static constexpr u32 kUndistortSteps = 50;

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
