/*
 * Builds archives with the zip tools and a chunk writer, then checks how they open, how entries
 * are found by name hash, and how reads and seeks behave on good, damaged and oversized content.
 * The fixture writes one small source tree before each test, and the tests zip parts of it through
 * shell commands with relative paths. The usual path is to open the archive, find an entry, and
 * then either read it whole or open it and read and seek in pieces. Failures surface as a null
 * entry, a false result or the text "<failed>" from the helpers.
 */
#include "engine/filesystem/zip_archive.h"

#include "engine/filesystem/stream.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/zip_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using test::LogCapture;
using test::runCommand;
using test::TempDirTest;

// A missing entry and a failed read both give "<failed>", so a caller can pass the result of
// find() straight in and see a mismatch instead of a crash. The text goes through a C string, so
// content with a zero byte would be cut there.
std::string readAllString(ZipEntry* e) {
    String s;
    return e != nullptr && e->readAll(&s) ? std::string(s.text()) : std::string("<failed>");
}

// Builds the result from pointer and size, so zero bytes in the content survive the comparison.
std::string readAllBinary(ZipEntry* e) {
    Buffer b;
    if (e == nullptr || !e->readAll(&b)) {
        return "<failed>";
    }
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Reads the rest of an open entry in pieces of the given size.
std::string readRest(ZipEntry* e, u64 piece) {
    std::string out;
    std::vector<char> block(piece);
    for (;;) {
        u64 n = e->read(block.data(), piece);
        // A read of 0 bytes ends the loop whether the entry is finished or closed, so the callers
        // compare the content to tell a full read from a short one. The entry must already be
        // open.
        if (n == 0) {
            return out;
        }
        out.append(block.data(), n);
    }
}

// The commands run inside story/, so that first directory is not part of the entry names:
// story/story/scripts/app.lua is found as story/scripts/app.lua.
class ZipArchiveTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        m_script = test::textBytes(700, 1);
        m_big = test::randomBytes(10000, 2);
        // The two texts differ in content and in length, 17 and 18 bytes, so a lookup that returns
        // the wrong one of the pair cannot go unnoticed.
        m_collideA = "first of the pair";
        m_collideB = "second of the pair";
        ASSERT_TRUE(test::writeFileMakingDirs("story/story/scripts/app.lua", m_script));
        ASSERT_TRUE(test::writeFileMakingDirs("story/common/big.bin", m_big));
        ASSERT_TRUE(test::writeFileMakingDirs("story/f3498b.bin", m_collideA));
        ASSERT_TRUE(test::writeFileMakingDirs("story/f778b8.bin", m_collideB));
        ASSERT_TRUE(test::writeFileMakingDirs("story/empty.txt", ""));
    }

    LogCapture m_log;
    std::string m_script;
    std::string m_big;
    std::string m_collideA;
    std::string m_collideB;
};

TEST_F(ZipArchiveTest, FindsEntriesOfWriterAndZipArchivesByNameHash) {
    std::vector<test::ChunkLine> lines;
    ASSERT_TRUE(test::runChunkWriter("story", "chunks", 1u << 20, false, &lines));
    // zip lists the collision pair the other way round, so the later index is
    // the other name there.
    ASSERT_TRUE(runCommand("cd story && zip -q -r ../zipped.zip story common f778b8.bin f3498b.bin empty.txt"));

    // The content expected under both colliding names, which is that of the entry added last to
    // this archive.
    struct Source {
        const char* path;
        const char* laterOfPair;
    };
    for (const Source& src : {Source{"chunks/archive_000.zip", "second of the pair"},
                              Source{"zipped.zip", "first of the pair"}}) {
        SCOPED_TRACE(src.path);
        ZipArchive archive;
        ASSERT_TRUE(archive.open(src.path));
        ZipEntry* script = archive.find("story/scripts/app.lua");
        ASSERT_NE(script, nullptr);
        EXPECT_EQ(script->size(), m_script.size());
        EXPECT_EQ(readAllString(script), m_script);
        EXPECT_EQ(readAllBinary(archive.find("common/big.bin")), m_big);
        EXPECT_EQ(archive.find("common/missing.bin"), nullptr);
        EXPECT_EQ(archive.find("story/scripts/APP.lua"), nullptr);

        // "f3498b.bin" and "f778b8.bin" share an FNV-1a hash: one key, the
        // higher index wins.
        ZipEntry* a = archive.find("f3498b.bin");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a, archive.find("f778b8.bin"));
        EXPECT_EQ(readAllString(a), src.laterOfPair);

        // Both entries of the colliding pair count towards the total, though just one of them can
        // be found; empty.txt adds 0.
        EXPECT_EQ(archive.totalSize(),
                  m_script.size() + m_big.size() + m_collideA.size() + m_collideB.size());
    }
    // The writer reports what it stored.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].name, "common/big.bin");
    EXPECT_EQ(lines[0].size, m_big.size());
    EXPECT_EQ(lines[0].archiveId, 0u);
}

