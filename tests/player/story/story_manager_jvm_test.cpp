// The story manager preparing XML stories for real: the Java HttpDownloader
// stand-in fetching from a test nginx (http://, /slow/, 404) and from files
// (file://), zip chunk archives written with libzip, mounted by the network
// file system under a nested default file system.

#include "engine/audio/audio_manager.h"
#include "platform/linux/opensles_control.h"
#include "player/story/story_manager.h"

#include "engine/audio/audio_manager.h"
#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/network_filesystem.h"
#include "engine/filesystem/stream.h"
#include "platform/android/device_caps.h"
#include "platform/android/http_downloader.h"
#include "support/jvm_http.h"
#include "support/story_fixture.h"
#include "support/zip_fixture.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;
using test::Notification;

// nginx sends the first second's worth of a rate-limited answer at once.
constexpr size_t kSlowRate = 32 * 1024;
// 80 KiB in all: 32 KiB go out at once and the other 48 KiB take about 1.5 seconds at 32 KiB per
// second.
constexpr size_t kSlowChunkBytes = 2 * kSlowRate + 16 * 1024; // over a second each
// 4096 KiB at 32 KiB per second, so a wait on it can end early only by being cancelled.
constexpr size_t kSlowBigBytes = 4 * 1024 * 1024;             // two minutes

// Java may report a dropped download after its test ended, to the manager
// given as the finished callback's user: managers live as long as the process.
StoryManager* newStoryManager() {
    // Function-local statics are initialised once, even with several threads calling.
    static std::mutex lock;
    // A deque does not move its existing elements when it grows at the end, so pointers handed out
    // earlier stay valid. It is allocated and never deleted, so no manager is destroyed at exit
    // while a late callback might still name it.
    static std::deque<StoryManager>* arena = new std::deque<StoryManager>();
    std::lock_guard<std::mutex> hold(lock);
    return &arena->emplace_back();
}

using test::pollUntil;

