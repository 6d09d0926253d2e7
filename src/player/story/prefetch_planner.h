#pragma once
// Decides which entries of a story package to fetch ahead of the story. From
// the states the story's machines are in now, a search over the transitions'
// minimum durations (all machines at once; a junction waits for a broadcast
// of another machine unless its segment was released) gives every state the
// earliest time it can be reached. The entries of the states reached within
// the horizon, or within `depth` steps of a current state, are planned for
// fetching in the order found; the entries of every state the search reaches
// are kept resident.
//
// Threads: the planner takes no lock. Its callers serialise every call (the
// story manager through its planner lock), also between the range
// downloader's thread, which plans, and the render thread, which moves
// current states and asks whether a state's entries are present.

#include "engine/core/array.h"
#include "engine/core/hashmap.h"
#include "engine/core/types.h"

#include <vector>

namespace kelvo {

class BinaryManifest;

// Whether the package holds an entry whole, by the FNV-1a of its path.
class EntryReadiness {
public:
    virtual ~EntryReadiness() = default;
    virtual bool isEntryReady(u32 nameHash) = 0;
};

class PrefetchPlanner {
public:
    static constexpr u32 kNone = 0xFFFFFFFFu;
    static constexpr f32 kUnreached = 3.4028235e38f;

    // Seconds on a monotonic clock.
    using Clock = f32 (*)(void* user);

    PrefetchPlanner();
    ~PrefetchPlanner();

    // Clears, loads the binary manifest from the named package entry (through
    // the default file system) and builds the machines: each starts in its
    // root. False (an error line) when the manifest is refused.
    bool load(const char* entryName, u32 depth, f32 horizon);
    // The same from bytes in memory (copied).
    bool load(const u8* data, u64 size, u32 depth, f32 horizon);
    // The same from a checked manifest, which the planner takes; null fails.
    bool load(BinaryManifest* manifest, u32 depth, f32 horizon);

    void configure(u32 depth, f32 horizon);
    // The state whose key is the FNV-1a of keyText becomes its machine's
    // current state, as of now. An unknown key is logged and ignored.
    void setCurrent(const char* keyText);
    // Fills the planned entries and the kept entries from the current states;
    // true (also with no machines: both lists stay empty).
    bool plan();
    // Whether every entry that the state of keyText needs (its groups'
    // members and their dependencies, recursively) is ready in the package.
    // True when nothing is loaded; false for an unknown key or a member or
    // dependency that names no entry.
    bool canPrefetch(const char* keyText);

    // Entry indices of the manifest: to fetch, in the order found; to keep.
    const Array<u32>& plannedEntries() const { return m_planned; }
    const Array<u32>& keepEntries() const { return m_keep; }
    bool isKept(u32 entry) const;
    // The name of an entry (':' where the package path has '/').
    const char* entryName(u32 entry) const;

    // Frees the manifest, the machines and every map; not loaded.
    void clear();

    bool isLoaded() const { return m_loaded != 0; }
    const BinaryManifest* manifest() const { return m_manifest; }
    u32 machineCount() const { return m_machineCount; }
    u32 depth() const { return m_depth; }
    f32 horizon() const { return m_horizon; }
    // The state of a key text, or kNone.
    u32 findState(const char* keyText) const;
    // The state's reach time after the last plan (kUnreached when not reached).
    f32 reachTime(u32 state) const;
    // The current state of the machine that the state belongs to, or kNone.
    u32 currentStateOf(u32 state) const;
    bool isReleased(const char* segment) const;

    // A clock of the caller's (null: the engine's monotonic clock).
    void setClock(Clock clock, void* user);
    // Readiness of the caller's (null: the registered package file system).
    void setEntryReadiness(EntryReadiness* readiness) { m_readiness = readiness; }

    PrefetchPlanner(const PrefetchPlanner&) = delete;
    PrefetchPlanner& operator=(const PrefetchPlanner&) = delete;

private:
    struct MachineContext {
        u32 machineId = 0;
        u32 root = 0;
        // Every state of the machine: the template of each run's heap (1-based).
        std::vector<u32> stateHeap;
        // The run's min-heap of states by reach time (1-based).
        std::vector<u32> heap;
        u32 current = 0;
        f32 time = 0.0f; // when current became current
        u32 stepStamp = 0; // marks the states of this machine's step map
    };

    enum StateFlags : u8 {
        kJunction = 1,
        kBroadcast = 2,
    };

    f32 now() const;
    u32 nextStamp(std::vector<u32>* marks, u32* counter);
    void collectMachineStates(MachineContext& context);
    void makeCurrent(MachineContext& context, u32 state);
    bool isReadyEntry(u32 entry);
    void collectEntry(u32 entry, bool fetch);
    f32 junctionTime(u32 junction, f32 now) const;
    bool segmentReleased(u32 state) const;

    // The state heap of one machine, ordered by reach time.
    bool lessReach(u32 a, u32 b) const;
    void heapSet(MachineContext& c, u32 pos, u32 state);
    void heapSiftUp(MachineContext& c, u32 pos);
    void heapSiftDown(MachineContext& c, u32 pos);
    u32 heapPop(MachineContext& c);
    void heapPush(MachineContext& c, u32 state);
    void heapRemove(MachineContext& c, u32 state);

    // The machine heap, ordered by machineOrder.
    int machineOrder(u32 a, u32 b) const;
    void machineSiftDown(u32 pos);
    void machineSiftUp(u32 pos);
    void heapifyMachines();

    u8 m_loaded = 0;
    BinaryManifest* m_manifest = nullptr;
    u32 m_machineCount = 0;
    std::vector<MachineContext> m_contexts;
    std::vector<u32> m_machineHeap; // context indices, 1-based
    HashMap<u32> m_machineIndex;    // machine ID -> context
    HashMap<u32> m_stateMap;        // state key -> state
    Array<u32> m_planned;
    Array<u32> m_keep;
    f32 m_horizon = kUnreached;
    u32 m_depth = 1;
    HashMap<u8> m_released; // FNV-1a of segment names

    // Per state.
    std::vector<u32> m_stateContext;
    std::vector<u32> m_heapPos; // position in its machine's heap, 0 when out
    std::vector<u32> m_segment;
    std::vector<u8> m_flags;
    std::vector<u32> m_steps;
    std::vector<u32> m_stepMark;
    std::vector<u32> m_walkMark;
    // Keys resolved once at load (kNone where a key names nothing), as
    // ranges of one flat array per kind: [first[i], first[i + 1]).
    std::vector<u32> m_stateGroupFirst;
    std::vector<u32> m_stateGroups; // group indices
    std::vector<u32> m_memberFirst;
    std::vector<u32> m_members; // entry indices
    std::vector<u32> m_dependencyFirst;
    std::vector<u32> m_dependencies; // entry indices
    // Per entry.
    std::vector<u32> m_packageHash; // FNV-1a of the name with '/' for ':'
    std::vector<u32> m_keepMark;
    std::vector<u32> m_readyMark;

    u32 m_stepCounter = 0;
    u32 m_walkCounter = 0;
    u32 m_keepCounter = 0;
    u32 m_readyCounter = 0;
    u32 m_keepStamp = 0;
    std::vector<u32> m_stack;

    Clock m_clock = nullptr;
    void* m_clockUser = nullptr;
    EntryReadiness* m_readiness = nullptr;
};

} // namespace kelvo
