// The local copy of a two-chunk story, downloaded through the Java
// downloader: chunk 0 from a file:// address beside the manifest, chunk 1
// from the test's own nginx.

#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "manifest_fixture.h"
#include "platform/android/http_downloader.h"
#include "player/story/story_manager.h"
#include "player/story/story_manifest.h"
#include "support/jvm_http.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kelvo {
namespace {

// A file that cannot be opened reads as an empty string, just like an empty file; exists() is
// there to tell them apart.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool writeWhole(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return static_cast<bool>(out);
}

// lstat does not follow links, so a dangling symlink counts as existing too.
bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// One nginx serves the whole suite, while the source folder and the file systems are set up anew
// for each test.
class LocalCopyJvmTest : public test::HttpJvmTest {
protected:
    LocalCopyJvmTest() : HttpJvmTest("copy") {}

    // Only story/b.zip is put on the server; the missing chunk test depends on nothing else being
    // there.
    static void SetUpTestSuite() {
        ASSERT_TRUE(startNginx()) << s_nginx->error();
        ASSERT_TRUE(s_nginx->writeFile("story/b.zip", chunkOne()));
    }

    static void TearDownTestSuite() { stopNginx(); }

    void SetUp() override {
        HttpJvmTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function only, so without this
        // check the setup would carry on after a failure.
        if (HasFatalFailure()) {
            return;
        }
        // Relative paths here and workDir() in readStory must name the same place, so the tests
        // need the work directory as the current one.
        ASSERT_EQ(mkdir("source", 0700), 0);
        ASSERT_TRUE(writeWhole("source/a.zip", chunkZero()));
        FileSystemRegistry::createDefaults();
    }

    // Undoes SetUp in reverse order. GoogleTest calls it even when SetUp failed.
    void TearDown() override {
        FileSystemRegistry::destroyAll();
        HttpJvmTest::TearDown();
    }

    // The chunks are plain bytes and not real archives: these tests compare content and never
    // unpack it.
    static std::string chunkZero() { return std::string(100, 'a'); }
    static std::string chunkOne() { return "the second chunk's bytes"; }

    // The story read as the story manager reads it: from the manifest's own
    // directory in the source folder, chunk 0 relative to it.
    void readStory(StoryManifest* manifest, const std::string& url1, const std::string& name = "story/scripts/app.lua") {
        // Chunk 0 is given as the bare name "a.zip", which the base below turns into a file
        // address in the source folder; url1 is a full address and decides where chunk 1 comes
        // from.
        std::string xml = test::twoChunkManifest("a.zip", url1, name);
        std::string base = "file://" + workDir() + "/source";
        ASSERT_TRUE(manifest->read(xml.data(), static_cast<u32>(xml.size()), base.c_str()));
    }
};

TEST_F(LocalCopyJvmTest, WritesTheChunksAndAnExactManifest) {
    StoryManifest manifest;
    readStory(&manifest, s_nginx->url("story/b.zip"));
    // A relative directory and an absolute one give the same copy.
    for (const std::string& directory : {std::string("copy"), workDir() + "/absolute/copy"}) {
        SCOPED_TRACE(directory);
        if (directory[0] == '/') {
            // Only the parent is made here. The last directory is left to writeLocalCopy, which
            // does not create missing parents, as the "no/such/parent" case shows.
            ASSERT_EQ(mkdir((workDir() + "/absolute").c_str(), 0700), 0);
        }
        // The same manifest object is used for both directories, so writing a copy must leave it
        // fit for another.
        ASSERT_TRUE(manifest.writeLocalCopy(directory.c_str()));
        EXPECT_EQ(readWhole(directory + "/archive_000.zip"), chunkZero());
        EXPECT_EQ(readWhole(directory + "/archive_001.zip"), chunkOne());
        EXPECT_EQ(readWhole(directory + "/story.manifest"), test::twoChunkCopy());
        struct stat info;
        ASSERT_EQ(stat(directory.c_str(), &info), 0);
        // The mask drops the file type bits and leaves the permissions: the new directory is open
        // to its owner only.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
}

TEST_F(LocalCopyJvmTest, TheCopyReadsBackWithEveryChunkBesideIt) {
    StoryManifest manifest;
    // The name holds XML entities. Reading decodes them, so the writer has to escape them again,
    // or the copied manifest would not parse back to the same text.
    readStory(&manifest, s_nginx->url("story/b.zip"), "A&amp;B &lt;x&gt; &quot;q&quot;");
    ASSERT_TRUE(manifest.writeLocalCopy("copy"));

    std::string text = readWhole("copy/story.manifest");
    StoryManifest copy;
    std::string base = "file://" + workDir() + "/copy";
    ASSERT_TRUE(copy.read(text.data(), static_cast<u32>(text.size()), base.c_str()));
    EXPECT_EQ(std::string(copy.resource(0).name.text()), "A&B <x> \"q\"");
    ASSERT_EQ(copy.chunkCount(), 2u);
    for (u32 id = 0; id < copy.chunkCount(); ++id) {
        SCOPED_TRACE(id);
        const ManifestChunk* chunk = copy.findChunk(id);
        ASSERT_NE(chunk, nullptr);
        // Both addresses now lie under the copy's own base, even for chunk 1, which first came
        // from the server. The fixed "00" prefix fits because both ids have one digit.
        EXPECT_EQ(std::string(chunk->url.text()), base + "/archive_00" + std::to_string(id) + ".zip");
        Buffer bytes;
        ASSERT_TRUE(StoryManager::download(chunk->url.text(), nullptr, &bytes));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                  id == 0 ? chunkZero() : chunkOne());
    }
}

TEST_F(LocalCopyJvmTest, AMissingChunkStopsTheCopyAndKeepsWhatWasWritten) {
    StoryManifest manifest;
    readStory(&manifest, s_nginx->url("story/missing.zip"));
    // Chunk 0 is fetched and stored before chunk 1 fails, and no manifest follows, so a copy that
    // stopped at a chunk cannot be mistaken for a complete one.
    EXPECT_FALSE(manifest.writeLocalCopy("copy"));
    EXPECT_EQ(readWhole("copy/archive_000.zip"), chunkZero());
    EXPECT_FALSE(exists("copy/story.manifest"));
}

TEST_F(LocalCopyJvmTest, AFullDiskIsAFailedCopy) {
    StoryManifest manifest;
    readStory(&manifest, s_nginx->url("story/b.zip"));
    ASSERT_EQ(mkdir("copy", 0700), 0);
    // On Linux /dev/full opens normally but fails each write with "no space left". The link puts
    // it where the manifest goes, so the chunks are written as usual and only the manifest's write
    // fails, which must be reported.
    ASSERT_EQ(symlink("/dev/full", "copy/story.manifest"), 0);
    EXPECT_FALSE(manifest.writeLocalCopy("copy"));
}

TEST_F(LocalCopyJvmTest, TheDirectoryMustBeOneOrBeMade) {
    StoryManifest manifest;
    readStory(&manifest, s_nginx->url("story/b.zip"));
    // A regular file already holds the wanted name, so no directory can be made there.
    ASSERT_TRUE(writeWhole("file", "not a directory"));
    EXPECT_FALSE(manifest.writeLocalCopy("file"));
    EXPECT_FALSE(manifest.writeLocalCopy("no/such/parent"));
    EXPECT_FALSE(manifest.writeLocalCopy(""));
    // The refused path must not leave its first part behind.
    EXPECT_FALSE(exists("no"));
}

} // namespace
} // namespace kelvo
