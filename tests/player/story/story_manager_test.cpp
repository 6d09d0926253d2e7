// The story manager without a JVM: notifications and script events, the
// downloads that fail when no downloader is bound, and packaged stories,
// local and remote (through the range-downloader double).

#include "player/story/story_manager.h"

#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/package_filesystem.h"
#include "package_story_fixture.h"
#include "support/range_downloader_double.h"
#include "support/story_fixture.h"
#include "support/temp_dir.h"
#include "support/threads.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <future>
#include <thread>

namespace kelvo {
namespace {

using Clock = std::chrono::steady_clock;
using test::Notification;
using Notes = std::vector<Notification>;
using Double = test::RangeDownloaderDouble;

// Counts the progress callbacks the package asks for.
class CountingDouble : public Double {
public:
    using Double::Double;
    // Counts the call and then forwards it, so the double behaves as it would uncounted. Tests
    // compare executes() before and after a prefetch to see whether new planning was asked for.
    void requestExecute() override {
        m_executes.fetch_add(1);
        Double::requestExecute();
    }
    int executes() const { return m_executes.load(); }

private:
    // Atomic because some tests run the load on a second thread while the test thread drives the
    // double.
    std::atomic<int> m_executes{0};
};

// Fixture that gives each test a fresh set of file systems, a story manager whose notifications
// land in m_log, and a package file system that serve() can feed from memory. No downloader is
// bound until a test calls serve().
class StoryManagerTest : public test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // Destroying first drops whatever an earlier test left registered, so the package file
        // system looked up below belongs to this test.
        FileSystemRegistry::destroyAll();
        FileSystemRegistry::createDefaults();
        // A package story: the nested default file system reads the package.
        ASSERT_TRUE(configureStoryFileSystems("http://127.0.0.1/story.kqp", ""));
        // The registry keeps ownership and m_package is a borrowed pointer, valid until
        // destroyAll() in TearDown.
        m_package = static_cast<PackageFileSystem*>(FileSystemRegistry::findByType(PackageFileSystem::typeRecord()));
        ASSERT_NE(m_package, nullptr);
        // The log's address travels as the user pointer. StoryManager::clear() drops this
        // registration, so a test that clears and still expects notifications has to register
        // again.
        m_story.setCallback(&test::NotificationLog::record, &m_log);
    }

    // The order matters. The story lets go of the package first, then the package lets go of the
    // downloader, and after that the double may be destroyed. The registry, which destroys the
    // package, comes later.
    void TearDown() override {
        m_story.clear();
        // TearDown also runs when an assertion in SetUp failed, and then m_package may still be
        // null.
        if (m_package != nullptr) {
            m_package->setRangeDownloader(nullptr);
        }
        m_downloader.reset();
        ServiceRegistry::destroyAll();
        FileSystemRegistry::destroyAll();
        TempDirTest::TearDown();
    }

    // Serves a package through a double of the given mode.
    CountingDouble& serve(const std::vector<u8>& bytes, Double::Mode mode) {
        // The package holds a raw pointer to the double, so it is closed and detached before the
        // assignment below destroys the previous one. That makes repeated calls within one test
        // possible.
        m_package->close();
        m_package->setRangeDownloader(nullptr);
        m_downloader = std::make_unique<CountingDouble>(bytes, mode);
        m_package->setRangeDownloader(m_downloader.get());
        // The reference is good until the next serve() or TearDown, as both destroy the double.
        return *m_downloader;
    }

    // Uses the address configured in SetUp, while the bytes come from whichever double serve()
    // bound last.
    bool loadRemote() { return m_story.loadPackage("http://127.0.0.1/story.kqp", "story.kqm"); }

    StoryManager m_story;
    test::NotificationLog m_log;
    PackageFileSystem* m_package = nullptr;
    std::unique_ptr<CountingDouble> m_downloader;
};

// Notifications and script events

