// The player with XML stories for real: configurations and manifests fetched
// by the Java HttpDownloader stand-in from a test nginx (http://, /slow/) and
// from files (file://) on the prepare thread, zip chunk archives mounted by
// the network file system, the story's app.lua played from its first chunk,
// local copies of stories, and buffering as the player sees it.

#include "engine/core/engine_core.h"
#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "engine/filesystem/filesystem.h"
#include "engine/lua/lapplication.h"
#include "platform/android/http_downloader.h"
#include "player/player.h"
#include "support/jvm.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "support/player_harness.h"
#include "support/story_fixture.h"
#include "support/zip_fixture.h"
#include "support/threads.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;
using test::Notification;
using Notes = std::vector<Notification>;

// The slow/ limit in bytes a second, from which the sizes below follow. A slow chunk is 2 * 32768
// + 16384 = 81920 bytes: 32768 come at once and the other 49152 take 1.5 seconds, long enough for
// a test to see the player buffer.
constexpr size_t kSlowRate = 32 * 1024;
// Over a second each: nginx sends the first second's worth at once.
constexpr size_t kSlowChunkBytes = 2 * kSlowRate + 16 * 1024;
// 4194304 / 32768 = 128 seconds, so a clear that waited for this download to finish would run far
// past the one second its test allows.
constexpr size_t kCrawlingBytes = 4 * 1024 * 1024; // two minutes

using test::pollUntil;

// One nginx and its documents serve the whole suite, and the tests only read them. Each test gets
// its own scratch directory as working directory and its own harness, so chunk files and local
// copies of one test don't meet those of another.
class PlayerJvmTest : public test::JvmTest {
protected:
    // Builds the documents once. The server starts first because serveZip needs its docRoot() and
    // the manifests carry its url().
    static void SetUpTestSuite() {
        test::NginxServer::Options options;
        options.slowRate = kSlowRate;
        s_nginx = new test::NginxServer(options);
        ASSERT_TRUE(s_nginx->start()) << s_nginx->error();
        s_script = test::kRecordingScript;
        s_forest = test::randomBytes(kSlowChunkBytes, 3);
        s_river = test::randomBytes(kSlowChunkBytes, 4);
        ASSERT_TRUE(serveZip("story/archive0.zip", {{"story/scripts/app.lua", s_script}}));
        // Stored, not compressed, so that the archive on the wire is no smaller than its 81920
        // bytes and the slow rate really delays it.
        ASSERT_TRUE(serveZip("slow/forest.zip", {{"story/forest.bin", s_forest}}, true));
        ASSERT_TRUE(serveZip("slow/river.zip", {{"story/river.bin", s_river}}, true));
        ASSERT_TRUE(s_nginx->writeFile("slow/crawl.bin", test::randomBytes(kCrawlingBytes, 5)));

        test::ManifestXml manifest;
        // A relative name: this archive lies beside the manifest in story/. The slow chunks lie
        // elsewhere and carry full URLs. The last argument is the archive's size, left at zero
        // here, while writeLocalStory gives the real one.
        manifest.addChunk(0, "archive0.zip", 0);
        manifest.addChunk(1, s_nginx->url("slow/forest.zip"), 0);
        manifest.addChunk(2, s_nginx->url("slow/river.zip"), 0);
        manifest.addResource("story/scripts/app.lua", s_script.size(), 0);
        manifest.addResource("story/forest.bin", s_forest.size(), 1);
        manifest.addResource("story/river.bin", s_river.size(), 2);
        manifest.addMachine("main", "intro");
        // The lists are the chunks a state needs. A prepare waits for chunk 0 and can finish while
        // forest and river are not here yet, which the buffering test relies on.
        manifest.addState("main", "intro", {0});
        manifest.addState("main", "forest", {1});
        manifest.addState("main", "river", {2});
        ASSERT_TRUE(s_nginx->writeFile("story/manifest.xml", manifest.text()));
        ASSERT_TRUE(s_nginx->writeFile("story/config.xml", configNaming(s_nginx->url("story/manifest.xml"))));
        ASSERT_TRUE(s_nginx->writeFile("story/broken.xml", "<html>not a manifest</html>"));
        ASSERT_TRUE(s_nginx->writeFile("story/none.xml", "<StoryConfig><Manifests/></StoryConfig>"));
        // A small story to keep local copies of.
        test::ManifestXml small;
        small.addChunk(0, "archive0.zip", 0);
        small.addResource("story/scripts/app.lua", s_script.size(), 0);
        ASSERT_TRUE(s_nginx->writeFile("story/small.xml", small.text()));
        ASSERT_TRUE(s_nginx->writeFile("story/small-config.xml", configNaming(s_nginx->url("story/small.xml"))));

        // Its only chunk is the crawling one, so a prepare cannot get past its wait. The bytes are
        // no zip archive, which does not matter, as the test clears long before they have all
        // come.
        test::ManifestXml crawling;
        crawling.addChunk(0, s_nginx->url("slow/crawl.bin"), 0);
        crawling.addResource("story/crawl.bin", kCrawlingBytes, 0);
        ASSERT_TRUE(s_nginx->writeFile("crawl/manifest.xml", crawling.text()));
    }

