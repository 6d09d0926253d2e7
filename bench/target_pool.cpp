// Rebuilding a released 1024 x 1024 colour-and-depth render target from the
// attachment pools against building it with the pools emptied first (every
// texture and renderbuffer made again). The pooled rebuild must be at least
// twice as fast.

#include "engine/render/gl_dispatch.h"
#include "engine/render/pixel_format.h"
#include "engine/render/render_device.h"
#include "engine/render/render_target.h"
#include "support/gl_context.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

using namespace kelvo;

namespace {

RenderDevice* device() {
    static RenderDevice* s_device = []() -> RenderDevice* {
        if (!bench::makeBenchGlContext()) {
            return nullptr;
        }
        return createRenderDevice();
    }();
    return s_device;
}

void rebuild(benchmark::State& state, bool emptyPools) {
    RenderDevice* d = device();
    if (d == nullptr) {
        state.SkipWithError("no GL context");
        return;
    }
    RenderTarget* target = d->createRenderTarget(1024, 1024, false, 1);
    target->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1);
    target->attach(4, PF_DEPTH24, AK_RENDERBUFFER, 1);
    for (auto _ : state) {
        target->release();
        if (emptyPools) {
            d->releasePooledAttachments();
        }
        target->bind();
        g_gl.glFinish();
    }
    d->destroyRenderTarget(target);
    d->releasePooledAttachments();
}

void BM_TargetRebuildPooled(benchmark::State& state) { rebuild(state, false); }
BENCHMARK(BM_TargetRebuildPooled);

void BM_TargetRebuildEmptyPools(benchmark::State& state) { rebuild(state, true); }
BENCHMARK(BM_TargetRebuildEmptyPools);

} // namespace

KELVO_BENCH_RATIO(TargetPools, "BM_TargetRebuildPooled", "BM_TargetRebuildEmptyPools", 0.5);
