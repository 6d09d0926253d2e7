// The range downloader peer: parsing a multipart answer into the download
// cache against writing the same bytes into the cache directly, and its radix
// sort of the requested ranges against std::stable_sort.

#include "engine/filesystem/download_cache.h"
#include "engine/filesystem/filesystem.h"
#include "platform/android/range_downloader_peer.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace kelvo;

constexpr u32 kPart = 4096;
constexpr u32 kParts = 4096; // 16 MiB of body
constexpr u32 kDelivery = 65536;

// Stands in for the Java side. get reports success without sending anything, and the benchmark
// then feeds the answer to the peer by hand.
class NoJava : public RangeDownloaderLink {
public:
    void configure(u64, const char*) override {}
    void cancel() override {}
    bool get(const i64*, u32) override { return true; }
    void executeCallback() override {}
};

// Every other 4 KiB block of a 32 MiB file is asked for; the answer is one
// multipart body with a part per block.
struct Fixture {
    DownloadCache cache;
    // Element i of ranges, wanted and the i-th 4 KiB of blocks describe the same part; the two
    // benchmarks count on this order.
    std::vector<CacheRange*> ranges;
    std::vector<ByteRange> wanted;
    std::string body;
    std::string blocks;
    int completed = 0;

    Fixture() {
        FileSystemRegistry::createDefaults();
        // 20 MiB: the 16 MiB of all parts and 4 MiB to spare, as every range is allocated up front
        // and held for the whole run.
        if (!cache.init("/tmp", static_cast<i64>(kPart) * kParts + (4 << 20), 0)) {
            std::abort();
        }
        std::mt19937 random(3);
        blocks.resize(static_cast<size_t>(kPart) * kParts);
        for (char& c : blocks) {
            c = static_cast<char>(random());
        }
        for (u32 i = 0; i < kParts; ++i) {
            // Part 1 covers bytes 8192 to 12287. The 4 KiB gap after each block means that no two
            // wanted ranges touch, so each needs a part of its own.
            i64 offset = static_cast<i64>(i) * 2 * kPart;
            wanted.push_back({offset, kPart});
            ranges.push_back(cache.allocRange(kPart, kCacheRam));
            // The last byte in Content-Range is inclusive, hence the - 1. The boundary has to be
            // the one named in the headers of BM_PeerMultipart, and the closing one below ends in
            // two more dashes.
            body += "\r\n--00000000000000000001\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
                    std::to_string(offset) + "-" + std::to_string(offset + kPart - 1) + "/33554432\r\n\r\n";
            body.append(blocks, static_cast<size_t>(i) * kPart, kPart);
        }
        body += "\r\n--00000000000000000001--\r\n";
    }
};

Fixture& fixture() {
    static Fixture* f = new Fixture;
    return *f;
}

void onEvent(void*, u64, i32 code, void* user) {
    // Other event codes are ignored, so the count is purely that of finished ranges.
    if (code == kRangeComplete) {
        ++static_cast<Fixture*>(user)->completed;
    }
}

