// Materials apply their pass state before every draw, so committing a record
// that is already in place must cost a few comparisons: the cached commit of
// an unchanged RenderState against the same commit sent to GL in full, both
// on llvmpipe. The cache must be at least 10 times faster.

#include "engine/render/render_device.h"
#include "engine/render/render_state.h"
#include "support/gl_context.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

namespace {

kelvo::RenderDevice* device() {
    static kelvo::RenderDevice* s_device =
        kelvo::bench::makeBenchGlContext() ? kelvo::createRenderDevice() : nullptr;
    return s_device;
}

kelvo::RenderState materialState() {
    kelvo::RenderState s = kelvo::defaultRenderState;
    s.blendEnable = 1;
    s.blendSrcRGB = kelvo::RSV_SRC_ALPHA;
    s.blendDstRGB = kelvo::RSV_ONE_MINUS_SRC_ALPHA;
    s.depthEnable = 1;
    s.depthFunc = kelvo::RSV_LEQUAL;
    s.cullingEnable = 1;
    return s;
}

void BM_RenderStateCommitCached(benchmark::State& state) {
    kelvo::RenderDevice* d = device();
    if (d == nullptr) {
        state.SkipWithError("no GL context");
        return;
    }
    const kelvo::RenderState s = materialState();
    d->applyRenderState(&s);
    for (auto _ : state) {
        d->applyRenderState(&s);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RenderStateCommitCached);

void BM_RenderStateCommitUncached(benchmark::State& state) {
    kelvo::RenderDevice* d = device();
    if (d == nullptr) {
        state.SkipWithError("no GL context");
        return;
    }
    const kelvo::RenderState s = materialState();
    for (auto _ : state) {
        d->commitRenderState(&s, nullptr);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RenderStateCommitUncached);

} // namespace

KELVO_BENCH_RATIO(RenderStateCache, "BM_RenderStateCommitCached", "BM_RenderStateCommitUncached", 0.1);
