// The head-mounted display handler's geometry over viewer numbers read from
// the input, given through the handler's Java seam. The input is text:
// whitespace-separated numbers (strtof: "nan", "inf", "1e30" allowed), in
// order
//   query W H V D I  c0 c1 c2 c3  up down left right (eye 0)
//   up down left right (eye 1)  width height fovScale
// where query 0 means Java answers false; a missing number answers 0 (a
// missing array: no answer). Every run ends; an answered query leaves finite
// fields, and lensUndistort returns over a range of radii.

#include "engine/core/service.h"
#include "engine/render/display_device.h"
#include "engine/render/render_manager.h"
#include "platform/android/head_mounted_display_handler.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace kelvo;

namespace {

constexpr int kCount = 23;

struct Numbers {
    f32 v[kCount] = {};
    bool present[kCount] = {};
};

class FuzzSource : public HmdJavaSource {
public:
    Numbers n;

    bool has(int i) const { return n.present[i]; }
    f32 at(int i) const { return n.v[i]; }

    bool callBoolean(const char* method) override {
        if (std::strcmp(method, "queryDisplay") == 0) {
            return has(0) && at(0) != 0.0f;
        }
        return false;
    }
    f32 callFloat(const char* method) override {
        static const char* const kNames[] = {"getScreenWidthInMeters", "getScreenHeightInMeters",
                                             "getVerticalLensOffsetInMeters", "getScreenToLensDistance",
                                             "getInterLensDistance"};
        for (int i = 0; i < 5; ++i) {
            if (std::strcmp(method, kNames[i]) == 0) {
                return at(1 + i);
            }
        }
        return 0.0f;
    }
    void callVoid(const char*) override {}
    bool callString(const char*, String*) override { return false; }
    bool callFloats(const char* method, const char*, i32 eye, f32, f32, f32* out, u32 count) override {
        int first = -1;
        if (std::strcmp(method, "getDistortionCoefficients") == 0) {
            first = 6;
        } else if (std::strcmp(method, "getEyeMaxFOV") == 0 && (eye == 0 || eye == 1)) {
            first = 10 + 4 * eye;
        }
        if (first < 0 || count != 4 || !has(first + 3)) {
            return false;
        }
        for (u32 k = 0; k < 4; ++k) {
            out[k] = at(first + static_cast<int>(k));
        }
        return true;
    }
};

struct World {
    FuzzSource source;
    LensStereoDisplay* display = nullptr;
    HeadMountedDisplayHandler handler;

    World() {
        setHmdJavaSource(&source);
        ServiceRegistry::init();
        DisplayDescription d;
        d.type = DT_LENS_STEREO;
        d.width = 1920;
        d.height = 1080;
        display = new LensStereoDisplay(d);
        display->init(nullptr);
        getRenderManager()->setDisplay(DT_LENS_STEREO, display);
        getRenderManager()->setCurrentDisplay(display);
        // The registry lets go of the manager (and its displays) before the
        // leak check at exit.
        std::atexit([] { ServiceRegistry::destroyAll(); });
    }
};

World& world() {
    static World* w = new World();
    return *w;
}

void checkFov(const FieldOfView& fov) {
    for (f32 a : fov.angles) {
        if (!std::isfinite(a)) {
            __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    const std::string text(reinterpret_cast<const char*>(data), size);
    Numbers numbers;
    const char* p = text.c_str();
    for (int i = 0; i < kCount; ++i) {
        char* end = nullptr;
        const f32 value = std::strtof(p, &end);
        if (end == p) {
            break;
        }
        numbers.v[i] = value;
        numbers.present[i] = true;
        p = end;
    }
    w.source.n = numbers;
    auto dimension = [&](int i, u32 fallback) -> i32 {
        if (!numbers.present[i] || !std::isfinite(numbers.v[i])) {
            return static_cast<i32>(fallback);
        }
        return static_cast<i32>(std::fmod(std::fabs(numbers.v[i]), 20000.0f));
    };
    w.display->setFieldOfViewScale(numbers.present[22] ? numbers.v[22] : 1.0f);
    w.display->resize(dimension(20, 1920), dimension(21, 1080));

    if (w.handler.queryDisplay()) {
        for (u32 eye = 0; eye < 2; ++eye) {
            checkFov(w.handler.getEyeFov(eye, false));
            checkFov(w.handler.getEyeFov(eye, true));
            (void)w.handler.getViewportWidth(eye, false);
            (void)w.handler.getViewportHeight(eye, true);
        }
    }
    f32 c[4];
    w.handler.getDistortionCoefficients(c);
    for (f32 r = 0.0f; r <= 4.0f; r += 0.25f) {
        (void)lensUndistort(c, r);
    }
    return 0;
}
