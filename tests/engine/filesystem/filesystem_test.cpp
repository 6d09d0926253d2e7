/*
 * Tests the process-wide file system registry, the path helpers and the whole-file read and write
 * helpers. The registry tests depend on ownership: an accepted file system belongs to the registry
 * until destroyAll, while a refused one still belongs to the test. The path tests are mostly
 * tables of inputs and expected results that need no files. The whole-file tests run on a real
 * temporary directory for normal results and on the in-memory fake for short reads and false
 * sizes, which a real file would not readily produce.
 */
#include "engine/filesystem/filesystem.h"

#include "engine/filesystem/internal_filesystem.h"

#include "engine/filesystem/local_filesystem.h"
#include "engine/filesystem/path_confine.h"
#include "engine/filesystem/stream.h"
#include "fake_filesystem.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <deque>
#include <string>

namespace kelvo {
namespace {

using test::FakeFileSystem;
using test::LogCapture;
using test::TempDirTest;

// The registry is process-wide: every test starts and ends with it empty.
class FileSystemRegistryTest : public ::testing::Test {
protected:
    // Clearing first as well protects the test from entries left by code that ran earlier in the
    // same process.
    void SetUp() override { FileSystemRegistry::destroyAll(); }
    void TearDown() override { FileSystemRegistry::destroyAll(); }
};

TEST_F(FileSystemRegistryTest, EmptyRegistryAnswersNull) {
    EXPECT_EQ(FileSystemRegistry::getDefault(), nullptr);
    EXPECT_EQ(FileSystemRegistry::findByType(FileSystem::typeRecord()), nullptr);
    EXPECT_EQ(FileSystemRegistry::findLocalFileSystem(), nullptr);
    EXPECT_EQ(FileSystemRegistry::get(0), nullptr);
    // Destroying an empty registry is allowed.
    FileSystemRegistry::destroyAll();
    EXPECT_EQ(FileSystemRegistry::count(), 0u);
}

TEST_F(FileSystemRegistryTest, CreateDefaultsMakesLocalTheDefaultAndIgnoresASecondLocal) {
    FileSystemRegistry::createDefaults();
    ASSERT_EQ(FileSystemRegistry::count(), 5u); // local, nested, internal, package, network
    EXPECT_EQ(FileSystemRegistry::get(2)->getType(), InternalFileSystem::typeRecord());
    FileSystem* local = FileSystemRegistry::getDefault();
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->getType(), LocalFileSystem::typeRecord());
    EXPECT_EQ(FileSystemRegistry::findLocalFileSystem(), local);
    // Asking for the base type matches a derived file system, and here the answer is the default
    // in slot 0.
    EXPECT_EQ(FileSystemRegistry::findByType(FileSystem::typeRecord()), local);
    EXPECT_EQ(FileSystemRegistry::findByType(nullptr), nullptr);