    static void TearDownTestSuite() {
        delete s_nginx;
        s_nginx = nullptr;
    }

    static std::string configNaming(const std::string& manifest) {
        return "<StoryConfig><Manifests><Filter URL=\"" + manifest + "\"/></Manifests></StoryConfig>";
    }

    static bool serveZip(const std::string& path, const std::vector<test::ZipFile>& files, bool store = false) {
        std::string local = s_nginx->docRoot() + "/" + path;
        // The empty file is written first to make the directories; the zip writer then replaces
        // it.
        return test::writeFileMakingDirs(local, "") && test::writeZipArchive(local, files, store);
    }

    static std::string url(const std::string& path) { return s_nginx->url(path); }

    void SetUp() override {
        JvmTest::SetUp();
        ASSERT_TRUE(bindHttpDownloader(env()));
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        // Kept before the chdir. TearDown takes a non-empty value as the sign that there is a
        // directory to go back to.
        m_previous = cwd;
        // mkdtemp writes the chosen name into this array, so it must be writable and not a string
        // literal.
        char pattern[] = "/tmp/kelvo-player-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // Chunk files and log.txt land here.
        ASSERT_EQ(chdir(m_dir.c_str()), 0);
        m_harness.setUp();
    }

    void TearDown() override {
        // The reverse of SetUp: the player goes while its directory and the JVM still exist, and
        // the process leaves the directory before it is removed.
        m_harness.tearDown();
        if (!m_previous.empty()) {
            EXPECT_EQ(chdir(m_previous.c_str()), 0);
            EXPECT_TRUE(test::runCommand("rm -rf " + test::shellQuote(m_dir)));
        }
        JvmTest::TearDown();
    }

    // The same story as files: its manifest, chunk and configuration in one
    // directory, addressed by file://.
    std::string writeLocalStory() {
        std::string dir = m_dir + "/local";
        EXPECT_TRUE(test::writeFileMakingDirs(dir + "/archive0.zip", ""));
        EXPECT_TRUE(test::writeZipArchive(dir + "/archive0.zip", {{"story/scripts/app.lua", s_script}}));
        test::ManifestXml manifest;
        manifest.addChunk(0, "archive0.zip", static_cast<u64>(test::fileSizeOf(dir + "/archive0.zip")));
        manifest.addResource("story/scripts/app.lua", s_script.size(), 0);
        manifest.addMachine("main", "intro");
        manifest.addState("main", "intro", {0});
        EXPECT_TRUE(test::writeFileMakingDirs(dir + "/manifest.xml", manifest.text()));
        EXPECT_TRUE(test::writeFileMakingDirs(dir + "/config.xml", configNaming("file://" + dir + "/manifest.xml")));
        return dir;
    }

    Player& player() { return m_harness.player(); }
    // Empties the log, so each call returns just what arrived since the one before.
    Notes notes() { return m_harness.notes().take(); }

    static test::NginxServer* s_nginx;
    static std::string s_script;
    static std::string s_forest;
    static std::string s_river;

    test::PlayerHarness m_harness;
    std::string m_dir;
    std::string m_previous;
};

test::NginxServer* PlayerJvmTest::s_nginx = nullptr;
std::string PlayerJvmTest::s_script;
std::string PlayerJvmTest::s_forest;
std::string PlayerJvmTest::s_river;