// Reads by the path the story uses, through whatever is mounted below the default file system. A
// missing file system and a failed read both give an empty string, so callers compare with content
// that is not empty.
std::string readDefault(const char* path) {
    Buffer buffer;
    FileSystem* fs = FileSystemRegistry::getDefault();
    if (fs == nullptr || !fs->readBinary(&buffer, path)) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

// Gives each test its own file systems, capabilities and manager, while the server and its files
// are shared by the whole suite. A test may add files to the server but has to leave the shared
// ones as they are.
class StoryManagerJvmTest : public test::HttpJvmTest {
protected:
    StoryManagerJvmTest() : HttpJvmTest("story") {}

    // The content every test can use, on one nginx for the suite.
    static void SetUpTestSuite() {
        test::NginxServer::Options options;
        options.slowRate = kSlowRate;
        ASSERT_TRUE(startNginx(options)) << s_nginx->error();
        s_app = test::textBytes(3000, 1);
        s_blob = test::randomBytes(70000, 2);
        s_forestA = test::randomBytes(kSlowChunkBytes, 3);
        s_forestB = test::randomBytes(kSlowChunkBytes, 4);
        ASSERT_TRUE(serveZip("story/archive0.zip", {{"story/scripts/app.lua", s_app}, {"story/data/blob.bin", s_blob}}));
        // Served from the slow path, so that tests can look at a chunk while it is still
        // downloading.
        ASSERT_TRUE(serveZip("slow/forest1.zip", {{"story/forest/a.bin", s_forestA}}, true));
        ASSERT_TRUE(serveZip("slow/forest2.zip", {{"story/forest/b.bin", s_forestB}}, true));
        // Downloads without trouble but cannot be mounted, which keeps mount errors apart from
        // network errors.
        ASSERT_TRUE(s_nginx->writeFile("story/notzip.zip", "this is not a zip archive"));
        ASSERT_TRUE(s_nginx->writeFile("slow/big.bin", test::randomBytes(kSlowBigBytes, 5)));

        // One manifest with a chunk for each outcome: 0 mounts quickly, 1 and 2 mount slowly, 3 is
        // not found, 4 is no archive and 5 has an address the downloader refuses.
        test::ManifestXml manifest;
        manifest.addChunk(0, "archive0.zip", 0); // relative: beside the manifest
        manifest.addChunk(1, s_nginx->url("slow/forest1.zip"), 0);
        manifest.addChunk(2, s_nginx->url("slow/forest2.zip"), 0);
        // Nothing is written under this name, so the server answers 404.
        manifest.addChunk(3, s_nginx->url("story/missing.zip"), 0);
        manifest.addChunk(4, s_nginx->url("story/notzip.zip"), 0);
        manifest.addChunk(5, "ftp://x", 0);
        // The last argument is the id of the chunk that carries the file. The sizes must be the
        // real ones, since the network file system reports them before anything is downloaded.
        manifest.addResource("story/scripts/app.lua", s_app.size(), 0);
        manifest.addResource("story/data/blob.bin", s_blob.size(), 0);
        manifest.addResource("story/forest/a.bin", s_forestA.size(), 1);
        manifest.addResource("story/forest/b.bin", s_forestB.size(), 2);
        // This file and the two after it belong to chunks that never mount, so their size of 10 is
        // made up.
        manifest.addResource("story/gone/x.bin", 10, 3);
        manifest.addResource("story/bad/y.bin", 10, 4);
        manifest.addResource("story/ftp/z.bin", 10, 5);
        manifest.addMachine("main", "intro");
        manifest.addState("main", "intro", {0});
        // The order matters: setFsmState asks for chunk 1 first and for chunk 2 only after it.
        manifest.addState("main", "forest", {1, 2});
        manifest.addState("main", "gone", {3});
        manifest.addTransition("main", "intro", "forest");
        manifest.addMachine("music", "calm");
        // A state without chunks, for a second machine beside "main".
        manifest.addState("music", "calm", {});
        ASSERT_TRUE(s_nginx->writeFile("story/manifest.xml", manifest.text()));

        // The manifest itself arrives quickly and its only chunk takes about two minutes, so a
        // cancel can be aimed at the wait for the chunk.
        test::ManifestXml slowStory;
        slowStory.addChunk(0, s_nginx->url("slow/big.bin"), 0);
        slowStory.addResource("story/big.bin", kSlowBigBytes, 0);
        ASSERT_TRUE(s_nginx->writeFile("slowstory/manifest.xml", slowStory.text()));

        // Well-formed XML with the wrong root, so it has to be refused for its content.
        ASSERT_TRUE(s_nginx->writeFile("story/not-a-manifest.xml", "<StoryConfig/>"));
        ASSERT_TRUE(s_nginx->writeFile("probe.txt", "probe"));
    }

    static void TearDownTestSuite() { stopNginx(); }

    // Writing an empty file first creates the missing directories; the archive then takes its
    // place under the same name.
    static bool serveZip(const std::string& path, const std::vector<test::ZipFile>& files, bool store = false) {
        std::string local = s_nginx->docRoot() + "/" + path;
        return test::writeFileMakingDirs(local, "") && test::writeZipArchive(local, files, store);
    }

    static std::string url(const std::string& path) { return s_nginx->url(path); }

    void SetUp() override {
        // The chunk files land in the local file system's current directory,
        // the test's folder.
        HttpJvmTest::SetUp();
        // A fatal failure in the base SetUp only leaves that function, so it has to be asked for
        // here before anything is built on top.
        if (HasFatalFailure()) {
            return;
        }

        // Starts again from newly made file systems, so that no mount or registered name of an
        // earlier test can be found.
        FileSystemRegistry::destroyAll();
        FileSystemRegistry::createDefaults();
        ASSERT_TRUE(configureStoryFileSystems("", url("story/config.xml").c_str()));
        // The lookup goes by NetworkFileSystem's own type record, so the downcast fits what is
        // found. A null result stays null through the cast and is caught by the next line.
        m_network = static_cast<NetworkFileSystem*>(FileSystemRegistry::findByType(NetworkFileSystem::typeRecord()));
        ASSERT_NE(m_network, nullptr);
        DeviceCaps::create();

        m_story = newStoryManager();
        // The manager outlives the fixture but the log does not, so the callback must be dropped
        // before the fixture ends. The clear in TearDown does that.
        m_story->setCallback(&test::NotificationLog::record, &m_log);
    }

    // Also runs when SetUp gave up early, hence the null checks. The manager and the mounts are
    // released while the file systems still exist, and the base class comes last because it was
    // set up first.
    void TearDown() override {
        if (m_story != nullptr) {
            m_story->clear();
        }
        if (m_network != nullptr) {
            m_network->unmountAll();
        }
        ServiceRegistry::destroyAll();
        FileSystemRegistry::destroyAll();
        DeviceCaps::destroy();
        HttpJvmTest::TearDown();
    }

    // The Java side numbers its downloads one by one: a synchronous probe
    // tells which identifier the next download gets.
    static u32 nextDownloadId() {
        HttpDownloadDesc desc;
        Buffer buffer;
        desc.url = url("probe.txt").c_str();
        desc.buffer = &buffer;
        // The probe uses up an identifier itself: if it gets 20, the next download gets 21. This
        // holds only while nothing else starts a download in between.
        return HttpDownloadManager::instance().add(desc, true) + 1;
    }

    // The usual start of a test: the manifest is loaded, chunk 0 is mounted and the other chunks
    // are not requested yet. If the manifest fails, the chunk is not waited for.
    bool prepare() { return m_story->loadManifest(url("story/manifest.xml").c_str()) && m_story->waitForChunk(0); }

    // Runs update until the chunk is mounted or failed.
    bool updateUntilDone(u32 chunkId) {
        // The poll calls update itself, because update is what turns a finished download into a
        // mounted or failed chunk. True does not mean success: a failed chunk is done as well, so
        // callers check chunkState afterwards.
        return pollUntil(
            [&] {
                m_story->update();
                return m_story->isChunkDone(chunkId);
            },
            30);
    }

    // An id the manager does not know gives -1 instead of following a null pointer.
    i32 chunkState(u32 id) const {
        const ChunkState* chunk = m_story->chunk(id);
        return chunk != nullptr ? chunk->state : -1;
    }

    // The content behind the served archives, filled once for the suite and compared byte by byte
    // with what is read through the mounts.
    static std::string s_app;
    static std::string s_blob;
    static std::string s_forestA;
    static std::string s_forestB;

    NetworkFileSystem* m_network = nullptr;
    StoryManager* m_story = nullptr;
    test::NotificationLog m_log;
};

std::string StoryManagerJvmTest::s_app;
std::string StoryManagerJvmTest::s_blob;
std::string StoryManagerJvmTest::s_forestA;
std::string StoryManagerJvmTest::s_forestB;

// Configurations

TEST_F(StoryManagerJvmTest, ALoadedConfigurationChoosesAManifestOrSaysWhyNot) {
    // Two cores fail the Min of 4 in the first row's first filter and in the whitelist row. In the
    // first row the second filter has no conditions and is chosen; the third would match too but
    // comes later.
    ASSERT_TRUE(DeviceCaps::instance()->setInt(DeviceCaps::indexOf("NUM_CORES"), 2));
    std::string localDir = workDir() + "/local";
    std::string localConfig = "file://" + localDir + "/config.xml";
    const std::string manifestA = url("story/manifest.xml");
    struct Case {
        const char* label;
        std::string path; // served by nginx, or "file:" for a file of its own
        std::string body;
        bool ok;
        std::string chosen;
        std::vector<Notification> notes;
    } cases[] = {
        {"the first compatible manifest", "cfg/two.xml",
         "<StoryConfig><Manifests><Filter URL=\"" + url("a.xml") +
             "\"><Param Name=\"NUM_CORES\" Min=\"4\"/></Filter><Filter URL=\"" + manifestA +
             "\"/><Filter URL=\"" + url("c.xml") + "\"/></Manifests></StoryConfig>",
         true, manifestA, {}},
        {"a 404", "cfg/missing.xml", "", false, "", {{10, 404, "Failed to download config"}}},
        {"not a configuration", "cfg/html.xml", "<html><body>hello</body></html>", false, "",
         {{10, 1, "Invalid story config"}}},
        {"a whitelist this device fails", "cfg/cores.xml",
         "<StoryConfig><Whitelist><Filter><Param Name=\"NUM_CORES\" Min=\"4\"/></Filter></Whitelist>"
         "<Manifests><Filter URL=\"" + manifestA + "\"/></Manifests></StoryConfig>",
         false, "", {{10, 5, "Story not compatible with this device"}}},
        {"a file:// manifest named over http", "cfg/local.xml",
         "<StoryConfig><Manifests><Filter URL=\"file://" + localDir +
             "/manifest.xml\"/></Manifests></StoryConfig>",
         false, "", {{10, 1, "Invalid story config"}}},
        {"a file:// manifest beside a file:// configuration", "file:",
         "<StoryConfig><Manifests><Filter URL=\"file://" + localDir +
             "/m/manifest.xml\"/></Manifests></StoryConfig>",
         true, "file://" + localDir + "/m/manifest.xml", {}},
        {"a file:// configuration reaching out of its directory", "file:",
         "<StoryConfig><Manifests><Filter URL=\"file://" + localDir +
             "/../manifest.xml\"/></Manifests></StoryConfig>",
         false, "", {{10, 1, "Invalid story config"}}},
    };
    // A failure shows in the return value and in exactly one notification, while a success
    // notifies nothing. Local manifests are accepted only for a local configuration and only below
    // its directory: m/manifest.xml beside it passes, while ../manifest.xml is refused although
    // the address begins with the same directory.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string address;
        if (c.path == "file:") {
            // The "file:" rows share one path, so each overwrites the configuration of the row
            // before it.
            ASSERT_TRUE(test::writeFileMakingDirs(localDir + "/config.xml", c.body));
            address = localConfig;
        } else {
            // An empty body means that no file is written, which is how the 404 row gets its
            // answer.
            if (!c.body.empty()) {
                ASSERT_TRUE(s_nginx->writeFile(c.path, c.body));
            }
            address = url(c.path);
        }
        // Filled beforehand, so a success has to replace the text and cannot pass by leaving it
        // alone.
        String chosen("untouched");
        EXPECT_EQ(m_story->loadConfig(address.c_str(), &chosen), c.ok);
        // Taking the notifications also empties the log, so each row sees only its own.
        EXPECT_EQ(m_log.take(), c.notes);
        if (c.ok) {
            EXPECT_STREQ(chosen.text(), c.chosen.c_str());
        }
    }
}

