// The binary manifest writer of tools/manifest: the layout the engine reads,
// its refusals, and the XML descriptions story authors write.

#include "engine/core/hash.h"
#include "kqm_fixture.h"
#include "manifest/manifest_writer.h"
#include "player/story/binary_manifest.h"
#include "player/story/prefetch_planner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using test::le32;
using test::le64;

// Each pass cuts one path component: the file name, then "story", "player" and "tests".
// "/w/tests/player/story/manifest_writer_test.cpp" thus gives "/w". The count is tied to this
// file's depth, so moving the file means changing it, and __FILE__ must use '/' and have a
// directory before "tests".
std::string sourceRoot() {
    std::string file = __FILE__; // <root>/tests/player/story/manifest_writer_test.cpp
    for (int i = 0; i < 4; ++i) {
        file = file.substr(0, file.rfind('/'));
    }
    return file;
}

// Binary mode keeps the bytes unchanged, which the comparison with the fuzz seed needs. A file
// that cannot be opened gives an empty string, the same as an empty file, so callers must check
// for that themselves.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// States and transitions belong to the machine named last before them; a target in another machine
// is written "machine:state". The gate therefore has two incoming transitions, 3 s from its own
// machine and 1.5 s from "other".
test::KqmBuilder sample() {
    test::KqmBuilder b;
    b.entry("story/scripts/app.lua", {"story/lib/x.lua"})
        .entry("story/lib/x.lua")
        .entry("story/models/m.kmd")
        .group("boot", {"story/scripts/app.lua"})
        .group("models", {"story/models/m.kmd", "story/lib/x.lua"})
        .machine("main", "start")
        .state("start", {"boot"})
        .junction("gate (seg)", {"models"})
        .transition("start", "gate (seg)", 3.0f)
        .machine("other", "idle")
        .state("idle")
        .transition("idle", "main:gate (seg)", 1.5f);
    return b;
}

TEST(ManifestWriterTest, WritesWhatTheEngineReads) {
    std::vector<u8> bytes = sample().bytes();
    EXPECT_EQ(sample().bytes(), bytes); // deterministic
    std::unique_ptr<BinaryManifest> m(BinaryManifest::fromBytes(bytes.data(), bytes.size()));
    ASSERT_NE(m, nullptr);

    ASSERT_EQ(m->entryCount(), 3u);
    // Strictly ascending keys mean that records are ordered by hash, not by the order of the
    // builder calls, and that no key repeats. Indexes below are therefore looked up, not assumed.
    for (u32 i = 0; i + 1 < m->entryCount(); ++i) {
        EXPECT_LT(m->entryKey(i), m->entryKey(i + 1));
    }
    u32 app = m->findEntry(fnv1aHash("story/scripts/app.lua"));
    ASSERT_NE(app, BinaryManifest::kNone);
    // The key is the hash of the path with '/', while the stored name has ':' in its place. A ':'
    // in a path would make the two spellings ambiguous, and the writer refuses it.
    EXPECT_STREQ(m->entryName(app), "story:scripts:app.lua");
    EXPECT_EQ(m->entryDependency(app, 0), fnv1aHash("story/lib/x.lua"));

    ASSERT_EQ(m->groupCount(), 2u);
    EXPECT_LT(m->groupKey(0), m->groupKey(1));
    u32 models = m->findGroup(fnv1aHash("models"));
    ASSERT_EQ(m->groupMemberCount(models), 2u);
    // Members keep the order they were given in, unlike the groups themselves, and are stored as
    // path hashes.
    EXPECT_EQ(m->groupMember(models, 1), fnv1aHash("story/lib/x.lua"));

    ASSERT_EQ(m->stateCount(), 3u);
    for (u32 i = 0; i + 1 < m->stateCount(); ++i) {
        EXPECT_LT(m->stateKey(i), m->stateKey(i + 1));
    }
    u32 gate = test::kqmStateIndex(bytes, "main:gate (seg)");
    EXPECT_EQ(m->stateKey(gate), fnv1aHash("main:gate (seg)"));
    EXPECT_TRUE(m->stateIsJunction(gate));
    // Machine ids follow the order of the machine() calls, "main" 0 and "other" 1, although the
    // states of both share one table sorted by key. The roots are indexed by the same ids.
    EXPECT_EQ(m->stateMachineId(gate), 0u);
    EXPECT_EQ(m->stateMachineId(test::kqmStateIndex(bytes, "other:idle")), 1u);
    ASSERT_EQ(m->stateIncomingCount(gate), 2u);
    EXPECT_STREQ(m->stateName(m->transitionSource(m->stateIncoming(gate, 1))), "other:idle");
    EXPECT_EQ(m->transitionMinDuration(m->stateIncoming(gate, 1)), 1.5f);
    EXPECT_STREQ(m->stateName(m->root(0)), "main:start");
    EXPECT_STREQ(m->stateName(m->root(1)), "other:idle");

    // Every field the engine does not read is zero.
    EXPECT_EQ(le32(bytes, 0x04), 0u);
    EXPECT_EQ(le32(bytes, 0x28), 0u);
    EXPECT_EQ(le64(bytes, 0x44), 0u);
    EXPECT_EQ(le32(bytes, 0x4C), 0u);
    for (u32 e = 0; e < 3; ++e) {
        size_t record = test::kqmEntry(bytes, e);
        // These 20 bytes end where the entry's dependency offset (280) and count (288) begin; the
        // checks after the loop cover bytes 292 to 303.
        for (size_t i = 260; i < 280; ++i) {
            EXPECT_EQ(bytes[record + i], 0) << "entry " << e << " byte " << i;
        }
        EXPECT_EQ(le64(bytes, record + 292), 0u);
        EXPECT_EQ(le32(bytes, record + 300), 0u);
    }
    for (u32 g = 0; g < 2; ++g) {
        size_t record = test::kqmGroup(bytes, g);
        for (size_t i = 0; i < 256; ++i) {
            EXPECT_EQ(bytes[record + i], 0);
        }
    }
    for (u32 s = 0; s < 3; ++s) {
        EXPECT_EQ(le32(bytes, test::kqmState(bytes, s) + 260), 0u);
        // This is the state's reach time, which the planner works out for itself. Offset 305 is
        // not aligned for a 32-bit value, so it is read through le32 and not through a cast
        // pointer.
        EXPECT_EQ(le32(bytes, test::kqmState(bytes, s) + 305), 0u);
    }
}

