#pragma once
// The read-only file system over one ".kqp" story package, opened from local
// storage or fetched from an HTTP address by byte ranges.
//
// Format (all integers u32 little-endian): "KQP.", version 1, tableEnd,
// entryCount, then entryCount records of 20 bytes {nameHash (FNV-1a of the
// path as the engine asks for it), storage, offset, size, storedSize}, then
// the files' bytes. Storage 0 is stored, 1 deflate (zlib or gzip), 2 an LZ4
// frame, 3 refuses the table, any other value reads as stored. Equal hashes
// are one entry: a later record wins.
//
// Remote packages fetch the header, then the table, then only the entries the
// story manager asks for, into the download cache. Deflated entries are read
// at any offset through an inflate index built at the first open; LZ4 entries
// are decompressed whole into the cache at the first open. Both live until the
// entry's last handle closes.
//
// Locks, in this order when more than one is held: requestLock (one request,
// cancellation or close at a time, across its downloader calls), stateLock
// (state, busy, pending, entries' open counts, ranges and indexes; waits use
// stateChanged), handleLock (the open handles; every read runs under it),
// fileLock (the local package file's position). No package lock is held while
// the range downloader is configured, started or cancelled.

#include "engine/core/array.h"
#include "engine/core/hashmap.h"
#include "engine/core/string.h"
#include "engine/core/thread.h"
#include "engine/core/types.h"
#include "engine/filesystem/download_cache.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/live_key_map.h"
#include "engine/filesystem/range_downloader.h"

#include <atomic>

namespace kelvo {

struct InflateIndex;
class Stream;

enum PackageStorage : u32 {
    kPackageStored = 0,
    kPackageDeflate = 1,
    kPackageLz4 = 2,
    kPackageInvalid = 3,
};

// One record of the table with its runtime state.
struct PackageEntry {
    u32 nameHash = 0;
    u32 storage = 0;
    u32 offset = 0;      // absolute offset of the stored bytes
    u32 size = 0;        // uncompressed size
    u32 storedSize = 0;  // stored bytes at offset

    u32 downloaded = 0;                          // remote: storedSize once complete, else 0
    CacheRange* cacheRange = DownloadCache::noRange(); // remote: the stored bytes
    InflateIndex* index = nullptr;               // deflate: built at the first open
    CacheRange* readRange = DownloadCache::noRange();  // what reads copy from
    CacheRange* lz4Range = DownloadCache::noRange();   // LZ4: the decompressed bytes
    u32 openCount = 0;                           // open handles
    u8 preparing = 0;                            // an open is building the LZ4 copy or the index
    u8 corrupt = 0;                              // deflate: its bytes do not inflate (until fetched again)
};

struct OpenPackageFile {
    PackageEntry* entry = nullptr;
    u32 position = 0; // uncompressed
    u8 local = 0;     // the bytes come from the local package file
};

class PackageFileSystem : public FileSystem {
public:
    KELVO_DECLARE_TYPE();

    static constexpr u32 kHeaderSize = 16;
    static constexpr u32 kRecordSize = 20;
    static constexpr u32 kVersion = 1;
    static constexpr u32 kHandleBase = 256; // the first handle after begin is 257
    static constexpr i64 kCacheRamBytes = 32 * 1024 * 1024;
    static constexpr u32 kLocalPiece = 1024 * 1024; // LZ4 input from a local file, per read (at most)

    enum State : u32 {
        kIdle = 0,
        kHeaderRequested = 1,
        kTableRequested = 2,
        kReady = 3,
        kClosed = 4, // closed or failed
    };

    using ProgressCallback = void (*)(void* user);
    // Name hashes as keys; the values are not used.
    using KeepSet = HashMap<u32>;

    PackageFileSystem();
    ~PackageFileSystem() override;

    // The downloader remote packages use; not owned. Set before openRemote.
    // Replacing it detaches the package from the one it configured.
    void setRangeDownloader(IRangeDownloader* downloader);

    // Story-manager operations.
    //
    // When not active: idle, local, handles from 257, active.
    void begin();
    // Opens a local package; false (and one logged error) when the cache, the
    // file, the header or the table is refused. Follow every open with close.
    bool openLocal(const char* path);
    // Fetches the header and the table; blocks until the table is read (true)
    // or the download failed, was cancelled or the package closed (false).
    // False at once after a cancelRequests since begin.
    bool openRemote(const char* url);
    // Cancels every download, forgets every entry and handle, closes the file
    // and empties the cache (its pool and file stay for the next package);
    // every waiter returns false. The downloader the
    // package configured is detached, so it never calls into the package
    // again: never close from inside a downloader callback, nor while holding
    // a lock that the progress callback takes.
    void close();
    bool isLocal();
    // Local: true. Remote: the entry exists and all its stored bytes are here.
    bool isEntryReady(u32 nameHash);
    // Local: true. Remote: cancels every pending request, then fetches the
    // entry; true when a download was started.
    bool requestEntry(u32 nameHash);
    // Local: true. Remote: cancels the pending requests whose entries are not
    // in keep, then fetches every listed entry that is not complete; true when
    // a download was started.
    bool requestEntries(const Array<u32>& nameHashes, const KeepSet* keep);
    bool requestEntries(const u32* nameHashes, u32 count, const KeepSet* keep);
    // Remote: cancels the downloads; entries not in keep (all for null) lose
    // their ranges, kept ones keep them and stay incomplete. An open still
    // fetching its header or table fails. Once active, local or remote, the
    // package stays cancelled until the next begin: a later openRemote fails
    // and the waits answer false at once, so a wait that starts after the
    // cancel cannot miss it. Requests still start (playback prefetches).
    void cancelRequests(const KeepSet* keep);
    // Frees the cached bytes of every complete entry without open handles
    // whose hash is not in keep.
    void releaseEntries(const KeepSet* keep);
    // Local: true. Remote: waits while the entry is being fetched; true when
    // it is ready. False when cancelled.
    bool waitForEntry(u32 nameHash);
    // Local: true. Remote: waits until nothing is being fetched; false when
    // the package is closed, failed or cancelled.
    bool waitIdle();
    void setProgressCallback(ProgressCallback callback, void* user);
    // Local: calls the progress callback at once. Remote: asks the downloader
    // to call back, which runs the callback on its thread.
    void requestProgressCallback();

