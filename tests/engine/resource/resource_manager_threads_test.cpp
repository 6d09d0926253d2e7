// The resource manager running inside a started engine: the test's thread is
// the render thread, loads run on "KL_LOAD_Q", the poller on "KL_DOWNLOAD_Q".

#include "engine/resource/resource_manager.h"

#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/filesystem/local_filesystem.h"
#include "engine/filesystem/nested_filesystem.h"
#include "engine/filesystem/network_filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/filesystem/uri.h"
#include "engine/resource/resource_factory.h"
#include "support/egl_context.h"
#include "support/engine_gl_fixture.h"
#include "support/temp_dir.h"
#include "support/threads.h"
#include "support/wait.h"
#include "support/zip_fixture.h"
#include "test_resource.h"

#include <EGL/egl.h>
#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

using test::TestAnimResource;
using test::TestForceResource;
using test::TestResource;
using test::testLog;
using test::testType;
using Clock = std::chrono::steady_clock;

// Records where the loader's context and finish ran; no GL. A finish passes
// the gate first (open unless a test closes it).
class RecordingGraphics : public LoaderGraphics {
public:
    // Returning true lets the loader go on. The recorded event carries the thread's name, so a
    // test can check that the context was taken once, on the load thread, before the first load.
    bool makeContextCurrent() override {
        testLog().record("context " + test::currentThreadName());
        return true;
    }
    void finish() override {
        // The gate comes before the count and the event, so while a test keeps it closed neither
        // moves. That freezes the loader between a load and its finish, where a test can look at
        // the resource's state.
        gate.pass();
        ++testLog().finishes;
        testLog().record("finish " + test::currentThreadName());
    }

    test::Gate gate;
};

// Matching is by name, so a thread that has started but not yet named itself still reads as
// absent. Callers that expect it alive poll for it.
bool threadAlive(const std::string& name) { return test::countThreadsNamed(name) > 0; }

// CPU ticks used so far by the first live thread of that name, or -1 when there is none. Check for
// -1 before taking the difference of two readings.
long threadTicks(const std::string& name) {
    for (const test::ThreadInfo& thread : test::liveThreads()) {
        if (thread.name == name) {
            return thread.cpuTicks;
        }
    }
    return -1;
}

// Runs a whole engine for each test inside a temporary directory, where the file "t/x.tst" has the
// address "t:x.tst". The test's own thread plays the render thread, so a test that needs finished
// loads completed has to call update, usually through waitFor. testLog() is shared with the loader
// thread and holds the counts, events and load gate that the tests read.
class ResourceManagerTest : public test::TempDirTest {
protected:
    void SetUp() override {
        test::TempDirTest::SetUp();
        // The timings are global rather than part of the manager, so the old ones are kept here
        // and TearDown puts them back for later tests.
        m_savedTimings = resourceTimings();
        ResourceTimings timings;
        // The wait and the budget are long, so that no test runs into them by accident. Tests
        // about running out shorten them with setTimings.
        timings.downloadWaitMs = 10000;
        timings.downloadBudget = 20000;
        timings.pollMicros = 1000;
        setResourceTimings(timings);
        // The log outlives a single test. Without this, counts such as loads or deletes would
        // start from what the previous test left.
        testLog().reset();
        m_graphics.gate.reset();
        // Set before the engine starts, because a new loader thread makes its context current
        // before it does anything else.
        ResourceManager::setLoaderGraphics(&m_graphics);
        m_engine = new EngineCore();
        EngineCore::setInstance(m_engine);
        ASSERT_TRUE(m_engine->start());
        m_manager = g_resourceManager;
        ASSERT_NE(m_manager, nullptr);
        ASSERT_EQ(m_manager, getResourceManager());
        // A lookup needs its type in the factory: a hash that is not registered gives an invalid
        // handle, even for a good address.
        test::registerTestTypes(getResourceFactoryService());
    }
    // The order matters. The gates open first, the engine stops while m_graphics is still
    // installed, and the pointer to it is cleared only afterwards. The fixture owns m_graphics, so
    // the loader has to be gone before the fixture is.
    void TearDown() override {
        // A test that failed with a load held must not hang the stop.
        m_graphics.gate.open();
        testLog().gate.open();
        m_engine->shutdown();
        destroyServices();
        // The global pointer is cleared before the delete, so nothing can reach a deleted engine
        // through it.
        EngineCore::setInstance(nullptr);
        delete m_engine;
        ResourceManager::setLoaderGraphics(nullptr);
        setResourceTimings(m_savedTimings);
        test::TempDirTest::TearDown();
    }

    ResourceHandle get(const char* address, u32 type = testType()) {
        return m_manager->getResource(Uri(address), type);
    }
    // A failed ASSERT here returns only from this helper. The test is marked as failed but carries
    // on.
    static void write(const std::string& path, const std::string& text = "ok") {
        ASSERT_TRUE(test::writeFileMakingDirs(path, text));
    }
    // A file that turns up while the manager watches for it appears whole,
    // as a finished download or a mounted chunk does: written under another
    // name and renamed into place. A plain write is seen empty for a moment,
    // and a poll in that moment loads (and fails) the empty file.
    static void arrive(const std::string& path, const std::string& text = "ok") {
        const std::string part = path + ".part";
        ASSERT_TRUE(test::writeFileMakingDirs(part, text));
        ASSERT_EQ(std::rename(part.c_str(), path.c_str()), 0) << path;
    }
    // Polls (completing finished loads as the render thread would) until
    // done() holds; false after ms.
    template <typename Done>
    bool waitFor(Done done, int ms = 10000) {
        // done() is asked before update, so a condition that already holds costs no update. Call
        // this on the test's thread only, since update stands for the render thread's work.
        // pollUntil counts in seconds: the default 10000 ms becomes 10.0.
        return test::pollUntil(
            [&] {
                if (done()) {
                    return true;
                }
                m_manager->update();
                return false;
            },
            ms / 1000.0);
    }
    // Starts from the current timings, so the short poll interval chosen in SetUp stays in force.
    void setTimings(u32 waitMs, u32 budget) {
        ResourceTimings timings = resourceTimings();
        timings.downloadWaitMs = waitMs;
        timings.downloadBudget = budget;
        setResourceTimings(timings);
    }

    // The fixture creates and deletes the engine itself. The manager is only borrowed from the
    // global pointer and is not deleted here.
    EngineCore* m_engine = nullptr;
    ResourceManager* m_manager = nullptr;
    // The manager is given this object's address, so it has to outlive every loader thread that
    // was started with it.
    RecordingGraphics m_graphics;
    ResourceTimings m_savedTimings;
};

// Lookup and creation

