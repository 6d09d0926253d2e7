// Probes the input as a ".wav" file and, when the probe takes it, decodes its
// "data" to the end through a PCM source over the same file. Seeds:
// tools/sound_fixtures/make_riff_seeds.py fuzz/corpus/riff_probe

#include "engine/audio/audio_context.h"
#include "engine/audio/iff_chunk_reader.h"
#include "engine/audio/pcm_stream_source.h"
#include "engine/filesystem/uri.h"

#include "../tests/engine/filesystem/fake_filesystem.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace kelvo;

namespace {

// A macro, so that __LINE__ gives the line of the failed check and not one inside checkAt.
#define check(ok) checkAt(ok, __LINE__)
void checkAt(bool ok, int line) {
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kelvo::test::FakeFileSystem fs;
    // The file system outlives each input, so the previous input's file is dropped first.
    fs.files.clear();
    fs.files["in.wav"].assign(reinterpret_cast<const char*>(data), size);
    Uri uri("FILE:in.wav");
    AudioFileInfo info = probeRiff(uri, &fs);
    if (info.formatCode == 0) {
        return 0;
    }
    check(info.channels >= 1 && info.bytesPerFrame == 2 * info.channels);
    // Summed in 64 bits: in 32 bits an offset of 4294967290 and a size of 10 would wrap to 4 and
    // pass.
    check(static_cast<u64>(info.dataOffset) + info.dataSize <= size);
    check(static_cast<u64>(info.frameCount) * info.bytesPerFrame <= info.dataSize);
    static AudioContext context;
    context.fileSystem = &fs;
    info.rateRatio = 1.0f;
    PcmStreamSource source(&context);
    if (source.openFile(info, uri) != kAudioOk || source.seekDecoder(0) != kAudioOk) {
        return 0;
    }
    std::vector<u8> buffer(64 * info.bytesPerFrame);
    u64 total = 0;
    // The cap ends the loop even if decode keeps returning kAudioOk with no frames; at 64 frames a
    // step it allows 6400000.
    for (u32 step = 0; step < 100000; ++step) {
        u32 frames = 0;
        u32 r = source.decode(64, buffer.data(), &frames);
        check(frames <= 64);
        // Added before the result is tested, so frames delivered along with a final status other
        // than kAudioOk count towards the total.
        total += frames;
        if (r != kAudioOk) {
            break;
        }
    }
    check(total <= info.frameCount);
    return 0;
}
