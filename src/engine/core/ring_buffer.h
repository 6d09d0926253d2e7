#pragma once
// A byte ring for streamed media, with one writer thread and one reader
// thread. Both sides get contiguous regions in place: the writer only in
// blocks of at least minWrite bytes, the reader only in blocks of at least
// minRead bytes. The last minRead bytes of the buffer are a spill area: when
// a read block would cross the wrap point, the bytes from the start of the
// ring are copied behind the end so that the block is contiguous.
//
// Committed and released ranges travel between the sides through two
// lock-free queues; fill and wrapped are the only fields both sides touch.
// init and reset run while neither side is active.

#include "engine/core/lockfree_queue.h"
#include "engine/core/types.h"

#include <atomic>

namespace kelvo {

class StreamRingBuffer {
public:
    StreamRingBuffer() = default;
    ~StreamRingBuffer();
    StreamRingBuffer(const StreamRingBuffer&) = delete;
    StreamRingBuffer& operator=(const StreamRingBuffer&) = delete;

    // The size to give init for a ring of requested bytes (at least the
    // smallest usable size) with these block sizes.
    static u32 minimumSize(u32 minRead, u32 minWrite, u32 requested);

    // external (size bytes, not owned) or null for a zeroed buffer of our
    // own. minRead below 2 means 0, minWrite 0 means 1. A size below
    // minimumSize(minRead, minWrite, 0) leaves an unusable ring of size 0.
    void init(u32 size, u8* external, u32 minRead, u32 minWrite);
    void reset();

    // fill, or 0 when below minRead.
    u32 readAvailable() const;
    // Free bytes, or 0 when below minWrite.
    u32 writeAvailable() const;

    // Writer: the contiguous free region (*length bytes, at least minWrite),
    // or null with *length 0.
    u8* acquireWrite(u32* length);
    // Writer: publishes n bytes written at the acquired region.
    void commitWrite(u32 n);

    // Reader: the contiguous readable region (*length bytes, at least
    // minRead), or null with *length 0.
    u8* acquireRead(u32* length);
    // Reader: gives back n bytes read from the acquired region, across the
    // wrap point when the region was completed through the spill area.
    void releaseRead(u32 n);

    u32 size() const { return m_size; }
    u32 usable() const { return m_usable; }
    u32 minRead() const { return m_minRead; }
    u32 minWrite() const { return m_minWrite; }
    const u8* data() const { return m_data; }
    // Writer side: nodes the written-range queue has allocated (steady
    // traffic recycles them and allocates none).
    u64 writerNodesAllocated() const { return m_written.nodesAllocated(); }

private:
    struct Range {
        u32 offset = 0;
        u32 length = 0;
    };

    void release(u32 m);
    void freeData();

    u8* m_data = nullptr;
    u8 m_ownsData = 0;
    u32 m_minRead = 0;
    u32 m_minWrite = 1;
    u32 m_size = 0;
    u32 m_usable = 0; // size - minRead: the ring proper
    std::atomic<u32> m_fill{0};
    LockFreeQueue<Range> m_written;  // writer -> reader
    LockFreeQueue<Range> m_released; // reader -> writer
    // Writer side.
    u32 m_writePos = 0;
    u32 m_writeAvail = 0;
    u32 m_wrapThreshold = 1;
    u32 m_wrapPos = 0;
    u32 m_wrapTail = 0;
    // Reader side.
    u32 m_readPos = 0;
    u32 m_readAvail = 0;
    std::atomic<u32> m_wrapped{0};
};

} // namespace kelvo
