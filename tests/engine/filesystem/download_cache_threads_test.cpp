#include "engine/filesystem/download_cache.h"

#include "engine/filesystem/filesystem.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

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
// ranges allocated before.
TEST_F(DownloadCacheThreads, GrowthNeverMovesWhatAWriterUses) {
    ASSERT_TRUE(cache.init(".", 32 * 1024 * 1024, 0));
    std::vector<CacheRange*> ranges;
    for (int i = 0; i < 16; ++i) {
        ranges.push_back(cache.allocRange(256 * 1024, kCacheRam));
    }
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::vector<u8> piece(1500);
        u32 round = 0;
        while (!stop.load()) {
            for (CacheRange* range : ranges) {
                std::memset(piece.data(), static_cast<int>(round & 0xFF), piece.size());
                for (u64 at = 0; at < range->size; at += piece.size()) {
                    cache.write(range, at, static_cast<i64>(piece.size()), piece.data());
                }
            }
            ++round;
        }
    });
    std::vector<CacheRange*> grown;
    for (int i = 0; i < 12; ++i) {
        CacheRange* range = cache.allocRange(4 * 1024 * 1024, kCacheRam);
        ASSERT_TRUE(DownloadCache::isRange(range));
        grown.push_back(range);
    }
    EXPECT_GT(cache.ramBlockCount(), 8u);
    for (CacheRange* range : grown) {
        cache.freeRange(range);
    }
    stop.store(true);
    writer.join();

    // Every byte of a written range is one round's value: pieces never tore.
    std::vector<u8> out(256 * 1024);
    for (CacheRange* range : ranges) {
        ASSERT_EQ(cache.read(range, 0, static_cast<i64>(out.size()), out.data()), out.size());
        for (size_t at = 0; at < out.size(); at += 1500) {
            EXPECT_EQ(out[at], out[std::min(at + 1499, out.size() - 1)]);
        }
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
