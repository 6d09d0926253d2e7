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
#include <type_traits>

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
        // Release: the consumer that sees the node sees its value.
        m_last.load(std::memory_order_relaxed)->next.store(node, std::memory_order_release);
        m_last.store(node, std::memory_order_release);
        m_pushed.store(m_pushed.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    // Consumer only. Copies the front value to out (when not null) and
    // removes it; false when empty.
    bool pop(T* out) {
        Node* divider = m_divider.load(std::memory_order_relaxed);
        Node* next = divider->next.load(std::memory_order_acquire);
        if (next == nullptr) {
            return false; // divider is last
        }
        if (out != nullptr) {
            *out = next->value;
        }
        // The new divider's value is no longer needed: release what it holds
        // before the producer may recycle the node, which is only after
        // divider moves on. (A plain value holds nothing, and writing it would
        // only pull the node's cache line over to this side.)
        if constexpr (!std::is_trivially_destructible_v<T>) {
            next->value = T();
        }
        // Release: the producer that recycles a node sees it cleared.
        m_divider.store(next, std::memory_order_release);
        m_popped.store(m_popped.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        return true;
    }

    // Consumer only: the front value, or null when empty.
    T* peek() {
        Node* next = m_divider.load(std::memory_order_relaxed)->next.load(std::memory_order_acquire);
        return next != nullptr ? &next->value : nullptr;
    }

    // Either side (a snapshot). The count is kept as two counters that each
    // side writes alone, so that neither side's operation is a shared
    // read-modify-write.
    u32 count() const {
        u64 popped = m_popped.load(std::memory_order_acquire);
        return static_cast<u32>(m_pushed.load(std::memory_order_acquire) - popped);
    }
    bool isEmpty() const { return count() == 0; }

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
        m_pushed.store(0);
        m_popped.store(0);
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
        Node* divider = m_divider.load(std::memory_order_acquire);
        Node* first = m_first.load(std::memory_order_relaxed);
        while (first != divider) {
            Node* node = first;
            first = first->next.load(std::memory_order_relaxed);
            if (m_cacheCount < kCacheSize) {
                m_cache[m_cacheCount++] = node;
            } else {
                delete node;
                ++m_freed;
            }
        }
        m_first.store(first, std::memory_order_relaxed);
    }

    // Producer side.
    alignas(64) Node* m_cache[kCacheSize];
    u32 m_cacheCount = 0;
    u64 m_allocated = 0;
    u64 m_freed = 0;
    u64 m_cacheTaken = 0;
    std::atomic<Node*> m_first{nullptr};
    std::atomic<Node*> m_last{nullptr};
    std::atomic<u64> m_pushed{0};
    // Consumer side.
    alignas(64) std::atomic<Node*> m_divider{nullptr};
    std::atomic<u64> m_popped{0};
};

} // namespace kelvo
