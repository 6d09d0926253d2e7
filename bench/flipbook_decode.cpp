// Flipbook decoding: 64 pictures of 512 x 512 RGBA decoded and uploaded
// through a frame stream on "KL_FLIPBOOK_Q" (its second shared context, a
// finish before each picture is marked ready), against LZ4 unpacking,
// glTexSubImage2D and glFinish of the same blobs on one thread.

#include "engine/animation/flipbook_frame_stream.h"
#include "engine/animation/texture_animation_manager.h"
#include "engine/core/engine_core.h"
#include "engine/filesystem/stream.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/pixel_format.h"
#include "engine/render/render_device.h"
#include "engine/render/texture.h"
#include "engine/resource/flipbook_image.h"
#include "engine/resource/image.h"
#include "flipbook/flipbook_writer.h"
#include "support/gl_context.h"
#include "support/ratio.h"

#include <GLES2/gl2.h>
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <sched.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace kelvo;

namespace {

constexpr u32 kSize = 512;
// One picture is 512 * 512 * 4 = 1,048,576 bytes, so a pass over all 64 unpacks 64 MiB.
constexpr u32 kFrames = 64;

// ready is set last, after the context, the device and the image have all succeeded. The
// benchmarks test it before they use any other member.
struct Fixture {
    RenderDevice* device = nullptr;
    FBImageResource image;
    TextureAnimationManager* manager = nullptr;
    bool ready = false;
};

Fixture& fixture() {
    // Built on the first call and kept on the heap without a delete, so no destructor runs for it
    // at exit. A failed step returns the object early with ready still false, and later calls get
    // that same result instead of trying again.
    static Fixture* s_fixture = []() {
        Fixture* f = new Fixture();
        if (!bench::makeBenchGlContext()) {
            return f;
        }
        f->device = createRenderDevice();
        if (f->device == nullptr) {
            return f;
        }
        tools::FlipbookImageSpec spec;
        spec.width = spec.height = kSize;
        spec.allResident = true;
        for (u32 i = 0; i < kFrames; ++i) {
            tools::FlipbookFrame frame;
            frame.pixels = tools::flipbookTestPattern(kSize, kSize, 28, i);
            spec.frames.push_back(frame);
        }
        std::string bytes = tools::writeFlipbookImage(spec);
        MemoryStream stream(reinterpret_cast<u8*>(bytes.data()), static_cast<u32>(bytes.size()),
                            static_cast<u32>(bytes.size()));
        if (!f->image.read(stream, true, "bench.kfi")) {
            return f;
        }
        f->manager = new TextureAnimationManager();
        f->ready = true;
        return f;
    }();
    return *s_fixture;
}

void BM_FlipbookStreamDecode(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError("no GL context");
        return;
    }
    for (auto _ : state) {
        // Creating the stream and setting its image are left out of the time. Each pass has a new
        // stream, so it cannot profit from pictures that an earlier pass decoded.
        state.PauseTiming();
        FlipbookFrameStream* stream = new FlipbookFrameStream();
        stream->setImage(&f.image);
        state.ResumeTiming();
        // This makes 32 requests, for frames 0, 2, 4 up to 62, while the item count below is 64
        // per pass. The figure therefore depends on each request covering two pictures.
        for (u32 frame = 0; frame < kFrames; frame += 2) {
            f.manager->requestFrames(stream, frame);
        }
        // Requests finish on another thread. Without this wait the clock would stop with work
        // outstanding, and the delete below would run under it. Yielding lets other threads have
        // the core meanwhile.
        while (stream->inFlight() != 0) {
            sched_yield();
        }
        state.PauseTiming();
        delete stream;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrames);
}
// Wall time is needed because the decoding happens off this thread, whose own CPU time would miss
// it.
BENCHMARK(BM_FlipbookStreamDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlipbookDecodeOneThread(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ready) {
        state.SkipWithError("no GL context");
        return;
    }
    // Holds exactly one unpacked picture and is reused for all of them, so the loop itself does no
    // allocation for pixels.
    std::vector<u8> buffer(kSize * kSize * 4);
    std::vector<TextureGL*> textures;
    // The template carries no pixels. glTexSubImage2D can only fill storage that already exists,
    // so the 64 textures are created here, outside the timed loop.
    Image templateImage(kSize, kSize, 1, PF_RGBA8, Image::Type2D, 1, 1, nullptr, 0);
    for (u32 i = 0; i < kFrames; ++i) {
        textures.push_back(f.device->createTexture(templateImage));
    }
    for (auto _ : state) {
        for (u32 i = 0; i < kFrames; ++i) {
            const FlipbookFrameRecord* record = f.image.record(i);
            // The last argument is the room in the buffer, 1,048,576 bytes, and LZ4 does not write
            // past it.
            LZ4_decompress_safe(reinterpret_cast<const char*>(record->blob), reinterpret_cast<char*>(buffer.data()),
                                static_cast<int>(record->blobSize), static_cast<int>(buffer.size()));
            glBindTexture(GL_TEXTURE_2D, textures[i]->name());
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, buffer.data());
            // Blocks until the upload is complete, so its cost falls inside the loop. Without it
            // the commands could still be queued when the clock stops.
            glFinish();
        }
    }
    // The last picture's texture is still bound here, so the binding is cleared before the
    // textures are destroyed.
    glBindTexture(GL_TEXTURE_2D, 0);
    for (TextureGL* t : textures) {
        f.device->destroyTexture(t);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFrames);
}
BENCHMARK(BM_FlipbookDecodeOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

// UseRealTime() makes the library add "/real_time" to a benchmark's name, so the names given here
// need that suffix.
KELVO_BENCH_RATIO(FlipbookDecode, "BM_FlipbookStreamDecode/real_time", "BM_FlipbookDecodeOneThread/real_time", 1.5);
