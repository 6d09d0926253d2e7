/*
 * Hands out ranges of pages from two stacks of free page numbers, one for RAM and one for a cache
 * file, and copies bytes in and out of them. A range keeps its page numbers, and an access turns
 * an offset into a page and then into an address or a file position. Methods take the lock before
 * they touch the pool and then use the Locked helpers, which expect it to be held. init has to
 * succeed before ranges can be had, and a table of live ranges lets later calls refuse a pointer
 * that is no longer held.
 */
#include "engine/filesystem/download_cache.h"

#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kelvo {

// An allocation lowers top without shrinking the array, so old slots are overwritten here first,
// and the array grows only once top has reached its end.
void DownloadCache::PageStack::push(u64 page) {
    if (top < slots.count()) {
        slots[top] = page;
    } else {
        slots.pushBack(page);
    }
    ++top;
}

DownloadCache::DownloadCache() {
    m_lock.init(false);
}

DownloadCache::~DownloadCache() {
    destroy();
}

bool DownloadCache::init(const char* dir, i64 ramBytes, i64 fileBytes) {
    MutexLock hold(m_lock);
    // clear leaves the ready mark set, so an init after clear alone is refused too; a reset has to
    // come first.
    if (m_ready != 0) {
        return false;
    }
    m_local = FileSystemRegistry::findLocalFileSystem();
    if (m_local == nullptr) {
        logError("Download cache: no local file system to hold the cache file\n");
        return false;
    }
    // An absolute name: the pool outlives a package, and the working
    // directory may change meanwhile (a story's root), yet the file must be
    // removed where it was made.
    String base(dir != nullptr && dir[0] != 0 ? dir : ".");
    if (base.text()[0] != '/') {
        char cwd[1024];
        if (m_local->currentDir(cwd, sizeof(cwd))) {
            String absolute;
            // With the working directory "/data", "." gives "/data" itself and "cache" gives
            // "/data/cache".
            if (std::strcmp(base.text(), ".") == 0) {
                absolute.assign(cwd);
            } else {
                absolute.format("%s/%s", cwd, base.text());
            }
            base = absolute;
        }
    }
    // The object's address in the name keeps two live caches of one process apart in the same
    // directory.
    m_filePath.format("%s/download_cache_%p.dat", base.text(), static_cast<void*>(this));
    m_fileHandle = m_local->open(m_filePath.text(), "w+b");
    if (m_fileHandle == 0) {
        logError("Download cache: cannot create %s\n", m_filePath.text());
        return false;
    }
    // Rounded up to whole pages: 4096 bytes need one RAM page, 4097 need two.
    u64 ramPages = ramBytes > 0 ? (static_cast<u64>(ramBytes) + kRamPageSize - 1) / kRamPageSize : 0;
    u64 filePages = fileBytes > 0 ? (static_cast<u64>(fileBytes) + kFilePageSize - 1) / kFilePageSize : 0;
    // Growth comes in whole blocks, so the pool may end up larger than asked: 5000000 bytes need
    // 1221 pages, and two blocks give 2048.
    while (m_freePages[kCacheRam].top < ramPages) {
        if (!growLocked(kCacheRam)) {
            // Takes back the blocks made so far and the cache file, so a failed init leaves
            // nothing behind and may be tried again.
            resetLocked();
            return false;
        }
    }
    while (m_freePages[kCacheFile].top < filePages) {
        if (!growLocked(kCacheFile)) {
            resetLocked();
            return false;
        }
    }
    m_initialBlocks = m_memoryBlocks.count();
    m_ready = 1;
    return true;
}

void DownloadCache::reset() {
    MutexLock hold(m_lock);
    resetLocked();
}

// Expects the lock to be held. init also calls this to undo a half-made pool, so each part copes
// with being empty.
void DownloadCache::resetLocked() {
    for (u32 i = 0; i < m_memoryBlocks.count(); ++i) {
        std::free(m_memoryBlocks[i]);
    }
    m_memoryBlocks.release();
    // A nonzero handle means that init has set m_local, so the destructor can come through here on
    // a cache that was never set up.
    if (m_fileHandle != 0) {
        m_local->close(m_fileHandle);
        m_local->remove(m_filePath.text());
        m_fileHandle = 0;
    }
    m_liveRanges.forEach([](u64, CacheRange* range) { delete range; });
    m_liveRanges.clear();
    for (PageStack& stack : m_freePages) {
        stack.slots.release();
        stack.top = 0;
        stack.low = 0;
    }
    m_fileSize = 0;
    m_initialBlocks = 0;
    m_ready = 0;
}