    LocalFileSystem* second = new LocalFileSystem();
    EXPECT_FALSE(FileSystemRegistry::registerFileSystem(second));
    delete second; // refused, so still ours
    EXPECT_FALSE(FileSystemRegistry::registerFileSystem(nullptr));
    // Calling it again adds nothing and keeps the same default object.
    FileSystemRegistry::createDefaults();
    EXPECT_EQ(FileSystemRegistry::count(), 5u);
    EXPECT_EQ(FileSystemRegistry::getDefault(), local);
}

TEST_F(FileSystemRegistryTest, SetDefaultSwapsARegisteredEntryAndAppendsTheOldDefaultOtherwise) {
    ASSERT_TRUE(FileSystemRegistry::registerFileSystem(new LocalFileSystem()));
    FileSystem* local = FileSystemRegistry::getDefault();

    FakeFileSystem* fake = new FakeFileSystem();
    // The fake is not registered yet, so it takes slot 0 and the old default moves to the end:
    // [local] becomes [fake, local].
    ASSERT_TRUE(FileSystemRegistry::setDefault(fake));
    ASSERT_EQ(FileSystemRegistry::count(), 2u);
    EXPECT_EQ(FileSystemRegistry::get(0), fake);
    EXPECT_EQ(FileSystemRegistry::get(1), local);

    EXPECT_TRUE(FileSystemRegistry::setDefault(fake)); // already the default
    EXPECT_EQ(FileSystemRegistry::count(), 2u);
    EXPECT_EQ(FileSystemRegistry::get(0), fake);

    // local is registered already, so the two slots are swapped and the count stays at 2.
    EXPECT_TRUE(FileSystemRegistry::setDefault(local));
    EXPECT_EQ(FileSystemRegistry::count(), 2u);
    EXPECT_EQ(FileSystemRegistry::get(0), local);
    EXPECT_EQ(FileSystemRegistry::get(1), fake);
    EXPECT_FALSE(FileSystemRegistry::setDefault(nullptr));
}

TEST_F(FileSystemRegistryTest, FindLocalFileSystemWantsTheRealRecordNotAnEqualHash) {
    // Same name, so the same hash, but not LocalFileSystem's record.
    static const TypeRecord impostor("LocalFileSystem", FileSystem::typeRecord());
    // The impostor record is static because the registry holds this fake until TearDown, after the
    // test body has ended.
    FakeFileSystem* fake = new FakeFileSystem(&impostor);
    ASSERT_TRUE(FileSystemRegistry::registerFileSystem(fake));
    EXPECT_EQ(FileSystemRegistry::findByType(LocalFileSystem::typeRecord()), fake); // hashes only
    EXPECT_EQ(FileSystemRegistry::findLocalFileSystem(), nullptr);

    // Its type counts as registered, so a real one is refused beside it.
    LocalFileSystem* local = new LocalFileSystem();
    EXPECT_FALSE(FileSystemRegistry::registerFileSystem(local));
    // setDefault accepts what registerFileSystem has just refused, and with that the registry
    // takes over the object. The lookup then passes over the impostor and finds the real record.
    ASSERT_TRUE(FileSystemRegistry::setDefault(local));
    EXPECT_EQ(FileSystemRegistry::findLocalFileSystem(), local);
}

TEST_F(FileSystemRegistryTest, AFullTableRefusesMore) {
    // Deques, because adding at the end leaves existing elements in place. The registered fakes
    // keep pointers to these records, and the records are built from pointers into the names.
    std::deque<TypeRecord> types;
    std::deque<std::string> names;
    // One type more than the table holds, so the last fake is refused for lack of room and not for
    // a repeated type.
    for (u32 i = 0; i <= FileSystemRegistry::kCapacity; ++i) {
        names.push_back("Fake" + std::to_string(i));
        types.emplace_back(names.back().c_str(), FileSystem::typeRecord());
    }
    for (u32 i = 0; i < FileSystemRegistry::kCapacity; ++i) {
        EXPECT_TRUE(FileSystemRegistry::registerFileSystem(new FakeFileSystem(&types[i])));
    }
    FakeFileSystem* ninth = new FakeFileSystem(&types[FileSystemRegistry::kCapacity]);
    LogCapture log;
    EXPECT_FALSE(FileSystemRegistry::registerFileSystem(ninth));
    // Making an unregistered file system the default needs a free slot for the old one, so it
    // fails on a full table as well.
    EXPECT_FALSE(FileSystemRegistry::setDefault(ninth));
    // Each of the two refusals logs the type name once.
    EXPECT_EQ(log.countContaining("\"Fake8\""), 2u);
    EXPECT_EQ(FileSystemRegistry::count(), FileSystemRegistry::kCapacity);
    EXPECT_NE(FileSystemRegistry::getDefault(), ninth);
    delete ninth;
    // The deques die at the end of this body, before TearDown runs, so the fakes that point to
    // their records have to go first.
    FileSystemRegistry::destroyAll(); // while the records still live
    EXPECT_EQ(FileSystemRegistry::count(), 0u);
}

TEST(StoryFileSystems, PrimaryKindFollowsTheAddresses) {
    struct Case {
        const char* manifest;
        const char* config;
        StoryPrimaryKind kind;
    };
    // The package suffix is looked for first, with case respected, and it wins whether the address
    // is a URL or a local path. Any other non-empty address in either argument means Network, even
    // a file path such as the one in capitals. Local is left for two empty or null addresses.
    const Case cases[] = {
        {"http://host/story.kqp", "", StoryPrimaryKind::Package},
        {"/sdcard/story.kqp.autogz", nullptr, StoryPrimaryKind::Package},
        {"/sdcard/story.KQP.AUTOGZ", "", StoryPrimaryKind::Network},
        {"story.kqpx", "", StoryPrimaryKind::Network},
        {"http://host/manifest.xml", "http://host/config.xml", StoryPrimaryKind::Network},
        {"", "http://host/config.xml", StoryPrimaryKind::Network},
        {"", "", StoryPrimaryKind::Local},
        {nullptr, nullptr, StoryPrimaryKind::Local},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chooseStoryPrimaryKind(c.manifest, c.config), c.kind)
            << (c.manifest ? c.manifest : "null") << " / " << (c.config ? c.config : "null");
    }
}

