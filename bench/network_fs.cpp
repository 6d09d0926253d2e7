// Reading deflated chunk-archive entries through the network file system,
// against libzip reading the same entries straight into the same buffer:
// a 16 MiB entry in 64 KiB reads and whole (readBinary), and a file of two
// 8 MiB parts in two archives read as one in 64 KiB pieces.

#include "engine/filesystem/local_filesystem.h"
#include "engine/filesystem/network_filesystem.h"
#include "engine/filesystem/stream.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>
#include <zip.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace kelvo;

// 16,777,216 bytes. It is the size of the single entry and also of the two halves together, so one
// constant checks both the plain and the split reads.
constexpr u32 kBig = 16u << 20;
constexpr u32 kPiece = 64u << 10;

// Text-like bytes, so that deflate has real work to undo.
std::string makeData(size_t n, u32 seed) {
    static const char* words[] = {"story ", "chunk ", "archive ", "scene ", "light ", "voice ", "frame\n", "44 "};
    std::string out;
    // The loop is entered with at most n - 1 bytes and a pass adds at most nine, the longest word
    // of eight and one letter. The text therefore peaks at n + 8 and never outgrows the
    // reservation.
    out.reserve(n + 16);
    u32 x = seed;
    while (out.size() < n) {
        // A linear congruential step modulo 2^32: the same seed gives the same text on every run.
        // The low bits of such a generator repeat quickly, so the word is picked from bits 16 to
        // 18.
        x = x * 1103515245u + 12345u;
        out += words[(x >> 16) & 7];
        // Bits 8 and 9 are both clear about one time in four. The stray letter then breaks up the
        // runs of whole words.
        if ((x & 0x300) == 0) {
            out += static_cast<char>('a' + (x >> 24) % 26);
        }
    }
    out.resize(n);
    return out;
}

// Makes an archive with one entry, so the entry has index 0, which readZipEntry relies on.
bool writeArchive(const std::string& path, const char* name, const std::string& data) {
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (za == nullptr) {
        return false;
    }
    // The last argument 0 leaves the bytes with the caller. libzip reads them only while closing
    // the archive, so data must stay alive and unchanged until zip_close returns.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    // A successful zip_file_add takes over the source. After a failure it still belongs to this
    // function, hence the free before the archive is discarded.
    if (src == nullptr || zip_file_add(za, name, src, 0) < 0) {
        zip_source_free(src);
        zip_discard(za);
        return false;
    }
    return zip_close(za) == 0;
}

struct Fixture {
    // Static because the exit handler is a lambda without captures and can't reach the fixture.
    // The string is built before main, so the handler, registered later, runs before it is
    // destroyed.
    static inline std::string s_dir;
    std::string dir;
    std::string big;
    std::string partA;
    std::string partB;
    NetworkFileSystem* fs = nullptr;
    zip_t* bigZip = nullptr;
    zip_t* oneZip = nullptr;
    zip_t* twoZip = nullptr;
    Buffer buffer;

    Fixture() {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/kelvo-bench-nfs-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        dir = pattern;
        s_dir = dir;
        // The archives are unlinked first because rmdir removes only an empty directory.
        std::atexit([] {
            for (const char* name : {"/big.zip", "/one.zip", "/two.zip"}) {
                unlink((s_dir + name).c_str());
            }
            rmdir(s_dir.c_str());
        });
        big = makeData(kBig, 1);
        partA = makeData(kBig / 2, 2);
        partB = makeData(kBig / 2, 3);
        if (!writeArchive(dir + "/big.zip", "big.bin", big) || !writeArchive(dir + "/one.zip", "video.bin.1", partA) ||
            !writeArchive(dir + "/two.zip", "video.bin.2", partB)) {
            std::abort();
        }
        FileSystemRegistry::registerFileSystem(new LocalFileSystem());
        fs = new NetworkFileSystem();
        // The number at the end ties a file to its archive: mount is given the same 0, 1 and 2
        // below. The size is that of the plain data, not of the deflated entry.
        fs->addFile("big.bin", big.size(), 0);
        fs->addFile("video.bin.1", partA.size(), 1);
        fs->addFile("video.bin.2", partB.size(), 2);
        if (!fs->mount((dir + "/big.zip").c_str(), 0, false) || !fs->mount((dir + "/one.zip").c_str(), 1, false) ||
            !fs->mount((dir + "/two.zip").c_str(), 2, false)) {
            std::abort();
        }
        int error = 0;
        // The baseline has its own libzip handles on the same archives, apart from those mounted
        // in the file system.
        bigZip = zip_open((dir + "/big.zip").c_str(), ZIP_RDONLY, &error);
        oneZip = zip_open((dir + "/one.zip").c_str(), ZIP_RDONLY, &error);
        twoZip = zip_open((dir + "/two.zip").c_str(), ZIP_RDONLY, &error);
        // readZipEntry and readInPieces write through data() without resizing, so the room for the
        // largest read has to be reserved here.
        if (bigZip == nullptr || oneZip == nullptr || twoZip == nullptr || !buffer.reserve(kBig + 1)) {
            std::abort();
        }
    }
};

