// acquire of a loaded resource against reading its state word through the
// same handle; and steady rounds of load requests (unload a set, request each
// with a group id, wait for the loads), which allocate nothing once the
// request queues' node caches are warm, against the first, cold round.

#include "engine/core/service.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/uri.h"
#include "engine/resource/resource.h"
#include "engine/resource/resource_factory.h"
#include "engine/resource/resource_manager.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

// Every allocation of the process, on every thread.
static std::atomic<long> g_allocations{0};

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size > 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace kelvo;

class BenchResource : public Resource {
public:
    KELVO_DECLARE_TYPE();
    bool load(const char*, u32) override { return true; }
    void unload() override {}
};

KELVO_DEFINE_TYPE(BenchResource, "BenchResource", Resource::typeRecord())

// Each request takes a node of the request queue and one of the load queue's
// job queue, then one of its completion queue: a set of 64 keeps each within
// its 128-node cache.
constexpr int kSetSize = 64;
constexpr u32 kGroup = 1;

// Files and services shared by every benchmark of the run.
struct World {
    World() {
        char pattern[] = "/tmp/kelvo_bench_resource_XXXXXX";
        if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) {
            std::perror("bench_resource");
            std::exit(1);
        }
        directory = pattern;
        FileSystemRegistry::createDefaults();
        FileSystem* fs = FileSystemRegistry::getDefault();
        for (int i = 0; i < kSetSize; ++i) {
            std::string path = "b/r" + std::to_string(i) + ".bin";
            fs->writeText(path.c_str(), "x");
        }
        ServiceRegistry::init();
        factories = getResourceFactoryService();
        factories->registerType<BenchResource>();
    }
    ~World() {
        FileSystemRegistry::destroyAll();
        std::string command = "rm -rf '" + directory + "'";
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "bench_resource: could not remove %s\n", directory.c_str());
        }
    }
    std::string directory;
    ResourceFactoryService* factories = nullptr;
};

World& world() {
    static World s_world;
    return s_world;
}

std::vector<ResourceHandle> makeSet(ResourceManager& manager) {
    std::vector<ResourceHandle> handles;
    for (int i = 0; i < kSetSize; ++i) {
        std::string address = "b:r" + std::to_string(i) + ".bin";
        handles.push_back(manager.getResource(Uri(address.c_str()), BenchResource::typeRecord()->hash()));
    }
    return handles;
}

// Unload all, request all, wait until all are loaded again and the frame's
// finished jobs are completed. Each request is also one job entry: the
// entries behind the run that took every request end right after it, so a
// short pause before the drain lets them all finish within the round, as
// frames far apart do.
void runRound(ResourceManager& manager, std::vector<ResourceHandle>& handles) {
    for (ResourceHandle& handle : handles) {
        handle.resource()->doUnload();
    }
    for (ResourceHandle& handle : handles) {
        manager.requestLoad(handle, kGroup);
    }
    manager.flushPendingResources();
    for (ResourceHandle& handle : handles) {
        while (handle.getState() != Resource::stateLoaded) {
            sched_yield();
        }
    }
    usleep(200);
    manager.update();
}

void BM_AcquireLoaded(benchmark::State& state) {
    world();
    ResourceManager manager;
    ResourceHandle handle = manager.getResource(Uri("b:r0.bin"), BenchResource::typeRecord()->hash());
    handle.resource()->setState(Resource::stateLoaded);
    for (auto _ : state) {
        benchmark::DoNotOptimize(handle);
        benchmark::DoNotOptimize(handle.acquire(false));
    }
}

// The same pointers, the same state word, returned as it is.
void BM_StateWordBaseline(benchmark::State& state) {
    world();
    ResourceManager manager;
    ResourceHandle handle = manager.getResource(Uri("b:r0.bin"), BenchResource::typeRecord()->hash());
    handle.resource()->setState(Resource::stateLoaded);
    for (auto _ : state) {
        benchmark::DoNotOptimize(handle);
        benchmark::DoNotOptimize(handle.getState());
    }
}

// A fresh manager each time: its first round fills every cache.
void BM_RequestRoundCold(benchmark::State& state) {
    world();
    long allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ResourceManager* manager = new ResourceManager();
        manager->start();
        std::vector<ResourceHandle> handles = makeSet(*manager);
        manager->createResourceGroup(kGroup);
        state.ResumeTiming();
        long before = g_allocations.load();
        runRound(*manager, handles);
        allocations += g_allocations.load() - before;
        state.PauseTiming();
        handles.clear();
        delete manager;
        getUriManager()->clear();
        state.ResumeTiming();
    }
    state.counters["allocs/request"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * kSetSize);
}

void BM_RequestRoundWarm(benchmark::State& state) {
    world();
    ResourceManager manager;
    manager.start();
    std::vector<ResourceHandle> handles = makeSet(manager);
    manager.createResourceGroup(kGroup);
    for (int i = 0; i < 20; ++i) {
        runRound(manager, handles);
    }
    long allocations = 0;
    for (auto _ : state) {
        long before = g_allocations.load();
        runRound(manager, handles);
        allocations += g_allocations.load() - before;
    }
    state.counters["allocs/request"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * kSetSize);
    if (allocations != 0) {
        state.SkipWithError("warm request rounds allocated");
    }
    manager.stop();
    getUriManager()->clear();
}

BENCHMARK(BM_AcquireLoaded);
BENCHMARK(BM_StateWordBaseline);
BENCHMARK(BM_RequestRoundCold)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestRoundWarm)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

KELVO_BENCH_RATIO(Acquire, "BM_AcquireLoaded", "BM_StateWordBaseline", 1.5);
// The target is the allocation count: a warm round that allocates at all is
// reported as an error, and this ratio as missed (not measured). The times
// themselves only show that a warm round costs no more than a cold one.
KELVO_BENCH_RATIO(RequestRound, "BM_RequestRoundWarm/real_time", "BM_RequestRoundCold/real_time", 1.25);
