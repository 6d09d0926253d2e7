/*
 * Packs a small directory tree with a storage rule for each kind of file and reads the entries
 * back through the engine's package file system, byte for byte. The writer first gathers files and
 * then produces the package, either on disk or in memory together with its records. The records
 * show which storage each file got, and the file system shows that the engine can undo it.
 */
#include "package/package_writer.h"

#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/package_filesystem.h"
#include "support/package_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kelvo {
namespace {

class PackageWriterTest : public test::TempDirTest {
protected:
    // The base class is set up first and torn down last, so the file systems live within the
    // lifetime of the temporary directory.
    void SetUp() override {
        TempDirTest::SetUp();
        FileSystemRegistry::createDefaults();
    }
    void TearDown() override {
        FileSystemRegistry::destroyAll();
        TempDirTest::TearDown();
    }
};

TEST_F(PackageWriterTest, PacksADirectoryUnderThePathsTheEngineAsksFor) {
    ASSERT_EQ(mkdir("root", 0700), 0);
    ASSERT_EQ(mkdir("root/story", 0700), 0);
    ASSERT_EQ(mkdir("root/story/scripts", 0700), 0);
    ASSERT_EQ(mkdir("root/story/data", 0700), 0);
    // Different sizes and seeds keep the three contents apart, so an entry found under the wrong
    // path fails the comparison.
    std::vector<u8> script = test::wordBytes(5000, 1);
    std::vector<u8> mesh = test::wordBytes(200000, 2);
    std::vector<u8> notes = test::wordBytes(90000, 3);
    ASSERT_TRUE(writeFile("root/story/scripts/app.lua", std::string(script.begin(), script.end())));
    ASSERT_TRUE(writeFile("root/story/data/mesh.bin", std::string(mesh.begin(), mesh.end())));
    ASSERT_TRUE(writeFile("root/story/data/notes.txt", std::string(notes.begin(), notes.end())));

    tools::PackageWriter writer;
    writer.deflateOptions.gzip = true;
    // The .txt file matches neither pattern and falls back to the default passed to addDirectory,
    // which is deflate.
    std::vector<tools::StorageRule> rules = {{"*.lua", tools::kStorageStored}, {"*.bin", tools::kStorageLz4}};
    std::string error;
    // Entry names start below the given directory: root/story/data/mesh.bin is packed as
    // story/data/mesh.bin, with the empty prefix adding nothing.
    ASSERT_TRUE(writer.addDirectory("root", "", rules, tools::kStorageDeflate, &error)) << error;
    ASSERT_TRUE(writer.writeFile("story.kqp", &error)) << error;

    std::vector<u8> bytes;
    std::vector<tools::PackageRecord> records;
    // Writing the file does not use up the gathered entries, so build can run afterwards to give
    // the bytes and records for inspection.
    ASSERT_TRUE(writer.build(&bytes, &records, &error));
    ASSERT_EQ(records.size(), 3u);
    // Sorted by path: data/mesh.bin, data/notes.txt, scripts/app.lua.
    EXPECT_EQ(records[0].storage, tools::kStorageLz4);
    EXPECT_EQ(records[1].storage, tools::kStorageDeflate);
    EXPECT_EQ(bytes[records[1].offset], 0x1f); // gzip wrapper
    EXPECT_EQ(records[2].storage, tools::kStorageStored);

    PackageFileSystem fs;
    fs.begin();
    ASSERT_TRUE(fs.openLocal("story.kqp"));
    struct Expect {
        const char* path;
        const std::vector<u8>* data;
    };
    for (const Expect& e : {Expect{"story/scripts/app.lua", &script}, Expect{"story/data/mesh.bin", &mesh},
                            Expect{"story/data/notes.txt", &notes}}) {
        std::vector<u8> out;
        ASSERT_TRUE(test::readWholeEntry(fs, e.path, &out)) << e.path;
        EXPECT_TRUE(out == *e.data) << e.path;
    }
    fs.close();

    EXPECT_FALSE(writer.addDirectory("missing", "", rules, tools::kStorageStored, &error));
    EXPECT_FALSE(error.empty());
}

} // namespace
} // namespace kelvo
