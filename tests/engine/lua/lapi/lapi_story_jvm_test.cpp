// The StoryManager, StoryFSM and Analytics tables in XML stories played for
// real: manifests and chunk archives served by a test nginx and fetched by
// the Java downloader stand-in, the player's story manager with the
// manifest's state machine, and the host's analytics stand-in recording what
// reaches it.

#include "lapi_fixture.h"

#include "platform/android/http_downloader.h"
#include "player/player.h"
#include "player/story/story_manager.h"
#include "support/jvm.h"
#include "support/nginx_server.h"
#include "support/player_harness.h"
#include "support/story_fixture.h"
#include "support/wait.h"
#include "support/zip_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// In bytes, 32 * 1024 is 32768, and the river's data below is eight times that, 262144.
constexpr size_t kSlowRate = 32 * 1024;
// Several seconds at the slow rate: still downloading while the test looks.
constexpr size_t kSlowChunkBytes = 8 * kSlowRate;

// Enters "forest" once its chunk is here, reads the module that chunk holds
// and tells the host the first frame is ready.
const char* const kEnteringScript = R"lua(
Application = {}
module = nil
function Application.onInitialize()
    fsm = StoryManager.getFSM("main")
    fsm:downloadState("forest")
    return true
end
function Application.onUpdate()
    if module == nil and fsm:setState("forest") then
        module = System.loadInternalModule("story/forest")
        StoryManager.sendEvent("STORY_STATE_FIRST_FRAME", module or "")
    end
end
)lua";

// Used three times over: as the archived file, for its size in the manifests, and as the text the
// script must get back, since loadInternalModule hands over the source without running it.
const char* const kForestModule = "return 'the forest'";

// The server and its files are shared by the suite, while the working directory, the player and
// the analytics records are renewed for each test. TearDown undoes SetUp in reverse: player,
// directory, then JVM.
class LapiStoryJvmTest : public test::JvmTest {
protected:
    // Two manifests are published over one forest archive. With tables.xml the test drives the
    // state machine from outside; with entering.xml the story's own app.lua does it.
    static void SetUpTestSuite() {
        test::NginxServer::Options options;
        options.slowRate = kSlowRate;
        s_nginx = new test::NginxServer(options);
        ASSERT_TRUE(s_nginx->start()) << s_nginx->error();
        ASSERT_TRUE(serveZip("story/archive0.zip", {{"story/scripts/app.lua", test::kRecordingScript}}));
        ASSERT_TRUE(serveZip("story/entering0.zip", {{"story/scripts/app.lua", kEnteringScript}}));
        ASSERT_TRUE(serveZip("story/forest.zip", {{"story/forest.lua", kForestModule}}));
        // Random bytes hardly compress, so the archive stays about as large as its data and the
        // download cannot finish early.
        const std::string river = test::randomBytes(kSlowChunkBytes, 9);
        ASSERT_TRUE(serveZip("slow/river.zip", {{"story/river.bin", river}}, true));

        test::ManifestXml tables;
        // The chunk numbers tie the tables together: a resource's last argument names the chunk
        // holding it, and a state's list names the chunks it needs. So forest needs chunk 1, which
        // holds story/forest.lua.
        tables.addChunk(0, "archive0.zip", 0);
        tables.addChunk(1, "forest.zip", 0);
        // The river lies outside story/, so it is given by full URL, while the bare names are
        // found beside the manifest.
        tables.addChunk(2, s_nginx->url("slow/river.zip"), 0);
        // Sizes are taken from the strings that went into the archives, so editing a script cannot
        // leave the manifest out of step.
        tables.addResource("story/scripts/app.lua", std::string(test::kRecordingScript).size(), 0);
        tables.addResource("story/forest.lua", std::string(kForestModule).size(), 1);
        tables.addResource("story/river.bin", river.size(), 2);
        // The second argument is the state the machine starts in, which the test reads back as
        // intro.
        tables.addMachine("main", "intro");
        tables.addState("main", "intro", {0});
        tables.addState("main", "forest", {1});
        tables.addState("main", "river", {2});
        ASSERT_TRUE(s_nginx->writeFile("story/tables.xml", tables.text()));

        test::ManifestXml entering;
        entering.addChunk(0, "entering0.zip", 0);
        entering.addChunk(1, "forest.zip", 0);
        entering.addResource("story/scripts/app.lua", std::string(kEnteringScript).size(), 0);
        entering.addResource("story/forest.lua", std::string(kForestModule).size(), 1);
        entering.addMachine("main", "intro");
        entering.addState("main", "intro", {0});
        entering.addState("main", "forest", {1});
        ASSERT_TRUE(s_nginx->writeFile("story/entering.xml", entering.text()));
    }

    static void TearDownTestSuite() {
        delete s_nginx;
        // Cleared so that a repeated run of the suite starts from a new server and not a dangling
        // pointer.
        s_nginx = nullptr;
    }