TEST_F(ResourceManagerTest, OneResourcePerAddressWhateverTheSecondType) {
    write("t/x.tst");
    ResourceHandle first = get("t:x.tst");
    ResourceHandle second = get("t:x.tst", TestForceResource::typeRecord()->hash());
    ASSERT_TRUE(first.isValid());
    // The address alone is the key. The type given with the second lookup is ignored, and the
    // resource keeps the type it was made with.
    EXPECT_EQ(second.resource(), first.resource());
    EXPECT_EQ(second.getTypeHash(), testType());
    // The three are first, second and the registry's own.
    EXPECT_EQ(first.useCount(), 3u); // the registry holds one
    EXPECT_EQ(first.getUriHash(), fnv1aHash("t:x.tst"));
    EXPECT_STREQ(first.getUri().text(), "t:x.tst");
    // Nothing is loaded by a lookup.
    EXPECT_EQ(first.getState(), static_cast<u32>(Resource::stateUnloaded));
    EXPECT_EQ(testLog().loads, 0);
    // The second type's view of it is absent, never a bad cast.
    EXPECT_EQ(second.acquireAs<TestForceResource>(true), nullptr);
    EXPECT_NE(first.acquireAs<TestResource>(true), nullptr);

    // The file is missing too, but that is not the cause: the gc test gets valid handles for files
    // that were never written. Here it is the unregistered type.
    EXPECT_FALSE(get("t:y.tst", fnv1aHash("MaterialOverride")).isValid());
    EXPECT_FALSE(m_manager->getResource(static_cast<const Uri*>(nullptr), testType()).isValid());
    Uri address("t:x.tst");
    EXPECT_EQ(m_manager->getResource(&address, testType()).resource(), first.resource());
    // Of the five lookups above, three met the same resource and two failed, and the failed ones
    // left no entry behind.
    EXPECT_EQ(m_manager->registryCount(), 1u);
}

TEST_F(ResourceManagerTest, SearchPrefixesResolveToTheFirstExistingCandidate) {
    m_manager->addSearchPrefix("p1");
    m_manager->addSearchPrefix("p2");
    // A repeated prefix does not change the order: p1 is still tried before p2.
    m_manager->addSearchPrefix("p1");
    write("p2/models/a.klm");
    write("p1/models/b.klm");
    write("p2/models/b.klm");

    // models/a.klm is absent under p1, so the second candidate is taken. The resolved address
    // becomes the key, which is why the direct lookup meets the same resource.
    ResourceHandle searched = get("?:models/a.klm");
    ResourceHandle direct = get("p2:models/a.klm");
    ASSERT_TRUE(searched.isValid());
    EXPECT_EQ(searched.resource(), direct.resource());
    EXPECT_STREQ(searched.getUri().text(), "p2:models/a.klm");
    // This file exists under both prefixes, and the one added first wins.
    EXPECT_STREQ(get("?:models/b.klm").getUri().text(), "p1:models/b.klm");
    // No candidate exists: the address stays as it was.
    EXPECT_STREQ(get("?:models/c.klm").getUri().text(), "?:models/c.klm");
}

TEST_F(ResourceManagerTest, AddressesOutsideTheStoryGetNoResource) {
    // Gives the "?:" address below a prefix to be tried with, so its refusal does not come from an
    // empty search list.
    m_manager->addSearchPrefix("p1");
    // "t:a/../../x.tst" goes down one level and up two, so it ends above its root although it does
    // not start with "..".
    const char* addresses[] = {"t:../x.tst", "t:a/../../x.tst", ":x.tst", "no-colon.tst", "", "?:../x.tst",
                               "..:x.tst"};
    for (const char* address : addresses) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(get(address).isValid());
    }
    EXPECT_EQ(m_manager->registryCount(), 0u);
    EXPECT_EQ(testLog().deletes, 0); // none was even made
}

TEST_F(ResourceManagerTest, HandlesWriteAndReadTheirReference) {
    write("t/ref.tst");
    ResourceHandle handle = get("t:ref.tst#part");
    MemoryStream out;
    handle.write(out);
    const std::vector<u8> bytes(out.buffer().data(), out.buffer().data() + out.buffer().size());

    std::vector<u8> copy = bytes;
    // The stream reads from a copy, so the bytes that were written stay intact for the cuts below.
    MemoryStream in(copy.data(), static_cast<u32>(copy.size()), static_cast<u32>(copy.size()));
    ResourceHandle read;
    EXPECT_TRUE(read.read(in));
    EXPECT_EQ(read.resource(), handle.resource());
    EXPECT_STREQ(read.getUri().text(), "t:ref.tst#part");

    // Every cut gives the null handle and looks nothing up.
    for (size_t n = 0; n < bytes.size(); ++n) {
        // The cuts run from 0 bytes up to one byte short of the whole reference.
        SCOPED_TRACE(n);
        std::vector<u8> part(bytes.begin(), bytes.begin() + static_cast<long>(n));
        // Keeps the vector from being empty when n is 0, so data() points at real storage. The
        // stream is told its length is n, so the extra byte is not part of its input.
        part.push_back(0);
        MemoryStream cutStream(part.data(), static_cast<u32>(n), static_cast<u32>(n));
        // Starts out valid, so the checks show that a failed read clears the old reference instead
        // of leaving it in place.
        ResourceHandle target = handle;
        EXPECT_FALSE(target.read(cutStream));
        EXPECT_FALSE(target.isValid());
        EXPECT_TRUE(cutStream.hasError());
    }

    // An unknown type, or an empty address: null, and no resource is made.
    MemoryStream unknown;
    const u32 materialOverride = fnv1aHash("MaterialOverride");
    // Builds a reference by hand in the order a handle stores it: the type hash first, then the
    // address.
    writeU32Array(unknown, &materialOverride, 1);
    Uri("t:other.tst").write(unknown);
    MemoryStream unknownIn(unknown.buffer().data(), unknown.buffer().size(), unknown.buffer().size());
    EXPECT_FALSE(read.read(unknownIn));
    EXPECT_FALSE(read.isValid());

    MemoryStream empty;
    // This type is registered, so only the empty address can make the read fail.
    const u32 type = testType();
    writeU32Array(empty, &type, 1);
    Uri().write(empty);
    MemoryStream emptyIn(empty.buffer().data(), empty.buffer().size(), empty.buffer().size());
    EXPECT_FALSE(read.read(emptyIn));
    // The one entry is "t:ref.tst#part" from the top. Neither the cuts nor the two bad references
    // added another.
    EXPECT_EQ(m_manager->registryCount(), 1u);
    EXPECT_EQ(testLog().loads, 0);
}

// acquire

