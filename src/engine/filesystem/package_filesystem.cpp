/*
 * Reads files out of one package, made of a header, a table of fixed-size records and the entries'
 * bytes, from local disk or by byte ranges downloaded into a cache. After begin, openLocal or
 * openRemote loads the table into an entry array with a hash index; a remote entry must also be
 * requested and complete before it opens. Opening prepares an LZ4 copy or an inflate index once
 * per entry, and handles then read through it. Remote steps advance on the downloader's threads,
 * and blocked callers wait on m_stateChanged. Nested locks are taken in the order request, state,
 * handle, file.
 */
#include "engine/filesystem/package_filesystem.h"

#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/filesystem/inflate_index.h"
#include "engine/filesystem/stream.h"

#include <zlib.h>

#include <lz4frame.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kelvo {

KELVO_DEFINE_TYPE(PackageFileSystem, "PackageFileSystem", FileSystem::typeRecord())

namespace {

// Records are read in blocks of this many through a stack buffer, so the size of the table does
// not affect stack use.
constexpr u32 kTableChunkRecords = 256;
constexpr u64 kMaxSeekable = 0x7FFFFFFFull; // the file interface seeks with i32 offsets
constexpr u32 kReadLimit = 0x7FFFFFFFu;     // one read moves at most this many bytes

// Assembling the value byte by byte gives the same result on hosts of either byte order. Each byte
// is widened to u32 before its shift, because shifting a promoted int by 24 could reach the sign
// bit.
u32 le32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

bool isDeflate(const PackageEntry* entry) {
    return entry->storage == kPackageDeflate;
}

bool isLz4(const PackageEntry* entry) {
    return entry->storage == kPackageLz4;
}

// Checks a header; logs what is wrong with it.
bool parseHeader(const u8* header, const char* source, u32* tableEnd, u32* count) {
    // The caller must supply all kHeaderSize bytes; nothing here knows the length of the buffer.
    if (std::memcmp(header, "KQP.", 4) != 0) {
        logError("Package %s: not a package (bad magic)\n", source);
        return false;
    }
    u32 version = le32(header + 4);
    if (version != PackageFileSystem::kVersion) {
        logError("Package %s: version %u is not supported\n", source, version);
        return false;
    }
    *tableEnd = le32(header + 8);
    *count = le32(header + 12);
    // The count comes from the file and may be anything up to 32 bits, so the product is formed in
    // 64 bits. In 32 bits a huge count could wrap to a small size and pass the test.
    u64 needed = PackageFileSystem::kHeaderSize + static_cast<u64>(PackageFileSystem::kRecordSize) * *count;
    if (needed > *tableEnd) {
        logError("Package %s: a table of %u entries does not fit before offset %u\n", source, *count, *tableEnd);
        return false;
    }
    return true;
}

// Without a keep set nothing is kept.
bool inKeep(const PackageFileSystem::KeepSet* keep, u32 nameHash) {
    return keep != nullptr && keep->find(nameHash, nullptr);
}

} // namespace

// The compressed bytes of one entry, from the local file (under fileLock,
// seeking first: every handle shares the file position) or from the cache.
// It never delivers more than the entry's stored bytes.
class PackageFileSystem::EntryReader : public CompressedReader {
public:
    EntryReader(PackageFileSystem* fs, const PackageEntry* entry, bool local)
        : m_fs(fs), m_entry(entry), m_local(local) {}

    bool seek(u64 offset) override {
        // The end itself is a valid position, from which read gives 0. Refusing anything beyond it
        // keeps the subtraction in read from going below zero.
        if (offset > m_entry->storedSize) {
            return false;
        }
        m_position = offset;
        return true;
    }

    u32 read(void* dest, u32 n) override {
        u64 left = m_entry->storedSize - m_position;
        // With 100 stored bytes and the position at 90, a request for 4096 bytes becomes 10.
        u32 take = n < left ? n : static_cast<u32>(left);
        if (take == 0) {
            return 0;
        }
        u64 got = 0;
        if (m_local) {
            // The lock spans both the seek and the read; otherwise another thread could move the
            // shared file position between them.
            MutexLock hold(m_fs->m_fileLock);
            // Offset and position are added in 64 bits and held against the limit first, so the
            // cast to i32 cannot change the value.
            u64 at = static_cast<u64>(m_entry->offset) + m_position;
            if (m_fs->m_fileHandle == 0 || at > kMaxSeekable ||
                !m_fs->m_local->seek(m_fs->m_fileHandle, static_cast<i32>(at), 0)) {
                return 0;
            }
            i32 done = m_fs->m_local->read(dest, 1, take, m_fs->m_fileHandle);
            got = done > 0 ? static_cast<u64>(done) : 0;
        } else {
            got = m_fs->m_cache.read(m_entry->cacheRange, m_position, take, dest);
        }
        // A short read advances by what arrived, so the next call goes on at the right byte.
        m_position += got;
        return static_cast<u32>(got);
    }

private:
    PackageFileSystem* m_fs;
    const PackageEntry* m_entry;
    bool m_local;
    u64 m_position = 0;
};

PackageFileSystem::PackageFileSystem() {
    m_requestLock.init(true);
    m_stateLock.init(true);
    m_handleLock.init(true);
    m_fileLock.init(true);
    // The condition belongs to m_stateLock, so whoever waits or changes what is waited for must
    // hold that lock.
    m_stateChanged.init(&m_stateLock);
    m_byName.initBuckets(kDefaultBucketCount);
}

PackageFileSystem::~PackageFileSystem() {
    // close comes first: it stops downloads, detaches the downloader and waits for preparations
    // that still use the entries and the cache freed below.
    close();
    {
        MutexLock state(m_stateLock);
        unloadEntriesLocked();
        // The array outlives close, which just resets its slots for the next package; here it is
        // really freed.
        delete[] m_entries;
        m_entries = nullptr;
        m_entryCapacity = 0;
    }
    m_cache.destroy();
}

void PackageFileSystem::setRangeDownloader(IRangeDownloader* downloader) {
    IRangeDownloader* previous = nullptr;
    {
        MutexLock request(m_requestLock);
        // m_configured is the downloader that was given this object as its callback target. It is
        // detached when another one takes over, while setting the same one again changes nothing.
        // The new one is configured at the next openRemote.
        if (m_configured != downloader) {
            previous = m_configured;
            m_configured = nullptr;
        }
        m_downloader = downloader;
    }
    // Outside the locks: detach may wait for a progress callback that takes them.
    if (previous != nullptr) {
        previous->detach(this);
    }
}