    static bool serveZip(const std::string& path, const std::vector<test::ZipFile>& files, bool store = false) {
        std::string local = s_nginx->docRoot() + "/" + path;
        // The empty file is written first for the sake of its missing parent directories; the
        // archive then takes its place.
        return test::writeFileMakingDirs(local, "") && test::writeZipArchive(local, files, store);
    }

    void SetUp() override {
        JvmTest::SetUp();
        ASSERT_TRUE(bindHttpDownloader(env()));
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        // A non-empty m_previous tells TearDown that there is a directory to go back to, so it is
        // set before the move.
        m_previous = cwd;
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kelvo-lapi-story-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        ASSERT_EQ(chdir(m_dir.c_str()), 0);
        m_harness.setUp();
        // The Java object is a singleton and outlives a test. Without this, calls recorded by an
        // earlier test would appear in the exact texts compared below.
        callAnalytics("clearRecords", "()V");
    }

    void TearDown() override {
        m_harness.tearDown();
        if (!m_previous.empty()) {
            // The process leaves the temporary directory before it is deleted, or later tests
            // would start in a directory that no longer exists.
            EXPECT_EQ(chdir(m_previous.c_str()), 0);
            EXPECT_TRUE(test::runCommand("rm -rf " + test::shellQuote(m_dir)));
        }
        JvmTest::TearDown();
    }

    // True only when the player became ready and then reached the playing state; the play command
    // is not sent after a failed prepare.
    bool play(const std::string& manifest) {
        if (m_harness.prepareAndWait("-manifest " + s_nginx->url("story/" + manifest) + " -package story") !=
            kPlayerReady) {
            return false;
        }
        return m_harness.command(kCommandPlay) && m_harness.player().state() == kPlayerPlaying;
    }

    // Chunks run in the player's own Lua state, so a global set by one call, such as a, is there
    // for the next. Errors come back as text and do not end the test.
    std::string run(const std::string& chunk) { return test::runText(test::PlayerHarness::luaState(), chunk); }
    StoryManager& stories() { return m_harness.player().storyManager(); }

    // Returns a local reference which the caller must delete.
    jobject analytics() {
        jclass cls = env()->FindClass("com/nuvrel/android/kelvo/common/AnalyticsManager");
        EXPECT_NE(cls, nullptr);
        jmethodID get =
            env()->GetStaticMethodID(cls, "getInstance", "()Lcom/nuvrel/android/kelvo/common/AnalyticsManager;");
        jobject object = env()->CallStaticObjectMethod(cls, get);
        EXPECT_FALSE(env()->ExceptionCheck());
        env()->DeleteLocalRef(cls);
        return object;
    }

    // No arguments are passed on, so the signature must be one that takes none.
    void callAnalytics(const char* name, const char* signature) {
        jobject object = analytics();
        jclass cls = env()->GetObjectClass(object);
        jmethodID method = env()->GetMethodID(cls, name, signature);
        env()->CallVoidMethod(object, method);
        EXPECT_FALSE(env()->ExceptionCheck());
        env()->DeleteLocalRef(cls);
        env()->DeleteLocalRef(object);
    }

    // The stand-in's session calls, joined by '|'.
    std::string analyticsCalls() {
        jobject object = analytics();
        jclass cls = env()->GetObjectClass(object);
        jmethodID method = env()->GetMethodID(cls, "sessionCallsText", "()Ljava/lang/String;");
        auto text = static_cast<jstring>(env()->CallObjectMethod(object, method));
        EXPECT_FALSE(env()->ExceptionCheck());
        const char* chars = env()->GetStringUTFChars(text, nullptr);
        // Copied before the release below, after which the characters may no longer be read.
        std::string out = chars != nullptr ? chars : "";
        env()->ReleaseStringUTFChars(text, chars);
        env()->DeleteLocalRef(text);
        env()->DeleteLocalRef(cls);
        env()->DeleteLocalRef(object);
        return out;
    }

    static test::NginxServer* s_nginx;
    test::PlayerHarness m_harness;
    std::string m_dir;
    std::string m_previous;
};

test::NginxServer* LapiStoryJvmTest::s_nginx = nullptr;