TEST_F(FileSystemRegistryTest, ConfigureWithoutANestedFileSystemFailsAndChangesNothing) {
    // Only a local file system is registered, so the nested one that configuring requires is
    // absent.
    ASSERT_TRUE(FileSystemRegistry::registerFileSystem(new LocalFileSystem()));
    FileSystem* local = FileSystemRegistry::getDefault();
    LogCapture log;
    EXPECT_FALSE(configureStoryFileSystems("", ""));
    EXPECT_FALSE(configureStoryFileSystems("story.kqp", ""));
    EXPECT_EQ(log.countContaining("no NestedFileSystem"), 2u);
    EXPECT_EQ(FileSystemRegistry::count(), 1u);
    EXPECT_EQ(FileSystemRegistry::getDefault(), local);
    // With nothing registered at all the call still fails cleanly with false.
    FileSystemRegistry::destroyAll();
    EXPECT_FALSE(configureStoryFileSystems("", ""));
}

TEST(PathParts, SplitsAtTheLastSlashThenTheLastDot) {
    struct Case {
        const char* path;
        const char* directory;
        const char* baseName;
        const char* extension; // null: none
        const char* fullPath;
    };
    // The dot counts only after the last slash, so a.b/c has no extension. A name without a slash
    // gets the directory "." and a full path starting with "./", while /x gets an empty directory,
    // and joining that with a slash gives /x again.
    const Case cases[] = {
        {"file.txt", ".", "file", "txt", "./file.txt"},
        {"/data/x", "/data", "x", nullptr, "/data/x"},
        {"dir/name", "dir", "name", nullptr, "dir/name"},
        {"a.b/c", "a.b", "c", nullptr, "a.b/c"},
        {"/data/com.app/files/log", "/data/com.app/files", "log", nullptr, "/data/com.app/files/log"},
        {"a/b.tar.gz", "a", "b.tar", "gz", "a/b.tar.gz"},
        {"/x", "", "x", nullptr, "/x"},
        {"dir/", "dir", "", nullptr, "dir/"},
        {"", ".", "", nullptr, "./"},
    };
    PathParts parts;
    // Null until the first set.
    EXPECT_EQ(parts.directory(), nullptr);
    for (const Case& c : cases) {
        parts.set(c.path); // building again drops the old block
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(parts.directory(), c.directory);
        EXPECT_STREQ(parts.baseName(), c.baseName);
        // EXPECT_STREQ tells null from an empty string, so a missing extension must be null.
        EXPECT_STREQ(parts.extension(), c.extension);
        EXPECT_STREQ(parts.fullPath(), c.fullPath);
    }
}

TEST(PathParts, TakesPathsOfAnyLength) {
    // 5005 characters in all, so a fixed path buffer of 4096 bytes would be too small.
    std::string path = std::string(3000, 'd') + "/" + std::string(2000, 'n') + ".ext";
    PathParts parts(path.c_str());
    EXPECT_EQ(std::strlen(parts.directory()), 3000u);
    EXPECT_EQ(std::strlen(parts.baseName()), 2000u);
    EXPECT_STREQ(parts.extension(), "ext");
}