// Waiting and waking. A wake reaches every waiter: completion, failure,
// cancellation and close concern all of them.

void PackageFileSystem::waitLocked() {
    // The wait gives up m_stateLock while asleep. Since wakes go to every waiter, callers test
    // their own condition again in a loop.
    m_stateChanged.wait();
}

void PackageFileSystem::wakeAllLocked() {
    m_stateChanged.broadcast();
}

// Story-manager operations

void PackageFileSystem::begin() {
    MutexLock state(m_stateLock);
    // A second begin during an active package does nothing, so it cannot reset the state under
    // open handles.
    if (m_active != 0) {
        return;
    }
    m_busy = 0;
    m_state = kIdle;
    m_isLocal = 1;
    m_nextHandle.store(kHandleBase);
    // This is where a cancellation is forgotten, which is why begin must come before the next
    // open.
    m_cancelled = 0;
    m_active = 1;
}

bool PackageFileSystem::openLocal(const char* path) {
    MutexLock state(m_stateLock);
    if (m_active == 0) {
        logError("Package %s: open before begin\n", path != nullptr ? path : "");
        return false;
    }
    m_isLocal = 1;
    m_source.assign(path != nullptr ? path : "");
    // A local package needs the cache too, because decompressed LZ4 entries are kept there.
    if (!m_cache.isReady() && !m_cache.init(".", kCacheRamBytes, 0)) {
        logError("Package %s: the download cache cannot be set up\n", m_source.text());
        return false;
    }
    FileSystem* local = FileSystemRegistry::findLocalFileSystem();
    if (local == nullptr || path == nullptr) {
        logError("Package %s: no local file system\n", m_source.text());
        return false;
    }
    u64 handle = local->open(path, "rb");
    if (handle == 0) {
        logError("Package %s: cannot open the file\n", m_source.text());
        return false;
    }

    // The reachable size: positions from 2 GiB on cannot be sought.
    u64 limit = 0;
    // The size is where the handle stands after a seek to the end; a tell of 0xFFFFFFFF means it
    // does not fit and the limit becomes kMaxSeekable. If the seek fails the limit stays 0, and
    // the table check below rejects the file.
    if (local->seek(handle, 0, 2)) {
        u32 end = local->tell(handle);
        limit = end == 0xFFFFFFFFu ? kMaxSeekable : end;
    }
    u8 header[kHeaderSize];
    bool ok = local->seek(handle, 0, 0) && local->read(header, 1, kHeaderSize, handle) == static_cast<i32>(kHeaderSize);
    u32 tableEnd = 0;
    u32 count = 0;
    if (!ok) {
        logError("Package %s: the header is incomplete\n", m_source.text());
    } else {
        ok = parseHeader(header, m_source.text(), &tableEnd, &count);
    }
    // parseHeader has checked the records against tableEnd; this checks tableEnd against the file
    // itself.
    if (ok && tableEnd > limit) {
        logError("Package %s: the table ends at %u, past the %llu bytes of the file\n", m_source.text(), tableEnd,
                 static_cast<unsigned long long>(limit));
        ok = false;
    }
    if (ok) {
        // No seek comes between the header read and this stream, so the records follow on from the
        // header.
        FileStream stream(local, handle);
        ok = readTableLocked(stream, count, m_source.text());
    }
    if (!ok) {
        // Until success the handle belongs to this function alone, so every failure from here back
        // to the header has to close it.
        local->close(handle);
        return false;
    }
    {
        // Readers look at these three under m_fileLock without m_stateLock, so they are published
        // under it.
        MutexLock file(m_fileLock);
        m_local = local;
        m_fileHandle = handle;
        m_fileLimit = limit;
    }
    m_state = kReady;
    wakeAllLocked();
    return true;
}

bool PackageFileSystem::openRemote(const char* url) {
    {
        // The request lock is held until the header request has started, so another request or a
        // close cannot slip into the setup. It is released before the wait below, or
        // cancelRequests and close could not get in to end that wait.
        MutexLock request(m_requestLock);
        {
            MutexLock state(m_stateLock);
            if (m_active == 0) {
                logError("Package %s: open before begin\n", url != nullptr ? url : "");
                return false;
            }
            if (m_cancelled != 0) {
                logError("Package %s: the open was cancelled\n", url != nullptr ? url : "");
                return false;
            }
            m_isLocal = 0;
            m_source.assign(url != nullptr ? url : "");
            if (m_downloader == nullptr) {
                logError("Package %s: no range downloader\n", m_source.text());
                return false;
            }
            if (!m_cache.isReady() && !m_cache.init(".", kCacheRamBytes, 0)) {
                logError("Package %s: the download cache cannot be set up\n", m_source.text());
                return false;
            }
        }
        // m_stateLock is not held here or at start, because the event handler takes it on the
        // downloader's threads.
        m_downloader->configure(url, &m_cache, &PackageFileSystem::onRangeEvent, this);
        // Remembered so that close, or a change of downloader, can detach the one that calls back
        // into this object.
        m_configured = m_downloader;

        Array<ByteRange> ranges;
        Array<u64> keys;
        {
            MutexLock state(m_stateLock);
            m_headerRange = m_cache.allocRange(kHeaderSize, kCacheRam);
            if (!DownloadCache::isRange(m_headerRange)) {
                logError("Package %s: no room for the header\n", m_source.text());
                m_cache.reset();
                return false;
            }
            ranges.pushBack(ByteRange{0, kHeaderSize});
            // A download is identified by the address of its cache range; handleEvent compares the
            // key it gets with this one.
            keys.pushBack(reinterpret_cast<u64>(m_headerRange));
            // Set before start: a fast completion must find them.
            m_busy = 1;
            m_state = kHeaderRequested;
        }
        if (!startRequest(ranges, keys)) {
            MutexLock state(m_stateLock);
            logError("Package %s: the header download cannot start\n", m_source.text());
            m_busy = 0;
            // An event may have closed the package in the meantime, and that state must not be
            // turned back into idle.
            if (m_state == kHeaderRequested) {
                m_state = kIdle;
            }
            m_headerRange = DownloadCache::noRange();
            m_cache.reset();
            wakeAllLocked();
            return false;
        }
    }
    MutexLock state(m_stateLock);
    // m_busy ends the wait when the request is no longer under way without the package having
    // become ready.
    while (m_cancelled == 0 && m_state != kReady && m_state != kClosed && m_busy != 0) {
        waitLocked();
    }
    // Cancellation wins even if the table arrived at the same moment.
    return m_cancelled == 0 && m_state == kReady;
}

