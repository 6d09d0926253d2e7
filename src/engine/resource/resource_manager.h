#pragma once
// The ResourceManager service owns every resource of the running story. It
// hands out one shared handle per address (creating the resource through the
// ResourceFactoryService, never loading it), loads ahead of time on the job
// queue "KL_LOAD_Q" (whose thread has a GL context shared with the render
// thread), watches files that are still downloading with one poller on
// "KL_DOWNLOAD_Q", resolves search addresses, collects unused resources and
// drops everything at stop.
//
// Threads: the render thread (lookups, acquire, update, groups, collection,
// scripts), "KL_LOAD_Q" (the load job, and loaders that look up resources)
// and "KL_DOWNLOAD_Q" (the poller). Lock order: see resource.h.

#include "engine/core/array.h"
#include "engine/core/job_queue.h"
#include "engine/core/lockfree_queue.h"
#include "engine/core/service.h"
#include "engine/core/string.h"
#include "engine/core/thread.h"
#include "engine/core/types.h"
#include "engine/filesystem/pointer_map.h"
#include "engine/resource/resource.h"

#include <atomic>

namespace kelvo {

class Uri;
class UriManager;

// What the load thread needs of graphics: its shared GL context, made
// current once before any load, and a finish after every successful load so
// that what the load made is complete before the render thread uses it.
// Both run on "KL_LOAD_Q".
class LoaderGraphics {
public:
    virtual ~LoaderGraphics() = default;
    virtual bool makeContextCurrent() = 0;
    virtual void finish() = 0;
};

class ResourceManager : public IService {
public:
    KELVO_DECLARE_TYPE();

    // Fetches the UriManager (created first when absent) and becomes the
    // engine's direct pointer when there is none.
    ResourceManager();
    // Stops (when started) and releases everything.
    ~ResourceManager() override;

    // Lookup and creation.

    // The handle of the resource of uri: a '?' address first tries each search
    // prefix in order (prefix + ":" + the address between its first ':' and
    // any '#') and takes the first that exists. A registered address gives a
    // copy of its handle whatever typeHash says. Otherwise a new resource of
    // typeHash's factory, registered (the registry holds one use count) and
    // not loaded. Null handle for a type without a factory, a factory that
    // makes nothing, or an address without a file path (no scheme, absolute,
    // or with a ".." component).
    ResourceHandle getResource(const Uri& uri, u32 typeHash);
    // The same; a null uri gives the null handle.
    ResourceHandle getResource(const Uri* uri, u32 typeHash);
    // False until start and after stop. True for a registered address, or
    // when the default file system has its path as a file or directory.
    bool exists(const Uri& uri);
    // Appended unless an equal text is in the list. Added on the render
    // thread before loads run.
    void addSearchPrefix(const char* text);
    // The flag acquire passes to the download wait; on after construction.
    void setWaitForDownloads(bool on) { m_waitForDownloads.store(on ? 1 : 0); }
    bool getWaitForDownloads() const { return m_waitForDownloads.load() != 0; }
    // A factory is registered for typeHash.
    bool hasFactory(u32 typeHash);

    // Loading ahead of time.

    // Only when started and only for an unloaded (2) resource: the state
    // becomes queued (1) in one compare-and-set, the request is queued and the
    // load job submitted. Anything else is left alone.
    void requestLoad(const ResourceHandle& handle, u32 groupId);
    // Only when started: the poller watches path, at most budget passes.
    void requestDownload(const ResourceHandle& handle, u32 groupId, const char* path, u32 budget);
    // Requests queued and not yet taken by the load job.
    u32 getPendingResourceCount() const { return static_cast<u32>(m_loadCounts.load()); }
    // Yields and drains finished loads until the load job has taken every
    // request, or every request still pending is one it put back for a chunk
    // that is not mounted (those wait for the render thread's frame). The
    // last load may still be running.
    void flushPendingResources();

    // Groups; an id of 0 is ignored everywhere.

    // The group, created when absent; one more reference. Returns id.
    u32 createResourceGroup(u32 id);
    // The group is created (unreferenced) when absent; then addResource.
    void addToGroup(u32 id, const ResourceHandle& handle);
    // Below two references the group leaves the map; then one reference less.
    void destroyResourceGroup(u32 id);
    ResourceGroup* getGroup(u32 id);
    void prefetchGroup(u32 id);
    // The group's getPending / getLoaded; out emptied and 0 without a group.
    u32 getPendingResources(u32 id, Array<ResourceHandle>* out);
    u32 getLoadedResources(u32 id, Array<ResourceHandle>* out);

    // Collection (render thread, one call at a time).