TEST_F(StoryManagerTest, ScriptEventsSendTheirNotificationsAndUnknownOnesNothing) {
    // The percent sequences would be altered, or read missing arguments, if the text were ever
    // used as a format string.
    const char* message = "100%s done %n";
    // The known rows show that different events may share one notification, as STOPPED and FIN
    // both give 6, 0. The unknown rows differ by name, by case, by a trailing space or by being
    // empty, so the match has to be exact.
    struct Case {
        const char* event;
        bool known;
        u32 code;
        u32 sub;
    } cases[] = {
        {"STORY_STATE_STOPPED", true, 6, 0},
        {"STORY_STATE_FIN", true, 6, 0},
        {"STORY_STATE_ERROR", true, 10, 1},
        {"STORY_STATE_READY_FOR_DISPLAY", true, 4, 0},
        {"STORY_STATE_FIRST_FRAME", true, 4, 0},
        {"STORY_STATE_SEGMENT_START", true, 9, 0},
        {"STORY_STATE_PAUSED", false, 0, 0},
        {"story_state_fin", false, 0, 0},
        {"STORY_STATE_FIN ", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        EXPECT_EQ(m_story.sendEvent(c.event, message), c.known);
        // The script's text reaches the host as it stands, never as a format.
        Notes expected;
        // For an unknown event the expected list stays empty, so an event that returns false but
        // still notifies fails the test too.
        if (c.known) {
            expected.push_back({c.code, c.sub, message});
        }
        // take() also empties the log, so each round sees only its own notifications.
        EXPECT_EQ(m_log.take(), expected);
    }
    EXPECT_FALSE(m_story.sendEvent(nullptr, message));
    EXPECT_TRUE(m_log.take().empty());
    EXPECT_EQ(m_log.lastManager(), &m_story);

    // Without a callback, notify() must do nothing, and sendEvent() still returns true: its result
    // says whether the name is known, not whether somebody heard it.
    m_story.setCallback(nullptr, nullptr);
    m_story.notify(10, 1, "nobody listens");
    EXPECT_TRUE(m_story.sendEvent("STORY_STATE_FIN", ""));
    EXPECT_TRUE(m_log.take().empty());
}

TEST_F(StoryManagerTest, WithoutADownloaderBoundTheDownloadsFailAtOnce) {
    Clock::time_point start = Clock::now();
    // Seeded with text so that any write on failure would show, even one of an empty string.
    String manifest("untouched");
    EXPECT_FALSE(m_story.loadConfig("http://127.0.0.1:9/config.xml", &manifest));
    EXPECT_EQ(m_log.take(), (Notes{{10, 0, "Failed to download config"}}));
    EXPECT_STREQ(manifest.text(), "untouched");
    EXPECT_FALSE(m_story.loadManifest("http://127.0.0.1:9/manifest.xml"));
    EXPECT_EQ(m_log.take(), (Notes{{10, 0, "Failed to download manifest"}}));
    // The bound tells an immediate refusal from an attempt that waits for a connection or a
    // timeout.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

// Local packages

TEST_F(StoryManagerTest, ALocalPackageIsReadyWithoutDownloads) {
    test::PackageStory story = test::buildPackageStory();
    ASSERT_FALSE(story.bytes.empty()) << story.error;
    // The package goes to disk as raw bytes. The string is built from iterators, so zero bytes
    // inside do not cut it short.
    ASSERT_TRUE(writeFile("story.kqp", std::string(story.bytes.begin(), story.bytes.end())));
    ASSERT_TRUE(m_story.loadPackage(("file://" + tempDir() + "/story.kqp").c_str(), "story.kqm"));
    EXPECT_TRUE(m_story.isLocalPackage());
    EXPECT_FALSE(m_story.isPackageMode()) << "no binary manifest for a local package";
    EXPECT_EQ(m_story.fsmCount(), 0u);
    // With a local package everything counts as present: segments can be entered, waiting for a
    // chunk succeeds at once and there is no request to hand out.
    EXPECT_TRUE(m_story.canPrefetch("main:forest"));
    EXPECT_TRUE(m_story.waitForChunk(0));
    EXPECT_EQ(m_story.requestChunk(0), StoryManager::kNoRequest);
    m_story.prefetchSegment("main:forest");
    EXPECT_TRUE(m_package->isEntryReady(test::entryHash("story/forest/a.bin")));
    EXPECT_TRUE(m_log.take().empty());

    // A path without the scheme reads the same way.
    m_story.clear();
    EXPECT_TRUE(m_story.loadPackage("story.kqp", "story.kqm"));
    m_story.clear();
    // The clear above also dropped the callback, so this failure is judged by the return value and
    // by isLocalPackage().
    ASSERT_TRUE(writeFile("broken.kqp", "not a package"));
    EXPECT_FALSE(m_story.loadPackage("broken.kqp", "story.kqm"));
    EXPECT_FALSE(m_story.isLocalPackage());
}

// Remote packages

TEST_F(StoryManagerTest, ARemotePackageThatCannotBeReadFailsWithItsReason) {
    // The good package serves the refused start, so that row can fail only through the refusal.
    // The other two open normally and fail later, at the manifest: one has no such entry, the
    // other has filler bytes in its place.
    test::PackageStory good = test::buildPackageStory();
    test::PackageStory noManifest = test::buildPackageStory(false);
    test::PackageStory badManifest = test::buildPackageStory(false, test::filler(200, 9));
    ASSERT_FALSE(good.bytes.empty()) << good.error;
    ASSERT_FALSE(noManifest.bytes.empty()) << noManifest.error;
    ASSERT_FALSE(badManifest.bytes.empty()) << badManifest.error;
    struct Case {
        const char* label;
        const std::vector<u8>* bytes;
        bool refuse;
        Notification note;
    } cases[] = {
        {"no network", &good.bytes, true, {10, 2, "No Network"}},
        {"no manifest entry", &noManifest.bytes, false, {10, 2, "Network connection lost"}},
        {"a manifest that is none", &badManifest.bytes, false, {10, 1, "Failed to read story manifest (KQM)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        serve(*c.bytes, Double::Mode::synchronous).setRefuseStart(c.refuse);
        EXPECT_FALSE(loadRemote());
        // Exactly one notification per failure, carrying the specific reason, with no general one
        // after it.
        EXPECT_EQ(m_log.take(), Notes{c.note});
        EXPECT_FALSE(m_story.isPackageMode());
        EXPECT_EQ(m_story.fsmCount(), 0u);
        // Clearing drops the callback along with the story. Without registering it again, the next
        // row would find an empty log.
        m_story.clear();
        m_story.setCallback(&test::NotificationLog::record, &m_log);
    }
}

TEST_F(StoryManagerTest, ARemotePackageMakesOneMachinePerRootAndFetchesWhatStartsAtOnce) {
    test::PackageStory story = test::buildPackageStory();
    ASSERT_FALSE(story.bytes.empty()) << story.error;
    serve(story.bytes, Double::Mode::synchronous);
    ASSERT_TRUE(loadRemote());
    EXPECT_TRUE(m_story.isPackageMode());
    EXPECT_FALSE(m_story.isLocalPackage());
    // Asserted rather than expected, because the lines below dereference fsm(0) and fsm(1).
    ASSERT_EQ(m_story.fsmCount(), 2u);
    EXPECT_STREQ(m_story.fsm(0)->getName(), "main");
    EXPECT_STREQ(m_story.fsm(0)->getState(), "intro");
    EXPECT_STREQ(m_story.fsm(1)->getName(), "music");
    EXPECT_STREQ(m_story.fsm(1)->getState(), "calm");
    EXPECT_EQ(m_story.findFsm("music"), m_story.fsm(1));
    EXPECT_EQ(m_story.requestChunk(0), StoryManager::kNoRequest);

    // Loading reads the manifest but not yet the entries of the first states. waitForChunk(0)
    // brings those in, which is why the same question gets a different answer two lines on.
    EXPECT_FALSE(m_story.canPrefetch("main:intro"));
    ASSERT_TRUE(m_story.waitForChunk(0));
    EXPECT_TRUE(m_story.canPrefetch("main:intro"));
    EXPECT_TRUE(m_package->isEntryReady(test::entryHash("story/scripts/app.lua")));
    EXPECT_FALSE(m_package->isEntryReady(test::entryHash("story/forest/a.bin"))) << "five seconds away";
    EXPECT_TRUE(m_log.take().empty());

    // A prepare again, without a clear (as after a failed one): loaded anew.
    ASSERT_TRUE(loadRemote());
    // Still two machines: a load that appended to the old ones would give four.
    EXPECT_EQ(m_story.fsmCount(), 2u);
    EXPECT_STREQ(m_story.fsm(0)->getState(), "intro");
    EXPECT_TRUE(m_story.waitForChunk(0));
    EXPECT_TRUE(m_log.take().empty());
}

TEST_F(StoryManagerTest, ASegmentAsksForPlanningOnceAndTheEntriesComeByTheirPaths) {
    test::PackageStory story = test::buildPackageStory();
    ASSERT_FALSE(story.bytes.empty()) << story.error;
    CountingDouble& downloader = serve(story.bytes, Double::Mode::synchronous);
    ASSERT_TRUE(loadRemote());
    ASSERT_TRUE(m_story.waitForChunk(0));
    // The initial wait fetches its entries without asking for a progress callback, so the counts
    // below belong to prefetchSegment() alone.
    EXPECT_EQ(downloader.executes(), 0);

    m_story.prefetchSegment("main:intro");
    m_story.prefetchSegment("main:intro");
    EXPECT_EQ(downloader.executes(), 1) << "a key is planned once per prepare";
    // Prefetching only asks for the work, so readiness is checked after the package has gone idle.
    EXPECT_TRUE(m_package->waitIdle());
    // Within the horizon, and what it depends on; not what lies beyond.
    EXPECT_TRUE(m_package->isEntryReady(test::entryHash("story/forest/a.bin")));
    EXPECT_TRUE(m_package->isEntryReady(test::entryHash("story/forest/tex.bin")));
    EXPECT_FALSE(m_package->isEntryReady(test::entryHash("story/cave/c.bin")));
    EXPECT_TRUE(m_story.canPrefetch("main:forest"));
    EXPECT_FALSE(m_story.canPrefetch("main:cave"));

    // Entering the next segment moves the horizon: the cave entry, out of reach from the intro,
    // now falls within it. A new key also means a second planning request.
    m_story.prefetchSegment("main:forest");
    EXPECT_EQ(downloader.executes(), 2);
    EXPECT_TRUE(m_package->waitIdle());
    EXPECT_TRUE(m_package->isEntryReady(test::entryHash("story/cave/c.bin"))) << "one step on";

    // The next prepare plans every key again.
    m_story.reset();
    // This key was already planned above, so a count of 3 shows that reset() forgot it. Otherwise
    // the count would stay at 2.
    m_story.prefetchSegment("main:forest");
    EXPECT_EQ(downloader.executes(), 3);
    EXPECT_TRUE(m_log.take().empty());
}

TEST_F(StoryManagerTest, PackageStatesChangeWhenTheirEntriesAreHere) {
    // The main timer used below comes from the services, so they have to exist before it is asked
    // for.
    ServiceRegistry::init();
    Timer* timer = getGlobalTime()->mainTimer();
    bool playing = true;
    // A lambda without captures can be passed as a plain function pointer, so the flag is reached
    // through the user pointer.
    m_story.setPlayingQuery([](void* user) { return *static_cast<bool*>(user); }, &playing);
    test::PackageStory story = test::buildPackageStory();
    ASSERT_FALSE(story.bytes.empty()) << story.error;
    serve(story.bytes, Double::Mode::synchronous);
    ASSERT_TRUE(loadRemote());
    ASSERT_TRUE(m_story.waitForChunk(0));
    StoryFSM* main = m_story.findFsm("main");
    ASSERT_NE(main, nullptr);

    // Names of no state: false, no buffering, nothing sent.
    EXPECT_FALSE(m_story.setFsmState(main, "nowhere"));
    EXPECT_FALSE(m_story.canPrefetchFsmState(main, "nowhere"));
    EXPECT_FALSE(m_story.canPrefetch("main:nowhere"));
    EXPECT_FALSE(m_story.isBuffering());
    EXPECT_TRUE(m_log.take().empty());

    EXPECT_TRUE(m_story.canPrefetchFsmState(main, "intro"));
    EXPECT_FALSE(m_story.canPrefetchFsmState(main, "forest"));
    EXPECT_FALSE(m_story.setFsmState(main, "forest"));
    // The second refusal must not announce buffering again: the log at the end holds a single 7
    // for both calls.
    EXPECT_FALSE(m_story.setFsmState(main, "forest"));
    EXPECT_TRUE(m_story.isBuffering());
    // While a state waits for its entries the main timer stands still and the machine keeps its
    // old state, so the story does not run ahead of its data.
    EXPECT_EQ(timer->state(), kTimerPaused);
    EXPECT_STREQ(main->getState(), "intro");
    m_story.downloadFsmState(main, "forest"); // XML stories only
    EXPECT_FALSE(m_package->isEntryReady(test::entryHash("story/forest/a.bin")));

    // Planning from the intro fetches the forest entries, so the very change refused above now
    // succeeds, ends the buffering and restarts the timer.
    m_story.prefetchSegment("main:intro");
    EXPECT_TRUE(m_package->waitIdle());
    EXPECT_TRUE(m_story.setFsmState(main, "forest"));
    EXPECT_STREQ(main->getState(), "forest");
    EXPECT_FALSE(m_story.isBuffering());
    EXPECT_EQ(timer->state(), kTimerRunning);
    // One start and one end of buffering, in that order, whatever the number of refused attempts
    // in between.
    EXPECT_EQ(m_log.take(), (Notes{{7, 0, ""}, {8, 0, ""}}));
}

TEST_F(StoryManagerTest, AClosedPackageIsReportedAtEveryUpdate) {
    test::PackageStory story = test::buildPackageStory();
    ASSERT_FALSE(story.bytes.empty()) << story.error;
    // Ranges 0 to 2 are the header, the table and the manifest; 3 is the first entry.
    serve(story.bytes, Double::Mode::synchronous).failRange(3);
    ASSERT_TRUE(loadRemote());
    // update() returns false here as well as after the failure, so the notifications are what tell
    // the two apart.
    EXPECT_FALSE(m_story.update());
    EXPECT_TRUE(m_log.take().empty()) << "open: nothing to report";
    // Loading needed ranges 0 to 2 only and succeeded. The failing range 3 is first met here; it
    // closes the package and reports once.
    EXPECT_FALSE(m_story.waitForChunk(0));
    EXPECT_EQ(m_package->state(), PackageFileSystem::kClosed);
    EXPECT_EQ(m_log.take(), (Notes{{10, 2, "Network error"}}));
    EXPECT_FALSE(m_story.update());
    EXPECT_FALSE(m_story.update());
    // Two updates, two reports: the closed state is reported again each time, not just when it is
    // entered.
    EXPECT_EQ(m_log.take(), (Notes{{10, 2, "Network error"}, {10, 2, "Network error"}}));
}

TEST_F(StoryManagerTest, ACancelEndsThePackageWaitsQuietly) {
    test::PackageStory story = test::buildPackageStory();
    ASSERT_FALSE(story.bytes.empty()) << story.error;
    struct Case {
        const char* label;
        size_t rangesBeforeCancel; // the wait begins once the double was asked for these
        bool chunkWait;
    } cases[] = {
        {"opening the package", 1, false},
        {"fetching the manifest", 3, false},
        {"fetching the first entries", 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each round starts from a cleared story, since the previous one ended in a cancel, and
        // needs its callback back.
        m_story.clear();
        m_story.setCallback(&test::NotificationLog::record, &m_log);
        CountingDouble& downloader = serve(story.bytes, Double::Mode::manual);
        // Atomic because the polling below reads it while the thread runs. The plain result is
        // read only after join().
        std::atomic<bool> done{false};
        bool result = true;
        std::thread prepare([&] {
            test::nameCurrentThread("kl_test_prepare");
            // Without chunkWait the result is that of the load alone, otherwise the load must
            // succeed first and the wait for the first entries is what gets cancelled.
            result = loadRemote() && (!c.chunkWait || m_story.waitForChunk(0));
            done = true;
        });
        // Deliver until the wait under test has its request, then let it wait.
        test::pollUntil(
            [&] {
                // Checked before stepping, so the last request counted stays unanswered and the
                // thread has something to wait for. With 3, the manifest range has been asked for
                // but not delivered. A thread that ended early also stops the polling.
                if (downloader.requested().size() >= c.rangesBeforeCancel || done) {
                    return true;
                }
                downloader.step();
                return false;
            },
            10.0);
        // The request is made shortly before the thread blocks. Waiting until it sleeps makes the
        // cancel hit the wait itself.
        ASSERT_TRUE(test::waitUntilAsleep("kl_test_prepare"));
        EXPECT_FALSE(done.load()) << "the wait does not end by itself";
        Clock::time_point cancelled = Clock::now();
        m_story.cancel();
        prepare.join();
        EXPECT_LT(Clock::now() - cancelled, std::chrono::seconds(2));
        // The result started as true, so false can only come from the thread's own calls.
        EXPECT_FALSE(result);
        // A cancel is no error for the host: unlike a lost network, it leaves no notification.
        EXPECT_TRUE(m_log.take().empty());
        EXPECT_GE(downloader.cancelCount(), 1u) << "the downloader was told";
    }
}

// The cancel comes before the prepare thread begins the package (which then
// is not active and ignores cancelRequests).
TEST_F(StoryManagerTest, ACancelBeforeThePackageIsBegunIsNotLost) {
    test::PackageStory story = test::buildPackageStory();
    ASSERT_FALSE(story.bytes.empty()) << story.error;
    serve(story.bytes, Double::Mode::manual);
    m_story.reset();
    // The cancel follows the reset and precedes the load, so the load has to honour a cancel it
    // did not see arrive.
    m_story.cancel();
    // Run on its own thread so that a load which hangs shows up as a timeout here instead of
    // blocking the test.
    std::future<bool> loaded = std::async(std::launch::async, [this] { return loadRemote(); });
    bool ended = loaded.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the open waits for a header nobody sends";
    if (!ended) {
        // Closing the package is meant to release a stuck open, as get() below blocks until the
        // load returns.
        m_package->close();
    }
    EXPECT_FALSE(loaded.get());
    EXPECT_TRUE(m_log.take().empty());
}

TEST_F(StoryManagerTest, ClearForgetsAPackagedStory) {
    test::PackageStory story = test::buildPackageStory();
    ASSERT_FALSE(story.bytes.empty()) << story.error;
    serve(story.bytes, Double::Mode::synchronous);
    ASSERT_TRUE(loadRemote());
    ASSERT_TRUE(m_story.waitForChunk(0));
    m_story.clear();
    EXPECT_FALSE(m_story.isPackageMode());
    EXPECT_EQ(m_story.fsmCount(), 0u);
    EXPECT_EQ(m_package->state(), PackageFileSystem::kClosed);
    EXPECT_TRUE(m_story.canPrefetch("main:forest")) << "nothing loaded: nothing missing";
    // The clear dropped the callback too, so this reaches nobody and the log stays empty.
    m_story.notify(10, 1, "nobody listens");
    EXPECT_TRUE(m_log.take().empty());

    m_story.setCallback(&test::NotificationLog::record, &m_log);
    // serve() is not called again: the double stays attached through the clear, and the closed
    // package opens anew over it.
    ASSERT_TRUE(loadRemote());
    ASSERT_TRUE(m_story.waitForChunk(0));
    EXPECT_EQ(m_story.fsmCount(), 2u);
    EXPECT_TRUE(m_log.take().empty());
}

} // namespace
} // namespace kelvo
