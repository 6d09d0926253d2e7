#include "engine/core/ring_buffer.h"

#include <cstdlib>
#include <cstring>

namespace kelvo {

StreamRingBuffer::~StreamRingBuffer() {
    freeData();
}

void StreamRingBuffer::freeData() {
    if (m_ownsData) {
        std::free(m_data);
    }
    m_data = nullptr;
    m_ownsData = 0;
}

u32 StreamRingBuffer::minimumSize(u32 minRead, u32 minWrite, u32 requested) {
    u64 r = minRead > 1 ? minRead : 0;
    u64 w = minWrite != 0 ? minWrite : 1;
    u64 result = requested <= 2 * w + r ? 2 * (w + r) : requested + r;
    return result > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(result);
}

void StreamRingBuffer::init(u32 size, u8* external, u32 minRead, u32 minWrite) {
    freeData();
    m_minRead = minRead > 1 ? minRead : 0;
    m_minWrite = minWrite != 0 ? minWrite : 1;
    m_wrapThreshold = m_minRead + m_minWrite;
    m_size = size < minimumSize(m_minRead, m_minWrite, 0) ? 0 : size;
    // Computed after the size check: a ring too small for its blocks has no
    // ring proper at all (size - minRead would wrap around).
    m_usable = m_size - (m_size != 0 ? m_minRead : 0);
    if (external != nullptr) {
        m_data = external;
    } else if (m_size > 0) {
        m_data = static_cast<u8*>(std::calloc(m_size, 1));
        m_ownsData = 1;
        if (m_data == nullptr) {
            m_size = 0;
            m_usable = 0;
            m_ownsData = 0;
        }
    }
    reset();
}

void StreamRingBuffer::reset() {
    m_fill.store(0);
    while (m_written.pop(nullptr)) {
    }
    while (m_released.pop(nullptr)) {
    }
    m_writePos = 0;
    m_writeAvail = m_usable;
    m_readPos = 0;
    m_readAvail = 0;
    m_wrapPos = 0;
    m_wrapTail = 0;
    m_wrapped.store(0);
}

u32 StreamRingBuffer::readAvailable() const {
    u32 fill = m_fill.load();
    return fill < m_minRead ? 0 : fill;
}

u32 StreamRingBuffer::writeAvailable() const {
    u32 free = m_usable - m_fill.load();
    return free < m_minWrite ? 0 : free;
}

u8* StreamRingBuffer::acquireWrite(u32* length) {
    // Less than a write block before the spill area: wrap, unless the
    // reader has not followed the previous wrap yet.
    if (m_size != 0 && m_writePos > m_size - m_wrapThreshold) {
        u32 expected = 0;
        if (m_wrapped.compare_exchange_strong(expected, 1)) {
            m_wrapPos = m_writePos;
            m_wrapTail = m_usable - m_writePos;
            m_writeAvail = 0;
            m_writePos = 0;
        }
    }
    while (Range* range = m_released.peek()) {
        if (range->offset < m_writePos) {
            break; // released ahead of a wrap the writer has not made yet
        }
        if (range->offset == m_writePos + m_writeAvail) {
            m_writeAvail += range->length;
        }
        m_released.pop(nullptr);
    }
    if (m_writePos + m_writeAvail == m_wrapPos) {
        m_writeAvail += m_wrapTail; // the skipped tail is free again
        m_wrapTail = 0;
    }
    if (m_writeAvail >= m_minWrite && m_writeAvail > 0) {
        *length = m_writeAvail;
        return m_data + m_writePos;
    }
    *length = 0;
    return nullptr;
}

void StreamRingBuffer::commitWrite(u32 n) {
    if (n == 0) {
        return;
    }
    m_written.push(Range{m_writePos, n});
    m_writePos += n;
    m_writeAvail -= n;
    m_fill.fetch_add(n);
}

u8* StreamRingBuffer::acquireRead(u32* length) {
    Range* front = m_written.peek();
    if (m_readAvail == 0 && front != nullptr && front->offset < m_readPos) {
        m_readPos = 0; // the writer has wrapped
        m_wrapped.exchange(0);
    }
    // Read the flag before taking ranges: once it is seen set, every range
    // committed before the wrap is visible below, so the readable region
    // reaches the wrap point. Read after, a wrap made in between would let
    // the spill copy overwrite the last unread ranges before the wrap point.
    bool wrapped = m_wrapped.load() != 0;
    while ((front = m_written.peek()) != nullptr) {
        if (front->offset < m_readPos || front->offset != m_readPos + m_readAvail) {
            break;
        }
        m_readAvail += front->length;
        m_written.pop(nullptr);
    }
    if (wrapped && m_fill.load() >= m_minRead && m_readAvail > 0 && m_readAvail < m_minRead) {
        // Complete a read block across the wrap point through the spill area.
        std::memcpy(m_data + m_readPos + m_readAvail, m_data, m_minRead - m_readAvail);
        *length = m_minRead;
        return m_data + m_readPos;
    }
    if (m_readAvail > 0 && m_readAvail >= m_minRead) {
        *length = m_readAvail;
        return m_data + m_readPos;
    }
    *length = 0;
    return nullptr;
}

void StreamRingBuffer::release(u32 m) {
    if (m == 0) {
        return;
    }
    m_fill.fetch_sub(m);
    m_released.push(Range{m_readPos, m});
    m_readPos += m;
    m_readAvail -= m;
}

void StreamRingBuffer::releaseRead(u32 n) {
    if (n > m_readAvail) {
        u32 first = m_readAvail;
        release(first);
        u32 ignored = 0;
        acquireRead(&ignored); // follows the wrap
        release(n - first);
        return;
    }
    release(n);
}

} // namespace kelvo
