// A file-mode download of a 256 MiB file:// source through the Java bridge
// (Java reads, the natives hand each 64 KiB piece to the engine, which writes
// the target), against the Java stand-in's own way of reading the same file
// copying it by itself in Java, in the same JVM and run.

#include "platform/android/http_downloader.h"
#include "support/jvm_bench.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using kelvo::HttpDownloadDesc;
using kelvo::HttpDownloadManager;

// 268,435,456 bytes. The size checks in both benchmarks compare against this value, so the source
// has to be exactly this long.
constexpr size_t kSourceBytes = size_t(256) << 20;

struct Fixture {
    JNIEnv* env = nullptr;
    std::string folder;
    std::string source;
    std::string target;
    kelvo::bench::JavaStaticMethod copy; // FileCopy.copy
    bool ready = false;

    // Each failed step returns early and leaves ready false, which the benchmarks report as a
    // skip.
    Fixture() {
        // The signature describes a static method that takes two strings and returns a long. A
        // JNIEnv is valid only on its own thread, so whatever uses env must run on the thread it
        // belongs to.
        env = kelvo::bench::startBenchJvm("com/nuvrel/kelvo/test/FileCopy", "copy",
                                          "(Ljava/lang/String;Ljava/lang/String;)J", &copy);
        if (env == nullptr) {
            return;
        }
        // mkdtemp replaces the X's in place, so this is a writable array and not a pointer to a
        // literal.
        char pattern[] = "/tmp/kelvo-bench-download-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return;
        }
        folder = pattern;
        source = folder + "/source.bin";
        target = folder + "/target.bin";
        FILE* f = std::fopen(source.c_str(), "wb");
        if (f == nullptr) {
            return;
        }
        std::mt19937_64 random(11);
        // 65,536 values of 8 bytes make a block of 524,288 bytes, and 512 blocks give exactly 256
        // MiB. A source size that is not a multiple of the block would be overshot, and the size
        // checks would then fail.
        std::vector<unsigned long long> block(1 << 16);
        for (size_t written = 0; written < kSourceBytes; written += block.size() * sizeof(block[0])) {
            for (unsigned long long& v : block) {
                v = random();
            }
            std::fwrite(block.data(), sizeof(block[0]), block.size(), f);
        }
        // fclose writes out what is still buffered, so a failure at that point also leaves ready
        // false.
        ready = std::fclose(f) == 0;
    }

    // rmdir removes only an empty directory, so both files go first. After an early return the
    // paths may still be empty, and these calls then just fail.
    ~Fixture() {
        ::unlink(source.c_str());
        ::unlink(target.c_str());
        ::rmdir(folder.c_str());
    }

    static Fixture& get() {
        static Fixture fixture;
        return fixture;
    }
};

// Compares the length only, not the contents. A target that does not exist makes stat fail and
// counts as incomplete.
bool targetIsComplete(const Fixture& f) {
    struct stat info;
    return ::stat(f.target.c_str(), &info) == 0 && static_cast<size_t>(info.st_size) == kSourceBytes;
}

void BM_BridgeFileDownload(benchmark::State& state) {
    Fixture& f = Fixture::get();
    if (!f.ready) {
        state.SkipWithError("no JVM, bridge or source file");
        return;
    }
    HttpDownloadDesc desc;
    std::string url = "file://" + f.source;
    desc.url = url.c_str();
    desc.mode = kelvo::kHttpDownloadToFile;
    desc.path = f.target.c_str();
    for (auto _ : state) {
        kelvo::u32 id = HttpDownloadManager::instance().add(desc, true);
        // The status is read straight after add, with no wait, so the loop depends on the download
        // being over when add returns.
        if (HttpDownloadManager::instance().getStatus(id) != kelvo::kHttpStatusDone) {
            state.SkipWithError("the download failed");
            return;
        }
    }
    // Every pass writes the same target, so this one check, outside the timed loop, sees the
    // result of the last pass.
    if (!targetIsComplete(f)) {
        state.SkipWithError("the target is incomplete");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSourceBytes));
}

void BM_JavaFileCopy(benchmark::State& state) {
    Fixture& f = Fixture::get();
    if (!f.ready) {
        state.SkipWithError("no JVM or source file");
        return;
    }
    // The strings are converted once, so the loop times only the copy. They are local references,
    // and as no native method returns to Java here to release them, they are deleted by hand
    // below.
    jstring source = f.env->NewStringUTF(f.source.c_str());
    jstring target = f.env->NewStringUTF(f.target.c_str());
    for (auto _ : state) {
        jlong copied = f.env->CallStaticLongMethod(f.copy.type, f.copy.method, source, target);
        // The exception check comes first because the returned value means nothing after a throw.
        // Clearing is harmless when the copy was merely short and no exception is pending.
        if (f.env->ExceptionCheck() || copied != static_cast<jlong>(kSourceBytes)) {
            f.env->ExceptionClear();
            state.SkipWithError("the copy failed");
            break;
        }
    }
    f.env->DeleteLocalRef(source);
    f.env->DeleteLocalRef(target);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSourceBytes));
}

BENCHMARK(BM_JavaFileCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BridgeFileDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

KELVO_BENCH_RATIO(HttpFileDownload, "BM_BridgeFileDownload/real_time",
                  "BM_JavaFileCopy/real_time", 1.5);

} // namespace