TEST_F(ZipArchiveTest, AnEmptyNameIsNotFindableWhileTheOthersAre) {
    ASSERT_TRUE(runCommand("cd story && zip -q ../a.zip f3498b.bin story/scripts/app.lua"));
    // zipnote renames the first entry to the empty name.
    ASSERT_TRUE(runCommand("zipnote a.zip > notes && sed -i 's/^@ f3498b.bin$/@ f3498b.bin\\n@=/' notes && "
                           "zipnote -w a.zip < notes"));
    ZipArchive archive;
    ASSERT_TRUE(archive.open("a.zip"));
    ASSERT_EQ(archive.entryCount(), 2u);
    // The renamed entry keeps its index and counts as an entry, but it has no description and
    // neither its old name nor the empty one leads to it.
    EXPECT_FALSE(archive.entry(0)->isDescribed());
    EXPECT_EQ(archive.find(""), nullptr);
    EXPECT_EQ(archive.find("f3498b.bin"), nullptr);
    EXPECT_EQ(readAllString(archive.find("story/scripts/app.lua")), m_script);
    // The 17 bytes of the nameless entry are left out of the total.
    EXPECT_EQ(archive.totalSize(), m_script.size());
}

TEST_F(ZipArchiveTest, SeeksEmulatedByReReading) {
    ASSERT_TRUE(runCommand("cd story && zip -q ../a.zip common/big.bin"));
    ZipArchive archive;
    ASSERT_TRUE(archive.open("a.zip"));
    ZipEntry* e = archive.find("common/big.bin");
    ASSERT_NE(e, nullptr);
    // The second argument of seek is the origin, numbered as in fseek: 0 from the start, 1 from
    // the current position, 2 from the end.
    ASSERT_TRUE(e->open());
    char byte = 0;
    char block[300];

    // To the current position: nothing changes, the next bytes follow on.
    ASSERT_EQ(e->read(block, 300), 300u);
    EXPECT_TRUE(e->seek(300, 0));
    EXPECT_TRUE(e->seek(0, 1));
    EXPECT_EQ(e->tell(), 300u);
    ASSERT_EQ(e->read(&byte, 1), 1u);
    EXPECT_EQ(byte, m_big[300]);

    // Back by one byte: reopened and re-read up to there.
    EXPECT_TRUE(e->seek(300, 0));
    EXPECT_EQ(e->tell(), 300u);
    ASSERT_EQ(e->read(&byte, 1), 1u);
    EXPECT_EQ(byte, m_big[300]);

    // Forward over several 2048-byte pieces, from the start and relatively.
    EXPECT_TRUE(e->seek(7001, 0));
    ASSERT_EQ(e->read(&byte, 1), 1u);
    EXPECT_EQ(byte, m_big[7001]);
    EXPECT_TRUE(e->seek(2500, 1));
    // The read at 7001 moved the position to 7002, and 2500 more give 9502. The remaining 498
    // bytes are no multiple of 97, so the last piece is a short one of 13 bytes.
    EXPECT_EQ(e->tell(), 9502u);
    EXPECT_EQ(readRest(e, 97), m_big.substr(9502));

    // To the size: the stream closes, reads give 0 until the entry reopens.
    EXPECT_TRUE(e->seek(3, 0));
    EXPECT_TRUE(e->seek(m_big.size(), 0));
    EXPECT_FALSE(e->isOpen());
    EXPECT_EQ(e->tell(), m_big.size());
    EXPECT_EQ(e->read(&byte, 1), 0u);
    // Opening again starts from byte 0; the position kept by the closed entry is dropped.
    ASSERT_TRUE(e->open());
    EXPECT_EQ(e->tell(), 0u);
    EXPECT_EQ(readRest(e, 4096), m_big);

    // Relative to the end with any offset: at the end.
    for (u64 offset : {0ull, 5ull, 123456789ull}) {
        ASSERT_TRUE(e->open());
        EXPECT_TRUE(e->seek(offset, 2));
        EXPECT_EQ(e->tell(), m_big.size());
        EXPECT_EQ(e->read(&byte, 1), 0u);
    }

    // Past the end: fails, ok drops to 0, and the next seek restores it.
    ASSERT_TRUE(e->open());
    EXPECT_FALSE(e->seek(m_big.size() + 10, 0));
    EXPECT_EQ(e->ok(), 0);
    // There is no open() between the failed seek and this one: the seek itself brings the stream
    // back and reads up to byte 10.
    EXPECT_TRUE(e->seek(10, 0));
    EXPECT_EQ(e->ok(), 1);
    EXPECT_EQ(readRest(e, 1000), m_big.substr(10));

    // Any other whence changes nothing.
    EXPECT_TRUE(e->seek(5, 7));
    EXPECT_EQ(e->tell(), m_big.size());
}

