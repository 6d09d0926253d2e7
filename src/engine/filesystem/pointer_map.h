#pragma once
// A HashMap of u32 keys to object pointers that can also forget keys. The
// engine's HashMap has no removal, so a removed key keeps a null value until
// the map is rebuilt; the rebuild runs once the dead pairs outnumber the live
// ones, which keeps tables with ever-new keys (handle counters) bounded.
// It owns nothing: the caller deletes what it removes. No lock.

#include "engine/core/hashmap.h"
#include "engine/core/types.h"

namespace kelvo {

template <typename V>
class PointerMap {
public:
    explicit PointerMap(u32 buckets = kDefaultBucketCount) : m_buckets(buckets), m_map(buckets) {}

    // The pointer filed under key, or null.
    V* find(u32 key) const {
        V* value = nullptr;
        return m_map.find(key, &value) ? value : nullptr;
    }

    // Files value (not null) under key; returns the pointer it replaced, or null.
    V* insert(u32 key, V* value) {
        V* old = find(key);
        if (old == nullptr) {
            bool wasDead = m_map.find(key, nullptr);
            ++m_live;
            if (wasDead) {
                --m_dead;
            }
        }
        m_map.insert(key, value);
        return old;
    }

    // Forgets key; returns the pointer that was filed, or null.
    V* remove(u32 key) {
        V* old = find(key);
        if (old == nullptr) {
            return nullptr;
        }
        m_map.insert(key, nullptr);
        --m_live;
        ++m_dead;
        if (m_dead > m_live + 32) {
            rebuild();
        }
        return old;
    }

    // Calls fn(key, value) for every live pair, in bucket order. fn must not
    // change the map.
    template <typename Fn>
    void forEach(Fn fn) const {
        const typename HashMap<V*>::Bucket* buckets = m_map.buckets();
        for (u32 b = 0; b < m_map.bucketCount(); ++b) {
            for (const auto& pair : buckets[b]) {
                if (pair.value != nullptr) {
                    fn(pair.key, pair.value);
                }
            }
        }
    }

    // Forgets every key.
    void clear() {
        m_map.initBuckets(m_buckets);
        m_live = 0;
        m_dead = 0;
    }

    u32 count() const { return m_live; }
    bool isEmpty() const { return m_live == 0; }

    PointerMap(const PointerMap&) = delete;
    PointerMap& operator=(const PointerMap&) = delete;

private:
    void rebuild() {
        HashMap<V*> fresh(m_buckets);
        forEach([&fresh](u32 key, V* value) { fresh.insert(key, value); });
        m_map = fresh;
        m_dead = 0;
    }

    u32 m_buckets;
    HashMap<V*> m_map;
    u32 m_live = 0;
    u32 m_dead = 0;
};

} // namespace kelvo
