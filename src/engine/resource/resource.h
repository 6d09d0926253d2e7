#pragma once
// Resources: everything a story loads from files. One Resource object exists
// per address; every user shares it through a ResourceHandle, which counts
// its users atomically and deletes the resource with the last release. A
// ResourceGroup is a script-visible set of handles loaded ahead as a batch.
// Binary resource files start with a 12-byte common header.
//
// Lock order (never taken the other way round):
//   groups mutex -> registry mutex                       (ResourceManager)
//   downloadLock -> load-queue mutex -> a resource's loadLock
//   a group's mutex -> load-queue mutex                  (prefetch)
// A loader may take the registry mutex while it holds its own loadLock;
// collection releases resources only after it has let go of the registry
// mutex, so the two never nest the other way.

#include "engine/core/array.h"
#include "engine/core/hashmap.h"
#include "engine/core/thread.h"
#include "engine/core/typerecord.h"
#include "engine/core/types.h"

#include <atomic>

namespace kelvo {

class ResourceManager;
class Stream;
class Uri;
struct UriRecord;

// The common header: magic, the FNV-1a hash of the type name, the version.
inline constexpr u32 kResourceHeaderMagic = 0x0D00D135u;
inline constexpr u32 kResourceHeaderSize = 12;

// Waits and budgets of loading. Process-wide; tests lower them so that no
// test sleeps for minutes. Workers read them at any time.
struct ResourceTimings {
    u32 downloadWaitMs = 15000;  // acquire's longest wait for a downloading file
    u32 downloadBudget = 120000; // poller passes before a missing file fails
    u32 pollMicros = 1000;       // sleep between poller passes, and between load passes that only put back
};
ResourceTimings resourceTimings();
void setResourceTimings(const ResourceTimings& timings);

// Abstract base of every resource type; types add their fields after these.
// Slot order: getType, destructors, writeReport, forceReleasable, load, unload.
class Resource {
public:
    enum State : u32 {
        stateStale = 0,            // set from outside on a loaded resource; acquire reloads it
        stateQueued = 1,           // a load request is on the load queue
        stateUnloaded = 2,         // after construction, unload, or a download that arrived
        stateLoaded = 3,
        stateAwaitingDownload = 4, // its file is not there yet (never on the render thread)
        stateFailed = 5,           // stays failed until the manager drops it
    };

    Resource();

    // "Resource", no parent; every type's record has it as its parent.
    static const TypeRecord* typeRecord();
    virtual const TypeRecord* getType() const { return typeRecord(); }
    virtual ~Resource();
    // Writes a text report about the resource; nothing by default.
    virtual void writeReport(const char* path);
    // May ResourceManager::reset drop it while others still hold it?
    virtual bool forceReleasable() const { return false; }
    // Reads the resource from path. Runs under loadLock, on "KL_LOAD_Q" (with
    // the loader's GL context current) or on the thread that acquires it.
    virtual bool load(const char* path, u32 groupId) = 0;
    // Frees what load made. Runs under loadLock.
    virtual void unload() = 0;

    // One atomic load; no lock.
    u32 getState() const { return m_state.load(std::memory_order_acquire); }
    // Under loadLock.
    void setState(u32 state);

    // Under loadLock, only below state 3: takes the file path of the
    // resource's address; stops in state 4 when needsDownload says so; else
    // load, then 3 on success and 5 on failure. A resource without an
    // address fails.
    void doLoad(u32 groupId);
    // Under loadLock: a loaded (3) or stale (0) resource is unloaded, state 2.
    void doUnload();
    // False on the engine's render thread (there a load is attempted and
    // fails if the file is missing) and when the default file system has the
    // path; otherwise state 4 and true. Called under loadLock.
    bool needsDownload(const char* path);
    // Waits while the state is 1 (queued), sleeping on loadLock while a load
    // holds it. Ends early when the load queue has put the request back for
    // a chunk that is not mounted yet: that wait may depend on the very
    // thread that waits (the render thread mounts chunks).
    void waitLoaded();
    // Only in state 4. Without wait: failed (5) at once. With wait: until the
    // state changes, or failed after the download wait (15000 ms). Failed is
    // set only while the state is still 4.
    void waitDownload(bool wait);

    // Reads the magic, then (only when it matches) the type hash, then (only
    // when that is this type's) the version. The version when it lies in
    // [minVersion, maxVersion], else -1. The stream stays behind the last
    // field read; a field the stream cannot give whole is not consumed and is
    // reported through the stream's read-error hook.
    i32 readHeader(Stream& stream, u32 minVersion, u32 maxVersion);
    // The magic, this type's hash and the version, as three u32 values.
    void writeHeader(Stream& stream, u32 version);

    // Set when an acquire met the resource queued and waited for its load or
    // loaded it itself.
    u8 coerced() const { return m_coerced.load(std::memory_order_relaxed); }
    // The address record (owned by the UriManager); null for a resource the
    // manager did not make.
    const UriRecord* uriRecord() const { return m_uriRecord; }
    // The file path of the address; "" without one.
    const char* path() const;

    Resource(const Resource&) = delete;
    Resource& operator=(const Resource&) = delete;

private:
    friend class ResourceHandle;
    friend class ResourceManager;

    // Failed (5) when the state is still 4: for a download nobody polls.
    void failIfAwaitingDownload();
    // Compare-and-set of the state word.
    bool changeState(u32 from, u32 to);