TEST_F(PlayerJvmTest, XmlStoriesPrepareOnTheirThreadAndPlayFromTheirFirstChunk) {
    std::string local = writeLocalStory();
    const std::string lines[] = {
        "-manifest " + url("story/manifest.xml"),
        "-storyConfig " + url("story/config.xml"),
        "-manifest file://" + local + "/manifest.xml",
        "-storyConfig file://" + local + "/config.xml",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        // The downloads run on the prepare thread, attached to the VM for them.
        ASSERT_EQ(m_harness.prepareAndWait(line + " -package story"), kPlayerReady);
        // A single ready notification: reading the configuration, the manifest and the first chunk
        // reports nothing when it succeeds.
        EXPECT_EQ(notes(), (Notes{{2, 0, ""}}));

        ASSERT_TRUE(m_harness.command(kCommandPlay));
        ASSERT_EQ(player().state(), kPlayerPlaying);
        // Play itself runs the first two callbacks; update and render come only with a frame.
        EXPECT_EQ(m_harness.takeCalls(), (std::vector<std::string>{"onInitialize", "onReshape 720 1280"}));
        EXPECT_TRUE(player().frame());
        EXPECT_EQ(m_harness.takeCalls(), (std::vector<std::string>{"onUpdate", "onRender"}));
        ASSERT_TRUE(m_harness.command(kCommandClear));
        EXPECT_EQ(player().state(), kPlayerIdle);
        EXPECT_TRUE(notes().empty());
    }
}

// "-debug" is the application's option; the story manager reads it there
// when it reads the manifest. (It keeps its value from prepare to prepare.)
TEST_F(PlayerJvmTest, TheDebugWordPrintsTheVersionLineOnce) {
    test::LogCapture log;
    const std::string manifest = url("story/small.xml");
    const std::string line = "Kelvo engine version: 2.0.8; Content URL = " + manifest;
    // The prepare without the word must go first: after one with it the option would still be on.
    ASSERT_EQ(m_harness.prepareAndWait("-manifest " + manifest + " -package story"), kPlayerReady);
    EXPECT_EQ(log.countContaining(line), 0u);
    ASSERT_TRUE(m_harness.command(kCommandClear));
    ASSERT_EQ(m_harness.prepareAndWait("-manifest " + manifest + " -package story -debug"), kPlayerReady);
    EXPECT_EQ(log.countContaining(line), 1u);
    EXPECT_EQ(log.countContaining("Kelvo engine version:"), 1u);
    ASSERT_TRUE(m_harness.command(kCommandClear));
}

