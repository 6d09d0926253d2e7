/*
 * Hands out one shared handle per address and loads the resources behind them on two job queues.
 * getResource creates and registers; requestLoad queues work that runLoads takes, and a load still
 * short of its file goes on to runDownloads, which sends it back to requestLoad once the file
 * appears. State changes made here are compare-and-set steps, so threads racing for one resource
 * do not overwrite each other's result. gc, reset and releaseAll take entries out under the
 * registry mutex and delete them after letting go of it. Loads are accepted between start and
 * stop, and stop joins both threads before releasing everything.
 */
#include "engine/resource/resource_manager.h"

#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/core/timer.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/nested_filesystem.h"
#include "engine/filesystem/network_filesystem.h"
#include "engine/filesystem/uri.h"
#include "engine/render/render_device.h"
#include "engine/resource/resource_factory.h"

#include <sched.h>
#include <unistd.h>

#include <cstring>

namespace kelvo {

namespace {

// The pending count and, above it, the count of parked requests.
constexpr u64 kPendingOne = 1;
// Sits in the high half of the word: three pending requests of which one is parked read
// 0x100000003, low half 3 and high half 1.
constexpr u64 kParkedOne = u64(1) << 32;

// Not owned here. Atomic because setLoaderGraphics may store it on one thread while the load
// thread reads it.
std::atomic<LoaderGraphics*> s_loaderGraphics{nullptr};

// The types whose data releaseAll frees even while others hold them.
constexpr u32 kForceUnloadTypes[] = {
    fnv1aHash("ModelResource"),          fnv1aHash("AudioResource"),    fnv1aHash("AnimResource"),
    fnv1aHash("ParticleSystemResource"), fnv1aHash("FlipbookResource"),
};

// Climbs from the resource's own type through its parents, so a type derived from a listed one
// counts as well.
bool isForceUnloadType(const Resource* resource) {
    for (const TypeRecord* record = resource->getType(); record != nullptr; record = record->parent()) {
        for (u32 hash : kForceUnloadTypes) {
            if (record->hash() == hash) {
                return true;
            }
        }
    }
    return false;
}

// True when record is target or derives from it (records compared by
// identity: a file system only counts as one kind when it really is one).
bool recordChainHolds(const TypeRecord* record, const TypeRecord* target) {
    for (; record != nullptr; record = record->parent()) {
        if (record == target) {
            return true;
        }
    }
    return false;
}

// Without graphics of its own the loader takes the render device's first
// shared context and its finish; without a device, neither.
bool makeLoaderContextCurrent() {
    if (LoaderGraphics* graphics = s_loaderGraphics.load()) {
        return graphics->makeContextCurrent();
    }
    RenderDevice* device = g_renderDevice;
    return device != nullptr && device->makeSharedContextCurrent1();
}

void finishLoads() {
    if (LoaderGraphics* graphics = s_loaderGraphics.load()) {
        graphics->finish();
    } else if (RenderDevice* device = g_renderDevice) {
        device->finish();
    }
}

void sleepMicros(u32 micros) {
    // Zero becomes one microsecond, so a polling loop still gives up the processor when the
    // configured interval is 0.
    usleep(micros > 0 ? micros : 1);
}

} // namespace

KELVO_DEFINE_TYPE(ResourceManager, "ResourceManager", IService::typeRecord())

void ResourceManager::setLoaderGraphics(LoaderGraphics* graphics) {
    s_loaderGraphics.store(graphics);
}

ResourceManager::ResourceManager()
    : m_registry(kDefaultBucketCount), m_groups(kDefaultBucketCount), m_loadQueue("KL_LOAD_Q", true),
      m_downloadQueue("KL_DOWNLOAD_Q", true), m_uriManager(getUriManager()) {
    m_groupsMutex.init(false);
    m_registryMutex.init(false);
    m_loadQueueMutex.init(false);
    m_downloadQueueMutex.init(false);
    m_loadProducerMutex.init(false);
    m_loadConsumerMutex.init(false);
    m_downloadProducerMutex.init(false);
    m_downloadConsumerMutex.init(false);
    // The first manager takes the global pointer and a later one leaves it alone; the destructor
    // clears it only when it still points at the manager being destroyed.
    if (g_resourceManager == nullptr) {
        g_resourceManager = this;
    }
}

ResourceManager::~ResourceManager() {
    // Both job threads run methods of this object, so they have to be joined before its members
    // go.
    stop();
    m_searchPrefixes.release();
    if (g_resourceManager == this) {
        g_resourceManager = nullptr;
    }
}

// Lookup and creation

ResourceHandle ResourceManager::getResource(const Uri* uri, u32 typeHash) {
    if (uri == nullptr) {
        return ResourceHandle();
    }
    return getResource(*uri, typeHash);
}

ResourceHandle ResourceManager::getResource(const Uri& address, u32 typeHash) {
    const Uri* uri = &address;
    Uri resolved;
    // With the prefix "pkg", the address "?:img/a.png" is tried as "pkg:img/a.png". When no
    // candidate exists, the '?' address itself is used below. This runs before the registry mutex
    // is taken because exists locks that mutex itself.
    if (address.text()[0] == '?' && address.rest() != nullptr) {
        for (const String& prefix : m_searchPrefixes) {
            String candidate(prefix);
            candidate.append(":");
            candidate.append(address.rest());
            Uri tried(candidate.text());
            if (exists(tried)) {
                resolved = tried;
                uri = &resolved;
                break;
            }
        }
    }

    // Held from the lookup to the insert, so two threads asking for the same new address get one
    // resource. The key is the hash of the resolved address, so a '?' address and the direct one
    // it resolves to share an entry.
    MutexLock lock(m_registryMutex);
    if (ResourceHandle* registered = m_registry.find(uri->hash())) {
        return *registered;
    }
    ResourceFactoryService* factories = getResourceFactoryService();
    ResourceFactory* factory = factories != nullptr ? factories->find(typeHash) : nullptr;
    if (factory == nullptr) {
        return ResourceHandle();
    }
    UriRecord* record = m_uriManager != nullptr ? m_uriManager->registerOrFind(*uri) : nullptr;
    if (record == nullptr || record->path.isEmpty()) {
        return ResourceHandle(); // no file can stand behind it
    }
    Resource* resource = factory->create();
    if (resource == nullptr) {
        return ResourceHandle();
    }
    // Set before the handle is registered, so no other thread can find the resource without its
    // record.
    resource->m_uriRecord = record;
    // This heap handle is the registry's own use of the resource; the copy returned below is a
    // second one. gc relies on that: a use count of 1 means that nobody outside the registry holds
    // the resource. Whoever takes the entry out of the map deletes the handle.
    ResourceHandle* stored = new ResourceHandle(ResourceHandle::make(resource, uri->hash(), typeHash));
    m_registry.insert(uri->hash(), stored);
    return *stored;
}

bool ResourceManager::exists(const Uri& uri) {
    if (!isStarted()) {
        return false;
    }
    MutexLock lock(m_registryMutex);
    // A registered address counts as existing without a look at the file system, even if its file
    // has gone since.
    if (m_registry.find(uri.hash()) != nullptr) {
        return true;
    }
    UriRecord* record = m_uriManager != nullptr ? m_uriManager->registerOrFind(uri) : nullptr;
    FileSystem* fs = FileSystemRegistry::getDefault();
    if (record == nullptr || record->path.isEmpty() || fs == nullptr) {
        return false;
    }
    u32 type = fs->pathType(record->path.text());
    return type == 1 || type == 2;
}

void ResourceManager::addSearchPrefix(const char* text) {
    if (text == nullptr) {
        return;
    }
    for (const String& prefix : m_searchPrefixes) {
        if (std::strcmp(prefix.text(), text) == 0) {
            return;
        }
    }
    m_searchPrefixes.pushBack(String(text));
}

bool ResourceManager::hasFactory(u32 typeHash) {
    ResourceFactoryService* factories = getResourceFactoryService();
    return factories != nullptr && factories->find(typeHash) != nullptr;
}

// Loading ahead of time

void ResourceManager::pushLoadRequest(const LoadRequest& request) {
    // Both requestLoad and the load job's own put-back push here, from different threads, so the
    // producer side needs its mutex.
    MutexLock producer(m_loadProducerMutex);
    // Counted before it can be taken, so the count never runs below zero.
    m_loadCounts.fetch_add(request.parked != 0 ? kPendingOne + kParkedOne : kPendingOne);
    m_loadRequests.push(request);
}

void ResourceManager::requestLoad(const ResourceHandle& handle, u32 groupId) {
    Resource* resource = handle.resource();
    if (resource == nullptr) {
        return;
    }
    // stop clears the started flag under this same mutex. A request that passes the test below is
    // therefore queued before stop drains the queue, and a later one is refused.
    MutexLock queue(m_loadQueueMutex);
    if (!isStarted()) {
        return;
    }
    // One step from 2 to 1: a load on another thread that already made it 3
    // is never overwritten.
    if (!resource->changeState(Resource::stateUnloaded, Resource::stateQueued)) {
        return;
    }
    resource->m_parked.store(0);
    LoadRequest request;
    request.handle = handle;
    request.groupId = groupId;
    pushLoadRequest(request);
    // One job is submitted per request, yet a single run of runLoads keeps taking requests until
    // the queue is empty; the runs left over find nothing and return at once.
    m_loadQueue.submit(&m_loadJob, 0, false, false);
}

void ResourceManager::requestDownload(const ResourceHandle& handle, u32 groupId, const char* path, u32 budget) {
    if (!isStarted() || !handle.isValid()) {
        return;
    }
    DownloadRequest request;
    request.handle = handle;
    request.groupId = groupId;
    request.path.assign(path != nullptr ? path : "");
    request.budget = budget;
    MutexLock producer(m_downloadProducerMutex);
    m_downloadRequests.push(request);
}

void ResourceManager::drainCompletions() {
    MutexLock queue(m_loadQueueMutex);
    m_loadQueue.drainCompletions();
}

void ResourceManager::flushPendingResources() {
    for (;;) {
        // Read in one load, so both halves belong to the same moment. With 3 pending and 1 parked
        // the loop goes on; with 3 and 3 it returns, since waiting here could hold up the frame
        // that mounts the chunk.
        const u64 counts = m_loadCounts.load();
        const u32 pending = static_cast<u32>(counts);
        const u32 parked = static_cast<u32>(counts >> 32);
        // Parked requests wait for a chunk that this thread's own frame mounts.
        if (pending == 0 || pending <= parked) {
            return;
        }
        sched_yield();
        drainCompletions();
    }
}

// The load job

bool ResourceManager::waitsForChunk(const char* path) {
    // A request can be parked only when the default file system is a nested one whose primary is a
    // network one. The casts below rest on these two record checks; in other setups the load goes
    // ahead straight away.
    FileSystem* fs = FileSystemRegistry::getDefault();
    if (fs == nullptr || !recordChainHolds(fs->getType(), NestedFileSystem::typeRecord())) {
        return false;
    }
    FileSystem* primary = static_cast<NestedFileSystem*>(fs)->primary();
    if (primary == nullptr || !recordChainHolds(primary->getType(), NetworkFileSystem::typeRecord())) {
        return false;
    }
    NetworkFileSystem* network = static_cast<NetworkFileSystem*>(primary);
    // A path the network file system does not report as type 1 is not waited for either: doLoad
    // runs and settles the outcome.
    return network->pathType(path) == 1 && !network->isMounted(path);
}

void ResourceManager::dropLoadRequest(LoadRequest& request) {
    if (Resource* resource = request.handle.resource()) {
        resource->m_parked.store(0);
        // Changes a resource that is still queued and no other: if a different thread has moved it
        // on meanwhile, its state stands.
        resource->changeState(Resource::stateQueued, Resource::stateUnloaded);
    }
    request.handle.release();
}

u32 ResourceManager::runLoaderContext() {
    // start submits this job ahead of the first load job, so the thread id and the context are in
    // place before doLoad runs on this thread.
    m_loadThread.store(Thread::currentId());
    makeLoaderContextCurrent();
    return 0;
}

bool ResourceManager::stopping() const {
    return m_stopping.load() != 0;
}

u32 ResourceManager::runLoads() {
    u32 putBackInARow = 0;
    for (;;) {
        LoadRequest request;
        {
            // Covers the pop and the count but not the load, so that stop can drain the queue
            // while a long load is still running.
            MutexLock consumer(m_loadConsumerMutex);
            if (!m_loadRequests.pop(&request)) {
                return 0;
            }
            // The parked count goes first: a flush never sees all pending as parked too early.
            m_loadCounts.fetch_sub(request.parked != 0 ? kPendingOne + kParkedOne : kPendingOne);
        }
        // The request just taken is in no queue any more, so it has to be dropped here; those
        // still queued are left to the drains in stop.
        if (stopping() || m_loadQueue.isStopping()) {
            dropLoadRequest(request);
            return 0;
        }
        const u64 began = clockNanoseconds();
        Resource* resource = request.handle.resource();
        const char* file = resource->path();
        if (waitsForChunk(file)) {
            // Still queued; taken again once the render thread mounts the chunk.
            resource->m_parked.store(1);
            // Set before the push, so that the push adds to both halves of the count and the next
            // pop, reading the same flag, takes both away again.
            request.parked = 1;
            pushLoadRequest(request);
            // A whole pass that only put requests back waits a little, rather
            // than spinning until the chunk comes.
            if (++putBackInARow >= getPendingResourceCount()) {
                // With three requests that all wait, the third put-back makes the counter 3
                // against 3 pending, which gives one sleep per pass. A request that gets as far as
                // loading resets the counter.
                putBackInARow = 0;
                sleepMicros(resourceTimings().pollMicros);
            }
            continue;
        }
        putBackInARow = 0;
        resource->m_parked.store(0);
        // Joins the group before the outcome is known, so a load that fails or has to wait for a
        // download is still listed there. A group id of 0 adds it to none.
        addToGroup(request.groupId, request.handle);
        resource->doLoad(request.groupId);
        // Loaded needs the graphics finish, and awaiting download hands the request over to the
        // poller. Other states, such as failed, need no follow-up, and the request simply ends.
        const u32 state = resource->getState();
        if (state == Resource::stateLoaded) {
            finishLoads();
        } else if (state == Resource::stateAwaitingDownload) {
            requestDownload(request.handle, request.groupId, file, resourceTimings().downloadBudget);
        }
        // Put-back passes skip this line, so the total covers requests that reached doLoad,
        // including the finish after them.
        m_loadTime.fetch_add(clockNanoseconds() - began);
    }
}

// The download job: one run polls for as long as the service runs.

u32 ResourceManager::runDownloads() {
    for (;;) {
        if (stopping() || m_downloadQueue.isStopping()) {
            return 0;
        }
        // Taken once per pass: requests pushed back below wait for the next pass. Counting afresh
        // would look at them again without the sleep in between and use up their budget in an
        // instant.
        const u32 inPass = m_downloadRequests.count();
        for (u32 i = 0; i < inPass; ++i) {
            // Returns before the pop, so the requests not yet looked at stay queued for
            // drainDownloadRequests.
            if (stopping()) {
                return 0;
            }
            DownloadRequest request;
            {
                MutexLock consumer(m_downloadConsumerMutex);
                if (!m_downloadRequests.pop(&request)) {
                    break;
                }
            }
            Resource* resource = request.handle.resource();
            // Failed, or answered elsewhere (loaded on the render thread,
            // failed by a wait): nothing to watch any more.
            if (resource->getState() != Resource::stateAwaitingDownload) {
                continue;
            }
            FileSystem* fs = FileSystemRegistry::getDefault();
            const bool present = fs != nullptr && !request.path.isEmpty() && fs->pathType(request.path.text()) != 0;
            if (present) {
                // Held across both steps: the resource goes from awaiting to unloaded here and to
                // queued inside requestLoad. If another thread starts loading it in between, the
                // compare-and-set in requestLoad fails and that load stands.
                MutexLock download(resource->m_downloadLock);
                if (resource->changeState(Resource::stateAwaitingDownload, Resource::stateUnloaded)) {
                    requestLoad(request.handle, request.groupId);
                }
                continue;
            }
            // With a budget of 2, the first two looks push the request back with 1 and then 0
            // left, and a third look that still finds no file marks the resource failed.
            if (request.budget > 0) {
                --request.budget;
                MutexLock producer(m_downloadProducerMutex);
                m_downloadRequests.push(request);
                continue;
            }
            MutexLock download(resource->m_downloadLock);
            // The state may have changed while this thread waited for the lock, so failure is set
            // only if the resource is still awaiting its download.
            resource->changeState(Resource::stateAwaitingDownload, Resource::stateFailed);
        }
        sleepMicros(resourceTimings().pollMicros);
    }
}

u32 ResourceManager::drainLoadRequests() {
    // The load job may still be popping when stop first calls this, so the drain takes the
    // consumer mutex too and lowers the counts exactly as runLoads does.
    MutexLock consumer(m_loadConsumerMutex);
    u32 dropped = 0;
    LoadRequest request;
    while (m_loadRequests.pop(&request)) {
        m_loadCounts.fetch_sub(request.parked != 0 ? kPendingOne + kParkedOne : kPendingOne);
        dropLoadRequest(request);
        ++dropped;
    }
    return dropped;
}

u32 ResourceManager::drainDownloadRequests() {
    MutexLock consumer(m_downloadConsumerMutex);
    u32 dropped = 0;
    DownloadRequest request;
    while (m_downloadRequests.pop(&request)) {
        if (Resource* resource = request.handle.resource()) {
            // Nobody polls for it any more: leave it loadable.
            MutexLock download(resource->m_downloadLock);
            resource->changeState(Resource::stateAwaitingDownload, Resource::stateUnloaded);
        }
        request.handle.release();
        ++dropped;
    }
    return dropped;
}

// Groups

ResourceGroup* ResourceManager::findOrMakeGroupLocked(u32 id) {
    // The caller holds the groups mutex. A group made here gets no reference from this method;
    // createResourceGroup adds one, addToGroup does not.
    ResourceGroup* group = m_groups.find(id);
    if (group == nullptr) {
        group = new ResourceGroup(this, id);
        m_groups.insert(id, group);
    }
    return group;
}

u32 ResourceManager::createResourceGroup(u32 id) {
    if (id == 0) {
        return 0;
    }
    MutexLock lock(m_groupsMutex);
    findOrMakeGroupLocked(id)->retain();
    return id;
}

void ResourceManager::addToGroup(u32 id, const ResourceHandle& handle) {
    if (id == 0) {
        return;
    }
    MutexLock lock(m_groupsMutex);
    findOrMakeGroupLocked(id)->addResource(handle);
}

void ResourceManager::destroyResourceGroup(u32 id) {
    if (id == 0) {
        return;
    }
    MutexLock lock(m_groupsMutex);
    ResourceGroup* group = m_groups.find(id);
    if (group == nullptr) {
        return;
    }
    // After two createResourceGroup calls the count is 2: the first destroy leaves the group in
    // the map and drops it to 1, the second takes it out and releases the last reference. The
    // count is read before the release because the group may be gone after it.
    if (group->refCount() < 2) {
        m_groups.remove(id);
    }
    group->release();
}

ResourceGroup* ResourceManager::getGroup(u32 id) {
    if (id == 0) {
        return nullptr;
    }
    MutexLock lock(m_groupsMutex);
    return m_groups.find(id);
}

void ResourceManager::prefetchGroup(u32 id) {
    if (id == 0) {
        return;
    }
    MutexLock lock(m_groupsMutex);
    if (ResourceGroup* group = m_groups.find(id)) {
        group->prefetch();
    }
}

u32 ResourceManager::getPendingResources(u32 id, Array<ResourceHandle>* out) {
    if (out != nullptr) {
        out->release();
    }
    if (id == 0) {
        return 0;
    }
    MutexLock lock(m_groupsMutex);
    ResourceGroup* group = m_groups.find(id);
    return group != nullptr ? group->getPending(out) : 0;
}

u32 ResourceManager::getLoadedResources(u32 id, Array<ResourceHandle>* out) {
    if (out != nullptr) {
        out->release();
    }
    if (id == 0) {
        return 0;
    }
    MutexLock lock(m_groupsMutex);
    ResourceGroup* group = m_groups.find(id);
    return group != nullptr ? group->getLoaded(out) : 0;
}

void ResourceManager::destroyAllGroups() {
    Array<ResourceGroup*> groups;
    {
        MutexLock lock(m_groupsMutex);
        m_groups.forEach([&groups](u32, ResourceGroup* group) { groups.pushBack(group); });
        m_groups.clear();
    }
    // Whatever their counts: nothing can reach them once they leave the map.
    for (ResourceGroup* group : groups) {
        group->destroy();
    }
}

// Collection

u32 ResourceManager::registryCount() {
    MutexLock lock(m_registryMutex);
    return m_registry.count();
}

u32 ResourceManager::gc(f32 budgetMs) {
    u32 candidates = 0;
    {
        MutexLock lock(m_registryMutex);
        if (m_registry.isEmpty()) {
            return 0;
        }
        // The first pass only notes keys. Handles are looked up again one at a time below, so the
        // registry mutex is free between removals and other threads can keep asking for resources.
        m_registry.forEach([this, &candidates](u32 key, ResourceHandle* handle) {
            if (handle->useCount() == 1) {
                // The scratch array keeps its size between calls, so its old slots are overwritten
                // first. If it holds 5 and 2 candidates are found, the last 3 are stale and are
                // not read.
                if (candidates < m_scratch.count()) {
                    m_scratch[candidates] = key;
                } else {
                    m_scratch.pushBack(key);
                }
                ++candidates;
            }
        });
    }
    const u64 began = clockNanoseconds();
    u32 removed = 0;
    for (u32 i = 0; i < candidates; ++i) {
        ResourceHandle* taken = nullptr;
        {
            MutexLock lock(m_registryMutex);
            ResourceHandle* handle = m_registry.find(m_scratch[i]);
            // Someone may have taken a copy since: it stays.
            if (handle != nullptr && handle->useCount() == 1) {
                m_registry.remove(m_scratch[i]);
                taken = handle;
            }
        }
        if (taken == nullptr) {
            continue;
        }
        // Out of the registry nobody else can reach it: released (unloaded and
        // deleted) without the registry mutex.
        delete taken;
        ++removed;
        // Checked after a removal, so a budget of 0 drops one entry and stops, while a negative
        // budget sets no limit.
        if (budgetMs >= 0.0f && static_cast<f64>(clockNanoseconds() - began) / 1e6 >= static_cast<f64>(budgetMs)) {
            break;
        }
    }
    return removed;
}

void ResourceManager::reset() {
    // Flushing comes first so that queued loads are taken, then the groups go so that the handles
    // they held no longer raise the use counts tested below.
    flushPendingResources();
    destroyAllGroups();
    Array<ResourceHandle*> dropped;
    {
        // The groups mutex goes before the registry mutex, as in releaseAll; taking them in
        // opposite orders on two threads could deadlock.
        MutexLock groups(m_groupsMutex);
        MutexLock lock(m_registryMutex);
        u32 keys = 0;
        m_registry.forEach([this, &keys](u32 key, ResourceHandle* handle) {
            // Entries that are unloaded, queued, loading, awaiting a download or failed stay
            // registered.
            if (handle->getState() != Resource::stateLoaded) {
                return;
            }
            if (handle->useCount() > 1 && !handle->resource()->forceReleasable()) {
                return;
            }
            if (keys < m_scratch.count()) {
                m_scratch[keys] = key;
            } else {
                m_scratch.pushBack(key);
            }
            ++keys;
        });
        for (u32 i = 0; i < keys; ++i) {
            // Removed after the walk, so the map does not change underneath forEach.
            dropped.pushBack(m_registry.remove(m_scratch[i]));
        }
    }
    for (ResourceHandle* handle : dropped) {
        delete handle;
    }
}

void ResourceManager::releaseAll() {
    destroyAllGroups();
    // One pass may not be enough: if resource A holds the last outside handle to B, the first pass
    // deletes A and the next can then collect B. A pass that drops nothing ends the loop.
    while (gc(-1.0f) > 0) {
    }
    Array<ResourceHandle*> remaining;
    {
        MutexLock groups(m_groupsMutex);
        MutexLock lock(m_registryMutex);
        m_registry.forEach([&remaining](u32, ResourceHandle* handle) { remaining.pushBack(handle); });
        m_registry.clear();
    }
    for (ResourceHandle* handle : remaining) {
        Resource* resource = handle->resource();
        if (resource != nullptr && isForceUnloadType(resource)) {
            // Deleting the handle gives up just the registry's use, so a resource held elsewhere
            // would keep its data; unloading first frees the data and leaves the holders an
            // unloaded object.
            resource->doUnload();
        }
        delete handle;
    }
}

void ResourceManager::debugDump() {
    MutexLock lock(m_registryMutex);
    u64 sum = 0;
    m_registry.forEach([&sum](u32, ResourceHandle* handle) {
        const Resource* resource = handle->resource();
        const char* text = resource != nullptr && resource->uriRecord() != nullptr ? resource->uriRecord()->uri.text() : "";
        sum += static_cast<u64>(text[0]) + handle->useCount() + handle->getState();
    });
    static_cast<void>(sum);
}

// Service slots

bool ResourceManager::start() {
    if (isStarted()) {
        return true;
    }
    // Cleared before the jobs are submitted, because after an earlier stop it is still 1 and both
    // jobs would end at once.
    m_stopping.store(0);
    {
        MutexLock queue(m_loadQueueMutex);
        // Submitted before the started flag is set, with the mutex that requestLoad also takes, so
        // no load job can get in ahead of the context.
        m_loadQueue.submit(&m_contextJob, 0, false, false);
        m_started.store(1);
    }
    {
        MutexLock queue(m_downloadQueueMutex);
        // Submitted once: this job loops by itself until stop.
        m_downloadQueue.submit(&m_downloadJob, 0, false, false);
    }
    return true;
}

void ResourceManager::update() {
    if (isStarted()) {
        drainCompletions();
    }
}

bool ResourceManager::stop() {
    {
        // From here requestLoad and requestDownload refuse, and both jobs end.
        MutexLock queue(m_loadQueueMutex);
        m_started.store(0);
        m_stopping.store(1);
    }
    {
        MutexLock queue(m_downloadQueueMutex);
        // The load-queue mutex is free by now. The poller may be inside requestLoad waiting for
        // it, and joining the poller while holding it would deadlock.
        m_downloadQueue.stop();
    }
    drainDownloadRequests();
    {
        MutexLock queue(m_loadQueueMutex);
        // Emptied before the join, so the loader has at most its current request left to finish.
        drainLoadRequests();
    }
    // Joined without the load-queue mutex: a loader that asks for a load
    // while the queue stops must not wait for this very stop.
    m_loadQueue.stop();
    // What the load job put back or asked for before it saw the stop.
    drainLoadRequests();
    // A load that was still running may have passed the started test in requestDownload and pushed
    // its request after the first drain.
    drainDownloadRequests();
    m_loadThread.store(0);
    // Last, when both threads are joined and no job can look up or load a resource while the
    // registry empties.
    releaseAll();
    return true;
}

ResourceManager* getResourceManager() {
    return ServiceRegistry::get<ResourceManager>();
}

} // namespace kelvo
