/*
 * Exercises the loader and validator of binary story manifests, using images built in memory and
 * then broken on purpose. Most tests take a good image, either a bare zeroed header or one written
 * by KqmBuilder, and pass it to BinaryManifest::fromBytes and relocateBinaryManifest, which must
 * agree on accepting or refusing it. Accepted images are read back through the accessors and
 * compared with the description they came from. Refused ones must also log a message naming the
 * damaged part, so a log capture has to exist before the call. The last test repeats the main
 * outcomes through loadBinaryManifest and real files.
 */
#include "player/story/binary_manifest.h"

#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"
#include "kqm_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using test::le32;
using test::le64;
using test::setLe32;
using test::setLe64;

// Takes ownership of the raw pointer; a refused image gives a null unique_ptr, which is what the
// tests compare with nullptr.
std::unique_ptr<BinaryManifest> fromBytes(const std::vector<u8>& bytes) {
    return std::unique_ptr<BinaryManifest>(BinaryManifest::fromBytes(bytes.data(), bytes.size()));
}

// Eighty bytes is exactly the header, the smallest image that loads. All counts and table offsets
// stay zero, so only the magic distinguishes it from a blank buffer.
std::vector<u8> emptyManifest() {
    std::vector<u8> bytes(80, 0);
    setLe32(bytes, 0, BinaryManifest::kMagic);
    return bytes;
}

// Two machines: "main" (start -> hub, hub -> end, hub -> side:wait) and "side".
test::KqmBuilder twoMachines() {
    // The tests rely on these totals: 3 entries, 2 groups, 5 states, 4 transitions and 2 roots.
    // The transition from hub names "side:wait" before that machine is declared, which works
    // because names are only resolved when bytes() runs the writer.
    test::KqmBuilder b;
    b.entry("story/a.lua", {"story/lib/b.lua"})
        .entry("story/lib/b.lua")
        .entry("story/models/c.kmd", {"story/a.lua", "story/lib/b.lua"})
        .group("intro", {"story/a.lua"})
        .group("forest", {"story/models/c.kmd", "story/a.lua"})
        .machine("main", "start")
        .state("start", {"intro"})
        .state("hub", {"intro", "forest"})
        .state("end")
        .transition("start", "hub", 2.5f)
        .transition("hub", "end", 1.0f)
        .transition("hub", "side:wait", 4.0f)
        .machine("side", "wait")
        .junction("wait (seg)", {"forest"})
        .state("wait")
        .transition("wait", "wait (seg)", 0.0f);
    return b;
}

TEST(BinaryManifestTest, AHeaderWithZeroCountsLoads) {
    std::vector<u8> bytes = emptyManifest();
    std::unique_ptr<BinaryManifest> manifest = fromBytes(bytes);
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(manifest->entryCount(), 0u);
    EXPECT_EQ(manifest->stateCount(), 0u);
    EXPECT_EQ(manifest->rootCount(), 0u);
    // Searches over empty tables end at once.
    EXPECT_EQ(manifest->findEntry(0), BinaryManifest::kNone);
    EXPECT_EQ(manifest->findEntry(0xFFFFFFFFu), BinaryManifest::kNone);
    EXPECT_EQ(manifest->findGroup(12345), BinaryManifest::kNone);
    EXPECT_TRUE(relocateBinaryManifest(bytes.data(), bytes.size()));
}

TEST(BinaryManifestTest, WrongMagicAndShortFilesAreRefused) {
    test::LogCapture log;
    std::vector<u8> bytes = emptyManifest();
    // Only the last of the four magic bytes changes, so a comparison that stopped early would let
    // this image through.
    bytes[3] = '?';
    EXPECT_EQ(fromBytes(bytes), nullptr);
    EXPECT_EQ(log.countContaining("magic"), 1u);
    std::vector<u8> shortFile = emptyManifest();
    // One byte less than the header.
    shortFile.resize(79);
    EXPECT_EQ(fromBytes(shortFile), nullptr);
    EXPECT_FALSE(relocateBinaryManifest(shortFile.data(), shortFile.size()));
    // The size alone would pass here, so the null pointer needs a check of its own.
    EXPECT_FALSE(relocateBinaryManifest(nullptr, 80));
}

