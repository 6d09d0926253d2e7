// Drives the head-orientation filter with a sequence of calls read from the input:
//   u8 op, then by op % 6:
//     0 accelerometer, 1 gyroscope, 2 magnetometer: f32 dt, f32 x, f32 y, f32 z
//     3 setCurve: f32 P1x, P1y, P2x, P2y, inMin, inMax, outMin, outMax
//     4 setSmoothing: u8 (bit 0)
//     5 reset
// little-endian floats; a record cut short ends the run. After every call the output is
// finite and, once the filter is ready, the estimate has unit length with w >= 0.

#include "platform/android/orientation_filter.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace kelvo;

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;

    bool take(void* out, size_t n) {
        if (size < n) {
            return false;
        }
        std::memcpy(out, data, n);
        data += n;
        size -= n;
        return true;
    }

    bool floats(f32* out, size_t count) { return take(out, count * sizeof(f32)); }
};

void check(const OrientationFilter& filter) {
    const Quaternion out = filter.getOutput();
    if (!std::isfinite(out.x) || !std::isfinite(out.y) || !std::isfinite(out.z) ||
        !std::isfinite(out.w)) {
        __builtin_trap();
    }
    if (!filter.isReady()) {
        return;
    }
    const Quaternion e = filter.getEstimate();
    const f32 length = std::sqrt(e.x * e.x + e.y * e.y + e.z * e.z + e.w * e.w);
    if (!(std::fabs(length - 1.0f) <= 1e-3f) || !(e.w >= 0.0f)) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    OrientationFilter filter;
    Reader in{data, size};
    uint8_t op;
    while (in.take(&op, 1)) {
        switch (op % 6) {
        case 0:
        case 1:
        case 2: {
            f32 v[4];
            if (!in.floats(v, 4)) {
                return 0;
            }
            const Vector3 reading{v[1], v[2], v[3]};
            if (op % 6 == 0) {
                filter.accelerometerUpdate(reading, v[0]);
            } else if (op % 6 == 1) {
                filter.gyroscopeUpdate(reading, v[0]);
            } else {
                filter.magnetometerUpdate(reading, v[0]);
            }
            break;
        }
        case 3: {
            f32 c[8];
            if (!in.floats(c, 8)) {
                return 0;
            }
            filter.setCurve(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
            break;
        }
        case 4: {
            uint8_t on;
            if (!in.take(&on, 1)) {
                return 0;
            }
            filter.setSmoothing((on & 1) != 0);
            break;
        }
        default:
            filter.reset();
            break;
        }
        check(filter);
    }
    return 0;
}
