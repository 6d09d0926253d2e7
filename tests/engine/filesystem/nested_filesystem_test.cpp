/*
 * Pits a file system layered over two children against scripted in-memory fakes, to pin down which
 * child answers each call. Lookups and reads go to the primary first and fall through to the
 * secondary, while removal asks both. The fixture gives the children one shared path with
 * different text, so a result shows which child it came from. Two tests stand outside the fixture:
 * one configures the real registry for different story addresses, the other uses a pair with no
 * children at all.
 */
#include "engine/filesystem/nested_filesystem.h"
#include "engine/filesystem/internal_filesystem.h"

#include "engine/filesystem/local_filesystem.h"
#include "engine/filesystem/network_filesystem.h"
#include "engine/filesystem/package_filesystem.h"
#include "engine/filesystem/stream.h"
#include "fake_filesystem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kelvo {
namespace {

using test::FakeFileSystem;

// A fake whose directory operations, status and whole-file reads can be told
// what to answer.
class ScriptedFileSystem : public FakeFileSystem {
public:
    // The base is constructed before m_record, so at that moment it receives only the record's
    // address; the contents are there once the member initializer has run.
    explicit ScriptedFileSystem(const char* typeName) : FakeFileSystem(&m_record), m_record(typeName, FileSystem::typeRecord()) {}

    bool canMakeDirs = true;
    u32 sizeAnswer = 0;           // fileSize of a missing file
    bool breaksReadBinary = false; // appends junk, then fails
    i32 chmodAnswer = 0;
    u32 listAnswer = 0;

    // With the switch off the fake is never asked, so a refused call leaves no trace in it.
    bool makeDir(const char* path, u32 mode) override {
        return canMakeDirs && FakeFileSystem::makeDir(path, mode);
    }
    bool makeDirs(const char* path) override { return canMakeDirs && FakeFileSystem::makeDirs(path); }
    // Paths in the map keep their real size; sizeAnswer speaks only for absent ones, which lets a
    // test choose between 0 and 0xFFFFFFFF.
    u32 fileSize(const char* path) override {
        return files.count(path) != 0 ? FakeFileSystem::fileSize(path) : sizeAnswer;
    }
    i32 chmod(const char*, u32) override { return chmodAnswer; }
    u32 listFiles(Array<String>* out, const char*, const char*, bool) override {
        for (u32 i = 0; i < listAnswer; ++i) {
            out->pushBack(String("listed"));
        }
        return listAnswer;
    }
    bool readBinary(Buffer* out, const char* path) override {
        if (!breaksReadBinary) {
            return FakeFileSystem::readBinary(out, path);
        }
        // Room is reserved before the copy because the bytes land beyond size(); the resize then
        // makes them part of the buffer, which is the mess a caller has to undo.
        out->reserveAppend(5);
        std::memcpy(out->data() + out->size(), "JUNK!", 5);
        out->resize(out->size() + 5);
        return false;
    }

private:
    // Held per object, so the two fakes carry separate type records.
    TypeRecord m_record;
};

// Items of one byte make the result of read a byte count. A refusal of -1 becomes an empty string,
// so callers can compare text directly.
std::string readUpTo(FileSystem& fs, u64 handle, u32 n) {
    std::string out(n, '\0');
    i32 got = fs.read(out.data(), 1, n, handle);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

class NestedFileSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_primary.files["both.txt"] = "from the primary";
        m_primary.files["primary.txt"] = "only primary";
        m_secondary.files["both.txt"] = "from the secondary";
        m_secondary.files["secondary.txt"] = "only secondary";
        m_nested.setPair(&m_primary, &m_secondary);
    }

    // The children are declared before m_nested and so outlive it, since members are destroyed in
    // reverse order and m_nested was given their addresses.
    ScriptedFileSystem m_primary{"PrimaryFake"};
    ScriptedFileSystem m_secondary{"SecondaryFake"};
    NestedFileSystem m_nested;
};

