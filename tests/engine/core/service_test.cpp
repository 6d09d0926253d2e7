/*
 * Checks the static service registry: creation on first request, lookup by the hash of the type
 * name, group calls in order, and teardown. Fake services write each call into one global list,
 * and the tests compare that list with the expected sequence. The registry outlives a single test,
 * so the fixture requires it to be empty at the start and empties it at the end. The last test
 * uses a fake clock to follow the registry's own time service through a pause.
 */
#include "engine/core/service.h"

#include "engine/core/hash.h"

#include "engine/core/timer.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {

namespace {

// Global because destructors are recorded too, and their entries must outlast the services.
std::vector<std::string> g_calls;

// Records every call as "<name>.<operation>" into g_calls.
class FakeService : public IService {
public:
    // Keeps the pointer, not a copy, so the name must live as long as the service. The subclasses
    // pass literals.
    explicit FakeService(const char* name) : m_name(name) {}
    ~FakeService() override { record("destroy"); }
    // record() always returns true and stands first, so the call is logged even when the result is
    // set to fail.
    bool start() override { return record("start") && m_startResult; }
    void update() override { record("update"); }
    bool pause() override { return record("pause"); }
    bool resume() override { return record("resume"); }
    bool stop() override { return record("stop") && m_stopResult; }

    // Tests clear these to make a start or stop report failure.
    bool m_startResult = true;
    bool m_stopResult = true;

private:
    bool record(const char* what) {
        g_calls.push_back(std::string(m_name) + "." + what);
        return true;
    }
    const char* m_name;
};

class FakeA : public FakeService {
public:
    KELVO_DECLARE_TYPE();
    FakeA() : FakeService("A") {}
};
// The parent is IService, not FakeService, because FakeService declares no type record of its own.
KELVO_DEFINE_TYPE(FakeA, "FakeA", IService::typeRecord())

class FakeB : public FakeService {
public:
    KELVO_DECLARE_TYPE();
    FakeB() : FakeService("B") {}
};
KELVO_DEFINE_TYPE(FakeB, "FakeB", IService::typeRecord())

class FakeC : public FakeService {
public:
    KELVO_DECLARE_TYPE();
    FakeC() : FakeService("C") {}
};
KELVO_DEFINE_TYPE(FakeC, "FakeC", IService::typeRecord())

// Looks up other services while it is being destroyed.
class Probe : public IService {
public:
    KELVO_DECLARE_TYPE();
    // Each lookup here is a getter that would normally create a missing service, which makes it a
    // test of what getters do during teardown.
    ~Probe() override {
        s_sawA = ServiceRegistry::get<FakeA>() != nullptr;
        s_sawItself = ServiceRegistry::get<Probe>() != nullptr;
        s_createdB = ServiceRegistry::get<FakeB>() != nullptr;
    }
    // Static so that the test can read them after the probe is gone.
    static bool s_sawA, s_sawItself, s_createdB;
};
KELVO_DEFINE_TYPE(Probe, "Probe", IService::typeRecord())
bool Probe::s_sawA = false;
// All three flags start opposite to what the teardown test expects, so if that test runs alone, a
// probe that is not destroyed makes it fail.
bool Probe::s_sawItself = true;
bool Probe::s_createdB = true;

// Two type names with one FNV-1a hash.
class Collider1 : public FakeService {
public:
    KELVO_DECLARE_TYPE();
    Collider1() : FakeService("Collider1") {}
};
// The registered name differs from the class name on purpose. It was picked for its hash, and
// changing either collider's string would end the collision.
KELVO_DEFINE_TYPE(Collider1, "f3498b.bin", IService::typeRecord())

class Collider2 : public FakeService {
public:
    KELVO_DECLARE_TYPE();
    Collider2() : FakeService("Collider2") {}
};
KELVO_DEFINE_TYPE(Collider2, "f778b8.bin", IService::typeRecord())

class ServiceRegistryTest : public ::testing::Test {
protected:
    // A leftover service would shift positions and counts, so the test stops here instead of
    // failing later in a confusing way.
    void SetUp() override {
        ASSERT_EQ(ServiceRegistry::count(), 0u);
        g_calls.clear();
    }
    void TearDown() override {
        // destroyAll() does nothing before init, so a test that fetched a service without init
        // would leave it behind. Calling init again where it has already run adds nothing.
        ServiceRegistry::init();
        ServiceRegistry::destroyAll();
        g_calls.clear();
    }
    // A, B and C created in that order after init (GlobalTime stands first).
    void createThree() {
        ASSERT_TRUE(ServiceRegistry::init());
        m_a = ServiceRegistry::get<FakeA>();
        m_b = ServiceRegistry::get<FakeB>();
        m_c = ServiceRegistry::get<FakeC>();
    }
    // Hands over the recorded calls and leaves the list empty, so the next check sees only what
    // happened in between.
    std::vector<std::string> takeCalls() {
        std::vector<std::string> calls;
        calls.swap(g_calls);
        return calls;
    }