TEST(PathHelpers, PathDirectory) {
    // Without a slash the input comes back whole, where PathParts would answer ".". A slash in
    // front gives an empty string.
    const char* cases[][2] = {
        {"a/b/c", "a/b"}, {"abc", "abc"}, {"/abc", ""}, {"a/", "a"}, {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(pathDirectory(String(c[0])).text(), c[1]) << c[0];
    }
}

TEST(PathHelpers, StringEndsWithIsCaseSensitive) {
    EXPECT_TRUE(stringEndsWith("story.kqp", ".kqp"));
    EXPECT_TRUE(stringEndsWith(".kqp", ".kqp"));
    // An empty suffix matches, whereas null on either side does not.
    EXPECT_TRUE(stringEndsWith("x", ""));
    EXPECT_FALSE(stringEndsWith("kqp", ".kqp"));
    EXPECT_FALSE(stringEndsWith("story.KQP", ".kqp"));
    EXPECT_FALSE(stringEndsWith(nullptr, ".kqp"));
    EXPECT_FALSE(stringEndsWith("story.kqp", nullptr));
}

TEST(PathHelpers, FastHashU64) {
    // Checked at compile time, so the function must stay constexpr and keep mapping 0 to 0.
    static_assert(fastHashU64(0) == 0);
    // Fixed results guard against a change of the hash, which has to give the same value for the
    // same input.
    EXPECT_EQ(fastHashU64(1), 0xd30ac4deu);
    EXPECT_EQ(fastHashU64(257), 0xde0d0ca6u);
}

TEST(PathConfinement, JoinsRelativePathsAndRefusesEscapes) {
    struct Accepted {
        const char* root;
        const char* path;
        const char* joined;
    };
    // The root and the path are joined with exactly one slash, and without a root the path stands
    // alone. Only a component that is exactly two dots is an escape, so "..." and "a..b" pass, and
    // "./" is kept as written.
    const Accepted accepted[] = {
        {"root", "a/b", "root/a/b"},
        {"root/", "a/b", "root/a/b"},
        {nullptr, "a/b", "a/b"},
        {"", "a", "a"},
        {"root", "./a", "root/./a"},
        {"root", "...", "root/..."},
        {"root", "a..b/..c/d..", "root/a..b/..c/d.."},
    };
    for (const Accepted& c : accepted) {
        String out;
        EXPECT_TRUE(confinePath(&out, c.root, c.path)) << c.path;
        EXPECT_STREQ(out.text(), c.joined);
    }
    // The check goes by components and does not resolve them: a/../b is refused although it would
    // stay below the root. A backslash separates components just as a slash does.
    const char* refused[] = {nullptr, "", "/a", "\\a", "..", "a/../b", "a\\..\\b", "a/..", "../a", "a\\..", "a/b/../../.."};
    for (const char* path : refused) {
        // Starts with text so that the check below can tell a cleared output from an untouched
        // one.
        String out("stale");
        EXPECT_FALSE(confinePath(&out, "root", path)) << (path ? path : "null");
        EXPECT_FALSE(isConfinedPath(path));
        EXPECT_STREQ(out.text(), "") << "a refused path leaves nothing to open";
    }
}

// The whole-file helpers, on the local file system and on a fake that
// misbehaves.
class WholeFileTest : public TempDirTest {
protected:
    // Used directly, without registration, since the helpers are methods of the file system
    // itself.
    LocalFileSystem m_fs;
};

TEST_F(WholeFileTest, WriteTextMakesTheDirectoryOfTheNameNotOfADottedParent) {
    ASSERT_TRUE(m_fs.writeText("com.app/files/log", "hello"));
    // 2 means a directory and 0 means nothing there. Cutting the path at its first dot would have
    // created com instead.
    EXPECT_EQ(m_fs.pathType("com.app/files"), 2u);
    EXPECT_EQ(m_fs.pathType("com"), 0u);
    String text;
    ASSERT_TRUE(m_fs.readText(&text, "com.app/files/log"));
    EXPECT_STREQ(text.text(), "hello");
}

TEST_F(WholeFileTest, EmptyTextCreatesTheFileAndReportsFalse) {
    ASSERT_TRUE(writeFile("old.txt", "previous"));
    // False means here that no text was written, yet the old contents are gone. A caller cannot
    // take false to mean that the file is unchanged.
    EXPECT_FALSE(m_fs.writeText("old.txt", ""));
    EXPECT_TRUE(fileExists("old.txt"));
    EXPECT_EQ(readFile("old.txt"), "");
    EXPECT_FALSE(m_fs.writeText("new.txt", nullptr));
    EXPECT_TRUE(fileExists("new.txt"));

    String text("stale");
    // An empty file and a missing one both give false, and the old text is cleared.
    EXPECT_FALSE(m_fs.readText(&text, "new.txt"));
    EXPECT_STREQ(text.text(), "");
    EXPECT_FALSE(m_fs.readText(&text, "missing.txt"));
}

TEST_F(WholeFileTest, BinaryRoundTrip) {
    // Zero bytes in the middle and at the end show that the length comes from the size argument
    // and not from a terminator.
    const u8 bytes[] = {0, 1, 2, 0xFF, 0};
    ASSERT_TRUE(m_fs.writeBinary("bin/data.bin", bytes, sizeof(bytes)));
    EXPECT_FALSE(m_fs.writeBinary("bin/none.bin", bytes, 0));
    Buffer buffer;
    ASSERT_TRUE(m_fs.readBinary(&buffer, "bin/data.bin"));
    ASSERT_EQ(buffer.size(), sizeof(bytes));
    EXPECT_EQ(std::memcmp(buffer.data(), bytes, sizeof(bytes)), 0);
    EXPECT_FALSE(m_fs.readBinary(&buffer, "bin/none.bin")); // empty
    EXPECT_FALSE(m_fs.readBinary(&buffer, "bin/missing.bin"));
    // The two failed reads left the earlier contents in place.
    EXPECT_EQ(buffer.size(), sizeof(bytes));
}

TEST_F(WholeFileTest, ReadBinaryAppendsToAGrowableBufferAndRefusesAFixedOneThatIsTooSmall) {
    ASSERT_TRUE(writeFile("ten.bin", "0123456789"));

    u8 block[16];
    std::memset(block, 'x', sizeof(block));
    // Wraps the caller's block with capacity 12 and size 2. The extra byte counted is for a
    // terminator, and a fixed buffer cannot grow to make room for it.
    Buffer fixed(block, 12, 2); // 2 + 10 + 1 > 12
    LogCapture log;
    EXPECT_FALSE(m_fs.readBinary(&fixed, "ten.bin"));
    EXPECT_EQ(log.countContaining("no room"), 1u);
    EXPECT_EQ(fixed.size(), 2u);
    EXPECT_EQ(fixed.data(), block);
    // The refusal comes before any byte is stored, so all 16 bytes are still x.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), sizeof(block)), std::string(16, 'x'));

    // With capacity 13 the same read fits exactly.
    Buffer roomy(block, 13, 2);
    EXPECT_TRUE(m_fs.readBinary(&roomy, "ten.bin"));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block) + 2, 10), "0123456789");

    Buffer growable;
    ASSERT_TRUE(growable.reserve(4));
    std::memcpy(growable.data(), "ab", 2);
    growable.resize(2);
    ASSERT_TRUE(m_fs.readBinary(&growable, "ten.bin"));
    EXPECT_EQ(growable.size(), 12u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(growable.data()), 12), "ab0123456789");
    // 2 + 10 + 1 = 13 bytes are needed and the block becomes 32, while the larger read below gets
    // exactly the 101 it needs.
    EXPECT_EQ(growable.capacity(), 32u);
    EXPECT_EQ(growable.data()[growable.capacity()], 0) << "terminator behind the capacity";

    // The final size is known, so the block is not doubled.
    ASSERT_TRUE(writeFile("hundred.bin", std::string(100, 'h')));
    Buffer exact;
    ASSERT_TRUE(m_fs.readBinary(&exact, "hundred.bin"));
    EXPECT_EQ(exact.size(), 100u);
    EXPECT_EQ(exact.capacity(), 101u);
    EXPECT_EQ(exact.data()[101], 0);
}

