/*
 * Answers questions about a head-mounted viewer by asking static Java methods, and turns the
 * viewer's measurements into fields of view and pixel rectangles for two eyes. queryDisplay does
 * that computation and stores the results; the viewport getters and getEyeFov only read them, and
 * only while the render manager has a current display, so a successful queryDisplay has to come
 * first. The other getters ask Java again at each call. Java is reached through s_source, which
 * can be replaced.
 */
#include "platform/android/head_mounted_display_handler.h"

#include "engine/core/log.h"
#include "engine/render/display_device.h"
#include "engine/render/render_manager.h"
#include "platform/android/jni_helpers.h"

#include <cmath>
#include <cstring>

namespace kelvo {

namespace {

const char* const kHandlerClass = "com/nuvrel/android/kelvo/common/HeadMountedDisplayHandler";

HeadMountedDisplayHandlerFactory s_factory = nullptr;

// The source that really calls Java. On a thread without a JNIEnv it answers false or 0 and leaves
// the out parameters untouched.
class JniSource : public HmdJavaSource {
public:
    bool callBoolean(const char* method) override {
        return getJniEnv() != nullptr && callStaticBooleanMethodByName(kHandlerClass, method, "()Z");
    }
    f32 callFloat(const char* method) override {
        return getJniEnv() != nullptr ? callStaticFloatMethodByName(kHandlerClass, method, "()F") : 0.0f;
    }
    void callVoid(const char* method) override {
        if (getJniEnv() != nullptr) {
            callStaticVoidMethodByName(kHandlerClass, method, "()V");
        }
    }
    bool callString(const char* method, String* out) override {
        return getJniEnv() != nullptr &&
               callStaticStringMethodByName(out, kHandlerClass, method, "()Ljava/lang/String;");
    }
    bool callFloats(const char* method, const char* signature, i32 eye, f32 near, f32 far, f32* out,
                    u32 count) override {
        JNIEnv* env = getJniEnv();
        if (env == nullptr) {
            return false;
        }
        jobject array = nullptr;
        // The signature decides which arguments are passed. With any signature other than these
        // two, such as "()[F", the method is called without arguments and eye, near and far are
        // ignored.
        if (std::strcmp(signature, "(I)[F") == 0) {
            array = callStaticObjectMethodByName(kHandlerClass, method, signature, static_cast<jint>(eye));
        } else if (std::strcmp(signature, "(IFF)[F") == 0) {
            // JNI's variadic calls read an F argument as a double, because C promotes a float
            // passed that way; the casts spell this out.
            array = callStaticObjectMethodByName(kHandlerClass, method, signature, static_cast<jint>(eye),
                                                 static_cast<jdouble>(near), static_cast<jdouble>(far));
        } else {
            array = callStaticObjectMethodByName(kHandlerClass, method, signature);
        }
        if (array == nullptr) {
            return false;
        }
        bool copied = false;
        jfloatArray floats = static_cast<jfloatArray>(array);
        const jsize length = env->GetArrayLength(floats);
        if (!clearJniException(env, "HeadMountedDisplayHandler", kHandlerClass, method)) {
            // A longer array is accepted and only its first count values are copied. A shorter one
            // is refused as a whole, so out is never partly filled from it.
            if (length >= static_cast<jsize>(count)) {
                env->GetFloatArrayRegion(floats, 0, static_cast<jsize>(count), out);
                copied = !clearJniException(env, "HeadMountedDisplayHandler", kHandlerClass, method);
            } else {
                logWarning("HeadMountedDisplayHandler: %s gave %d floats, not %u\n", method, static_cast<i32>(length),
                           count);
            }
        }
        deleteLocalRef(&array);
        return copied;
    }
};

JniSource s_jni;
// Never null: setHmdJavaSource puts s_jni back when it is given null, so the methods below use it
// unchecked.
HmdJavaSource* s_source = &s_jni;

bool renderManagerHasDisplay() {
    RenderManager* manager = findRenderManager();
    return manager != nullptr && manager->getCurrentDisplay() != nullptr;
}

bool validEye(u32 eye) { return eye < 2; }

bool positiveFinite(f32 v) { return std::isfinite(v) && v > 0.0f; }

// A pixel value to the nearest integer, halves away from zero; false for a
// value that is not finite or does not fit an i32.
bool roundPixel(f64 value, i32* out) {
    const f64 bias = HeadMountedDisplayHandler::kRoundingBias;
    const f64 biased = value >= 0.0 ? value + bias : value - bias;
    // Converting an f64 outside the i32 range is undefined, so the test precedes the cast. The
    // cast drops the fraction, which is why values down to just above -2147483649 still fit. A NaN
    // takes the subtracting branch and is refused by isfinite.
    if (!std::isfinite(biased) || biased >= 2147483648.0 || biased <= -2147483649.0) {
        return false;
    }
    *out = static_cast<i32>(biased);
    return true;
}

} // namespace

HmdJavaSource* hmdJniSource() { return &s_jni; }

// The source is kept as a plain pointer and not deleted here, so it must outlive its use.
void setHmdJavaSource(HmdJavaSource* source) { s_source = source != nullptr ? source : &s_jni; }

bool HeadMountedDisplayHandler::queryDisplay() {
    // 1.
    if (!s_source->callBoolean("queryDisplay")) {
        return false;
    }
    // 2.
    RenderManager* manager = findRenderManager();
    DisplayDevice* display = manager != nullptr ? manager->getCurrentDisplay() : nullptr;
    if (display == nullptr || display->getType() != DT_LENS_STEREO) {
        return false;
    }
    // 3.
    f32 c[4];
    getDistortionCoefficients(c);
    // The longer side is paired with W and the shorter with H whatever the display's orientation:
    // 1080 x 1920 and 1920 x 1080 give the same result.
    const f32 longSide = static_cast<f32>(display->width() > display->height() ? display->width() : display->height());
    const f32 shortSide =
        static_cast<f32>(display->width() > display->height() ? display->height() : display->width());
    const f32 W = s_source->callFloat("getScreenWidthInMeters");
    const f32 H = s_source->callFloat("getScreenHeightInMeters");
    const f32 V = s_source->callFloat("getVerticalLensOffsetInMeters");
    const f32 D = getScreenToLensDistance();
    const f32 I = getInterLensDistance();
    const f32 s = display->fieldOfViewScale();
    // A missing answer is 0: the scales below would be infinite.
    if (!positiveFinite(W) || !positiveFinite(H) || !positiveFinite(D)) {
        logWarning("HeadMountedDisplayHandler: no usable screen size (%g x %g m) or lens distance (%g m)\n",
                   static_cast<double>(W), static_cast<double>(H), static_cast<double>(D));
        return false;
    }
    // 4.
    const f32 kx = (longSide / W) * D;
    const f32 ky = (shortSide / H) * D;
    const f32 outer = (W - I) / 2.0f;
    // 5.
    const f32 tOuter = outer / D;
    const f32 tInner = (I / 2.0f) / D;
    const f32 tDown = V / D;
    const f32 tUp = (H - V) / D;

    // 6 and 7, into copies: a failure changes nothing.
    FieldOfView fields[2][2]; // [pass][eye], pass 0 screen, 1 render
    i32 screen[2][4] = {};
    i32 target[2][4] = {};
    FieldOfView maxFov[2] = {getEyeMaxFOV(0), getEyeMaxFOV(1)};
    for (u32 pass = 0; pass < 2; ++pass) {
        const bool render = pass == 1;
        // The render pass measures the edges after the lens distortion, the screen pass before it.
        auto edge = [&](f32 t) { return render ? std::atan(lensDistort(c, t)) : std::atan(t); };
        const f32 aOuter = edge(tOuter);
        const f32 aInner = edge(tInner);
        const f32 aUp = edge(tUp);
        const f32 aDown = edge(tDown);
        for (u32 eye = 0; eye < 2; ++eye) {
            FieldOfView limit = maxFov[eye];
            // The maximum field is compared as it is in the render pass, so for the screen pass it
            // is taken back through the lens to match undistorted edges. limit is a copy, which
            // leaves maxFov intact for the second pass.
            if (!render) {
                for (f32& a : limit.angles) {
                    a = std::atan(lensUndistort(c, std::tan(a), kUndistortSteps));
                }
            }
            // The eyes mirror each other: the screen's outer edge is on the left for eye 0 and on
            // the right for eye 1.
            const f32 aLeft = eye == 0 ? aOuter : aInner;
            const f32 aRight = eye == 0 ? aInner : aOuter;
            // The order is up, down, left, right, here and in every FieldOfView this class stores.
            // The narrower of screen edge and viewer limit wins on each side.
            const f32 field[4] = {std::fmin(aUp, limit.angles[0]), std::fmin(aDown, limit.angles[1]),
                                  std::fmin(aLeft, limit.angles[2]), std::fmin(aRight, limit.angles[3])};
            f32 t[4];
            FieldOfView stored;
            for (u32 k = 0; k < 4; ++k) {
                t[k] = std::tan(field[k]);
                // The scale widens or narrows only the stored angles. The pixel sizes below use
                // the unscaled t, so changing the scale does not resize the viewports.
                stored.angles[k] = std::atan(t[k] * s);
                if (!std::isfinite(stored.angles[k])) {
                    return false;
                }
            }
            fields[pass][eye] = stored;
            // In the example, when no limit cuts in, the screen pass gives (0.75 + 0.75) * 640 =
            // 960 pixels by (0.8125 + 0.875) * 640 = 1080.
            const f64 width = (static_cast<f64>(t[2]) + t[3]) * kx;
            const f64 height = (static_cast<f64>(t[0]) + t[1]) * ky;
            i32* out = render ? target[eye] : screen[eye];
            if (!roundPixel(width, &out[2]) || !roundPixel(height, &out[3])) {
                return false;
            }
            if (!render) {
                // Lens centre minus the visible part on its left gives the left edge. In the
                // example eye 0 starts at (0.75 - 0.75) * 640 = 0 and eye 1, with lensX = 0.09, at
                // (2.25 - 0.75) * 640 = 960. A limit that cuts eye 0's left tangent to 0.5 moves
                // its start to 160.
                const f32 lensX = eye == 0 ? outer : W - outer;
                if (!roundPixel((static_cast<f64>(lensX) / D - t[2]) * kx, &out[0]) ||
                    !roundPixel((static_cast<f64>(V) / D - t[1]) * ky, &out[1])) {
                    return false;
                }
            }
        }
    }
    for (u32 eye = 0; eye < 2; ++eye) {
        m_screenFov[eye] = fields[0][eye];
        m_renderFov[eye] = fields[1][eye];
        m_screenX[eye] = screen[eye][0];
        m_screenY[eye] = screen[eye][1];
        m_screenWidth[eye] = screen[eye][2];
        m_screenHeight[eye] = screen[eye][3];
        m_targetX[eye] = 0;
        m_targetY[eye] = 0;
        m_targetWidth[eye] = target[eye][2];
        m_targetHeight[eye] = target[eye][3];
    }
    // 8.
    return true;
}

String HeadMountedDisplayHandler::getDeviceName() {
    String name("");
    s_source->callString("getDeviceName", &name);
    return name;
}

// The eye is checked before it indexes the arrays. A bad eye, or no current display, gets the
// viewer's maximum field instead of a stored one.
FieldOfView HeadMountedDisplayHandler::getEyeFov(u32 eye, bool renderTarget) {
    if (validEye(eye) && renderManagerHasDisplay()) {
        return renderTarget ? m_renderFov[eye] : m_screenFov[eye];
    }
    return getEyeMaxFOV(eye);
}

// Angles are in radians, as queryDisplay takes their tangents directly. A missing or too short
// answer gives a fixed field, so callers always get something usable in the computation.
FieldOfView HeadMountedDisplayHandler::getEyeMaxFOV(u32 eye) {
    f32 angles[4];
    if (s_source->callFloats("getEyeMaxFOV", "(I)[F", static_cast<i32>(eye), 0.0f, 0.0f, angles, 4)) {
        FieldOfView fov;
        fov.set(angles[0], angles[1], angles[2], angles[3]);
        return fov;
    }
    return FieldOfView::fromAngleAndAspect(0.8726646f, 1.0f);
}

f32 HeadMountedDisplayHandler::getInterLensDistance() { return s_source->callFloat("getInterLensDistance"); }

f32 HeadMountedDisplayHandler::getScreenToLensDistance() { return s_source->callFloat("getScreenToLensDistance"); }

f32 HeadMountedDisplayHandler::getVerticalDistanceToLensCenter() {
    return s_source->callFloat("getVerticalDistanceToLensCenter");
}

void HeadMountedDisplayHandler::getDistortionCoefficients(f32 out[4]) {
    f32 c[4];
    if (s_source->callFloats("getDistortionCoefficients", "()[F", 0, 0.0f, 0.0f, c, 4)) {
        for (u32 i = 0; i < 4; ++i) {
            out[i] = c[i];
        }
        return;
    }
    // All four values are set on this path too, so the caller may pass an uninitialised array.
    out[0] = 0.0f;
    out[1] = 0.0f;
    out[2] = 0.0f;
    out[3] = 1.0f;
}

// The lens centre as a fraction of the viewport's width from its left edge: tangents 0.5 left and
// 0.75 right give 0.5 / 1.25 = 0.4. The field-of-view scale multiplies both tangents and so
// cancels out.
f32 HeadMountedDisplayHandler::getLensCenterX(u32 eye, bool renderTarget) {
    const FieldOfView fov = getEyeFov(eye, renderTarget);
    const f32 l = std::tan(fov.angles[2]);
    const f32 r = std::tan(fov.angles[3]);
    return l / (l + r);
}

// The fraction counts from the bottom edge, matching queryDisplay, where V is the lens height
// above the screen's lower edge.
f32 HeadMountedDisplayHandler::getLensCenterY(u32 eye, bool renderTarget) {
    const FieldOfView fov = getEyeFov(eye, renderTarget);
    const f32 u = std::tan(fov.angles[0]);
    const f32 d = std::tan(fov.angles[1]);
    return d / (u + d);
}

Matrix4 HeadMountedDisplayHandler::getEyeTransform(u32) { return Matrix4(); }

Matrix4 HeadMountedDisplayHandler::getEyeProjection(u32 eye, f32 near, f32 far) {
    f32 java[16];
    Matrix4 out;
    if (s_source->callFloats("getEyeProjection", "(IFF)[F", static_cast<i32>(eye), near, far, java, 16)) {
        for (u32 r = 0; r < 4; ++r) {
            for (u32 c = 0; c < 4; ++c) {
                // Java's array is read row by row while m is filled column by column, so java[1]
                // (row 0, column 1) lands in m[4]. Without an answer the default-constructed
                // matrix is returned.
                out.m[c * 4 + r] = java[r * 4 + c];
            }
        }
    }
    return out;
}

// Like the three getters after it, gives 0 for an eye above 1 or without a current display, even
// when an earlier queryDisplay stored values.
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

bool HeadMountedDisplayHandler::hasHeadTracking() { return s_source->callBoolean("hasHeadTracking"); }
void HeadMountedDisplayHandler::startHeadTracking() { s_source->callVoid("startHeadTracking"); }
bool HeadMountedDisplayHandler::isHeadTrackingActive() { return s_source->callBoolean("isHeadTrackingActive"); }
void HeadMountedDisplayHandler::stopHeadTracking() { s_source->callVoid("stopHeadTracking"); }
bool HeadMountedDisplayHandler::isAvailable() { return true; }
// Eye 0's size stands for the render target, so this too is 0 without a current display.
i32 HeadMountedDisplayHandler::getRenderTargetWidth() { return getViewportWidth(0, true); }
i32 HeadMountedDisplayHandler::getRenderTargetHeight() { return getViewportHeight(0, true); }
bool HeadMountedDisplayHandler::hasFixedRenderSize() { return true; }

// Without a factory the object comes from new and belongs to the caller.
HeadMountedDisplayHandler* createHeadMountedDisplayHandler() {
    return s_factory != nullptr ? s_factory() : new HeadMountedDisplayHandler();
}

// Affects only handlers created afterwards; null brings back the default class.
void setHeadMountedDisplayHandlerFactory(HeadMountedDisplayHandlerFactory factory) { s_factory = factory; }

} // namespace kelvo