// Manifests

TEST_F(StoryManagerJvmTest, AManifestThatCannotBeHadFailsWithItsReason) {
    // The second number of the notification tells the cases apart: the HTTP status when the
    // download fails, and 1 when the content arrived but is no manifest.
    EXPECT_FALSE(m_story->loadManifest(url("story/none.xml").c_str()));
    EXPECT_EQ(m_log.take(), (std::vector<Notification>{{10, 404, "Failed to download manifest"}}));
    EXPECT_FALSE(m_story->loadManifest(url("story/not-a-manifest.xml").c_str()));
    EXPECT_EQ(m_log.take(), (std::vector<Notification>{{10, 1, "Invalid story manifest"}}));
    // A refused manifest leaves no chunks or machines behind.
    EXPECT_EQ(m_story->chunkCount(), 0u);
    EXPECT_EQ(m_story->fsmCount(), 0u);
}

TEST_F(StoryManagerJvmTest, ALoadedManifestRegistersEveryResourceAndStandsEveryMachineAtItsRoot) {
    ASSERT_TRUE(m_story->loadManifest(url("story/manifest.xml").c_str()));
    EXPECT_TRUE(m_log.take().empty());
    const StoryManifest& manifest = m_story->manifest();
    ASSERT_EQ(manifest.resourceCount(), 7u);
    for (u32 i = 0; i < manifest.resourceCount(); ++i) {
        const ManifestResource& resource = manifest.resource(i);
        SCOPED_TRACE(resource.name.text());
        // The network file system answers 1 for a file it knows and 0 for one it does not.
        EXPECT_EQ(m_network->pathType(resource.name.text()), 1u);
        // No archive is here yet, so the size can only come from the manifest.
        EXPECT_EQ(m_network->fileSize(resource.name.text()), resource.sizeInBytes);
        EXPECT_FALSE(m_network->isMounted(resource.name.text())) << "nothing is downloaded at load";
    }
    ASSERT_EQ(m_story->fsmCount(), 2u);
    EXPECT_STREQ(m_story->fsm(0)->getName(), "main");
    EXPECT_STREQ(m_story->fsm(0)->getState(), "intro");
    EXPECT_STREQ(m_story->fsm(1)->getName(), "music");
    EXPECT_STREQ(m_story->fsm(1)->getState(), "calm");
    EXPECT_EQ(m_story->findFsm("music"), m_story->fsm(1));
    // A name has to match completely; the first four letters of "music" find nothing.
    EXPECT_EQ(m_story->findFsm("musi"), nullptr);
    ASSERT_EQ(m_story->chunkCount(), 6u);
    for (u32 id = 0; id < 6; ++id) {
        const ChunkState* chunk = m_story->chunk(id);
        ASSERT_NE(chunk, nullptr);
        EXPECT_EQ(chunk->state, ChunkState::kNotRequested);
        EXPECT_EQ(chunk->requestId, StoryManager::kNoRequest);
        // The local name carries the chunk id padded to three digits, so chunk 5 becomes
        // archive_005.zip. Building the expected text this way works for ids of one digit only.
        EXPECT_EQ(std::string(chunk->localPath.text()), "archive_00" + std::to_string(id) + ".zip");
    }
}