// Seven records give the search a real first, middle and last, so errors at either bound show up.
// The probes then aim just below, between and above the stored keys.
TEST(BinaryManifestTest, FindsFirstAndLastRecordsAndMissesBetween) {
    test::KqmBuilder b;
    std::vector<std::string> paths = {"a", "b", "c", "d", "e", "f", "g"};
    for (const std::string& p : paths) {
        b.entry(p);
        b.group("group " + p, {p});
    }
    std::vector<u8> bytes = b.bytes();
    std::unique_ptr<BinaryManifest> manifest = fromBytes(bytes);
    ASSERT_NE(manifest, nullptr);

    // The entry table is ordered by key hash, not by path, so the expected indices come from
    // sorting the hashes here: the smallest must be record 0 and the largest record 6.
    std::vector<u32> keys;
    for (const std::string& p : paths) {
        keys.push_back(fnv1aHash(p.c_str()));
    }
    std::sort(keys.begin(), keys.end());
    ASSERT_EQ(manifest->entryCount(), keys.size());
    EXPECT_EQ(manifest->findEntry(keys.front()), 0u);
    EXPECT_EQ(manifest->findEntry(keys.back()), keys.size() - 1);
    for (u32 i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(manifest->entryKey(manifest->findEntry(keys[i])), keys[i]);
    }
    // With a zero key the subtraction below would wrap to 0xFFFFFFFF, and the lookup of 0 would
    // rightly succeed. It also covers the probe above the last key: should that wrap, it becomes
    // 0, which is still no key.
    ASSERT_GT(keys.front(), 0u);
    EXPECT_EQ(manifest->findEntry(keys.front() - 1), BinaryManifest::kNone); // below the first
    EXPECT_EQ(manifest->findEntry(0), BinaryManifest::kNone);
    EXPECT_EQ(manifest->findEntry(keys[2] + 1), BinaryManifest::kNone); // between two
    EXPECT_EQ(manifest->findEntry(keys.back() + 1), BinaryManifest::kNone); // above the last
    EXPECT_EQ(manifest->findEntry(0xFFFFFFFFu), BinaryManifest::kNone);

    // Groups are found by the hash of their name, while their members are stored as entry keys, so
    // member 0 is the hash of the path "a" and not a record index.
    u32 first = fnv1aHash("group a");
    u32 g = manifest->findGroup(first);
    ASSERT_NE(g, BinaryManifest::kNone);
    EXPECT_EQ(manifest->groupKey(g), first);
    ASSERT_EQ(manifest->groupMemberCount(g), 1u);
    EXPECT_EQ(manifest->groupMember(g, 0), fnv1aHash("a"));
    EXPECT_EQ(manifest->findGroup(fnv1aHash("group z")), BinaryManifest::kNone);
}

