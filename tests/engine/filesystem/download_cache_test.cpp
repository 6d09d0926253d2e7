/*
 * Exercises a paged cache that hands out ranges of fixed-size pages from a RAM pool or a cache
 * file. The tests pin exact page numbers, so they depend on the order of the free list: pages come
 * off its top and freed ones go back there. Each test initialises the shared fixture's cache,
 * allocates ranges, then checks them through locate, write and read or through the free page
 * counts. The expected numbers follow from RAM pages of 4096 bytes, 1024 to a block, and file
 * pages of 16384 bytes, 64 to a mebibyte.
 */
#include "engine/filesystem/download_cache.h"

#include "engine/filesystem/filesystem.h"
#include "support/package_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kelvo {
namespace {

// Signed 64-bit like the sizes the cache takes, which is why results compared with u64 lengths are
// cast first.
constexpr i64 kMiB = 1024 * 1024;

// Starts each test with an uninitialised cache, so a test picks its own RAM and file sizes.
class DownloadCacheTest : public test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        FileSystemRegistry::createDefaults();
    }
    // Undoes SetUp in reverse: the cache goes while the local file system it was initialised on is
    // still registered, and the base class comes last.
    void TearDown() override {
        cache.destroy();
        FileSystemRegistry::destroyAll();
        TempDirTest::TearDown();
    }

    DownloadCache cache;
};

// Without init both kinds answer noRange, the failure value that callers must test for in place of
// null.
TEST_F(DownloadCacheTest, NothingBeforeInit) {
    EXPECT_FALSE(cache.isReady());
    EXPECT_EQ(cache.allocRange(16, kCacheRam), DownloadCache::noRange());
    EXPECT_EQ(cache.allocRange(16, kCacheFile), DownloadCache::noRange());
}

TEST_F(DownloadCacheTest, InitNeedsALocalFileSystem) {
    // SetUp has registered the defaults, so they have to be removed to reach this failure.
    FileSystemRegistry::destroyAll();
    EXPECT_FALSE(cache.init(".", 32 * kMiB, 0));
    EXPECT_FALSE(cache.isReady());
}

TEST_F(DownloadCacheTest, RamPagesAreTakenFromTheTopOfTheFreeList) {
    // 32 MiB makes 8 blocks of 4 MiB, which is 8192 pages numbered 0 to 8191. The file starts at 0
    // bytes but exists already.
    ASSERT_TRUE(cache.init(".", 32 * kMiB, 0));
    EXPECT_FALSE(cache.init(".", 32 * kMiB, 0)); // already ready
    EXPECT_EQ(cache.freePageCount(kCacheRam), 8192u);
    EXPECT_EQ(cache.ramBlockCount(), 8u);
    EXPECT_TRUE(test::TempDirTest::fileExists(cache.filePath()));
    EXPECT_EQ(cache.fileBytes(), 0u);

    CacheRange* small = cache.allocRange(16, kCacheRam);
    ASSERT_TRUE(DownloadCache::isRange(small));
    ASSERT_EQ(small->pages.count(), 1u);
    EXPECT_EQ(small->pages[0], 8191u);

    // 5000 bytes round up to two pages. The top two free entries are taken together and keep their
    // ascending order, so the range starts at 8189 and not at 8190; 8192 - 3 pages remain free.
    CacheRange* two = cache.allocRange(5000, kCacheRam);
    ASSERT_EQ(two->pages.count(), 2u);
    EXPECT_EQ(two->pages[0], 8189u);
    EXPECT_EQ(two->pages[1], 8190u);
    EXPECT_EQ(cache.freePageCount(kCacheRam), 8189u);

    // Zero, negative sizes and an unknown kind are refused alike.
    EXPECT_EQ(cache.allocRange(0, kCacheRam), DownloadCache::noRange());
    EXPECT_EQ(cache.allocRange(-5, kCacheRam), DownloadCache::noRange());
    EXPECT_EQ(cache.allocRange(10, 7), DownloadCache::noRange());
}