void BM_PeerMultipart(benchmark::State& state) {
    Fixture& f = fixture();
    NoJava java;
    RangeDownloaderPeer peer(&java);
    peer.configure("http://127.0.0.1/", &f.cache, &onEvent, &f);
    const std::string headers = "Content-Type: multipart/byteranges; boundary=00000000000000000001\r\n";
    for (auto _ : state) {
        Array<ByteRange>* outRanges = nullptr;
        Array<u64>* outKeys = nullptr;
        // The peer hands out its own two arrays to fill, and endRanges closes them before start.
        // This is repeated on each pass, since every pass is a new request.
        peer.beginRanges(&outRanges, &outKeys);
        for (u32 i = 0; i < kParts; ++i) {
            outRanges->pushBack(f.wanted[i]);
            // The key is the address of the cache range, which tells the peer where the bytes of
            // this part belong.
            outKeys->pushBack(reinterpret_cast<u64>(f.ranges[i]));
        }
        peer.endRanges();
        peer.start();
        // Set back before the answer arrives, as the events counted below come from this pass.
        f.completed = 0;
        peer.onResponse(headers.data(), headers.size(), 0, static_cast<i64>(f.body.size()));
        // As the Java side delivers: what is not consumed comes again first.
        const u8* data = reinterpret_cast<const u8*>(f.body.data());
        size_t size = f.body.size();
        size_t pos = 0;
        size_t pending = 0;
        while (pos + pending < size) {
            // pos counts the bytes consumed and pending those delivered but not yet used. If
            // 65,000 of the first 65,536 are used, 536 stay pending, and the next call starts at
            // 65,000 with 66,072 bytes.
            size_t n = std::min<size_t>(kDelivery, size - pos - pending);
            pending += n;
            u64 used = peer.onRead(data + pos, pending);
            pos += used;
            pending -= used;
        }
        // Makes sure the peer has really stored all the parts, so that skipped work isn't reported
        // as speed.
        if (f.completed != static_cast<int>(kParts)) {
            state.SkipWithError("not every range completed");
            break;
        }
    }
    // Counts the parts' contents without boundaries and headers, which makes the rate comparable
    // with that of BM_CacheWrite.
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * kPart * kParts);
}
BENCHMARK(BM_PeerMultipart)->Unit(benchmark::kMillisecond);

void BM_CacheWrite(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        for (u32 i = 0; i < kParts; ++i) {
            // Writes the same blocks into the same ranges as the multipart answer, so what the
            // peer takes beyond this is the cost of parsing and bookkeeping.
            f.cache.write(f.ranges[i], 0, kPart, f.blocks.data() + static_cast<size_t>(i) * kPart);
        }
        // Makes the compiler treat the written memory as read, so that the writes can't be
        // dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * kPart * kParts);
}
BENCHMARK(BM_CacheWrite)->Unit(benchmark::kMillisecond);

KELVO_BENCH_RATIO(Multipart, "BM_PeerMultipart", "BM_CacheWrite", 2.0);

constexpr u32 kSortCount = 10000;

std::vector<u64> sortOffsets() {
    std::mt19937_64 random(11);
    std::vector<u64> offsets(kSortCount);
    for (u64& o : offsets) {
        // Offsets below 2^40, which leaves the upper three bytes of each key zero.
        o = random() % (1ull << 40);
    }
    return offsets;
}

void BM_RadixSort(benchmark::State& state) {
    std::vector<u64> offsets = sortOffsets();
    std::vector<u32> perm(kSortCount);
    // The working memory is allocated once outside the loop, so the sort alone is timed.
    std::vector<u32> scratch(kSortCount);
    RangeDownloaderPeer::SortHistograms histograms;
    for (auto _ : state) {
        RangeDownloaderPeer::radixSort(offsets.data(), kSortCount, perm.data(), scratch.data(), &histograms);
        benchmark::DoNotOptimize(perm.data());
    }
}
BENCHMARK(BM_RadixSort);

void BM_StableSort(benchmark::State& state) {
    std::vector<u64> offsets = sortOffsets();
    std::vector<u32> perm(kSortCount);
    for (auto _ : state) {
        // The order is reset on each pass; otherwise the later passes would sort a permutation
        // that is already in order.
        for (u32 i = 0; i < kSortCount; ++i) {
            perm[i] = i;
        }
        // Sorts indices by the offsets they point to and leaves the offsets where they are. Equal
        // offsets keep their index order.
        std::stable_sort(perm.begin(), perm.end(), [&](u32 a, u32 b) { return offsets[a] < offsets[b]; });
        benchmark::DoNotOptimize(perm.data());
    }
}
BENCHMARK(BM_StableSort);

KELVO_BENCH_RATIO(RangeSort, "BM_RadixSort", "BM_StableSort", 1.5);

} // namespace
