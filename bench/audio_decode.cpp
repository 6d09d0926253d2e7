// Decoding through the stream sources against plain loops over the same
// bytes: a 10 s stereo 48000 Hz Ogg Vorbis file through a Vorbis source
// (refills into its ring, read in 544-frame reads) against the decoder's own
// ov_read loop into one buffer; a 44100 Hz stereo WAV resampled to 48000 Hz
// through its source against the same linear interpolation over one array.
// The tones come from the fixture script (sox, oggenc).

#include "engine/audio/audio_context.h"
#include "engine/audio/pcm_stream_source.h"
#include "engine/audio/vorbis_stream_source.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>
#include <tremor/ivorbisfile.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kelvo;

// Audio fixtures are generated once, read whole into memory and then decoded from there, so no
// disk access falls inside a timed loop. Files holds the bytes for the whole run, and the mem
// callbacks let the Ogg decoder read them as if they were a file. For the stream sources, each
// iteration opens a fresh source, seeks it to 0 and drains it on the calling thread; the plain
// loops walk the same bytes without a source.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Files {
    std::string ogg;
    std::string wavData; // 44100 Hz stereo samples
    Files() {
        // The process id keeps two runs at the same time from sharing, and deleting, each other's
        // directory.
        std::string dir = "/tmp/kelvo-bench-audio-" + std::to_string(::getpid());
        std::string cmd = std::string("'") + KELVO_SOURCE_DIR + "/tools/sound_fixtures/make_sound_fixtures.sh' '" + dir +
                          "' >/dev/null 2>&1";
        // A failed script is reported and the run goes on; a file that was not made reads as an
        // empty string.
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "audio_decode: the fixture script failed\n");
        }
        ogg = slurp(dir + "/stereo48-long.ogg");
        std::string wav = slurp(dir + "/stereo44.wav");
        // The size test comes first because substr throws when its start lies past the end, as it
        // would for a missing file.
        wavData = wav.size() > 44 ? wav.substr(44) : std::string();
        // Both files are already in memory, so the directory can go at once.
        std::string rm = "rm -rf '" + dir + "'";
        (void)std::system(rm.c_str());
    }
};

Files& files() {
    static Files f;
    return f;
}

// A read position over bytes owned elsewhere. The callbacks keep at between 0 and the size, both
// included.
struct Memory {
    const std::string* bytes;
    size_t at;
};
size_t memRead(void* p, size_t size, size_t n, void* d) {
    Memory* m = static_cast<Memory*>(d);
    // The subtraction cannot wrap, since memSeek refuses positions past the end. At the end it
    // gives 0, which the decoder takes as end of file. The result is a count of bytes, equal to a
    // count of items when size is 1.
    size_t want = std::min(size * n, m->bytes->size() - m->at);
    std::memcpy(p, m->bytes->data() + m->at, want);
    m->at += want;
    return want;
}
int memSeek(void* d, ogg_int64_t off, int whence) {
    Memory* m = static_cast<Memory*>(d);
    ogg_int64_t base = whence == 0 ? 0 : whence == 1 ? static_cast<ogg_int64_t>(m->at) : static_cast<ogg_int64_t>(m->bytes->size());
    ogg_int64_t to = base + off;
    // A refused seek leaves the position where it was. With 1000 bytes, an offset of -100 from the
    // end moves to 900, and +1 from the end fails; exactly 1000 is allowed.
    if (to < 0 || to > static_cast<ogg_int64_t>(m->bytes->size())) {
        return -1;
    }
    m->at = static_cast<size_t>(to);
    return 0;
}
// ov_clear calls this, but the bytes belong to Files, so there is nothing to release.
int memClose(void*) { return 0; }
long memTell(void* d) { return static_cast<long>(static_cast<Memory*>(d)->at); }

// Drains a source: reads of 544 frames, a fill on this thread whenever the
// ring runs dry (no event queue: refills are not posted).
u64 drain(DecodingStreamSource& s) {
    u64 frames = 0;
    s.prefill(true);
    for (;;) {
        u32 n = 0;
        // n may come back smaller than 544; consuming exactly n is what moves the next read
        // forward.
        const i16* p = s.read(544, &n);
        if (n != 0) {
            benchmark::DoNotOptimize(p);
            s.consume(n);
            frames += n;
            continue;
        }
        // The state is looked at just when a read yields nothing, so frames still in the ring
        // after the decoder has finished are counted first.
        if (s.getStreamState() == kAudioEndOfStream) {
            return frames;
        }
        s.prefill(true);
    }
}

