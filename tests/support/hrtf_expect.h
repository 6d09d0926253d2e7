#pragma once
// What the head model, the engine's four-speaker decode and its B-format
// shelves give for a steady tone from a horizontal direction, in double:
// the expected right-minus-left level in dB. Nothing here calls the engine.

#include "hrtf_model.h"

#include <cmath>
#include <complex>

namespace kelvo::test {

// One biquad's response at w radians a sample.
inline std::complex<double> biquadAt(const double c[5], double w) {
    std::complex<double> z1 = std::polar(1.0, -w);
    return (c[0] + c[1] * z1 + c[2] * z1 * z1) / (1.0 + c[3] * z1 + c[4] * z1 * z1);
}

// The shelf of channel W (true) or X/Y/Z at hz: a 700 Hz low pass minus a
// weighted 700 Hz high pass (Q 0.5).
inline std::complex<double> shelfAt(bool w, double hz, double rate) {
    const double pi = 3.14159265358979323846;
    double w0 = 2.0 * pi * 700.0 / rate;
    double cw = std::cos(w0);
    double alpha = std::sin(w0) / (2.0 * 0.5);
    double a0 = 1.0 + alpha;
    double lp[5] = {(1.0 - cw) / 2.0 / a0, (1.0 - cw) / a0, (1.0 - cw) / 2.0 / a0, -2.0 * cw / a0,
                    (1.0 - alpha) / a0};
    double hp[5] = {(1.0 + cw) / 2.0 / a0, -(1.0 + cw) / a0, (1.0 + cw) / 2.0 / a0, -2.0 * cw / a0,
                    (1.0 - alpha) / a0};
    double omega = 2.0 * pi * hz / rate;
    return biquadAt(lp, omega) - (w ? 1.4141647 : 0.8164966) * biquadAt(hp, omega);
}

// The decode weights of W, X, Y, Z for the four speakers (value 0 takes
// W, X and Z; value 1 takes Y).
constexpr double kDecode[4][4] = {
    {0.1768, 0.25, -0.25, -0.1768},
    {0.1768, 0.25, -0.25, 0.1768},
    {0.1768, -0.25, -0.25, -0.1768},
    {0.1768, -0.25, -0.25, 0.1768},
};

struct Ears2 {
    std::complex<double> left, right;
};

// The left and right outputs for B-format (w, x, y, z) responses at hz,
// with the default writer's records at rate.
inline Ears2 earsFor(std::complex<double> w, std::complex<double> x, std::complex<double> y,
                     std::complex<double> z, double hz, double rate) {
    const double pi = 3.14159265358979323846;
    Ears2 out;
    const double dirs[4][2] = {{45, -45}, {45, 45}, {135, -45}, {135, 45}};
    for (int k = 0; k < 4; ++k) {
        hrtf::Ears e = hrtf::ears(dirs[k][0], dirs[k][1], rate);
        std::complex<double> zk = std::polar(1.0, -2.0 * pi * hz / rate * e.delay);
        std::complex<double> a = 1.0 + e.gain * zk;
        std::complex<double> b = (e.leftNear ? 1.0 : -1.0) * (1.0 - e.gain * zk);
        std::complex<double> u = kDecode[k][0] * w + kDecode[k][1] * x + kDecode[k][3] * z;
        std::complex<double> v = kDecode[k][2] * y;
        out.left += a * u + b * v;
        out.right += a * u - b * v;
    }
    return out;
}

// Right minus left in dB for a 3-D emitter at azimuth (radians, positive to
// the right) on the horizon, a tone of hz.
inline double expectedRightOverLeftDb(double azimuth, double hz, double rate) {
    std::complex<double> sw = shelfAt(true, hz, rate);
    std::complex<double> sx = shelfAt(false, hz, rate);
    Ears2 e = earsFor(0.70710677 * sw, std::cos(azimuth) * sx, std::sin(azimuth) * sx, 0.0, hz, rate);
    return 20.0 * std::log10(std::abs(e.right) / std::abs(e.left));
}

} // namespace kelvo::test
