#pragma once
// A temporary directory of the test's own, made before each test and entered
// as the current directory; the previous directory is restored and the tree
// removed afterwards. Tests that touch files derive their fixture from it.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace kelvo::test {

// A fresh folder below $TMPDIR (or /tmp), named kelvo-<name>-XXXXXX, entered
// as the current directory; leave() goes back and removes the tree.
class TempDir {
public:
    // Records gtest failures and returns false when a step fails.
    bool enter(const char* name);
    void leave();

    // Absolute path of the folder (empty before enter).
    const std::string& path() const { return m_dir; }

private:
    std::string m_dir;
    std::string m_previous;
};

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Absolute path of the directory.
    const std::string& tempDir() const { return m_temp.path(); }

    // Whole-file helpers that bypass the engine, for setting up and checking.
    static bool writeFile(const char* path, const std::string& bytes);
    static std::string readFile(const char* path);
    static bool fileExists(const char* path);

private:
    TempDir m_temp;
};

// A TempDirTest with the default file systems registered for each test.
class DefaultFileSystemsTest : public TempDirTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace kelvo::test