void BM_VorbisSource(benchmark::State& state) {
    const std::string& ogg = files().ogg;
    AudioContext context;
    AudioFileInfo info;
    {
        // The file is opened once outside the timing to learn its length in frames; -1 asks for
        // the whole stream instead of one section.
        Memory m{&ogg, 0};
        OggVorbis_File vf;
        ov_open_callbacks(&m, &vf, nullptr, 0, ov_callbacks{memRead, memSeek, memClose, memTell});
        info.channels = 2;
        info.sampleRate = 48000.0f;
        info.frameCount = static_cast<u32>(ov_pcm_total(&vf, -1));
        ov_clear(&vf);
    }
    info.formatCode = 3;
    info.bytesPerFrame = 4;
    info.bitsPerFrame = 32;
    // This is the compressed size, unlike the WAV case below, where it is the size of the samples.
    info.dataSize = static_cast<u32>(ogg.size());
    // At 4 bytes per frame the ring holds 32,768 frames, about 0.68 s, so a 10 s file needs many
    // refills.
    info.decodeRingBytes = 131072;
    info.rateRatio = 1.0f;
    for (auto _ : state) {
        VorbisStreamSource s(&context);
        s.openMemory(info, reinterpret_cast<const u8*>(ogg.data()), static_cast<u32>(ogg.size()));
        s.seekDecoder(0);
        benchmark::DoNotOptimize(drain(s));
    }
}

void BM_TremorOwnLoop(benchmark::State& state) {
    const std::string& ogg = files().ogg;
    // Room for 11 s of 16-bit stereo at 48000 Hz, one second more than the file lasts.
    std::vector<char> out(48000 * 4 * 11);
    for (auto _ : state) {
        Memory m{&ogg, 0};
        OggVorbis_File vf;
        // Opening is timed here as it is for the source, which is also opened anew in each
        // iteration.
        ov_open_callbacks(&m, &vf, nullptr, 0, ov_callbacks{memRead, memSeek, memClose, memTell});
        size_t at = 0;
        int section = 0;
        long n;
        // The first test keeps a full 4096-byte read inside the buffer. ov_read returns 0 at the
        // end and a negative code on error, and either one stops the loop.
        while (at + 4096 <= out.size() && (n = ov_read(&vf, out.data() + at, 4096, &section)) > 0) {
            at += static_cast<size_t>(n);
        }
        benchmark::DoNotOptimize(out.data());
        ov_clear(&vf);
    }
}

void BM_WavResampledSource(benchmark::State& state) {
    const std::string& data = files().wavData;
    AudioContext context;
    AudioFileInfo info;
    info.formatCode = 1;
    info.channels = 2;
    info.sampleRate = 44100.0f;
    // Input frames used per output frame, 0.91875: 48,000 frames out consume 44,100 in.
    info.rateRatio = 44100.0f / 48000.0f;
    info.bytesPerFrame = 4;
    info.bitsPerFrame = 32;
    info.dataSize = static_cast<u32>(data.size());
    info.frameCount = static_cast<u32>(data.size() / 4);
    for (auto _ : state) {
        PcmStreamSource s(&context);
        s.openMemory(info, reinterpret_cast<const u8*>(data.data()), info.dataSize);
        s.seekDecoder(0);
        benchmark::DoNotOptimize(drain(s));
    }
}

void BM_PlainLerp(benchmark::State& state) {
    const std::string& data = files().wavData;
    const i16* in = reinterpret_cast<const i16*>(data.data());
    u32 n = static_cast<u32>(data.size() / 4);
    const f32 step = 44100.0f / 48000.0f;
    std::vector<i16> out(static_cast<size_t>(n / step + 8) * 2);
    for (auto _ : state) {
        f32 phase = 0.0f;
        size_t j = 0;
        // The first test guarantees a following frame, so index 2 * i + 3 stays inside the input,
        // and empty input skips the loop. The second stops at the end of the output if rounding in
        // phase yields more frames than planned.
        while (phase + 1.0f < static_cast<f32>(n) && j + 2 <= out.size()) {
            u32 i = static_cast<u32>(phase);
            f32 f = phase - static_cast<f32>(i);
            // Each sample is blended with the same channel's sample one frame later, two places
            // on. At phase 0.91875, i is 0 and the result is 0.08125 * in[0] + 0.91875 * in[2].
            out[j] = static_cast<i16>((1.0f - f) * in[2 * i] + f * in[2 * i + 2]);
            out[j + 1] = static_cast<i16>((1.0f - f) * in[2 * i + 1] + f * in[2 * i + 3]);
            j += 2;
            phase += step;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

BENCHMARK(BM_VorbisSource)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TremorOwnLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WavResampledSource)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLerp)->Unit(benchmark::kMillisecond);

KELVO_BENCH_RATIO(VorbisDecode, "BM_VorbisSource", "BM_TremorOwnLoop", 1.15);
KELVO_BENCH_RATIO(WavResample, "BM_WavResampledSource", "BM_PlainLerp", 1.5);

} // namespace
