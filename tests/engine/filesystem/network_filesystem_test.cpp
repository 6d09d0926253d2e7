/*
 * Exercises a read-only file system that serves files from mounted zip archives and joins numbered
 * parts into one file. Names are first registered with a size and an archive id, then archives are
 * mounted under those ids, and only then can a file be opened and read, if need be across two
 * archives. Each fixture test runs twice, once on archives from the chunk writer and once on
 * archives from the zip command, so both must behave alike. Many checks concern what happens to
 * open handles and registered names when archives are replaced or unmounted.
 */
#include "engine/filesystem/network_filesystem.h"

#include "engine/filesystem/local_filesystem.h"
#include "engine/filesystem/stream.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/zip_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using test::LogCapture;
using test::runCommand;
using test::TempDirTest;

// The file "a" of 15 bytes cut into a.1 (10 bytes) in archive 1 and a.2
// (5 bytes) in archive 2, beside b.txt in archive 2; the archives are made
// either by the chunk writer or, from parts cut here, by zip.
class NetworkFileSystemTest : public TempDirTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        FileSystemRegistry::destroyAll();
        // Only the local file system goes into the registry; the network one under test stays
        // outside it and belongs to m_fs.
        ASSERT_TRUE(FileSystemRegistry::registerFileSystem(new LocalFileSystem()));
        m_fs = std::make_unique<NetworkFileSystem>();
        m_a = test::randomBytes(15, 11);
        m_b = "bbbb";
        ASSERT_TRUE(makeArchives(GetParam()));
    }

    void TearDown() override {
        // Goes first, while the local file system is still registered, because destruction also
        // unmounts the archives and deletes those mounted with that flag.
        m_fs.reset();
        FileSystemRegistry::destroyAll();
        TempDirTest::TearDown();
    }

    // Either way the outcome is one.zip, two.zip and the matching m_lines, so the tests need not
    // know which route was taken.
    bool makeArchives(bool byWriter) {
        if (byWriter) {
            std::vector<test::ChunkLine> lines;
            // With a limit of 10 the 15 bytes of "a" give parts of 10 and 5, and the 4 bytes of
            // b.txt still fit beside the second part, since 5 + 4 = 9. That makes three entries in
            // two archives.
            if (!test::writeFileMakingDirs("story/a", m_a) || !test::writeFileMakingDirs("story/b.txt", m_b) ||
                !test::runChunkWriter("story", "chunks", 10, false, &lines)) {
                return false;
            }
            // The writer numbers from 0; these tests use ids 1 and 2.
            EXPECT_EQ(lines.size(), 3u);
            for (const test::ChunkLine& line : lines) {
                // The shift by one goes with the copies below: the writer's archive 0 becomes
                // one.zip with id 1, and archive 1 becomes two.zip with id 2.
                m_lines.push_back({line.name, line.size, line.archiveId + 1});
            }
            return runCommand("cp chunks/archive_000.zip one.zip && cp chunks/archive_001.zip two.zip");
        }
        // The sizes are written by hand and have to match the cut at byte 10 below.
        m_lines = {{"a.1", 10, 1}, {"a.2", 5, 2}, {"b.txt", 4, 2}};
        return writeFile("a.1", m_a.substr(0, 10)) && writeFile("a.2", m_a.substr(10)) && writeFile("b.txt", m_b) &&
               runCommand("zip -q one.zip a.1 && zip -q two.zip a.2 b.txt");
    }

    // Only names, sizes and ids are recorded here; no archive is touched, which is why the tests
    // mount separately.
    void registerAll() {
        for (const test::ChunkLine& line : m_lines) {
            m_fs->addFile(line.name.c_str(), line.size, line.archiveId);
        }
    }

    // A failed read comes back as an empty string, the same as a read at the end; tests that care
    // about the difference call read directly.
    std::string readUpTo(u64 handle, u32 n) {
        std::string out(n, '\0');
        i32 got = m_fs->read(out.data(), 1, n, handle);
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return out;
    }

    LogCapture m_log;
    std::unique_ptr<NetworkFileSystem> m_fs;
    std::vector<test::ChunkLine> m_lines;
    std::string m_a;
    std::string m_b;
};