void DownloadCache::clear() {
    MutexLock hold(m_lock);
    // The pages are not pushed back range by range, because the RAM stack is put in order as a
    // whole below.
    m_liveRanges.forEach([](u64, CacheRange* range) { delete range; });
    m_liveRanges.clear();
    // The file goes now, while the local file system that holds it surely
    // exists; file pages can be had again after the next reset and init.
    if (m_fileHandle != 0) {
        m_local->close(m_fileHandle);
        m_local->remove(m_filePath.text());
        m_fileHandle = 0;
    }
    m_fileSize = 0;
    // What one package grew the pool by goes; the blocks init made stay.
    if (m_memoryBlocks.count() > m_initialBlocks) {
        Array<u8*> kept;
        for (u32 i = 0; i < m_memoryBlocks.count(); ++i) {
            // Growth appends, so init's blocks are the first ones; they keep their places and with
            // them their page numbers.
            if (i < m_initialBlocks) {
                kept.pushBack(m_memoryBlocks[i]);
            } else {
                std::free(m_memoryBlocks[i]);
            }
        }
        m_memoryBlocks = kept;
    }
    // Every RAM page free again, in the order a fresh pool has them, so the
    // next user's large ranges lie in long adjacent runs.
    for (PageStack& stack : m_freePages) {
        stack.top = 0;
    }
    // Pages are only taken from and given back at the top, so only the slots
    // from the lowest top reached need putting back.
    PageStack& ram = m_freePages[kCacheRam];
    u32 ramPages = m_memoryBlocks.count() * kRamPagesPerBlock;
    // In a fresh pool slot i holds page i. low is 0 after init, so the first clear writes every
    // slot. If a later allocation takes top from 2048 down to 2000, the next clear rewrites only
    // slots 2000 to 2047.
    for (u32 page = std::min(ram.low, ramPages); page < ramPages; ++page) {
        if (page < ram.slots.count()) {
            ram.slots[page] = page;
        } else {
            ram.slots.pushBack(page);
        }
    }
    ram.top = ramPages;
    ram.low = ramPages;
}

void DownloadCache::destroy() {
    reset();
    // Taken only after reset has returned, since reset takes the same lock itself.
    MutexLock hold(m_lock);
    m_filePath.clear();
}

bool DownloadCache::growLocked(u32 kind) {
    if (kind == kCacheRam) {
        u8* block = static_cast<u8*>(std::malloc(kRamBlockSize));
        if (block == nullptr) {
            return false;
        }
        // Page numbers run on from block to block, so locateLocked finds the block by division:
        // the third block starts at page 2048.
        u64 first = static_cast<u64>(m_memoryBlocks.count()) * kRamPagesPerBlock;
        m_memoryBlocks.pushBack(block);
        for (u32 i = 0; i < kRamPagesPerBlock; ++i) {
            m_freePages[kCacheRam].push(first + i);
        }
        return true;
    }
    // File pages: the file is extended by seeking past its end; the position
    // of the handle is put back afterwards.
    u64 grown = m_fileSize + kFileGrowth;
    // The last growth that fits ends at 2047 MiB; one more would reach 2^31, which an i32 cannot
    // hold.
    if (m_fileHandle == 0 || grown > 0x7FFFFFFFull) {
        return false; // the file interface seeks with 32-bit offsets
    }
    u32 position = m_local->tell(m_fileHandle);
    if (position == 0xFFFFFFFFu || !m_local->seek(m_fileHandle, static_cast<i32>(grown), 0) ||
        !m_local->seek(m_fileHandle, static_cast<i32>(position), 0)) {
        return false;
    }
    u64 first = m_fileSize / kFilePageSize;
    // The size moves on only after both seeks have worked, so a failed growth adds no pages and
    // leaves the numbering as it was.
    m_fileSize = grown;
    for (u32 i = 0; i < kFilePagesPerGrowth; ++i) {
        m_freePages[kCacheFile].push(first + i);
    }
    return true;
}