bool PackageFileSystem::startRequest(const Array<ByteRange>& ranges, const Array<u64>& keys) {
    // openRemote and requestEntries call this with m_requestLock held. handleEvent calls it
    // without, from inside the downloader's callback, where waiting for that lock could block a
    // cancel that waits for the callback.
    if (m_downloader == nullptr) {
        return false;
    }
    Array<ByteRange>* outRanges = nullptr;
    Array<u64>* outKeys = nullptr;
    m_downloader->beginRanges(&outRanges, &outKeys);
    if (outRanges == nullptr || outKeys == nullptr) {
        return false;
    }
    // The two lists run in parallel: keys[i] names the cache range that receives ranges[i], so
    // both must have the same length.
    for (u32 i = 0; i < ranges.count(); ++i) {
        outRanges->pushBack(ranges[i]);
        outKeys->pushBack(keys[i]);
    }
    m_downloader->endRanges();
    return m_downloader->start();
}

void PackageFileSystem::close() {
    IRangeDownloader* configured = closeHeld();
    // Outside the locks: detach may wait for a progress callback that takes them.
    if (configured != nullptr) {
        configured->detach(this);
    }
}

IRangeDownloader* PackageFileSystem::closeHeld() {
    // The order matters: mark the package closed, cancel downloads, wait for preparations, then
    // free what they used. The downloader is returned so that close can detach it with no lock
    // held.
    MutexLock request(m_requestLock);
    // Taken even when inactive: a downloader must not outlive its client naming it.
    IRangeDownloader* configured = m_configured;
    m_configured = nullptr;
    bool remote = false;
    {
        MutexLock state(m_stateLock);
        if (m_active == 0) {
            return configured;
        }
        // From here on the event handler changes nothing and opens give 0.
        m_state = kClosed;
        m_closing = 1;
        remote = m_isLocal == 0;
        wakeAllLocked();
    }
    // m_stateLock is free during the cancels, since an event handler that is still running needs
    // it in order to finish.
    if (remote && m_downloader != nullptr) {
        // The second cancel stops what a header completion under way may
        // have started while the first one waited for it.
        m_downloader->cancel();
        m_downloader->cancel();
    }
    MutexLock state(m_stateLock);
    // An open that is decompressing or building an index uses the entry, the cache and the file
    // without m_stateLock. Freeing them has to wait until openHashed has counted itself out of
    // m_preparing.
    while (m_preparing > 0) {
        waitLocked();
    }
    unloadEntriesLocked();
    {
        MutexLock handles(m_handleLock);
        // Handles from before the close are unknown from now on: read gives 0 and seek fails.
        m_openFiles.clear();
    }
    {
        MutexLock file(m_fileLock);
        if (m_fileHandle != 0 && m_local != nullptr) {
            m_local->close(m_fileHandle);
        }
        m_fileHandle = 0;
        m_fileLimit = 0;
    }
    // The pool and the cache file stay for the next package (the story
    // manager opens one after another); the destructor frees them.
    m_cache.clear();
    m_headerRange = DownloadCache::noRange();
    m_tableRange = DownloadCache::noRange();
    m_pending.clear();
    m_busy = 0;
    // With m_active at 0 opens are refused through that flag, so m_closing can be reset, and begin
    // can prepare the next package.
    m_active = 0;
    m_closing = 0;
    m_state = kClosed;
    wakeAllLocked();
    return configured;
}

bool PackageFileSystem::isLocal() {
    MutexLock state(m_stateLock);
    return m_isLocal != 0;
}

u32 PackageFileSystem::state() {
    MutexLock state(m_stateLock);
    return m_state;
}

bool PackageFileSystem::isActive() {
    MutexLock state(m_stateLock);
    return m_active != 0;
}

bool PackageFileSystem::isBusy() {
    MutexLock state(m_stateLock);
    return m_busy != 0;
}

u32 PackageFileSystem::entryCount() {
    MutexLock state(m_stateLock);
    return m_entryCount;
}

u32 PackageFileSystem::pendingCount() {
    MutexLock state(m_stateLock);
    return m_pending.count();
}

u32 PackageFileSystem::openHandleCount() {
    MutexLock handles(m_handleLock);
    return m_openFiles.count();
}

const PackageEntry* PackageFileSystem::findEntry(u32 nameHash) {
    // The result points into m_entries, whose slots are reset by close and by the next table load,
    // so it should not be kept beyond those.
    MutexLock state(m_stateLock);
    return lookupLocked(nameHash);
}

PackageEntry* PackageFileSystem::lookupLocked(u32 nameHash) {
    PackageEntry* entry = nullptr;
    return m_byName.find(nameHash, &entry) ? entry : nullptr;
}

bool PackageFileSystem::isCompleteLocked(const PackageEntry* entry) const {
    // Nothing stored is nothing to fetch.
    return entry->storedSize == 0 ||
           (DownloadCache::isRange(entry->cacheRange) && entry->downloaded == entry->storedSize);
}

bool PackageFileSystem::isEntryReady(u32 nameHash) {
    MutexLock state(m_stateLock);
    // A local package has nothing to download, so the answer is true even for a hash it does not
    // contain.
    if (m_isLocal != 0) {
        return true;
    }
    PackageEntry* entry = lookupLocked(nameHash);
    return entry != nullptr && isCompleteLocked(entry);
}

bool PackageFileSystem::requestEntry(u32 nameHash) {
    return requestEntries(&nameHash, 1, nullptr);
}

bool PackageFileSystem::requestEntries(const Array<u32>& nameHashes, const KeepSet* keep) {
    return requestEntries(nameHashes.data(), nameHashes.count(), keep);
}

