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

// The name hashes of the first 64 entries of the table. Records claiming far more
// bytes than an input this small could hold are left out: they only make the
// cache allocate gigabytes (a path the unit tests cover) and slow every run
// down. storedInInput also leaves out records whose stored size passes the
// input's. A later record of the same hash is the entry the package keeps,
// so its sizes are the ones judged.
inline std::vector<u32> tableHashes(const u8* data, size_t size, bool storedInInput) {
    struct Record {
        u32 hash;
        u64 claimed;
        u64 stored;
    };
    std::vector<Record> records;
    // The records the header counts, as far as the input holds them.
    u64 count = size >= 16 ? le32(data + 12) : 0;
    for (size_t at = 16; at + 20 <= size && count > 0; at += 20, --count) {
        Record r{le32(data + at), le32(data + at + 12), le32(data + at + 16)};
        bool seen = false;
        for (Record& earlier : records) {
            if (earlier.hash == r.hash) {
                earlier = r;
                seen = true;
                break;
            }
        }
        if (!seen && records.size() < 64) {
            records.push_back(r);
        }
    }
    std::vector<u32> hashes;
    for (const Record& r : records) {
        if ((!storedInInput || r.stored <= size) && r.claimed <= 256 * static_cast<u64>(size) + 65536) {
            hashes.push_back(r.hash);
        }
    }
    return hashes;
}

} // namespace kelvo::fuzz
