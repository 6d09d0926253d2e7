#pragma once
// Hash map keyed by 32-bit values (in practice FNV-1a hashes of names). The
// map never sees the text a key came from: equal hashes are one key. The
// bucket count is the smallest odd prime not below the request (257 by default).
// No lock: one thread at a time, or under the owner's lock.

#include "engine/core/array.h"
#include "engine/core/types.h"

namespace kelvo {

inline constexpr u32 kDefaultBucketCount = 257;

// n itself for n <= 2; else the smallest odd prime not below n.
u32 hashBucketCountFor(u32 n);

template <typename V>
class HashMap {
public:
    struct Pair {
        u32 key = 0;
        V value{};
    };
    using Bucket = Array<Pair>;

    HashMap() = default;
    explicit HashMap(u32 buckets) { initBuckets(buckets); }
    HashMap(const HashMap& other) { *this = other; }
    ~HashMap() { release(); }

    HashMap& operator=(const HashMap& other) {
        if (this == &other) {
            return *this;
        }
        release();
        if (other.m_bucketCount > 0) {
            m_buckets = new Bucket[other.m_bucketCount];
            m_bucketCount = other.m_bucketCount;
            for (u32 i = 0; i < m_bucketCount; ++i) {
                m_buckets[i] = other.m_buckets[i];
            }
        }
        return *this;
    }

    // Drops any current buckets and makes hashBucketCountFor(n) empty ones.
    void initBuckets(u32 n) {
        release();
        m_bucketCount = hashBucketCountFor(n);
        if (m_bucketCount > 0) {
            m_buckets = new Bucket[m_bucketCount];
        }
    }

    // Replaces the value of an equal key, or appends a new pair. A released
    // (or never initialised) map first gets 257 buckets.
    void insert(u32 key, const V& value) {
        if (m_bucketCount == 0) {
            initBuckets(kDefaultBucketCount);
        }
        Bucket& bucket = m_buckets[key % m_bucketCount];
        for (Pair& pair : bucket) {
            if (pair.key == key) {
                pair.value = value;
                return;
            }
        }
        Pair pair;
        pair.key = key;
        pair.value = value;
        bucket.pushBack(pair);
    }

    // Writes the value to out (when out is not null) and returns true when
    // the key is present.
    bool find(u32 key, V* out) const {
        const V* value = findValue(key);
        if (value == nullptr) {
            return false;
        }
        if (out != nullptr) {
            *out = *value;
        }
        return true;
    }

    // True when the key was there. The pair leaves its bucket by an ordered
    // removal: the bucket's other pairs keep their order but may move.
    bool remove(u32 key) {
        if (m_bucketCount == 0) {
            return false;
        }
        Bucket& bucket = m_buckets[key % m_bucketCount];
        for (u32 i = 0; i < bucket.count(); ++i) {
            if (bucket[i].key == key) {
                return bucket.removeAt(i);
            }
        }
        return false;
    }

    // The stored value, or null. Insert and remove may move the other pairs
    // of a bucket: valid until the next insert, remove or release.
    V* findValue(u32 key) {
        return const_cast<V*>(static_cast<const HashMap*>(this)->findValue(key));
    }
    const V* findValue(u32 key) const {
        if (m_bucketCount == 0) {
            return nullptr;
        }
        const Bucket& bucket = m_buckets[key % m_bucketCount];
        for (const Pair& pair : bucket) {
            if (pair.key == key) {
                return &pair.value;
            }
        }
        return nullptr;
    }

    // Frees every bucket and the bucket block; the next insert starts over.
    void release() {
        delete[] m_buckets;
        m_buckets = nullptr;
        m_bucketCount = 0;
    }

    u32 bucketCount() const { return m_bucketCount; }
    const Bucket* buckets() const { return m_buckets; }

private:
    Bucket* m_buckets = nullptr;
    u32 m_bucketCount = 0;
};

} // namespace kelvo