bool PackageFileSystem::requestEntries(const u32* nameHashes, u32 count, const KeepSet* keep) {
    {
        MutexLock state(m_stateLock);
        if (m_isLocal != 0) {
            return true;
        }
        // Checked before anything is cancelled: while an open is still fetching its header or
        // table, cancelHeld would abandon that open.
        if (m_active == 0 || m_state != kReady) {
            return false;
        }
    }
    MutexLock request(m_requestLock);
    // A new request replaces the one under way. Entries in the keep set are taken off the pending
    // list as well, but their cache ranges stay allocated.
    cancelHeld(keep);

    Array<ByteRange> ranges;
    Array<u64> keys;
    Array<PackageEntry*> queued;
    {
        MutexLock state(m_stateLock);
        // The state lock was free during the cancel, so the package may have been closed or have
        // failed since the first check.
        if (m_active == 0 || m_state != kReady) {
            return false;
        }
        for (u32 i = 0; i < count; ++i) {
            queueEntryLocked(nameHashes[i], &ranges, &keys, &queued);
        }
        // False also covers the case where each named entry is unknown or already complete, so it
        // does not by itself mean an error; isEntryReady tells them apart.
        if (queued.isEmpty()) {
            return false;
        }
        // Set before start: a fast completion must find them.
        m_busy = 1;
    }
    if (startRequest(ranges, keys)) {
        return true;
    }
    MutexLock state(m_stateLock);
    logError("Package %s: the download of %u entries cannot start\n", m_source.text(), queued.count());
    // Undoes the queueing. These entries were incomplete, so they have no open handle and their
    // ranges can go; those in the keep set stay allocated for a later request.
    for (PackageEntry* entry : queued) {
        m_pending.remove(reinterpret_cast<u64>(entry->cacheRange));
        if (!inKeep(keep, entry->nameHash)) {
            freeEntryRangesLocked(entry);
        }
    }
    if (m_pending.isEmpty()) {
        m_busy = 0;
    }
    wakeAllLocked();
    return false;
}

bool PackageFileSystem::queueEntryLocked(u32 nameHash, Array<ByteRange>* ranges, Array<u64>* keys,
                                         Array<PackageEntry*>* queued) {
    // Unknown and complete entries are passed over, and the rest of the list still goes ahead.
    PackageEntry* entry = lookupLocked(nameHash);
    if (entry == nullptr || isCompleteLocked(entry)) {
        return false;
    }
    if (DownloadCache::isRange(entry->cacheRange) && m_pending.contains(reinterpret_cast<u64>(entry->cacheRange))) {
        return false; // listed twice
    }
    // A range that survived an earlier cancel is used again; a fresh one starts with nothing
    // downloaded.
    if (!DownloadCache::isRange(entry->cacheRange)) {
        entry->cacheRange = m_cache.allocRange(entry->storedSize, kCacheRam);
        if (!DownloadCache::isRange(entry->cacheRange)) {
            logError("Package %s: no room for entry %08x (%u bytes)\n", m_source.text(), nameHash, entry->storedSize);
            entry->cacheRange = DownloadCache::noRange();
            return false;
        }
        entry->downloaded = 0;
    }
    // Requests the bytes not yet counted in downloaded. An entry at offset 1000 with 500 stored
    // bytes and nothing downloaded asks for 500 bytes from 1000. The sum is made in 64 bits, as an
    // offset near 4 GiB would wrap in 32.
    ranges->pushBack(ByteRange{static_cast<i64>(entry->offset) + entry->downloaded,
                               static_cast<i64>(entry->storedSize) - entry->downloaded});
    keys->pushBack(reinterpret_cast<u64>(entry->cacheRange));
    m_pending.insert(reinterpret_cast<u64>(entry->cacheRange), entry);
    queued->pushBack(entry);
    return true;
}

void PackageFileSystem::freeEntryRangesLocked(PackageEntry* entry) {
    // Callers hold m_stateLock, but read uses the index and readRange under m_handleLock alone, so
    // that lock is needed as well. Callers also make sure that the entry is not open.
    MutexLock handles(m_handleLock);
    // The index describes the stored bytes and goes with them. The corrupt mark is cleared for the
    // same reason: it was a verdict on bytes about to be dropped.
    InflateIndex::free(entry->index);
    entry->index = nullptr;
    entry->corrupt = 0;
    m_cache.freeRange(entry->cacheRange);
    m_cache.freeRange(entry->lz4Range);
    entry->cacheRange = DownloadCache::noRange();
    entry->lz4Range = DownloadCache::noRange();
    entry->readRange = DownloadCache::noRange();
    entry->downloaded = 0;
}

void PackageFileSystem::cancelRequests(const KeepSet* keep) {
    {
        MutexLock state(m_stateLock);
        if (m_active == 0) {
            return;
        }
        // Kept until the next begin: an open not yet made (the package is
        // still local then) or a wait that starts later sees it.
        m_cancelled = 1;
        wakeAllLocked();
        if (m_isLocal != 0) {
            return;
        }
    }
    // m_stateLock has been released by now, because m_requestLock comes before it in the lock
    // order.
    MutexLock request(m_requestLock);
    cancelHeld(keep);
}

void PackageFileSystem::cancelHeld(const KeepSet* keep) {
    // Callers hold m_requestLock, so no new request can start between the cancel and the cleanup.
    bool opening = false;
    {
        MutexLock state(m_stateLock);
        if (m_active == 0 || m_isLocal != 0) {
            return;
        }
        if (m_state == kHeaderRequested || m_state == kTableRequested) {
            // The open is abandoned; the event handler starts nothing more.
            logError("Package %s: the open was cancelled\n", m_source.text());
            m_state = kClosed;
            opening = true;
        }
    }
    if (m_downloader != nullptr) {
        m_downloader->cancel();
        // The first cancel may have waited for a header completion that was just starting the
        // table download; the second stops that download.
        if (opening) {
            m_downloader->cancel();
        }
    }
    // No delivery runs or follows now: the ranges can go.
    MutexLock state(m_stateLock);
    Array<u64> keys;
    m_pending.keys(&keys);
    for (u64 key : keys) {
        PackageEntry* entry = nullptr;
        m_pending.find(key, &entry);
        // Here keep decides who retains a cache range, not who goes on downloading, since the
        // whole pending list is cleared below.
        if (entry->openCount == 0 && !inKeep(keep, entry->nameHash)) {
            freeEntryRangesLocked(entry);
        }
    }
    m_pending.clear();
    // Waiters wake to find their entry no longer pending, and waitForEntry returns false.
    m_busy = 0;
    wakeAllLocked();
}

void PackageFileSystem::releaseEntries(const KeepSet* keep) {
    MutexLock state(m_stateLock);
    if (m_active == 0 || m_isLocal != 0) {
        return;
    }
    for (u32 i = 0; i < m_entryCount; ++i) {
        PackageEntry* entry = &m_entries[i];
        // An entry in use keeps its ranges: open handles read from them, and a preparation under
        // way works on them without a lock.
        if (entry->openCount > 0 || entry->preparing != 0 || inKeep(keep, entry->nameHash)) {
            continue;
        }
        if (DownloadCache::isRange(entry->cacheRange) && m_pending.contains(reinterpret_cast<u64>(entry->cacheRange))) {
            continue; // the downloader may be writing into it
        }
        if (DownloadCache::isRange(entry->cacheRange) || DownloadCache::isRange(entry->lz4Range)) {
            freeEntryRangesLocked(entry);
        }
    }
}

