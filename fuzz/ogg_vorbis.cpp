// The input is a u32 length n, n bytes of a ".kls" companion and the rest an
// Ogg file: probes it, opens a Vorbis source over it, decodes, seeks to frames
// taken from the input, decodes again and closes. Seeds (sox and vorbis-tools):
//   sox -n -r 8000 -c 1 -b 16 t.wav synth 0.05 sine 440 && oggenc -Q -s 1 -o t.ogg t.wav
//   sox -n -r 11025 -c 2 -b 16 t.wav synth 0.05 sine 440 sine 660 && oggenc -Q -s 1 -o t.ogg t.wav
// each behind a zero length: printf '\0\0\0\0' | cat - t.ogg > seed
// and mono8000_companion: the 2 s tone of fuzz/kls_file with its default
// companion (kls_index t.ogg), its length as a little-endian u32 before it.

#include "engine/audio/audio_context.h"
#include "engine/audio/vorbis_stream_source.h"
#include "engine/filesystem/uri.h"

#include "../tests/engine/filesystem/fake_filesystem.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace kelvo;

namespace {

#define check(ok) checkAt(ok, __LINE__)
void checkAt(bool ok, int line) {
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) {
        return 0;
    }
    u32 n = static_cast<u32>(data[0]) | static_cast<u32>(data[1]) << 8 | static_cast<u32>(data[2]) << 16 |
            static_cast<u32>(data[3]) << 24;
    size_t rest = size - 4;
    size_t kls = n < rest ? n : rest;
    static kelvo::test::FakeFileSystem fs;
    fs.files.clear();
    if (kls != 0) {
        fs.files["in.kls"].assign(reinterpret_cast<const char*>(data + 4), kls);
    }
    fs.files["in.ogg"].assign(reinterpret_cast<const char*>(data + 4 + kls), rest - kls);
    Uri uri("FILE:in.ogg");
    AudioFileInfo info = probeOggVorbis(uri, &fs);
    if (info.formatCode == 0) {
        return 0;
    }
    check(info.channels >= 1 && info.bytesPerFrame == 2 * info.channels);
    static AudioContext context;
    context.fileSystem = &fs;
    info.rateRatio = 1.0f;
    info.decodeRingBytes = 0;
    VorbisStreamSource source(&context);
    if (source.openFile(info, uri) != kAudioOk) {
        return 0;
    }
    std::vector<u8> buffer(256 * info.bytesPerFrame);
    auto decodeSome = [&](u32 steps) {
        for (u32 i = 0; i < steps; ++i) {
            u32 frames = 0;
            u32 r = source.decode(256, buffer.data(), &frames);
            check(frames <= 256);
            if (r != kAudioOk) {
                break;
            }
        }
    };
    source.seekDecoder(0);
    decodeSome(64);
    u32 frameCount = info.frameCount != 0 ? info.frameCount : 1;
    for (size_t i = 0; i + 4 <= kls && i < 16; i += 4) {
        u32 f = 0;
        std::memcpy(&f, data + 4 + i, 4);
        source.seekDecoder(f % frameCount);
        decodeSome(4);
    }
    source.seekDecoder(frameCount - 1);
    decodeSome(4);
    source.close();
    return 0;
}
