// Reads the input as an HRTF table file through the audio context: the size
// rules hold, no record is read past the file, and a refused file keeps the
// table that was there. A table that loads then drives the engine's four
// spatializers: each selects its speaker's record and renders a block into
// a 16-bit bus, whose every sample must stay within +-32767 whatever the
// records hold (delays, keys, gains, coefficients).
//
// Seeds (fuzz/corpus/hrtf_table/), text made by the shell:
//   records_520: printf 'r%.0s' $(seq 520)
//   magic_528:   { printf 'HRTF\001\000\000\000'; printf 'r%.0s' $(seq 520); }
//   odd_524:     printf 'x%.0s' $(seq 524)
//   magic_only:  printf 'HRTF'
// and by tools/hrtf_model's hrtf_fuzz_seeds: writer_default, writer_grid_45,
// writer_identity, nan_keys, delay_20ms.

#include "../tests/engine/filesystem/fake_filesystem.h"
#include "engine/audio/audio_context.h"
#include "engine/audio/hrtf_spatializer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace kelvo;

namespace {

void render(const AudioContext* context) {
    const f32 dirs[4][2] = {{45, -45}, {45, 45}, {135, -45}, {135, 45}};
    constexpr u32 kFrames = 64;
    f32 in[2 * kFrames];
    for (u32 i = 0; i < 2 * kFrames; ++i) {
        in[i] = i < 2 ? 1.0f : static_cast<f32>((i * 37) % 11) * 0.1f - 0.5f;
    }
    f32 out[2 * kFrames];
    i16 bus[2 * kFrames] = {};
    for (const auto& d : dirs) {
        HrtfSpatializer h(48000.0f);
        if (!h.setRecords(context->hrtfRecords, context->hrtfCount, context->hrtfFlag)) {
            std::abort();
        }
        h.select(1, d[0], d[1]);
        if (h.selectedRecord() >= static_cast<i32>(context->hrtfCount) || h.wholeDelay() >= h.lineLength()) {
            std::abort();
        }
        h.processPair(in, out, kFrames);
        for (u32 i = 0; i < kFrames; ++i) {
            bus[2 * i] = addToBus(bus[2 * i], out[2 * i] + out[2 * i + 1]);
            bus[2 * i + 1] = addToBus(bus[2 * i + 1], out[2 * i] - out[2 * i + 1]);
        }
    }
    for (i16 v : bus) {
        if (v < -32767 || v > 32767) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static test::FakeFileSystem fs;
    static AudioContext* context = [] {
        AudioContext* c = new AudioContext();
        c->fileSystem = &fs;
        return c;
    }();
    fs.files["hrtf.bin"] = std::string(reinterpret_cast<const char*>(data), size);
    context->releaseHrtfTable();
    u32 r = context->loadHrtfTable("HRTF.BIN");
    bool magic = size >= 8 && std::memcmp(data, "HRTF", 4) == 0;
    size_t body = magic ? size - 8 : size;
    if (r == 0) {
        if (body % kHrtfRecordBytes != 0 || context->hrtfCount != body / kHrtfRecordBytes ||
            (context->hrtfCount != 0 &&
             std::memcmp(context->hrtfRecords, data + (magic ? 8 : 0), context->hrtfCount * kHrtfRecordBytes) != 0)) {
            std::abort();
        }
        render(context);
    } else if (r != 6 || body % kHrtfRecordBytes == 0 || context->hrtfCount != 0) {
        std::abort();
    }
    return 0;
}
