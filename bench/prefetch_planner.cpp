// PrefetchPlanner::plan on a story-sized manifest (8 machines, 2,000 states,
// 10,000 entries in 2,000 groups, a few cross-machine junctions) against a
// reference search over the same graph: Dijkstra with std::priority_queue over
// adjacency lists, and the entry walk with std::unordered_set.

#include "manifest/manifest_writer.h"
#include "player/story/binary_manifest.h"
#include "player/story/prefetch_planner.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using kelvo::f32;
using kelvo::u32;
using kelvo::u8;

constexpr u32 kMachines = 8;
// Eight machines of 250 states make 2,000, the same as kGroups. Group m * 250 + s therefore
// belongs to state s of machine m alone.
constexpr u32 kStatesPerMachine = 250;
constexpr u32 kEntries = 10000;
constexpr u32 kGroups = 2000;
constexpr u32 kEntriesPerGroup = 5;

std::string entryPath(u32 i) { return "story/data/entry_" + std::to_string(i) + ".bin"; }
std::string stateName(u32 s) { return "s" + std::to_string(s); }

// Built once and kept, so the planner and the reference search work from the same bytes. The fixed
// seed also makes the graph the same from run to run.
const std::vector<u8>& storyManifest() {
    static const std::vector<u8> bytes = [] {
        std::mt19937 random(7);
        kelvo::tools::KqmDescription d;
        for (u32 i = 0; i < kEntries; ++i) {
            kelvo::tools::KqmEntry entry;
            entry.path = entryPath(i);
            // A few dependencies on later entries: a shared acyclic graph.
            for (u32 k = 1; k <= 2; ++k) {
                // The step is at least 1, so an entry depends only on later ones and no cycle can
                // form. For entry 100 the first lies in 101 to 116 and the second is an even step
                // away, 102 to 132. Both can name the same entry, and those past the end are
                // dropped.
                u32 dep = i + k * (1 + random() % 16);
                if (dep < kEntries) {
                    entry.dependencies.push_back(entryPath(dep));
                }
            }
            d.entries.push_back(entry);
        }
        for (u32 g = 0; g < kGroups; ++g) {
            kelvo::tools::KqmGroup group;
            group.name = "group_" + std::to_string(g);
            for (u32 k = 0; k < kEntriesPerGroup; ++k) {
                // Group 0 gets 0, 37, 74, 111 and 148; group 1999 starts at 9995 and wraps to 32.
                // The steps of 37 leave the remainders 0, 2, 4, 1 and 3 modulo 5, so each entry
                // falls into exactly one group, while neighbouring groups interleave.
                group.members.push_back(entryPath((g * kEntriesPerGroup + k * 37) % kEntries));
            }
            d.groups.push_back(group);
        }
        for (u32 m = 0; m < kMachines; ++m) {
            kelvo::tools::KqmMachine machine;
            machine.name = "machine" + std::to_string(m);
            machine.root = stateName(0);
            for (u32 s = 0; s < kStatesPerMachine; ++s) {
                kelvo::tools::KqmState state;
                // States 49, 99, 149, 199 and 249 of each machine. State 0, the root, isn't among
                // them and so keeps its plain name.
                state.name = stateName(s);
                // Every 50th state waits for a broadcast of the next machine.
                state.junction = s % 50 == 49;
                if (state.junction) {
                    // Gives a name such as "s49 (seg2_49)". From here on the state can't be found
                    // by stateName(s) alone.
                    state.name += " (seg" + std::to_string(m) + "_" + std::to_string(s) + ")";
                }
                state.groups.push_back("group_" + std::to_string(m * kStatesPerMachine + s));
                machine.states.push_back(state);
            }
            for (u32 s = 0; s + 1 < kStatesPerMachine; ++s) {
                // Takes the stored name because junctions carry a suffix that stateName wouldn't
                // reproduce.
                auto name = [&](u32 i) { return machine.states[i].name; };
                // A chain through all states, 1 to 10 long per step, beside shortcuts over three
                // states that cost 5 to 24. Either way can be the shorter one, so the search has
                // real choices to make.
                machine.transitions.push_back({name(s), name(s + 1), 1.0f + static_cast<float>(random() % 10)});
                if (s + 3 < kStatesPerMachine) {
                    machine.transitions.push_back({name(s), name(s + 3), 5.0f + static_cast<float>(random() % 20)});
                }
            }
            d.machines.push_back(machine);
        }
        // Cross-machine feeds into the junctions.
        for (u32 m = 0; m < kMachines; ++m) {
            kelvo::tools::KqmMachine& from = d.machines[(m + 1) % kMachines];
            for (u32 s = 49; s < kStatesPerMachine; s += 50) {
                // The source lies 20 states before the junction, such as s29 for s49, and is never
                // a junction itself, so its plain name is right. The target is qualified by its
                // machine, as in "machine2:s49 (seg2_49)".
                from.transitions.push_back({stateName(s - 20), d.machines[m].name + ":" + d.machines[m].states[s].name,
                                            3.0f});
            }
        }
        std::vector<u8> out;
        std::string error;
        if (!kelvo::tools::buildBinaryManifest(d, &out, &error)) {
            std::fprintf(stderr, "bench manifest: %s\n", error.c_str());
            std::abort();
        }
        return out;
    }();
    return bytes;
}

// Returns the same time on every call, so no time passes between one plan and the next as far as
// the planner can tell.
f32 fixedClock(void*) { return 1000.0f; }