CacheRange* DownloadCache::allocRange(i64 size, u32 kind) {
    if (size <= 0 || (kind != kCacheRam && kind != kCacheFile)) {
        return noRange();
    }
    MutexLock hold(m_lock);
    if (m_ready == 0) {
        return noRange();
    }
    u64 count = (static_cast<u64>(size) + pageSize(kind) - 1) / pageSize(kind);
    // Stack tops are u32, so a larger count could never be taken off a stack.
    if (count > 0xFFFFFFFFull) {
        return noRange();
    }
    PageStack& stack = m_freePages[kind];
    while (stack.top < count) {
        // Pages that earlier rounds added stay free in the pool for later ranges, even though this
        // one is refused.
        if (!growLocked(kind)) {
            return noRange();
        }
    }
    CacheRange* range = new (std::nothrow) CacheRange();
    if (range == nullptr) {
        return noRange();
    }
    range->kind = kind;
    range->size = static_cast<u64>(size);
    // The topmost count slots are taken in slot order, not from the top down, so pages pushed in
    // rising order stay rising. With top at 1024 in a fresh block, a range of three pages gets
    // 1021, 1022 and 1023.
    u32 first = stack.top - static_cast<u32>(count);
    for (u32 i = first; i < stack.top; ++i) {
        range->pages.pushBack(stack.slots[i]);
    }
    stack.top = first;
    stack.low = std::min(stack.low, first);
    // Keyed by address, so later calls can check a pointer without reading through it.
    m_liveRanges.insert(reinterpret_cast<u64>(range), range);
    return range;
}

void DownloadCache::freeRange(CacheRange* range) {
    if (!isRange(range)) {
        return;
    }
    MutexLock hold(m_lock);
    // Removal comes before the first read of the range, so a second free of the same pointer stops
    // here.
    if (!m_liveRanges.remove(reinterpret_cast<u64>(range))) {
        return;
    }
    // Pushing in range order restores the slots exactly when the newest range is freed first;
    // other orders mix the stack until clear sorts it.
    for (u32 i = 0; i < range->pages.count(); ++i) {
        m_freePages[range->kind].push(range->pages[i]);
    }
    delete range;
}

bool DownloadCache::locateLocked(const CacheRange* range, u64 offset, u64* where, u64* length) {
    if (offset >= range->size) {
        return false;
    }
    // Offset 5000 in a RAM range is byte 904 of its second page. If that is page 1025, the address
    // is block 1 plus 4096 plus 904.
    u32 size = pageSize(range->kind);
    u64 page = range->pages[static_cast<u32>(offset / size)];
    u64 inPage = offset % size;
    if (range->kind == kCacheRam) {
        u8* block = m_memoryBlocks[static_cast<u32>(page / kRamPagesPerBlock)];
        *where = reinterpret_cast<u64>(block + (page % kRamPagesPerBlock) * kRamPageSize + inPage);
    } else {
        *where = page * kFilePageSize + inPage;
    }
    if (length != nullptr) {
        // The run goes on over the next pages of the range while they follow
        // this one in memory (the same RAM block) or in the cache file, so a
        // fresh range is read and written in few large steps.
        u64 left = range->size - offset;
        // In a 10000-byte RAM range of adjacent pages, offset 5000 leaves 5000 bytes. The first
        // page gives 3192, the next raises the run to 7288, and the result is cut to 5000.
        u64 run = size - inPage;
        u32 index = static_cast<u32>(offset / size);
        u64 next = page;
        while (run < left && index + 1 < range->pages.count()) {
            // RAM pages 1023 and 1024 have neighbouring numbers but lie in separately allocated
            // blocks, so a run ends between them. File pages have no such border.
            u64 following = range->pages[index + 1];
            if (following != next + 1 ||
                (range->kind == kCacheRam && following / kRamPagesPerBlock != page / kRamPagesPerBlock)) {
                break;
            }
            run += size;
            next = following;
            ++index;
        }
        *length = left < run ? left : run;
    }
    return true;
}

bool DownloadCache::locate(CacheRange* range, u64 offset, u64* where, u64* length) {
    if (!isRange(range) || where == nullptr) {
        return false;
    }
    MutexLock hold(m_lock);
    if (!m_liveRanges.contains(reinterpret_cast<u64>(range))) {
        return false;
    }
    return locateLocked(range, offset, where, length);
}