TEST_F(ResourceManagerTest, AcquireFromEveryStartingState) {
    // Shortens the download wait to 300 ms, so the row that has to sit it out ends quickly but can
    // still be measured.
    setTimings(300, 20000);
    struct Case {
        u32 start;
        bool loadNow;
        bool waitForDownloads;
        bool loaded; // the result is the resource, else null
        u32 end;
        // Counted from the reset at the start of the row, so it includes the load the test does to
        // reach stale or loaded. Stale gives 2, that load and the reload, while loaded stays at 1.
        int loads;
        int unloads;
        // Rises when an acquire meets a resource that is already queued, so only the queued row
        // expects 1.
        u8 coerced;
    };
    const Case cases[] = {
        {Resource::stateStale, false, true, true, Resource::stateLoaded, 2, 1, 0},
        {Resource::stateQueued, true, true, true, Resource::stateLoaded, 1, 0, 1},
        {Resource::stateUnloaded, false, true, true, Resource::stateLoaded, 1, 0, 0},
        {Resource::stateLoaded, false, true, true, Resource::stateLoaded, 1, 0, 0},
        {Resource::stateAwaitingDownload, false, true, false, Resource::stateFailed, 0, 0, 0},
        {Resource::stateAwaitingDownload, false, false, false, Resource::stateFailed, 0, 0, 0},
        {Resource::stateFailed, true, true, false, Resource::stateFailed, 0, 0, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << n << ", state " << c.start);
        // A new address for each row. Reusing one would return the resource in the state the
        // previous row left it in.
        std::string file = "t/state" + std::to_string(n) + ".tst";
        std::string address = "t:state" + std::to_string(n) + ".tst";
        ++n;
        write(file);
        testLog().reset();
        // This setting stays on the manager between rows, so it is written every time and not only
        // where it is false.
        m_manager->setWaitForDownloads(c.waitForDownloads);
        ResourceHandle handle = get(address.c_str());
        Resource* resource = handle.resource();
        // Stale and loaded start from a real load.
        if (c.start == Resource::stateStale || c.start == Resource::stateLoaded) {
            ASSERT_EQ(handle.acquire(true), resource);
        }
        // Changes the state and nothing else: no request is queued and no poller watches the file.
        // A row that waits for its download can therefore only run out of time.
        resource->setState(c.start);
        auto began = Clock::now();
        Resource* got = handle.acquire(c.loadNow);
        auto took = Clock::now() - began;
        EXPECT_EQ(got, c.loaded ? resource : nullptr);
        EXPECT_EQ(handle.getState(), c.end);
        // The failed row expects 0 loads although its file exists and loadNow is set: acquire does
        // not retry a failed resource.
        EXPECT_EQ(testLog().loads, c.loads);
        EXPECT_EQ(testLog().unloads, c.unloads);
        EXPECT_EQ(resource->coerced(), c.coerced);
        // Both awaiting rows end as failed, and only the time tells them apart. With the setting
        // on, the full 300 ms pass first; with it off, acquire gives up at once.
        if (c.start == Resource::stateAwaitingDownload) {
            if (c.waitForDownloads) {
                EXPECT_GE(took, std::chrono::milliseconds(300));
            } else {
                EXPECT_LT(took, std::chrono::milliseconds(300));
            }
        }
    }
}

TEST_F(ResourceManagerTest, AcquireWaitsForTheLoadJobAndGetsItsResult) {
    for (bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds);
        testLog().reset();
        std::string name = succeeds ? "gate_ok" : "gate_fail";
        // The file's text decides the outcome: the test resource fails its load on "fail" and
        // accepts "ok".
        write("t/" + name + ".tst", succeeds ? "ok" : "fail");
        ResourceHandle handle = get(("t:" + name + ".tst").c_str());
        // Only loads whose name carries this text stop at the gate. Set it and close the gate
        // before the request, or the loader could run past.
        testLog().gatedText = "gate_";
        testLog().gate.close();
        m_manager->requestLoad(handle, 0);
        ASSERT_TRUE(testLog().gate.waitEntered(1)); // the job is inside load

        std::atomic<bool> done{false};
        // A value that is neither null nor the resource, so a result that was never written cannot
        // pass the null check of the failing round.
        Resource* got = reinterpret_cast<Resource*>(1);
        std::thread waiter([&] {
            got = handle.acquire(false);
            done = true;
        });
        // The acquire met the request queued and waits for it.
        ASSERT_TRUE(test::pollUntil([&] { return handle.resource()->coerced() == 1; }));
        EXPECT_FALSE(done.load());
        testLog().gate.open();
        // Nothing calls update in this test, so the waiter has to be released by the load job
        // itself and not by the render thread.
        waiter.join();
        EXPECT_EQ(got, succeeds ? handle.resource() : nullptr);
        EXPECT_EQ(handle.getState(), succeeds ? Resource::stateLoaded : Resource::stateFailed);
        // The waiter took over the job's result. A second load would mean that it had loaded for
        // itself.
        EXPECT_EQ(testLog().loads, 1);
        EXPECT_EQ(handle.resource()->coerced(), 1);
    }
}

TEST_F(ResourceManagerTest, AMissingFileFailsAtOnceUnlessQueued) {
    // On the render thread the load is tried, and fails.
    ResourceHandle here = get("t:missing1.tst");
    // acquire(false) still loads on this thread when nothing is queued. The count of 1 below is
    // that attempt.
    EXPECT_EQ(here.acquire(false), nullptr);
    EXPECT_EQ(here.getState(), static_cast<u32>(Resource::stateFailed));
    EXPECT_EQ(testLog().loads, 1);

    // Elsewhere nobody polls for a file this thread found missing: failed
    // without a load and without the download wait.
    ResourceHandle there = get("t:missing2.tst");
    Resource* got = reinterpret_cast<Resource*>(1);
    auto began = Clock::now();
    std::thread other([&] { got = there.acquire(false); });
    other.join();
    // Five seconds is half of the 10 s download wait set in SetUp, so staying below it shows that
    // the wait was skipped.
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(there.getState(), static_cast<u32>(Resource::stateFailed));
    // Still the 1 from the first half: the other thread added no load of its own.
    EXPECT_EQ(testLog().loads, 1);
}

