#pragma once
// Single-producer, single-consumer queue without locks. Spent nodes are
// recycled by the producer through a cache of 128, so steady traffic
// allocates nothing.
//
// The chain always holds at least one node: divider is the node before the
// front value, first the oldest node not yet recycled, last the newest. Only
// the producer touches first, last's successor and the cache; only the
// consumer moves divider. Every field both sides read is atomic.

#include "engine/core/types.h"

#include <atomic>

namespace kelvo {

template <typename T>
class LockFreeQueue {
public:
    static constexpr u32 kCacheSize = 128;

    // The generic queue starts with a full cache of fresh nodes; the job
    // queues start with an empty one.
    explicit LockFreeQueue(bool fillCache = true) {
        Node* node = new Node();
        m_first.store(node);
        m_last.store(node);
        m_divider.store(node);
        if (fillCache) {
            while (m_cacheCount < kCacheSize) {
                m_cache[m_cacheCount++] = new Node();
            }
        }
    }
    ~LockFreeQueue() { destroy(); }
    LockFreeQueue(const LockFreeQueue&) = delete;
    LockFreeQueue& operator=(const LockFreeQueue&) = delete;

    // Producer only.
    void push(const T& value) {
        recycle();
        Node* node = nullptr;
        if (m_cacheCount > 0) {
            node = m_cache[--m_cacheCount];
            ++m_cacheTaken;
        } else {
            node = new Node();
            ++m_allocated;
        }
        node->next.store(nullptr, std::memory_order_relaxed);
        node->value = value;
        m_last.load(std::memory_order_relaxed)->next.store(node);
        m_last.store(node);
        m_count.fetch_add(1);
    }

    // Consumer only. Copies the front value to out (when not null) and
    // removes it; false when empty.
    bool pop(T* out) {
        Node* divider = m_divider.load(std::memory_order_relaxed);
        if (divider == m_last.load()) {
            return false;
        }
        Node* next = divider->next.load();
        if (out != nullptr) {
            *out = next->value;
        }
        // The new divider's value is no longer needed: clear it before the
        // producer may recycle the node, which is only after divider moves on.
        next->value = T();
        m_divider.store(next);
        m_count.fetch_sub(1);
        return true;
    }

    // Consumer only: the front value, or null when empty.
    T* peek() {
        Node* divider = m_divider.load(std::memory_order_relaxed);
        if (divider == m_last.load()) {
            return nullptr;
        }
        return &divider->next.load()->value;
    }

    // Either side (a snapshot).
    u32 count() const { return m_count.load(); }
    bool isEmpty() const { return m_count.load() == 0; }

    // Frees every node of the chain and of the cache. Neither side may be
    // active; the queue is unusable afterwards.
    void destroy() {
        Node* node = m_first.load();
        while (node != nullptr) {
            Node* next = node->next.load();
            delete node;
            node = next;
        }
        m_first.store(nullptr);
        m_last.store(nullptr);
        m_divider.store(nullptr);
        while (m_cacheCount > 0) {
            delete m_cache[--m_cacheCount];
        }
        m_count.store(0);
    }

    // Producer-side counters, for tests: nodes pushes allocated, nodes
    // recycling freed, and nodes taken from the cache.
    u32 cacheCount() const { return m_cacheCount; }
    u64 nodesAllocated() const { return m_allocated; }
    u64 nodesFreed() const { return m_freed; }
    u64 nodesTakenFromCache() const { return m_cacheTaken; }

private:
    struct Node {
        std::atomic<Node*> next{nullptr};
        T value{};
    };

    // Producer: every node before divider has been consumed.
    void recycle() {
        Node* divider = m_divider.load();
        Node* first = m_first.load(std::memory_order_relaxed);
        while (first != divider) {
            Node* node = first;
            first = first->next.load();
            if (m_cacheCount < kCacheSize) {
                m_cache[m_cacheCount++] = node;
            } else {
                delete node;
                ++m_freed;
            }
        }
        m_first.store(first);
    }

    // Producer side.
    alignas(64) Node* m_cache[kCacheSize];
    u32 m_cacheCount = 0;
    u64 m_allocated = 0;
    u64 m_freed = 0;
    u64 m_cacheTaken = 0;
    std::atomic<Node*> m_first{nullptr};
    std::atomic<Node*> m_last{nullptr};
    // Consumer side.
    alignas(64) std::atomic<Node*> m_divider{nullptr};
    alignas(64) std::atomic<u32> m_count{0};
};

} // namespace kelvo