bool PackageFileSystem::waitForEntry(u32 nameHash) {
    MutexLock state(m_stateLock);
    if (m_isLocal != 0) {
        return true;
    }
    for (;;) {
        if (m_active == 0 || m_state == kClosed || m_cancelled != 0) {
            return false;
        }
        // The entry is looked up again on each pass, as the table may have been unloaded during
        // the wait.
        PackageEntry* entry = lookupLocked(nameHash);
        if (entry == nullptr) {
            return false;
        }
        if (isCompleteLocked(entry)) {
            return true;
        }
        bool pending = DownloadCache::isRange(entry->cacheRange) &&
                       m_pending.contains(reinterpret_cast<u64>(entry->cacheRange));
        if (!pending || m_busy == 0) {
            return false; // never requested, cancelled, or nothing under way
        }
        waitLocked();
    }
}

bool PackageFileSystem::waitIdle() {
    MutexLock state(m_stateLock);
    if (m_isLocal != 0) {
        return true;
    }
    // A remote open under way has no pending entries, so this does not wait for the header or the
    // table.
    while (m_cancelled == 0 && m_busy != 0 && m_state != kClosed && !m_pending.isEmpty()) {
        waitLocked();
    }
    // True says that the package is usable and nothing is being waited for; whether a given entry
    // arrived is for isEntryReady to tell.
    return m_active != 0 && m_state != kClosed && m_cancelled == 0;
}

void PackageFileSystem::setProgressCallback(ProgressCallback callback, void* user) {
    MutexLock state(m_stateLock);
    m_progressCallback = callback;
    m_progressUser = user;
}

void PackageFileSystem::requestProgressCallback() {
    ProgressCallback callback = nullptr;
    void* user = nullptr;
    bool local = false;
    {
        MutexLock state(m_stateLock);
        local = m_isLocal != 0;
        callback = m_progressCallback;
        user = m_progressUser;
    }
    if (local) {
        // A local package has no downloader thread, so the callback runs at once on the caller's
        // thread. For a remote one the downloader is asked, and the call comes through
        // handleEvent.
        if (callback != nullptr) {
            callback(user);
        }
        return;
    }
    IRangeDownloader* downloader = nullptr;
    {
        MutexLock request(m_requestLock);
        downloader = m_downloader;
    }
    if (downloader != nullptr) {
        downloader->requestExecute();
    }
}

// Events from the range downloader, on its threads.

void PackageFileSystem::onRangeEvent(void* /*context*/, u64 key, i32 code, void* user) {
    static_cast<PackageFileSystem*>(user)->handleEvent(key, code);
}

void PackageFileSystem::handleEvent(u64 key, i32 code) {
    // Callback and user are copied under the lock and called without it, so the callback may use
    // the package and a long one holds up nobody.
    if (code == kRangeExecute) {
        ProgressCallback callback = nullptr;
        void* user = nullptr;
        {
            MutexLock state(m_stateLock);
            if (m_active == 0 || m_state == kClosed) {
                return;
            }
            callback = m_progressCallback;
            user = m_progressUser;
        }
        if (callback != nullptr) {
            callback(user);
        }
        return;
    }

    ByteRange tableRequest;
    bool startTable = false;
    {
        MutexLock state(m_stateLock);
        if (m_active == 0 || m_state == kClosed) {
            return;
        }
        // One failure closes the whole package: waits end and further requests are refused.
        // Entries already complete can still be opened until close, as openHashed looks at
        // m_active and m_closing rather than m_state.
        if (code == kRangeFailure) {
            logError("Package %s: the download failed\n", m_source.text());
            m_busy = 0;
            m_state = kClosed;
            wakeAllLocked();
            return;
        }
        if (code != kRangeComplete) {
            return;
        }
        if (m_state == kReady) {
            PackageEntry* entry = nullptr;
            // A key that is not pending belongs to a request given up earlier, and its completion
            // changes nothing.
            if (m_pending.find(key, &entry)) {
                // Completion is reported for the entire range, so the count jumps to the stored
                // size, which is what isCompleteLocked tests for.
                entry->downloaded = entry->storedSize;
                m_pending.remove(key);
                if (m_pending.isEmpty()) {
                    m_busy = 0;
                }
                wakeAllLocked();
            }
            return;
        }
        // State and key must both match, so a completion for some other range cannot move the open
        // on.
        if (m_state == kHeaderRequested && key == reinterpret_cast<u64>(m_headerRange)) {
            handleHeaderLocked(&startTable, &tableRequest);
        } else if (m_state == kTableRequested && key == reinterpret_cast<u64>(m_tableRange)) {
            CacheStream stream(&m_cache, m_tableRange);
            m_state = readTableLocked(stream, m_tableCount, m_source.text()) ? kReady : kClosed;
            m_busy = 0;
            wakeAllLocked();
        }
    }
    // The table request starts after the block above has released m_stateLock, so the downloader
    // is not called with it held.
    if (startTable) {
        // Inside the downloader's callback; no package lock is held.
        Array<ByteRange> ranges;
        Array<u64> keys;
        ranges.pushBack(tableRequest);
        {
            MutexLock state(m_stateLock);
            keys.pushBack(reinterpret_cast<u64>(m_tableRange));
        }
        if (!startRequest(ranges, keys)) {
            MutexLock state(m_stateLock);
            // If the state has moved on, a cancel, close or failure event has already settled the
            // open and woken its waiters.
            if (m_state == kTableRequested) {
                logError("Package %s: the table download cannot start\n", m_source.text());
                m_busy = 0;
                m_state = kClosed;
                wakeAllLocked();
            }
        }
    }
}