TEST(NestedFileSystemStory, ConfigureMakesTheNestedFileSystemTheDefault) {
    // The registry is shared by the whole process, so it is rebuilt here for the index checks to
    // hold whatever ran earlier.
    FileSystemRegistry::destroyAll();
    FileSystemRegistry::createDefaults();
    FileSystem* local = FileSystemRegistry::getDefault();
    FileSystem* nested = FileSystemRegistry::findByType(NestedFileSystem::typeRecord());
    FileSystem* network = FileSystemRegistry::findByType(NetworkFileSystem::typeRecord());
    ASSERT_NE(nested, nullptr);
    // Pinned before configuring, because the swap is proved by finding the local file system at
    // this same index afterwards.
    ASSERT_EQ(FileSystemRegistry::get(1), nested);

    ASSERT_TRUE(configureStoryFileSystems("", ""));
    EXPECT_EQ(FileSystemRegistry::getDefault(), nested);
    EXPECT_EQ(FileSystemRegistry::get(1), local); // the nested one's old place
    EXPECT_EQ(static_cast<NestedFileSystem*>(nested)->primary(), local);
    // Without a JVM the host assets are an empty file system.
    FileSystem* internal = FileSystemRegistry::findByType(InternalFileSystem::typeRecord());
    ASSERT_NE(internal, nullptr);
    EXPECT_EQ(static_cast<NestedFileSystem*>(nested)->secondary(), internal);
    EXPECT_FALSE(static_cast<InternalFileSystem*>(internal)->hasPackage());
    EXPECT_EQ(nested->pathType("common/shaders/ui/passthru.shd"), 0u);

    // An http address picks the network file system as primary. The nested one is already the
    // default, so a repeated call must change only its children and not swap the places back.
    ASSERT_TRUE(configureStoryFileSystems("http://host/story/manifest.xml", ""));
    EXPECT_EQ(FileSystemRegistry::getDefault(), nested);
    EXPECT_EQ(static_cast<NestedFileSystem*>(nested)->primary(), network);
    EXPECT_EQ(FileSystemRegistry::count(), 5u);

    FileSystem* package = FileSystemRegistry::findByType(PackageFileSystem::typeRecord());
    // A local path ending in .kqp picks the package file system instead.
    ASSERT_TRUE(configureStoryFileSystems("/sdcard/story.kqp", ""));
    EXPECT_EQ(static_cast<NestedFileSystem*>(nested)->primary(), package);
    FileSystemRegistry::destroyAll();
}

TEST_F(NestedFileSystemTest, APathInBothReadsThroughThePrimary) {
    EXPECT_EQ(m_nested.pathType("both.txt"), 1u);
    u64 h = m_nested.open("both.txt", "rb");
    ASSERT_NE(h, 0u);
    EXPECT_EQ(readUpTo(m_nested, h, 100), "from the primary");
    // Checked while h is still open, so a second handle taken from the secondary would show up
    // here.
    EXPECT_EQ(m_secondary.openCount(), 0u);
    // The read before asked for 100 bytes of a 16-byte text and reached the end; the seek must
    // bring the handle back so that eof turns false again.
    EXPECT_TRUE(m_nested.seek(h, 5, 0));
    EXPECT_EQ(m_nested.tell(h), 5u);
    EXPECT_FALSE(m_nested.eof(h));
    EXPECT_TRUE(m_nested.close(h));
    EXPECT_EQ(m_primary.openCount(), 0u);
    EXPECT_FALSE(m_nested.close(h));

    String text;
    ASSERT_TRUE(m_nested.readText(&text, "both.txt"));
    EXPECT_STREQ(text.text(), "from the primary");
}

TEST_F(NestedFileSystemTest, APathOnlyInTheSecondaryIsAnsweredByIt) {
    EXPECT_EQ(m_nested.pathType("secondary.txt"), 1u);
    EXPECT_EQ(m_nested.pathType("nowhere.txt"), 0u);
    u64 h = m_nested.open("secondary.txt", "rb");
    ASSERT_NE(h, 0u);
    EXPECT_EQ(m_secondary.openCount(), 1u);
    EXPECT_EQ(readUpTo(m_nested, h, 100), "only secondary");
    EXPECT_TRUE(m_nested.close(h));
    EXPECT_EQ(m_secondary.openCount(), 0u);
    EXPECT_EQ(m_nested.open("nowhere.txt", "rb"), 0u);

    // The old content shows whether the text is replaced or appended to.
    String text("old");
    ASSERT_TRUE(m_nested.readText(&text, "secondary.txt"));
    EXPECT_STREQ(text.text(), "only secondary");
    EXPECT_FALSE(m_nested.readText(&text, "nowhere.txt"));
}

TEST_F(NestedFileSystemTest, HandlesItNeverGaveOutAreRefused) {
    u64 childHandle = m_primary.open("primary.txt", "rb"); // the child's own, not ours
    ASSERT_NE(childHandle, 0u);
    char byte;
    // Zero, an arbitrary number and a value off from a live child handle are all refused. Each
    // call has its own refusal: -1 for counts, 0xFFFFFFFF for tell, and true for eof, so a loop
    // that runs until eof ends.
    for (u64 h : {u64{0}, u64{12345}, childHandle + 100}) {
        EXPECT_EQ(m_nested.read(&byte, 1, 1, h), -1);
        EXPECT_EQ(m_nested.write(&byte, 1, 1, h), -1);
        EXPECT_EQ(m_nested.printf(h, "%d", 1), -1);
        EXPECT_FALSE(m_nested.seek(h, 0, 0));
        EXPECT_FALSE(m_nested.flush(h));
        EXPECT_EQ(m_nested.tell(h), 0xFFFFFFFFu);
        EXPECT_TRUE(m_nested.eof(h));
        EXPECT_FALSE(m_nested.close(h));
    }
    m_primary.close(childHandle);
}

