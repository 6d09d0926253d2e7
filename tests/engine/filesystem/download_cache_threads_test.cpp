#include "engine/filesystem/download_cache.h"

#include "engine/filesystem/filesystem.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

class DownloadCacheThreads : public test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        FileSystemRegistry::createDefaults();
    }
    void TearDown() override {
        cache.destroy();
        FileSystemRegistry::destroyAll();
        TempDirTest::TearDown();
    }
    DownloadCache cache;
};

// The pool grows (its block table with it) while another thread writes into
// ranges allocated before. The growth starts only once the writer is under
// way and the writer goes on for a whole round after it, so the writes overlap
// the growth and the last round covers every byte.
TEST_F(DownloadCacheThreads, GrowthNeverMovesWhatAWriterUses) {
    ASSERT_TRUE(cache.init(".", 32 * 1024 * 1024, 0));
    std::vector<CacheRange*> ranges;
    for (int i = 0; i < 16; ++i) {
        ranges.push_back(cache.allocRange(256 * 1024, kCacheRam));
        ASSERT_TRUE(DownloadCache::isRange(ranges.back()));
    }
    std::atomic<bool> stop{false};
    std::atomic<bool> writing{false};
    std::atomic<u32> rounds{0}; // rounds finished; round r writes r & 0xFF everywhere
    std::atomic<u32> shortWrites{0};
    std::thread writer([&] {
        std::vector<u8> piece(1500);
        for (u32 round = 0; !stop.load(); ++round) {
            std::memset(piece.data(), static_cast<int>(round & 0xFF), piece.size());
            for (CacheRange* range : ranges) {
                for (u64 at = 0; at < range->size; at += piece.size()) {
                    u64 want = std::min<u64>(piece.size(), range->size - at);
                    if (cache.write(range, at, static_cast<i64>(piece.size()), piece.data()) != want) {
                        shortWrites.fetch_add(1);
                    }
                    writing.store(true);
                }
            }
            rounds.store(round + 1);
        }
    });
    while (!writing.load()) {
        std::this_thread::yield();
    }
    std::vector<CacheRange*> grown;
    for (int i = 0; i < 12; ++i) {
        CacheRange* range = cache.allocRange(4 * 1024 * 1024, kCacheRam);
        EXPECT_TRUE(DownloadCache::isRange(range));
        grown.push_back(range);
    }
    EXPECT_GT(cache.ramBlockCount(), 8u);
    for (CacheRange* range : grown) {
        cache.freeRange(range);
    }
    // One round that begins after the growth must finish before the stop.
    u32 seen = rounds.load();
    while (rounds.load() < seen + 2) {
        std::this_thread::yield();
    }
    stop.store(true);
    writer.join();
    EXPECT_EQ(shortWrites.load(), 0u);

    // The last round wrote every byte of every range; none went elsewhere.
    u8 last = static_cast<u8>((rounds.load() - 1) & 0xFF);
    std::vector<u8> out(256 * 1024);
    for (size_t r = 0; r < ranges.size(); ++r) {
        ASSERT_EQ(cache.read(ranges[r], 0, static_cast<i64>(out.size()), out.data()), out.size());
        EXPECT_EQ(std::count(out.begin(), out.end(), last), static_cast<std::ptrdiff_t>(out.size())) << "range " << r;
    }
}

TEST_F(DownloadCacheThreads, FileRangeTransfersAreSerialised) {
    ASSERT_TRUE(cache.init(".", 0, 4 * 1024 * 1024));
    CacheRange* a = cache.allocRange(1024 * 1024, kCacheFile);
    CacheRange* b = cache.allocRange(1024 * 1024, kCacheFile);
    auto fill = [this](CacheRange* range, u8 value) {
        std::vector<u8> piece(7000, value);
        for (u64 at = 0; at < range->size; at += piece.size()) {
            cache.write(range, at, static_cast<i64>(piece.size()), piece.data());
        }
    };
    std::thread one([&] { fill(a, 0xAA); });
    std::thread two([&] { fill(b, 0x55); });
    one.join();
    two.join();
    std::vector<u8> out(1024 * 1024);
    ASSERT_EQ(cache.read(a, 0, static_cast<i64>(out.size()), out.data()), out.size());
    EXPECT_EQ(out, std::vector<u8>(out.size(), 0xAA));
    ASSERT_EQ(cache.read(b, 0, static_cast<i64>(out.size()), out.data()), out.size());
    EXPECT_EQ(out, std::vector<u8>(out.size(), 0x55));
}

} // namespace
} // namespace kelvo