    std::atomic<u32> m_state{stateUnloaded};
    Mutex m_loadLock;     // held while loading, unloading and setting the state
    Mutex m_downloadLock; // held while the download wait or poller changes the state
    std::atomic<u8> m_coerced{0};
    std::atomic<u8> m_parked{0}; // its request waits for a chunk to be mounted
    const UriRecord* m_uriRecord = nullptr;
};

// A shared reference to a resource, copied by value: {resource, shared use
// count, Uri hash, type hash}; 24 zero bytes when null. All handles of one
// resource share one heap counter, changed only atomically. Any thread may
// copy and release handles.
class ResourceHandle {
public:
    ResourceHandle() = default;
    // Counts one more user (nothing for a null handle).
    ResourceHandle(const ResourceHandle& other);
    // Takes the new reference before releasing the old one, so a source that
    // lives inside the old resource is read before that resource can go.
    // Nothing happens when both name the same resource, Uri and type.
    ResourceHandle& operator=(const ResourceHandle& other);
    // Releases.
    ~ResourceHandle() { release(); }

    // A new handle with its counter at 1; it owns resource.
    static ResourceHandle make(Resource* resource, u32 uriHash, u32 typeHash);

    // Without a counter nothing. Else one user less, and this handle becomes
    // null; the last release unloads and deletes the resource and the counter.
    void release();
    // The same; force has no meaning of its own.
    void release(bool force);

    bool isValid() const { return m_resource != nullptr; }
    u32 getUriHash() const { return m_uriHash; }
    u32 getTypeHash() const { return m_typeHash; }
    // The users; 0 without a counter.
    u64 useCount() const { return m_count != nullptr ? m_count->load(std::memory_order_acquire) : 0; }
    // The resource's state, 5 for a null handle.
    u32 getState() const { return m_resource != nullptr ? m_resource->getState() : Resource::stateFailed; }
    // The resource without loading it (null for a null handle).
    Resource* resource() const { return m_resource; }
    // A copy of the registered address; empty for a null handle or one whose
    // resource has no address.
    Uri getUri() const;

    // The loaded resource, or null: the entry point of every user. A loaded
    // resource is one load of the state word and a compare. Otherwise:
    // awaiting download is waited for (when the manager waits for downloads)
    // or failed; unloaded or stale is loaded on this thread; queued is loaded
    // here with loadNow, else waited for. The result is the resource only
    // once it is loaded, null once it failed (or while its request waits for
    // a chunk that is not mounted).
    Resource* acquire(bool loadNow) const {
        Resource* resource = m_resource;
        if (resource != nullptr && resource->m_state.load(std::memory_order_acquire) == Resource::stateLoaded) {
            return resource;
        }
        return acquireSlow(loadNow);
    }

    // acquire, but only when the handle was made for type T (a handle made
    // for another type gives null, never a bad cast). Every type's fromHandle
    // goes through here.
    template <typename T>
    T* acquireAs(bool loadNow) const {
        if (m_resource == nullptr || m_typeHash != T::typeRecord()->hash()) {
            return nullptr;
        }
        return static_cast<T*>(acquire(loadNow));
    }

    // The u32 type hash, then the address in its binary form. Short writes go
    // to the stream's write-error hook.
    void write(Stream& stream) const;
    // Reads what write wrote and becomes ResourceManager::getResource of it.
    // The handle becomes null, and nothing is looked up, on a short read, an
    // empty or malformed address, or a type hash without a factory. Never
    // loads anything. True when the handle is valid afterwards.
    bool read(Stream& stream);

private:
    Resource* acquireSlow(bool loadNow) const;

    Resource* m_resource = nullptr;
    std::atomic<u64>* m_count = nullptr;
    u32 m_uriHash = 0;
    u32 m_typeHash = 0;
};

static_assert(sizeof(ResourceHandle) == 24, "a handle is 24 bytes");

// A script-visible set of handles, one per address, with the ones added since
// the last prefetch. Reference counted by the manager (under its groups
// mutex); its contents are guarded by its own mutex.
class ResourceGroup {
public:
    ResourceGroup(ResourceManager* manager, u32 id);
    // Releases every handle of both containers.
    virtual ~ResourceGroup();
    // Deletes the group.
    virtual void destroy();

    // One more reference; the highest count is kept.
    void retain();
    // One reference less; the last (from 1, or a group nobody retained) destroys it.
    void release();
    u32 refCount() const { return m_refCount; }
    u32 peakRefCount() const { return m_peakRefCount; }

    // A new address joins the set and the not-yet-prefetched list; an address
    // already in the group changes nothing.
    void addResource(const ResourceHandle& handle);
    // Requests a load of every handle not yet prefetched, with this group's
    // id, and empties that list.
    void prefetch();
    u32 getCount();
    u32 getId() const { return m_id; }
    // out is emptied, then gets every handle of the set in state 1
    // (respectively 3); returns how many.
    u32 getPending(Array<ResourceHandle>* out);
    u32 getLoaded(Array<ResourceHandle>* out);

    ResourceGroup(const ResourceGroup&) = delete;
    ResourceGroup& operator=(const ResourceGroup&) = delete;

private:
    u32 collect(Array<ResourceHandle>* out, u32 state);

    u32 m_refCount = 0;
    u32 m_peakRefCount = 0;
    u32 m_id = 0;
    Array<ResourceHandle> m_unprefetched;
    HashMap<ResourceHandle> m_handles; // Uri hash -> handle
    u32 m_handleCount = 0;
    Mutex m_mutex;
    ResourceManager* m_manager;
};

} // namespace kelvo