TEST(BinaryManifestTest, ReadsEveryFieldOfUnalignedRecords) {
    // State records are 309 bytes long, so every other one starts at an odd
    // address; the sanitizer's alignment check watches every read here.
    std::vector<u8> bytes = twoMachines().bytes();
    std::unique_ptr<BinaryManifest> manifest = fromBytes(bytes);
    ASSERT_NE(manifest, nullptr);
    ASSERT_EQ(manifest->stateCount(), 5u);
    ASSERT_EQ(manifest->rootCount(), 2u);
    u32 junctions = 0;
    // Cross-checks the tables for each state: its key is the hash of its stored name, its outgoing
    // and incoming lists hold indices of transitions that really start or end at it, and its group
    // keys resolve in the group table.
    for (u32 s = 0; s < manifest->stateCount(); ++s) {
        EXPECT_EQ(manifest->stateKey(s), fnv1aHash(manifest->stateName(s)));
        EXPECT_LT(manifest->stateMachineId(s), 2u);
        for (u32 i = 0; i < manifest->stateOutgoingCount(s); ++i) {
            EXPECT_EQ(manifest->transitionSource(manifest->stateOutgoing(s, i)), s);
        }
        for (u32 i = 0; i < manifest->stateIncomingCount(s); ++i) {
            EXPECT_EQ(manifest->transitionTarget(manifest->stateIncoming(s, i)), s);
        }
        for (u32 i = 0; i < manifest->stateGroupCount(s); ++i) {
            EXPECT_NE(manifest->findGroup(manifest->stateGroup(s, i)), BinaryManifest::kNone);
        }
        junctions += manifest->stateIsJunction(s) ? 1 : 0;
        // The reach time is written into the state's record, in its last four bytes (305 to 308 of
        // 309). A write that ran too far would damage the name of the next state, which the next
        // pass checks against its key. The values 0, 1.5, 3, 4.5 and 6 are exact in a float, so
        // plain equality holds.
        manifest->setReachTime(s, 1.5f * static_cast<f32>(s));
        EXPECT_EQ(manifest->reachTime(s), 1.5f * static_cast<f32>(s));
    }
    EXPECT_EQ(junctions, 1u);
    // Found by name, so the test does not depend on the order of the state records.
    u32 hub = test::kqmStateIndex(bytes, "main:hub");
    ASSERT_EQ(manifest->stateOutgoingCount(hub), 2u);
    // Outgoing lists keep the order of the description: index 0 is hub to end (1.0) and index 1 is
    // hub to side:wait (4.0), which crosses into the other machine.
    EXPECT_EQ(manifest->transitionMinDuration(manifest->stateOutgoing(hub, 1)), 4.0f);
    EXPECT_STREQ(manifest->stateName(manifest->transitionTarget(manifest->stateOutgoing(hub, 1))), "side:wait");
    // Roots follow the order of the machines, so root 1 belongs to "side", whose machine id is 1.
    EXPECT_STREQ(manifest->stateName(manifest->root(0)), "main:start");
    EXPECT_EQ(manifest->stateMachineId(manifest->root(1)), 1u);

    // An entry's key is the hash of its path with slashes, but its stored name has colons in their
    // place. Hashing entryName() would therefore not give the key, unlike for states.
    u32 c = manifest->findEntry(fnv1aHash("story/models/c.kmd"));
    EXPECT_STREQ(manifest->entryName(c), "story:models:c.kmd");
    ASSERT_EQ(manifest->entryDependencyCount(c), 2u);
    EXPECT_EQ(manifest->entryDependency(c, 1), fnv1aHash("story/lib/b.lua"));
    // Out-of-range indices answer nothing rather than reading past a table.
    EXPECT_EQ(manifest->entryDependency(c, 2), BinaryManifest::kNone);
    // An empty string and not null: EXPECT_STREQ tells the two apart, so callers may use the name
    // without a check.
    EXPECT_STREQ(manifest->stateName(99), "");
    EXPECT_EQ(manifest->stateOutgoing(hub, 7), BinaryManifest::kNone);
    EXPECT_EQ(manifest->root(2), BinaryManifest::kNone);
}