// A file that appears while acquire waits for its download comes back
// loaded, through the poller and the load job.
TEST_F(ResourceManagerTest, AFileArrivingDuringTheWaitComesBackLoaded) {
    ResourceHandle handle = get("t:late.tst");
    m_manager->requestLoad(handle, 0);
    // The load job found no file and handed the resource to the poller. The waiter starts only
    // after this, so its acquire meets the awaiting state and not the queued one.
    ASSERT_TRUE(waitFor([&] { return handle.getState() == Resource::stateAwaitingDownload; }));
    Resource* got = nullptr;
    std::thread waiter([&] {
        // The name is how waitUntilAsleep finds this thread.
        test::nameCurrentThread("kl_test_waiter");
        got = handle.acquire(false);
    });
    ASSERT_TRUE(test::waitUntilAsleep("kl_test_waiter")); // inside the download wait
    arrive("t/late.tst");
    // This thread sits in join and does not call update, so the poller and the load job have to
    // finish the resource between them.
    waiter.join();
    EXPECT_EQ(got, handle.resource());
    EXPECT_EQ(handle.getState(), static_cast<u32>(Resource::stateLoaded));
    EXPECT_EQ(testLog().loads, 1);
}

// After the download wait the state may be 2 (the poller's answer): acquire
// loads it then instead of handing out an unloaded resource.
TEST_F(ResourceManagerTest, AWaitAnsweredWithUnloadedLoadsHere) {
    write("t/answered.tst");
    ResourceHandle handle = get("t:answered.tst");
    // Set by hand with no request behind it, so no poller will answer. The test gives the answer
    // itself further down.
    handle.resource()->setState(Resource::stateAwaitingDownload);
    Resource* got = nullptr;
    std::thread waiter([&] {
        test::nameCurrentThread("kl_test_waiter");
        got = handle.acquire(false);
    });
    ASSERT_TRUE(test::waitUntilAsleep("kl_test_waiter")); // inside the download wait
    // Plays the poller's part. The file has existed all along, so the waiter's own load succeeds.
    handle.resource()->setState(Resource::stateUnloaded);
    waiter.join();
    EXPECT_EQ(got, handle.resource());
    EXPECT_EQ(handle.getState(), static_cast<u32>(Resource::stateLoaded));
}

TEST_F(ResourceManagerTest, StopReleasesAWaiterWhoseRequestItDrops) {
    write("t/gate_a.tst");
    write("t/b.tst");
    ResourceHandle a = get("t:gate_a.tst");
    ResourceHandle b = get("t:b.tst");
    testLog().gatedText = "gate_";
    testLog().gate.close();
    m_manager->requestLoad(a, 0);
    // The single loader is now held inside a, so b cannot leave the queue until the gate opens.
    ASSERT_TRUE(testLog().gate.waitEntered(1));
    m_manager->requestLoad(b, 0); // queued behind the blocked load
    ASSERT_EQ(b.getState(), static_cast<u32>(Resource::stateQueued));

    std::atomic<bool> done{false};
    Resource* got = nullptr;
    std::thread waiter([&] {
        got = b.acquire(false);
        done = true;
    });
    // The acquire met the request queued and waits for it.
    ASSERT_TRUE(test::pollUntil([&] { return b.resource()->coerced() == 1; }));
    EXPECT_FALSE(done.load());
    // The stop joins the loader, which is held at the gate. On this thread it would block before
    // reaching the line that opens the gate, so it gets a thread of its own.
    std::thread stopper([&] { m_manager->stop(); });
    // The waiter has to finish while the gate is still closed, which shows that the stop drops the
    // queued requests before it waits for the loader.
    EXPECT_TRUE(test::pollUntil([&] { return done.load(); }, 10.0));
    testLog().gate.open(); // lets the stop join the loader
    stopper.join();
    waiter.join();
    // With its request dropped, the acquire loads b itself. That load is not held up, because b's
    // name does not carry the gated text.
    EXPECT_EQ(got, b.resource());
    EXPECT_EQ(b.getState(), static_cast<u32>(Resource::stateLoaded));
    EXPECT_EQ(m_manager->getPendingResourceCount(), 0u);
}

// Groups

TEST_F(ResourceManagerTest, AGroupKeepsOneEntryPerAddressAndPrefetchesItOnce) {
    write("t/g.tst");
    ResourceHandle handle = get("t:g.tst");
    EXPECT_EQ(m_manager->createResourceGroup(7), 7u);
    m_manager->addToGroup(7, handle);
    // A second handle to the same address counts as the same entry, so the count below stays at 1.
    m_manager->addToGroup(7, get("t:g.tst"));
    ResourceGroup* group = m_manager->getGroup(7);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->getCount(), 1u);
    EXPECT_EQ(group->getId(), 7u);
    m_manager->prefetchGroup(7);
    m_manager->flushPendingResources();
    ASSERT_TRUE(waitFor([&] { return handle.getState() == Resource::stateLoaded; }));
    // The resource is loaded by now, so this round requests nothing and the load count stays at 1.
    m_manager->prefetchGroup(7);
    m_manager->flushPendingResources();
    EXPECT_EQ(testLog().loads, 1);
    // The id of the prefetched group travels with the request as far as the resource's load.
    EXPECT_EQ(static_cast<TestResource*>(handle.resource())->m_loadedGroup, 7u);
}

TEST_F(ResourceManagerTest, GroupPendingAndLoadedFollowTheStates) {
    write("t/b.tst");
    write("t/c.tst");
    write("t/gate_a.tst");
    ResourceHandle a = get("t:gate_a.tst");
    ResourceHandle b = get("t:b.tst");
    ResourceHandle c = get("t:c.tst");
    m_manager->createResourceGroup(3);
    m_manager->addToGroup(3, b);
    m_manager->addToGroup(3, c);
    m_manager->prefetchGroup(3);
    // State 3 is loaded. Both have to reach it before the gate closes, so that a is the only entry
    // still to be requested.
    ASSERT_TRUE(waitFor([&] { return b.getState() == 3 && c.getState() == 3; }));
    testLog().gatedText = "gate_";
    testLog().gate.close();
    m_manager->addToGroup(3, a);
    m_manager->prefetchGroup(3);
    ASSERT_TRUE(testLog().gate.waitEntered(1));

    Array<ResourceHandle> out;
    // Each query replaces what the array held before. The last one, for an unknown group, leaves
    // it empty.
    EXPECT_EQ(m_manager->getPendingResources(3, &out), 1u);
    EXPECT_EQ(out[0].resource(), a.resource());
    EXPECT_EQ(m_manager->getLoadedResources(3, &out), 2u);
    // Compared as a set, so the test does not depend on the order in which the group lists its
    // entries.
    std::set<Resource*> loaded = {out[0].resource(), out[1].resource()};
    EXPECT_EQ(loaded, (std::set<Resource*>{b.resource(), c.resource()}));
    testLog().gate.open();
    ASSERT_TRUE(waitFor([&] { return a.getState() == 3; }));
    EXPECT_EQ(m_manager->getPendingResources(3, &out), 0u);
    EXPECT_EQ(m_manager->getLoadedResources(3, &out), 3u);
    EXPECT_EQ(m_manager->getLoadedResources(99, &out), 0u);
    EXPECT_EQ(out.count(), 0u);
}