// A run goes on over the range's next pages only while they are adjacent in
// one RAM block: never across blocks, nor over pages a reuse put out of order.
TEST_F(DownloadCacheTest, LocateReportsContiguousBytes) {
    ASSERT_TRUE(cache.init(".", 32 * kMiB, 0));
    CacheRange* range = cache.allocRange(5000, kCacheRam);
    u64 where = 0;
    u64 start = 0;
    u64 length = 0;
    ASSERT_TRUE(cache.locate(range, 0, &start, &length));
    EXPECT_EQ(length, 5000u) << "two adjacent pages of one block";
    // One byte before the page boundary the run continues into the second page: 5000 - 4095 = 905.
    // It ends at the range's size, not at the end of its last page.
    ASSERT_TRUE(cache.locate(range, 4095, &where, &length));
    EXPECT_EQ(length, 905u);
    EXPECT_EQ(where, start + 4095);
    ASSERT_TRUE(cache.locate(range, 4096, &where, &length));
    EXPECT_EQ(length, 904u);
    EXPECT_EQ(where, start + 4096);
    // The offset just past the last byte has no location.
    EXPECT_FALSE(cache.locate(range, 5000, &where, &length));
    // The length output is optional.
    ASSERT_TRUE(cache.locate(range, 0, &where, nullptr));
    cache.freeRange(range);

    // Freed one page at a time in the wrong order: the pages come back swapped.
    CacheRange* a = cache.allocRange(4096, kCacheRam);
    // a holds page 8191 and b holds 8190. Freeing a and then b leaves 8190 on top, so the next
    // two-page range is 8191 followed by 8190.
    CacheRange* b = cache.allocRange(4096, kCacheRam);
    cache.freeRange(a);
    cache.freeRange(b);
    CacheRange* swapped = cache.allocRange(8192, kCacheRam);
    ASSERT_EQ(swapped->pages.count(), 2u);
    ASSERT_EQ(swapped->pages[0], swapped->pages[1] + 1);
    ASSERT_TRUE(cache.locate(swapped, 0, &where, &length));
    EXPECT_EQ(length, 4096u);
    cache.freeRange(swapped);

    // Pages 1023 and 1024 are numbered in a row but live in two blocks.
    CacheRange* filler = cache.allocRange((8192 - 1025) * 4096, kCacheRam);
    ASSERT_TRUE(DownloadCache::isRange(filler));
    CacheRange* straddle = cache.allocRange(8192, kCacheRam);
    ASSERT_EQ(straddle->pages[0], 1023u);
    ASSERT_EQ(straddle->pages[1], 1024u);
    ASSERT_TRUE(cache.locate(straddle, 100, &where, &length));
    // 4096 - 100: the run stops at the block's end although the page numbers continue.
    EXPECT_EQ(length, 3996u);
    std::vector<u8> data(8192);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<u8>(i * 7);
    }
    // A single transfer has to be split where the blocks part, unlike a caller using locate, who
    // must do the splitting.
    EXPECT_EQ(cache.write(straddle, 0, 8192, data.data()), 8192u);
    std::vector<u8> back(8192);
    EXPECT_EQ(cache.read(straddle, 0, 8192, back.data()), 8192u);
    EXPECT_EQ(back, data);
}

// A package after another: the RAM pool stays, every range and the file go,
// and the pages are back in the order of a fresh pool.
TEST_F(DownloadCacheTest, ClearKeepsTheRamPoolAndFreesEveryRangeAndTheFile) {
    // 8 MiB gives two blocks, or 2048 pages. A null directory stands for the working directory, as
    // the path check below shows.
    ASSERT_TRUE(cache.init(nullptr, 8 * kMiB, 20000));
    const std::string path = cache.filePath();
    EXPECT_EQ(path.front(), '/') << "absolute, whatever the working directory does later";
    EXPECT_EQ(path.rfind(tempDir(), 0), 0u) << path;
    CacheRange* a = cache.allocRange(5000, kCacheRam);
    // 2304 pages are needed and a has left 2046, so one block of 1024 is added.
    CacheRange* b = cache.allocRange(9 * kMiB, kCacheRam); // grows the pool by a block
    CacheRange* f = cache.allocRange(16384, kCacheFile);
    ASSERT_TRUE(DownloadCache::isRange(b));
    cache.freeRange(a);
    EXPECT_EQ(cache.ramBlockCount(), 3u);
    cache.clear();
    EXPECT_TRUE(cache.isReady());
    // b and f no longer point to live ranges after clear; holds may still be asked about them, but
    // their fields must not be read.
    EXPECT_FALSE(cache.holds(b));
    EXPECT_FALSE(cache.holds(f));
    const u32 blocks = 2;
    EXPECT_EQ(cache.ramBlockCount(), blocks) << "the block the pool grew by is gone";
    EXPECT_EQ(cache.freePageCount(kCacheRam), blocks * DownloadCache::kRamPagesPerBlock);
    EXPECT_EQ(cache.nextFreePage(kCacheRam), blocks * DownloadCache::kRamPagesPerBlock - 1);
    EXPECT_FALSE(test::TempDirTest::fileExists(path.c_str()));
    EXPECT_EQ(cache.freePageCount(kCacheFile), 0u);
    // File ranges stay unavailable after clear, even though the cache remains ready and RAM ranges
    // can still be allocated.
    EXPECT_EQ(cache.allocRange(16384, kCacheFile), DownloadCache::noRange());
    // Takes the whole pool. A first run of 4 MiB is possible only if pages 0 to 1023 come out in
    // ascending order, so this proves the free list was rebuilt.
    CacheRange* again = cache.allocRange(8 * kMiB, kCacheRam);
    u64 where = 0;
    u64 length = 0;
    ASSERT_TRUE(cache.locate(again, 0, &where, &length));
    EXPECT_EQ(length, static_cast<u64>(4 * kMiB)) << "one whole block in a run";
}