TEST_F(StoryManagerJvmTest, TheFirstChunkArrivesAndItsFilesReadByteExactThroughTheDefaultFileSystem) {
    ASSERT_TRUE(prepare());
    EXPECT_TRUE(m_log.take().empty());
    EXPECT_EQ(chunkState(0), ChunkState::kMounted);
    EXPECT_GT(test::fileSizeOf(workDir() + "/archive_000.zip"), 0) << "downloaded into the current directory";
    EXPECT_TRUE(readDefault("story/scripts/app.lua") == s_app) << "story/scripts/app.lua";
    EXPECT_TRUE(readDefault("story/data/blob.bin") == s_blob) << "story/data/blob.bin";
    EXPECT_EQ(m_story->finishedDownloads(), 0u);
    // Downloaded archives go with the story.
    m_network->unmountAll();
    EXPECT_EQ(test::fileSizeOf(workDir() + "/archive_000.zip"), -1);
}

TEST_F(StoryManagerJvmTest, ALocalChunkOfTheExactSizeIsMountedInPlaceAndKeptAtUnmount) {
    std::string local = workDir() + "/local";
    ASSERT_TRUE(test::writeFileMakingDirs(local + "/c0.zip", ""));
    ASSERT_TRUE(test::writeZipArchive(local + "/c0.zip", {{"story/scripts/app.lua", s_app}}));
    ASSERT_TRUE(test::writeZipArchive(local + "/c1.zip", {{"story/more.txt", "more"}}));
    ASSERT_TRUE(test::writeFileMakingDirs(local + "/bad.zip", "not a zip"));
    long long size0 = test::fileSizeOf(local + "/c0.zip");
    long long size1 = test::fileSizeOf(local + "/c1.zip");

    test::ManifestXml manifest;
    manifest.addChunk(0, "c0.zip", size0);     // resolves to file://<local>/c0.zip
    // One byte off is enough to have the chunk downloaded from the same address instead of mounted
    // in place. The copy ends up with the real size and still mounts, so the declared size chooses
    // the way and does not reject the result.
    manifest.addChunk(1, "c1.zip", size1 + 1); // another size: downloaded
    manifest.addResource("story/scripts/app.lua", s_app.size(), 0);
    manifest.addResource("story/more.txt", 4, 1);
    ASSERT_TRUE(test::writeFileMakingDirs(local + "/manifest.xml", manifest.text()));

    ASSERT_TRUE(m_story->loadManifest(("file://" + local + "/manifest.xml").c_str()));
    EXPECT_EQ(chunkState(0), ChunkState::kMounted) << "mounted at load, without a download";
    EXPECT_STREQ(m_story->chunk(0)->localPath.text(), (local + "/c0.zip").c_str());
    EXPECT_EQ(m_story->chunk(0)->requestId, StoryManager::kNoRequest);
    EXPECT_EQ(m_story->requestChunk(0), 0u);
    EXPECT_TRUE(readDefault("story/scripts/app.lua") == s_app) << "story/scripts/app.lua";

    // Loading mounts the chunks that are already here and leaves the others alone until they are
    // asked for.
    EXPECT_EQ(chunkState(1), ChunkState::kNotRequested);
    ASSERT_TRUE(m_story->waitForChunk(1));
    EXPECT_EQ(readDefault("story/more.txt"), "more");
    EXPECT_EQ(test::fileSizeOf(workDir() + "/archive_001.zip"), size1);
    EXPECT_TRUE(m_log.take().empty());

    m_network->unmountAll();
    EXPECT_EQ(test::fileSizeOf(local + "/c0.zip"), size0) << "a chunk mounted in place is not ours to delete";
    EXPECT_EQ(test::fileSizeOf(workDir() + "/archive_001.zip"), -1) << "a downloaded chunk goes at unmount";
    m_story->clear();

    // A local chunk of the exact size that is no zip.
    test::ManifestXml broken;
    broken.addChunk(0, "bad.zip", test::fileSizeOf(local + "/bad.zip"));
    ASSERT_TRUE(test::writeFileMakingDirs(local + "/broken.xml", broken.text()));
    // The clear above dropped the callback, so without this line the mount error below would go
    // unheard.
    m_story->setCallback(&test::NotificationLog::record, &m_log);
    // A chunk mounted in place is mounted during the load, so its failure fails the load itself.
    // Its notification carries 1, while a downloaded chunk that cannot be mounted reports 0 from
    // update.
    EXPECT_FALSE(m_story->loadManifest(("file://" + local + "/broken.xml").c_str()));
    EXPECT_EQ(m_log.take(), (std::vector<Notification>{{10, 1, "Mount error"}}));
}

