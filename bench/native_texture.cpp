// The whole-frame write of a 1920 x 1080 YV12 frame into a stream buffer of
// stride 2048 (row copies into each plane), against one memcpy of as many
// bytes. The write must stay within 1.5 times the copy. GL is stubbed: only
// the CPU copy is measured.

#include "engine/render/gl_dispatch.h"
#include "engine/render/native_texture.h"
#include "engine/render/pixel_format.h"
#include "engine/render/render_device.h"
#include "engine/render/yuv420_layout.h"
#include "engine/resource/image.h"
#include "platform/linux/android_log.h"
#include "support/ratio.h"

#include "../tests/support/stream_double.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using namespace kelvo;

constexpr u32 kWidth = 1920;
constexpr u32 kHeight = 1080;
// The stride is 128 more than the width, so rows do not lie end to end in the target and the frame
// cannot go over as one block.
constexpr u32 kStride = 2048;

struct Fixture {
    RenderDevice device;
    test::StreamDoubleFactory factory;
    NativeTexture* texture = nullptr;
    std::vector<u8> frame;

    Fixture() {
        // Hands out 1 for every texture, because GL reserves 0 for no texture. These stubs must be
        // in place before the texture is created.
        g_gl.glGenTextures = [](GLsizei n, GLuint* out) {
            for (GLsizei i = 0; i < n; ++i) {
                out[i] = 1;
            }
        };
        g_gl.glBindTexture = [](GLenum, GLuint) {};
        g_gl.glDeleteTextures = [](GLsizei, const GLuint*) {};
        // Swallows log messages, so that printing them does not disturb the timing.
        setAndroidLogHook([](void*, int, const char*, const char*) {}, nullptr);
        // The factory is given its geometry before create receives it.
        factory.setGeometry({kWidth, kHeight, kStride, 0x32315659u});
        Image image(kWidth, kHeight, 0, PF_YV12, Image::TypeNative, 1, 1, nullptr, 0);
        texture = NativeTexture::create(&device, image, &factory);
        frame.assign(yuv420Source(kWidth, kHeight).byteSize, 0x5A);
    }
};

Fixture& fixture() {
    // Allocated once and never deleted, so no destructor of the fixture runs at exit.
    static Fixture* f = new Fixture();
    return *f;
}

void BM_NativeTextureWriteYv12(benchmark::State& state) {
    Fixture& f = fixture();
    if (f.texture == nullptr) {
        state.SkipWithError("no texture");
        return;
    }
    for (auto _ : state) {
        f.texture->write(f.frame.data(), 0, kWidth, kHeight);
        // Makes the compiler treat the written memory as read, so the copy cannot be dropped.
        benchmark::ClobberMemory();
    }
    // Both benchmarks report the bytes of the same frame, so their throughput can be compared
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.frame.size()));
}
BENCHMARK(BM_NativeTextureWriteYv12);

void BM_MemcpyYv12Frame(benchmark::State& state) {
    Fixture& f = fixture();
    // The vector zeroes its memory here, so the target's pages have been touched before the first
    // timed copy.
    std::vector<u8> target(f.frame.size());
    for (auto _ : state) {
        std::memcpy(target.data(), f.frame.data(), f.frame.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.frame.size()));
}
BENCHMARK(BM_MemcpyYv12Frame);

} // namespace

KELVO_BENCH_RATIO(NativeTextureWrite, "BM_NativeTextureWriteYv12", "BM_MemcpyYv12Frame", 1.5);
