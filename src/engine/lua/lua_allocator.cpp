/*
 * Serves Lua's allocation requests from one free list per power-of-two size class. A request is
 * mapped to its class, takes the head of that list and falls back to the system when the list is
 * empty; a freed block finds its list again through the header in front of its payload. Callers
 * see payload pointers, the lists link header pointers, and m_systemBlocks keeps what the
 * destructor must free.
 */
#include "engine/lua/lua_allocator.h"

#include "engine/core/log.h"

#include <cstdlib>
#include <cstring>

namespace kelvo {

const TypeRecord* LAllocator::typeRecord() {
    static const TypeRecord s_record("LAllocator", nullptr);
    return &s_record;
}

void* LAllocator::alloc(void* ptr, size_t oldSize, size_t newSize) {
    (void)oldSize;
    // Size 0 is handled apart because realloc with size 0 is not portable: it may or may not free
    // the block.
    if (newSize == 0) {
        std::free(ptr);
        return nullptr;
    }
    return std::realloc(ptr, newSize);
}

KELVO_DEFINE_TYPE(LBlockAllocator, "LBlockAllocator", LAllocator::typeRecord())

const u32 LBlockAllocator::kDefaultCounts[kClassCount] = {
    29000, 40000, 30000, 2500, 500, 180, 80, 60, 50, 40, 4, 3, 3, 1, 1,
};

LBlockAllocator::LBlockAllocator() { preallocate(kDefaultCounts); }

LBlockAllocator::LBlockAllocator(const u32* counts) { preallocate(counts); }

LBlockAllocator::~LBlockAllocator() {
    // The list holds only pointers that malloc returned. Carved blocks go with the large block
    // they lie in and must not be freed singly.
    for (void* block : m_systemBlocks) {
        std::free(block);
    }
    m_systemBlocks.release();
}

void LBlockAllocator::preallocate(const u32* counts) {
    if (counts == nullptr) {
        return;
    }
    size_t total = 0;
    // Each block costs its payload and a header: class 0 with 29000 blocks takes 29000 x (32 + 16)
    // = 1,392,000 bytes.
    for (u32 c = 0; c < kClassCount; ++c) {
        total += counts[c] * (classPayload(c) + kHeaderSize);
    }
    if (total == 0) {
        return;
    }
    u8* block = static_cast<u8*>(std::malloc(total));
    // On failure the free lists stay empty, and allocate starts out with single system blocks
    // instead.
    if (block == nullptr) {
        logError("Lua block allocator: no memory for %zu preallocated bytes", total);
        return;
    }
    m_systemBlocks.pushBack(block);
    m_preallocated = block;
    m_preallocatedBytes = total;
    u8* at = block;
    for (u32 c = 0; c < kClassCount; ++c) {
        size_t stride = classPayload(c) + kHeaderSize;
        Header* previous = nullptr;
        for (u32 i = 0; i < counts[c]; ++i) {
            Header* h = reinterpret_cast<Header*>(at);
            h->magic = kMagic;
            h->sizeClass = c;
            h->next = nullptr;
            if (previous == nullptr) {
                m_free[c] = h;
            } else {
                previous->next = h;
            }
            previous = h;
            at += stride;
        }
    }
}

u32 LBlockAllocator::sizeClass(size_t n) {
    if (n <= 32) {
        return 0;
    }
    // The smallest c with 32 << c >= n; a request above 4 GiB fits none.
    u32 c = 0;
    // A request of 100 bytes passes 32 and 64 and stops at 128, class 2.
    size_t payload = 32;
    while (payload < n) {
        if (c + 1 >= kClassCount) {
            return kClassCount;
        }
        payload <<= 1;
        ++c;
    }
    return c;
}

void* LBlockAllocator::allocate(size_t n) {
    u32 c = sizeClass(n);
    if (c >= kClassCount) {
        return nullptr;
    }
    Header* h = m_free[c];
    if (h != nullptr) {
        m_free[c] = h->next;
        h->next = nullptr;
        return reinterpret_cast<u8*>(h) + kHeaderSize;
    }
    void* block = std::malloc(classPayload(c) + kHeaderSize);
    if (block == nullptr) {
        return nullptr;
    }
    m_systemBlocks.pushBack(block);
    h = static_cast<Header*>(block);
    h->magic = kMagic;
    h->sizeClass = c;
    h->next = nullptr;
    return reinterpret_cast<u8*>(h) + kHeaderSize;
}

void LBlockAllocator::release(void* p) {
    Header* h = reinterpret_cast<Header*>(static_cast<u8*>(p) - kHeaderSize);
    // The header chooses the list, so a pointer whose header does not check out is left alone
    // instead of being linked into an arbitrary list.
    if (h->magic != kMagic || h->sizeClass >= kClassCount) {
        KELVO_ASSERT(false, "not a block of this allocator: %p", p);
        return;
    }
    h->next = m_free[h->sizeClass];
    m_free[h->sizeClass] = h;
}

void* LBlockAllocator::alloc(void* ptr, size_t oldSize, size_t newSize) {
    if (newSize == 0) {
        if (ptr != nullptr) {
            release(ptr);
        }
        return nullptr;
    }
    if (ptr == nullptr) {
        return allocate(newSize);
    }
    // The block keeps its class: 100 bytes cut to 20 stay in a 128-byte block, and later growth to
    // 50 copies 20 bytes into a 64-byte one.
    if (newSize < oldSize) {
        return ptr; // shrinking never moves a block
    }
    void* moved = allocate(newSize);
    if (moved == nullptr) {
        return nullptr;
    }
    const Header* h = reinterpret_cast<const Header*>(static_cast<u8*>(ptr) - kHeaderSize);
    size_t keep = oldSize;
    if (h->sizeClass < kClassCount && keep > classPayload(h->sizeClass)) {
        keep = classPayload(h->sizeClass); // never read past the old block
    }
    std::memcpy(moved, ptr, keep);
    release(ptr);
    return moved;
}

u32 LBlockAllocator::freeCount(u32 c) const {
    u32 n = 0;
    if (c < kClassCount) {
        for (const Header* h = m_free[c]; h != nullptr; h = h->next) {
            ++n;
        }
    }
    return n;
}

bool LBlockAllocator::isPreallocated(const void* p) const {
    const u8* at = static_cast<const u8*>(p);
    return m_preallocated != nullptr && at >= m_preallocated && at < m_preallocated + m_preallocatedBytes;
}

} // namespace kelvo
