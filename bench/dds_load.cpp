// Reading DDS pictures: a packed 2048 x 2048 RGBA8 picture with 12 levels
// against its bare LZ4 unpacking into a fresh block, and the same picture
// unpacked against a memcpy of its payload. Both use the layout the reader
// does not swap.

#include "dds/dds_writer.h"
#include "engine/resource/image.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>
#include <lz4.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace kelvo;

namespace {

// One generated picture is kept in three forms: the bare payload, a DDS file holding it as it is,
// and a DDS file holding it packed. They are built once, on first use, and stay constant, so
// loader and baseline work on the same data. The loaders parse a whole file from memory, while the
// baselines skip the header by a fixed offset and touch just the payload.
struct Pictures {
    std::vector<u8> payload;
    std::vector<u8> packedFile;
    std::vector<u8> plainFile;
};

const Pictures& pictures() {
    static const Pictures p = [] {
        Pictures out;
        tools::RgbaPicture base;
        base.width = base.height = 2048;
        base.pixels.resize(2048u * 2048 * 4);
        // A fixed seed makes the same picture, and so the same packed size, in each run.
        u32 seed = 12345;
        for (u32 y = 0; y < 2048; ++y) {
            for (u32 x = 0; x < 2048; ++x) {
                seed = seed * 1103515245u + 12345u;
                u8* q = &base.pixels[(static_cast<size_t>(y) * 2048 + x) * 4];
                q[0] = static_cast<u8>(x / 8);
                q[1] = static_cast<u8>(y / 8);
                // Two bits of noise on a smooth ramp break up the long repeats that would make
                // unpacking too easy. They come from the high bits, as the low bits of such a
                // generator repeat quickly. The sum can reach 258 and wraps to 2 in the cast.
                q[2] = static_cast<u8>((x + y) / 16 + ((seed >> 24) & 3));
                q[3] = 255;
            }
        }
        tools::DdsHeaderSpec spec;
        std::string error;
        // 2048 is 2 to the 11th, so 12 levels run down to 1 x 1 and the payload is 22,369,620
        // bytes. This call also fills spec, which both writes below depend on.
        if (!tools::buildUncompressed({base}, tools::DdsLayout::Rgba8, 12, false, 0, &spec, &out.payload, &error) ||
            !tools::writeDds(spec, out.payload, &out.plainFile, &error)) {
            std::abort();
        }
        // The plain file is already written, so changing the flag affects the second file alone.
        spec.packed = true;
        if (!tools::writeDds(spec, out.payload, &out.packedFile, &error)) {
            std::abort();
        }
        return out;
    }();
    return p;
}

void BM_DdsLoadPacked(benchmark::State& state) {
    const Pictures& p = pictures();
    for (auto _ : state) {
        // The Image lives inside the loop, so allocating and freeing its storage is timed along
        // with the reading.
        Image image;
        if (!image.loadFromMemory("bench.dds", p.packedFile.data(), static_cast<u32>(p.packedFile.size()))) {
            state.SkipWithError("the packed picture did not load");
            return;
        }
        benchmark::DoNotOptimize(image.data());
    }
}
BENCHMARK(BM_DdsLoadPacked)->Unit(benchmark::kMillisecond);

void BM_Lz4UnpackIntoFreshBlock(benchmark::State& state) {
    const Pictures& p = pictures();
    // The packed data starts at byte 132, four bytes later than the payload in the plain file; the
    // size below must leave out the same 132.
    const char* packed = reinterpret_cast<const char*>(p.packedFile.data()) + 132;
    const int packedSize = static_cast<int>(p.packedFile.size() - 132);
    const int size = static_cast<int>(p.payload.size());
    for (auto _ : state) {
        // A new block per iteration includes the cost of first touching its memory, which a reused
        // buffer would hide.
        char* block = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
        const int got = LZ4_decompress_safe(packed, block, packedSize, size);
        benchmark::DoNotOptimize(block);
        std::free(block);
        // LZ4 returns a negative number for bad input, so this one test catches both errors and
        // short output. The block is already freed, so leaving here leaks nothing.
        if (got != size) {
            state.SkipWithError("unpacking failed");
            return;
        }
    }
}
BENCHMARK(BM_Lz4UnpackIntoFreshBlock)->Unit(benchmark::kMillisecond);

void BM_DdsLoadUnpacked(benchmark::State& state) {
    const Pictures& p = pictures();
    for (auto _ : state) {
        Image image;
        if (!image.loadFromMemory("bench.dds", p.plainFile.data(), static_cast<u32>(p.plainFile.size()))) {
            state.SkipWithError("the picture did not load");
            return;
        }
        benchmark::DoNotOptimize(image.data());
    }
}
BENCHMARK(BM_DdsLoadUnpacked)->Unit(benchmark::kMillisecond);

void BM_MemcpyPayload(benchmark::State& state) {
    const Pictures& p = pictures();
    // The target is allocated and zeroed once, before timing, so the loop measures the copy alone;
    // the loader's limit of 2.0 leaves room for its allocation.
    std::vector<u8> target(p.payload.size());
    for (auto _ : state) {
        std::memcpy(target.data(), p.plainFile.data() + 128, p.payload.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyPayload)->Unit(benchmark::kMillisecond);

} // namespace

KELVO_BENCH_RATIO(DdsPacked, "BM_DdsLoadPacked", "BM_Lz4UnpackIntoFreshBlock", 1.3);
KELVO_BENCH_RATIO(DdsUnpacked, "BM_DdsLoadUnpacked", "BM_MemcpyPayload", 2.0);