TEST_F(LapiStoryJvmTest, StateMachinesThroughTheStoryTables) {
    ASSERT_TRUE(play("tables.xml"));
    // Asking twice gives the same Lua object. select('#') counts results, so the 0 shows that an
    // unknown name returns nothing at all, not a nil.
    EXPECT_EQ(run("a = StoryManager.getFSM('main') b = StoryManager.getFSM('main') "
                  "return rawequal(a, b), a:getName(), a:getState(), select('#', StoryManager.getFSM('none'))"),
              "true main intro 0");
    EXPECT_TRUE(test::startsWith(run("StoryManager.getFSM()"), "error:"));
    EXPECT_EQ(run("return a:setState('intro'), a:getState()"), "true intro");
    // The river's chunk is still on its way: no state change, buffering.
    EXPECT_EQ(run("return a:setState('river'), a:getState()"), "false intro");
    // The refused setState('river') is what leaves the manager buffering.
    EXPECT_TRUE(stories().isBuffering());
    EXPECT_EQ(run("return a:setState('nowhere'), a:getState()"), "false intro");
    EXPECT_TRUE(test::startsWith(run("a:setState()"), "error:"));

    // prefetchState requests what downloadState requests.
    ASSERT_NE(stories().chunk(1), nullptr);
    // Playing the story has not fetched forest's chunk; it stays unrequested until a script asks
    // for it.
    EXPECT_EQ(stories().chunk(1)->state, ChunkState::kNotRequested);
    EXPECT_EQ(run("a:prefetchState('forest')"), "");
    EXPECT_NE(stories().chunk(1)->state, ChunkState::kNotRequested);
    // A second download would carry another id, so an equal id after downloadState shows that the
    // first request was reused.
    const u32 requestId = stories().chunk(1)->requestId;
    EXPECT_EQ(run("a:downloadState('forest')"), "");
    EXPECT_EQ(stories().chunk(1)->requestId, requestId) << "one request per chunk";
    ASSERT_TRUE(test::pollUntil([&] {
        // The chunk is mounted from within the player's frames, so waiting without running them
        // would never end well.
        m_harness.player().frame();
        return stories().chunk(1)->state == ChunkState::kMounted;
    }));
    EXPECT_EQ(run("return a:setState('forest'), a:getState(), type(a:canPrefetchState('forest'))"),
              "true forest boolean");

    // destroy releases the handle only: the machine is found again.
    EXPECT_EQ(run("a:destroy() return select('#', a:getName()), StoryManager.getFSM('main'):getState()"),
              "0 forest");
    // Looking the machine up after destroy() found the existing one, still in forest, and made no
    // second.
    EXPECT_EQ(stories().fsmCount(), 1u);
}

TEST_F(LapiStoryJvmTest, AnalyticsReachTheHostsManager) {
    ASSERT_TRUE(play("tables.xml"));
    // setState goes straight to the host, with no session.
    EXPECT_EQ(run("Analytics.setState('menu') Analytics.sendDatapoint('dropped')"), "");
    // The datapoint 'dropped' leaves no record because no session has started.
    EXPECT_EQ(analyticsCalls(), "datapoint:menu");
    EXPECT_EQ(run("Analytics.start('story') Analytics.start('again') Analytics.sendDatapoint('chapter 1') "
                  "Analytics.setFsmState('main', 'forest', true) Analytics.stop() Analytics.stop() "
                  "Analytics.setState('end')"),
              "");
    // Seven calls add five records: the second start and the second stop are swallowed, and
    // setState still gets through after the session has ended.
    EXPECT_EQ(analyticsCalls(), "datapoint:menu|start|datapoint:chapter 1|state:main,forest|stop|datapoint:end");
    // The third argument is required: the same call with true was accepted above.
    EXPECT_TRUE(test::startsWith(run("Analytics.setFsmState('main', 'forest')"), "error:"));
    EXPECT_TRUE(test::startsWith(run("Analytics.start()"), "error:"));
}

// The way a story really gets its later chunks: app.lua enters a state, the
// player fetches its chunk, the script reads the module it holds and tells
// the host its first frame is ready.
TEST_F(LapiStoryJvmTest, AStoryEntersAStateAndLoadsItsChunksModule) {
    ASSERT_TRUE(play("entering.xml"));
    test::NotificationLog& notes = m_harness.notes();
    // Each frame lets onUpdate try setState again; it is refused until the chunk has arrived, and
    // then the module is read in that same update.
    ASSERT_TRUE(test::pollUntil([&] {
        m_harness.player().frame();
        return run("return module") != "nil";
    }));
    EXPECT_EQ(run("return module, fsm:getState()"), "return 'the forest' forest");
    ASSERT_TRUE(notes.waitForCode(4));
    // Extra frames give a repeated event the chance to appear. The script's module == nil test
    // should keep it to one.
    for (int i = 0; i < 5; ++i) {
        m_harness.player().frame();
    }
    u32 firstFrames = 0;
    for (const test::Notification& n : notes.take()) {
        // The message must match as well as the code, which ties the event to the text read from
        // the forest chunk.
        firstFrames += n.code == 4 && n.message == kForestModule ? 1 : 0;
    }
    EXPECT_EQ(firstFrames, 1u);
    ASSERT_NE(stories().chunk(1), nullptr);
    EXPECT_EQ(stories().chunk(1)->state, ChunkState::kMounted);
}

} // namespace
} // namespace kelvo