TEST_F(DownloadCacheTest, WritesAndReadsAreClippedAtTheEnd) {
    // Both kinds must clip alike. The file pass starts with no file pages and relies on allocRange
    // to grow the file.
    for (u32 kind : {u32(kCacheRam), u32(kCacheFile)}) {
        SCOPED_TRACE(kind == kCacheRam ? "ram" : "file");
        ASSERT_TRUE(cache.init(".", 32 * kMiB, 0));
        CacheRange* range = cache.allocRange(5000, kind);
        ASSERT_TRUE(DownloadCache::isRange(range));
        u8 ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        EXPECT_EQ(cache.write(range, 4990, 10, ten), 10u);
        // Only 5000 - 4995 = 5 bytes fit. They overwrite the second half of the previous write, so
        // the last ten bytes become 1 to 5 twice.
        EXPECT_EQ(cache.write(range, 4995, 10, ten), 5u);
        EXPECT_EQ(cache.write(range, 5000, 10, ten), 0u);
        EXPECT_EQ(cache.write(range, 0, -1, ten), 0u);
        u8 back[10] = {};
        EXPECT_EQ(cache.read(range, 4990, 10, back), 10u);
        EXPECT_EQ(0, std::memcmp(back, ten, 5));
        EXPECT_EQ(0, std::memcmp(back + 5, ten, 5));

        // Bytes across pages come back as written.
        std::vector<u8> data = test::randomBytes(5000, 3);
        EXPECT_EQ(cache.write(range, 0, 5000, data.data()), 5000u);
        std::vector<u8> out(6000, 0);
        EXPECT_EQ(cache.read(range, 0, 6000, out.data()), 5000u);
        EXPECT_EQ(0, std::memcmp(out.data(), data.data(), 5000));
        // The next pass calls init again, which is refused while the cache is ready, so reset has
        // to come first.
        cache.reset();
        EXPECT_FALSE(test::TempDirTest::fileExists(cache.filePath()));
    }
}

TEST_F(DownloadCacheTest, FreedPagesAreReusedFirst) {
    ASSERT_TRUE(cache.init(".", 32 * kMiB, 0));
    cache.allocRange(100, kCacheRam);
    CacheRange* range = cache.allocRange(3 * 4096, kCacheRam);
    // Copied before the free, because the range and its page list must not be used afterwards.
    std::vector<u64> pages(range->pages.begin(), range->pages.end());
    cache.freeRange(range);
    // Pages 8188, 8189 and 8190 go back in that order, leaving 8190 on top, and the same request
    // then receives the same list.
    EXPECT_EQ(cache.nextFreePage(kCacheRam), pages.back());
    CacheRange* again = cache.allocRange(3 * 4096, kCacheRam);
    EXPECT_EQ(std::vector<u64>(again->pages.begin(), again->pages.end()), pages);
}

TEST_F(DownloadCacheTest, FreeingIgnoresWhatTheCacheDoesNotHold) {
    ASSERT_TRUE(cache.init(".", 32 * kMiB, 0));
    CacheRange* range = cache.allocRange(100, kCacheRam);
    u32 free = cache.freePageCount(kCacheRam);
    cache.freeRange(DownloadCache::noRange());
    cache.freeRange(nullptr);
    // A range built outside the cache. If its page 5 were accepted, that page would be on the free
    // list twice and could be handed to two ranges.
    CacheRange stranger;
    stranger.pages.pushBack(5);
    cache.freeRange(&stranger);
    EXPECT_EQ(cache.freePageCount(kCacheRam), free);
    cache.freeRange(range);
    EXPECT_EQ(cache.freePageCount(kCacheRam), free + 1);
    cache.freeRange(range); // twice: the second is not held any more
    EXPECT_EQ(cache.freePageCount(kCacheRam), free + 1);
    u8 byte = 0;
    EXPECT_EQ(cache.write(&stranger, 0, 1, &byte), 0u);
    EXPECT_EQ(cache.read(DownloadCache::noRange(), 0, 1, &byte), 0u);
}