void PackageFileSystem::handleHeaderLocked(bool* startTable, ByteRange* tableRequest) {
    u8 header[kHeaderSize];
    u32 tableEnd = 0;
    u32 count = 0;
    bool ok = m_cache.read(m_headerRange, 0, kHeaderSize, header) == kHeaderSize &&
              parseHeader(header, m_source.text(), &tableEnd, &count);
    // An empty package has no table to download and is ready at once. It still goes through
    // readTableLocked so that earlier entries are cleared.
    if (ok && count == 0) {
        MemoryStream none;
        m_state = readTableLocked(none, 0, m_source.text()) ? kReady : kClosed;
        m_busy = 0;
        wakeAllLocked();
        return;
    }
    if (ok) {
        // Only the records are fetched, not any gap before tableEnd.
        u64 bytes = static_cast<u64>(kRecordSize) * count;
        m_tableRange = m_cache.allocRange(static_cast<i64>(bytes), kCacheRam);
        if (!DownloadCache::isRange(m_tableRange)) {
            logError("Package %s: no room for a table of %u entries\n", m_source.text(), count);
            m_tableRange = DownloadCache::noRange();
            ok = false;
        } else {
            // Count, range and state are set before the request starts, since its completion may
            // arrive on another thread at once.
            m_tableCount = count;
            m_state = kTableRequested;
            tableRequest->offset = kHeaderSize;
            tableRequest->length = static_cast<i64>(bytes);
            *startTable = true;
            return;
        }
    }
    // Reached when the header is unreadable or invalid, or when the table finds no room;
    // openRemote then wakes and returns false.
    m_busy = 0;
    m_state = kClosed;
    wakeAllLocked();
}

// The table

void PackageFileSystem::unloadEntriesLocked() {
    // Resets the slots but keeps the array for reuse. Cache ranges are not returned one by one
    // here; closeHeld clears the whole cache right after.
    MutexLock handles(m_handleLock);
    for (u32 i = 0; i < m_entryCount; ++i) {
        InflateIndex::free(m_entries[i].index);
        m_entries[i] = PackageEntry();
    }
    m_entryCount = 0;
    m_byName.release();
    m_byName.initBuckets(kDefaultBucketCount);
}

bool PackageFileSystem::readTableLocked(Stream& stream, u32 count, const char* where) {
    unloadEntriesLocked();
    if (count > m_entryCapacity) {
        // The larger array is allocated before the old one is deleted, so a failure leaves
        // m_entries and m_entryCapacity matching. Nothing is copied, because the slots have just
        // been reset.
        PackageEntry* grown = new (std::nothrow) PackageEntry[count];
        if (grown == nullptr) {
            logError("Package %s: no memory for %u entries\n", where, count);
            return false;
        }
        delete[] m_entries;
        m_entries = grown;
        m_entryCapacity = count;
    }
    // Large tables get more buckets; lookups stay the same.
    m_byName.initBuckets(count > 4 * kDefaultBucketCount ? count / 4 : kDefaultBucketCount);

    u8 records[kTableChunkRecords * kRecordSize];
    u32 done = 0;
    while (done < count) {
        // With 600 entries the passes read 256, 256 and 88 records.
        u32 want = count - done < kTableChunkRecords ? count - done : kTableChunkRecords;
        u32 got = stream.read(records, kRecordSize, want);
        // A short table is refused as a whole, so a package does not become ready with some
        // entries missing.
        if (got != want) {
            logError("Package %s: the table ends after %u of %u entries\n", where, done + got, count);
            unloadEntriesLocked();
            return false;
        }
        for (u32 i = 0; i < want; ++i) {
            const u8* r = records + i * kRecordSize;
            PackageEntry& entry = m_entries[done + i];
            // Slots are used again from earlier packages, so fields that the record does not set
            // go back to their defaults first.
            entry = PackageEntry();
            entry.nameHash = le32(r);
            entry.storage = le32(r + 4);
            entry.offset = le32(r + 8);
            entry.size = le32(r + 12);
            entry.storedSize = le32(r + 16);
            if (entry.storage == kPackageInvalid) {
                logError("Package %s: entry %u has the invalid storage 3\n", where, done + i);
                unloadEntriesLocked();
                return false;
            }
        }
        done += want;
        // Counting up block by block lets unloadEntriesLocked reset the blocks already stored when
        // a later one fails.
        m_entryCount = done;
    }
    // Filed in file order: a later record with an equal hash wins.
    for (u32 i = 0; i < m_entryCount; ++i) {
        m_byName.insert(m_entries[i].nameHash, &m_entries[i]);
    }
    return true;
}

// FileSystem operations

u32 PackageFileSystem::pathType(const char* path) {
    MutexLock state(m_stateLock);
    // Existence comes from the table alone, so a remote entry counts before its bytes have been
    // downloaded.
    return lookupLocked(fnv1aHash(path)) != nullptr ? 1 : 0;
}

u32 PackageFileSystem::fileSize(const char* path) {
    MutexLock state(m_stateLock);
    PackageEntry* entry = lookupLocked(fnv1aHash(path));
    // This is the unpacked size, not the stored one; 0 stands for an unknown name as well as for
    // an empty file.
    return entry != nullptr ? entry->size : 0;
}

bool PackageFileSystem::entryFitsLocked(const PackageEntry* entry) const {
    // The sum needs 64 bits: offset 4294967000 plus 1000 would wrap to 704 in 32 bits and seem to
    // fit. m_fileLimit changes under m_fileLock, which the caller holds.
    return static_cast<u64>(entry->offset) + entry->storedSize <= m_fileLimit;
}

u64 PackageFileSystem::open(const char* path, const char* /*mode*/) {
    return openHashed(fnv1aHash(path), path);
}

u64 PackageFileSystem::openEntry(u32 nameHash) {
    return openHashed(nameHash, nullptr);
}

