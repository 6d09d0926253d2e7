#include "player/story/prefetch_planner.h"

#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"
#include "kqm_fixture.h"
#include "player/story/binary_manifest.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace kelvo {
namespace {

f32 readClock(void* user) { return *static_cast<f32*>(user); }

// Ready entries by the FNV-1a of their package paths.
class FakeReadiness : public EntryReadiness {
public:
    bool isEntryReady(u32 nameHash) override {
        ++asked;
        return ready.count(nameHash) != 0;
    }
    void add(const char* path) { ready.insert(fnv1aHash(path)); }

    std::set<u32> ready;
    int asked = 0;
};

class PlannerTest : public ::testing::Test {
protected:
    void load(const test::KqmBuilder& builder, u32 depth, f32 horizon) {
        m_bytes = builder.bytes();
        m_planner.setClock(readClock, &m_now);
        m_planner.setEntryReadiness(&m_ready);
        ASSERT_TRUE(m_planner.load(m_bytes.data(), m_bytes.size(), depth, horizon));
    }

    // Package paths ('/' again) of a result list.
    std::vector<std::string> names(const Array<u32>& entries) const {
        std::vector<std::string> out;
        for (u32 e : entries) {
            std::string name = m_planner.entryName(e);
            std::replace(name.begin(), name.end(), ':', '/');
            out.push_back(name);
        }
        return out;
    }
    std::vector<std::string> planned() const { return names(m_planner.plannedEntries()); }
    std::set<std::string> kept() const {
        std::vector<std::string> list = names(m_planner.keepEntries());
        return std::set<std::string>(list.begin(), list.end());
    }
    f32 reach(const char* key) const {
        u32 state = m_planner.findState(key);
        EXPECT_NE(state, PrefetchPlanner::kNone) << key;
        return m_planner.reachTime(state);
    }