// Chunks after prepare

TEST_F(StoryManagerJvmTest, UpdateMountsArrivingChunksAndReportsTheOnesThatFail) {
    ASSERT_TRUE(prepare());
    // Both downloads run at the same time and end in an order the test cannot know.
    u32 missing = m_story->requestChunk(3);
    u32 notZip = m_story->requestChunk(4);
    EXPECT_NE(missing, StoryManager::kNoRequest);
    EXPECT_NE(notZip, StoryManager::kNoRequest);
    EXPECT_EQ(chunkState(3), ChunkState::kDownloading);
    ASSERT_TRUE(updateUntilDone(3));
    ASSERT_TRUE(updateUntilDone(4));
    std::vector<Notification> notes = m_log.take();
    // Sorting by the second number, highest first, puts 404 before 0 and makes the comparison
    // independent of which chunk failed first.
    std::sort(notes.begin(), notes.end(), [](const Notification& a, const Notification& b) { return a.sub > b.sub; });
    EXPECT_EQ(notes, (std::vector<Notification>{{10, 404, "Network error"}, {10, 0, "Mount error"}}));
    EXPECT_EQ(chunkState(3), ChunkState::kFailed);
    EXPECT_EQ(chunkState(4), ChunkState::kFailed);
    // The names of a failed chunk are taken out of the file system, so a reader finds no such
    // file. Those of other chunks remain.
    EXPECT_EQ(m_network->pathType("story/gone/x.bin"), 0u) << "a failed chunk's files are gone";
    EXPECT_EQ(m_network->pathType("story/bad/y.bin"), 0u);
    EXPECT_EQ(m_network->pathType("story/scripts/app.lua"), 1u);
    EXPECT_EQ(m_story->finishedDownloads(), 0u);

    // A failed chunk is not tried again.
    EXPECT_EQ(m_story->requestChunk(3), missing);
    EXPECT_EQ(chunkState(3), ChunkState::kFailed);
    EXPECT_TRUE(m_story->update());
    EXPECT_TRUE(m_log.take().empty());
}

