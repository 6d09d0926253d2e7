/*
 * Tests the file system that works directly on the operating system's files, with relative paths
 * resolved in a temporary directory. Fixtures are made with plain system calls or the base class
 * helpers, and the results are then checked through m_fs. The cases cover directory creation,
 * listing and its filter, open handles, sizes from 2 GiB up and operations on paths. Some tests
 * depend on the process's current directory, so a test that changes it must go back before using
 * relative paths again.
 */
#include "engine/filesystem/local_filesystem.h"

#include "engine/filesystem/stream.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using test::TempDirTest;

class LocalFileSystemTest : public TempDirTest {
protected:
    // Paths listed, sorted, so that the system's entry order does not matter.
    std::vector<std::string> list(const char* dir, const char* extension, bool recursive, u32* count = nullptr) {
        Array<String> out;
        // The returned number is handed out separately from the list, so tests can check that the
        // two agree.
        u32 n = m_fs.listFiles(&out, dir, extension, recursive);
        if (count != nullptr) {
            *count = n;
        }
        std::vector<std::string> paths;
        for (const String& s : out) {
            paths.push_back(s.text());
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    LocalFileSystem m_fs;
};

using Paths = std::vector<std::string>;

TEST_F(LocalFileSystemTest, PathTypeAndFileSize) {
    ASSERT_EQ(mkdir("dir", 0700), 0);
    ASSERT_TRUE(writeFile("file.bin", "12345"));
    EXPECT_EQ(m_fs.pathType("missing"), 0u);
    EXPECT_EQ(m_fs.pathType("file.bin"), 1u);
    EXPECT_EQ(m_fs.pathType("dir"), 2u);
    EXPECT_EQ(m_fs.pathType(nullptr), 0u);
    EXPECT_EQ(m_fs.fileSize("file.bin"), 5u);
    EXPECT_EQ(m_fs.fileSize("dir"), 0u);
    // A missing file gives 0 just as a directory does, so only pathType tells them apart.
    EXPECT_EQ(m_fs.fileSize("missing"), 0u);
    EXPECT_STREQ(m_fs.localPath("dir/x"), "dir/x");
    EXPECT_EQ(m_fs.status(), 0);
}

TEST_F(LocalFileSystemTest, MakeDirsCreatesEveryMissingComponent) {
    EXPECT_TRUE(m_fs.makeDirs("a//b"));
    EXPECT_EQ(m_fs.pathType("a"), 2u);
    EXPECT_EQ(m_fs.pathType("a/b"), 2u);
    EXPECT_TRUE(m_fs.makeDirs("a//b")) << "an existing directory counts as made";
    // A backslash separates components just as '/' does, and the doubled '/' above counts as one.
    EXPECT_TRUE(m_fs.makeDirs("p\\q"));
    EXPECT_EQ(m_fs.pathType("p/q"), 2u);

    std::string absolute = tempDir() + "/x/y";
    EXPECT_TRUE(m_fs.makeDirs(absolute.c_str()));
    EXPECT_EQ(m_fs.pathType("x/y"), 2u);

    // An empty path has nothing to create and succeeds, while null is refused.
    EXPECT_TRUE(m_fs.makeDirs(""));
    EXPECT_FALSE(m_fs.makeDirs(nullptr));
}

TEST_F(LocalFileSystemTest, ANameThatIsARegularFileIsNotADirectory) {
    ASSERT_TRUE(writeFile("plain", "x"));
    // mkdir reports EEXIST for a file and a directory alike, so makeDir has to look at what is
    // there: an existing directory is a success, a file is not.
    EXPECT_FALSE(m_fs.makeDir("plain", 0700));
    EXPECT_FALSE(m_fs.makeDirs("plain/sub"));
    ASSERT_EQ(mkdir("dir", 0700), 0);
    EXPECT_TRUE(m_fs.makeDir("dir", 0700));
    // makeDir creates one level only. Missing parents are the work of makeDirs.
    EXPECT_FALSE(m_fs.makeDir("missing/sub", 0700));
}

TEST_F(LocalFileSystemTest, ListFilesFiltersByTheTextAfterThePathsLastDot) {
    ASSERT_EQ(mkdir("scripts", 0700), 0);
    ASSERT_TRUE(writeFile("scripts/x.lua", ""));
    ASSERT_TRUE(writeFile("scripts/x.txt", ""));
    ASSERT_TRUE(writeFile("scripts/README", ""));
    u32 count = 0;
    // "scripts/README" has no dot anywhere in its path, so no extension can be compared and it
    // passes the filter.
    EXPECT_EQ(list("scripts", "lua", false, &count), (Paths{"scripts/README", "scripts/x.lua"}));
    EXPECT_EQ(count, 2u);
    // The last dot of "./scripts/README" is the directory's.
    EXPECT_EQ(list("./scripts", "lua", false), (Paths{"./scripts/x.lua"}));
    EXPECT_EQ(list("scripts", nullptr, false, &count), (Paths{"scripts/README", "scripts/x.lua", "scripts/x.txt"}));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(list("missing", nullptr, true, &count), Paths{});
    EXPECT_EQ(count, 0u);
}

TEST_F(LocalFileSystemTest, ANullDirListsBareNamesAndRecursesAsNameSlashSub) {
    ASSERT_TRUE(writeFile("top.lua", ""));
    ASSERT_EQ(mkdir("sub", 0700), 0);
    ASSERT_TRUE(writeFile("sub/deep.lua", ""));
    ASSERT_EQ(mkdir("sub/more", 0700), 0);
    ASSERT_TRUE(writeFile("sub/more/deeper.lua", ""));
    u32 count = 0;
    // Without a directory the current one is listed, and the paths carry no "./" in front.
    EXPECT_EQ(list(nullptr, "lua", true, &count), (Paths{"sub/deep.lua", "sub/more/deeper.lua", "top.lua"}));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(list(nullptr, "lua", false), (Paths{"top.lua"}));
}

TEST_F(LocalFileSystemTest, RecursionNeverEntersSymbolicLinks) {
    ASSERT_EQ(mkdir("loop", 0700), 0);
    ASSERT_TRUE(writeFile("loop/f.txt", ""));
    // Following "self" would never end, and "up" leads to the parent, which contains "loop" again.
    // The dangling link is neither a file nor a directory and isn't listed.
    ASSERT_EQ(symlink(".", "loop/self"), 0);
    ASSERT_EQ(symlink("..", "loop/up"), 0);
    ASSERT_EQ(symlink("f.txt", "loop/alias.txt"), 0); // a link to a file is a file
    ASSERT_EQ(symlink("nowhere", "loop/dangling"), 0);
    u32 count = 0;
    EXPECT_EQ(list("loop", nullptr, true, &count), (Paths{"loop/alias.txt", "loop/f.txt"}));
    EXPECT_EQ(count, 2u);
}

TEST_F(LocalFileSystemTest, AnEntryWhosePathDoesNotFitIsSkippedNotCut) {
    // A chain of directories with a file at every level; the deeper paths
    // pass 4095 characters. Built relative to each level, as the whole path
    // is too long for the system calls.
    const std::string name(200, 'd');
    int fd = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::set<std::string> fitting;
    std::string path = "tree";
    ASSERT_EQ(mkdirat(fd, "tree", 0700), 0);
    int level = openat(fd, "tree", O_RDONLY | O_DIRECTORY);
    close(fd);
    for (int depth = 0; depth < 24; ++depth) {
        int file = openat(level, "f.txt", O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(file, 0);
        close(file);
        // "/f.txt" adds 6 characters. At depth d the path has 4 + 201 * d characters, so depth 20
        // gives 4030 and fits, while depth 21 gives 4231 and doesn't. 21 of the 24 files are
        // expected.
        if (path.size() + 6 <= 4095) {
            fitting.insert(path + "/f.txt");
        }
        ASSERT_EQ(mkdirat(level, name.c_str(), 0700), 0);
        int next = openat(level, name.c_str(), O_RDONLY | O_DIRECTORY);
        // Closed before the check, so only one level is open at a time and a failure leaks
        // nothing.
        close(level);
        ASSERT_GE(next, 0);
        level = next;
        path += "/" + name;
    }
    close(level);
    ASSERT_GT(path.size(), 4095u);

    u32 count = 0;
    Paths listed = list("tree", nullptr, true, &count);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), fitting);
    EXPECT_EQ(count, fitting.size());
}

TEST_F(LocalFileSystemTest, TellAndFileSizeGiveUnknownFromTwoGibibytes) {
    // A sparse file: nothing is written but its length.
    const off_t length = (off_t(4) << 30) + 20;
    int fd = open("sparse.bin", O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, length), 0);
    close(fd);

