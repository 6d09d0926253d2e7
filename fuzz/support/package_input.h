#pragma once
// What the two package fuzz targets read from their input besides the package
// itself: the choices that drive them, and the table entries worth opening.

#include "engine/core/types.h"

#include <cstddef>
#include <vector>

namespace kelvo::fuzz {

// Bytes of the input, read round and round from the end, for the choices.
class Choices {
public:
    Choices(const u8* data, size_t size) : m_data(data), m_size(size) {}
    u32 next(u32 bound) {
        if (m_size == 0 || bound == 0) {
            return 0;
        }
        u32 value = 0;
        for (int i = 0; i < 3; ++i) {
            value = value << 8 | m_data[(m_size - 1 - (m_at++ % m_size))];
        }
        return value % bound;
    }

private:
    const u8* m_data;
    size_t m_size;
    size_t m_at = 0;
};

inline u32 le32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

// The name hashes of the first 64 table records. Records claiming far more
// bytes than an input this small could hold are left out: they only make the
// cache allocate gigabytes (a path the unit tests cover) and slow every run
// down. storedInInput also leaves out records whose stored size passes the
// input's.
inline std::vector<u32> tableHashes(const u8* data, size_t size, bool storedInInput) {
    std::vector<u32> hashes;
    for (size_t at = 16; at + 20 <= size && hashes.size() < 64; at += 20) {
        u64 claimed = le32(data + at + 12);
        u64 stored = le32(data + at + 16);
        if ((!storedInInput || stored <= size) && claimed <= 256 * static_cast<u64>(size) + 65536) {
            hashes.push_back(le32(data + at));
        }
    }
    return hashes;
}

} // namespace kelvo::fuzz
