#pragma once
// The store that a remote story package arrives in. A range is a logical byte
// array of fixed size whose bytes live in fixed-size pages from a free-page
// pool: RAM pages of 4 KiB carved from 4 MiB blocks, or file pages of 16 KiB
// in a cache file that grows 1 MiB at a time. Nothing is evicted; the pool
// grows on demand and shrinks only when the cache is reset.
//
// Threads: the range downloader writes into one range while the owner
// allocates, frees and reads others. A small internal lock guards the block
// table, the free lists, the live ranges and the cache file's position, so
// growing the pool never moves what a transfer is using, and transfers of
// file ranges are serialised. A range itself must not be freed while a
// transfer into it may still run (the owner cancels first).

#include "engine/core/array.h"
#include "engine/core/string.h"
#include "engine/core/thread.h"
#include "engine/core/types.h"
#include "engine/filesystem/live_key_map.h"
#include "engine/filesystem/stream.h"

#include <cstdint>

namespace kelvo {

class FileSystem;

enum CachePageKind : u32 {
    kCacheRam = 0,
    kCacheFile = 1,
};

// One allocated range; its address is the identifier callers keep. Owned by
// the cache.
struct CacheRange {
    u32 kind = kCacheRam;
    u64 size = 0;       // bytes the range holds
    Array<u64> pages;   // page i holds bytes i * pageSize to (i + 1) * pageSize - 1
};

class DownloadCache {
public:
    static constexpr u32 kRamPageSize = 4096;
    static constexpr u32 kRamPagesPerBlock = 1024;
    static constexpr u32 kRamBlockSize = kRamPageSize * kRamPagesPerBlock;
    static constexpr u32 kFilePageSize = 16384;
    static constexpr u32 kFileGrowth = 1048576;
    static constexpr u32 kFilePagesPerGrowth = kFileGrowth / kFilePageSize;

    // What allocRange gives when it cannot allocate: every bit set.
    static CacheRange* noRange() { return reinterpret_cast<CacheRange*>(UINTPTR_MAX); }
    static bool isRange(const CacheRange* range) { return range != nullptr && range != noRange(); }

    DownloadCache();
    ~DownloadCache();

    // Creates the cache file "download_cache_<address>.dat" in dir (the
    // working directory for a null dir; the name kept is absolute) through the registered local file
    // system and fills the free lists with at least ramBytes of RAM pages and
    // fileBytes of file pages. False when already ready, without a local file
    // system, or when the file or the pages cannot be had.
    bool init(const char* dir, i64 ramBytes, i64 fileBytes);
    // Frees every block and range, closes and removes the cache file, empties
    // both free lists: not ready.
    void reset();
    // Forgets every range and gives every RAM page back, keeping the blocks
    // init made for the next user (ready stays as it was) and freeing those
    // the pool grew by since; closes and removes the cache file, so file
    // pages cannot be had until the next reset and init.
    void clear();
    // A new range of size bytes of the given kind, or noRange() when not
    // ready, size is not positive, the kind is unknown or pages cannot be had.
    CacheRange* allocRange(i64 size, u32 kind);
    // Gives the range's pages back and forgets it. Null, noRange() and any
    // range this cache does not hold are ignored.
    void freeRange(CacheRange* range);
    // Copies n bytes in from offset on, clipped at the range's end; returns
    // the bytes moved (0 after any file error). 0 for a range not held.
    u64 write(CacheRange* range, u64 offset, i64 n, const void* src);
    // Copies out, clipped the same way.
    u64 read(CacheRange* range, u64 offset, i64 n, void* dest);
    // False at or past the range's end. Otherwise *where is the RAM address
    // (RAM pages) or the cache-file offset (file pages) of the byte at
    // offset, and *length (when asked) the bytes that follow contiguously
    // (over the range's next pages too, while they are adjacent).
    // A RAM address stays valid until the range is freed.
    bool locate(CacheRange* range, u64 offset, u64* where, u64* length);
    // reset, then frees the cache's own tables.
    void destroy();

    bool isReady();
    bool holds(CacheRange* range);
    // Free pages of a kind; page numbers on top of the stack come next.
    u32 freePageCount(u32 kind);
    u64 nextFreePage(u32 kind);
    u32 ramBlockCount();
    u64 fileBytes();
    const char* filePath() const { return m_filePath.text(); }

    DownloadCache(const DownloadCache&) = delete;
    DownloadCache& operator=(const DownloadCache&) = delete;

private:
    // A stack over an Array: the used part is [0, top).
    struct PageStack {
        Array<u64> slots;
        u32 top = 0;
        // The lowest top since the pool was last put in order: slots below
        // it still hold their fresh pages.
        u32 low = 0;
        void push(u64 page);
    };

    static u32 pageSize(u32 kind) { return kind == kCacheFile ? kFilePageSize : kRamPageSize; }

    bool growLocked(u32 kind);
    bool locateLocked(const CacheRange* range, u64 offset, u64* where, u64* length);
    u64 transfer(CacheRange* range, u64 offset, i64 n, u8* data, bool toCache);
    void resetLocked();

    Mutex m_lock;
    u32 m_ready = 0;
    Array<u8*> m_memoryBlocks;
    u32 m_initialBlocks = 0; // the blocks init made; clear keeps only these
    String m_filePath;
    u64 m_fileHandle = 0;
    FileSystem* m_local = nullptr;
    u64 m_fileSize = 0;
    LiveKeyMap<CacheRange*> m_liveRanges;
    PageStack m_freePages[2];
};

// A stream over one range of a cache, from position 0. It neither owns nor
// frees its range; the error hooks do nothing.
class CacheStream : public Stream {
public:
    CacheStream(DownloadCache* cache, CacheRange* range) : m_cache(cache), m_range(range) {}

    // size * count bytes at the position, advancing by the bytes moved; whole items.
    u32 read(void* dest, u32 size, u32 count) override;
    u32 write(const void* src, u32 size, u32 count) override;
    void onReadError(u64) override {}
    void onWriteError(u64) override {}

    u64 position() const { return m_position; }

private:
    DownloadCache* m_cache;
    CacheRange* m_range;
    u64 m_position = 0;
};

} // namespace kelvo