TEST(BinaryManifestTest, EveryOffsetCountAndIndexIsChecked) {
    const std::vector<u8> good = twoMachines().bytes();
    ASSERT_NE(fromBytes(good), nullptr);
    // The writer leaves the transition count 0: the file bounds the table.
    ASSERT_EQ(le32(good, 0x28), 0u);

    // These indices are taken from the undamaged image, because some rows overwrite the very names
    // that the lookup compares.
    const u32 hub = test::kqmStateIndex(good, "main:hub");
    // The incoming count set on this state is 1 << 30; at four bytes an index that is 2^32 bytes,
    // which a 32-bit size would turn into 0 and accept.
    const u32 wait = test::kqmStateIndex(good, "side:wait");
    // This entry has two dependencies of four bytes each, so a list moved to end - 4 has room for
    // just one of them.
    const u32 entry = test::kqmEntryIndex(good, "story:models:c.kmd");
    // Several rows miss by the least amount: at end - 7 the eight bytes of hub's two outgoing
    // indices run one byte over, and at end - 303 not even one 304-byte entry fits.
    const u64 end = good.size();
    // Each row damages one field and names a fragment of the message expected for it, so an image
    // refused for some other reason still fails the test. The wrapping row shows why offset plus
    // size must not simply be added: 2^64 - 101 plus three entries of 304 bytes wraps to 811. The
    // reach time rows place a table or list over the bytes that setReachTime writes, where a later
    // write would change data that had already been checked.
    const struct {
        const char* what;
        std::function<void(std::vector<u8>&)> damage;
        const char* logged;
    } cases[] = {
        {"entry table past the end", [&](auto& b) { setLe64(b, 0x08, end - 303); }, "entry table"},
        {"entry count past the end", [&](auto& b) { setLe32(b, 0x10, 1000); }, "entry table"},
        {"entry table offset that wraps", [&](auto& b) { setLe64(b, 0x08, ~0ull - 100); }, "entry table"},
        {"dependency list past the end",
         [&](auto& b) { setLe64(b, test::kqmEntry(b, entry) + 280, end - 4); }, "dependency list"},
        {"dependency count past the end",
         [&](auto& b) { setLe32(b, test::kqmEntry(b, entry) + 288, 0x40000000u); }, "dependency list"},
        {"entry name without its end",
         [&](auto& b) { std::memset(&b[test::kqmEntry(b, entry)], 'x', 256); }, "name of entry"},
        {"group table past the end", [&](auto& b) { setLe32(b, 0x1C, 0xFFFFFFFFu); }, "group table"},
        {"member list past the end",
         [&](auto& b) { setLe64(b, test::kqmGroup(b, 0) + 260, ~0ull); }, "member list"},
        {"state table past the end", [&](auto& b) { setLe64(b, 0x2C, end); }, "state table"},
        {"state name without its end",
         [&](auto& b) { std::memset(&b[test::kqmState(b, hub)], 'x', 256); }, "name of state"},
        {"incoming list past the end",
         [&](auto& b) { setLe32(b, test::kqmState(b, wait) + 276, 1u << 30); }, "incoming list"},
        {"outgoing list past the end",
         [&](auto& b) { setLe64(b, test::kqmState(b, hub) + 280, end - 7); }, "outgoing list"},
        {"group list past the end",
         [&](auto& b) { setLe64(b, test::kqmState(b, hub) + 292, end + 1); }, "group list"},
        {"a listed transition past the file",
         [&](auto& b) {
             // Computes the first transition index whose 12-byte record does not fit wholly in the
             // file. With 100 bytes after the table's start it is 100 / 12 = 8, and record 8 would
             // span bytes 96 to 108.
             u64 list = le64(b, test::kqmState(b, hub) + 280);
             setLe32(b, list, static_cast<u32>((end - le64(b, 0x20)) / 12));
         },
         "outside the transition table"},
        {"a transition table that starts past the file",
         [&](auto& b) { setLe64(b, 0x20, end + 12); }, "outside the transition table"},
        {"a transition whose target is no state",
         [&](auto& b) { setLe32(b, test::kqmTransition(b, 0) + 4, 5); }, "joins states"},
        {"a transition whose source is no state",
         [&](auto& b) { setLe32(b, test::kqmTransition(b, 2), 0xFFFFFFFFu); }, "joins states"},
        {"root list past the end", [&](auto& b) { setLe64(b, 0x38, end - 4); }, "root list"},
        {"a root that is no state", [&](auto& b) { setLe32(b, test::kqmRoots(b) + 4, 5); }, "root 1"},
        {"two roots of one machine",
         [&](auto& b) { setLe32(b, test::kqmState(b, le32(b, test::kqmRoots(b) + 4)) + 264, 0); }, "share"},
        {"a root list on a state's reach time",
         [&](auto& b) { setLe64(b, 0x38, test::kqmState(b, hub) + 305); }, "reach times"},
        {"a dependency list across a state's reach time",
         [&](auto& b) { setLe64(b, test::kqmEntry(b, entry) + 280, test::kqmState(b, 0) + 303); }, "reach times"},
        {"a transition on a state's reach time",
         [&](auto& b) {
             // Transition 0 moved so that its duration lies on state 1's reach time.
             setLe64(b, 0x20, test::kqmState(b, 1) + 305 - 8);
         },
         "reach times"},
        {"a state of no machine",
         [&](auto& b) { setLe32(b, test::kqmState(b, hub) + 264, 7); }, "which no root has"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each row, so that damage does not add up.
        std::vector<u8> bytes = good;
        c.damage(bytes);
        test::LogCapture log;
        EXPECT_FALSE(relocateBinaryManifest(bytes.data(), bytes.size()));
        EXPECT_EQ(fromBytes(bytes), nullptr);
        // At least one and not exactly one, because two refusals ran under the same capture. On
        // failure the first logged line shows what was reported instead.
        EXPECT_GE(log.countContaining(c.logged), 1u) << (log.count() ? log.lines()[0].text : "nothing logged");
    }

    // Fields that are not read are not checked: the sixth table, the
    // transition count, an entry's second list, a group's name.
    std::vector<u8> bytes = good;
    setLe64(bytes, 0x44, ~0ull);
    setLe32(bytes, 0x4C, 0xFFFFFFFFu);
    setLe32(bytes, 0x28, 0xFFFFFFFFu);
    setLe64(bytes, test::kqmEntry(bytes, entry) + 292, ~0ull);
    setLe32(bytes, test::kqmEntry(bytes, entry) + 300, 0xFFFFFFFFu);
    // The fill covers the name only and stops short of the member list offset at 260, which is
    // checked.
    std::memset(&bytes[test::kqmGroup(bytes, 0)], 'x', 256);
    // An empty list may point anywhere: nothing is read from it.
    setLe64(bytes, test::kqmState(bytes, test::kqmStateIndex(bytes, "main:end")) + 280, ~0ull);
    EXPECT_TRUE(relocateBinaryManifest(bytes.data(), bytes.size()));
}

class BinaryManifestFileTest : public test::DefaultFileSystemsTest {};

TEST_F(BinaryManifestFileTest, LoadsThroughTheDefaultFileSystem) {
    std::vector<u8> bytes = twoMachines().bytes();
    // Built from iterators, so the zero bytes in the image do not cut the string short.
    ASSERT_TRUE(writeFile("story.kqm", std::string(bytes.begin(), bytes.end())));
    // The caller owns the returned manifest.
    std::unique_ptr<BinaryManifest> manifest(loadBinaryManifest("story.kqm"));
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(manifest->size(), bytes.size());
    EXPECT_EQ(manifest->stateCount(), 5u);

    // Started after the good load, so the count at the end covers the refusals only.
    test::LogCapture log;
    ASSERT_TRUE(writeFile("short.kqm", std::string(79, 'K')));
    EXPECT_EQ(loadBinaryManifest("short.kqm"), nullptr);
    EXPECT_EQ(loadBinaryManifest("missing.kqm"), nullptr);
    EXPECT_EQ(loadBinaryManifest(nullptr), nullptr);
    std::vector<u8> broken = bytes;
    broken[0] = 'X';
    ASSERT_TRUE(writeFile("broken.kqm", std::string(broken.begin(), broken.end())));
    EXPECT_EQ(loadBinaryManifest("broken.kqm"), nullptr);
    // Four refused loads, for the short, missing, null and broken cases, must leave four lines in
    // total.
    EXPECT_EQ(log.count(), 4u);
}

} // namespace
} // namespace kelvo