TEST_F(PlayerJvmTest, AStoryThatCannotBeReadFailsThePrepareWithEveryReport) {
    // These two close every list below: the prepare's own failure, then the return to idle.
    const Notification failed{10, 1, "Failed to initialize the application"};
    const Notification last{0, 0, ""};
    struct Case {
        std::string line;
        Notes sent;
    };
    // Each list runs from the cause outwards: the download or the parse, then the reader, then the
    // prepare. The second number is the HTTP status where the server answered with an error, 404
    // here, and 1 for the rest.
    const Case cases[] = {
        {"-manifest " + url("story/broken.xml"),
         {{10, 1, "Invalid story manifest"}, {10, 1, "Failed to read story manifest"}, failed, last}},
        {"-manifest " + url("story/missing.xml"),
         {{10, 404, "Failed to download manifest"}, {10, 1, "Failed to read story manifest"}, failed, last}},
        // A configuration that cannot be read leaves no manifest, so no chunk 0.
        {"-storyConfig " + url("story/missing-config.xml"),
         {{10, 404, "Failed to download config"}, {10, 1, "Failed to read story config"}, failed, last}},
        {"-storyConfig " + url("story/none.xml"), {{10, 1, "Invalid story config"},
                                                  {10, 1, "Failed to read story config"}, failed, last}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(m_harness.prepareAndWait(c.line + " -package story"), kPlayerIdle);
        EXPECT_EQ(notes(), c.sent);
        ASSERT_TRUE(m_harness.command(kCommandClear));
    }
}

// Nothing reads such a manifest: the prepare fails at once, and the error
// line names it, so log.txt counts it.
TEST_F(PlayerJvmTest, AManifestOfAnUnknownKindFailsThePrepareNamingIt) {
    test::LogCapture log;
    const std::string manifest = url("story/manifest.txt");
    ASSERT_EQ(m_harness.prepareAndWait("-manifest " + manifest + " -package story"), kPlayerIdle);
    // No download is reported. The server has no such file, so a fetch would have put a 404 report
    // in front.
    EXPECT_EQ(notes(), (Notes{{10, 1, "Failed to initialize the application"}, {0, 0, ""}}));
    EXPECT_EQ(log.countContaining("Application::loadStory: " + manifest + " is neither"), 1u);
    ASSERT_TRUE(m_harness.command(kCommandClear));
}

TEST_F(PlayerJvmTest, ClearEndsAPrepareWaitingForACrawlingFirstChunk) {
    ASSERT_TRUE(m_harness.prepare("-manifest " + url("crawl/manifest.xml") + " -package story"));
    // Without this the clear could come before the thread waits at all, and the test would not
    // show that a waiting prepare can be woken.
    ASSERT_TRUE(test::waitUntilAsleep("KL_PLAYER_PREP")); // in its wait
    ASSERT_EQ(player().state(), kPlayerPreparing);
    // A second prepare meanwhile changes nothing.
    EXPECT_TRUE(m_harness.prepare("-package elsewhere"));
    EXPECT_EQ(player().state(), kPlayerPreparing);
    // Only the clear is timed. It has to wake and join the thread at once rather than sit out the
    // 128 seconds of the download.
    Clock::time_point start = Clock::now();
    EXPECT_TRUE(m_harness.command(kCommandClear));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(player().state(), kPlayerIdle);
}

TEST_F(PlayerJvmTest, ADownloadedStoryKeepsItsManifestAndChunks) {
    struct Case {
        std::string url;
        bool isConfig;
        bool ok;
    };
    const Case cases[] = {
        {url("story/small.xml"), false, true},
        {url("story/small-config.xml"), true, true},
        {url("story/missing.xml"), false, false},
        {url("story/broken.xml"), false, false},
        {url("story/none.xml"), true, false},
        {url("story/missing.xml"), true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // A directory for each case, so files left by a success cannot stand in for those of a
        // later case. The .keep file only serves to make it.
        std::string dir = m_dir + "/copy" + std::to_string(n++);
        ASSERT_TRUE(test::writeFileMakingDirs(dir + "/.keep", ""));
        DownloadPayload payload;
        // The payload borrows these strings. Both live until the command returns, and by then the
        // download is over, as the files are checked right after it.
        payload.url = c.url.c_str();
        payload.directory = dir.c_str();
        payload.isConfig = c.isConfig ? 1 : 0;
        EXPECT_EQ(m_harness.command(kCommandDownloadStory, payloadWord(&payload)), c.ok);
        // A failed download must leave neither file with content. Chunk 0 is named archive_000.zip
        // in the copy, although the manifest calls it archive0.zip.
        EXPECT_EQ(test::fileSizeOf(dir + "/story.manifest") > 0, c.ok);
        EXPECT_EQ(test::fileSizeOf(dir + "/archive_000.zip") > 0, c.ok);
    }
}

TEST_F(PlayerJvmTest, BufferingThatEndsResumesTheMainTimerOnlyWhilePlaying) {
    ASSERT_EQ(m_harness.prepareAndWait("-manifest " + url("story/manifest.xml") + " -package story"), kPlayerReady);
    ASSERT_TRUE(m_harness.command(kCommandPlay));
    // Drops the ready notification, so the list compared below holds only the buffering.
    notes();
    StoryManager& story = player().storyManager();
    StoryFSM* main = story.findFsm("main");
    ASSERT_NE(main, nullptr);
    Timer* timer = ServiceRegistry::globalTime()->mainTimer();
    const char* states[] = {"forest", "river"};
    for (const char* state : states) {
        SCOPED_TRACE(state);
        bool whilePaused = std::string(state) == "river";
        ASSERT_EQ(timer->state(), kTimerRunning);
        // The chunk is not here, so the change is refused and the main timer stops while it is
        // fetched.
        EXPECT_FALSE(story.setFsmState(main, state));
        EXPECT_EQ(timer->state(), kTimerPaused);
        if (whilePaused) {
            ASSERT_TRUE(m_harness.command(kCommandPause));
        }
        // Frames go on, paused or not, and mount the chunk when it is here.
        ASSERT_TRUE(pollUntil(
            [&] {
                // The frame belongs inside the poll: waiting alone would not mount the chunk.
                player().frame();
                return story.canPrefetchFsmState(main, state);
            },
            30));
        EXPECT_TRUE(story.setFsmState(main, state));
        // 7 is sent when buffering starts and 8 when it ends, once each, whether or not the player
        // was paused in between.
        EXPECT_EQ(notes(), (Notes{{7, 0, ""}, {8, 0, ""}}));
        // The end of buffering may restart the timer only if the player is playing. In the river
        // round it was paused meanwhile, so the timer waits for the resume.
        EXPECT_EQ(timer->state(), whilePaused ? kTimerPaused : kTimerRunning);
        if (whilePaused) {
            ASSERT_TRUE(m_harness.command(kCommandResume));
        }
    }
}

} // namespace
} // namespace kelvo
