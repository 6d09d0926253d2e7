// Story package reads against doing the same work by hand in one buffer.

#include "engine/core/hash.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/inflate_index.h"
#include "engine/filesystem/package_filesystem.h"
#include "package/package_writer.h"
#include "support/ratio.h"

#include "../tests/support/range_downloader_double.h"

#include <benchmark/benchmark.h>
#include <lz4frame.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

// The downloader double serves the remote package from memory.
#include "../tests/support/range_downloader_double.cpp"

namespace {

using namespace kelvo;

constexpr u32 kMiB = 1024 * 1024;
// The fixture adds these three in this order, and readStored's callers count on it: record 0 is
// the LZ4 entry, 1 the 16 MiB deflated one and 2 the 64 MiB one.
const char* kLz4Path = "story/data/big.lz4";
const char* kDeflatePath = "story/data/big.z";
const char* kHugePath = "story/data/huge.z";

std::vector<u8> wordData(size_t size, u32 seed) {
    static const char* words[] = {"kelvo ", "story ", "scene ", "light ",  "camera ", "audio ",
                                  "voice ", "\n",     "frame ", "node ", "particle ", "42 "};
    std::mt19937 rng(seed);
    std::vector<u8> out;
    // A pass adds at most ten bytes, the nine of the longest word and one random byte, to at most
    // size - 1. That stays within the 16 spare bytes, so the vector never reallocates.
    out.reserve(size + 16);
    while (out.size() < size) {
        const char* w = words[rng() % 12];
        out.insert(out.end(), w, w + std::strlen(w));
        // About one word in five is followed by an arbitrary byte, which keeps the text from being
        // nothing but repeats of the twelve words.
        if (rng() % 5 == 0) {
            out.push_back(static_cast<u8>(rng()));
        }
    }
    out.resize(size);
    return out;
}

// One package on disk with a 16 MiB LZ4 entry, a 16 MiB deflated one and a
// 64 MiB deflated one; made once per run in a temporary directory.
struct Fixture {
    std::string dir;
    std::string path;
    std::vector<u8> package;
    std::vector<tools::PackageRecord> records;
    std::vector<u8> plain16;
    std::vector<u8> plain64;
    PackageFileSystem local;
    PackageFileSystem remote;
    test::RangeDownloaderDouble* downloader = nullptr;

    Fixture() {
        char templ[] = "/tmp/kelvo_bench_XXXXXX";
        dir = mkdtemp(templ);
        // Relative paths resolve inside the temporary directory from here on, including those of
        // the default file systems created next.
        if (chdir(dir.c_str()) != 0) {
            std::abort();
        }
        FileSystemRegistry::createDefaults();
        plain16 = wordData(16 * kMiB, 1);
        plain64 = wordData(64 * kMiB, 2);
        tools::PackageWriter writer;
        writer.addFile(kLz4Path, plain16, tools::kStorageLz4);
        writer.addFile(kDeflatePath, plain16, tools::kStorageDeflate);
        writer.addFile(kHugePath, plain64, tools::kStorageDeflate);
        std::string error;
        path = dir + "/bench.kqp";
        // writeFile runs only after build has succeeded, and error then holds the message of
        // whichever step failed.
        if (!writer.build(&package, &records, &error) || !writer.writeFile(path, &error)) {
            std::fprintf(stderr, "bench: %s\n", error.c_str());
            std::abort();
        }
        local.begin();
        if (!local.openLocal(path.c_str())) {
            std::abort();
        }
        // The remote package is served from the same bytes that were written to disk, so the local
        // and remote benchmarks read identical entries.
        downloader = new test::RangeDownloaderDouble(package, test::RangeDownloaderDouble::Mode::synchronous);
        downloader->setPieceSize(1 << 20);
        remote.setRangeDownloader(downloader);
        remote.begin();
        // The LZ4 entry is requested and waited for here, before any timing. The remote benchmark
        // therefore measures opening and reading an entry that has already arrived, not its
        // transfer. The two deflated entries aren't requested, so they are read only through
        // local.
        if (!remote.openRemote("http://127.0.0.1/bench.kqp") || !remote.requestEntry(fnv1aHash(kLz4Path)) ||
            !remote.waitForEntry(fnv1aHash(kLz4Path))) {
            std::abort();
        }
    }