TEST_F(StoryManagerJvmTest, AChunkDownloadTheDownloaderRefusesFailsAtOnce) {
    ASSERT_TRUE(prepare());
    // The refusal is known before requestChunk returns, so the chunk has failed without a single
    // update. There was no answer from a server, and the notification carries 0 instead of an HTTP
    // status.
    EXPECT_EQ(m_story->requestChunk(5), StoryManager::kNoRequest); // "ftp://x"
    EXPECT_EQ(chunkState(5), ChunkState::kFailed);
    EXPECT_EQ(m_network->pathType("story/ftp/z.bin"), 0u);
    EXPECT_EQ(m_log.take(), (std::vector<Notification>{{10, 0, "Network error"}}));
    // Waiting for a chunk that has already failed returns false and does not report the failure a
    // second time.
    EXPECT_FALSE(m_story->waitForChunk(5));
    EXPECT_TRUE(m_log.take().empty());
}

TEST_F(StoryManagerJvmTest, AChunkDownloadTheEngineDroppedIsRequestedAgainLater) {
    ASSERT_TRUE(prepare());
    u32 first = m_story->requestChunk(1);
    ASSERT_NE(first, StoryManager::kNoRequest);
    // Java is seen delivering the chunk (its first bytes are in the file) and
    // the slow server is far from done, so the reset drops a running download.
    ASSERT_TRUE(pollUntil([&] { return test::fileSizeOf(workDir() + "/archive_001.zip") > 0; }, 10));
    ASSERT_EQ(chunkState(1), ChunkState::kDownloading);
    // What the player's stop does.
    ASSERT_TRUE(HttpDownloadManager::instance().resetJavaDownloads());
    // A dropped download differs from a failed one: the chunk goes back to not requested, its
    // files keep their names and nothing is notified, so a later request can start over.
    ASSERT_TRUE(pollUntil(
        [&] {
            m_story->update();
            return chunkState(1) != ChunkState::kDownloading;
        },
        10));
    EXPECT_EQ(chunkState(1), ChunkState::kNotRequested);
    EXPECT_EQ(m_network->pathType("story/forest/a.bin"), 1u) << "its files stay registered";
    EXPECT_TRUE(m_log.take().empty());
    EXPECT_EQ(m_story->finishedDownloads(), 0u);

    u32 second = m_story->requestChunk(1);
    // The new identifier shows that a second download was started instead of the dropped one being
    // handed out again.
    EXPECT_NE(second, first);
    ASSERT_TRUE(updateUntilDone(1));
    EXPECT_EQ(chunkState(1), ChunkState::kMounted);
    EXPECT_TRUE(readDefault("story/forest/a.bin") == s_forestA) << "story/forest/a.bin";
    EXPECT_TRUE(m_log.take().empty());
}

// State machines