TEST_F(ResourceManagerTest, GroupReferenceCounts) {
    EXPECT_EQ(m_manager->createResourceGroup(5), 5u);
    // Creating an existing id adds a reference instead of a second group. It then takes two
    // destroys to remove it: 2, 1, gone.
    EXPECT_EQ(m_manager->createResourceGroup(5), 5u);
    ResourceGroup* group = m_manager->getGroup(5);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->refCount(), 2u);
    EXPECT_EQ(group->peakRefCount(), 2u);
    m_manager->destroyResourceGroup(5);
    ASSERT_EQ(m_manager->getGroup(5), group);
    EXPECT_EQ(group->refCount(), 1u);
    // The peak keeps the highest count seen, so it stays at 2 when the count falls to 1.
    EXPECT_EQ(group->peakRefCount(), 2u);
    m_manager->destroyResourceGroup(5);
    // Asks by id again. The pointer taken earlier must not be used once the last reference is
    // gone.
    EXPECT_EQ(m_manager->getGroup(5), nullptr);

    // Made only by addToGroup: nobody holds a reference, and destroy removes it.
    write("t/g.tst");
    m_manager->addToGroup(6, get("t:g.tst"));
    ASSERT_NE(m_manager->getGroup(6), nullptr);
    EXPECT_EQ(m_manager->getGroup(6)->refCount(), 0u);
    m_manager->destroyResourceGroup(6);
    EXPECT_EQ(m_manager->getGroup(6), nullptr);

    // Id 0 is no group.
    EXPECT_EQ(m_manager->createResourceGroup(0), 0u);
    m_manager->addToGroup(0, get("t:g.tst"));
    m_manager->prefetchGroup(0);
    m_manager->destroyResourceGroup(0);
    EXPECT_EQ(m_manager->getGroup(0), nullptr);
}

// Lifecycle and collection

TEST_F(ResourceManagerTest, NothingIsRequestedBeforeStartOrAfterStop) {
    write("t/a.tst");
    ResourceHandle handle = get("t:a.tst");
    {
        // A second manager that is never started, next to the running one. It refuses the request
        // and leaves the state alone, so the handle can still be used normally afterwards.
        ResourceManager fresh;
        EXPECT_FALSE(fresh.isStarted());
        EXPECT_FALSE(fresh.exists(Uri("t:a.tst")));
        fresh.requestLoad(handle, 0);
        EXPECT_EQ(fresh.getPendingResourceCount(), 0u);
        EXPECT_EQ(handle.getState(), static_cast<u32>(Resource::stateUnloaded));
    }
    EXPECT_TRUE(m_manager->exists(Uri("t:a.tst")));
    EXPECT_TRUE(m_manager->exists(Uri("t:"))); // a directory
    EXPECT_FALSE(m_manager->exists(Uri("t:none.tst")));
    // A new thread names itself first thing.
    EXPECT_TRUE(waitFor([] { return threadAlive("KL_LOAD_Q") && threadAlive("KL_DOWNLOAD_Q"); }));

    m_manager->stop();
    // Checked without polling: stop has joined both threads by the time it returns.
    EXPECT_FALSE(threadAlive("KL_LOAD_Q"));
    EXPECT_FALSE(threadAlive("KL_DOWNLOAD_Q"));
    EXPECT_FALSE(m_manager->exists(Uri("t:a.tst")));
    // The registry lets go of its entry even though handle still holds the resource, which lives
    // on for that holder.
    EXPECT_EQ(m_manager->registryCount(), 0u);
    m_manager->requestLoad(handle, 0);
    EXPECT_EQ(m_manager->getPendingResourceCount(), 0u);
    EXPECT_EQ(handle.getState(), static_cast<u32>(Resource::stateUnloaded));

    m_manager->start();
    EXPECT_TRUE(m_manager->exists(Uri("t:a.tst")));
    ResourceHandle again = get("t:a.tst");
    EXPECT_NE(again.resource(), handle.resource()); // the old one left the registry at stop
    m_manager->requestLoad(again, 0);
    ASSERT_TRUE(waitFor([&] { return again.getState() == Resource::stateLoaded; }));
}

TEST_F(ResourceManagerTest, RequestLoadLeavesALoadedResourceAlone) {
    write("t/a.tst");
    ResourceHandle handle = get("t:a.tst");
    ASSERT_NE(handle.acquire(false), nullptr);
    m_manager->requestLoad(handle, 0);
    EXPECT_EQ(m_manager->getPendingResourceCount(), 0u);
    EXPECT_EQ(handle.getState(), static_cast<u32>(Resource::stateLoaded));
    // A null handle is ignored and leaves nothing in the queue.
    m_manager->requestLoad(ResourceHandle(), 0);
    EXPECT_EQ(m_manager->getPendingResourceCount(), 0u);
}

TEST_F(ResourceManagerTest, GcDropsWhatOnlyTheRegistryHolds) {
    // The handles returned here die at once, which leaves the registry as the only holder of the
    // three resources.
    for (const char* address : {"t:1.tst", "t:2.tst", "t:3.tst"}) {
        get(address);
    }
    ResourceHandle held = get("t:held.tst");
    EXPECT_EQ(held.useCount(), 2u);
    EXPECT_EQ(m_manager->registryCount(), 4u);
    // A limit of 0 still drops one resource and then stops, while a negative limit runs to the
    // end. Of the three that can go, the first call takes 1 and the second 2, which leaves only
    // the held one.
    EXPECT_EQ(m_manager->gc(0.0f), 1u);
    EXPECT_EQ(m_manager->registryCount(), 3u);
    EXPECT_EQ(testLog().deletes, 1);
    EXPECT_EQ(m_manager->gc(-1.0f), 2u);
    EXPECT_EQ(m_manager->gc(-1.0f), 0u);
    EXPECT_EQ(m_manager->registryCount(), 1u);
    EXPECT_EQ(testLog().deletes, 3);
    EXPECT_EQ(get("t:held.tst").resource(), held.resource());
}