    // Drops entries that only the registry holds, one by one; with a budget
    // of 0 or more, stops once that many milliseconds have passed since the
    // first removal (so at least one goes). Returns the number dropped.
    u32 gc(f32 budgetMs);
    // Flushes, destroys every group, and drops every loaded entry that nobody
    // else uses or that is force-releasable (it stays alive for its holders,
    // and the next getResource of its address makes a new one).
    void reset();
    // Destroys every group, collects until nothing goes, then empties the
    // registry; resources of the types ModelResource, AudioResource,
    // AnimResource, ParticleSystemResource and FlipbookResource are unloaded
    // at once even while others hold them.
    void releaseAll();
    // Walks the registry; no visible effect.
    void debugDump();
    // Entries in the registry.
    u32 registryCount();

    // Service slots.

    // Starts the loader (its first job makes the loader's GL context current)
    // and the poller; true.
    bool start() override;
    // When started: completes the load queue's finished jobs.
    void update() override;
    bool pause() override { return true; }
    bool resume() override { return true; }
    // Stops both queues (threads joined); requests still queued are dropped,
    // their resources back to loadable; then releaseAll. True.
    bool stop() override;

    bool isStarted() const { return m_started.load() != 0; }
    // The thread of "KL_LOAD_Q" while started, else 0.
    u64 loadThread() const { return m_loadThread.load(); }
    // Nanoseconds the load job spent on requests.
    u64 loadTimeNanoseconds() const { return m_loadTime.load(); }
    UriManager* uriManager() const { return m_uriManager; }

    // The graphics of the load thread, read when the loader starts and after
    // each load. Null: the render device's first shared context and its
    // finish (nothing without a render device).
    static void setLoaderGraphics(LoaderGraphics* graphics);

    ResourceManager(const ResourceManager&) = delete;
    ResourceManager& operator=(const ResourceManager&) = delete;

private:
    struct LoadRequest {
        ResourceHandle handle;
        u32 groupId = 0;
        u8 parked = 0; // put back for a chunk that is not mounted
    };
    struct DownloadRequest {
        ResourceHandle handle;
        u32 groupId = 0;
        String path;
        u32 budget = 0;
    };
    // A job that runs one of the manager's job bodies; completes nothing.
    class ManagerJob : public Job {
    public:
        using Body = u32 (ResourceManager::*)();
        ManagerJob(ResourceManager* manager, Body body) : m_manager(manager), m_body(body) {}
        u32 execute(u64) override { return (m_manager->*m_body)(); }
        void complete(u32) override {}

    private:
        ResourceManager* m_manager;
        Body m_body;
    };

    u32 runLoaderContext();
    u32 runLoads();
    u32 runDownloads();
    bool stopping() const;
    // The request's chunk is known to the story's network file system but not
    // mounted yet.
    static bool waitsForChunk(const char* path);
    void pushLoadRequest(const LoadRequest& request);
    // Drops a request: a queued resource becomes loadable again.
    static void dropLoadRequest(LoadRequest& request);
    u32 drainLoadRequests();
    u32 drainDownloadRequests();
    void drainCompletions();
    // Takes every group out of the map (under the groups mutex) and deletes
    // them after letting go of it.
    void destroyAllGroups();
    ResourceGroup* findOrMakeGroupLocked(u32 id);

    // The registry: Uri hash -> the registry's own handle.
    PointerMap<ResourceHandle> m_registry;
    PointerMap<ResourceGroup> m_groups;
    Mutex m_groupsMutex;
    // Uri hashes of the entries gc is about to drop.
    Array<u32> m_scratch;
    Mutex m_registryMutex;

    JobQueue m_loadQueue;
    JobQueue m_downloadQueue;
    Mutex m_loadQueueMutex;
    Mutex m_downloadQueueMutex;

    LockFreeQueue<LoadRequest> m_loadRequests{false};
    Mutex m_loadProducerMutex;
    Mutex m_loadConsumerMutex;
    // Low 32 bits: requests pending; high 32 bits: those of them put back for
    // an unmounted chunk. One word, so a flush reads both at once.
    std::atomic<u64> m_loadCounts{0};

    LockFreeQueue<DownloadRequest> m_downloadRequests{false};
    Mutex m_downloadProducerMutex;
    Mutex m_downloadConsumerMutex;

    ManagerJob m_contextJob{this, &ResourceManager::runLoaderContext};
    ManagerJob m_loadJob{this, &ResourceManager::runLoads};
    ManagerJob m_downloadJob{this, &ResourceManager::runDownloads};
    std::atomic<u64> m_loadTime{0};

    Array<String> m_searchPrefixes;
    std::atomic<u8> m_started{0};
    // Set at the start of stop; the jobs watch it (a job queue joins only
    // after its current job returns).
    std::atomic<u8> m_stopping{0};
    std::atomic<u8> m_waitForDownloads{1};
    std::atomic<u64> m_loadThread{0};
    UriManager* m_uriManager;
};

// The service, created on first use.
ResourceManager* getResourceManager();

} // namespace kelvo
