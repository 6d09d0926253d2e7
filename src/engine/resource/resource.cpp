/*
 * Moves resources through their load states, counts their users and batches them in groups. A
 * handle's acquire falls into acquireSlow when the resource is not loaded, which loads it on the
 * calling thread or waits for another thread until the state is loaded or failed. Loading and
 * unloading run under the resource's load lock, while the state word is atomic so that waiters can
 * watch it without that lock. Handles share one heap counter, and the release that brings it to
 * zero unloads and deletes the resource. A group keeps its own handles, so its members stay alive
 * as long as it does.
 */
#include "engine/resource/resource.h"

#include "engine/core/engine_core.h"
#include "engine/core/timer.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/filesystem/uri.h"
#include "engine/resource/resource_manager.h"

#include <sched.h>
#include <unistd.h>

#include <climits>

namespace kelvo {

namespace {

// Each value is atomic by itself, but the three are not stored as a unit: a reader running during
// setResourceTimings may see a mix of old and new.
std::atomic<u32> s_downloadWaitMs{15000};
std::atomic<u32> s_downloadBudget{120000};
std::atomic<u32> s_pollMicros{1000};

// Without an engine, or while its render thread is still 0, no thread counts as the render thread,
// so needsDownload may park a missing file from any of them.
bool onRenderThread() {
    EngineCore* engine = EngineCore::instance();
    return engine != nullptr && engine->renderThread() != 0 && engine->renderThread() == Thread::currentId();
}

} // namespace

ResourceTimings resourceTimings() {
    ResourceTimings timings;
    timings.downloadWaitMs = s_downloadWaitMs.load(std::memory_order_relaxed);
    timings.downloadBudget = s_downloadBudget.load(std::memory_order_relaxed);
    timings.pollMicros = s_pollMicros.load(std::memory_order_relaxed);
    return timings;
}

void setResourceTimings(const ResourceTimings& timings) {
    s_downloadWaitMs.store(timings.downloadWaitMs, std::memory_order_relaxed);
    s_downloadBudget.store(timings.downloadBudget, std::memory_order_relaxed);
    s_pollMicros.store(timings.pollMicros, std::memory_order_relaxed);
}

// Resource

KELVO_DEFINE_TYPE(Resource, "Resource", nullptr)

Resource::Resource() {
    m_loadLock.init(false);
    m_downloadLock.init(false);
}

Resource::~Resource() {
    m_downloadLock.destroy();
    m_loadLock.destroy();
}

void Resource::writeReport(const char*) {}

const char* Resource::path() const {
    return m_uriRecord != nullptr ? m_uriRecord->path.text() : "";
}

void Resource::setState(u32 state) {
    MutexLock lock(m_loadLock);
    m_state.store(state, std::memory_order_release);
}

// Succeeds only if the state is still from. On failure the state found is written to the local
// copy of from and dropped; the result is the only sign.
bool Resource::changeState(u32 from, u32 to) {
    return m_state.compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

void Resource::doLoad(u32 groupId) {
    MutexLock lock(m_loadLock);
    // Covers loaded (3), awaiting download (4) and failed (5). A second thread that slept on the
    // lock during a load finds 3 or 5 here and does not load again.
    if (getState() >= stateLoaded) {
        return;
    }
    if (m_uriRecord == nullptr || m_uriRecord->path.isEmpty()) {
        // Stored directly rather than through setState, which would take the load lock this
        // function already holds.
        m_state.store(stateFailed, std::memory_order_release);
        return;
    }
    const char* file = m_uriRecord->path.text();
    // needsDownload has already set state 4, so returning here must not overwrite it with failed.
    if (needsDownload(file)) {
        return;
    }
    bool loaded = load(file, groupId);
    m_state.store(loaded ? stateLoaded : stateFailed, std::memory_order_release);
}

void Resource::doUnload() {
    MutexLock lock(m_loadLock);
    // In the other states nothing is held, so unload is not called and the state stays: a failed
    // resource remains failed.
    u32 state = getState();
    // A stale resource still holds what its last load made.
    if (state == stateLoaded || state == stateStale) {
        unload();
        m_state.store(stateUnloaded, std::memory_order_release);
    }
}

bool Resource::needsDownload(const char* file) {
    if (onRenderThread()) {
        return false;
    }
    FileSystem* fs = FileSystemRegistry::getDefault();
    // A pathType of 0 means the path was not found. With no default file system the file also
    // counts as missing.
    if (fs != nullptr && fs->pathType(file) != 0) {
        return false;
    }
    m_state.store(stateAwaitingDownload, std::memory_order_release);
    return true;
}

void Resource::waitLoaded() {
    // While the request is queued but its load has not begun, the lock is free and the loop merely
    // yields. Once a load runs, the lock blocks until doLoad has stored the new state.
    while (getState() == stateQueued) {
        if (m_parked.load(std::memory_order_acquire) != 0) {
            return;
        }
        // A load in progress holds the lock: sleep on it rather than spin.
        m_loadLock.lock();
        m_loadLock.unlock();
        sched_yield();
    }
}

void Resource::waitDownload(bool wait) {
    if (getState() != stateAwaitingDownload) {
        return;
    }
    if (wait) {
        // Milliseconds to nanoseconds, widened first: 15000 ms becomes 15,000,000,000, which does
        // not fit in 32 bits.
        const u64 limit = static_cast<u64>(resourceTimings().downloadWaitMs) * 1000000u;
        const u64 began = clockNanoseconds();
        for (;;) {
            if (getState() != stateAwaitingDownload) {
                return;
            }
            // Taking and dropping the lock sleeps through a state change in progress, so the time
            // check below does not give up in the middle of one.
            m_downloadLock.lock();
            m_downloadLock.unlock();
            if (clockNanoseconds() - began > limit) {
                break;
            }
            usleep(1);
        }
    }
    failIfAwaitingDownload();
}

void Resource::failIfAwaitingDownload() {
    // The poller may have just seen the file arrive: only a wait still
    // unanswered fails.
    MutexLock lock(m_downloadLock);
    changeState(stateAwaitingDownload, stateFailed);
}

i32 Resource::readHeader(Stream& stream, u32 minVersion, u32 maxVersion) {
    u32 value = 0;
    if (readU32Array(stream, &value, 1) != 1 || value != kResourceHeaderMagic) {
        return -1;
    }
    if (readU32Array(stream, &value, 1) != 1 || value != getType()->hash()) {
        return -1;
    }
    if (readU32Array(stream, &value, 1) != 1) {
        return -1;
    }
    // The INT_MAX bound keeps the cast below from turning a huge version negative, where it could
    // pass for the -1 that means failure.
    if (value < minVersion || value > maxVersion || value > static_cast<u32>(INT_MAX)) {
        return -1;
    }
    return static_cast<i32>(value);
}

void Resource::writeHeader(Stream& stream, u32 version) {
    const u32 header[3] = {kResourceHeaderMagic, getType()->hash(), version};
    writeU32Array(stream, header, 3);
}

// ResourceHandle

ResourceHandle::ResourceHandle(const ResourceHandle& other)
    : m_resource(other.m_resource), m_count(other.m_count), m_uriHash(other.m_uriHash),
      m_typeHash(other.m_typeHash) {
    if (m_count != nullptr) {
        // Relaxed is enough for an increment: other already holds a reference, so the counter
        // cannot vanish meanwhile.
        m_count->fetch_add(1, std::memory_order_relaxed);
    }
}

ResourceHandle& ResourceHandle::operator=(const ResourceHandle& other) {
    if (m_resource == other.m_resource && m_uriHash == other.m_uriHash && m_typeHash == other.m_typeHash) {
        return *this;
    }
    // other may live inside the resource this handle is about to release:
    // read it and count the new reference first.
    Resource* resource = other.m_resource;
    std::atomic<u64>* count = other.m_count;
    const u32 uriHash = other.m_uriHash;
    const u32 typeHash = other.m_typeHash;
    if (count != nullptr) {
        count->fetch_add(1, std::memory_order_relaxed);
    }
    release();
    m_resource = resource;
    m_count = count;
    m_uriHash = uriHash;
    m_typeHash = typeHash;
    return *this;
}

// Call once per resource. A second make would create a separate counter, and each counter reaching
// zero would delete the same object; further handles must be copies.
ResourceHandle ResourceHandle::make(Resource* resource, u32 uriHash, u32 typeHash) {
    ResourceHandle handle;
    if (resource == nullptr) {
        return handle;
    }
    handle.m_resource = resource;
    handle.m_count = new std::atomic<u64>(1);
    handle.m_uriHash = uriHash;
    handle.m_typeHash = typeHash;
    return handle;
}

void ResourceHandle::release() {
    std::atomic<u64>* count = m_count;
    Resource* resource = m_resource;
    if (count == nullptr) {
        return;
    }
    // The handle is cleared before anything is freed: it may live inside the
    // resource it releases.
    m_resource = nullptr;
    m_count = nullptr;
    m_uriHash = 0;
    m_typeHash = 0;
    // fetch_sub returns the count before the decrement, so 1 marks the last user: from 2 the
    // handle just leaves, from 1 it frees. The acquire-release order makes the other users' writes
    // visible before the delete.
    if (count->fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    if (resource != nullptr) {
        // Must come before the delete: the base destructor does not call unload, and by then the
        // derived part would be gone.
        resource->doUnload();
        delete resource;
    }
    delete count;
}

void ResourceHandle::release(bool) {
    release();
}

Uri ResourceHandle::getUri() const {
    if (m_uriHash == 0 || m_resource == nullptr || m_resource->m_uriRecord == nullptr) {
        return Uri();
    }
    return m_resource->m_uriRecord->uri;
}

// The state is read afresh on each pass. An unloaded resource goes 2 to 3 and is returned on the
// next pass, or 2 to 5 and yields null; if its file is missing it goes 2 to 4, and
// failIfAwaitingDownload turns that into 5.
Resource* ResourceHandle::acquireSlow(bool loadNow) const {
    Resource* resource = m_resource;
    if (resource == nullptr) {
        return nullptr;
    }
    ResourceManager* manager = g_resourceManager;
    // Every branch either ends or moves the state on; each wait has an end.
    for (;;) {
        switch (resource->getState()) {
        case Resource::stateLoaded:
            return resource;
        case Resource::stateFailed:
            return nullptr;
        case Resource::stateAwaitingDownload:
            // If the state leaves 4 during the wait, the next pass acts on the new one: 2 leads to
            // a load on this thread.
            resource->waitDownload(manager != nullptr && manager->getWaitForDownloads());
            break;
        case Resource::stateUnloaded:
            // Nobody polls for a file this thread finds missing.
            resource->doLoad(0);
            resource->failIfAwaitingDownload();
            break;
        case Resource::stateQueued:
            resource->m_coerced.store(1, std::memory_order_relaxed);
            // The load thread never waits for its own queue.
            if (loadNow || (manager != nullptr && manager->loadThread() == Thread::currentId())) {
                resource->doLoad(0);
                resource->failIfAwaitingDownload();
            } else {
                resource->waitLoaded();
                if (resource->getState() == Resource::stateQueued) {
                    return nullptr; // waiting for a chunk that is not mounted yet
                }
            }
            break;
        case Resource::stateStale:
            // Moves stale (0) to unloaded (2), freeing the old content first; doLoad alone would
            // accept state 0 and load over it.
            resource->doUnload();
            resource->doLoad(0);
            resource->failIfAwaitingDownload();
            break;
        default:
            return nullptr;
        }
    }
}

void ResourceHandle::write(Stream& stream) const {
    writeU32Array(stream, &m_typeHash, 1);
    getUri().write(stream);
}

bool ResourceHandle::read(Stream& stream) {
    // Released up front, so every early return below leaves a null handle.
    release();
    u32 typeHash = 0;
    if (readU32Array(stream, &typeHash, 1) != 1) {
        return false;
    }
    Uri uri;
    if (!uri.read(stream) || uri.isEmpty()) {
        return false;
    }
    ResourceManager* manager = g_resourceManager;
    if (manager == nullptr || !manager->hasFactory(typeHash)) {
        return false;
    }
    *this = manager->getResource(uri, typeHash);
    return isValid();
}

// ResourceGroup

ResourceGroup::ResourceGroup(ResourceManager* manager, u32 id)
    : m_id(id), m_handles(kDefaultBucketCount), m_manager(manager) {
    m_mutex.init(false);
}

ResourceGroup::~ResourceGroup() {
    m_unprefetched.release();
    m_handles.release();
    m_mutex.destroy();
}

void ResourceGroup::destroy() {
    // The group is gone after this call, so release must not touch a member once destroy returns.
    delete this;
}

void ResourceGroup::retain() {
    ++m_refCount;
    if (m_refCount > m_peakRefCount) {
        m_peakRefCount = m_refCount;
    }
}

void ResourceGroup::release() {
    // A group made by addToGroup alone has no reference to give back; it
    // goes too, rather than wrapping its count and staying forever.
    if (m_refCount > 1) {
        --m_refCount;
        return;
    }
    // From 2 the count drops to 1 and the group stays; from 1 or 0 it ends here.
    m_refCount = 0;
    destroy();
}

void ResourceGroup::addResource(const ResourceHandle& handle) {
    MutexLock lock(m_mutex);
    if (m_handles.findValue(handle.getUriHash()) != nullptr) {
        return;
    }
    m_handles.insert(handle.getUriHash(), handle);
    ++m_handleCount;
    // The list holds a second reference. prefetch drops that one, while the handle in the map
    // keeps the resource alive.
    m_unprefetched.pushBack(handle);
}

// Requests go out with the group's mutex held, so a handle added meanwhile waits and lands in the
// next batch. Without a manager the list is emptied and nothing is requested.
void ResourceGroup::prefetch() {
    MutexLock lock(m_mutex);
    if (m_manager != nullptr) {
        for (const ResourceHandle& handle : m_unprefetched) {
            m_manager->requestLoad(handle, m_id);
        }
    }
    m_unprefetched.release();
}

u32 ResourceGroup::getCount() {
    MutexLock lock(m_mutex);
    return m_handleCount;
}

u32 ResourceGroup::collect(Array<ResourceHandle>* out, u32 state) {
    if (out == nullptr) {
        return 0;
    }
    // Emptied before the lock is taken: dropping these handles may unload and delete resources,
    // which then happens outside the group's mutex.
    out->release();
    MutexLock lock(m_mutex);
    const HashMap<ResourceHandle>::Bucket* buckets = m_handles.buckets();
    for (u32 b = 0; b < m_handles.bucketCount(); ++b) {
        for (const auto& pair : buckets[b]) {
            // States can change without the group's mutex, so the result is a snapshot: a handle
            // collected as queued may be loaded by the time the caller looks.
            if (pair.value.getState() == state) {
                out->pushBack(pair.value);
            }
        }
    }
    return out->count();
}

u32 ResourceGroup::getPending(Array<ResourceHandle>* out) {
    return collect(out, Resource::stateQueued);
}

u32 ResourceGroup::getLoaded(Array<ResourceHandle>* out) {
    return collect(out, Resource::stateLoaded);
}

} // namespace kelvo