    EXPECT_EQ(m_fs.fileSize("sparse.bin"), 0xFFFFFFFFu);
    u64 handle = m_fs.open("sparse.bin", "rb");
    ASSERT_NE(handle, 0u);
    // The handle is the FILE pointer stored as an integer, so the test can place the file with
    // fseeko, which takes 64-bit offsets.
    FILE* file = reinterpret_cast<FILE*>(static_cast<uintptr_t>(handle));
    struct Case {
        off_t position;
        u32 told;
    };
    // 0x7FFFFFFF is the last position told as it is. From 2 GiB on the answer is 0xFFFFFFFF, so a
    // caller never gets a wrapped number.
    const Case cases[] = {
        {10, 10},
        {0x7FFFFFFF, 0x7FFFFFFFu},
        {off_t(2) << 30, 0xFFFFFFFFu},
        {(off_t(2) << 30) + 10, 0xFFFFFFFFu},
        {(off_t(4) << 30) + 10, 0xFFFFFFFFu}, // its low 32 bits would read 10
    };
    for (const Case& c : cases) {
        ASSERT_EQ(fseeko(file, c.position, SEEK_SET), 0);
        EXPECT_EQ(m_fs.tell(handle), c.told) << c.position;
    }
    EXPECT_TRUE(m_fs.close(handle));