TEST(WholeFileFake, AReadShorterThanTheToldSizeFailsAndLeavesTheOutputAsItWas) {
    FakeFileSystem fs;
    fs.files["f"] = "0123456789";
    fs.readBudget = 6; // the file gives less than tell promised
    LogCapture log;

    String text("stale");
    EXPECT_FALSE(fs.readText(&text, "f"));
    // Text is cleared on failure, unlike the buffer below, which keeps its size and contents.
    EXPECT_STREQ(text.text(), "");

    Buffer buffer;
    buffer.setZeroFill(true);
    // 3 + 10 + 1 bytes fit into 64, so no new block is needed. The 6 bytes the file delivers would
    // belong at 3 to 8, and the loop below shows that none of them remain there.
    ASSERT_TRUE(buffer.reserve(64));
    buffer.resize(3);
    std::memcpy(buffer.data(), "abc", 3);
    EXPECT_FALSE(fs.readBinary(&buffer, "f"));
    EXPECT_EQ(buffer.size(), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), 3), "abc");
    for (u32 i = 3; i < buffer.capacity(); ++i) {
        ASSERT_EQ(buffer.data()[i], 0) << "a zero-filling buffer stays zeroed at " << i;
    }
    EXPECT_EQ(fs.openCount(), 0u) << "closed after the failure";
    EXPECT_EQ(log.countContaining("\"f\" gave fewer than its 10 bytes"), 2u);

    fs.readBudget = ~0ull;
    // Now the full 10 bytes arrive, but 20 were promised, so the read is still short.
    fs.claimedSize = 20; // tell claims more than the file holds
    EXPECT_FALSE(fs.readBinary(&buffer, "f"));
    EXPECT_FALSE(fs.readText(&text, "f"));
    EXPECT_EQ(buffer.size(), 3u);

    fs.claimedSize = 0;
    // With honest sizes the same buffer works again, and the data is appended behind the 3 bytes
    // it kept.
    EXPECT_TRUE(fs.readBinary(&buffer, "f"));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), buffer.size()), "abc0123456789");
}