TEST_F(StoryManagerJvmTest, AStateWaitingForTwoChunksBuffersOnceAndEndsOnce) {
    // Buffering acts on the main timer and the sound output, so both have to be running before the
    // test can see them stop.
    ServiceRegistry::init();
    AudioManager* audio = getAudioManager();
    ASSERT_NE(audio, nullptr);
    ASSERT_TRUE(audio->start());
    Timer* timer = getGlobalTime()->mainTimer();
    bool playing = true;
    // The manager asks this query when buffering ends. It reads the flag through the pointer at
    // each call, so changing the variable later is enough to make the player look paused.
    m_story->setPlayingQuery([](void* user) { return *static_cast<bool*>(user); }, &playing);
    ASSERT_TRUE(prepare());
    StoryFSM* main = m_story->findFsm("main");
    ASSERT_NE(main, nullptr);

    // The current state: nothing to request.
    EXPECT_TRUE(m_story->setFsmState(main, "intro"));
    EXPECT_TRUE(m_story->canPrefetchFsmState(main, "intro"));
    // A name that is no state of the machine.
    EXPECT_FALSE(m_story->setFsmState(main, "nowhere"));
    EXPECT_FALSE(m_story->canPrefetchFsmState(main, "nowhere"));
    m_story->downloadFsmState(main, "nowhere");
    EXPECT_TRUE(m_log.take().empty());
    EXPECT_EQ(chunkState(1), ChunkState::kNotRequested);

    EXPECT_FALSE(m_story->canPrefetchFsmState(main, "forest"));
    // False here means not yet. The machine stays in "intro", chunk 1 is requested and buffering
    // begins; the caller has to ask again until the answer is true.
    EXPECT_FALSE(m_story->setFsmState(main, "forest"));
    EXPECT_TRUE(m_story->isBuffering());
    EXPECT_EQ(timer->state(), kTimerPaused);
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_STOPPED) << "buffering stops the sound output";
    EXPECT_EQ(chunkState(1), ChunkState::kDownloading);
    EXPECT_EQ(chunkState(2), ChunkState::kNotRequested) << "later chunks wait for the earlier ones";
    // Asking again while buffering is under way must not begin it a second time; the single 7 in
    // the log further down proves it.
    EXPECT_FALSE(m_story->setFsmState(main, "forest"));
    EXPECT_STREQ(main->getState(), "intro");

    bool changed = pollUntil(
        [&] {
            m_story->update();
            // Repeating the call is part of the work: once update has mounted chunk 1, the next
            // call requests chunk 2, and only with both mounted does the machine move to "forest".
            return m_story->setFsmState(main, "forest");
        },
        30);
    ASSERT_TRUE(changed);
    EXPECT_STREQ(main->getState(), "forest");
    EXPECT_FALSE(m_story->isBuffering());
    EXPECT_EQ(timer->state(), kTimerRunning);
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_PLAYING) << "its end restarts it";
    // Notification 7 marks the beginning of buffering and 8 its end, once each although two chunks
    // were waited for one after the other.
    EXPECT_EQ(m_log.take(), (std::vector<Notification>{{7, 0, ""}, {8, 0, ""}}));
    EXPECT_TRUE(m_story->canPrefetchFsmState(main, "forest"));
    EXPECT_TRUE(readDefault("story/forest/b.bin") == s_forestB) << "story/forest/b.bin";

    // Buffering that ends while the player is paused leaves the timer paused.
    playing = false;
    EXPECT_FALSE(m_story->setFsmState(main, "gone"));
    EXPECT_EQ(timer->state(), kTimerPaused);
    ASSERT_TRUE(updateUntilDone(3));
    // If a failed chunk did not count, a missing archive would hold the machine in its old state
    // for good.
    EXPECT_TRUE(m_story->setFsmState(main, "gone")) << "a failed chunk counts as done";
    EXPECT_EQ(timer->state(), kTimerPaused);
    EXPECT_EQ(SlesControl::playState(), SL_PLAYSTATE_STOPPED) << "and the sound output stopped";
    // The order shows the failure reported while buffering was still on, with its end coming only
    // from the later setFsmState.
    EXPECT_EQ(m_log.take(), (std::vector<Notification>{{7, 0, ""}, {10, 404, "Network error"}, {8, 0, ""}}));
    audio->stop();
}

TEST_F(StoryManagerJvmTest, DownloadingAStateRequestsAllItsChunks) {
    ASSERT_TRUE(prepare());
    StoryFSM* main = m_story->findFsm("main");
    ASSERT_NE(main, nullptr);
    // Unlike setFsmState this requests both chunks in one call and starts no buffering, so it can
    // be used ahead of time while the story goes on.
    m_story->downloadFsmState(main, "forest");
    EXPECT_EQ(chunkState(1), ChunkState::kDownloading);
    EXPECT_EQ(chunkState(2), ChunkState::kDownloading);
    EXPECT_FALSE(m_story->canPrefetchFsmState(main, "forest"));
    ASSERT_TRUE(updateUntilDone(1));
    ASSERT_TRUE(updateUntilDone(2));
    EXPECT_TRUE(m_story->canPrefetchFsmState(main, "forest"));
    EXPECT_STREQ(main->getState(), "intro") << "downloading moves nothing";
    // Succeeds on the first call because both chunks are already mounted.
    EXPECT_TRUE(m_story->setFsmState(main, "forest"));
    EXPECT_FALSE(m_story->isBuffering());
    EXPECT_TRUE(m_log.take().empty()) << "no buffering when everything is here";
}

// Cancelling the prepare thread's waits

