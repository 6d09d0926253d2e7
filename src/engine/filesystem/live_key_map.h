#pragma once
// A map keyed by a live pointer or handle. It files each key under
// fastHashU64 of the key in a HashMap, and keeps and compares the full key, so
// two keys with the same 32-bit mix stay apart and a stale key whose mix
// matches a live one finds nothing. Keys can be removed; the lists left empty
// by removals are dropped once they outnumber the live keys.
// No lock: the owner guards it.

#include "engine/core/array.h"
#include "engine/core/hashmap.h"
#include "engine/filesystem/filesystem.h"

namespace kelvo {

template <typename V>
class LiveKeyMap {
public:
    struct Slot {
        u64 key = 0;
        V value{};
    };
    using List = Array<Slot>;

    // Replaces the value of an equal key, or adds the key.
    void insert(u64 key, const V& value) {
        u32 hash = fastHashU64(key);
        List* list = m_map.findValue(hash);
        if (list == nullptr) {
            List fresh;
            fresh.pushBack(Slot{key, value});
            m_map.insert(hash, fresh);
            ++m_count;
            return;
        }
        for (Slot& slot : *list) {
            if (slot.key == key) {
                slot.value = value;
                return;
            }
        }
        if (list->isEmpty()) {
            --m_emptyLists;
        }
        list->pushBack(Slot{key, value});
        ++m_count;
    }

    // The stored value, or null; valid until the next insert or remove.
    V* findValue(u64 key) {
        List* list = m_map.findValue(fastHashU64(key));
        if (list != nullptr) {
            for (Slot& slot : *list) {
                if (slot.key == key) {
                    return &slot.value;
                }
            }
        }
        return nullptr;
    }
    const V* findValue(u64 key) const { return const_cast<LiveKeyMap*>(this)->findValue(key); }

    bool find(u64 key, V* out) const {
        const V* value = findValue(key);
        if (value == nullptr) {
            return false;
        }
        if (out != nullptr) {
            *out = *value;
        }
        return true;
    }

    bool contains(u64 key) const { return findValue(key) != nullptr; }

    // False when the key was not there.
    bool remove(u64 key) {
        List* list = m_map.findValue(fastHashU64(key));
        if (list == nullptr) {
            return false;
        }
        bool found = false;
        List rest;
        for (const Slot& slot : *list) {
            if (slot.key == key) {
                found = true;
            } else {
                rest.pushBack(slot);
            }
        }
        if (!found) {
            return false;
        }
        *list = rest;
        --m_count;
        if (list->isEmpty()) {
            ++m_emptyLists;
            if (m_emptyLists > kCompactAfter && m_emptyLists > m_count) {
                compact();
            }
        }
        return true;
    }

    void clear() {
        m_map.release();
        m_count = 0;
        m_emptyLists = 0;
    }

    u32 count() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }

    // Calls f(key, value) for every key; f must not change the map.
    template <typename F>
    void forEach(F&& f) const {
        const typename HashMap<List>::Bucket* buckets = m_map.buckets();
        for (u32 b = 0; b < m_map.bucketCount(); ++b) {
            for (const typename HashMap<List>::Pair& pair : buckets[b]) {
                for (const Slot& slot : pair.value) {
                    f(slot.key, slot.value);
                }
            }
        }
    }

    // Every key, for callers that change the map while they walk it.
    void keys(Array<u64>* out) const {
        forEach([out](u64 key, const V&) { out->pushBack(key); });
    }

private:
    static constexpr u32 kCompactAfter = 64;

    void compact() {
        HashMap<List> fresh;
        const typename HashMap<List>::Bucket* buckets = m_map.buckets();
        for (u32 b = 0; b < m_map.bucketCount(); ++b) {
            for (const typename HashMap<List>::Pair& pair : buckets[b]) {
                if (!pair.value.isEmpty()) {
                    fresh.insert(pair.key, pair.value);
                }
            }
        }
        m_map = fresh;
        m_emptyLists = 0;
    }

    HashMap<List> m_map;
    u32 m_count = 0;
    u32 m_emptyLists = 0;
};

} // namespace kelvo
