// The HRTF spatializer's pair processing against the same two delay lines
// and twelve sections run as a plain scalar loop, output A and then output
// B: the two outputs side by side should cost no more than one after the
// other.

#include "engine/audio/hrtf_spatializer.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using namespace kelvo;

constexpr u32 kFrames = 544;

// A record at (45, -45) with stable sections on both outputs and a
// fractional delay, so that both all-pass steps run.
std::vector<f32> record() {
    std::vector<f32> r(kHrtfRecordFloats, 0.0f);
    r[0] = 45.0f;
    r[1] = -45.0f;
    r[2] = 0.27f;
    r[3] = 0.9f;
    r[34] = -0.8f;
    for (u32 k = 0; k < kHrtfSections; ++k) {
        f32* a = &r[4 + 5 * k];
        f32* b = &r[35 + 5 * k];
        const f32 phi = 0.3f + 0.4f * static_cast<f32>(k);
        a[0] = 1.0f;
        a[1] = -2.0f * 0.9f * std::cos(phi);
        a[2] = 0.81f;
        a[3] = -0.2f;
        a[4] = 0.05f;
        b[0] = 0.7f;
        b[1] = 0.1f;
        b[2] = -0.3f;
        b[3] = 2.0f * 0.5f * std::cos(phi);
        b[4] = 0.25f;
    }
    return r;
}

std::vector<f32> input() {
    std::vector<f32> in(2 * kFrames);
    for (u32 i = 0; i < 2 * kFrames; ++i) {
        in[i] = static_cast<f32>(std::sin(0.013 * i) * 0.5);
    }
    return in;
}

void BM_HrtfProcessPair(benchmark::State& state) {
    std::vector<f32> r = record();
    HrtfSpatializer h(48000.0f);
    h.setRecords(r.data(), 1, 1);
    h.select(1, 45.0f, -45.0f);
    std::vector<f32> in = input();
    std::vector<f32> out(2 * kFrames);
    for (auto _ : state) {
        h.processPair(in.data(), out.data(), kFrames);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_HrtfProcessPair);

// One output's delay line, all-pass and six sections, one sample at a time.
struct ScalarChain {
    std::vector<f32> line;
    u32 n = 0, w = 0, rd = 0;
    f32 c = 0, apIn = 0, apOut = 0, gain = 0;
    f32 coef[kHrtfSections][5] = {};
    f32 x1[kHrtfSections + 1] = {}, x2[kHrtfSections + 1] = {};

    void set(const std::vector<f32>& r, u32 first, u32 gainIndex) {
        n = 481;
        line.assign(n, 0.0f);
        f64 samples = 48000.0 * r[2] / 1000.0;
        u32 whole = static_cast<u32>(samples);
        f64 fraction = samples - whole;
        c = static_cast<f32>((1.0 - fraction) / (1.0 + fraction));
        rd = (n - whole) % n;
        gain = r[gainIndex];
        std::memcpy(coef, &r[first], sizeof(coef));
    }

    void run(const f32* in, f32* out, u32 frames) {
        for (u32 i = 0; i < frames; ++i) {
            line[w] = in[2 * i];
            f32 s = line[rd];
            f32 y = c * (s - apOut) + apIn;
            apIn = s;
            apOut = y;
            s = y;
            w = w + 1 == n ? 0 : w + 1;
            rd = rd + 1 == n ? 0 : rd + 1;
            f32 x[kHrtfSections + 1];
            x[0] = s;
            for (u32 k = 0; k < kHrtfSections; ++k) {
                x[k + 1] = coef[k][0] * x[k] + coef[k][1] * x1[k] + coef[k][2] * x2[k] - coef[k][3] * x1[k + 1] -
                           coef[k][4] * x2[k + 1];
            }
            for (u32 g = 0; g <= kHrtfSections; ++g) {
                x2[g] = x1[g];
                x1[g] = x[g];
            }
            out[2 * i] = gain * x[kHrtfSections];
        }
    }
};

void BM_ScalarChainsAThenB(benchmark::State& state) {
    std::vector<f32> r = record();
    ScalarChain a;
    ScalarChain b;
    a.set(r, 4, 3);
    b.set(r, 35, 34);
    std::vector<f32> in = input();
    std::vector<f32> out(2 * kFrames);
    for (auto _ : state) {
        a.run(in.data(), out.data(), kFrames);
        b.run(in.data() + 1, out.data() + 1, kFrames);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ScalarChainsAThenB);

KELVO_BENCH_RATIO(HrtfPair, "BM_HrtfProcessPair", "BM_ScalarChainsAThenB", 1.0);

} // namespace