    u32 state();
    bool isActive();
    // The entry of a hash, or null. For tests: the pointer is the package's.
    const PackageEntry* findEntry(u32 nameHash);
    u32 entryCount();
    u32 openHandleCount();
    u32 pendingCount();
    bool isBusy();
    DownloadCache& cache() { return m_cache; }

    // FileSystem operations.
    i32 status() override { return 0; }
    // 1 when the path names an entry, else 0.
    u32 pathType(const char* path) override;
    // The entry's size, else 0.
    u32 fileSize(const char* path) override;
    // The mode is ignored. 0 for an unknown path, a remote entry not complete,
    // an entry whose bytes cannot be had, or an LZ4 copy or inflate index that
    // cannot be made.
    u64 open(const char* path, const char* mode) override;
    // open of the path whose FNV-1a is nameHash (a package knows no names).
    u64 openEntry(u32 nameHash);
    bool close(u64 handle) override;
    bool makeDir(const char*, u32) override { return false; }
    bool makeDirs(const char*) override { return false; }
    i32 chmod(const char*, u32) override { return 0; }
    bool flush(u64) override { return true; }
    i32 printf(u64, const char*, ...) override __attribute__((format(printf, 3, 4))) { return 1; }
    i32 vprintf(u64, const char*, va_list) override __attribute__((format(printf, 3, 0))) { return 1; }
    // Whole items, moving the position by the bytes delivered; 0 at the end,
    // for a handle not open, and on any error.
    i32 read(void* dest, u32 size, u32 count, u64 handle) override;
    i32 write(const void*, u32, u32, u64) override { return 0; }
    // No clamping: a position past the end reads nothing.
    bool seek(u64 handle, i32 offset, u32 whence) override;
    u32 tell(u64 handle) override;
    bool eof(u64 handle) override;
    bool fileTime(const char*, u64*) override { return false; }
    bool changeDir(const char*) override { return false; }
    bool currentDir(char*, u32) override { return false; }
    u32 listFiles(Array<String>*, const char*, const char*, bool) override { return 0; }
    bool remove(const char*) override { return false; }

    // A package has no names the C library could open.
    virtual const char* localPath(const char*) { return nullptr; }

    PackageFileSystem(const PackageFileSystem&) = delete;
    PackageFileSystem& operator=(const PackageFileSystem&) = delete;

private:
    class EntryReader;

    static void onRangeEvent(void* context, u64 key, i32 code, void* user);
    void handleEvent(u64 key, i32 code);
    void handleHeaderLocked(bool* startTable, ByteRange* tableRequest);

    bool readTableLocked(Stream& stream, u32 count, const char* where);
    void unloadEntriesLocked();
    PackageEntry* lookupLocked(u32 nameHash);
    bool isCompleteLocked(const PackageEntry* entry) const;
    bool queueEntryLocked(u32 nameHash, Array<ByteRange>* ranges, Array<u64>* keys,
                          Array<PackageEntry*>* queued);
    bool startRequest(const Array<ByteRange>& ranges, const Array<u64>& keys);
    // Cancels the downloader and drops pending requests; requestLock held.
    void cancelHeld(const KeepSet* keep);
    // close under requestLock; answers the downloader to detach afterwards.
    IRangeDownloader* closeHeld();
    void freeEntryRangesLocked(PackageEntry* entry);

    u64 openHashed(u32 nameHash, const char* path);
    bool buildLz4(PackageEntry* entry, bool local);
    bool entryFitsLocked(const PackageEntry* entry) const;

    void waitLocked();
    void wakeAllLocked();

    // Guarded by stateLock.
    u32 m_active = 0;
    u8 m_closing = 0; // close is under way: no new handles
    u8 m_cancelled = 0; // cancelRequests since begin
    u32 m_state = kIdle;
    u8 m_isLocal = 1;
    u8 m_busy = 0;
    PackageEntry* m_entries = nullptr;
    u32 m_entryCount = 0;
    u32 m_entryCapacity = 0;
    HashMap<PackageEntry*> m_byName;
    LiveKeyMap<PackageEntry*> m_pending; // keyed by the entry's cacheRange
    CacheRange* m_headerRange = DownloadCache::noRange();
    CacheRange* m_tableRange = DownloadCache::noRange();
    u32 m_tableCount = 0;
    u32 m_preparing = 0; // opens building outside the locks
    ProgressCallback m_progressCallback = nullptr;
    void* m_progressUser = nullptr;
    String m_source; // the path or address, for messages

    // Guarded by handleLock.
    LiveKeyMap<OpenPackageFile> m_openFiles;
    std::atomic<u32> m_nextHandle{kHandleBase};

    // Guarded by fileLock.
    u64 m_fileHandle = 0;
    FileSystem* m_local = nullptr;
    u64 m_fileLimit = 0; // bytes of the local file reachable with 32-bit seeks

    DownloadCache m_cache;
    // Guarded by requestLock.
    IRangeDownloader* m_downloader = nullptr;
    IRangeDownloader* m_configured = nullptr; // names this package as its client

    Mutex m_requestLock;
    Mutex m_stateLock;
    Mutex m_handleLock;
    Mutex m_fileLock;
    CondVar m_stateChanged;
};

} // namespace kelvo