u64 PackageFileSystem::openHashed(u32 nameHash, const char* givenPath) {
    // Messages name the path, or the hash when only that is known.
    char hashText[16];
    // The text is "#" and eight hex digits, for example "#0000002a", which with its terminator
    // fits the buffer.
    std::snprintf(hashText, sizeof(hashText), "#%08x", nameHash);
    const char* path = givenPath != nullptr ? givenPath : hashText;
    PackageEntry* entry = nullptr;
    bool local = false;
    bool build = false;
    {
        MutexLock state(m_stateLock);
        // Each pass repeats all the checks, because close, a cancel or a failed build may have
        // happened while this thread waited.
        for (;;) {
            if (m_active == 0 || m_closing != 0) {
                return 0;
            }
            entry = lookupLocked(nameHash);
            if (entry == nullptr) {
                return 0;
            }
            local = m_isLocal != 0;
            if (local) {
                MutexLock file(m_fileLock);
                if (!entryFitsLocked(entry)) {
                    logError("Package %s: the bytes of %s run past the end of the file\n", m_source.text(), path);
                    return 0;
                }
            } else if (!isCompleteLocked(entry)) {
                // Opening does not wait for a download; callers go through waitForEntry first.
                return 0;
            }
            if (entry->corrupt != 0) {
                // Inflating the same bytes again would fail the same way.
                logError("Package %s: %s does not inflate\n", m_source.text(), path);
                return 0;
            }
            if (entry->preparing == 0) {
                break;
            }
            // Another open is making the LZ4 copy or the index: wait until it
            // is there or has failed.
            waitLocked();
        }
        // If another handle already holds the LZ4 copy, this open shares it and builds nothing.
        // Empty entries need neither copy nor index.
        if (isLz4(entry) && entry->size > 0 && !DownloadCache::isRange(entry->lz4Range)) {
            CacheRange* copy = m_cache.allocRange(entry->size, kCacheRam);
            if (!DownloadCache::isRange(copy)) {
                logError("Package %s: no room to decompress %s (%u bytes)\n", m_source.text(), path, entry->size);
                return 0;
            }
            // read looks at the entry's ranges under m_handleLock alone, so they are changed under
            // it.
            MutexLock handles(m_handleLock);
            entry->lz4Range = copy;
            build = true;
        } else if (isDeflate(entry) && entry->size > 0 && entry->index == nullptr) {
            build = true;
        }
        {
            MutexLock handles(m_handleLock);
            // Counting the open before the build keeps releaseEntries and cancelHeld from freeing
            // the ranges while no lock is held.
            entry->openCount += 1; // pins the entry's ranges until the last close
            if (isLz4(entry)) {
                entry->readRange = entry->lz4Range;
            } else if (!isDeflate(entry)) {
                entry->readRange = entry->cacheRange;
            }
        }
        if (build) {
            // The flag is set under the same hold of m_stateLock that found it 0, so one thread at
            // most prepares an entry. m_preparing makes closeHeld wait for that thread.
            entry->preparing = 1;
            ++m_preparing;
        }
    }

    bool built = true;
    bool corrupt = false;
    InflateIndex* index = nullptr;
    if (build) {
        // Outside the locks: a whole decompression or one inflation.
        if (isLz4(entry)) {
            built = buildLz4(entry, local);
            if (!built) {
                logError("Package %s: %s is not a valid LZ4 frame of %u bytes\n", m_source.text(), path, entry->size);
            }
        } else {
            EntryReader reader(this, entry, local);
            i32 result = InflateIndex::build(&reader, &index);
            built = result > 0;
            // Only damaged data is remembered. Other failures, such as lack of memory or a failed
            // read, may pass, so a later open tries again.
            corrupt = result == Z_DATA_ERROR;
            if (!built) {
                logError("Package %s: %s cannot be inflated (zlib error %d)\n", m_source.text(), path, result);
            }
        }
    }

    MutexLock state(m_stateLock);
    MutexLock handles(m_handleLock);
    if (build) {
        entry->preparing = 0;
        --m_preparing;
        // Until now the index was known to this thread alone; storing it under both locks makes it
        // visible to read and to other opens.
        if (built && isDeflate(entry)) {
            entry->index = index;
        }
        entry->corrupt = corrupt ? 1 : 0;
        wakeAllLocked();
    }
    // A close may have begun during the build. Its result is then thrown away, and closeHeld,
    // waiting on m_preparing, goes on once the locks are released.
    if (!built || m_closing != 0) {
        InflateIndex::free(index);
        // Equal pointers mean that the entry held the index just freed, or none at all. An index
        // made by an earlier open differs from the null one here and stays.
        if (entry->index == index) {
            entry->index = nullptr;
        }
        entry->openCount -= 1;
        // When this was the last user, the LZ4 copy goes too, including one left half written by a
        // failed build. With the range cleared, the next open starts afresh.
        if (entry->openCount == 0 && isLz4(entry)) {
            m_cache.freeRange(entry->lz4Range);
            entry->lz4Range = DownloadCache::noRange();
            entry->readRange = DownloadCache::noRange();
        }
        return 0;
    }
    // fetch_add gives the old value, so the first handle after begin is kHandleBase + 1.
    u64 handle = m_nextHandle.fetch_add(1) + 1;
    OpenPackageFile file;
    file.entry = entry;
    file.local = local ? 1 : 0;
    m_openFiles.insert(handle, file);
    return handle;
}

bool PackageFileSystem::buildLz4(PackageEntry* entry, bool local) {
    LZ4F_dctx* context = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) {
        return false;
    }
    // A local entry's stored bytes come in a few large reads; a remote one's
    // are read where they lie in the cache. The output goes straight into
    // the cache range, run by run, and stays there unmodified, so the
    // decompressor keeps no copy of its history (stableDst).
    u32 pieceSize = entry->storedSize < kLocalPiece ? entry->storedSize : kLocalPiece;
    u8* piece = nullptr;
    if (local && pieceSize > 0) {
        piece = static_cast<u8*>(std::malloc(pieceSize));
        if (piece == nullptr) {
            LZ4F_freeDecompressionContext(context);
            return false;
        }
    }
    LZ4F_decompressOptions_t options = {};
    options.stableDst = 1;
    u8 scratch[64];
    const u8* input = nullptr;
    u64 inputLeft = 0; // bytes at input not yet taken
    u64 inPos = 0;     // stored bytes fetched so far
    u64 outPos = 0;
    bool error = false;
    for (;;) {
        // New input is fetched once the last piece is used up. The decompressor may take part of a
        // piece when its output run is full, and the rest is offered again on the next pass.
        if (inputLeft == 0) {
            if (inPos >= entry->storedSize) {
                break; // input exhausted
            }
            u64 want = entry->storedSize - inPos;
            if (local) {
                u32 take = want < pieceSize ? static_cast<u32>(want) : pieceSize;
                // The lock covers one piece and not the whole decompression, so other handles can
                // read from the file in between.
                MutexLock file(m_fileLock);
                u64 at = static_cast<u64>(entry->offset) + inPos;
                i32 got = 0;
                if (m_fileHandle != 0 && at <= kMaxSeekable && m_local->seek(m_fileHandle, static_cast<i32>(at), 0)) {
                    got = m_local->read(piece, 1, take, m_fileHandle);
                }
                if (got <= 0) {
                    break;
                }
                input = piece;
                inputLeft = static_cast<u64>(got);
            } else {
                u64 where = 0;
                u64 length = 0;
                // Gives the address and length of the continuous run at inPos. A range may consist
                // of several runs, so the loop comes back here for the next one, and the length is
                // cut to the entry's stored bytes.
                if (!m_cache.locate(entry->cacheRange, inPos, &where, &length)) {
                    break;
                }
                input = reinterpret_cast<const u8*>(where);
                inputLeft = length < want ? length : want;
            }
            inPos += inputLeft;
        }
        u8* output = scratch;
        u64 outputRoom = sizeof(scratch);
        // Once all expected bytes are out, the decompressor may still have to take the end of the
        // frame. It gets the scratch buffer for that, and a single byte written there proves the
        // entry larger than declared.
        bool full = outPos >= entry->size;
        if (!full) {
            u64 where = 0;
            if (!m_cache.locate(entry->lz4Range, outPos, &where, &outputRoom)) {
                error = true;
                break;
            }
            output = reinterpret_cast<u8*>(where);
        }
        size_t produced = static_cast<size_t>(outputRoom);
        size_t consumed = static_cast<size_t>(inputLeft);
        // The two sizes go in as limits and come back as the bytes actually written and taken. A
        // result of 0 means that the frame has ended.
        size_t hint = LZ4F_decompress(context, output, &produced, input, &consumed, &options);
        if (LZ4F_isError(hint) || (full && produced > 0)) {
            error = true; // corrupt, or more bytes than the entry's size
            break;
        }
        input += consumed;
        inputLeft -= consumed;
        outPos += produced;
        if (hint == 0) {
            break; // the frame is complete
        }
        // A call that neither takes nor gives bytes would repeat forever; the size test at the end
        // then decides.
        if (consumed == 0 && produced == 0) {
            break;
        }
    }
    LZ4F_freeDecompressionContext(context);
    std::free(piece);
    // A frame that stops early without an error is caught here, because its output is shorter than
    // the entry's size.
    return !error && outPos == entry->size;
}