Fixture& fixture() {
    static Fixture* f = new Fixture(); // lives to the end of the process
    return *f;
}

// Whole (piece 0: the entry into dest in one go) or in pieces over dest.
u64 readZipEntry(zip_t* za, u8* dest, u64 piece) {
    zip_file_t* file = zip_fopen_index(za, 0, 0);
    u64 total = 0;
    for (;;) {
        zip_int64_t n = piece == 0 ? zip_fread(file, dest + total, kBig - total) : zip_fread(file, dest, piece);
        if (n <= 0) {
            break;
        }
        total += static_cast<u64>(n);
    }
    zip_fclose(file);
    return total;
}

// Reads a file of the network file system to its end in kPiece reads.
u64 readInPieces(Fixture& f, const char* path) {
    u64 h = f.fs->open(path, "rb");
    u64 total = 0;
    i32 n;
    // The element size is 1, so the result counts bytes. Each piece lands on the one before it,
    // and zero or a negative result ends the loop; the caller finds a failure by comparing the
    // total.
    while ((n = f.fs->read(f.buffer.data(), 1, kPiece, h)) > 0) {
        total += static_cast<u64>(n);
    }
    f.fs->close(h);
    return total;
}

void BM_ZipFreadWhole(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(readZipEntry(f.bigZip, f.buffer.data(), 0));
    }
}
BENCHMARK(BM_ZipFreadWhole)->Unit(benchmark::kMillisecond);

void BM_NetworkRead64K(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        if (readInPieces(f, "big.bin") != kBig) {
            state.SkipWithError("short read");
        }
    }
}
BENCHMARK(BM_NetworkRead64K)->Unit(benchmark::kMillisecond);

void BM_NetworkReadBinary(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // Emptied before each pass so that the size check below speaks for this read and not for
        // the one before.
        f.buffer.resize(0);
        if (!f.fs->readBinary(&f.buffer, "big.bin") || f.buffer.size() != kBig) {
            state.SkipWithError("read failed");
        }
    }
}
BENCHMARK(BM_NetworkReadBinary)->Unit(benchmark::kMillisecond);

void BM_ZipFreadTwoEntries64K(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // Two 8 MiB entries one after the other, the same 16 MiB that the split read delivers.
        u64 total = readZipEntry(f.oneZip, f.buffer.data(), kPiece) + readZipEntry(f.twoZip, f.buffer.data(), kPiece);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_ZipFreadTwoEntries64K)->Unit(benchmark::kMillisecond);

void BM_NetworkSplitRead64K(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // No file was added under this name, only the two with .1 and .2 at the end. A total of
        // kBig therefore shows that both parts were joined.
        if (readInPieces(f, "video.bin") != kBig) {
            state.SkipWithError("short read");
        }
    }
}
BENCHMARK(BM_NetworkSplitRead64K)->Unit(benchmark::kMillisecond);

} // namespace

// The strings must match the benchmark function names. The first is measured against the second,
// and its time may be at most the given multiple, here 1.2. Both reads of big.bin are held to
// libzip's single whole read.
KELVO_BENCH_RATIO(NetworkRead64K, "BM_NetworkRead64K", "BM_ZipFreadWhole", 1.2);
KELVO_BENCH_RATIO(NetworkReadBinary, "BM_NetworkReadBinary", "BM_ZipFreadWhole", 1.2);
KELVO_BENCH_RATIO(NetworkSplitRead64K, "BM_NetworkSplitRead64K", "BM_ZipFreadTwoEntries64K", 1.3);