TEST_F(ZipArchiveTest, ReadAllOfAnEmptyEntryAndIntoBuffersThatLackRoom) {
    ASSERT_TRUE(runCommand("cd story && zip -q ../a.zip empty.txt f778b8.bin"));
    ZipArchive archive;
    ASSERT_TRUE(archive.open("a.zip"));
    ZipEntry* empty = archive.find("empty.txt");
    ASSERT_NE(empty, nullptr);
    String text("left over");
    // An empty entry gives false like a failure does, so the result alone does not tell the two
    // apart. The String is still cleared, and "left over" is gone.
    EXPECT_FALSE(empty->readAll(&text));
    EXPECT_STREQ(text.text(), "");
    Buffer none;
    EXPECT_FALSE(empty->readAll(&none));
    EXPECT_EQ(none.size(), 0u);

    ZipEntry* e = archive.find("f778b8.bin");
    ASSERT_NE(e, nullptr);
    const u32 n = static_cast<u32>(m_collideB.size());
    // A fixed buffer needs room for what it holds, the entry and a terminator.
    u8 block[64];
    std::memset(block, '#', sizeof block);
    // The arguments are the memory, its capacity and the bytes already held. With n = 18 the read
    // needs 3 + 18 + 1 = 22 bytes, and this buffer has 21.
    Buffer tooSmall(block, n + 3, 3);
    EXPECT_FALSE(e->readAll(&tooSmall));
    EXPECT_EQ(tooSmall.size(), 3u);
    // Comparing the whole block shows that the refusal comes before a single byte is written.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), sizeof block), std::string(sizeof block, '#'));

    Buffer exact(block, n + 4, 3);
    ASSERT_TRUE(e->readAll(&exact));
    EXPECT_EQ(exact.size(), n + 3);
    // The terminator lands at index 21 and is not counted in the size, which is 3 + 18 = 21.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), n + 4), "###" + m_collideB + std::string(1, '\0'));

    // A growable buffer appends behind what it holds.
    Buffer grow;
    // The order matters: reserve provides the memory, the copy fills it, and resize then makes the
    // four bytes count as content.
    ASSERT_TRUE(grow.reserve(40));
    std::memcpy(grow.data(), "head", 4);
    ASSERT_TRUE(grow.resize(4));
    ASSERT_TRUE(e->readAll(&grow));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(grow.data()), grow.size()), "head" + m_collideB);
    EXPECT_EQ(grow.data()[grow.size()], 0);
}

TEST_F(ZipArchiveTest, FilesThatAreNoArchivesFailToOpen) {
    ASSERT_TRUE(runCommand("cd story && zip -q ../good.zip story/scripts/app.lua common/big.bin"));
    std::string good = readFile("good.zip");
    ASSERT_TRUE(writeFile("text.zip", "this is not a zip archive at all\n"));
    ASSERT_TRUE(writeFile("empty.zip", ""));
    // The end record of a zip without a comment is 22 bytes, so dropping 30 removes it and also
    // damages the central directory before it. Half of the file lacks both altogether.
    ASSERT_TRUE(writeFile("cut.zip", good.substr(0, good.size() - 30)));
    ASSERT_TRUE(writeFile("half.zip", good.substr(0, good.size() / 2)));
    ZipArchive archive;
    for (const char* path : {"text.zip", "empty.zip", "cut.zip", "half.zip", "missing.zip"}) {
        // One archive object goes through all five failures, so each must leave it closed and fit
        // for the next open.
        EXPECT_FALSE(archive.open(path)) << path;
        EXPECT_FALSE(archive.isOpen());
        EXPECT_EQ(archive.find("story/scripts/app.lua"), nullptr);
    }
    EXPECT_GE(m_log.countContaining("cannot open archive"), 5u);
    // A failed open after a good one leaves nothing of the good one.
    ASSERT_TRUE(archive.open("good.zip"));
    // The old entries must go even though the new file brings none; otherwise find would hand out
    // entries of an archive that is no longer open.
    EXPECT_FALSE(archive.open("text.zip"));
    EXPECT_EQ(archive.entryCount(), 0u);
    EXPECT_EQ(archive.find("common/big.bin"), nullptr);
}

