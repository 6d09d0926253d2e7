/*
 * Stands in for the headset handler with plain fields that a test sets and reads. HmdFactoryGuard
 * installs make as the handler factory, and make creates a double or a default handler according
 * to s_real, leaving the newest in s_last. The two statics are shared by the process, so one guard
 * at a time makes sense.
 */
#include "support/hmd_double.h"

#include <cstring>

namespace kelvo::test {

namespace {
// Only a borrowed pointer: nothing here deletes the handler, so it is valid only as long as its
// owner keeps it.
HeadMountedDisplayHandler* s_last = nullptr;
bool s_real = false;
const i32 kZeroViewport[4] = {0, 0, 0, 0};

HeadMountedDisplayHandler* make() {
    s_last = s_real ? new HeadMountedDisplayHandler() : new HmdDouble();
    return s_last;
}
} // namespace

HmdDouble::HmdDouble() {
    // lensX and lensY have no initial values of their own, so they must be filled here.
    setLensCentres(0.5f, 0.5f);
    setFov(0.7853982f, 0.7853982f, 0.7853982f, 0.7853982f);
}

bool HmdDouble::queryDisplay() {
    ++queries;
    return queryAnswer;
}

// Masking keeps the index in range: eye 2 reads the entry of eye 0, and eye 3 that of eye 1.
FieldOfView HmdDouble::getEyeFov(u32 eye, bool renderTarget) { return fov[eye & 1][renderTarget ? 1 : 0]; }

void HmdDouble::getDistortionCoefficients(f32 out[4]) { std::memcpy(out, coefficients, sizeof(coefficients)); }

f32 HmdDouble::getLensCenterX(u32 eye, bool renderTarget) { return lensX[eye & 1][renderTarget ? 1 : 0]; }

f32 HmdDouble::getLensCenterY(u32 eye, bool renderTarget) { return lensY[eye & 1][renderTarget ? 1 : 0]; }

void HmdDouble::startHeadTracking() {
    ++starts;
    trackingActive = true;
}

void HmdDouble::stopHeadTracking() {
    ++stops;
    trackingActive = false;
}

void HmdDouble::setLensCentres(f32 x, f32 y) {
    for (u32 e = 0; e < 2; ++e) {
        for (u32 f = 0; f < 2; ++f) {
            lensX[e][f] = x;
            lensY[e][f] = y;
        }
    }
}

void HmdDouble::setFov(f32 up, f32 down, f32 left, f32 right) {
    for (auto& eye : fov) {
        for (FieldOfView& f : eye) {
            f.set(up, down, left, right);
        }
    }
}

// Writes both render target flags of one eye.
void HmdDouble::setViewport(u32 eye, i32 x, i32 y, i32 w, i32 h) {
    for (auto& v : viewports[eye & 1]) {
        v[0] = x;
        v[1] = y;
        v[2] = w;
        v[3] = h;
    }
}

// Unlike the other getters this does not wrap the eye: 2 and above give four zeros.
const i32* HmdDouble::viewport(u32 eye, bool renderTarget) const {
    return eye < 2 ? viewports[eye][renderTarget ? 1 : 0] : kZeroViewport;
}

HmdFactoryGuard::HmdFactoryGuard(bool real) {
    // The statics are set before the factory goes in, so its first handler is already of the right
    // kind.
    s_real = real;
    s_last = nullptr;
    setHeadMountedDisplayHandlerFactory(make);
}

HmdFactoryGuard::~HmdFactoryGuard() {
    setHeadMountedDisplayHandlerFactory(nullptr);
    s_last = nullptr;
}

HeadMountedDisplayHandler* HmdFactoryGuard::last() { return s_last; }

} // namespace kelvo::test