    Buffer buffer;
    test::LogCapture log;
    EXPECT_FALSE(m_fs.readBinary(&buffer, "sparse.bin"));
    EXPECT_EQ(log.countContaining("unknown or 2 GiB"), 1u);
    EXPECT_EQ(buffer.capacity(), 0u) << "nothing reserved for an unknown size";
}

TEST_F(LocalFileSystemTest, HandleOperations) {
    u64 handle = m_fs.open("out.txt", "w+b");
    ASSERT_NE(handle, 0u);
    // The result "100%|7" has 6 characters. The '%' inside the argument is copied and not read as
    // a format.
    EXPECT_EQ(m_fs.printf(handle, "%s|%d", "100%", 7), 6) << "outside text as an argument, never the format";
    EXPECT_EQ(m_fs.write("abc", 1, 3, handle), 3);
    EXPECT_EQ(m_fs.write("abc", 0, 3, handle), 0);
    EXPECT_TRUE(m_fs.flush(handle));
    // C requires a flush or a seek between writing and reading on one stream. The file has 9
    // bytes, so 3 back from the end is 6.
    EXPECT_TRUE(m_fs.seek(handle, -3, 2));
    EXPECT_EQ(m_fs.tell(handle), 6u);
    // Zeroed, so the 3 bytes read below end in a terminator and can be compared as a string.
    char out[8] = {};
    // Asks for 8 bytes with 3 left. Running into the end is what sets eof.
    EXPECT_EQ(m_fs.read(out, 1, 8, handle), 3);
    EXPECT_STREQ(out, "abc");
    EXPECT_TRUE(m_fs.eof(handle));
    EXPECT_TRUE(m_fs.seek(handle, 2, 0));
    EXPECT_TRUE(m_fs.seek(handle, 1, 1));
    EXPECT_EQ(m_fs.tell(handle), 3u);
    EXPECT_EQ(m_fs.read(out, 2, 0, handle), 0);
    EXPECT_TRUE(m_fs.close(handle));
    EXPECT_EQ(readFile("out.txt"), "100%|7abc");

    EXPECT_EQ(m_fs.open("missing/x", "r"), 0u);
    EXPECT_EQ(m_fs.open(nullptr, "r"), 0u);
    EXPECT_FALSE(m_fs.close(0));
    EXPECT_EQ(m_fs.tell(0), 0xFFFFFFFFu);
}

TEST_F(LocalFileSystemTest, PathOperations) {
    ASSERT_TRUE(writeFile("f.txt", "x"));
    // The first entry is the access time and the second the modification time. They differ, so the
    // check below shows which one fileTime returns.
    struct timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "f.txt", times, 0), 0);
    u64 mtime = 0;
    EXPECT_TRUE(m_fs.fileTime("f.txt", &mtime));
    EXPECT_EQ(mtime, 1234567890u);
    EXPECT_FALSE(m_fs.fileTime("missing", &mtime));

    // Returns 0 or -1 like the system call, not a bool like the calls around it.
    EXPECT_EQ(m_fs.chmod("f.txt", 0600), 0);
    EXPECT_EQ(m_fs.chmod("missing", 0600), -1);

    ASSERT_EQ(mkdir("sub", 0700), 0);
    EXPECT_TRUE(m_fs.changeDir("sub"));
    char cwd[4096];
    ASSERT_TRUE(m_fs.currentDir(cwd, sizeof(cwd)));
    // Only the end is compared, as the path of the temporary directory differs between runs.
    EXPECT_EQ(std::string(cwd).substr(std::string(cwd).size() - 4), "/sub");
    // Two bytes can't hold a path that ends in "/sub", so the call must fail and not cut the path.
    EXPECT_FALSE(m_fs.currentDir(cwd, 2));
    // Needed before the removal below, where "f.txt" is looked up from the parent directory.
    EXPECT_TRUE(m_fs.changeDir(".."));
    EXPECT_FALSE(m_fs.changeDir("missing"));

    EXPECT_TRUE(m_fs.remove("f.txt"));
    EXPECT_FALSE(fileExists("f.txt"));
    EXPECT_FALSE(m_fs.remove("f.txt"));
}

} // namespace
} // namespace kelvo
