// Reads the input as an HRTF table file through the audio context: the size
// rules hold, no record is read past the file, and a refused file keeps the
// table that was there.
//
// Seeds (fuzz/corpus/hrtf_table/), text made by the shell:
//   records_520: printf 'r%.0s' $(seq 520)
//   magic_528:   { printf 'HRTF\001\000\000\000'; printf 'r%.0s' $(seq 520); }
//   odd_524:     printf 'x%.0s' $(seq 524)
//   magic_only:  printf 'HRTF'

#include "../tests/engine/filesystem/fake_filesystem.h"
#include "engine/audio/audio_context.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace kelvo;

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
    } else if (r != 6 || body % kHrtfRecordBytes == 0 || context->hrtfCount != 0) {
        std::abort();
    }
    return 0;
}
