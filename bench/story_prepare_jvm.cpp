// A story prepared from a local nginx: the configuration, the manifest and a
// 32 MiB first chunk through the story manager (downloads polled, the chunk
// mounted), against the Java stand-in's own way of fetching the same three
// files by itself, in the same JVM and run.

#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/network_filesystem.h"
#include "platform/android/http_downloader.h"
#include "player/story/story_manager.h"
#include "support/jvm_bench.h"
#include "support/nginx_server.h"
#include "support/ratio.h"
#include "support/story_fixture.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

namespace {

using kelvo::FileSystemRegistry;
using kelvo::NetworkFileSystem;
using kelvo::StoryManager;
using kelvo::String;

// This is 33,554,432 bytes, a multiple of 8, so the fill loop below leaves no tail unwritten. The
// same figure is the least byte total accepted from Java and the amount credited to each iteration
// in the throughput.
constexpr size_t kChunkBytes = size_t(32) << 20;
// Each iteration keeps the best of a few rounds: the time of a download over
// the loopback swings with the machine's load, for both sides alike.
constexpr int kRounds = 3;

using Clock = std::chrono::steady_clock;

// The constructor works in stages and returns at the first that fails, which leaves ready false.
// Both benchmarks test that flag before they touch any other field.
struct Fixture {
    JNIEnv* env = nullptr;
    kelvo::test::NginxServer nginx;
    // Stays empty until the temporary directory exists and is the working directory; the
    // destructor takes an empty name as nothing to delete.
    std::string folder;
    std::string configUrl;
    std::string manifestUrl;
    std::string chunkUrl;
    kelvo::bench::JavaStaticMethod fetchAll; // HttpFetch.fetchAll
    NetworkFileSystem* network = nullptr;
    bool ready = false;

    Fixture() {
        env = kelvo::bench::startBenchJvm("com/nuvrel/kelvo/test/HttpFetch", "fetchAll",
                                          "([Ljava/lang/String;[Ljava/lang/String;)J", &fetchAll);
        if (env == nullptr) {
            return;
        }
        if (!nginx.start()) {
            return;
        }
        // Random bytes, stored: the archive is as large as its content.
        std::string bytes(kChunkBytes, '\0');
        // The fixed seed gives the same archive content in every run, so results stay comparable.
        std::mt19937_64 random(7);
        // Each 64-bit value overwrites 8 bytes in place. The last block starts at 33,554,424,
        // after 4,194,304 values in all.
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            unsigned long long v = random();
            bytes.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
        }
        std::string chunkPath = nginx.docRoot() + "/story/archive0.zip";
        // The archive's path is first created as an empty file under the document root, then the
        // zip is written to that same path.
        if (!nginx.writeFile("story/archive0.zip", "") ||
            !kelvo::test::writeZipArchive(chunkPath, {{"story/data/big.bin", bytes}}, true)) {
            return;
        }
        configUrl = nginx.url("story/config.xml");
        manifestUrl = nginx.url("story/manifest.xml");
        chunkUrl = nginx.url("story/archive0.zip");
        kelvo::test::ManifestXml manifest;
        // The chunk's size is read from the finished file, because zip headers make it larger than
        // the 32 MiB resource inside. The archive must therefore be written before the manifest is
        // built.
        manifest.addChunk(0, "archive0.zip", static_cast<kelvo::u64>(kelvo::test::fileSizeOf(chunkPath)));
        manifest.addResource("story/data/big.bin", kChunkBytes, 0);
        manifest.addMachine("main", "intro");
        manifest.addState("main", "intro", {0});
        // The configuration holds the manifest's URL, which is how loadConfig can hand a manifest
        // address on to loadManifest in the benchmark.
        if (!nginx.writeFile("story/manifest.xml", manifest.text()) ||
            !nginx.writeFile("story/config.xml", "<StoryConfig><Manifests><Filter URL=\"" + manifestUrl +
                                                     "\"/></Manifests></StoryConfig>")) {
            return;
        }
        // mkdtemp replaces the six X characters in place, so this must be a writable array, and
        // afterwards it holds the real name. From the chdir on, relative paths in this process
        // resolve inside that directory.
        char pattern[] = "/tmp/kelvo-bench-story-XXXXXX";
        if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) {
            return;
        }
        folder = pattern;
        // The registry is filled before the story file systems are configured, and the lookup by
        // type comes last. A failed lookup gives null, which the cast keeps, so ready stays false.
        FileSystemRegistry::createDefaults();
        if (!kelvo::configureStoryFileSystems("", configUrl.c_str())) {
            return;
        }
        network = static_cast<NetworkFileSystem*>(FileSystemRegistry::findByType(NetworkFileSystem::typeRecord()));
        ready = network != nullptr;
    }

    // Runs at process exit, since the only instance is a function-local static. The file systems
    // go first and the folder after them.
    ~Fixture() {
        FileSystemRegistry::destroyAll();
        if (!folder.empty()) {
            std::string remove = "rm -rf '" + folder + "'";
            if (std::system(remove.c_str()) != 0) {
                std::fprintf(stderr, "could not remove %s\n", folder.c_str());
            }
        }
    }

    // Built on the first call and shared by both benchmarks, which keeps to the rule that the JVM
    // is started once per process.
    static Fixture& get() {
        static Fixture fixture;
        return fixture;
    }
};

