/*
 * Turns floats into integer codes over a range and picks, for each component, a narrow code width
 * whose decoded value stays within a tolerance. The choice first finds and widens the ranges, then
 * encodes and decodes the whole array again at each trial width, so its cost grows with the count
 * times the widths tried. It reads one process-wide tolerance at its start, which therefore has to
 * be set beforehand. Ranges snap to multiples of 1/256 because the 8.8 fixed-point helpers can
 * hold such numbers exactly.
 */
#include "engine/kqa/quantize.h"

#include <atomic>
#include <cmath>

#ifdef __FAST_MATH__
#error "build without -ffast-math: the codec compares floats bit for bit and relies on IEEE rounding"
#endif

namespace kelvo {

namespace {

std::atomic<f32> g_tolerance{0.001f};

constexpr f32 kEpsilon = 1.1920929e-7f;

// The shift is done in 64 bits because 2^32 does not fit a u32; every power up to it is exact as a
// float.
inline f32 powerOfTwo(u32 bits) { return static_cast<f32>(u64{1} << (bits > 32 ? 32 : bits)); }

template <u32 STRIDE>
f32 maxError(const f32* data, u32 count, u32 component, u32 bits, f32 min, f32 max) {
    f32 worst = 0.0f;
    if (data == nullptr || component >= STRIDE) {
        return worst;
    }
    f32 scale = powerOfTwo(bits);
    f32 span = max - min;
    for (u32 i = 0; i < count; ++i) {
        f32 x = data[static_cast<u64>(i) * STRIDE + component];
        u32 code = quantizeValue(bits, x, min, max);
        // Rebuilds the lower edge of the cell just as a decoder does, so the error measured
        // includes the decoder's own float rounding.
        f32 error = std::fabs(min + span * static_cast<f32>(code) / scale - x);
        if (error > worst) {
            worst = error;
        }
    }
    return worst;
}

f32 maxErrorOf(u32 stride, const f32* data, u32 count, u32 component, u32 bits, f32 min, f32 max) {
    switch (stride) {
    case 1: return maxError<1>(data, count, component, bits, min, max);
    case 2: return maxError<2>(data, count, component, bits, min, max);
    case 3: return maxError<3>(data, count, component, bits, min, max);
    default: return maxError<4>(data, count, component, bits, min, max);
    }
}

} // namespace

void setQuantizationTolerance(f32 tolerance) { g_tolerance.store(tolerance, std::memory_order_relaxed); }

f32 quantizationTolerance() { return g_tolerance.load(std::memory_order_relaxed); }

u32 quantizeValue(u32 bits, f32 x, f32 min, f32 max) {
    if (bits > 32) {
        bits = 32;
    }
    f32 span = max - min;
    // Written as a negated test so that a NaN span also ends here, before the division.
    if (!(span > 0.0f)) {
        return 0;
    }
    f32 q = powerOfTwo(bits) * (x - min) / span;
    // Compared in double: 2^32 - 1 has no float of its own.
    f64 top = static_cast<f64>((u64{1} << bits) - 1);
    if (!(q > 0.0f)) {
        return 0; // below min, or not a number
    }
    // x equal to max lands one past the last code: at 8 bits over 0 to 1, x = 1 gives q = 256,
    // which becomes 255, while x = 0.5 gives 128.
    if (static_cast<f64>(q) >= top) {
        return static_cast<u32>(top);
    }
    return static_cast<u32>(q);
}

f32 maxQuantizationError2(const f32* data, u32 count, u32 component, u32 bits, f32 min, f32 max) {
    return maxError<2>(data, count, component, bits, min, max);
}

f32 maxQuantizationError3(const f32* data, u32 count, u32 component, u32 bits, f32 min, f32 max) {
    return maxError<3>(data, count, component, bits, min, max);
}

f32 maxQuantizationError4(const f32* data, u32 count, u32 component, u32 bits, f32 min, f32 max) {
    return maxError<4>(data, count, component, bits, min, max);
}

void chooseQuantizationBits(const f32* data, u32 count, u32 components, f32* mins, f32* maxs, u8* bits) {
    if (components < 1 || components > 4) {
        return;
    }
    for (u32 k = 0; k < components; ++k) {
        f32 lo = 0.0f;
        f32 hi = 0.0f;
        for (u32 i = 0; i < count; ++i) {
            f32 x = data[static_cast<u64>(i) * components + k];
            if (i == 0 || x < lo) {
                lo = x;
            }
            if (i == 0 || x > hi) {
                hi = x;
            }
        }
        // Rounding outward keeps all values inside the range: 0.1 * 256 = 25.6 gives a minimum of
        // 25/256, and 0.9 * 256 = 230.4 gives a maximum of 231/256.
        mins[k] = std::floor(lo * 256.0f) / 256.0f;
        maxs[k] = std::ceil(hi * 256.0f) / 256.0f;
        bits[k] = 32;
    }
    for (u32 k = 0; k < components; ++k) {
        // One component at the limit leaves all of them at 32 bits. Values so large that the
        // multiplication by 256 overflows to infinity also end here.
        if (mins[k] <= -kQuantizeFloatLimit || maxs[k] >= kQuantizeFloatLimit) {
            return;
        }
    }
    f32 tolerance = quantizationTolerance();
    // Each bit less merges cells in pairs, so apart from rounding the error only grows and the
    // last width that fits is the smallest. A constant 0.1 with tolerance 0.001 has the range
    // 25/256 to 26/256: 1 bit errs by about 0.0004 and fits, 0 bits err by about 0.0023, so 1
    // stays.
    for (i32 width = 28; width >= 0; --width) {
        bool anyFits = false;
        for (u32 k = 0; k < components; ++k) {
            f32 error = maxErrorOf(components, data, count, k, static_cast<u32>(width), mins[k], maxs[k]);
            if (error <= tolerance) {
                bits[k] = static_cast<u8>(width);
                anyFits = true;
            }
        }
        if (!anyFits) {
            break;
        }
    }
}

void chooseQuantizationBits2(const f32* data, u32 count, f32* mins, f32* maxs, u8* bits) {
    chooseQuantizationBits(data, count, 2, mins, maxs, bits);
}

void chooseQuantizationBits3(const f32* data, u32 count, f32* mins, f32* maxs, u8* bits) {
    chooseQuantizationBits(data, count, 3, mins, maxs, bits);
}

void chooseQuantizationBits4(const f32* data, u32 count, f32* mins, f32* maxs, u8* bits) {
    chooseQuantizationBits(data, count, 4, mins, maxs, bits);
}

u32 floatToFixed8(f32 x, i8* bits) {
    f32 s = x < 0.0f ? -1.0f : 1.0f;
    // The nudge away from zero lifts a small product that rounding left just short of a whole
    // number, which truncation would otherwise drop by one. From 4 upwards it is too small to
    // change the float.
    f32 scaled = x * 256.0f + s * kEpsilon;
    i32 m = 0;
    if (scaled >= 2147483648.0f) {
        m = 2147483647;
    } else if (scaled <= -2147483648.0f) {
        // Stops one short of the lowest i32, so the magnitude fits in 31 bits beside a sign bit.
        m = -2147483647;
    } else if (scaled == scaled) {
        m = static_cast<i32>(scaled); // toward zero
    }
    u32 magnitude = m < 0 ? static_cast<u32>(-static_cast<i64>(m)) : static_cast<u32>(m);
    i8 width = 32;
    if (magnitude < (1u << 28)) {
        // Zero is handled apart because __builtin_clz is undefined for it. For x = 1.5 the code is
        // 384, which has 9 significant bits, so the width is 10.
        width = static_cast<i8>(1 + (magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude)));
    }
    if (bits != nullptr) {
        *bits = width;
    }
    return static_cast<u32>(m);
}

f32 fixed8ToFloat(u32 code, u32 n) {
    if (n == 0) {
        return 0.0f;
    }
    if (n > 32) {
        return static_cast<f32>(code) / 256.0f;
    }
    // For n = 8 and code 192 the sign bit is 128 and the magnitude 64, which gives -0.25.
    u32 signBit = 1u << (n - 1);
    f32 value = static_cast<f32>(code & (signBit - 1)) / 256.0f;
    return (code & signBit) != 0 ? -value : value;
}

u32 bitsFor(u32 v) {
    // Stops at 31 since shifting a 32-bit one by 32 is undefined. 5 needs 3 bits, 8 needs 4.
    for (u32 n = 1; n < 32; ++n) {
        if (v < (1u << n)) {
            return n;
        }
    }
    return 32;
}

} // namespace kelvo