TEST_F(DownloadCacheTest, LargeRequestsGrowThePool) {
    ASSERT_TRUE(cache.init(".", 32 * kMiB, 0));
    // 33 MiB needs 8448 pages and the pool has 8192, so one block is added and 9216 - 8448 = 768
    // pages stay free.
    CacheRange* big = cache.allocRange(33 * kMiB, kCacheRam);
    ASSERT_TRUE(DownloadCache::isRange(big));
    EXPECT_EQ(big->pages.count(), 33u * 256u);
    EXPECT_EQ(cache.ramBlockCount(), 9u);
    EXPECT_EQ(cache.freePageCount(kCacheRam), 9u * 1024u - 33u * 256u);
    std::vector<u8> data = test::randomBytes(64 * 1024, 4);
    EXPECT_EQ(cache.write(big, 33 * kMiB - 1000, 64 * 1024, data.data()), 1000u);
    std::vector<u8> out(1000);
    EXPECT_EQ(cache.read(big, 33 * kMiB - 1000, 1000, out.data()), 1000u);
    EXPECT_EQ(0, std::memcmp(out.data(), data.data(), 1000));
}

TEST_F(DownloadCacheTest, FilePagesGrowTheFileOneMebibyteAtATime) {
    // 20000 bytes would need two pages, but the file is sized in whole mebibytes, giving 64.
    ASSERT_TRUE(cache.init(".", 0, 20000));
    EXPECT_EQ(cache.freePageCount(kCacheFile), 64u);
    EXPECT_EQ(cache.fileBytes(), 1048576u);
    CacheRange* one = cache.allocRange(16384, kCacheFile);
    EXPECT_EQ(one->pages[0], 63u);
    u64 where = 0;
    u64 length = 0;
    ASSERT_TRUE(cache.locate(one, 100, &where, &length));
    // For a file range the location is an offset in the file: 63 * 16384 + 100 = 1032292.
    EXPECT_EQ(where, 63u * 16384u + 100u);
    EXPECT_EQ(length, 16284u);
    // 128 pages are needed and 63 are free. One more mebibyte would give 127, still one short, so
    // the file grows by two.
    CacheRange* big = cache.allocRange(2 * kMiB, kCacheFile);
    ASSERT_TRUE(DownloadCache::isRange(big));
    EXPECT_EQ(cache.fileBytes(), 3u * 1048576u);
    std::vector<u8> data = test::randomBytes(2 * kMiB, 5);
    EXPECT_EQ(cache.write(big, 0, 2 * kMiB, data.data()), static_cast<u64>(2 * kMiB));
    std::vector<u8> out(2 * kMiB);
    EXPECT_EQ(cache.read(big, 0, 2 * kMiB, out.data()), static_cast<u64>(2 * kMiB));
    EXPECT_EQ(out, data);
}

TEST_F(DownloadCacheTest, StreamReadsWholeItemsOverARange) {
    ASSERT_TRUE(cache.init(".", 32 * kMiB, 0));
    CacheRange* range = cache.allocRange(10, kCacheRam);
    CacheStream writer(&cache, range);
    u32 values[3] = {1, 2, 3};
    EXPECT_EQ(writer.write(values, 4, 3), 2u); // 8 of 12 bytes fit
    // The range is filled to its end, including 2 bytes of the third item, but only whole items
    // are counted.
    EXPECT_EQ(writer.position(), 10u);
    CacheStream reader(&cache, range);
    u32 back[3] = {};
    EXPECT_EQ(reader.read(back, 4, 3), 2u);
    EXPECT_EQ(back[0], 1u);
    EXPECT_EQ(back[1], 2u);
    // Reading at the end gives 0 items and is not an error.
    EXPECT_EQ(reader.read(back, 4, 1), 0u);
    EXPECT_FALSE(reader.hasError());
}

} // namespace
} // namespace kelvo