INSTANTIATE_TEST_SUITE_P(Archives, NetworkFileSystemTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Writer" : "Zip"; });

TEST_P(NetworkFileSystemTest, RegisteredFilesAnswerBeforeTheirArchivesAreMounted) {
    registerAll();
    EXPECT_EQ(m_fs->pathType("a"), 1u);
    EXPECT_EQ(m_fs->fileSize("a"), 15u);
    EXPECT_EQ(m_fs->fileSize("a.1"), 10u);
    EXPECT_EQ(m_fs->fileSize("a.2"), 5u);
    m_fs->addFile("a.2", 5, 2); // a part registered twice counts once
    EXPECT_EQ(m_fs->fileSize("a"), 15u);
    EXPECT_EQ(m_fs->pathType("missing"), 0u);
    // A missing file gives 0 just as an empty one would, so pathType is the call that tells them
    // apart.
    EXPECT_EQ(m_fs->fileSize("missing"), 0u);

    // Sized and listed as present, but not readable yet.
    EXPECT_EQ(m_fs->open("a", "rb"), 0u);
    EXPECT_EQ(m_fs->open("b.txt", "rb"), 0u);
    String text;
    EXPECT_FALSE(m_fs->readText(&text, "b.txt"));
    EXPECT_FALSE(m_fs->isMounted("a"));
    EXPECT_FALSE(m_fs->isMounted("b.txt"));
    EXPECT_FALSE(m_fs->isMounted("missing"));
}

TEST_P(NetworkFileSystemTest, PartNamesAndWhatIsNotAPart) {
    struct Case {
        const char* registered;
        const char* plain; // the joined file it forms, or null
    };
    // A name counts as a part when its extension starts with a number from 1 up to the largest
    // 32-bit value. The plain name is what stands before that last dot, so "video.bin.1" belongs
    // to "video.bin".
    const Case cases[] = {
        {"video.bin.1", "video.bin"},
        {"model.dat", nullptr},
        {"clip.0", nullptr},
        {"noext", nullptr},
        {"end.", nullptr},
        {"huge.4294967296", nullptr}, // does not fit 32 bits
        {"max.4294967295", "max"},
        {"lead.3x", "lead"},          // leading digits only
    };
    for (const Case& c : cases) {
        // Everything goes into the same file system, so the plain names must differ, or the sizes
        // of two cases would add up.
        m_fs->addFile(c.registered, 7, 1);
        EXPECT_EQ(m_fs->fileSize(c.registered), 7u) << c.registered; // every part is a file too
        if (c.plain != nullptr) {
            EXPECT_EQ(m_fs->pathType(c.plain), 1u) << c.registered;
            // One part forms the joined file whatever its number is: "max.4294967295" alone gives
            // "max" a size of 7, with no lower part required.
            EXPECT_EQ(m_fs->fileSize(c.plain), 7u) << c.registered;
        }
    }
    EXPECT_EQ(m_fs->pathType("model"), 0u);
    EXPECT_EQ(m_fs->pathType("clip"), 0u);
    EXPECT_EQ(m_fs->pathType("huge"), 0u);
    EXPECT_EQ(m_fs->pathType("end"), 0u);

    // Removing parts shrinks the joined file, and the last one takes it away.
    registerAll();
    // The joined size follows the parts that remain: 15 - 5 = 10, and with a.1 gone too the name
    // itself disappears.
    m_fs->removeFile("a.2");
    EXPECT_EQ(m_fs->fileSize("a"), 10u);
    EXPECT_EQ(m_fs->pathType("a.2"), 0u);
    m_fs->removeFile("a.1");
    EXPECT_EQ(m_fs->pathType("a"), 0u);
    // Removing a name that is already gone must do nothing.
    m_fs->removeFile("a.1");
}

TEST_P(NetworkFileSystemTest, ASplitFileReadsAcrossArchivesAsTheyMount) {
    registerAll();
    ASSERT_TRUE(m_fs->mount("one.zip", 1, false));
    EXPECT_TRUE(m_fs->isMounted("a.1"));
    // The loader waits on this: the joined file is not there until every part is.
    EXPECT_FALSE(m_fs->isMounted("a"));

    // Opening succeeds with only the first part mounted. The read then gives 10 of the 15 bytes
    // and stops at the joint, with the position left at 10 so that it can go on later.
    u64 h = m_fs->open("a", "rb");
    ASSERT_NE(h, 0u);
    EXPECT_EQ(readUpTo(h, 15), m_a.substr(0, 10));
    EXPECT_EQ(readUpTo(h, 1), "");
    EXPECT_EQ(m_fs->tell(h), 10u);

    ASSERT_TRUE(m_fs->mount("two.zip", 2, false));
    EXPECT_TRUE(m_fs->isMounted("a"));
    // This handle was opened before archive 2 was mounted and still finds a.2 now, so parts are
    // not fixed at open. The seek names the position it already had.
    EXPECT_TRUE(m_fs->seek(h, 10, 0));
    EXPECT_EQ(readUpTo(h, 15), m_a.substr(10));
    u64 again = m_fs->open("a", "rb");
    ASSERT_NE(again, 0u);
    EXPECT_EQ(readUpTo(again, 100), m_a);

    EXPECT_TRUE(m_fs->seek(h, 12, 0));
    EXPECT_EQ(readUpTo(h, 3), m_a.substr(12, 3)); // bytes 2 to 4 of a.2
    EXPECT_TRUE(m_fs->seek(h, 3, 0));
    // 3 + 4 puts the position at 7, so the four bytes read next are 7 to 9 from a.1 and byte 10
    // from a.2.
    EXPECT_TRUE(m_fs->seek(h, 4, 1));
    EXPECT_EQ(readUpTo(h, 4), m_a.substr(7, 4)); // across the joint
    EXPECT_TRUE(m_fs->seek(h, 0, 2));
    EXPECT_EQ(m_fs->tell(h), 15u);
    EXPECT_EQ(readUpTo(h, 1), "");
    EXPECT_FALSE(m_fs->eof(h)); // the end shows as a short read only
    EXPECT_TRUE(m_fs->seek(h, 100, 0)); // clamped to the end
    EXPECT_EQ(m_fs->tell(h), 15u);
    // A negative offset is refused for both of these origins, even where the target would be
    // valid: the position is 15, and one back from there would be 14.
    EXPECT_FALSE(m_fs->seek(h, -1, 0));
    EXPECT_FALSE(m_fs->seek(h, -1, 1));
    EXPECT_FALSE(m_fs->seek(h, 0, 3));

    // Items: whole ones only.
    EXPECT_TRUE(m_fs->seek(h, 0, 0));
    char items[16];
    EXPECT_EQ(m_fs->read(items, 4, 4, h), 3); // 15 bytes: three whole items
    // An item size of 0 must not lead to a division by zero, and a null buffer must not be written
    // to; both read as 0 items.
    EXPECT_EQ(m_fs->read(items, 0, 4, h), 0);
    EXPECT_EQ(m_fs->read(nullptr, 1, 4, h), 0);

    EXPECT_TRUE(m_fs->close(h));
    EXPECT_FALSE(m_fs->close(h));
    // A handle that is gone reads 0 items here, not -1 as from the nested file system, so only
    // tell, seek and close reveal that it is dead.
    EXPECT_EQ(m_fs->read(items, 1, 1, h), 0);
    EXPECT_EQ(m_fs->tell(h), 0xFFFFFFFFu);
    EXPECT_FALSE(m_fs->seek(h, 0, 0));
    EXPECT_TRUE(m_fs->close(again));
    EXPECT_EQ(m_fs->openCount(), 0u);
}

TEST_P(NetworkFileSystemTest, TwoOpensOfOneFileReadIndependently) {
    registerAll();
    ASSERT_TRUE(m_fs->mount("one.zip", 1, false));
    ASSERT_TRUE(m_fs->mount("two.zip", 2, false));
    // Runs over a joined file and a plain one, since both must keep a position per handle.
    for (const char* name : {"a", "b.txt"}) {
        SCOPED_TRACE(name);
        const std::string& data = std::string(name) == "a" ? m_a : m_b;
        u64 first = m_fs->open(name, "rb");
        u64 second = m_fs->open(name, "rb");
        ASSERT_NE(first, 0u);
        ASSERT_NE(second, 0u);
        EXPECT_NE(first, second);
        EXPECT_EQ(readUpTo(first, 3), data.substr(0, 3));
        EXPECT_EQ(readUpTo(second, 1), data.substr(0, 1));
        EXPECT_EQ(readUpTo(first, 1), data.substr(3, 1));
        EXPECT_TRUE(m_fs->close(second));
        // The first handle has taken 3 + 1 bytes and goes on from 4, undisturbed by the close of
        // the second. For b.txt that is exactly the end, where substr still accepts the offset and
        // gives an empty string.
        EXPECT_EQ(readUpTo(first, 100), data.substr(4));
        EXPECT_TRUE(m_fs->close(first));
    }
}

TEST_P(NetworkFileSystemTest, PartsDeclaredLongerThanTheirEntriesGiveShortReads) {
    m_fs->addFile("a.1", 12, 1); // 10 stored
    m_fs->addFile("a.2", 5, 2);
    m_fs->addFile("b.txt", 40, 2); // 4 stored
    ASSERT_TRUE(m_fs->mount("one.zip", 1, false));
    ASSERT_TRUE(m_fs->mount("two.zip", 2, false));
    // The registered sizes are believed, 12 + 5 = 17, although the archives hold only 15 bytes.
    EXPECT_EQ(m_fs->fileSize("a"), 17u);
    u64 a = m_fs->open("a", "rb");
    ASSERT_NE(a, 0u);
    // Bytes 10 and 11 are promised by a.1 but not stored. The read stops at that gap and does not
    // slide a.2 forward into it, so a repeated read gives nothing either.
    EXPECT_EQ(readUpTo(a, 17), m_a.substr(0, 10));
    EXPECT_EQ(readUpTo(a, 17), "");
    u64 b = m_fs->open("b.txt", "rb");
    EXPECT_EQ(readUpTo(b, 40), m_b);
    m_fs->close(a);
    m_fs->close(b);
}

TEST_P(NetworkFileSystemTest, AMountThatFailsChangesNothing) {
    registerAll();
    ASSERT_TRUE(m_fs->mount("one.zip", 1, false));
    u64 h = m_fs->open("a.1", "rb");
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(writeFile("not.zip", "plain text, no archive"));
    // Id 1 is already in use, so the new archive has to prove readable before the old one is let
    // go; the checks below find the old mount and its open handle still working.
    EXPECT_FALSE(m_fs->mount("not.zip", 1, true));
    EXPECT_FALSE(m_fs->mount("missing.zip", 2, false));
    EXPECT_GE(m_log.countContaining("not.zip"), 1u);
    EXPECT_TRUE(m_fs->isMounted("a.1"));
    EXPECT_FALSE(m_fs->isMounted("b.txt"));
    EXPECT_EQ(readUpTo(h, 10), m_a.substr(0, 10));
    m_fs->unmountAll();
    EXPECT_TRUE(fileExists("not.zip")); // never mounted, so never deleted
}

// Mounting an id again replaces its archive: handles into the old one are
// forgotten before it closes, others stay.
TEST_P(NetworkFileSystemTest, RemountingAnIdForgetsHandlesIntoTheOldArchive) {
    registerAll();
    ASSERT_TRUE(m_fs->mount("one.zip", 1, false));
    ASSERT_TRUE(m_fs->mount("two.zip", 2, false));
    u64 plain = m_fs->open("a.1", "rb");
    // The joined file has parts in both archives, so replacing either one must drop this handle.
    // Kept, it would read through an archive that has been closed.
    u64 split = m_fs->open("a", "rb");
    u64 other = m_fs->open("b.txt", "rb");
    ASSERT_NE(plain, 0u);
    ASSERT_NE(split, 0u);
    ASSERT_NE(other, 0u);
    EXPECT_EQ(readUpTo(plain, 2), m_a.substr(0, 2));
    EXPECT_EQ(readUpTo(other, 1), m_b.substr(0, 1));

    ASSERT_TRUE(m_fs->mount("one.zip", 1, false));
    char byte;
    EXPECT_EQ(m_fs->read(&byte, 1, 1, plain), 0);
    EXPECT_EQ(m_fs->read(&byte, 1, 1, split), 0);
    EXPECT_EQ(m_fs->tell(plain), 0xFFFFFFFFu);
    // The remount already forgot these handles, so there is nothing left to close.
    EXPECT_FALSE(m_fs->close(plain));
    EXPECT_FALSE(m_fs->close(split));
    // This handle points into archive 2 and keeps its position of 1.
    EXPECT_EQ(readUpTo(other, 10), m_b.substr(1));
    u64 fresh = m_fs->open("a", "rb");
    EXPECT_EQ(readUpTo(fresh, 15), m_a);
    EXPECT_TRUE(m_fs->close(fresh));
    EXPECT_TRUE(m_fs->close(other));
}

TEST_P(NetworkFileSystemTest, UnmountAllForgetsEverythingAndDeletesOnlyWhatItShould) {
    registerAll();
    // The third argument decides whether the archive file is deleted on unmounting; one of each is
    // mounted here to show the difference.
    ASSERT_TRUE(m_fs->mount("one.zip", 1, true));
    ASSERT_TRUE(m_fs->mount("two.zip", 2, false));
    u64 a = m_fs->open("a", "rb");
    u64 b = m_fs->open("b.txt", "rb");
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    m_fs->unmountAll();
    for (const char* name : {"a", "a.1", "a.2", "b.txt"}) {
        // Unmounting drops the registered names as well, not just the archives, so even the size
        // and presence of a file are forgotten.
        EXPECT_EQ(m_fs->pathType(name), 0u) << name;
        EXPECT_FALSE(m_fs->isMounted(name)) << name;
    }
    char byte;
    // The handles were open when their archives went away; later calls must refuse them rather
    // than reach into closed archives.
    for (u64 h : {a, b}) {
        EXPECT_EQ(m_fs->read(&byte, 1, 1, h), 0);
        EXPECT_FALSE(m_fs->seek(h, 0, 0));
        EXPECT_FALSE(m_fs->close(h));
    }
    EXPECT_FALSE(fileExists("one.zip"));
    EXPECT_TRUE(fileExists("two.zip"));
    EXPECT_EQ(m_fs->openCount(), 0u);

    // A second story can use the emptied file system.
    registerAll();
    ASSERT_TRUE(m_fs->mount("two.zip", 2, true));
    EXPECT_TRUE(m_fs->isMounted("b.txt"));
    m_fs.reset(); // destruction unmounts too
    EXPECT_FALSE(fileExists("two.zip"));
}

TEST_P(NetworkFileSystemTest, WholeFileReads) {
    registerAll();
    ASSERT_TRUE(m_fs->mount("one.zip", 1, false));
    ASSERT_TRUE(m_fs->mount("two.zip", 2, false));
    String text("junk");
    ASSERT_TRUE(m_fs->readText(&text, "b.txt"));
    EXPECT_STREQ(text.text(), "bbbb");
    Buffer buffer;
    // Binary reads append to the buffer: 5 bytes of a.2 and then 4 of b.txt make 9. Text reads
    // replace what was there.
    ASSERT_TRUE(m_fs->readBinary(&buffer, "a.2"));
    ASSERT_TRUE(m_fs->readBinary(&buffer, "b.txt"));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), buffer.size()), m_a.substr(10) + m_b);
    // A joined file is streamed, never read whole.
    EXPECT_FALSE(m_fs->readBinary(&buffer, "a"));
    EXPECT_FALSE(m_fs->readText(&text, "a"));
    EXPECT_FALSE(m_fs->readBinary(&buffer, "missing"));
    // The failed reads before this leave the earlier 9 bytes as they were.
    EXPECT_EQ(buffer.size(), 9u);
}