TEST_F(ResourceManagerTest, ResetKeepsWhatOthersHoldUnlessForceReleasable) {
    for (const char* file : {"t/held.tst", "t/unused.tst", "t/cold.tst", "t/force.tst"}) {
        write(file);
    }
    // The four resources cover the cases of reset: held and loaded, held but force-releasable,
    // loaded with no holder, and never loaded.
    ResourceHandle held = get("t:held.tst");
    ResourceHandle force = get("t:force.tst", TestForceResource::typeRecord()->hash());
    ASSERT_NE(held.acquire(true), nullptr);
    ASSERT_NE(force.acquire(true), nullptr);
    {
        // The inner scope drops this handle after the load, so that reset finds a loaded resource
        // held by the registry alone.
        ResourceHandle unused = get("t:unused.tst");
        ASSERT_NE(unused.acquire(true), nullptr);
    }
    get("t:cold.tst"); // unused but never loaded
    m_manager->createResourceGroup(2);
    ASSERT_EQ(m_manager->registryCount(), 4u);

    m_manager->reset();
    EXPECT_EQ(m_manager->getGroup(2), nullptr);
    EXPECT_EQ(m_manager->registryCount(), 2u); // held and cold
    EXPECT_EQ(testLog().deletes, 1);           // unused
    EXPECT_EQ(get("t:held.tst").resource(), held.resource());
    // The force-releasable one lives on for its holder, outside the registry.
    EXPECT_EQ(force.acquire(false), force.resource());
    // Only the test's handle is left. The registry gave up its reference, so the next lookup has
    // to make a new resource.
    EXPECT_EQ(force.useCount(), 1u);
    ResourceHandle fresh = get("t:force.tst", TestForceResource::typeRecord()->hash());
    EXPECT_NE(fresh.resource(), force.resource());
    EXPECT_EQ(fresh.getState(), static_cast<u32>(Resource::stateUnloaded));
}

TEST_F(ResourceManagerTest, ReleaseAllUnloadsTheNamedTypesEvenWhileHeld) {
    // The test type has the same hash as the name "AnimResource", one of those that releaseAll
    // unloads even while somebody holds them. A plain TestResource is left loaded.
    EXPECT_EQ(TestAnimResource::typeRecord()->hash(), fnv1aHash("AnimResource"));
    write("t/anim.tst");
    write("t/plain.tst");
    ResourceHandle anim = get("t:anim.tst", TestAnimResource::typeRecord()->hash());
    ResourceHandle plain = get("t:plain.tst");
    get("t:unused.tst");
    m_manager->createResourceGroup(4);
    ASSERT_NE(anim.acquire(true), nullptr);
    ASSERT_NE(plain.acquire(true), nullptr);

    m_manager->releaseAll();
    EXPECT_EQ(m_manager->registryCount(), 0u);
    EXPECT_EQ(m_manager->getGroup(4), nullptr);
    EXPECT_EQ(anim.getState(), static_cast<u32>(Resource::stateUnloaded));
    EXPECT_EQ(plain.getState(), static_cast<u32>(Resource::stateLoaded));
    EXPECT_EQ(testLog().unloads, 1);
    EXPECT_EQ(testLog().deletes, 1); // the unused one
    EXPECT_EQ(anim.useCount(), 1u);
    // Already unloaded by releaseAll, so deleting it adds no unload. Deleting plain does, which
    // brings unloads from 1 to 2 and deletes from 1 to 3.
    anim.release();
    plain.release();
    EXPECT_EQ(testLog().deletes, 3);
    EXPECT_EQ(testLog().unloads, 2);
    m_manager->debugDump();
}

// Queues

TEST_F(ResourceManagerTest, PrefetchLoadsOnTheLoadThreadEachFollowedByAFinish) {
    std::vector<ResourceHandle> handles;
    m_manager->createResourceGroup(9);
    for (int i = 0; i < 50; ++i) {
        std::string name = "many" + std::to_string(i) + ".tst";
        write("t/" + name);
        handles.push_back(get(("t:" + name).c_str()));
        m_manager->addToGroup(9, handles.back());
    }
    m_manager->prefetchGroup(9);
    m_manager->flushPendingResources();
    EXPECT_EQ(m_manager->getPendingResourceCount(), 0u);
    // A state reads loaded only after that load's finish has returned, so once all 50 do, their
    // events are in the log too.
    ASSERT_TRUE(waitFor([&] {
        for (const ResourceHandle& h : handles) {
            if (h.getState() != Resource::stateLoaded) {
                return false;
            }
        }
        return true;
    }));
    ASSERT_TRUE(waitFor([] { return testLog().finishes == 50; }));
    std::vector<std::string> events = testLog().takeEvents();
    // One context event, then a load and a finish for each of the 50 resources: 1 + 2 * 50.
    ASSERT_EQ(events.size(), 101u);
    EXPECT_EQ(events[0], "context KL_LOAD_Q");
    // Loads sit at the odd positions and their finishes right behind them. The last pair is 99 and
    // 100, so i + 1 stays inside the list.
    for (size_t i = 1; i < events.size(); i += 2) {
        EXPECT_EQ(events[i], "load KL_LOAD_Q");
        EXPECT_EQ(events[i + 1], "finish KL_LOAD_Q");
    }
    Array<ResourceHandle> loaded;
    EXPECT_EQ(m_manager->getLoadedResources(9, &loaded), 50u);
    EXPECT_GT(m_manager->loadTimeNanoseconds(), 0u);
}

// The render thread may use a resource once it reads loaded: a load on
// "KL_LOAD_Q" is finished before that, whether the load job ran it or a
// loader there acquired it (as a model acquires its textures).
TEST_F(ResourceManagerTest, ALoadReadsLoadedOnlyAfterItsFinish) {
    for (bool byLoader : {false, true}) {
        SCOPED_TRACE(byLoader ? "acquired by a loader" : "requested");
        testLog().reset();
        m_graphics.gate.reset();
        // A new pair of addresses for each round, since the registry would return the loaded
        // resources of the first.
        const std::string suffix = byLoader ? "2" : "1";
        write("t/holder" + suffix + ".tst");
        write("t/child" + suffix + ".tst");
        ResourceHandle holder = get(("t:holder" + suffix + ".tst").c_str());
        ResourceHandle child = get(("t:child" + suffix + ".tst").c_str());
        if (byLoader) {
            // Has to be set before the request: the holder's load runs on the other thread and
            // acquires this child from inside.
            static_cast<TestResource*>(holder.resource())->m_child = child;
        }
        // The first finish is the child's when the holder's load acquires it.
        const ResourceHandle& first = byLoader ? child : holder;
        m_graphics.gate.close();
        m_manager->requestLoad(holder, 0);
        // The loader is now between the end of a load and its finish, the moment in which the
        // state must not read loaded yet.
        ASSERT_TRUE(m_graphics.gate.waitEntered(1));
        EXPECT_NE(first.getState(), static_cast<u32>(Resource::stateLoaded));
        EXPECT_EQ(holder.getState(), static_cast<u32>(Resource::stateQueued));
        m_graphics.gate.open();
        ASSERT_TRUE(waitFor([&] { return holder.getState() == Resource::stateLoaded; }));
        EXPECT_EQ(child.getState(), static_cast<u32>(byLoader ? Resource::stateLoaded : Resource::stateUnloaded));
        // In the second round the child's load and the holder's load each have their own finish.
        // In the first the child is never touched.
        EXPECT_EQ(testLog().finishes, byLoader ? 2 : 1);
    }
}