void BM_StoryManagerPrepare(benchmark::State& state) {
    Fixture& f = Fixture::get();
    if (!f.ready) {
        state.SkipWithError("no JVM, nginx or story");
        return;
    }
    // Lives as long as the process: Java may still report to it.
    static StoryManager* story = new StoryManager();
    // Each step needs the one before it, and the first failure ends the chain. Chunk 0 is the
    // archive that the manifest lists under that index.
    auto prepare = [&f]() {
        String manifest;
        return story->loadConfig(f.configUrl.c_str(), &manifest) && story->loadManifest(manifest) &&
               story->waitForChunk(0);
    };
    // Takes the story back to an unprepared state, so that the next round downloads and mounts
    // again. It is called after the clock is read, so its cost is not in the result.
    auto forget = [&f]() {
        f.network->unmountAll();
        story->clear();
    };
    // Both sides run once untimed, so that neither pays for the JIT alone.
    bool warm = prepare();
    forget();
    if (!warm) {
        state.SkipWithError("the prepare failed");
        return;
    }
    // Only the fastest round of an iteration is reported: rounds of 40, 35 and 50 ms count as 35
    // ms. A failed round ends the inner loop and the iteration reports no time.
    for (auto _ : state) {
        double best = 0.0;
        bool ok = true;
        for (int round = 0; round < kRounds && ok; ++round) {
            Clock::time_point start = Clock::now();
            ok = prepare();
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            // The first round is taken as it is, because the minimum with the initial 0.0 would
            // stay at zero.
            best = round == 0 ? seconds : std::min(best, seconds);
            forget();
        }
        if (!ok) {
            state.SkipWithError("the prepare failed");
            // SkipWithError does not leave the loop by itself, so the break is needed.
            break;
        }
        state.SetIterationTime(best);
    }
    // One chunk is counted per iteration although several rounds ran, since the reported time is
    // that of a single round. The two small XML files are not counted.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunkBytes));
}

void BM_JavaFetchesTheSameFiles(benchmark::State& state) {
    Fixture& f = Fixture::get();
    if (!f.ready) {
        state.SkipWithError("no JVM, nginx or story");
        return;
    }
    JNIEnv* env = f.env;
    jclass stringClass = env->FindClass("java/lang/String");
    jobjectArray urls = env->NewObjectArray(3, stringClass, nullptr);
    // Only slot 2, the chunk, gets a target path below. Slots 0 and 1 keep the null given here as
    // the initial element.
    jobjectArray targets = env->NewObjectArray(3, stringClass, nullptr);
    const std::string* addresses[] = {&f.configUrl, &f.manifestUrl, &f.chunkUrl};
    for (int i = 0; i < 3; ++i) {
        jstring text = env->NewStringUTF(addresses[i]->c_str());
        env->SetObjectArrayElement(urls, i, text);
        // Local references are freed by hand because this native code does not return to Java
        // between iterations, which is when the JVM would drop them.
        env->DeleteLocalRef(text);
    }
    std::string chunkTarget = f.folder + "/archive_000.zip";
    jstring target = env->NewStringUTF(chunkTarget.c_str());
    env->SetObjectArrayElement(targets, 2, target);
    env->DeleteLocalRef(target);
    // Both sides run once untimed, so that neither pays for the JIT alone.
    jlong warm = env->CallStaticLongMethod(f.fetchAll.type, f.fetchAll.method, urls, targets);
    // The total also includes the two XML files, so the chunk's size is a lower bound and not an
    // exact match. After SkipWithError the benchmark loop runs zero times, and control still
    // reaches the reference clean-up at the end.
    if (env->ExceptionCheck() || warm < static_cast<jlong>(kChunkBytes)) {
        env->ExceptionClear();
        state.SkipWithError("the fetch failed");
    }
    ::unlink(chunkTarget.c_str());
    for (auto _ : state) {
        double best = 0.0;
        bool ok = true;
        for (int round = 0; round < kRounds && ok; ++round) {
            Clock::time_point start = Clock::now();
            jlong fetched = env->CallStaticLongMethod(f.fetchAll.type, f.fetchAll.method, urls, targets);
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            // The exception state is read before it is cleared, and it must be cleared before the
            // next round calls into Java. The unlink comes after the clock is read, so each round
            // creates its file anew without paying for the removal.
            ok = !env->ExceptionCheck() && fetched >= static_cast<jlong>(kChunkBytes);
            env->ExceptionClear();
            best = round == 0 ? seconds : std::min(best, seconds);
            ::unlink(chunkTarget.c_str());
        }
        if (!ok) {
            state.SkipWithError("the fetch failed");
            break;
        }
        state.SetIterationTime(best);
    }
    env->DeleteLocalRef(urls);
    env->DeleteLocalRef(targets);
    env->DeleteLocalRef(stringClass);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunkBytes));
}

// UseManualTime makes the library use the values from SetIterationTime. Together with MinTime it
// also extends the benchmark's name, so changing either one means changing the names in the ratio
// below.
BENCHMARK(BM_JavaFetchesTheSameFiles)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_StoryManagerPrepare)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);

// The story manager may take up to one and a half times as long as Java: 60 ms against 40 ms gives
// exactly 1.5 and still passes.
KELVO_BENCH_RATIO(StoryPrepare, "BM_StoryManagerPrepare/min_time:1.000/manual_time",
                  "BM_JavaFetchesTheSameFiles/min_time:1.000/manual_time", 1.5);

} // namespace
