/*
 * Searches a story's state graph for the soonest time its states can come up, and turns that into
 * a list of package entries to fetch and a list to keep. The load() overloads lead to the one
 * taking a manifest, which resolves keys to indices and starts the machines at their roots.
 * setCurrent() moves one machine through makeCurrent(), which rebuilds its step map and releases
 * broadcast segments. plan() then runs a shortest-time search over a heap of machines, each with
 * its own heap of states, collecting entries as states are popped. The walks share m_stack and
 * stamped mark arrays, so they must not be nested.
 */
#include "player/story/prefetch_planner.h"

#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/core/timer.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/package_filesystem.h"
#include "player/story/binary_manifest.h"

#include <algorithm>
#include <cstring>

namespace kelvo {

namespace {

f32 engineClock(void*) { return clockSeconds(); }

// FNV-1a of the text between the first '(' and the next ')'; of "" without.
u32 segmentHash(const char* name) {
    // In "m:a(xy)b" the hash covers xy, while "m:a(xy" has no closing bracket and skips the loop.
    // Names without a closed pair all get the same hash, so releasing one such segment releases
    // them all.
    const char* open = std::strchr(name, '(');
    const char* close = open != nullptr ? std::strchr(open + 1, ')') : nullptr;
    u32 hash = kFnv1aBasis;
    if (close != nullptr) {
        for (const char* p = open + 1; p < close; ++p) {
            // The cast to u8 keeps a byte of 0x80 or more from being sign-extended, which would
            // flip the upper bits of the hash where char is signed.
            hash = (hash ^ static_cast<u8>(*p)) * kFnv1aPrime;
        }
    }
    return hash;
}

// FNV-1a of an entry name read as a package path (every ':' a '/').
u32 packagePathHash(const char* name) {
    // Readiness is asked for by path hash, so "a:b" has to hash exactly as "a/b" would. Swapping
    // the character inside the loop avoids building a second string.
    u32 hash = kFnv1aBasis;
    for (const char* p = name; *p != 0; ++p) {
        char c = *p == ':' ? '/' : *p;
        hash = (hash ^ static_cast<u8>(c)) * kFnv1aPrime;
    }
    return hash;
}

// A duration less the time already spent, never below 0 (NaN reads as 0).
f32 remaining(f32 duration, f32 spent) {
    // 5 seconds with 2 spent leave 3; with 7 spent the result is 0, not -2. A negative rest would
    // give a target an earlier time than its source, and the search relies on times never falling
    // along a path.
    f32 d = duration - spent;
    return d > 0.0f ? d : 0.0f;
}

} // namespace

PrefetchPlanner::PrefetchPlanner() = default;

PrefetchPlanner::~PrefetchPlanner() { clear(); }

// Set the clock before load(): machines keep the start time of their current state, and the time
// spent is only meaningful when both readings come from one clock. clear() leaves the clock in
// place, so it carries over to later loads.
void PrefetchPlanner::setClock(Clock clock, void* user) {
    m_clock = clock;
    m_clockUser = user;
}

f32 PrefetchPlanner::now() const { return m_clock != nullptr ? m_clock(m_clockUser) : engineClock(nullptr); }

// Raising the counter unmarks a whole array at once, since a mark counts only when it equals the
// newest stamp. 0 is reserved for "not marked": when the counter wraps from 0xFFFFFFFF to 0, the
// old marks are wiped and numbering restarts at 1, so no stale mark can match.
u32 PrefetchPlanner::nextStamp(std::vector<u32>* marks, u32* counter) {
    if (++*counter == 0) {
        std::fill(marks->begin(), marks->end(), 0);
        *counter = 1;
    }
    return *counter;
}

bool PrefetchPlanner::load(const char* entryName, u32 depth, f32 horizon) {
    // Clearing before the read means that a refused manifest leaves the planner empty, not holding
    // the previous story.
    clear();
    BinaryManifest* manifest = loadBinaryManifest(entryName);
    if (manifest == nullptr) {
        logError("Prefetch planner: no manifest from \"%s\"\n", entryName != nullptr ? entryName : "");
        return false;
    }
    return load(manifest, depth, horizon);
}

bool PrefetchPlanner::load(const u8* data, u64 size, u32 depth, f32 horizon) {
    clear();
    BinaryManifest* manifest = BinaryManifest::fromBytes(data, size);
    if (manifest == nullptr) {
        return false;
    }
    return load(manifest, depth, horizon);
}

bool PrefetchPlanner::load(BinaryManifest* manifest, u32 depth, f32 horizon) {
    // The planner owns the manifest from here on and clear() deletes it. The pointer passed in
    // must therefore not be the one already held, which this call would free before it is used.
    clear();
    if (manifest == nullptr) {
        return false;
    }
    m_manifest = manifest;
    m_depth = depth;
    m_horizon = horizon;
    m_machineCount = manifest->rootCount();

    u32 states = manifest->stateCount();
    // 0 is the neutral value in these arrays: no mark matches it, because stamps start at 1, and a
    // heap position of 0 means that the state is in no heap, because the heaps start at 1.
    m_stateContext.assign(states, 0);
    m_heapPos.assign(states, 0);
    m_segment.assign(states, 0);
    m_flags.assign(states, 0);
    m_steps.assign(states, 0);
    m_stepMark.assign(states, 0);
    m_walkMark.assign(states, 0);
    for (u32 s = 0; s < states; ++s) {
        // Nothing in the file's reach times counts: a run starts from unreached.
        manifest->setReachTime(s, kUnreached);
        m_stateMap.insert(manifest->stateKey(s), s);
        const char* name = manifest->stateName(s);
        m_segment[s] = segmentHash(name);
        // The search for "broadcast" covers the whole "machine:state" name, so a machine with that
        // word in its own name has all its states flagged. A state can carry both flags.
        m_flags[s] = static_cast<u8>((manifest->stateIsJunction(s) ? kJunction : 0) |
                                     (std::strstr(name, "broadcast") != nullptr ? kBroadcast : 0));
    }
    u32 entries = manifest->entryCount();
    m_packageHash.assign(entries, 0);
    m_keepMark.assign(entries, 0);
    m_readyMark.assign(entries, 0);
    for (u32 e = 0; e < entries; ++e) {
        m_packageHash[e] = packagePathHash(manifest->entryName(e));
    }
    // Every search is done here once: the lists name keys, the walks want indices.
    m_dependencyFirst.assign(1, 0);
    // Each pass closes one range. Dependency counts of 2, 0 and 1 give the bounds 0, 2, 2, 3, so
    // entry 1 has the empty range [2, 2). A key that names nothing is stored as kNone and not
    // dropped, because plan() passes over it while canPrefetch() has to answer false.
    for (u32 e = 0; e < entries; ++e) {
        for (u32 i = 0; i < manifest->entryDependencyCount(e); ++i) {
            m_dependencies.push_back(manifest->findEntry(manifest->entryDependency(e, i)));
        }
        m_dependencyFirst.push_back(static_cast<u32>(m_dependencies.size()));
    }
    m_memberFirst.assign(1, 0);
    for (u32 g = 0; g < manifest->groupCount(); ++g) {
        for (u32 i = 0; i < manifest->groupMemberCount(g); ++i) {
            m_members.push_back(manifest->findEntry(manifest->groupMember(g, i)));
        }
        m_memberFirst.push_back(static_cast<u32>(m_members.size()));
    }
    m_stateGroupFirst.assign(1, 0);
    for (u32 s = 0; s < states; ++s) {
        for (u32 i = 0; i < manifest->stateGroupCount(s); ++i) {
            m_stateGroups.push_back(manifest->findGroup(manifest->stateGroup(s, i)));
        }
        m_stateGroupFirst.push_back(static_cast<u32>(m_stateGroups.size()));
    }

    // Sized once before any context is used: the loops below hold references into this vector, and
    // growing it would invalidate them.
    m_contexts.resize(m_machineCount);
    for (u32 r = 0; r < m_machineCount; ++r) {
        m_contexts[r].root = manifest->root(r);
        m_contexts[r].machineId = manifest->stateMachineId(m_contexts[r].root);
        m_machineIndex.insert(m_contexts[r].machineId, r);
    }
    // Every state's machine has a root: the manifest was checked.
    for (u32 s = 0; s < states; ++s) {
        m_machineIndex.find(manifest->stateMachineId(s), &m_stateContext[s]);
    }

    m_machineHeap.assign(1, 0);
    // makeCurrent() needs the flags, segments and state contexts filled in above. A machine enters
    // the heap only after its states are collected, because machineOrder() looks at the top of its
    // heap.
    for (u32 r = 0; r < m_machineCount; ++r) {
        MachineContext& context = m_contexts[r];
        collectMachineStates(context);
        makeCurrent(context, context.root);
        m_machineHeap.push_back(r);
        machineSiftUp(static_cast<u32>(m_machineHeap.size() - 1));
    }
    // Set last, so that isLoaded() is true only once every table and heap is in place.
    m_loaded = 1;
    return true;
}

// The two settings take effect at different times. plan() reads the horizon on its next run, while
// the depth is used only by makeCurrent(), so a machine's step map keeps the old depth until its
// current state is set again.
void PrefetchPlanner::configure(u32 depth, f32 horizon) {
    m_depth = depth;
    m_horizon = horizon;
}

// Depth, horizon, clock and readiness survive. The stamp counters may return to 0 only because the
// mark arrays are emptied with them; otherwise old marks could equal new stamps.
void PrefetchPlanner::clear() {
    m_loaded = 0;
    delete m_manifest;
    m_manifest = nullptr;
    m_machineCount = 0;
    m_contexts.clear();
    m_machineHeap.clear();
    m_machineIndex.release();
    m_stateMap.release();
    m_planned.release();
    m_keep.release();
    m_released.release();
    m_stateContext.clear();
    m_heapPos.clear();
    m_segment.clear();
    m_flags.clear();
    m_steps.clear();
    m_stepMark.clear();
    m_walkMark.clear();
    m_stateGroupFirst.clear();
    m_stateGroups.clear();
    m_memberFirst.clear();
    m_members.clear();
    m_dependencyFirst.clear();
    m_dependencies.clear();
    m_packageHash.clear();
    m_keepMark.clear();
    m_readyMark.clear();
    m_stack.clear();
    m_stepCounter = 0;
    m_walkCounter = 0;
    m_keepCounter = 0;
    m_readyCounter = 0;
    m_keepStamp = 0;
}

u32 PrefetchPlanner::findState(const char* keyText) const {
    u32 state = kNone;
    if (keyText == nullptr || !m_stateMap.find(fnv1aHash(keyText), &state)) {
        return kNone;
    }
    return state;
}

f32 PrefetchPlanner::reachTime(u32 state) const {
    return m_manifest != nullptr ? m_manifest->reachTime(state) : kUnreached;
}

u32 PrefetchPlanner::currentStateOf(u32 state) const {
    // The range check also covers kNone, so the result of findState() can be passed straight in.
    if (m_manifest == nullptr || state >= m_stateContext.size()) {
        return kNone;
    }
    return m_contexts[m_stateContext[state]].current;
}

bool PrefetchPlanner::isReleased(const char* segment) const {
    // Expects the text between the brackets, without the brackets, since that is what
    // segmentHash() hashed for the states.
    return m_released.find(fnv1aHash(segment), nullptr);
}

bool PrefetchPlanner::isKept(u32 entry) const {
    // Until the first plan both the stamp and the marks are 0, so without the test for 0 every
    // entry would count as kept.
    return entry < m_keepMark.size() && m_keepStamp != 0 && m_keepMark[entry] == m_keepStamp;
}

const char* PrefetchPlanner::entryName(u32 entry) const {
    return m_manifest != nullptr ? m_manifest->entryName(entry) : "";
}

// Walks from the root along transitions that stay in the machine, so a state reachable only
// through another machine gets no place in the template. Marks are set on popping: a state may
// wait on the stack twice, and its second pop is skipped.
void PrefetchPlanner::collectMachineStates(MachineContext& context) {
    const BinaryManifest& mf = *m_manifest;
    u32 mark = nextStamp(&m_walkMark, &m_walkCounter);
    context.stateHeap.assign(1, 0);
    m_stack.clear();
    m_stack.push_back(context.root);
    while (!m_stack.empty()) {
        u32 s = m_stack.back();
        m_stack.pop_back();
        if (m_walkMark[s] == mark) {
            continue;
        }
        m_walkMark[s] = mark;
        context.stateHeap.push_back(s);
        // Sift up by reach time, with the template's own positions.
        for (size_t pos = context.stateHeap.size() - 1; pos > 1 && lessReach(context.stateHeap[pos], context.stateHeap[pos / 2]);
             pos /= 2) {
            std::swap(context.stateHeap[pos], context.stateHeap[pos / 2]);
        }
        u32 outgoing = mf.stateOutgoingCount(s);
        for (u32 i = 0; i < outgoing; ++i) {
            u32 t = mf.transitionTarget(mf.stateOutgoing(s, i));
            if (mf.stateMachineId(t) == context.machineId) {
                m_stack.push_back(t);
            }
        }
    }
    context.time = now();
}

void PrefetchPlanner::makeCurrent(MachineContext& context, u32 state) {
    const BinaryManifest& mf = *m_manifest;
    context.current = state;
    // The moment is kept because plan() takes the time already spent in the current state off its
    // outgoing transitions.
    context.time = now();

    // Steps from the current state, up to the depth; junctions and broadcast
    // states take no step.
    u32 steps = nextStamp(&m_stepMark, &m_stepCounter);
    // Each machine has its own stamp in the shared m_stepMark array, so a new step map for one
    // machine leaves those of the others valid.
    context.stepStamp = steps;
    m_steps[state] = 0;
    m_stepMark[state] = steps;
    u32 visited = nextStamp(&m_walkMark, &m_walkCounter);
    m_stack.clear();
    m_stack.push_back(state);
    while (!m_stack.empty()) {
        u32 s = m_stack.back();
        m_stack.pop_back();
        m_walkMark[s] = visited;
        // A state at the depth limit is in the map but is not walked further. With a depth of 1, a
        // path from the current state through a junction gives the junction 0 steps and the state
        // behind it 1, so both are in the map and the walk stops there. A depth of 0 leaves only
        // the current state.
        if (m_steps[s] >= m_depth) {
            continue;
        }
        u32 outgoing = mf.stateOutgoingCount(s);
        for (u32 i = 0; i < outgoing; ++i) {
            u32 t = mf.transitionTarget(mf.stateOutgoing(s, i));
            if (mf.stateMachineId(t) != context.machineId) {
                continue;
            }
            if (m_walkMark[t] != visited) {
                m_stack.push_back(t);
            }
            // A free step costs 0 but is still recorded, so the junction or broadcast state itself
            // belongs to the map.
            u32 n = m_steps[s] + ((m_flags[t] & (kJunction | kBroadcast)) != 0 ? 0 : 1);
            if (m_stepMark[t] != steps || n < m_steps[t]) {
                m_steps[t] = n;
                m_stepMark[t] = steps;
            }
        }
    }

    // Segments released behind the current state: a broadcast state that a
    // non-junction ancestor could have taken instead of the path here.
    visited = nextStamp(&m_walkMark, &m_walkCounter);
    // This walk runs backwards over incoming transitions. The first walk has emptied the stack,
    // and the fresh stamp lets it visit the same states again.
    m_stack.push_back(state);
    while (!m_stack.empty()) {
        u32 s = m_stack.back();
        m_stack.pop_back();
        m_walkMark[s] = visited;
        u32 incoming = mf.stateIncomingCount(s);
        for (u32 i = 0; i < incoming; ++i) {
            u32 p = mf.transitionSource(mf.stateIncoming(s, i));
            if (mf.stateMachineId(p) != context.machineId) {
                continue;
            }
            if (m_walkMark[p] != visited) {
                m_stack.push_back(p);
            }
            u32 outgoing = mf.stateOutgoingCount(p);
            // An ancestor with a single way out offered no alternative, so there is nothing to
            // release behind it.
            if ((m_flags[p] & kJunction) != 0 || outgoing <= 1) {
                continue;
            }
            for (u32 j = 0; j < outgoing; ++j) {
                u32 t = mf.transitionTarget(mf.stateOutgoing(p, j));
                // If p leads to s and to broadcast states b1 and b2, the segments of b1 and b2 are
                // released. The target may be in any machine. Released segments add up over all
                // moves and are dropped only by clear().
                if (mf.stateKey(t) != mf.stateKey(s) && (m_flags[t] & kBroadcast) != 0) {
                    m_released.insert(m_segment[t], 1);
                }
            }
        }
    }
}

// Only the machine that owns the state moves. Naming the state that is already current restarts
// its time. The lists do not change until plan() runs again.
void PrefetchPlanner::setCurrent(const char* keyText) {
    if (!isLoaded()) {
        return;
    }
    u32 state = findState(keyText);
    if (state == kNone) {
        logWarning("Prefetch planner: no state has the key of \"%s\"; the current states stay\n",
                   keyText != nullptr ? keyText : "");
        return;
    }
    makeCurrent(m_contexts[m_stateContext[state]], state);
}

bool PrefetchPlanner::segmentReleased(u32 state) const { return m_released.find(m_segment[state], nullptr); }

// Strict, so states with equal times are not swapped by the sifts.
bool PrefetchPlanner::lessReach(u32 a, u32 b) const { return m_manifest->reachTime(a) < m_manifest->reachTime(b); }

// The slot and m_heapPos have to change together, since heapRemove() finds a state by its
// position. One position array serves all machines because a state is in the heap of its own
// machine only.
void PrefetchPlanner::heapSet(MachineContext& c, u32 pos, u32 state) {
    c.heap[pos] = state;
    m_heapPos[state] = pos;
}

// The state is held aside while later ancestors move down, and is written once at the end. A state
// rising from slot 5 is compared with slots 2 and 1.
void PrefetchPlanner::heapSiftUp(MachineContext& c, u32 pos) {
    u32 state = c.heap[pos];
    while (pos > 1 && lessReach(state, c.heap[pos / 2])) {
        heapSet(c, pos, c.heap[pos / 2]);
        pos /= 2;
    }
    heapSet(c, pos, state);
}

void PrefetchPlanner::heapSiftDown(MachineContext& c, u32 pos) {
    // Slot 0 is unused, so the last valid position is one less than the vector's size.
    u32 size = static_cast<u32>(c.heap.size() - 1);
    u32 state = c.heap[pos];
    for (;;) {
        u32 child = pos * 2;
        if (child > size) {
            break;
        }
        if (child + 1 <= size && lessReach(c.heap[child + 1], c.heap[child])) {
            ++child;
        }
        if (!lessReach(c.heap[child], state)) {
            break;
        }
        heapSet(c, pos, c.heap[child]);
        pos = child;
    }
    heapSet(c, pos, state);
}

// The heap must hold at least one state. The last state fills the gap at the root and sinks to its
// place; when the top was also the last, nothing is left to move.
u32 PrefetchPlanner::heapPop(MachineContext& c) {
    u32 top = c.heap[1];
    u32 last = c.heap.back();
    c.heap.pop_back();
    m_heapPos[top] = 0;
    if (c.heap.size() > 1) {
        heapSet(c, 1, last);
        heapSiftDown(c, 1);
    }
    return top;
}

void PrefetchPlanner::heapPush(MachineContext& c, u32 state) {
    c.heap.push_back(state);
    m_heapPos[state] = static_cast<u32>(c.heap.size() - 1);
    heapSiftUp(c, m_heapPos[state]);
}

void PrefetchPlanner::heapRemove(MachineContext& c, u32 state) {
    // Moved to the root, then popped.
    u32 pos = m_heapPos[state];
    // No times are compared on the way up, so this also works after the state's reach time has
    // changed. From slot 5, the state in slot 2 moves to 5 and the one in slot 1 to 2; each
    // ancestor stays ahead of all below it, so order holds.
    while (pos > 1) {
        heapSet(c, pos, c.heap[pos / 2]);
        pos /= 2;
    }
    heapSet(c, 1, state);
    heapPop(c);
}

// Negative puts a first. Machines with a state to pop come first, by the reach time of their top,
// then empty ones, then blocked ones.
int PrefetchPlanner::machineOrder(u32 a, u32 b) const {
    const MachineContext& ca = m_contexts[a];
    const MachineContext& cb = m_contexts[b];
    // Blocked means that the next state is a junction with no time yet and an unreleased segment.
    // Other machines go first, since popping one of their states may give the junction its time.
    auto blocked = [this](const MachineContext& c) {
        if (c.heap.size() <= 1) {
            return false;
        }
        u32 top = c.heap[1];
        return (m_flags[top] & kJunction) != 0 && m_manifest->reachTime(top) == kUnreached && !segmentReleased(top);
    };
    bool blockedA = blocked(ca);
    bool blockedB = blocked(cb);
    if (blockedA && blockedB) {
        return 0;
    }
    if (blockedB) {
        return -1;
    }
    if (blockedA) {
        return 1;
    }
    bool emptyA = ca.heap.size() <= 1;
    bool emptyB = cb.heap.size() <= 1;
    if (emptyA) {
        return emptyB ? 0 : 1;
    }
    if (emptyB) {
        return -1;
    }
    f32 ra = m_manifest->reachTime(ca.heap[1]);
    f32 rb = m_manifest->reachTime(cb.heap[1]);
    return ra < rb ? -1 : (rb < ra ? 1 : 0);
}

void PrefetchPlanner::machineSiftUp(u32 pos) {
    while (pos > 1 && machineOrder(m_machineHeap[pos], m_machineHeap[pos / 2]) < 0) {
        std::swap(m_machineHeap[pos], m_machineHeap[pos / 2]);
        pos /= 2;
    }
}

void PrefetchPlanner::machineSiftDown(u32 pos) {
    u32 size = static_cast<u32>(m_machineHeap.size() - 1);
    for (;;) {
        u32 child = pos * 2;
        if (child > size) {
            return;
        }
        if (child + 1 <= size && machineOrder(m_machineHeap[child + 1], m_machineHeap[child]) < 0) {
            ++child;
        }
        // Stops on a tie as well, so machines that compare equal are not swapped.
        if (machineOrder(m_machineHeap[child], m_machineHeap[pos]) >= 0) {
            return;
        }
        std::swap(m_machineHeap[pos], m_machineHeap[child]);
        pos = child;
    }
}

void PrefetchPlanner::heapifyMachines() {
    // The heap must have its unused slot 0, or the subtraction wraps; plan() checks this first.
    // With one machine the loop does not run.
    u32 size = static_cast<u32>(m_machineHeap.size() - 1);
    for (u32 pos = size / 2; pos >= 1; --pos) {
        machineSiftDown(pos);
    }
}

f32 PrefetchPlanner::junctionTime(u32 junction, f32 at) const {
    const BinaryManifest& mf = *m_manifest;
    // A released segment counts as a broadcast that has already happened, at time 0.
    f32 other = segmentReleased(junction) ? 0.0f : kUnreached;
    f32 same = kUnreached;
    u32 machine = mf.stateMachineId(junction);
    u32 incoming = mf.stateIncomingCount(junction);
    for (u32 i = 0; i < incoming; ++i) {
        u32 transition = mf.stateIncoming(junction, i);
        u32 p = mf.transitionSource(transition);
        f32 reached = mf.reachTime(p);
        if (reached == kUnreached) {
            continue;
        }
        const MachineContext& source = m_contexts[m_stateContext[p]];
        // The time spent counts when the junction itself is current in p's machine.
        f32 spent = source.current == junction ? at - source.time : 0.0f;
        f32 d = remaining(mf.transitionMinDuration(transition), spent) + reached;
        if (mf.stateMachineId(p) == machine) {
            same = std::min(same, d);
        } else {
            other = std::min(other, d);
        }
    }
    // A junction needs a way in from its own machine as well as a broadcast from another, or a
    // released segment in its place. With its own side at 7 seconds and the broadcast at 6, the
    // result is 7; with either side missing, it stays unreached.
    if (same == kUnreached || other == kUnreached) {
        return kUnreached;
    }
    return std::max(same, other);
}

void PrefetchPlanner::collectEntry(u32 entry, bool fetch) {
    // Preorder: an entry, then its dependencies in list order; only a newly
    // kept entry is walked further, so cycles end and shared parts are
    // walked once.
    m_stack.clear();
    m_stack.push_back(entry);
    while (!m_stack.empty()) {
        u32 e = m_stack.back();
        m_stack.pop_back();
        if (m_keepMark[e] == m_keepStamp) {
            continue;
        }
        m_keepMark[e] = m_keepStamp;
        m_keep.pushBack(e);
        if (fetch) {
            m_planned.pushBack(e);
        }
        // Pushed in reverse because the stack returns the last one first: for the list a, b, first
        // b and then a is pushed, so a and everything below it comes before b.
        for (u32 i = m_dependencyFirst[e + 1]; i > m_dependencyFirst[e]; --i) {
            u32 d = m_dependencies[i - 1];
            if (d != kNone && m_keepMark[d] != m_keepStamp) {
                m_stack.push_back(d);
            }
        }
    }
}

bool PrefetchPlanner::plan() {
    m_planned.release();
    m_keep.release();
    if (!isLoaded()) {
        return true;
    }
    BinaryManifest& mf = *m_manifest;
    // A new stamp drops the previous plan's kept entries in one step, in line with the lists
    // released above.
    m_keepStamp = nextStamp(&m_keepMark, &m_keepCounter);
    f32 at = now();

    for (u32 s = 0; s < mf.stateCount(); ++s) {
        mf.setReachTime(s, kUnreached);
    }
    for (MachineContext& context : m_contexts) {
        mf.setReachTime(context.current, 0.0f);
        // Each run empties its heap, so it works on a copy of the template. The copy is put in
        // order again because the current state now has time 0.
        context.heap = context.stateHeap;
        for (u32 pos = 1; pos < context.heap.size(); ++pos) {
            m_heapPos[context.heap[pos]] = pos;
        }
        for (u32 pos = static_cast<u32>(context.heap.size() - 1) / 2; pos >= 1; --pos) {
            heapSiftDown(context, pos);
        }
    }
    if (m_machineHeap.size() <= 1) {
        return true;
    }
    heapifyMachines();

    for (;;) {
        MachineContext& m = m_contexts[m_machineHeap[1]];
        // Empty machines sort behind all that have a state ready, so an empty one at the top means
        // that the rest are empty or blocked, and the search is over.
        if (m.heap.size() <= 1) {
            break;
        }
        u32 s = heapPop(m);

        if (m_stateGroupFirst[s + 1] > m_stateGroupFirst[s]) {
            // Either test is enough: a state within the step depth is fetched even when its time
            // lies beyond the horizon. With a horizon of kUnreached, every popped state passes.
            bool fetch = m_stepMark[s] == m.stepStamp || mf.reachTime(s) <= m_horizon;
            for (u32 g = m_stateGroupFirst[s]; g < m_stateGroupFirst[s + 1]; ++g) {
                u32 group = m_stateGroups[g];
                if (group == kNone) {
                    continue;
                }
                for (u32 i = m_memberFirst[group]; i < m_memberFirst[group + 1]; ++i) {
                    if (m_members[i] != kNone) {
                        collectEntry(m_members[i], fetch);
                    }
                }
            }
        }

        // Only the current state has been running already. If it became current 2 seconds ago and
        // a transition takes at least 5, the target is reached at 3; a further transition of 4
        // leads to 7.
        f32 spent = s == m.current ? at - m.time : 0.0f;
        u32 outgoing = mf.stateOutgoingCount(s);
        for (u32 i = 0; i < outgoing; ++i) {
            u32 transition = mf.stateOutgoing(s, i);
            u32 t = mf.transitionTarget(transition);
            // A junction's time is worked out from all its incoming transitions, as it depends on
            // two sides and this transition is only one of them.
            f32 candidate = (m_flags[t] & kJunction) != 0
                                ? junctionTime(t, at)
                                : remaining(mf.transitionMinDuration(transition), spent) + mf.reachTime(s);
            if (mf.reachTime(t) > candidate) {
                mf.setReachTime(t, candidate);
                // Position 0 means that the state is in no heap, and heapRemove() would then
                // overwrite the root. The owner is looked up because the target may belong to
                // another machine.
                if (m_heapPos[t] != 0) {
                    MachineContext& owner = m_contexts[m_stateContext[t]];
                    heapRemove(owner, t);
                    heapPush(owner, t);
                }
            }
        }
        // One popped state can lower the tops of several machines or unblock a junction elsewhere,
        // so sifting one machine would not be enough to restore the order.
        heapifyMachines();
    }
    return true;
}

// The caller's readiness object takes precedence. Otherwise the package file system is looked up
// on each call, and with none registered no entry is ready. The cast relies on the lookup by that
// same type.
bool PrefetchPlanner::isReadyEntry(u32 entry) {
    if (m_readiness != nullptr) {
        return m_readiness->isEntryReady(m_packageHash[entry]);
    }
    FileSystem* fs = FileSystemRegistry::findByType(PackageFileSystem::typeRecord());
    return fs != nullptr && static_cast<PackageFileSystem*>(fs)->isEntryReady(m_packageHash[entry]);
}

bool PrefetchPlanner::canPrefetch(const char* keyText) {
    if (!isLoaded()) {
        return true;
    }
    u32 state = findState(keyText);
    if (state == kNone) {
        return false;
    }
    // One stamp covers all groups, so an entry shared by several members is asked about once.
    // Skipping it later is correct because the first entry that is not ready ends the whole check.
    u32 visited = nextStamp(&m_readyMark, &m_readyCounter);
    for (u32 g = m_stateGroupFirst[state]; g < m_stateGroupFirst[state + 1]; ++g) {
        u32 group = m_stateGroups[g];
        // A group key that names nothing is passed over, whereas a missing member or dependency
        // makes the answer false.
        if (group == kNone) {
            continue;
        }
        for (u32 i = m_memberFirst[group]; i < m_memberFirst[group + 1]; ++i) {
            u32 member = m_members[i];
            if (member == kNone) {
                return false;
            }
            // Needed because a check that ended early with false can leave entries on the shared
            // stack.
            m_stack.clear();
            m_stack.push_back(member);
            while (!m_stack.empty()) {
                u32 e = m_stack.back();
                m_stack.pop_back();
                if (m_readyMark[e] == visited) {
                    continue;
                }
                m_readyMark[e] = visited;
                if (!isReadyEntry(e)) {
                    return false;
                }
                for (u32 j = m_dependencyFirst[e]; j < m_dependencyFirst[e + 1]; ++j) {
                    u32 d = m_dependencies[j];
                    if (d == kNone) {
                        return false;
                    }
                    if (m_readyMark[d] != visited) {
                        m_stack.push_back(d);
                    }
                }
            }
        }
    }
    return true;
}

} // namespace kelvo