    const tools::PackageRecord& record(int i) const { return records[i]; }
};

// A global because an atexit handler takes no arguments. It is constructed before main and so
// outlives the handler registered later.
std::string g_cleanupDir;

// The package goes first, since rmdir refuses a directory that still holds a file.
void removeFixture() {
    std::remove((g_cleanupDir + "/bench.kqp").c_str());
    rmdir(g_cleanupDir.c_str());
}

Fixture& fixture() {
    // The initializer of a local static runs once, so the package is built by whichever benchmark
    // comes first and the handler is registered a single time. The fixture itself is never
    // deleted.
    static Fixture* f = [] {
        Fixture* made = new Fixture();
        g_cleanupDir = made->dir;
        std::atexit(removeFixture);
        return made;
    }();
    return *f;
}

// Opens, reads whole in one call, closes.
void readWhole(FileSystem& fs, const char* path, std::vector<u8>& out) {
    u64 h = fs.open(path, "rb");
    i32 got = fs.read(out.data(), 1, static_cast<u32>(out.size()), h);
    fs.close(h);
    if (got != static_cast<i32>(out.size())) {
        std::abort();
    }
}

// Fetches the packed bytes of record i straight from the package file with stdio, going round the
// package file system. The result is still compressed.
std::vector<u8> readStored(const Fixture& f, int i) {
    const tools::PackageRecord& r = f.record(i);
    std::vector<u8> stored(r.storedSize);
    FILE* file = std::fopen(f.path.c_str(), "rb");
    std::fseek(file, r.offset, SEEK_SET);
    if (std::fread(stored.data(), 1, stored.size(), file) != stored.size()) {
        std::abort();
    }
    std::fclose(file);
    return stored;
}

void BM_Lz4Baseline(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<u8> out(f.plain16.size());
    for (auto _ : state) {
        // The file read is inside the timed loop here, because the open and read it is compared
        // with has to get the stored bytes too.
        std::vector<u8> stored = readStored(f, 0);
        // A fresh context on each pass, so that its set-up counts as part of the work.
        LZ4F_dctx* context = nullptr;
        LZ4F_createDecompressionContext(&context, LZ4F_VERSION);
        // Both sizes work in two directions: they go in as the room and input available and come
        // back as the bytes written and used. They must be set again for each pass.
        size_t produced = out.size();
        size_t consumed = stored.size();
        LZ4F_decompress(context, out.data(), &produced, stored.data(), &consumed, nullptr);
        LZ4F_freeDecompressionContext(context);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Lz4Baseline)->Unit(benchmark::kMillisecond);

void BM_Lz4LocalOpenRead(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<u8> out(f.plain16.size());
    for (auto _ : state) {
        readWhole(f.local, kLz4Path, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Lz4LocalOpenRead)->Unit(benchmark::kMillisecond);

void BM_Lz4RemoteOpenRead(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<u8> out(f.plain16.size());
    for (auto _ : state) {
        // The same path and size check as the local benchmark, but through the remote package,
        // whose entry the fixture has already brought in.
        readWhole(f.remote, kLz4Path, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Lz4RemoteOpenRead)->Unit(benchmark::kMillisecond);

// Inflates a stored deflate entry into one buffer.
void inflateAll(const std::vector<u8>& stored, std::vector<u8>& out, size_t length) {
    z_stream strm;
    // Zeroed allocator fields make zlib use its own malloc and free.
    std::memset(&strm, 0, sizeof(strm));
    // 47 is 15 + 32: the largest window, with the zlib or gzip header detected automatically.
    inflateInit2(&strm, 47);
    strm.next_in = const_cast<u8*>(stored.data());
    strm.avail_in = static_cast<uInt>(stored.size());
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(length);
    inflate(&strm, Z_FINISH);
    inflateEnd(&strm);
}

void BM_DeflateBaseline(benchmark::State& state) {
    Fixture& f = fixture();
    // Read once outside the loop, unlike in the LZ4 baseline, so just the inflating is timed. The
    // open and read compared with it also pays for reaching the package.
    std::vector<u8> stored = readStored(f, 1);
    std::vector<u8> out(f.plain16.size());
    for (auto _ : state) {
        inflateAll(stored, out, out.size());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_DeflateBaseline)->Unit(benchmark::kMillisecond);

void BM_DeflateOpenRead(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<u8> out(f.plain16.size());
    for (auto _ : state) {
        readWhole(f.local, kDeflatePath, out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_DeflateOpenRead)->Unit(benchmark::kMillisecond);

void BM_DeflateOpenReadPieces(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<u8> out(f.plain16.size());
    for (auto _ : state) {
        u64 h = f.local.open(kDeflatePath, "rb");
        u32 done = 0;
        // 16 MiB in 64 KiB pieces takes 256 reads when each is full. A shorter read is accepted,
        // since the position moves by what was delivered.
        while (done < out.size()) {
            i32 got = f.local.read(out.data() + done, 1, 65536, h);
            // Zero has to abort as well as an error: done would no longer grow and the loop would
            // never end.
            if (got <= 0) {
                std::abort();
            }
            done += static_cast<u32>(got);
        }
        f.local.close(h);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_DeflateOpenReadPieces)->Unit(benchmark::kMillisecond);

constexpr int kRandomReads = 8;

// The fixed seed gives both random-read benchmarks the same offsets in the same order.
std::vector<u32> randomOffsets(u32 size) {
    std::mt19937 rng(42);
    std::vector<u32> offsets;
    for (int i = 0; i < kRandomReads; ++i) {
        // Keeps the 4096 bytes inside the entry. For 64 MiB the largest offset is 67,104,767,
        // whose read ends at 67,108,863, one short of the size. The size must be greater than
        // 4096.
        offsets.push_back(rng() % (size - 4096));
    }
    return offsets;
}

void BM_RandomReadsFromTheStart(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<u8> stored = readStored(f, 2);
    std::vector<u32> offsets = randomOffsets(static_cast<u32>(f.plain64.size()));
    // Large enough for the whole entry because the decoded prefix starts at 0 and the wanted bytes
    // lie at their own offset in it.
    std::vector<u8> out(f.plain64.size());
    for (auto _ : state) {
        for (u32 offset : offsets) {
            // Without an index everything ahead of the offset has to be decoded: a read at
            // 40,000,000 inflates 40,004,096 bytes to get at the last 4096.
            inflateAll(stored, out, offset + 4096);
            benchmark::DoNotOptimize(out.data() + offset);
        }
    }
}
BENCHMARK(BM_RandomReadsFromTheStart)->Unit(benchmark::kMillisecond);

void BM_RandomReadsThroughTheIndex(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<u32> offsets = randomOffsets(static_cast<u32>(f.plain64.size()));
    u64 h = f.local.open(kHugePath, "rb"); // builds the index once
    u8 out[4096];
    for (auto _ : state) {
        for (u32 offset : offsets) {
            // The handle stays open from one pass to the next, so a pass consists of seeks and
            // reads alone. Origin 0 counts from the start of the entry, and offsets below 64 MiB
            // fit in the signed argument.
            f.local.seek(h, static_cast<i32>(offset), 0);
            if (f.local.read(out, 1, sizeof(out), h) != static_cast<i32>(sizeof(out))) {
                std::abort();
            }
            benchmark::DoNotOptimize(out);
        }
    }
    f.local.close(h);
}
BENCHMARK(BM_RandomReadsThroughTheIndex)->Unit(benchmark::kMillisecond);

} // namespace

// Both LZ4 reads are held to the same baseline, which also reads the file and sets up a context on
// each pass.
KELVO_BENCH_RATIO(Lz4Local, "BM_Lz4LocalOpenRead", "BM_Lz4Baseline", 1.3);
KELVO_BENCH_RATIO(Lz4Remote, "BM_Lz4RemoteOpenRead", "BM_Lz4Baseline", 1.2);
// The wider limits allow for a baseline that starts with the packed bytes in memory and makes one
// inflate call, where the pieces benchmark makes a separate read for every 64 KiB.
KELVO_BENCH_RATIO(DeflateWhole, "BM_DeflateOpenRead", "BM_DeflateBaseline", 2.5);
KELVO_BENCH_RATIO(DeflatePieces, "BM_DeflateOpenReadPieces", "BM_DeflateBaseline", 15.0);
// At least ten times faster than inflating from the start.
KELVO_BENCH_RATIO(RandomReads, "BM_RandomReadsThroughTheIndex", "BM_RandomReadsFromTheStart", 0.1);