    test::FakeClock m_clock;
    FakeA* m_a = nullptr;
    FakeB* m_b = nullptr;
    FakeC* m_c = nullptr;
};

using Calls = std::vector<std::string>;

} // namespace

TEST_F(ServiceRegistryTest, GetterCreatesOnceAndFindsByHash) {
    FakeA* first = ServiceRegistry::get<FakeA>();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ServiceRegistry::get<FakeA>(), first);
    EXPECT_EQ(ServiceRegistry::count(), 1u);
    EXPECT_EQ(ServiceRegistry::find(fnv1aHash("FakeA")), first);
    // find() does not create: the missing service stays missing, unlike with get().
    EXPECT_EQ(ServiceRegistry::find(fnv1aHash("FakeB")), nullptr);
    EXPECT_EQ(first->getType(), FakeA::typeRecord());
    EXPECT_TRUE(TypeRecord::isA(first->getType(), IService::typeRecord()));
}

TEST_F(ServiceRegistryTest, NamesWithOneHashShareOneEntry) {
    IService* first = ServiceRegistry::get<Collider1>();
    // The second factory's type is not the one returned: the hash already has an entry, so the
    // Collider1 comes back. Keeping it as IService* avoids treating it as a Collider2.
    IService* second = ServiceRegistry::getOrCreate(Collider2::typeRecord(), []() -> IService* { return new Collider2(); });
    EXPECT_EQ(second, first);
    EXPECT_EQ(ServiceRegistry::count(), 1u);
    ServiceRegistry::init();
}

TEST_F(ServiceRegistryTest, GroupCallsRunInCreationOrderAndStopsInReverse) {
    createThree();
    EXPECT_TRUE(ServiceRegistry::startAll());
    ServiceRegistry::updateAll();
    EXPECT_TRUE(ServiceRegistry::pauseAll());
    EXPECT_TRUE(ServiceRegistry::resumeAll());
    // GlobalTime is registered too but is not a fake, so it leaves no entries. Each operation
    // reaches all services before the next begins.
    EXPECT_EQ(takeCalls(), (Calls{"A.start", "B.start", "C.start", "A.update", "B.update", "C.update", "A.pause",
                                  "B.pause", "C.pause", "A.resume", "B.resume", "C.resume"}));
    EXPECT_TRUE(ServiceRegistry::stopAll());
    ServiceRegistry::destroyAll();
    // All stops come before the first destroy, both in reverse, so a service can still rely on
    // those created before it.
    EXPECT_EQ(takeCalls(), (Calls{"C.stop", "B.stop", "A.stop", "C.destroy", "B.destroy", "A.destroy"}));
    EXPECT_FALSE(ServiceRegistry::isInitialised());
    EXPECT_EQ(ServiceRegistry::count(), 0u);
    EXPECT_EQ(ServiceRegistry::globalTime(), nullptr);
}

TEST_F(ServiceRegistryTest, AFailureStillReachesEveryService) {
    createThree();
    m_b->m_startResult = false;
    m_c->m_stopResult = false;
    // B fails, yet C is started after it. The group result is false if one service fails, but the
    // loop does not end early.
    EXPECT_FALSE(ServiceRegistry::startAll());
    EXPECT_FALSE(ServiceRegistry::stopAll());
    EXPECT_EQ(takeCalls(), (Calls{"A.start", "B.start", "C.start", "C.stop", "B.stop", "A.stop"}));
}

TEST_F(ServiceRegistryTest, PauseAndResumeAreIdempotent) {
    createThree();
    // Nothing is paused yet, so this succeeds without calling a service.
    EXPECT_TRUE(ServiceRegistry::resumeAll());
    EXPECT_TRUE(takeCalls().empty());
    EXPECT_TRUE(ServiceRegistry::pauseAll());
    EXPECT_TRUE(ServiceRegistry::pauseAll());
    EXPECT_EQ(takeCalls(), (Calls{"A.pause", "B.pause", "C.pause"}));
    EXPECT_TRUE(ServiceRegistry::isPaused());
    // Stopping clears the paused state: a later resume calls nothing.
    EXPECT_TRUE(ServiceRegistry::stopAll());
    EXPECT_FALSE(ServiceRegistry::isPaused());
    takeCalls();
    EXPECT_TRUE(ServiceRegistry::resumeAll());
    EXPECT_TRUE(takeCalls().empty());
}

TEST_F(ServiceRegistryTest, GroupCallsBeforeInit) {
    ServiceRegistry::get<FakeA>();
    // A service can exist before init, but group calls do not reach it. Start, pause and resume
    // report false, while stopping has nothing to do and reports true.
    EXPECT_FALSE(ServiceRegistry::startAll());
    EXPECT_FALSE(ServiceRegistry::pauseAll());
    EXPECT_FALSE(ServiceRegistry::resumeAll());
    ServiceRegistry::updateAll();
    EXPECT_TRUE(ServiceRegistry::stopAll());
    ServiceRegistry::destroyAll(); // nothing before init
    EXPECT_TRUE(takeCalls().empty());
    EXPECT_EQ(ServiceRegistry::count(), 1u);
}