    f32 m_now = 100.0f;
    FakeReadiness m_ready;
    std::vector<u8> m_bytes;
    PrefetchPlanner m_planner;
};

// One machine a -0s-> b -5s-> c, with d behind c and e nowhere.
test::KqmBuilder chain() {
    test::KqmBuilder b;
    b.entry("a").entry("b").entry("c").entry("d").entry("e")
        .group("ga", {"a"}).group("gb", {"b"}).group("gc", {"c"}).group("gd", {"d"}).group("ge", {"e"})
        .machine("m", "a")
        .state("a", {"ga"}).state("b", {"gb"}).state("c", {"gc"}).state("d", {"gd"}).state("e", {"ge"})
        .transition("a", "b", 0.0f)
        .transition("b", "c", 5.0f)
        .transition("c", "d", 1.0f);
    return b;
}

TEST_F(PlannerTest, AfterLoadOnlyStatesReachedAtOnceAreFetchedAndEveryReachableOneIsKept) {
    load(chain(), 0, 0.0f);
    EXPECT_EQ(m_planner.machineCount(), 1u);
    ASSERT_TRUE(m_planner.plan());
    EXPECT_EQ(planned(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(kept(), (std::set<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(reach("m:a"), 0.0f);
    EXPECT_EQ(reach("m:b"), 0.0f);
    EXPECT_EQ(reach("m:c"), 5.0f);
    EXPECT_EQ(reach("m:d"), 6.0f);
    EXPECT_EQ(reach("m:e"), PrefetchPlanner::kUnreached);

    // A wider horizon fetches further.
    m_planner.configure(0, 5.5f);
    ASSERT_TRUE(m_planner.plan());
    EXPECT_EQ(planned(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(PlannerTest, TimeSpentInTheCurrentStateCountsAgainstItsTransitions) {
    test::KqmBuilder b;
    b.machine("m", "a").state("a").state("b").state("c").transition("a", "b", 10.0f).transition("b", "c", 3.0f);
    load(b, 0, 0.0f);
    m_now = 104.0f;
    ASSERT_TRUE(m_planner.plan());
    EXPECT_EQ(reach("m:b"), 6.0f);
    EXPECT_EQ(reach("m:c"), 9.0f); // b is not current: its 3 s count in full
    m_now = 112.0f;
    ASSERT_TRUE(m_planner.plan());
    EXPECT_EQ(reach("m:b"), 0.0f);
    EXPECT_EQ(reach("m:c"), 3.0f);

    // A new current state starts its own time.
    m_planner.setCurrent("m:b");
    EXPECT_EQ(m_planner.currentStateOf(m_planner.findState("m:a")), m_planner.findState("m:b"));
    m_now = 113.0f;
    ASSERT_TRUE(m_planner.plan());
    EXPECT_EQ(reach("m:b"), 0.0f);
    EXPECT_EQ(reach("m:c"), 2.0f);
    EXPECT_EQ(reach("m:a"), PrefetchPlanner::kUnreached);
}

TEST_F(PlannerTest, StatesWithinDepthAreFetchedBeyondTheHorizon) {
    // a -100-> b -100-> c -100-> x: b is one step away.
    // a -100-> "j" (junction) -100-> k and a -100-> "cast broadcast (s)" -100-> l:
    // junctions and broadcast states take no step, so k and l are one step away.
    test::KqmBuilder b;
    b.entry("a").entry("b").entry("c").entry("j").entry("k").entry("cast").entry("l")
        .group("ga", {"a"}).group("gb", {"b"}).group("gc", {"c"}).group("gj", {"j"}).group("gk", {"k"})
        .group("gcast", {"cast"}).group("gl", {"l"})
        .machine("m", "a")
        .state("a", {"ga"}).state("b", {"gb"}).state("c", {"gc"}).state("x")
        .junction("j (seg)", {"gj"}).state("k", {"gk"})
        .state("cast broadcast (s)", {"gcast"}).state("l", {"gl"})
        .transition("a", "b", 100.0f).transition("b", "c", 100.0f).transition("c", "x", 100.0f)
        .transition("a", "j (seg)", 100.0f).transition("j (seg)", "k", 100.0f)
        .transition("a", "cast broadcast (s)", 100.0f).transition("cast broadcast (s)", "l", 100.0f);
    load(b, 1, 1.0f);
    ASSERT_TRUE(m_planner.plan());
    std::vector<std::string> list = planned();
    std::set<std::string> fetched(list.begin(), list.end());
    EXPECT_EQ(fetched, (std::set<std::string>{"a", "b", "j", "k", "cast", "l"}));
    EXPECT_EQ(list.front(), "a");
    EXPECT_TRUE(kept().count("c"));

    // Depth 0: only the current state is fetched beyond the horizon.
    m_planner.configure(0, 1.0f);
    m_planner.setCurrent("m:a");
    ASSERT_TRUE(m_planner.plan());
    EXPECT_EQ(planned(), (std::vector<std::string>{"a"}));
}

// Machine "src": root s0 branches to s1 and to "s0 broadcast (open)"; being in
// s1 releases segment "open". Machine "rel": r0 -2-> junction "rj (open)" -1-> r1.
// Machine "blk": b0 -2-> junction "bj (shut)", whose segment nobody releases.
test::KqmBuilder junctions() {
    test::KqmBuilder b;
    b.entry("r0").entry("rj").entry("r1").entry("b0").entry("bj")
        .group("gr0", {"r0"}).group("grj", {"rj"}).group("gr1", {"r1"}).group("gb0", {"b0"}).group("gbj", {"bj"})
        .machine("src", "s0")
        .state("s0").state("s1").state("s0 broadcast (open)")
        .transition("s0", "s1", 1.0f).transition("s0", "s0 broadcast (open)", 1.0f)
        .machine("rel", "r0")
        .state("r0", {"gr0"}).junction("rj (open)", {"grj"}).state("r1", {"gr1"})
        .transition("r0", "rj (open)", 2.0f).transition("rj (open)", "r1", 1.0f)
        .machine("blk", "b0")
        .state("b0", {"gb0"}).junction("bj (shut)", {"gbj"})
        .transition("b0", "bj (shut)", 2.0f);
    return b;
}

TEST_F(PlannerTest, ReleasedJunctionsNeedOnlyTheirOwnMachine) {
    load(junctions(), 0, 10.0f);
    EXPECT_FALSE(m_planner.isReleased("open"));
    m_planner.setCurrent("src:s1");
    EXPECT_TRUE(m_planner.isReleased("open"));
    EXPECT_FALSE(m_planner.isReleased("shut"));
    ASSERT_TRUE(m_planner.plan());
    EXPECT_EQ(reach("rel:rj (open)"), 2.0f);
    EXPECT_EQ(reach("rel:r1"), 3.0f);
    // The blocked machine sorts after every other: once the others are
    // done its junction is never taken, so its entries are neither fetched
    // nor kept.
    EXPECT_EQ(reach("blk:bj (shut)"), PrefetchPlanner::kUnreached);
    std::vector<std::string> list = planned();
    EXPECT_EQ(std::set<std::string>(list.begin(), list.end()), (std::set<std::string>{"r0", "rj", "r1", "b0"}));
    EXPECT_FALSE(kept().count("bj"));
}

TEST_F(PlannerTest, AnUnreleasedJunctionWaitsForAnotherMachine) {
    load(junctions(), 0, 10.0f);
    ASSERT_TRUE(m_planner.plan());
    EXPECT_EQ(reach("rel:rj (open)"), PrefetchPlanner::kUnreached);
    EXPECT_EQ(reach("rel:r1"), PrefetchPlanner::kUnreached);
    EXPECT_FALSE(kept().count("rj"));
    EXPECT_EQ(planned(), (std::vector<std::string>{"r0", "b0"}));
}

TEST_F(PlannerTest, AJunctionTakesTheLaterOfItsTwoMachines) {
    // "w (go)" in machine "a" has a predecessor in its own machine (3 s) and
    // one in machine "b" (7 s): it is reached at 7.
    test::KqmBuilder b;
    b.machine("a", "a0").state("a0").junction("w (go)").state("after")
        .transition("a0", "w (go)", 3.0f).transition("w (go)", "after", 1.0f)
        .machine("b", "b0").state("b0").transition("b0", "a:w (go)", 7.0f);
    load(b, 0, 0.0f);
    ASSERT_TRUE(m_planner.plan());
    EXPECT_EQ(reach("a:w (go)"), 7.0f);
    EXPECT_EQ(reach("a:after"), 8.0f);
}

TEST_F(PlannerTest, SharedEntriesArePlannedOnceAndKeptEntriesAreNotPlannedLater) {
    // p (reach 3, no steps, beyond the horizon) is taken before q (reach 5,
    // one step from its machine's current state, so fetched); both need
    // "shared". s0 and s1 (both fetched) share "both".
    test::KqmBuilder b;
    b.entry("shared").entry("both").entry("q only")
        .group("gp", {"shared"}).group("gq", {"shared", "q only"}).group("gboth", {"both"})
        .machine("one", "b").state("b", {"gboth"}).state("b1").state("p", {"gp"})
        .transition("b", "b1", 1.0f).transition("b1", "p", 2.0f)
        .machine("two", "a").state("a", {"gboth"}).state("q", {"gq"}).transition("a", "q", 5.0f);
    load(b, 1, 0.0f);
    ASSERT_TRUE(m_planner.plan());
    EXPECT_EQ(planned(), (std::vector<std::string>{"both", "q only"}));
    EXPECT_EQ(kept(), (std::set<std::string>{"both", "shared", "q only"}));
}

TEST_F(PlannerTest, EntriesComeInTheOrderFoundWithTheirDependencies) {
    test::KqmBuilder b;
    b.entry("a", {"b", "c"}).entry("b", {"d"}).entry("c").entry("d").entry("z")
        .group("g", {"z", "a"})
        .machine("m", "s").state("s", {"g"});
    load(b, 0, 0.0f);
    ASSERT_TRUE(m_planner.plan());
    EXPECT_EQ(planned(), (std::vector<std::string>{"z", "a", "b", "d", "c"}));
    EXPECT_EQ(names(m_planner.keepEntries()), planned());
    EXPECT_TRUE(m_planner.isKept(m_planner.plannedEntries()[0]));
    EXPECT_FALSE(m_planner.isKept(99));
}

TEST_F(PlannerTest, CyclesEndAndSharedDependencyLatticesAreWalkedOnce) {
    // 41 entries where each depends on the next two: a walk that goes on
    // through entries it has already kept takes Fibonacci(40) steps.
    test::KqmBuilder b;
    const int levels = 40;
    for (int i = 0; i <= levels; ++i) {
        std::vector<std::string> deps;
        for (int j = i + 1; j <= std::min(i + 2, levels); ++j) {
            deps.push_back("e" + std::to_string(j));
        }
        b.entry("e" + std::to_string(i), deps);
    }
    b.entry("x", {"y"}).entry("y", {"x"});
    b.group("lattice", {"e0"}).group("cycle", {"x"});
    b.machine("m", "s").state("s", {"lattice", "cycle"});
    load(b, 0, 0.0f);
    ASSERT_TRUE(m_planner.plan());
    std::vector<std::string> expected;
    for (int i = 0; i <= levels; ++i) {
        expected.push_back("e" + std::to_string(i));
    }
    expected.push_back("x");
    expected.push_back("y");
    EXPECT_EQ(planned(), expected);

    for (const std::string& name : expected) {
        m_ready.add(name.c_str());
    }
    EXPECT_TRUE(m_planner.canPrefetch("m:s"));
    EXPECT_EQ(m_ready.asked, levels + 3); // every entry asked once
}

TEST_F(PlannerTest, CanPrefetchAsksThePackageForEveryEntryAndDependency) {
    test::KqmBuilder b;
    b.entry("story/a.lua", {"story/lib/b.lua"}).entry("story/lib/b.lua").entry("story/c.kmd")
        .group("g", {"story/a.lua", "story/c.kmd"})
        .machine("m", "s").state("s", {"g"}).state("empty");
    load(b, 0, 0.0f);
    EXPECT_TRUE(m_planner.canPrefetch("m:empty")); // no groups
    EXPECT_FALSE(m_planner.canPrefetch("m:s"));
    m_ready.add("story/a.lua"); // asked with '/' in the path, not ':'
    m_ready.add("story/c.kmd");
    EXPECT_FALSE(m_planner.canPrefetch("m:s")); // the dependency is not ready
    m_ready.add("story/lib/b.lua");
    EXPECT_TRUE(m_planner.canPrefetch("m:s"));
    EXPECT_FALSE(m_planner.canPrefetch("m:nothing"));
    EXPECT_FALSE(m_planner.canPrefetch(nullptr));

    m_planner.clear();
    EXPECT_FALSE(m_planner.isLoaded());
    EXPECT_TRUE(m_planner.canPrefetch("m:s")); // nothing loaded: nothing to wait for
}

TEST_F(PlannerTest, WithoutMachinesPlanningGivesNothing) {
    std::vector<u8> bytes(80, 0);
    test::setLe32(bytes, 0, BinaryManifest::kMagic);
    ASSERT_TRUE(m_planner.load(bytes.data(), bytes.size(), 0, 0.0f));
    EXPECT_EQ(m_planner.machineCount(), 0u);
    EXPECT_TRUE(m_planner.plan());
    EXPECT_EQ(m_planner.plannedEntries().count(), 0u);
    EXPECT_EQ(m_planner.keepEntries().count(), 0u);

    // Entries and groups without any machine: nothing is reached.
    test::KqmBuilder b;
    b.entry("a").group("g", {"a"});
    load(b, 0, 0.0f);
    EXPECT_TRUE(m_planner.plan());
    EXPECT_EQ(m_planner.plannedEntries().count(), 0u);
}

TEST_F(PlannerTest, UnknownKeysChangeNothing) {
    load(chain(), 0, 0.0f);
    test::LogCapture log;
    m_planner.setCurrent("m:nowhere");
    m_planner.setCurrent(nullptr);
    EXPECT_EQ(log.countContaining("no state has the key"), 2u);
    EXPECT_EQ(m_planner.currentStateOf(m_planner.findState("m:c")), m_planner.findState("m:a"));
    EXPECT_FALSE(m_planner.canPrefetch("m:nowhere"));
    ASSERT_TRUE(m_planner.plan());
    EXPECT_EQ(planned(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(PlannerTest, MembersAndDependenciesThatNameNoEntry) {
    test::KqmBuilder b;
    b.entry("a", {"dep"}).entry("dep").entry("b")
        .group("g", {"a", "b"})
        .machine("m", "s").state("s", {"g"});
    std::vector<u8> bytes = b.bytes();
    // Point the group's first member and a's dependency at keys no entry has.
    u64 members = test::le64(bytes, test::kqmGroup(bytes, 0) + 260);
    test::setLe32(bytes, members, fnv1aHash("ghost"));
    u32 a = test::kqmEntryIndex(bytes, "a");
    ASSERT_EQ(test::le32(bytes, test::kqmEntry(bytes, a) + 288), 1u);
    test::setLe32(bytes, test::le64(bytes, test::kqmEntry(bytes, a) + 280), fnv1aHash("phantom"));
    m_planner.setClock(readClock, &m_now);
    m_planner.setEntryReadiness(&m_ready);
    ASSERT_TRUE(m_planner.load(bytes.data(), bytes.size(), 0, 0.0f));
    ASSERT_TRUE(m_planner.plan());
    EXPECT_EQ(planned(), (std::vector<std::string>{"b"})); // the ghost member is skipped
    m_ready.add("a");
    m_ready.add("b");
    m_ready.add("dep");
    EXPECT_FALSE(m_planner.canPrefetch("m:s")); // the ghost member counts as missing

    // Only a's dependency missing: a itself is fetched, its lost dependency
    // skipped, and the state is not ready.
    std::vector<u8> second = b.bytes();
    test::setLe32(second, test::le64(second, test::kqmEntry(second, a) + 280), fnv1aHash("phantom"));
    ASSERT_TRUE(m_planner.load(second.data(), second.size(), 0, 0.0f));
    ASSERT_TRUE(m_planner.plan());
    EXPECT_EQ(planned(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(m_planner.canPrefetch("m:s"));
}

TEST_F(PlannerTest, ReachTimesInTheFileDoNotCount) {
    // Any reach time may stand in the file; a state that the search never
    // reaches reads as unreached.
    std::vector<u8> bytes = chain().bytes();
    for (u32 s = 0; s < test::le32(bytes, 0x34); ++s) {
        f32 zero = 0.0f;
        std::memcpy(&bytes[test::kqmState(bytes, s) + 305], &zero, sizeof(zero));
    }
    m_planner.setClock(readClock, &m_now);
    ASSERT_TRUE(m_planner.load(bytes.data(), bytes.size(), 0, 0.0f));
    ASSERT_TRUE(m_planner.plan());
    EXPECT_EQ(m_planner.reachTime(m_planner.findState("m:e")), PrefetchPlanner::kUnreached);
    EXPECT_EQ(planned(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(PlannerTest, ARefusedManifestLeavesNothingLoaded) {
    load(chain(), 0, 0.0f);
    std::vector<u8> bytes = chain().bytes();
    bytes[0] = 0;
    EXPECT_FALSE(m_planner.load(bytes.data(), bytes.size(), 0, 0.0f));
    EXPECT_FALSE(m_planner.isLoaded());
    EXPECT_TRUE(m_planner.plan());
    EXPECT_EQ(m_planner.plannedEntries().count(), 0u);
    EXPECT_FALSE(m_planner.load(static_cast<BinaryManifest*>(nullptr), 0, 0.0f));
}

class PlannerPackageTest : public test::DefaultFileSystemsTest {};

TEST_F(PlannerPackageTest, LoadsTheNamedEntryThroughTheDefaultFileSystem) {
    std::vector<u8> bytes = chain().bytes();
    ASSERT_TRUE(writeFile("story.kqm", std::string(bytes.begin(), bytes.end())));
    PrefetchPlanner planner;
    ASSERT_TRUE(planner.load("story.kqm", 0, 0.0f));
    EXPECT_EQ(planner.depth(), 0u);
    EXPECT_EQ(planner.horizon(), 0.0f);
    ASSERT_TRUE(planner.plan());
    EXPECT_EQ(planner.plannedEntries().count(), 2u);
    // Readiness comes from the registered package file system, which has no
    // remote package open: a local package holds every entry.
    EXPECT_TRUE(planner.canPrefetch("m:a"));
    EXPECT_FALSE(planner.load("missing.kqm", 0, 0.0f));
    EXPECT_FALSE(planner.isLoaded());
}

} // namespace
} // namespace kelvo