// Serves both directions; each round moves one contiguous run. The lock is held over the whole
// loop, so no other transfer can move the file position between a seek and the read or write that
// relies on it.
u64 DownloadCache::transfer(CacheRange* range, u64 offset, i64 n, u8* data, bool toCache) {
    if (!isRange(range) || n <= 0 || data == nullptr) {
        return 0;
    }
    MutexLock hold(m_lock);
    if (!m_liveRanges.contains(reinterpret_cast<u64>(range))) {
        return 0;
    }
    u64 moved = 0;
    u64 remaining = static_cast<u64>(n);
    while (remaining > 0) {
        u64 where = 0;
        u64 length = 0;
        // Reaching the end of the range is no error: the loop stops and the bytes moved so far are
        // returned.
        if (!locateLocked(range, offset + moved, &where, &length)) {
            break;
        }
        u64 step = remaining < length ? remaining : length;
        if (range->kind == kCacheRam) {
            u8* page = reinterpret_cast<u8*>(where);
            if (toCache) {
                std::memcpy(page, data + moved, step);
            } else {
                std::memcpy(data + moved, page, step);
            }
        } else {
            if (where > 0x7FFFFFFFull || !m_local->seek(m_fileHandle, static_cast<i32>(where), 0)) {
                // Earlier rounds may already have copied bytes, so after a result of 0 the
                // destination can be partly changed.
                return 0;
            }
            // An item size of 1 makes the result a byte count. A short count is accepted, and the
            // next round seeks to where this one stopped.
            u32 count = static_cast<u32>(step);
            i32 done = toCache ? m_local->write(data + moved, 1, count, m_fileHandle)
                               : m_local->read(data + moved, 1, count, m_fileHandle);
            if (done <= 0) {
                return 0;
            }
            step = static_cast<u64>(done) < step ? static_cast<u64>(done) : step;
        }
        moved += step;
        remaining -= step;
    }
    if (toCache && range->kind == kCacheFile) {
        m_local->flush(m_fileHandle);
    }
    return moved;
}

u64 DownloadCache::write(CacheRange* range, u64 offset, i64 n, const void* src) {
    // transfer takes one pointer type for both directions; with toCache true it only reads from
    // data, so dropping the const changes nothing for the caller.
    return transfer(range, offset, n, static_cast<u8*>(const_cast<void*>(src)), true);
}

u64 DownloadCache::read(CacheRange* range, u64 offset, i64 n, void* dest) {
    return transfer(range, offset, n, static_cast<u8*>(dest), false);
}

bool DownloadCache::isReady() {
    MutexLock hold(m_lock);
    return m_ready != 0;
}

bool DownloadCache::holds(CacheRange* range) {
    if (!isRange(range)) {
        return false;
    }
    MutexLock hold(m_lock);
    return m_liveRanges.contains(reinterpret_cast<u64>(range));
}

u32 DownloadCache::freePageCount(u32 kind) {
    MutexLock hold(m_lock);
    return kind <= kCacheFile ? m_freePages[kind].top : 0;
}

u64 DownloadCache::nextFreePage(u32 kind) {
    MutexLock hold(m_lock);
    if (kind > kCacheFile || m_freePages[kind].top == 0) {
        return ~0ull;
    }
    // A one-page range would get this page; a longer one that fits the free pages gets it as its
    // last.
    return m_freePages[kind].slots[m_freePages[kind].top - 1];
}

u32 DownloadCache::ramBlockCount() {
    MutexLock hold(m_lock);
    return m_memoryBlocks.count();
}

u64 DownloadCache::fileBytes() {
    MutexLock hold(m_lock);
    return m_fileSize;
}

u32 CacheStream::read(void* dest, u32 size, u32 count) {
    u64 total = static_cast<u64>(size) * count;
    // Also keeps a size of 0 away from the division below.
    if (total == 0) {
        return 0;
    }
    u64 got = m_cache->read(m_range, m_position, static_cast<i64>(total), dest);
    // The position moves by bytes, while the result counts whole items. With 10 bytes left,
    // reading three items of 4 moves it by 10 and returns 2.
    m_position += got;
    return static_cast<u32>(got / size);
}

u32 CacheStream::write(const void* src, u32 size, u32 count) {
    u64 total = static_cast<u64>(size) * count;
    if (total == 0) {
        return 0;
    }
    // The range has a fixed size, so a write is cut at its end and never enlarges it.
    u64 put = m_cache->write(m_range, m_position, static_cast<i64>(total), src);
    m_position += put;
    return static_cast<u32>(put / size);
}

} // namespace kelvo
