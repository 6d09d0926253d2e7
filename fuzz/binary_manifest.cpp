// Checks the input as a binary story manifest, loads the prefetch planner
// from it and plans; then moves every machine through every state and asks
// whether each state (and a few keys that name none) can be prefetched.

#include "engine/core/hash.h"
#include "player/story/binary_manifest.h"
#include "player/story/prefetch_planner.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace kelvo;

namespace {

// Passes the line of the call itself, so the message points at the check that failed and not at
// this helper.
#define check(ok) checkAt(ok, __LINE__)
void checkAt(bool ok, int line) {
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}

// Every other entry is ready.
class HalfReady : public EntryReadiness {
public:
    // The low bit of the hash decides, so an entry gets the same answer on every query and a run
    // can be repeated exactly.
    bool isEntryReady(u32 nameHash) override { return (nameHash & 1) == 0; }
};

// Time moves only when it is read: from 0, the first reading is 0.25 and the second 0.5. The user
// pointer must be the f32 given to setClock.
f32 tick(void* user) {
    f32* now = static_cast<f32*>(user);
    *now += 0.25f;
    return *now;
}

// Limits only the states used as current; the reach check below still walks all of them for each
// key.
constexpr u32 kMostStates = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool accepted = relocateBinaryManifest(data, size);
    PrefetchPlanner planner;
    HalfReady ready;
    f32 now = 0.0f;
    planner.setClock(tick, &now);
    planner.setEntryReadiness(&ready);
    check(planner.load(data, size, 0, 0.0f) == accepted);
    if (!accepted) {
        // With nothing loaded, plan() must still succeed and leave an empty list.
        check(!planner.isLoaded() && planner.plan() && planner.plannedEntries().count() == 0);
        return 0;
    }
    const BinaryManifest& manifest = *planner.manifest();
    check(planner.plan());
    u32 entries = manifest.entryCount();
    for (u32 e : planner.plannedEntries()) {
        // Planned entries must be valid indices and a subset of the kept ones.
        check(e < entries && planner.isKept(e));
    }
    check(planner.plannedEntries().count() <= entries && planner.keepEntries().count() <= entries);

    planner.configure(1, 15.0f);
    u32 states = manifest.stateCount() < kMostStates ? manifest.stateCount() : kMostStates;
    std::vector<std::string> keys;
    for (u32 s = 0; s < states; ++s) {
        keys.push_back(manifest.stateName(s));
    }
    keys.push_back("");
    keys.push_back("no:such state");
    keys.push_back(std::string(300, 'k'));
    for (const std::string& key : keys) {
        planner.setCurrent(key.c_str());
        (void)planner.canPrefetch(key.c_str());
        check(planner.plan());
        for (u32 s = 0; s < manifest.stateCount(); ++s) {
            f32 reach = planner.reachTime(s);
            // A NaN fails here too, since any comparison with it is false.
            check(reach >= 0.0f);
        }
    }
    planner.clear();
    check(!planner.isLoaded() && planner.canPrefetch("anything"));
    return 0;
}
