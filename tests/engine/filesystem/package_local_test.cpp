/*
 * Runs a package file system over packages built in memory, written to disk and opened locally,
 * and compares each read with the bytes that went in. Entries may be stored, deflated or
 * LZ4-compressed, and callers must not be able to tell the difference. Damage is made by patching
 * header words, record fields or data bytes before the package is written, so each refusal has one
 * known cause. Free cache pages, inflate indexes and handle counts are compared before and after,
 * because a failed or finished open must give back what it took.
 */
#include "engine/filesystem/package_filesystem.h"

#include "engine/core/hash.h"
#include "engine/filesystem/inflate_index.h"
#include "engine/filesystem/stream.h"
#include "support/log_capture.h"
#include "support/package_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <unistd.h>

namespace kelvo {
namespace {

using test::BuiltPackage;
using test::FixtureFile;

class PackageLocalTest : public test::DefaultFileSystemsTest {
protected:
    void SetUp() override {
        DefaultFileSystemsTest::SetUp();
        package = BuiltPackage();
        package = test::buildPackage(test::standardFiles());
        // An empty byte array means the package could not be built, and without one no test here
        // has anything to open.
        ASSERT_FALSE(package.bytes.empty());
    }
    void TearDown() override {
        // Closed while the default file systems made by the base class are still there.
        fs.close();
        DefaultFileSystemsTest::TearDown();
    }

    // Writes the package and opens it.
    bool openPackage(const BuiltPackage& built) {
        EXPECT_TRUE(built.writeTo("story.kqp"));
        // Tests call this several times on the same object, so the former package is closed before
        // begin and openLocal start the next one.
        fs.close();
        fs.begin();
        return fs.openLocal("story.kqp");
    }

    // The index is used unchecked, so the path has to be one of the fixture's own files.
    const FixtureFile& file(const std::string& path) { return package.files[package.indexOf(path)]; }