// Both children count handles from 1: the nested handles keep them apart.
TEST_F(NestedFileSystemTest, ChildrenWithEqualHandleValuesAreRoutedRight) {
    u64 p = m_nested.open("primary.txt", "rb");
    u64 s = m_nested.open("secondary.txt", "rb");
    ASSERT_NE(p, 0u);
    ASSERT_NE(s, 0u);
    EXPECT_NE(p, s);
    // Both texts start with "only", so this step merely moves the two positions; the reads that
    // follow tell the children apart and show that each handle kept its own place.
    EXPECT_EQ(readUpTo(m_nested, p, 4), "only");
    EXPECT_EQ(readUpTo(m_nested, s, 4), "only");
    EXPECT_EQ(readUpTo(m_nested, p, 100), " primary");
    EXPECT_TRUE(m_nested.close(p));
    EXPECT_EQ(m_primary.openCount(), 0u);
    EXPECT_EQ(m_secondary.openCount(), 1u);
    EXPECT_EQ(readUpTo(m_nested, s, 100), " secondary");
    EXPECT_TRUE(m_nested.close(s));
    EXPECT_EQ(m_nested.openCount(), 0u);
}

// The primary appends "JUNK!" to the caller's five bytes and then fails. The nested file system
// has to cut the buffer back to five before asking the secondary, or the result would be
// "head:JUNK!only secondary".
TEST_F(NestedFileSystemTest, AFailedPrimaryReadBinaryLeavesTheBufferForTheSecondary) {
    m_primary.breaksReadBinary = true;
    Buffer buffer;
    ASSERT_TRUE(buffer.reserve(16));
    std::memcpy(buffer.data(), "head:", 5);
    ASSERT_TRUE(buffer.resize(5));
    ASSERT_TRUE(m_nested.readBinary(&buffer, "secondary.txt"));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), buffer.size()), "head:only secondary");
    EXPECT_FALSE(m_nested.readBinary(&buffer, "nowhere.txt"));
    // Both children failed this time, so the size is still 5 + 14 = 19 and the primary's junk is
    // gone again.
    EXPECT_EQ(buffer.size(), 19u);
}

// The scripted answers stay set from one step to the next, so the order of the steps matters.
TEST_F(NestedFileSystemTest, PathOperationsFallBackOrAskBoth) {
    // makeDirs: true when either can.
    m_primary.canMakeDirs = false;
    EXPECT_TRUE(m_nested.makeDirs("a/b"));
    EXPECT_TRUE(m_nested.makeDir("a", 0700));
    m_secondary.canMakeDirs = false;
    EXPECT_FALSE(m_nested.makeDirs("a/b"));

    // fileSize: 0 is an answer; only 0xFFFFFFFF passes the question on.
    EXPECT_EQ(m_nested.fileSize("secondary.txt"), 0u);
    m_primary.sizeAnswer = 0xFFFFFFFFu;
    EXPECT_EQ(m_nested.fileSize("secondary.txt"), 14u);
    // The primary has this path, so its real size of 16 wins over the scripted answer.
    EXPECT_EQ(m_nested.fileSize("both.txt"), 16u);

    // chmod: -1 only when both fail.
    m_primary.chmodAnswer = -1;
    EXPECT_EQ(m_nested.chmod("x", 0600), 0);
    m_secondary.chmodAnswer = -1;
    EXPECT_EQ(m_nested.chmod("x", 0600), -1);

    // listFiles: the primary's count unless it is 0.
    Array<String> out;
    m_secondary.listAnswer = 2;
    // The primary lists nothing, so the secondary's two count; once the primary lists one, the
    // secondary's two no longer matter.
    EXPECT_EQ(m_nested.listFiles(&out, nullptr, nullptr, false), 2u);
    m_primary.listAnswer = 1;
    EXPECT_EQ(m_nested.listFiles(&out, nullptr, nullptr, false), 1u);

    // status: the primary's unless it is 1.
    EXPECT_EQ(m_nested.status(), 0);
    // Status 1 passes the question on and yields the secondary's 3, while 2 is returned as it is
    // even though the secondary still says 3.
    m_primary.statusValue = 1;
    m_secondary.statusValue = 3;
    EXPECT_EQ(m_nested.status(), 3);
    m_primary.statusValue = 2;
    EXPECT_EQ(m_nested.status(), 2);

    // remove: both are asked.
    EXPECT_TRUE(m_nested.remove("both.txt"));
    EXPECT_EQ(m_primary.files.count("both.txt"), 0u);
    EXPECT_EQ(m_secondary.files.count("both.txt"), 0u);
}

// With no child to ask, each call gives the answer it would give if both had failed, without
// touching a null child.
TEST(NestedFileSystemAlone, WithoutChildrenNothingIsThere) {
    NestedFileSystem nested;
    EXPECT_EQ(nested.status(), 1);
    EXPECT_EQ(nested.pathType("x"), 0u);
    EXPECT_EQ(nested.fileSize("x"), 0xFFFFFFFFu);
    EXPECT_EQ(nested.open("x", "rb"), 0u);
    EXPECT_FALSE(nested.makeDirs("x"));
    EXPECT_EQ(nested.chmod("x", 0600), -1);
    String text;
    EXPECT_FALSE(nested.readText(&text, "x"));
    Buffer buffer;
    EXPECT_FALSE(nested.readBinary(&buffer, "x"));
    EXPECT_FALSE(nested.writeText("x", "y"));
}

} // namespace
} // namespace kelvo