TEST(WholeFileFake, AnUnknownOrTooLargeSizeReadsNothing) {
    FakeFileSystem fs;
    fs.files["f"] = "0123456789";
    fs.tellUnknown = true;
    LogCapture log;
    Buffer buffer;
    String text;
    EXPECT_FALSE(fs.readBinary(&buffer, "f"));
    EXPECT_FALSE(fs.readText(&text, "f"));
    EXPECT_EQ(fs.readCalls, 0);
    EXPECT_EQ(buffer.capacity(), 0u) << "nothing reserved";

    // Current size + file size + 1 passes 32 bits: refused before any
    // allocation or read.
    fs.tellUnknown = false;
    fs.claimedSize = 0xFFFFFFF0u;
    ASSERT_TRUE(buffer.reserve(64));
    buffer.resize(40);
    // 40 + 0xFFFFFFF0 + 1 would wrap to 25 in 32 bits and seem to fit into 64, so the sum must be
    // checked for overflow.
    EXPECT_FALSE(fs.readBinary(&buffer, "f"));
    EXPECT_EQ(fs.readCalls, 0);
    EXPECT_EQ(buffer.size(), 40u);
    EXPECT_EQ(buffer.capacity(), 64u);
    // These two come from the unknown size; the huge claimed size is reported as "no room"
    // instead.
    EXPECT_EQ(log.countContaining("unknown or 2 GiB"), 2u);
    EXPECT_EQ(log.countContaining("no room"), 1u);
}

class NormalizePathTest : public TempDirTest {};

TEST_F(NormalizePathTest, ResolvesToACanonicalAbsolutePath) {
    ASSERT_EQ(mkdir("sub", 0700), 0);
    ASSERT_EQ(symlink("sub", "link"), 0);
    char real[PATH_MAX];
    // The temporary directory may itself be reached through a symbolic link, so the expected path
    // is built from its resolved form.
    ASSERT_NE(realpath(".", real), nullptr);
    std::string expected = std::string(real) + "/sub";

    // Surrounding blanks and the tab are trimmed before the path is resolved.
    EXPECT_STREQ(normalizePath(String("  ./sub/../sub\t")).text(), expected.c_str());
    EXPECT_STREQ(normalizePath(String("link")).text(), expected.c_str());
    // A path that does not exist cannot be resolved and gives an empty string.
    EXPECT_STREQ(normalizePath(String("missing/x")).text(), "");
    EXPECT_STREQ(normalizePath(String("   ")).text(), "   ") << "blank comes back unchanged";
    EXPECT_STREQ(normalizePath(String("")).text(), "");
}

} // namespace
} // namespace kelvo