TEST_F(ResourceManagerTest, AMissingFileIsPolledUntilItArrives) {
    ResourceHandle handle = get("t:later.tst");
    m_manager->requestLoad(handle, 0);
    ASSERT_TRUE(waitFor([&] { return handle.getState() == Resource::stateAwaitingDownload; }));
    EXPECT_EQ(testLog().loads, 0);
    // Several poll intervals of 1000 microseconds pass, so the poller has looked and found
    // nothing, and the state still holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(handle.getState(), static_cast<u32>(Resource::stateAwaitingDownload));
    arrive("t/later.tst");
    ASSERT_TRUE(waitFor([&] { return handle.getState() == Resource::stateLoaded; }));
    EXPECT_EQ(testLog().loads, 1);
}

TEST_F(ResourceManagerTest, AFileThatNeverArrivesFailsAfterItsBudget) {
    // Only the budget is cut, to 5. The wait keeps its 10 s, so the failure comes from the poller
    // running out and not from a waiter's timeout.
    setTimings(10000, 5);
    ResourceHandle handle = get("t:never.tst");
    m_manager->requestLoad(handle, 0);
    ASSERT_TRUE(waitFor([&] { return handle.getState() == Resource::stateFailed; }, 5000));
    EXPECT_EQ(testLog().loads, 0);
    EXPECT_EQ(handle.acquire(false), nullptr);
}

// A poller's requestLoad racing a render-thread acquire: one load each.
TEST_F(ResourceManagerTest, RequestLoadRacingAcquireLoadsOnce) {
    const int rounds = 50;
    for (int i = 0; i < rounds; ++i) {
        std::string name = "race" + std::to_string(i) + ".tst";
        write("t/" + name);
        ResourceHandle handle = get(("t:" + name).c_str());
        // Both threads count themselves in and spin until the other has arrived, so the request
        // and the acquire start as close together as possible.
        std::atomic<int> ready{0};
        std::thread poller([&] {
            ++ready;
            while (ready.load() < 2) {
            }
            m_manager->requestLoad(handle, 0);
        });
        ++ready;
        while (ready.load() < 2) {
        }
        // Whichever side wins, the acquire returns the loaded resource: it either loads it here or
        // takes the result of the queued job.
        EXPECT_EQ(handle.acquire(false), handle.resource());
        poller.join();
    }
    m_manager->flushPendingResources();
    ASSERT_TRUE(waitFor([&] { return m_manager->getPendingResourceCount() == 0; }));
    // Let a last queued no-op request finish before counting.
    m_manager->stop();
    // Exactly one load for each of the 50 resources. A higher count would mean that both sides had
    // loaded the same one.
    EXPECT_EQ(testLog().loads, rounds);
}

TEST_F(ResourceManagerTest, AnUnmountedChunkNeitherSpinsTheLoaderNorHangsTheRenderThread) {
    auto* nested = static_cast<NestedFileSystem*>(FileSystemRegistry::findByType(NestedFileSystem::typeRecord()));
    auto* network = static_cast<NetworkFileSystem*>(FileSystemRegistry::findByType(NetworkFileSystem::typeRecord()));
    FileSystem* local = FileSystemRegistry::findLocalFileSystem();
    ASSERT_NE(nested, nullptr);
    ASSERT_NE(network, nullptr);
    ASSERT_NE(local, nullptr);
    // Written under chunk/ only as input for the archive. Nothing is at story/models/m.tst itself,
    // so the resource can come only from the mounted chunk.
    write("chunk/story/models/m.tst");
    ASSERT_TRUE(test::runCommand("cd chunk && zip -q ../chunk1.zip story/models/m.tst"));
    // Lists the file under chunk 1 before that chunk is mounted, so it is known but cannot be read
    // yet.
    network->addFile("story/models/m.tst", 2, 1);
    nested->setPair(network, local);
    ASSERT_TRUE(FileSystemRegistry::setDefault(nested));

    ResourceHandle handle = get("story:models/m.tst");
    ASSERT_TRUE(handle.isValid());
    m_manager->createResourceGroup(4);
    m_manager->addToGroup(4, handle);
    m_manager->prefetchGroup(4);
    // State 1 is queued. The request is not handed to the poller as an ordinary missing file would
    // be, and no load was attempted.
    ASSERT_TRUE(waitFor([&] { return handle.resource()->getState() == 1 && testLog().loads == 0; }));

    // The flush returns although the request stays pending for the chunk.
    auto flushed = std::async(std::launch::async, [&] { m_manager->flushPendingResources(); });
    // The flush runs on its own thread with a limit, so one that never returns shows up as a
    // failed check instead of hanging the test here.
    bool returned = flushed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(returned);
    // Still pending: the loader puts it back pass after pass. The count reads
    // 0 only in the moment between taking it and putting it back.
    EXPECT_TRUE(waitFor([&] { return m_manager->getPendingResourceCount() == 1; }));
    // The render thread does not wait for a chunk its own frame would mount.
    EXPECT_EQ(handle.acquire(false), nullptr);
    EXPECT_EQ(handle.getState(), static_cast<u32>(Resource::stateQueued));

    // Meanwhile the loader sleeps between passes instead of spinning.
    ASSERT_TRUE(waitFor([] { return threadAlive("KL_LOAD_Q"); }));
    // 400 ms are 40 ticks of 10 ms. A sleeping loader stays far below the 15 allowed, and the gap
    // leaves room for a busy machine.
    long before = threadTicks("KL_LOAD_Q");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    long after = threadTicks("KL_LOAD_Q");
    ASSERT_GE(before, 0);
    EXPECT_LT(after - before, 15); // ticks of 10 ms: spinning would use about 40

    // From here the loader's next pass can read the file, which ends the pending request with a
    // single load.
    ASSERT_TRUE(network->mount("chunk1.zip", 1, false));
    // If the flush was stuck, the mount is what can release it. It has to end before the manager
    // stops and before the future goes out of scope.
    if (!returned) {
        flushed.wait();
    }
    ASSERT_TRUE(waitFor([&] { return handle.getState() == Resource::stateLoaded; }));
    EXPECT_EQ(testLog().loads, 1);
    EXPECT_EQ(m_manager->getPendingResourceCount(), 0u);
    m_manager->stop(); // no loader reads through the nested file system any more
    // The default goes back to the local file system before TearDown, so the engine does not shut
    // down on top of the nested pair.
    FileSystemRegistry::setDefault(local);
    network->unmountAll();
}