TEST_F(ZipArchiveTest, AnEncryptedEntryFailsToOpenWhileTheOthersRead) {
    // The second command adds to the same archive, which then holds one plain and one encrypted
    // entry.
    ASSERT_TRUE(runCommand("cd story && zip -q ../a.zip story/scripts/app.lua && "
                           "zip -q -P secret ../a.zip common/big.bin"));
    ZipArchive archive;
    ASSERT_TRUE(archive.open("a.zip"));
    ZipEntry* locked = archive.find("common/big.bin");
    ASSERT_NE(locked, nullptr);
    // Names are not encrypted in a zip, so the lookup works and the failure comes when the entry
    // is opened.
    EXPECT_FALSE(locked->open());
    EXPECT_EQ(readAllBinary(locked), "<failed>");
    EXPECT_EQ(readAllString(archive.find("story/scripts/app.lua")), m_script);
    EXPECT_GE(m_log.countContaining("common/big.bin"), 1u);
}

TEST_F(ZipArchiveTest, DataDescriptorsZip64AndCommentsReadByteExact) {
    ASSERT_TRUE(writeFile("big.bin", m_big));
    // Standard input zipped to a pipe: sizes come in a data descriptor.
    ASSERT_TRUE(runCommand("cat big.bin | zip -q - - | cat > piped.zip"));
    // The -fz switch forces zip64 records even for small files, -z takes the archive comment from
    // standard input, and -0 stores the data without compression.
    ASSERT_TRUE(runCommand("cd story && zip -q -fz ../z64.zip common/big.bin story/scripts/app.lua"));
    ASSERT_TRUE(runCommand("cd story && echo 'the archive comment' | zip -q -z ../commented.zip common/big.bin"));
    ASSERT_TRUE(runCommand("cd story && zip -q -0 ../stored.zip common/big.bin"));

    struct Case {
        const char* archive;
        const char* entry;
    };
    // zip names an entry that came from standard input "-".
    for (const Case& c : {Case{"piped.zip", "-"}, Case{"z64.zip", "common/big.bin"},
                          Case{"commented.zip", "common/big.bin"}, Case{"stored.zip", "common/big.bin"}}) {
        SCOPED_TRACE(c.archive);
        ZipArchive archive;
        ASSERT_TRUE(archive.open(c.archive));
        ZipEntry* e = archive.find(c.entry);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->size(), m_big.size());
        EXPECT_EQ(readAllBinary(e), m_big);
        // Opening after readAll must start over, so both ways of reading are tried on the same
        // entry.
        ASSERT_TRUE(e->open());
        EXPECT_EQ(readRest(e, 333), m_big);
    }
    ZipArchive z64;
    ASSERT_TRUE(z64.open("z64.zip"));
    EXPECT_EQ(readAllString(z64.find("story/scripts/app.lua")), m_script);
}

TEST_F(ZipArchiveTest, ARegularFileZippedToAPipeIsRefusedByTheConsistencyCheck) {
    // The difference to the piped archive above is that zip reads a named file here, not standard
    // input. This archive fails as a whole in open(), before an entry can be asked for.
    ASSERT_TRUE(runCommand("cd story && zip -q - common/big.bin | cat > ../piped.zip"));
    ZipArchive archive;
    EXPECT_FALSE(archive.open("piped.zip"));
}

// An entry claiming 4 GiB + 10 bytes cannot fit any Buffer or String: both
// reads refuse it before allocating.
TEST_F(ZipArchiveTest, AnEntryTooLargeForItsTargetIsRefusedBeforeAllocating) {
    ASSERT_TRUE(writeFile("small.txt", test::textBytes(100, 3)));
    ASSERT_TRUE(runCommand("zip -q -fz a.zip small.txt"));
    // The low 32 bits of this size are just 10, so a size cut to 32 bits would look like a tiny
    // entry that fits. Both headers get the same value, which keeps them in agreement.
    ASSERT_EQ(test::patchZip64UncompressedSizes("a.zip", (4ull << 30) + 10), 2); // local and central
    ZipArchive archive;
    // The claimed size does not stop the archive from opening; it is checked when a target for the
    // data is known.
    ASSERT_TRUE(archive.open("a.zip"));
    ZipEntry* e = archive.find("small.txt");
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->size(), (4ull << 30) + 10);

    String text("x");
    EXPECT_FALSE(e->readAll(&text));
    EXPECT_STREQ(text.text(), "");
    Buffer buffer;
    EXPECT_FALSE(e->readAll(&buffer));
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.capacity(), 0u); // nothing was reserved
    // One message for the String and one for the Buffer.
    EXPECT_EQ(m_log.countContaining("does not fit"), 2u);
}

