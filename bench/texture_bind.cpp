// Texture binds are cached per unit: binding the texture a unit already
// holds, against glActiveTexture plus glBindTexture every time, on llvmpipe.
// The cached bind must be at least 5 times faster.

#include "engine/render/gl_dispatch.h"
#include "engine/render/render_device.h"
#include "engine/render/texture.h"
#include "support/gl_context.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

namespace {

// The texture is made last, so a null texture stands for any failed step, and the benchmarks test
// that field alone.
struct Fixture {
    kelvo::RenderDevice* device = nullptr;
    kelvo::TextureGL* texture = nullptr;
};

Fixture& fixture() {
    static Fixture s_fixture = []() {
        Fixture f;
        if (!kelvo::bench::makeBenchGlContext()) {
            return f;
        }
        f.device = kelvo::createRenderDevice();
        if (f.device != nullptr) {
            // The pixel is static, so its bytes outlive the lambda that builds the image.
            static const kelvo::u8 pixel[4] = {255, 255, 255, 255};
            kelvo::Image image(1, 1, 0, kelvo::PF_RGBA8, kelvo::Image::Type2D, 1, 1, pixel, 4);
            f.texture = f.device->createTexture(image);
        }
        return f;
    }();
    return s_fixture;
}

void BM_BindTexture2DCached(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.texture == nullptr) {
        state.SkipWithError("no GL context");
        return;
    }
    // This first bind is not timed. It puts the texture on unit 2, so each bind in the loop finds
    // it already there.
    f.device->bindTexture2D(2, f.texture);
    for (auto _ : state) {
        f.device->bindTexture2D(2, f.texture);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BindTexture2DCached);

void BM_BindTexture2DDirect(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.texture == nullptr) {
        state.SkipWithError("no GL context");
        return;
    }
    for (auto _ : state) {
        // GL_TEXTURE2 selects unit 2, the one the cached benchmark uses. These calls go past the
        // device's cache but bind the same texture to the same unit.
        kelvo::g_gl.glActiveTexture(GL_TEXTURE2);
        kelvo::g_gl.glBindTexture(GL_TEXTURE_2D, f.texture->name());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BindTexture2DDirect);

} // namespace

// The cached bind may take at most a fifth of the direct one: 2 ns against 10 ns just passes.
KELVO_BENCH_RATIO(TextureBindCache, "BM_BindTexture2DCached", "BM_BindTexture2DDirect", 0.2);