TEST_F(ResourceManagerTest, HandlesCopiedAndReleasedOnManyThreads) {
    ResourceHandle handle = get("t:shared.tst");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // One round adds two references, by copy and by assignment, and drops two, by
                // release and by the end of the scope. After 8 * 2000 rounds the count has to be
                // back where it began.
                ResourceHandle copy(handle);
                ResourceHandle other;
                other = copy;
                copy.release();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // The test's handle and the registry. A lost or doubled count in any thread would show here.
    EXPECT_EQ(handle.useCount(), 2u);
    handle.release();
    EXPECT_EQ(m_manager->gc(-1.0f), 1u);
    EXPECT_EQ(testLog().deletes, 1);
}

// The loader's context is shared with the test's: a texture made by a load
// on "KL_LOAD_Q" is a texture here.
class SharedContextGraphics : public LoaderGraphics {
public:
    // Filled in by the test before the loader starts and destroyed by the test after it stops.
    // This class does not own the three EGL objects.
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLSurface surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;
    // Atomic because the loader thread writes it and the test's thread reads it.
    std::atomic<bool> current{false};

    bool makeContextCurrent() override {
        // A context is current per thread, so this has to run on the loader thread itself. Doing
        // it on the test's thread would not help the loads.
        current = eglMakeCurrent(display, surface, surface, context) == EGL_TRUE;
        return current;
    }
    void finish() override {
        // Blocks until the GL commands of the load have completed, so the texture is ready before
        // another context uses it.
        glFinish();
        ++testLog().finishes;
    }
};

TEST_F(ResourceManagerTest, ALoadMakesATextureThroughTheSharedContext) {
    test::TestEglContext main;
    ASSERT_TRUE(main.create());
    // Keeps a context current on this thread. The glIsTexture and glDeleteTextures calls below
    // need one, and it has to share objects with the loader's.
    ASSERT_TRUE(main.makeCurrent());
    SharedContextGraphics graphics;
    graphics.display = main.display();
    const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    // The third argument is the context to share with. Without it, a texture name made by the
    // loader would mean nothing here.
    graphics.context = eglCreateContext(main.display(), main.config(), main.context(), contextAttributes);
    ASSERT_NE(graphics.context, EGL_NO_CONTEXT);
    // A pixel buffer of 1 by 1 is enough: it only gives the loader's context a surface to be made
    // current with.
    const EGLint surfaceAttributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    graphics.surface = eglCreatePbufferSurface(main.display(), main.config(), surfaceAttributes);
    ASSERT_NE(graphics.surface, EGL_NO_SURFACE);

    // A fresh loader thread makes the shared context current first.
    m_manager->stop();
    // Swapped while no loader thread exists, so the next one starts with the new graphics.
    ResourceManager::setLoaderGraphics(&graphics);
    m_manager->start();
    testLog().makeTexture = true;
    write("t/texture.tst");
    ResourceHandle handle = get("t:texture.tst");
    m_manager->requestLoad(handle, 0);
    ASSERT_TRUE(waitFor([&] { return handle.getState() == Resource::stateLoaded; }));
    EXPECT_TRUE(graphics.current.load());
    EXPECT_EQ(testLog().finishes, 1);
    auto* texture = handle.acquireAs<TestResource>(false);
    ASSERT_NE(texture, nullptr);
    EXPECT_NE(texture->m_texture, 0u);
    EXPECT_EQ(glIsTexture(texture->m_texture), GL_TRUE);
    glDeleteTextures(1, &texture->m_texture);

    // The loader thread ends with the stop; then its context can go.
    m_manager->stop();
    // graphics is a local object, so the manager is pointed back at the fixture's before this one
    // goes out of scope.
    ResourceManager::setLoaderGraphics(&m_graphics);
    eglDestroySurface(main.display(), graphics.surface);
    eglDestroyContext(main.display(), graphics.context);
    // Comes last, since the loader's surface and context were created on this context's display.
    main.destroy();
}

// The engine on the host's context, with no loader graphics of its own.
class LoaderOnTheHostContextTest : public test::EngineGlTest {
protected:
    void SetUp() override {
        test::EngineGlTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function. Without this check
        // the code below would use an engine that may not have started.
        if (HasFatalFailure()) {
            return;
        }
        testLog().reset();
        test::registerTestTypes(getResourceFactoryService());
    }
};

// Without graphics of its own the loader takes the render device's first
// shared context.
TEST_F(LoaderOnTheHostContextTest, TheLoaderDefaultsToTheRenderDevicesSharedContext) {
    testLog().makeTexture = true;
    ASSERT_TRUE(test::writeFileMakingDirs("t/texture.tst", "ok"));
    ResourceHandle handle = m_manager->getResource(Uri("t:texture.tst"), testType());
    // Goes through the load thread. Calling acquire here instead would load on the test's thread
    // and prove nothing about the loader's context.
    m_manager->requestLoad(handle, 0);
    ASSERT_TRUE(waitForState(handle, Resource::stateLoaded));
    auto* texture = handle.acquireAs<TestResource>(false);
    ASSERT_NE(texture, nullptr);
    EXPECT_NE(texture->m_texture, 0u);
    EXPECT_EQ(glIsTexture(texture->m_texture), GL_TRUE);
    glDeleteTextures(1, &texture->m_texture);
    // A single event. No recording graphics are installed in this fixture, so there is no context
    // or finish entry around the load.
    EXPECT_EQ(testLog().takeEvents(), (std::vector<std::string>{"load KL_LOAD_Q"}));
    handle.release();
}

TEST_F(LoaderOnTheHostContextTest, WaitingForAStateStopsAtAFailureAndNamesTheStateReached) {
    ResourceHandle missing = m_manager->getResource(Uri("t:missing.tst"), testType());
    EXPECT_EQ(missing.acquire(false), nullptr); // tried on this, the render thread: failed
    ::testing::AssertionResult failed = waitForState(missing, Resource::stateLoaded);
    // A failed resource will not become loaded by waiting, so the helper gives up early and says
    // so.
    EXPECT_FALSE(failed);
    EXPECT_NE(std::string(failed.message()).find("failed"), std::string::npos) << failed.message();

    // Nobody requests this one, so it stays unloaded, which is state 2, until the short limit of
    // 20 runs out. The message has to name that state.
    ResourceHandle idle = m_manager->getResource(Uri("t:never-requested.tst"), testType());
    ::testing::AssertionResult timedOut = waitForState(idle, Resource::stateLoaded, 20);
    EXPECT_FALSE(timedOut);
    EXPECT_NE(std::string(timedOut.message()).find("in state 2"), std::string::npos) << timedOut.message();
    missing.release();
    idle.release();
}

} // namespace
} // namespace kelvo
