#pragma once
// Growable array. The block holds `capacity` constructed elements, of which
// the first `count` are in use; the capacity doubles from one element.
// No lock: one thread at a time, or under the owner's lock.

#include "engine/core/types.h"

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
