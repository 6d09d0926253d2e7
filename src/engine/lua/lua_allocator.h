#pragma once
// Allocation hooks in the shape of the Lua allocation function
// (pointer, old size, new size). LBlockAllocator serves power-of-two size
// classes from free lists, most of them carved in advance out of one large
// system block, so that a Lua state's many small allocations cost no system
// call. Blocks never go back to the system before destruction and never
// change class. Render thread only; nothing is locked.

#include "engine/core/array.h"
#include "engine/core/typerecord.h"
#include "engine/core/types.h"

#include <cstddef>

namespace kelvo {

class LAllocator {
public:
    static const TypeRecord* typeRecord();
    virtual const TypeRecord* getType() const { return typeRecord(); }
    virtual ~LAllocator() = default;
    // newSize 0 frees ptr (when given) and returns null; otherwise the
    // system's reallocation of ptr to newSize.
    virtual void* alloc(void* ptr, size_t oldSize, size_t newSize);

    // The counters the scripts' Memory table reports. Nothing updates them
    // while the allocator is not installed in the state.
    u32 m_allocatedBytes = 0;
    u32 m_allocationCount = 0;
    u32 m_thirdCounter = 0;
    u32 m_totalAllocationCount = 0;
};

class LBlockAllocator : public LAllocator {
public:
    KELVO_DECLARE_TYPE();

    static constexpr u32 kClassCount = 28;
    static constexpr u32 kHeaderSize = 16;
    static constexpr u32 kMagic = 0x11002233u;
    // Preallocated blocks per class: 13,028,960 bytes in one system block.
    static const u32 kDefaultCounts[kClassCount];

    // Preallocates kDefaultCounts.
    LBlockAllocator();
    // Preallocates counts[c] blocks of each class c (kClassCount entries;
    // null preallocates nothing).
    explicit LBlockAllocator(const u32* counts);
    // Frees every system block.
    ~LBlockAllocator() override;

    // newSize 0: ptr's block goes back to its class's free list; null.
    // ptr null: a block of newSize. Otherwise a smaller newSize keeps ptr;
    // a larger one moves the contents to a new block and frees the old one.
    // Null (the old block untouched) when no block of newSize can be had:
    // above 4 GiB, or the system has no memory.
    void* alloc(void* ptr, size_t oldSize, size_t newSize) override;

    // The class of a request of n bytes (32 x 2^class >= n, at least 32), or
    // kClassCount when no class holds it.
    static u32 sizeClass(size_t n);
    static size_t classPayload(u32 c) { return static_cast<size_t>(32) << c; }

    // Blocks on a class's free list; system allocations made.
    u32 freeCount(u32 c) const;
    u32 systemBlockCount() const { return m_systemBlocks.count(); }
    // Bytes of the large block made at construction (0 without one).
    size_t preallocatedBytes() const { return m_preallocatedBytes; }
    // True when p points into the large block.
    bool isPreallocated(const void* p) const;

    LBlockAllocator(const LBlockAllocator&) = delete;
    LBlockAllocator& operator=(const LBlockAllocator&) = delete;

private:
    struct Header {
        u32 magic;
        u32 sizeClass;
        Header* next; // the next free block of the class, while free
    };
    static_assert(sizeof(Header) == kHeaderSize, "block header is 16 bytes");

    void preallocate(const u32* counts);
    void* allocate(size_t n);
    void release(void* p);

    Header* m_free[kClassCount] = {};
    Array<void*> m_systemBlocks;
    u8* m_preallocated = nullptr;
    size_t m_preallocatedBytes = 0;
};

} // namespace kelvo