// The builder accepts each faulty description; the refusal has to come from buildBinaryManifest.
// The reason is a piece of the expected message, so a case refused on other grounds still fails.
TEST(ManifestWriterTest, RefusesWhatTheEngineCouldNotRead) {
    // With its terminator this name takes 257 bytes, one more than a 256-byte field holds. For
    // states the limit applies to the joined key: "m", ':' and 254 letters also make 256. The
    // lambda captures this string by reference, so it must outlive the loop.
    const std::string longName(256, 'n');
    const struct {
        const char* what;
        std::function<void(test::KqmBuilder&)> add;
        const char* reason;
    } cases[] = {
        {"a path of 256 bytes", [&](auto& b) { b.entry(longName); }, "shorter than 256"},
        {"a machine and state name of 256 bytes together",
         [&](auto& b) { b.machine("m", "s").state(std::string(254, 's')); }, "shorter than 256"},
        {"an empty path", [](auto& b) { b.entry(""); }, "empty"},
        {"a path with ':'", [](auto& b) { b.entry("story:a.lua"); }, "':'"},
        {"a machine name with ':'", [](auto& b) { b.machine("a:b", "s").state("s"); }, "':'"},
        {"a state name with ':'", [](auto& b) { b.machine("m", "a:b").state("a:b"); }, "':'"},
        {"an unknown dependency", [](auto& b) { b.entry("a", {"b"}); }, "unknown entry"},
        {"an unknown member", [](auto& b) { b.group("g", {"nothing"}); }, "unknown entry"},
        {"an unknown group", [](auto& b) { b.machine("m", "s").state("s", {"g"}); }, "unknown group"},
        {"an unknown source", [](auto& b) { b.machine("m", "s").state("s").transition("t", "s", 1); }, "unknown state"},
        {"an unknown target", [](auto& b) { b.machine("m", "s").state("s").transition("s", "t", 1); }, "unknown state"},
        {"an unknown machine",
         [](auto& b) { b.machine("m", "s").state("s").transition("s", "x:s", 1); }, "unknown state"},
        {"an unknown root", [](auto& b) { b.machine("m", "r").state("s"); }, "Root"},
        {"a path given twice", [](auto& b) { b.entry("a").entry("a"); }, "twice"},
        {"a group given twice", [](auto& b) { b.group("g", {}).group("g", {}); }, "twice"},
        {"a state given twice", [](auto& b) { b.machine("m", "s").state("s").state("s"); }, "twice"},
        {"a machine given twice", [](auto& b) { b.machine("m", "s").state("s").machine("m", "t").state("t"); }, "twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh builder for each case keeps one fault from hiding the next.
        test::KqmBuilder b;
        c.add(b);
        std::vector<u8> out;
        std::string error;
        EXPECT_FALSE(tools::buildBinaryManifest(b.description(), &out, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }

    // 255 bytes still fit with their terminator.
    test::KqmBuilder b;
    // The path has 255 bytes, and so does the state key: 1 for "m", 1 for ':' and 253 letters.
    b.entry(std::string(255, 'p')).machine("m", std::string(253, 's')).state(std::string(253, 's'));
    std::vector<u8> bytes = b.bytes();
    std::unique_ptr<BinaryManifest> m(BinaryManifest::fromBytes(bytes.data(), bytes.size()));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m->entryName(0)).size(), 255u);
}

// A malformed Junction or MinDuration must be refused, not read as false or zero, and each failure
// must leave a message. A description with nothing in it is valid.
TEST(ManifestWriterTest, ReadsDescriptions) {
    const struct {
        const char* what;
        const char* xml;
        bool ok;
    } cases[] = {
        {"not XML", "<KqmDescription>", false},
        {"another root", "<Description/>", false},
        {"an entry without a path", "<KqmDescription><Entries><Entry/></Entries></KqmDescription>", false},
        {"a machine without a root",
         "<KqmDescription><StateMachines><StateMachine Name=\"m\"/></StateMachines></KqmDescription>", false},
        {"a junction flag that is no boolean",
         "<KqmDescription><StateMachines><StateMachine Name=\"m\" Root=\"s\"><State Name=\"s\" Junction=\"often\"/>"
         "</StateMachine></StateMachines></KqmDescription>",
         false},
        {"a duration that is no number",
         "<KqmDescription><StateMachines><StateMachine Name=\"m\" Root=\"s\"><State Name=\"s\"/>"
         "<Transition From=\"s\" To=\"s\" MinDuration=\"later\"/></StateMachine></StateMachines></KqmDescription>",
         false},
        {"an empty description", "<KqmDescription/>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tools::KqmDescription description;
        std::string error;
        EXPECT_EQ(tools::parseKqmDescription(c.xml, std::strlen(c.xml), &description, &error), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
        }
    }
}

// Time stands still, so no time spent in a current state is taken off its transitions, and the
// reach times below come from the durations alone.
f32 fixedClock(void*) { return 50.0f; }

TEST(ManifestWriterTest, TheBranchingExampleWaitsAtItsGate) {
    std::string xml = readWhole(sourceRoot() + "/tools/manifest/examples/branching.xml");
    ASSERT_FALSE(xml.empty());
    tools::KqmDescription description;
    std::string error;
    ASSERT_TRUE(tools::parseKqmDescription(xml.data(), xml.size(), &description, &error)) << error;
    ASSERT_EQ(description.machines.size(), 2u);
    // The gate must stay the third state of the first machine in the example for this index to
    // hold.
    EXPECT_TRUE(description.machines[0].states[2].junction);
    std::vector<u8> bytes;
    ASSERT_TRUE(tools::buildBinaryManifest(description, &bytes, &error)) << error;
    // The committed fuzz seed is this example's output.
    EXPECT_EQ(readWhole(sourceRoot() + "/fuzz/corpus/binary_manifest/branching"), std::string(bytes.begin(), bytes.end()));

    PrefetchPlanner planner;
    planner.setClock(fixedClock, nullptr);
    ASSERT_TRUE(planner.load(bytes.data(), bytes.size(), 1, 15.0f));
    ASSERT_TRUE(planner.plan());
    // The gate needs the hall (8 + 20 s) and the guide's broadcast (12 + 1 s).
    EXPECT_EQ(planner.reachTime(planner.findState("scene:gate (forest)")), 28.0f);
    // The gate takes the later of 28 and 13, and the step from it to the forest adds nothing.
    EXPECT_EQ(planner.reachTime(planner.findState("scene:forest")), 28.0f);
    // isReleased takes the segment name, the part in parentheses, not a state key.
    EXPECT_FALSE(planner.isReleased("forest"));
    planner.setCurrent("guide:lead");
    EXPECT_TRUE(planner.isReleased("forest"));
    // Reach times are refreshed by planning again after setCurrent. The released gate no longer
    // waits for the guide, but the hall's 28 s remain.
    ASSERT_TRUE(planner.plan());
    EXPECT_EQ(planner.reachTime(planner.findState("scene:gate (forest)")), 28.0f);
}

} // namespace
} // namespace kelvo