TEST_F(StoryManagerJvmTest, ACancelEndsEveryWaitOfThePrepareThreadQuietly) {
    // About two minutes long and no valid configuration, so the step can neither finish nor be
    // judged before the cancel arrives.
    ASSERT_TRUE(s_nginx->writeFile("slow/config.xml", test::randomBytes(kSlowBigBytes, 6)));
    struct Case {
        const char* label;
        std::function<bool(StoryManager*)> step;
        bool chunk; // the wait is the chunk's
    } cases[] = {
        {"configuration",
         [](StoryManager* story) {
             String out;
             return story->loadConfig(url("slow/config.xml").c_str(), &out);
         },
         false},
        {"manifest", [](StoryManager* story) { return story->loadManifest(url("slow/big.bin").c_str()); }, false},
        {"chunk",
         [](StoryManager* story) {
             return story->loadManifest(url("slowstory/manifest.xml").c_str()) && story->waitForChunk(0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_story->reset();
        // The probe uses one identifier and the step takes the next ones. If the probe gets 20, a
        // configuration or manifest gets 21; in the chunk row 21 is the manifest and 22 the chunk.
        u32 expectedId = nextDownloadId() + (c.chunk ? 1 : 0); // the chunk comes after its manifest
        // Starts as true, so the false expected below must come from the step. The thread writes
        // it and the test reads it only after the join, so no lock is needed.
        bool result = true;
        std::thread prepare([&] { result = c.step(m_story); });
        // Cancel once the wait under test has its download: a cancel that
        // came earlier would end a step before it (the chunk's manifest).
        bool waiting = pollUntil(
            [&] { return HttpDownloadManager::instance().getStatus(expectedId) == kHttpStatusStarted; }, 30);
        // Not an ASSERT: leaving the function here would destroy a thread that has not been
        // joined, and that ends the whole process.
        EXPECT_TRUE(waiting) << "the download under test started";
        Clock::time_point cancelled = Clock::now();
        m_story->cancel();
        prepare.join();
        // Two seconds against a download of about two minutes, so the wait must have been ended by
        // the cancel.
        EXPECT_LT(Clock::now() - cancelled, std::chrono::seconds(2));
        EXPECT_FALSE(result);
        // A cancel is no failure to report, so the step returns false without a notification.
        EXPECT_TRUE(m_log.take().empty());
        if (c.chunk) {
            ASSERT_NE(m_story->chunk(0), nullptr);
            // Confirms that the identifier watched was the chunk's and not that of its manifest.
            EXPECT_EQ(m_story->chunk(0)->requestId, expectedId);
        }
        // The stand-in was told: the download ends long before its body could.
        EXPECT_TRUE(HttpDownloadManager::instance().isCancelled(expectedId));
        EXPECT_TRUE(pollUntil([&] { return HttpDownloadManager::instance().getStatus(expectedId) == kHttpStatusFailed; },
                              5));
        // Drops the row's story and callback, which is why the callback is set again for the next
        // row.
        m_story->clear();
        m_network->unmountAll();
        m_story->setCallback(&test::NotificationLog::record, &m_log);
    }
}

// Clearing

// The player does not clear after a failed prepare; the next one loads anew.
TEST_F(StoryManagerJvmTest, APrepareAfterAFailedOneStartsFromNothing) {
    ASSERT_TRUE(m_story->loadManifest(url("story/manifest.xml").c_str()));
    // The wait requests the chunk itself and fails on its 404, leaving a loaded manifest with a
    // failed chunk behind.
    EXPECT_FALSE(m_story->waitForChunk(3));
    EXPECT_EQ(m_log.take(), (std::vector<Notification>{{10, 404, "Network error"}}));

    ASSERT_TRUE(prepare());
    // Six and not twelve: the second load replaces the chunks of the first instead of adding to
    // them.
    EXPECT_EQ(m_story->chunkCount(), 6u);
    ASSERT_EQ(m_story->fsmCount(), 2u);
    ASSERT_NE(m_story->findFsm("music"), nullptr);
    EXPECT_STREQ(m_story->findFsm("main")->getState(), "intro");
    EXPECT_TRUE(m_story->setFsmState(m_story->findFsm("main"), "intro"));
    EXPECT_TRUE(m_log.take().empty());
}

TEST_F(StoryManagerJvmTest, ClearForgetsTheStoryAndASecondPrepareWorks) {
    ASSERT_TRUE(prepare());
    StoryFSM* main = m_story->findFsm("main");
    ASSERT_NE(main, nullptr);
    // Leaves buffering on and chunk 1 still downloading, so the clear below meets a story in the
    // middle of its work.
    EXPECT_FALSE(m_story->setFsmState(main, "forest"));
    EXPECT_EQ(m_log.take(), (std::vector<Notification>{{7, 0, ""}}));

    // As the player clears: unmount, then clear the manager.
    m_network->unmountAll();
    m_story->clear();
    // Buffering is dropped together with the story; the log, checked below, shows no notification
    // 8 for it.
    EXPECT_FALSE(m_story->isBuffering());
    EXPECT_EQ(m_story->chunkCount(), 0u);
    EXPECT_EQ(m_story->fsmCount(), 0u);
    EXPECT_EQ(m_story->findFsm("main"), nullptr);
    EXPECT_FALSE(m_story->manifest().isLoaded());
    // With no manifest there are no chunks, so the id 0 that worked before is now unknown.
    EXPECT_EQ(m_story->requestChunk(0), StoryManager::kNoRequest);
    m_story->notify(10, 1, "nobody listens");
    EXPECT_TRUE(m_log.take().empty()) << "the callback is forgotten";

    // The callback does not survive a clear and has to be set before the next prepare.
    m_story->setCallback(&test::NotificationLog::record, &m_log);
    ASSERT_TRUE(prepare());
    // The archive was deleted by the unmount, so reading it again shows that the second prepare
    // fetched and mounted it anew.
    EXPECT_TRUE(readDefault("story/data/blob.bin") == s_blob) << "story/data/blob.bin";
    EXPECT_STREQ(m_story->findFsm("main")->getState(), "intro");
    EXPECT_TRUE(m_log.take().empty());
}

} // namespace
} // namespace kelvo