bool PackageFileSystem::close(u64 handle) {
    MutexLock state(m_stateLock);
    MutexLock handles(m_handleLock);
    // The record is copied out because the entry is still needed after the handle has been removed
    // from the table.
    OpenPackageFile file;
    if (!m_openFiles.find(handle, &file)) {
        return false;
    }
    m_openFiles.remove(handle);
    PackageEntry* entry = file.entry;
    entry->openCount -= 1;
    if (entry->openCount == 0) {
        // A remote deflated entry's index stays with its stored bytes in the
        // cache (it goes when they go), so the next open need not inflate
        // the whole entry again; a local package keeps nothing it need not.
        if (m_isLocal != 0) {
            InflateIndex::free(entry->index);
            entry->index = nullptr;
        }
        // The decompressed copy is freed with the last handle for remote entries too, so the next
        // open decompresses again.
        if (isLz4(entry)) {
            m_cache.freeRange(entry->lz4Range);
            entry->lz4Range = DownloadCache::noRange();
            entry->readRange = DownloadCache::noRange();
        }
    }
    return true;
}

i32 PackageFileSystem::read(void* dest, u32 size, u32 count, u64 handle) {
    // The product is made in 64 bits, as two large u32 values would wrap. Zero also rules out a
    // size of 0, which is divided by below.
    u64 total = static_cast<u64>(size) * count;
    if (total == 0 || dest == nullptr) {
        return 0;
    }
    MutexLock handles(m_handleLock);
    // The pointer leads into the table itself, so the handle lock is held to the end; the position
    // is updated through it.
    OpenPackageFile* file = m_openFiles.findValue(handle);
    if (file == nullptr) {
        return 0;
    }
    PackageEntry* entry = file->entry;
    u64 limit = entry->size;
    bool stored = !isDeflate(entry) && !isLz4(entry);
    // For an entry kept as it is, a declared size above the stored size would lead into the bytes
    // of the next entry.
    if (stored && entry->storedSize < limit) {
        limit = entry->storedSize; // never past the stored bytes
    }
    if (file->position >= limit) {
        return 0;
    }
    u64 n = limit - file->position;
    if (total < n) {
        n = total;
    }
    if (n > kReadLimit) {
        n = kReadLimit;
    }
    // Rounds down to whole items: 10 bytes left at size 4 become 8, and fewer bytes than one item
    // give 0.
    n -= n % size;
    if (n == 0) {
        return 0;
    }

    u64 produced = 0;
    if (isDeflate(entry)) {
        EntryReader reader(this, entry, file->local != 0);
        // The index exists here: an entry opened without one has size 0 and has left at the limit
        // check.
        i32 got = InflateIndex::extract(&reader, entry->index, file->position, dest, static_cast<i32>(n));
        produced = got > 0 ? static_cast<u64>(got) : 0;
    } else if (stored && file->local != 0) {
        MutexLock lockFile(m_fileLock);
        u64 at = static_cast<u64>(entry->offset) + file->position;
        if (m_fileHandle != 0 && at <= kMaxSeekable && m_local->seek(m_fileHandle, static_cast<i32>(at), 0)) {
            i32 got = m_local->read(dest, 1, static_cast<u32>(n), m_fileHandle);
            produced = got > 0 ? static_cast<u64>(got) : 0;
        }
    } else {
        // Serves LZ4 entries of both kinds of package from their decompressed copy, and remote
        // stored entries from the downloaded bytes; openHashed chose the range.
        produced = m_cache.read(entry->readRange, file->position, static_cast<i64>(n), dest);
    }
    if (produced > n) {
        produced = n;
    }
    u32 items = static_cast<u32>(produced / size);
    // The position moves by whole items, so the bytes of an incomplete last item are read again
    // next time. The product is at most n and cannot overflow.
    file->position += items * size;
    return static_cast<i32>(items);
}

bool PackageFileSystem::seek(u64 handle, i32 offset, u32 whence) {
    MutexLock handles(m_handleLock);
    OpenPackageFile* file = m_openFiles.findValue(handle);
    if (file == nullptr) {
        return false;
    }
    if (whence == 0) {
        file->position = static_cast<u32>(offset);
    } else if (whence == 1) {
        // Unsigned addition wraps, so a negative offset moves back: -10 from position 100 gives
        // 90. The result is not clamped, and read gives 0 from a position at or past its limit.
        file->position += static_cast<u32>(offset);
    } else if (whence == 2) {
        file->position = file->entry->size + static_cast<u32>(offset);
    }
    return true;
}

u32 PackageFileSystem::tell(u64 handle) {
    MutexLock handles(m_handleLock);
    OpenPackageFile* file = m_openFiles.findValue(handle);
    // An unknown handle gives 0xFFFFFFFF, because 0 is a valid position.
    return file != nullptr ? file->position : 0xFFFFFFFFu;
}

bool PackageFileSystem::eof(u64 handle) {
    MutexLock handles(m_handleLock);
    OpenPackageFile* file = m_openFiles.findValue(handle);
    // True as soon as the position equals the unpacked size; no failed read has to come first.
    return file != nullptr && file->position == file->entry->size;
}

} // namespace kelvo
