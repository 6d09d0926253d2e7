/*
 * Gives each test a directory of its own and cleans it up. enter remembers the current directory,
 * creates a uniquely named folder and moves into it; leave goes back first and then deletes the
 * tree through removeAt. The fixtures tie these two calls to SetUp and TearDown, and the derived
 * one nests the file system registry inside them.
 */
#include "support/temp_dir.h"

#include "engine/filesystem/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace kelvo::test {

namespace {

// Removes name inside the directory parent, relative to it all the way down,
// so that trees deeper than PATH_MAX go too. Links are removed, never followed.
void removeAt(int parent, const char* name) {
    struct stat info;
    if (fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (S_ISDIR(info.st_mode)) {
        fchmodat(parent, name, 0700, 0); // tests may leave read-only directories
        int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            // On success the directory stream owns fd and closedir closes it, so close is needed
            // just when fdopendir fails.
            DIR* dir = fdopendir(fd);
            if (dir != nullptr) {
                while (const dirent* entry = readdir(dir)) {
                    std::string child = entry->d_name;
                    if (child != "." && child != "..") {
                        removeAt(dirfd(dir), child.c_str());
                    }
                }
                closedir(dir);
            } else {
                close(fd);
            }
        }
        // AT_REMOVEDIR works on an empty directory only, so this has to follow the loop over the
        // children.
        unlinkat(parent, name, AT_REMOVEDIR);
    } else {
        unlinkat(parent, name, 0);
    }
}

} // namespace

bool TempDir::enter(const char* name) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        ADD_FAILURE() << "getcwd failed";
        return false;
    }
    m_previous = cwd;
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/kelvo-" + name + "-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why it gets the string's own buffer and
    // pattern is the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed: " << pattern;
        return false;
    }
    // Stored before chdir, so that leave still removes the folder if entering it fails.
    m_dir = pattern;
    if (chdir(m_dir.c_str()) != 0) {
        ADD_FAILURE() << "chdir failed: " << m_dir;
        return false;
    }
    return true;
}

void TempDir::leave() {
    if (!m_previous.empty()) {
        EXPECT_EQ(chdir(m_previous.c_str()), 0);
        m_previous.clear();
    }
    if (!m_dir.empty()) {
        // m_dir is kept, so path() still answers after leave; a second leave finds nothing to
        // remove and returns early.
        removeAt(AT_FDCWD, m_dir.c_str());
    }
}

void TempDirTest::SetUp() {
    ASSERT_TRUE(m_temp.enter("test"));
}

void TempDirTest::TearDown() {
    m_temp.leave();
}

void DefaultFileSystemsTest::SetUp() {
    // The directory is entered first, so the registry is created with the test's folder as current
    // directory; TearDown undoes the two in reverse.
    TempDirTest::SetUp();
    FileSystemRegistry::createDefaults();
}

void DefaultFileSystemsTest::TearDown() {
    FileSystemRegistry::destroyAll();
    TempDirTest::TearDown();
}

bool TempDirTest::writeFile(const char* path, const std::string& bytes) {
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) {
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose comes first in the expression so that the file is closed even after a short write,
    // and errors from the final flush count too.
    return std::fclose(file) == 0 && ok;
}

std::string TempDirTest::readFile(const char* path) {
    std::string bytes;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return bytes;
    }
    char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof(block), file)) > 0) {
        bytes.append(block, got);
    }
    std::fclose(file);
    return bytes;
}

bool TempDirTest::fileExists(const char* path) {
    struct stat info;
    return stat(path, &info) == 0;
}

} // namespace kelvo::test