TEST_F(ServiceRegistryTest, AFailedCreationLeavesTheRegistryUnchanged) {
    createThree();
    u32 before = ServiceRegistry::count();
    // The null from the factory is passed back and no entry is made, so neither the count nor a
    // lookup by hash shows a trace of the attempt.
    IService* none = ServiceRegistry::getOrCreate(Probe::typeRecord(), []() -> IService* { return nullptr; });
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(ServiceRegistry::count(), before);
    EXPECT_EQ(ServiceRegistry::find(Probe::typeRecord()->hash()), nullptr);
    // The next call tries again.
    EXPECT_NE(ServiceRegistry::get<Probe>(), nullptr);
    EXPECT_EQ(ServiceRegistry::count(), before + 1);
}

TEST_F(ServiceRegistryTest, AfterDestroyAllAGetterStartsAtPositionZero) {
    createThree();
    ServiceRegistry::destroyAll();
    // No init follows the teardown, so there is no GlobalTime ahead of B and it takes position 0.
    FakeB* b = ServiceRegistry::get<FakeB>();
    EXPECT_EQ(ServiceRegistry::at(0), b);
    EXPECT_EQ(ServiceRegistry::count(), 1u);
    EXPECT_EQ(ServiceRegistry::find(FakeA::typeRecord()->hash()), nullptr);
}

TEST_F(ServiceRegistryTest, AServiceFetchedBeforeInitStandsAheadOfGlobalTime) {
    FakeA* a = ServiceRegistry::get<FakeA>();
    ASSERT_TRUE(ServiceRegistry::init());
    // The second init succeeds without adding another GlobalTime, so the count is 2: A and the
    // time service.
    ASSERT_TRUE(ServiceRegistry::init());
    EXPECT_EQ(ServiceRegistry::count(), 2u);
    EXPECT_EQ(ServiceRegistry::at(0), a);
    EXPECT_EQ(ServiceRegistry::at(1), ServiceRegistry::globalTime());
    EXPECT_EQ(getGlobalTime(), ServiceRegistry::globalTime());
    EXPECT_EQ(ServiceRegistry::globalTime()->getType()->name(), std::string("GlobalTime"));
}

TEST_F(ServiceRegistryTest, GettersCreateNothingWhileDestroying) {
    ASSERT_TRUE(ServiceRegistry::init());
    ServiceRegistry::get<FakeA>();
    ServiceRegistry::get<Probe>();
    // Destruction runs in reverse creation order, so the probe goes first, while A is still
    // registered and B was never created.
    ServiceRegistry::destroyAll();
    EXPECT_TRUE(Probe::s_sawA);       // not destroyed yet: it stands before the probe
    EXPECT_FALSE(Probe::s_sawItself); // its slot is already empty
    EXPECT_FALSE(Probe::s_createdB);
    EXPECT_EQ(ServiceRegistry::count(), 0u);
}

TEST_F(ServiceRegistryTest, GlobalTimeTicksAndPausesWithTheRegistry) {
    ASSERT_TRUE(ServiceRegistry::init());
    GlobalTime* time = ServiceRegistry::globalTime();
    ASSERT_NE(time, nullptr);
    ASSERT_EQ(time->timerCount(), 1u);
    Timer* main = time->mainTimer();
    EXPECT_EQ(main->state(), kTimerRunning);
    EXPECT_TRUE(TypeRecord::isA(time->getType(), IService::typeRecord()));

    m_clock.advanceMicroseconds(16000);
    ServiceRegistry::updateAll();
    EXPECT_EQ(main->deltaMicroseconds(), 16000u);

    EXPECT_TRUE(ServiceRegistry::pauseAll());
    EXPECT_EQ(main->state(), kTimerPaused);
    m_clock.advanceMicroseconds(2000000);
    ServiceRegistry::updateAll();
    // The update during the pause brings the delta down to 0 instead of leaving the earlier 16000.
    EXPECT_EQ(main->deltaMicroseconds(), 0u);
    EXPECT_TRUE(ServiceRegistry::resumeAll());
    EXPECT_EQ(main->state(), kTimerRunning);
    m_clock.advanceMicroseconds(16000);
    ServiceRegistry::updateAll();
    EXPECT_EQ(main->deltaMicroseconds(), 16000u);
    // Two running steps of 16000 make 32000. The 2000000 that passed during the pause appear
    // neither in the total nor in the first delta after resuming.
    EXPECT_EQ(main->totalMicroseconds(), 32000u);
    // The main timer is the only one, at index 0, so index 1 gives null.
    EXPECT_EQ(time->timer(1), nullptr);
}

} // namespace kelvo