TEST_P(NetworkFileSystemTest, NamesThatHashAlikeAreOneFile) {
    // "f3498b.bin" and "f778b8.bin" share an FNV-1a hash.
    m_fs->addFile("f3498b.bin", 10, 1);
    m_fs->addFile("f778b8.bin", 4, 2);
    // Entries are found by hash alone, so the second registration overwrote the first and both
    // names now report 4 bytes.
    EXPECT_EQ(m_fs->fileSize("f3498b.bin"), 4u);
    ASSERT_TRUE(m_fs->mount("two.zip", 2, false));
    // True because the shared entry now carries archive id 2. The archive itself holds no such
    // name, so isMounted goes by the id and does not look inside.
    EXPECT_TRUE(m_fs->isMounted("f3498b.bin"));
    m_fs->removeFile("f3498b.bin");
    EXPECT_EQ(m_fs->pathType("f778b8.bin"), 0u);
}

TEST_P(NetworkFileSystemTest, WhatAReadOnlyFileSystemAnswers) {
    registerAll();
    ASSERT_TRUE(m_fs->mount("two.zip", 2, false));
    u64 h = m_fs->open("b.txt", "wb"); // the mode is ignored
    ASSERT_NE(h, 0u);
    EXPECT_EQ(m_fs->status(), 0);
    EXPECT_EQ(m_fs->pathType(""), 0u);
    EXPECT_FALSE(m_fs->makeDir("d", 0700));
    EXPECT_FALSE(m_fs->makeDirs("d/e"));
    EXPECT_EQ(m_fs->chmod("b.txt", 0600), -1);
    EXPECT_FALSE(m_fs->flush(h));
    EXPECT_EQ(m_fs->printf(h, "%d", 5), 0);
    EXPECT_EQ(m_fs->write("x", 1, 1, h), 0);
    u64 mtime = 0;
    EXPECT_FALSE(m_fs->fileTime("b.txt", &mtime));
    EXPECT_FALSE(m_fs->changeDir("."));
    char dir[64];
    EXPECT_FALSE(m_fs->currentDir(dir, sizeof dir));
    Array<String> list;
    EXPECT_EQ(m_fs->listFiles(&list, nullptr, nullptr, true), 0u);
    EXPECT_EQ(list.count(), 0u);
    // The name is that of the archive on disk, which a call meant for files inside it must not
    // delete.
    EXPECT_FALSE(m_fs->remove("two.zip"));
    EXPECT_TRUE(fileExists("two.zip"));
    EXPECT_FALSE(m_fs->writeText("b.txt", "x"));
    EXPECT_FALSE(m_fs->writeBinary("b.txt", "x", 1));
    EXPECT_FALSE(m_fs->eof(h));
    // The handle still starts at byte 0, so none of the refused calls above moved it.
    EXPECT_EQ(readUpTo(h, 10), m_b);
    EXPECT_TRUE(m_fs->close(h));
}

TEST(NetworkFileSystemRegistry, IsADefaultFileSystem) {
    FileSystemRegistry::destroyAll();
    FileSystemRegistry::createDefaults();
    FileSystem* fs = FileSystemRegistry::findByType(NetworkFileSystem::typeRecord());
    ASSERT_NE(fs, nullptr);
    // The order in the registry is part of what is promised here, not just the presence.
    EXPECT_EQ(FileSystemRegistry::get(FileSystemRegistry::count() - 1), fs); // the last
    EXPECT_TRUE(TypeRecord::isA(fs->getType(), FileSystem::typeRecord()));
    FileSystemRegistry::destroyAll();
}

} // namespace
} // namespace kelvo