void BM_PlannerPlan(benchmark::State& state) {
    const std::vector<u8>& bytes = storyManifest();
    kelvo::PrefetchPlanner planner;
    planner.setClock(fixedClock, nullptr);
    // Loading is outside the timed loop. The 15 is the same limit that the reference search
    // compares its times with.
    if (!planner.load(bytes.data(), bytes.size(), 1, 15.0f)) {
        state.SkipWithError("the manifest was refused");
        return;
    }
    for (auto _ : state) {
        planner.plan();
        benchmark::DoNotOptimize(planner.plannedEntries().count());
    }
    // Reported next to the reference's counters of the same names, so that the two results can be
    // compared and not just their times.
    state.counters["planned"] = planner.plannedEntries().count();
    state.counters["kept"] = planner.keepEntries().count();
}
BENCHMARK(BM_PlannerPlan);

// The same graph in plain containers, resolved once.
struct Reference {
    struct Edge {
        u32 target;
        f32 duration;
    };
    // Indexed by state, like entriesOf, while dependencies is indexed by entry. All of them hold
    // numbers and no names.
    std::vector<std::vector<Edge>> out;
    std::vector<std::vector<u32>> entriesOf; // per state: its groups' members
    std::vector<std::vector<u32>> dependencies;
    std::vector<u32> roots;
};

Reference makeReference() {
    // The manifest is needed only while the tables are filled and is freed on return; the copied
    // indices don't refer to it.
    std::unique_ptr<kelvo::BinaryManifest> m(kelvo::BinaryManifest::fromBytes(storyManifest().data(),
                                                                              storyManifest().size()));
    Reference r;
    r.out.resize(m->stateCount());
    r.entriesOf.resize(m->stateCount());
    for (u32 s = 0; s < m->stateCount(); ++s) {
        for (u32 i = 0; i < m->stateOutgoingCount(s); ++i) {
            u32 t = m->stateOutgoing(s, i);
            r.out[s].push_back({m->transitionTarget(t), m->transitionMinDuration(t)});
        }
        for (u32 g = 0; g < m->stateGroupCount(s); ++g) {
            // Groups, members and dependencies are looked up here, before timing, so the search
            // itself follows plain indices.
            u32 group = m->findGroup(m->stateGroup(s, g));
            for (u32 i = 0; i < m->groupMemberCount(group); ++i) {
                r.entriesOf[s].push_back(m->findEntry(m->groupMember(group, i)));
            }
        }
    }
    r.dependencies.resize(m->entryCount());
    for (u32 e = 0; e < m->entryCount(); ++e) {
        for (u32 i = 0; i < m->entryDependencyCount(e); ++i) {
            r.dependencies[e].push_back(m->findEntry(m->entryDependency(e, i)));
        }
    }
    for (u32 i = 0; i < m->rootCount(); ++i) {
        r.roots.push_back(m->root(i));
    }
    return r;
}

void BM_ReferenceSearch(benchmark::State& state) {
    const Reference r = makeReference();
    using Item = std::pair<f32, u32>;
    // Declared outside the loop, like the other containers, so later passes reuse their memory.
    std::vector<f32> reach(r.out.size());
    std::vector<u8> done(r.out.size());
    std::vector<u32> planned;
    std::unordered_set<u32> kept;
    std::vector<u32> stack;
    for (auto _ : state) {
        // The largest float stands for "not reached yet": any real path time is smaller.
        std::fill(reach.begin(), reach.end(), 3.4028235e38f);
        std::fill(done.begin(), done.end(), 0);
        planned.clear();
        kept.clear();
        std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
        // All roots start at time 0 in one search, so each state gets its shortest time from
        // whichever root is nearest.
        for (u32 root : r.roots) {
            reach[root] = 0.0f;
            queue.push({0.0f, root});
        }
        while (!queue.empty()) {
            auto [time, s] = queue.top();
            queue.pop();
            // std::priority_queue can't lower the key of an item it holds, so a better time is
            // pushed as a second item. A state pushed at 12 and then at 9 is handled at 9, and the
            // item of 12 is dropped here.
            if (done[s] != 0) {
                continue;
            }
            done[s] = 1;
            // States come out in order of time, so all those within 15 are handled before any
            // beyond it. An entry shared by both kinds is thus first met while fetch is true and
            // gets planned; one met only later is just kept.
            bool fetch = time <= 15.0f;
            for (u32 e : r.entriesOf[s]) {
                stack.push_back(e);
                while (!stack.empty()) {
                    u32 x = stack.back();
                    stack.pop_back();
                    // An entry seen before has had its dependencies pushed already, so shared
                    // branches are walked once.
                    if (!kept.insert(x).second) {
                        continue;
                    }
                    if (fetch) {
                        planned.push_back(x);
                    }
                    // Pushed backwards so that the stack gives them back in their listed order,
                    // with an entry planned ahead of its dependencies.
                    for (auto it = r.dependencies[x].rbegin(); it != r.dependencies[x].rend(); ++it) {
                        stack.push_back(*it);
                    }
                }
            }
            for (const Reference::Edge& edge : r.out[s]) {
                f32 candidate = time + edge.duration;
                // Strictly smaller, so a path of equal length doesn't queue the state again.
                if (candidate < reach[edge.target]) {
                    reach[edge.target] = candidate;
                    queue.push({candidate, edge.target});
                }
            }
        }
        benchmark::DoNotOptimize(planned.size());
    }
    // Each pass clears both containers, so these are the counts of the last pass alone.
    state.counters["planned"] = planned.size();
    state.counters["kept"] = kept.size();
}
BENCHMARK(BM_ReferenceSearch);

} // namespace

// The planner may take up to five times as long as the bare search, whose names were all resolved
// before timing.
KELVO_BENCH_RATIO(PlannerPlan, "BM_PlannerPlan", "BM_ReferenceSearch", 5.0);