// Short and corrupt entries are failures, and leave the target as it was.
TEST_F(ZipArchiveTest, ShortOrCorruptEntriesFailAndLeaveTheTargetAsItWas) {
    const std::string body = test::textBytes(5000, 4);
    ASSERT_TRUE(writeFile("body.txt", body));
    ASSERT_TRUE(runCommand("zip -q short.zip body.txt && cp short.zip corrupt.zip"));
    // Declares 200 bytes more than the deflated data gives.
    ASSERT_EQ(test::patchUncompressedSizes("short.zip", static_cast<u32>(body.size() + 200)), 2);
    long data = test::entryDataOffset("corrupt.zip", "body.txt");
    ASSERT_GT(data, 0);
    std::string corrupt = readFile("corrupt.zip");
    // XOR with a non-zero value changes each of the 40 bytes but no length or offset, so the
    // archive still opens and the fault shows up while the entry is read.
    for (long i = data + 20; i < data + 60; ++i) {
        corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
    }
    ASSERT_TRUE(writeFile("corrupt.zip", corrupt));

    for (const char* path : {"short.zip", "corrupt.zip"}) {
        SCOPED_TRACE(path);
        ZipArchive archive;
        ASSERT_TRUE(archive.open(path));
        ZipEntry* e = archive.find("body.txt");
        ASSERT_NE(e, nullptr);
        String text("x");
        // A String comes back empty after a failure, whereas a Buffer below keeps its old bytes
        // and size.
        EXPECT_FALSE(e->readAll(&text));
        EXPECT_STREQ(text.text(), "");

        Buffer grow;
        ASSERT_TRUE(grow.reserve(8));
        std::memcpy(grow.data(), "keep", 4);
        ASSERT_TRUE(grow.resize(4));
        EXPECT_FALSE(e->readAll(&grow));
        EXPECT_EQ(grow.size(), 4u);
        EXPECT_EQ(std::memcmp(grow.data(), "keep", 4), 0);

        Buffer zeroed;
        zeroed.setZeroFill(true);
        EXPECT_FALSE(e->readAll(&zeroed));
        EXPECT_EQ(zeroed.size(), 0u);
        // With zero fill on, memory reserved for the failed read must not keep partly read
        // content, so the whole capacity is checked and not just the size, which is 0.
        for (u32 i = 0; i < zeroed.capacity(); ++i) {
            ASSERT_EQ(zeroed.data()[i], 0) << i;
        }
    }
}

TEST_F(ZipArchiveTest, AReaderDescribedFromAnEntryReadsOnItsOwn) {
    ASSERT_TRUE(runCommand("cd story && zip -q ../a.zip common/big.bin"));
    ZipArchive archive;
    ASSERT_TRUE(archive.open("a.zip"));
    ZipEntry* e = archive.find("common/big.bin");
    ASSERT_NE(e, nullptr);
    ZipEntry first;
    ZipEntry second;
    // Both readers take their description from e, which is not opened itself in this test; each
    // then opens a stream with its own position.
    first.describeAs(*e);
    second.describeAs(*e);
    ASSERT_TRUE(first.open());
    ASSERT_TRUE(second.open());
    char a[1000];
    char b[10];
    ASSERT_EQ(first.read(a, sizeof a), sizeof a);
    // The reads are interleaved: with a shared position, these 10 bytes would come from offset
    // 1000 instead of 0.
    ASSERT_EQ(second.read(b, sizeof b), sizeof b);
    EXPECT_EQ(std::string(a, sizeof a), m_big.substr(0, sizeof a));
    EXPECT_EQ(std::string(b, sizeof b), m_big.substr(0, sizeof b));
    EXPECT_EQ(readRest(&first, 512), m_big.substr(sizeof a));
    // Closing one reader must not disturb the other, which still has 9990 bytes to read.
    first.close();
    EXPECT_EQ(readRest(&second, 4096), m_big.substr(sizeof b));
    second.close();
}

} // namespace
} // namespace kelvo
