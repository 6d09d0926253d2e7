// The FileSystem table on the default file system: directories made with
// their parents, listings as the file system gives them, and script paths
// that would leave the story's file system refused.

#include "engine/core/array.h"
#include "engine/filesystem/filesystem.h"
#include "lapi_nodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace kelvo {
namespace {

using Texts = std::vector<std::string>;

bool isDir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class FileSystemBindingTest : public test::BindingStoryTest {
protected:
    void SetUp() override {
        test::BindingStoryTest::SetUp();
        ASSERT_TRUE(story().play(test::lapiScript("filesystem.lua")));
    }

    // What the default file system lists, sorted and joined as the script does.
    static std::pair<std::string, std::string> listed(const char* dir, const char* ext, bool recursive) {
        Array<String> names;
        FileSystemRegistry::getDefault()->listFiles(&names, dir, ext, recursive);
        std::vector<std::string> sorted;
        for (u32 i = 0; i < names.count(); ++i) {
            sorted.emplace_back(names[i].text());
        }
        std::sort(sorted.begin(), sorted.end());
        std::string joined;
        for (const std::string& n : sorted) {
            joined += (joined.empty() ? "" : ",") + n;
        }
        return {std::to_string(sorted.size()), joined};
    }
};

TEST_F(FileSystemBindingTest, MakesDirectoriesWithTheirParentsAndListsAsTheFileSystemDoes) {
    test::LuaRun r = story().run("return makeTree()");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.values, (Texts{"true", "true"})) << "an existing directory is made again";
    char cwd[4096] = {};
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_TRUE(isDir(std::string(cwd) + "/a/b/c"));

    ASSERT_TRUE(writeFile("a/one.txt", "1"));
    ASSERT_TRUE(writeFile("a/two.dat", "2"));
    ASSERT_TRUE(writeFile("a/b/three.txt", "3"));
    ASSERT_TRUE(writeFile("a/b/c/four.txt", "4"));
    struct Case {
        const char* ext;
        bool recursive;
        const char* flag;
    };
    for (const Case& c : {Case{"txt", false, "false"}, Case{"txt", true, "true"}, Case{"", true, "true"},
                          Case{"", false, "false"}, Case{"dat", true, "true"}}) {
        SCOPED_TRACE(std::string(c.ext) + (c.recursive ? " recursive" : ""));
        const auto expected = listed("a", c.ext, c.recursive);
        r = story().run(std::string("return list('a', '") + c.ext + "', " + c.flag + ")");
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.values, (Texts{expected.first, expected.second}));
    }
    const auto deep = listed("a", "txt", true);
    EXPECT_NE(deep.second.find("four.txt"), std::string::npos) << deep.second;
    // The recursive flag is true only for the boolean true.
    r = story().run("return list('a', 'txt', 1)");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.values[0], listed("a", "txt", false).first);
    EXPECT_NE(story().eval("try(FileSystem.getFilesInDirectory, 'a', 'txt')").find("expected"), std::string::npos);
    EXPECT_NE(story().eval("try(FileSystem.mkdir)").find("expected"), std::string::npos);
}

TEST_F(FileSystemBindingTest, PathsOutsideTheStorysFileSystemAreRefused) {
    // The file system works from a directory inside the test's own, so
    // "../x" would land where the test can look.
    const std::string inner = tempDir() + "/inner";
    ASSERT_EQ(mkdir(inner.c_str(), 0700), 0);
    ASSERT_EQ(chdir(inner.c_str()), 0);
    const std::string parent = tempDir();
    test::LuaRun r = story().run("return escapes()");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.values, (Texts{"nil", "nil", "nil", "0", "0", "0"}));
    EXPECT_FALSE(isDir(parent + "/x"));
    EXPECT_FALSE(isDir("/tmp/kelvo-escape-x"));
    EXPECT_FALSE(isDir("x"));
}

} // namespace
} // namespace kelvo
