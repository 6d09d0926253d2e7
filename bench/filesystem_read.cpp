// readBinary of a 16 MiB file into an empty growable buffer, against fread of
// it into a block allocated for it.

#include "engine/filesystem/local_filesystem.h"
#include "engine/filesystem/stream.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// 16u << 20 is 16,777,216 bytes. The same constant sizes the file, checks the byte count in
// BM_Fread and scales both throughput figures, so they stay in step when it changes.
constexpr size_t kFileSize = 16u << 20;

// One file for the whole run, removed at exit.
const char* testFile() {
    // The initializer runs once, on the first call. Both benchmarks call testFile() ahead of their
    // loops, so creating the file is not timed.
    static std::string path = [] {
        const char* base = std::getenv("TMPDIR");
        // An unset and an empty TMPDIR both fall back to /tmp. mkstemp writes over the six X's in
        // place, so the name has to be in a writable string.
        std::string p = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/kelvo-bench-XXXXXX";
        int fd = mkstemp(p.data());
        if (fd < 0) {
            std::abort();
        }
        std::vector<char> bytes(kFileSize);
        for (size_t i = 0; i < kFileSize; ++i) {
            // The product repeats every 256 bytes, and the shift adds one per 4096 bytes so that
            // neighbouring pages differ: byte 0 is 0, byte 4096 is 1.
            bytes[i] = static_cast<char>(i * 131 + (i >> 12));
        }
        if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            std::abort();
        }
        close(fd);
        std::atexit([] { unlink(path.c_str()); });
        return p;
    }();
    return path.c_str();
}

void BM_ReadBinary(benchmark::State& state) {
    kelvo::LocalFileSystem fs;
    const char* path = testFile();
    for (auto _ : state) {
        // A new buffer in each pass keeps the growth from empty inside the measured time.
        kelvo::Buffer buffer;
        if (!fs.readBinary(&buffer, path)) {
            state.SkipWithError("readBinary failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}
BENCHMARK(BM_ReadBinary);

void BM_Fread(benchmark::State& state) {
    const char* path = testFile();
    for (auto _ : state) {
        FILE* file = std::fopen(path, "rb");
        std::fseek(file, 0, SEEK_END);
        long size = std::ftell(file);
        // Without this seek back, fread would start at the end and return 0.
        std::fseek(file, 0, SEEK_SET);
        char* block = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
        size_t got = std::fread(block, 1, static_cast<size_t>(size), file);
        std::fclose(file);
        benchmark::DoNotOptimize(block);
        std::free(block);
        // With an element size of 1, got is a byte count. It is tested after the close and the
        // free, so leaving the loop here holds neither.
        if (got != kFileSize) {
            state.SkipWithError("fread short");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}
BENCHMARK(BM_Fread);

} // namespace

KELVO_BENCH_RATIO(ReadBinary, "BM_ReadBinary", "BM_Fread", 1.25);