    BuiltPackage package;
    PackageFileSystem fs;
};

// LZ4 copies larger than a cache block decompress straight into the cache in
// runs that end at every block; linked blocks reach back across the seams.
// The next package finds the cache's pool as the last one left it.
TEST_F(PackageLocalTest, LargeLz4EntriesReadByteExactAcrossCacheBlocksAndPackages) {
    // The odd tails of 123 and 7 bytes keep the sizes off any round block boundary, so the last
    // run is a partial one.
    FixtureFile linked{"story/data/big_linked.lz4", test::wordBytes(9 * 1024 * 1024 + 123, 11), tools::kStorageLz4};
    FixtureFile wide{"story/data/big_blocks.lz4", test::wordBytes(5 * 1024 * 1024 + 7, 12), tools::kStorageLz4};
    wide.lz4.blockSize = 7;
    wide.lz4.contentChecksum = true;
    const BuiltPackage big = test::buildPackage({linked, wide});
    ASSERT_FALSE(big.bytes.empty());
    // Both rounds use the same object, so the second starts with the cache in the state the first
    // one left behind.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first package" : "the same again, on the kept cache");
        ASSERT_TRUE(openPackage(big));
        for (const FixtureFile* f : {&linked, &wide}) {
            SCOPED_TRACE(f->path);
            std::vector<u8> out;
            ASSERT_TRUE(test::readWholeEntry(fs, f->path.c_str(), &out, 1u << 20));
            EXPECT_TRUE(out == f->data);
        }
    }
}

TEST_F(PackageLocalTest, EveryStorageKindReadsByteExact) {
    ASSERT_TRUE(openPackage(package));
    EXPECT_TRUE(fs.isLocal());
    EXPECT_EQ(fs.state(), PackageFileSystem::kReady);
    for (const FixtureFile& f : package.files) {
        if (f.path == "f3498b.bin") {
            continue; // shadowed by its twin, below
        }
        SCOPED_TRACE(f.path);
        EXPECT_EQ(fs.pathType(f.path.c_str()), 1u);
        EXPECT_EQ(fs.fileSize(f.path.c_str()), f.data.size());
        // One size is a power of two and the other is not, so reads both line up with block
        // boundaries and straddle them.
        for (u32 piece : {65536u, 777u}) {
            if (piece < 1000 && f.data.size() > 500000) {
                continue; // every small piece of a deflated entry inflates from its point
            }
            std::vector<u8> out;
            ASSERT_TRUE(test::readWholeEntry(fs, f.path.c_str(), &out, piece));
            EXPECT_TRUE(out == f.data) << "piece " << piece;
        }
        // The shared whole-file helper works through open, seek, tell and read.
        Buffer buffer;
        // The whole-file helper reports false for an empty entry even though the entry exists and
        // opens, hence the condition.
        EXPECT_EQ(fs.readBinary(&buffer, f.path.c_str()), !f.data.empty());
    }
    EXPECT_EQ(fs.pathType("story/missing.lua"), 0u);
    EXPECT_EQ(fs.fileSize("story/missing.lua"), 0u);
    EXPECT_EQ(fs.open("story/missing.lua", "rb"), 0u);
    // Also proves that the helpers above closed what they opened.
    EXPECT_EQ(fs.openHandleCount(), 0u);
}

TEST_F(PackageLocalTest, EqualHashesAreOneEntryTheLaterRecord) {
    // The collision is checked first, because without it the rest would pass or fail for the wrong
    // reason.
    ASSERT_EQ(fnv1aHash("f3498b.bin"), 0x28bc3620u);
    ASSERT_EQ(fnv1aHash("f778b8.bin"), 0x28bc3620u);
    ASSERT_TRUE(openPackage(package));
    const FixtureFile& later = file("f778b8.bin");
    // Both names lead to the later record's bytes and size; the earlier record can no longer be
    // reached by any name.
    for (const char* path : {"f3498b.bin", "f778b8.bin"}) {
        std::vector<u8> out;
        ASSERT_TRUE(test::readWholeEntry(fs, path, &out));
        EXPECT_TRUE(out == later.data) << path;
        EXPECT_EQ(fs.fileSize(path), later.data.size());
    }
}

TEST_F(PackageLocalTest, HandlesCountFrom257WithTheirOwnPositions) {
    ASSERT_TRUE(openPackage(package));
    const FixtureFile& lz4 = file("story/data/linked.lz4");
    u32 freeBefore = fs.cache().freePageCount(kCacheRam);
    u64 a = fs.open(lz4.path.c_str(), "rb");
    u64 b = fs.open(lz4.path.c_str(), "rb");
    // Numbering starts at 257 after a package is opened, and a second open of the same path gets a
    // number and a position of its own.
    EXPECT_EQ(a, 257u);
    EXPECT_EQ(b, 258u);
    // One decompressed copy for both.
    u32 copyPages = static_cast<u32>((lz4.data.size() + 4095) / 4096);
    EXPECT_EQ(fs.cache().freePageCount(kCacheRam), freeBefore - copyPages);

    u8 buf[100];
    ASSERT_EQ(fs.read(buf, 1, 100, a), 100);
    ASSERT_EQ(fs.read(buf, 1, 100, a), 100);
    EXPECT_EQ(fs.tell(a), 200u);
    EXPECT_EQ(fs.tell(b), 0u);
    ASSERT_EQ(fs.read(buf, 1, 50, b), 50);
    EXPECT_EQ(0, std::memcmp(buf, lz4.data.data(), 50));

    EXPECT_TRUE(fs.close(a));
    // Closing the first handle must not free the copy, since the second still reads from it; the
    // pages return with the last close.
    EXPECT_EQ(fs.cache().freePageCount(kCacheRam), freeBefore - copyPages);
    ASSERT_EQ(fs.read(buf, 1, 10, b), 10);
    EXPECT_EQ(0, std::memcmp(buf, lz4.data.data() + 50, 10));
    EXPECT_TRUE(fs.close(b));
    EXPECT_EQ(fs.cache().freePageCount(kCacheRam), freeBefore);
    EXPECT_FALSE(fs.close(b));
    EXPECT_EQ(fs.read(buf, 1, 10, b), 0);
    EXPECT_EQ(fs.tell(b), 0xFFFFFFFFu);
    EXPECT_FALSE(fs.seek(b, 0, 0));
    // A closed handle is not at the end, unlike in the nested file system, where an unknown handle
    // answers true. A loop that waits for eof alone would not stop here.
    EXPECT_FALSE(fs.eof(b));
}

TEST_F(PackageLocalTest, InflateIndexLivesFromFirstOpenToLastClose) {
    ASSERT_TRUE(openPackage(package));
    const char* path = "story/data/large.z";
    u32 hash = fnv1aHash(path);
    // Entries are looked up by the hash of their path. The index stays null until an open needs
    // it, so entries nobody reads cost nothing.
    EXPECT_EQ(fs.findEntry(hash)->index, nullptr);
    u64 a = fs.open(path, "rb");
    const InflateIndex* index = fs.findEntry(hash)->index;
    ASSERT_NE(index, nullptr);
    // Several points are needed for a seek to resume close to its target instead of inflating from
    // the start.
    EXPECT_GE(index->count, 3u);
    u64 b = fs.open(path, "rb");
    // The same pointer means that the second open shares the index rather than building another.
    EXPECT_EQ(fs.findEntry(hash)->index, index);
    fs.close(a);
    EXPECT_EQ(fs.findEntry(hash)->index, index);
    fs.close(b);
    EXPECT_EQ(fs.findEntry(hash)->index, nullptr);
}

TEST_F(PackageLocalTest, SeekingPastTheEndAndPartialItems) {
    ASSERT_TRUE(openPackage(package));
    // One entry of each storage kind, since positions and item counts must not depend on how the
    // bytes are kept.
    for (const char* path : {"story/data/stored.bin", "story/data/large.z", "story/data/linked.lz4"}) {
        SCOPED_TRACE(path);
        const FixtureFile& f = file(path);
        u32 size = static_cast<u32>(f.data.size());
        u64 h = fs.open(path, "rb");
        ASSERT_NE(h, 0u);
        u8 buf[16];
        // Seeking past the end is allowed and keeps the exact position, where the network file
        // system would clamp it. Reading there gives nothing and eof stays false, although it is
        // true at exactly the end.
        EXPECT_TRUE(fs.seek(h, static_cast<i32>(size) + 10, 0));
        EXPECT_EQ(fs.tell(h), size + 10);
        EXPECT_EQ(fs.read(buf, 1, 16, h), 0);
        EXPECT_FALSE(fs.eof(h));

        // Three items of four bytes, two bytes before the end: no whole item.
        EXPECT_TRUE(fs.seek(h, -2, 2));
        // Only 2 bytes remain and an item needs 4, so nothing is delivered and the position stays
        // put; the next read can still fetch those 2 bytes one by one.
        EXPECT_EQ(fs.read(buf, 4, 3, h), 0);
        EXPECT_EQ(fs.tell(h), size - 2);
        EXPECT_EQ(fs.read(buf, 1, 16, h), 2);
        EXPECT_TRUE(fs.eof(h));

        // Whole items only, the position moved by them alone.
        EXPECT_TRUE(fs.seek(h, -10, 2));
        // Ten bytes remain, which is two whole items of 4. The position moves by 8 and stops 2
        // bytes before the end.
        EXPECT_EQ(fs.read(buf, 4, 3, h), 2);
        EXPECT_EQ(fs.tell(h), size - 2);
        EXPECT_EQ(0, std::memcmp(buf, f.data.data() + size - 10, 8));

        EXPECT_TRUE(fs.seek(h, 5, 0));
        EXPECT_TRUE(fs.seek(h, 5, 1));
        // The call still returns true, so a caller can't learn from the result that nothing moved.
        EXPECT_TRUE(fs.seek(h, 5, 9)); // unknown whence leaves it
        EXPECT_EQ(fs.tell(h), 10u);
        fs.close(h);
    }
}

TEST_F(PackageLocalTest, RandomOffsetReadsOfADeflatedEntry) {
    ASSERT_TRUE(openPackage(package));
    const FixtureFile& f = file("story/data/large.z");
    u64 h = fs.open(f.path.c_str(), "rb");
    ASSERT_NE(h, 0u);
    // The fixed seed gives the same offsets on every run, so a failure can be repeated.
    std::mt19937 rng(11);
    std::vector<u8> out;
    for (int i = 0; i < 60; ++i) {
        // Kept below the size, so at least one byte is always due.
        u32 offset = rng() % static_cast<u32>(f.data.size());
        u32 length = 1 + rng() % 150000;
        out.assign(length, 0);
        ASSERT_TRUE(fs.seek(h, static_cast<i32>(offset), 0));
        i32 got = fs.read(out.data(), 1, length, h);
        // Reads that would pass the end are cut there: at 100 bytes before the end, a length of
        // 150000 gives 100.
        u32 expect = std::min<u32>(length, static_cast<u32>(f.data.size()) - offset);
        ASSERT_EQ(got, static_cast<i32>(expect));
        ASSERT_EQ(0, std::memcmp(out.data(), f.data.data() + offset, expect)) << "offset " << offset;
        EXPECT_EQ(fs.tell(h), offset + expect);
    }
    fs.close(h);
}

TEST_F(PackageLocalTest, RefusedPackagesLogOneError) {
    struct Case {
        const char* name;
        std::function<void(BuiltPackage&)> patch;
    };
    // The first argument of patchHeader picks a header word: 1 is the version, 2 the end of the
    // table, 3 the entry count. The header takes 16 bytes and each record 20, so 16 + 20 * 3
    // leaves room for only three records. The huge count matters because 0x10000000 * 20 is
    // 0x140000000, which wraps to 0x40000000 in 32 bits.
    const Case cases[] = {
        {"version 2", [](BuiltPackage& p) { p.patchHeader(1, 2); }},
        {"bad magic", [](BuiltPackage& p) { p.bytes[3] = '!'; }},
        {"short header", [](BuiltPackage& p) { p.bytes.resize(12); }},
        {"tableEnd below 16", [](BuiltPackage& p) { p.patchHeader(2, 8); }},
        {"table does not fit before tableEnd", [](BuiltPackage& p) { p.patchHeader(2, 16 + 20 * 3); }},
        {"entry count far too large", [](BuiltPackage& p) { p.patchHeader(3, 0x10000000); }},
        {"tableEnd past the file",
         [](BuiltPackage& p) {
             // One byte past the file is the smallest excess, so the comparison has to be exact.
             p.patchHeader(2, static_cast<u32>(p.bytes.size()) + 1);
         }},
        {"file cut inside the table", [](BuiltPackage& p) { p.bytes.resize(16 + 20 * 2 + 7); }},
        {"storage 3", [](BuiltPackage& p) { p.patchRecord(4, 1, 3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuiltPackage broken = package;
        c.patch(broken);
        // A fresh capture for each case, so the count of one covers this open alone.
        test::LogCapture log;
        EXPECT_FALSE(openPackage(broken));
        EXPECT_EQ(log.countContaining("story.kqp"), 1u);
        // A refused package must leave no entries behind, not even those read before the fault was
        // found.
        EXPECT_EQ(fs.pathType("story/scripts/app.lua"), 0u);
        EXPECT_EQ(fs.entryCount(), 0u);
        EXPECT_NE(fs.state(), PackageFileSystem::kReady);
    }
    // A missing file, and an open again after a close.
    test::LogCapture log;
    fs.close();
    fs.begin();
    EXPECT_FALSE(fs.openLocal("absent.kqp"));
    EXPECT_EQ(log.countContaining("absent.kqp"), 1u);
    // The same object opens a good package after all the refusals, so no failure leaves it stuck.
    EXPECT_TRUE(openPackage(package));
}

// Only this entry's bytes are compared; storage 7 falls back to plain bytes, while storage 3 gets
// the whole package refused.
TEST_F(PackageLocalTest, StorageSevenReadsAsStored) {
    ASSERT_TRUE(openPackage(package));
    std::vector<u8> out;
    ASSERT_TRUE(test::readWholeEntry(fs, "story/odd.bin", &out));
    EXPECT_TRUE(out == file("story/odd.bin").data);
}

TEST_F(PackageLocalTest, EntriesPastTheFileCannotBeOpened) {
    BuiltPackage broken = package;
    int stored = broken.indexOf("story/data/stored.bin");
    int lz4 = broken.indexOf("story/data/linked.lz4");
    int deflate = broken.indexOf("story/data/small.gz");
    // The stored size alone equals the whole file, so any offset above 0 pushes the end of the
    // entry past it.
    broken.patchRecord(stored, 4, static_cast<u32>(broken.bytes.size())); // storedSize
    broken.patchRecord(lz4, 2, static_cast<u32>(broken.bytes.size()) - 10); // offset
    // With a stored size of 20 the 32-bit sum would be 4 and look as if it lay inside the file, so
    // the check has to be made in a wider type.
    broken.patchRecord(deflate, 2, 0xFFFFFFF0u); // offset + storedSize wraps in 32 bits
    test::LogCapture log;
    // The package itself still opens, because the extent of an entry is checked only when that
    // entry is opened.
    ASSERT_TRUE(openPackage(broken));
    for (int i : {stored, lz4, deflate}) {
        EXPECT_EQ(fs.open(broken.files[i].path.c_str(), "rb"), 0u) << broken.files[i].path;
    }
    EXPECT_EQ(log.countContaining("run past the end"), 3u);
    std::vector<u8> out;
    ASSERT_TRUE(test::readWholeEntry(fs, "story/scripts/app.lua", &out));
    EXPECT_TRUE(out == file("story/scripts/app.lua").data);
}

TEST_F(PackageLocalTest, StoredEntriesReadOnlyTheirStoredBytes) {
    BuiltPackage patched = package;
    int i = patched.indexOf("story/data/stored.bin");
    patched.patchRecord(i, 3, 100000); // size
    patched.patchRecord(i, 4, 10);     // storedSize
    ASSERT_TRUE(openPackage(patched));
    u64 h = fs.open("story/data/stored.bin", "rb");
    u8 buf[64];
    // The filler shows which bytes a read has really written.
    std::memset(buf, 0xEE, sizeof(buf));
    // The record promises 100000 bytes but stores 10, and the stored size is the limit: 10 / 4
    // gives two whole items.
    EXPECT_EQ(fs.read(buf, 4, 16, h), 2); // 8 of the 10 stored bytes
    EXPECT_EQ(fs.tell(h), 8u);
    EXPECT_EQ(0, std::memcmp(buf, file("story/data/stored.bin").data.data(), 8));
    // The two bytes after the last whole item must not leak into the caller's buffer.
    EXPECT_EQ(buf[8], 0xEE);
    EXPECT_EQ(fs.read(buf, 4, 1, h), 0);
    EXPECT_EQ(fs.read(buf, 1, 64, h), 2);
    EXPECT_EQ(fs.read(buf, 1, 64, h), 0);
    fs.close(h);
}

TEST_F(PackageLocalTest, ShortFileReadsReportOnlyWhatArrived) {
    ASSERT_TRUE(openPackage(package));
    // An entry far from the start, beyond what the file's buffer held after the table.
    const FixtureFile& f = file("story/odd.bin");
    const test::BuiltPackage& p = package;
    // Taken from the record so that the cut can be placed inside this entry's data.
    u32 offset = p.records[p.indexOf(f.path)].offset;
    u64 h = fs.open(f.path.c_str(), "rb");
    ASSERT_NE(h, 0u);
    // The file loses its tail after the open: 1001 bytes of the entry remain.
    ASSERT_EQ(truncate("story.kqp", offset + 1001), 0);
    std::vector<u8> buf(4000, 0xEE);
    // The file system still believes in the full size, so it has to go by what the file delivers:
    // 1001 bytes make 250 items of 4.
    EXPECT_EQ(fs.read(buf.data(), 4, 1000, h), 250);
    EXPECT_EQ(fs.tell(h), 1000u);
    EXPECT_EQ(0, std::memcmp(buf.data(), f.data.data(), 1000));
    // One byte is left in the file, which is no whole item, so the position stays at 1000.
    EXPECT_EQ(fs.read(buf.data(), 4, 10, h), 0);
    EXPECT_EQ(fs.tell(h), 1000u);
    fs.close(h);
}

TEST_F(PackageLocalTest, BrokenLz4EntriesFailAndFreeTheirCopy) {
    struct Case {
        const char* name;
        const char* path;
        std::function<void(BuiltPackage&, int)> patch;
    };
    // In patchRecord, field 3 is the size after decompression and field 4 the stored size. A size
    // off by one in either direction must fail, so the content has to end exactly where the record
    // says.
    const Case cases[] = {
        {"truncated", "story/data/linked.lz4",
         [](BuiltPackage& p, int i) { p.patchRecord(i, 4, p.records[i].storedSize / 2); }},
        {"size larger than the content", "story/data/linked.lz4",
         [](BuiltPackage& p, int i) { p.patchRecord(i, 3, p.records[i].size + 1); }},
        {"size smaller than the content", "story/data/linked.lz4",
         [](BuiltPackage& p, int i) { p.patchRecord(i, 3, p.records[i].size - 1); }},
        {"corrupt with checksums", "story/data/independent.lz4",
         [](BuiltPackage& p, int i) { p.bytes[p.records[i].offset + p.records[i].storedSize / 2] ^= 0x40; }},
        {"not a frame", "story/data/linked.lz4", [](BuiltPackage& p, int i) { p.bytes[p.records[i].offset] ^= 0xFF; }},
        {"nothing stored", "story/data/bare.lz4", [](BuiltPackage& p, int i) { p.patchRecord(i, 4, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuiltPackage broken = package;
        c.patch(broken, broken.indexOf(c.path));
        ASSERT_TRUE(openPackage(broken));
        // Measured after opening the package, so that only the pages taken by the failed open are
        // compared.
        u32 freeBefore = fs.cache().freePageCount(kCacheRam);
        test::LogCapture log;
        EXPECT_EQ(fs.open(c.path, "rb"), 0u);
        EXPECT_EQ(log.countContaining(c.path), 1u);
        // The pages for the copy are claimed before the fault is known and have to be handed back.
        EXPECT_EQ(fs.cache().freePageCount(kCacheRam), freeBefore);
        EXPECT_EQ(fs.openHandleCount(), 0u);
        // A count left above 0 would make a later open take the entry for one that is already
        // decompressed.
        EXPECT_EQ(fs.findEntry(fnv1aHash(c.path))->openCount, 0u);
        // The rest stays usable.
        std::vector<u8> out;
        ASSERT_TRUE(test::readWholeEntry(fs, "story/data/stored.bin", &out));
        EXPECT_TRUE(out == file("story/data/stored.bin").data);
    }
}

TEST_F(PackageLocalTest, BrokenDeflatedEntriesCannotBeOpened) {
    BuiltPackage broken = package;
    int i = broken.indexOf("story/data/small.gz");
    // Drops the last 20 stored bytes, so the stream breaks off before its end.
    broken.patchRecord(i, 4, broken.records[i].storedSize - 20);
    int j = broken.indexOf("story/data/flushed.z");
    broken.bytes[broken.records[j].offset + 100] ^= 0x55;
    ASSERT_TRUE(openPackage(broken));
    for (const char* path : {"story/data/small.gz", "story/data/flushed.z"}) {
        SCOPED_TRACE(path);
        test::LogCapture log;
        // The damage is found at open and not at the first read, because that is when the index is
        // built from the deflated stream.
        EXPECT_EQ(fs.open(path, "rb"), 0u);
        EXPECT_EQ(log.countContaining(path), 1u);
        // A half-built index must not stay on the entry, or the next open would use it.
        EXPECT_EQ(fs.findEntry(fnv1aHash(path))->index, nullptr);
    }
    EXPECT_EQ(fs.openHandleCount(), 0u);
}

TEST_F(PackageLocalTest, EmptyEntriesOpenAndReadNothing) {
    ASSERT_TRUE(openPackage(package));
    u32 freeBefore = fs.cache().freePageCount(kCacheRam);
    for (const char* path : {"story/empty.txt", "story/empty.z", "story/empty.lz4"}) {
        SCOPED_TRACE(path);
        u64 h = fs.open(path, "rb");
        // An empty entry still gets a real handle, since 0 would mean that the open failed.
        ASSERT_NE(h, 0u);
        u8 buf[4];
        EXPECT_EQ(fs.read(buf, 1, 4, h), 0);
        EXPECT_TRUE(fs.eof(h));
        // Checked with the handle still open, so an empty entry takes no cache pages even while in
        // use.
        EXPECT_EQ(fs.cache().freePageCount(kCacheRam), freeBefore);
        fs.close(h);
    }
}

TEST_F(PackageLocalTest, WhatLiesBeyondTwoGibibytesFailsCleanly) {
    BuiltPackage patched = package;
    int far = patched.indexOf("story/data/stored.bin");
    // This offset is above 0x7FFFFFFF, the largest signed 32-bit value, yet inside the enlarged
    // file, so the bounds check alone would let it pass.
    patched.patchRecord(far, 2, 0x90000000u);
    ASSERT_TRUE(patched.writeTo("story.kqp"));
    // A sparse tail makes the file larger than 2 GiB.
    ASSERT_EQ(truncate("story.kqp", 0xA0000000ll), 0);
    fs.begin();
    ASSERT_TRUE(fs.openLocal("story.kqp"));
    test::LogCapture log;
    EXPECT_EQ(fs.open("story/data/stored.bin", "rb"), 0u);
    EXPECT_EQ(log.count(), 1u);
    std::vector<u8> out;
    // Entries at low offsets in the same large file must stay readable.
    ASSERT_TRUE(test::readWholeEntry(fs, "story/data/large.z", &out));
    EXPECT_TRUE(out == file("story/data/large.z").data);
}

TEST_F(PackageLocalTest, LocalOperationsAnswerAtOnce) {
    ASSERT_TRUE(openPackage(package));
    u32 hash = fnv1aHash("story/data/large.z");
    // The data is on disk already, so nothing has to be requested or waited for, and these calls
    // succeed without an earlier open.
    EXPECT_TRUE(fs.isEntryReady(hash));
    EXPECT_TRUE(fs.requestEntry(hash));
    EXPECT_TRUE(fs.waitForEntry(hash));
    EXPECT_TRUE(fs.waitIdle());
    int calls = 0;
    // The lambda captures nothing, so it converts to a plain function pointer; the counter travels
    // through the user pointer and has to outlive the registration.
    fs.setProgressCallback([](void* user) { ++*static_cast<int*>(user); }, &calls);
    fs.requestProgressCallback();
    // Exactly one call, made before the request returns; setting the callback does not trigger it.
    EXPECT_EQ(calls, 1);

    // Read-only: the fixed answers.
    EXPECT_FALSE(fs.writeText("story/new.txt", "x"));
    // Overwriting an existing entry is refused just like creating a new one.
    EXPECT_FALSE(fs.writeText("story/scripts/app.lua", "x"));
    EXPECT_EQ(fs.write("x", 1, 1, 257), 0);
    // An entry lives inside the package, so there is no path of its own to hand out.
    EXPECT_EQ(fs.localPath("story/scripts/app.lua"), nullptr);
    Array<String> list;
    EXPECT_EQ(fs.listFiles(&list, nullptr, nullptr, true), 0u);
    EXPECT_FALSE(fs.remove("story/scripts/app.lua"));
    EXPECT_EQ(fs.status(), 0);
    String text;
    ASSERT_TRUE(fs.readText(&text, "story/scripts/app.lua"));
    const std::vector<u8>& script = file("story/scripts/app.lua").data;
    EXPECT_EQ(std::string(text.text()), std::string(script.begin(), script.end()));

    fs.close();
    EXPECT_EQ(fs.state(), PackageFileSystem::kClosed);
    EXPECT_FALSE(fs.isActive());
    // Closing drops the entry table, so a path that was readable a moment ago is now unknown and
    // can't be opened.
    EXPECT_EQ(fs.pathType("story/scripts/app.lua"), 0u);
    EXPECT_EQ(fs.open("story/scripts/app.lua", "rb"), 0u);
}

TEST_F(PackageLocalTest, RegisteredAmongTheDefaults) {
    FileSystem* found = FileSystemRegistry::findByType(PackageFileSystem::typeRecord());
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(TypeRecord::isA(found->getType(), FileSystem::typeRecord()));
    // Adding the package file system must leave the local one as the default; the two are compared
    // by type.
    EXPECT_EQ(FileSystemRegistry::getDefault()->getType(), FileSystemRegistry::findLocalFileSystem()->getType());
}

} // namespace
} // namespace kelvo
