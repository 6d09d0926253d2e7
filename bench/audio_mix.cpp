// 128 mono channels mixed through the mono pan kernel for one block of 544
// frames with volume and pan ramps running, against the same with steady
// values: a ramp is evaluated inside the kernel, so it costs no extra pass.

#include "engine/audio/audio_channel.h"
#include "engine/audio/audio_context.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

using kelvo::f32;
using kelvo::i16;
using kelvo::u32;

constexpr u32 kChannels = 128;
constexpr u32 kFrames = 544;

struct Fixture {
    kelvo::PanTable table;
    std::vector<std::vector<i16>> inputs;
    std::vector<i16> bus;

    Fixture() : inputs(kChannels), bus(kFrames * 2) {
        table.build(1);
        for (u32 c = 0; c < kChannels; ++c) {
            inputs[c].resize(kFrames);
            for (u32 i = 0; i < kFrames; ++i) {
                inputs[c][i] = static_cast<i16>(std::sin(0.01 * (i + 37 * c)) * 200.0);
            }
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void mixAll(benchmark::State& state, bool ramps) {
    Fixture& f = fixture();
    for (auto _ : state) {
        std::fill(f.bus.begin(), f.bus.end(), 0);
        for (u32 c = 0; c < kChannels; ++c) {
            kelvo::MixKernelArgs args;
            args.volume = 0.2f + 0.005f * static_cast<f32>(c % 64);
            args.volumeStep = ramps ? 0.5f / kFrames : 0.0f;
            args.pan = static_cast<f32>(c) / kChannels;
            args.panStep = ramps ? -0.25f / kFrames : 0.0f;
            args.panTable = f.table.gains;
            u32 produced = 0;
            kelvo::mixMonoPan(kFrames, f.inputs[c].data(), &produced, f.bus.data(), &args);
        }
        benchmark::DoNotOptimize(f.bus.data());
        benchmark::ClobberMemory();
    }
}

void BM_MixMonoRamped(benchmark::State& state) { mixAll(state, true); }
void BM_MixMonoSteady(benchmark::State& state) { mixAll(state, false); }

BENCHMARK(BM_MixMonoRamped);
BENCHMARK(BM_MixMonoSteady);

KELVO_BENCH_RATIO(MixRamps, "BM_MixMonoRamped", "BM_MixMonoSteady", 1.1);

} // namespace
