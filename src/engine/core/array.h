#pragma once
// Growable array. The block holds `capacity` constructed elements, of which
// the first `count` are in use; the capacity doubles from one element.
// No lock: one thread at a time, or under the owner's lock.

#include "engine/core/types.h"

#include <new>

namespace kelvo {

// Moves n elements by element assignment; copies back to front when the
// destination overlaps the source from above, front to back otherwise.
template <typename T>
void arrayCopy(T* dst, const T* src, u32 n) {
    if (dst == src || n == 0) {
        return;
    }
    if (dst > src && dst < src + n) {
        for (u32 i = n; i > 0; --i) {
            dst[i - 1] = src[i - 1];
        }
    } else {
        for (u32 i = 0; i < n; ++i) {
            dst[i] = src[i];
        }
    }
}

template <typename T>
class Array {
public:
    Array() = default;
    Array(const Array& other) { *this = other; }
    ~Array() { release(); }

    Array& operator=(const Array& other) {
        if (this == &other) {
            return *this;
        }
        release();
        if (other.m_count > 0) {
            m_data = new T[other.m_count]();
            m_capacity = other.m_count;
            arrayCopy(m_data, other.m_data, other.m_count);
            m_count = other.m_count;
        }
        return *this;
    }

    // Stores v after element i (at 0 when the array is empty). Refuses an i
    // that names no element.
    bool insertAfter(u32 i, const T& v) {
        u32 at = m_count == 0 ? 0 : i + 1;
        if (m_count == 0 ? i != 0 : i >= m_count) {
            return false;
        }
        if (m_count + 1 <= m_capacity) {
            if (&v >= m_data && &v < m_data + m_count) {
                // v lives in this block and would be shifted under us.
                T copy = v;
                shiftUpAndStore(at, copy);
            } else {
                shiftUpAndStore(at, v);
            }
            return true;
        }
        u32 capacity = m_capacity == 0 ? 1 : m_capacity * 2;
        T* block = new T[capacity]();
        arrayCopy(block, m_data, at);
        block[at] = v; // v may lie in the old block, which is still alive
        arrayCopy(block + at + 1, m_data + at, m_count - at);
        delete[] m_data;
        m_data = block;
        m_capacity = capacity;
        ++m_count;
        return true;
    }

    void pushBack(const T& v) { insertAfter(m_count == 0 ? 0 : m_count - 1, v); }

    // Room for at least n elements in one allocation; count and elements
    // unchanged, and nothing done for n at or below the capacity. False, with
    // nothing changed, when n elements exceed 32 bits of bytes or the
    // allocation fails: n often comes from a file, and the caller logs.
    bool reserve(u32 n) {
        if (n <= m_capacity) {
            return true;
        }
        return reallocate(n);
    }

    // The count becomes n. Growing past the capacity reallocates once; the
    // elements that come into use are value-initialised (0 for plain types),
    // also where the block still held dropped ones. Shrinking keeps the block
    // and resets the dropped elements. False, nothing changed, as reserve.
    bool resize(u32 n) {
        bool fresh = false;
        if (n > m_capacity) {
            if (!reallocate(n)) {
                return false;
            }
            fresh = true; // past the count, a new block is value-initialised
        }
        for (u32 i = n; i < m_count; ++i) {
            m_data[i] = T();
        }
        // Slots that come back into use from the block may still hold old values.
        for (u32 i = m_count; !fresh && i < n; ++i) {
            m_data[i] = T();
        }
        m_count = n;
        return true;
    }

    // Ordered removal: later elements move down one, the vacated last slot
    // is reset, the block stays. False for an i that names no element.
    bool removeAt(u32 i) {
        if (i >= m_count) {
            return false;
        }
        arrayCopy(m_data + i, m_data + i + 1, m_count - i - 1);
        m_data[m_count - 1] = T();
        --m_count;
        return true;
    }

    // Unordered removal: the last element takes slot i, its old slot is
    // reset, the block stays. False for an i that names no element.
    bool removeSwap(u32 i) {
        if (i >= m_count) {
            return false;
        }
        if (i != m_count - 1) {
            m_data[i] = m_data[m_count - 1];
        }
        m_data[m_count - 1] = T();
        --m_count;
        return true;
    }

    // Destroys every element and frees the block: count and capacity 0.
    void release() {
        delete[] m_data;
        m_data = nullptr;
        m_count = 0;
        m_capacity = 0;
    }

    T& operator[](u32 i) { return m_data[i]; }
    const T& operator[](u32 i) const { return m_data[i]; }
    T* data() { return m_data; }
    const T* data() const { return m_data; }
    u32 count() const { return m_count; }
    u32 capacity() const { return m_capacity; }
    bool isEmpty() const { return m_count == 0; }

    T* begin() { return m_data; }
    T* end() { return m_data + m_count; }
    const T* begin() const { return m_data; }
    const T* end() const { return m_data + m_count; }

private:
    bool reallocate(u32 capacity) {
        if (static_cast<u64>(capacity) * sizeof(T) > 0xFFFFFFFFull) {
            return false;
        }
        T* block = new (std::nothrow) T[capacity]();
        if (block == nullptr) {
            return false;
        }
        arrayCopy(block, m_data, m_count);
        delete[] m_data;
        m_data = block;
        m_capacity = capacity;
        return true;
    }

    void shiftUpAndStore(u32 at, const T& v) {
        arrayCopy(m_data + at + 1, m_data + at, m_count - at);
        m_data[at] = v;
        ++m_count;
    }

    T* m_data = nullptr;
    u32 m_count = 0;
    u32 m_capacity = 0;
};

} // namespace kelvo
