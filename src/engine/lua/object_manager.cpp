/*
 * Maps engine objects to 32-bit handles and back through a slot table, a stack of free indices and
 * a map keyed by address. getHandle takes an index off the free stack, stamps the slot with the
 * next serial and files the object in the map; releaseHandle undoes all three for a handle and its
 * live descendants. Slot and map entry must change together, since isLive reads the first and
 * findHandle the second. stop runs the hook while handles still resolve, then reset frees the
 * whole table.
 */
#include "engine/lua/object_manager.h"

#include "engine/filesystem/filesystem.h"

#include <cstdint>

namespace kelvo {

namespace {

template <typename TYPE>
u32 defaultKey(const TYPE* object) {
    return fastHashU64(reinterpret_cast<uintptr_t>(object));
}

} // namespace

template <typename TYPE>
typename TObjectManager<TYPE>::KeyFunction& TObjectManager<TYPE>::keyFunction() {
    static KeyFunction s_key = defaultKey<TYPE>;
    return s_key;
}

template <typename TYPE>
const TypeRecord* TObjectManager<TYPE>::typeRecord() {
    static const TypeRecord s_record("TObjectManager<TYPE>", IService::typeRecord());
    return &s_record;
}

template <typename TYPE>
void TObjectManager<TYPE>::setKeyFunction(KeyFunction key) {
    // Objects already entered stay in the buckets their old key chose, so a change made while the
    // map holds entries can make findHandle and forget miss them.
    keyFunction() = key != nullptr ? key : defaultKey<TYPE>;
}

template <typename TYPE>
TObjectManager<TYPE>::TObjectManager() = default;

template <typename TYPE>
TObjectManager<TYPE>::~TObjectManager() = default;

template <typename TYPE>
bool TObjectManager<TYPE>::start() {
    m_serial = 0;
    return true;
}

namespace {
void (*s_stopHook)() = nullptr;
} // namespace

void setObjectManagerStopHook(void (*hook)()) { s_stopHook = hook; }

template <typename TYPE>
bool TObjectManager<TYPE>::stop() {
    // Objects the scripts own go while every handle still resolves.
    if (s_stopHook != nullptr) {
        s_stopHook();
    }
    reset();
    return true;
}

template <typename TYPE>
bool TObjectManager<TYPE>::isLive(ScriptHandle handle) const {
    u32 index = handleIndex(handle);
    // Free slots hold serial 0, so a handle such as 5 (index 5, serial 0) would match a free slot
    // 5 by serial alone; the last test rejects it.
    return handle != 0 && index < m_slots.count() && m_slots[index].serial == handleSerial(handle) &&
           m_slots[index].serial != 0;
}

template <typename TYPE>
void TObjectManager<TYPE>::pushFree(u32 index) {
    if (m_freeTop < m_free.count()) {
        m_free[m_freeTop] = index;
    } else {
        m_free.pushBack(index);
    }
    ++m_freeTop;
}

template <typename TYPE>
ScriptHandle TObjectManager<TYPE>::findHandle(const TYPE* object) const {
    const Array<Entry>* entries = m_objects.findValue(keyFunction()(object));
    if (entries != nullptr) {
        for (const Entry& e : *entries) {
            if (e.object == object) {
                return e.handle;
            }
        }
    }
    return 0;
}

template <typename TYPE>
HandleNode TObjectManager<TYPE>::getHandle(TYPE* object, const TypeRecord* record, ScriptHandle parent) {
    HandleNode node;
    if (object == nullptr) {
        return node;
    }
    ScriptHandle existing = findHandle(object);
    if (existing != 0) {
        node.handle = existing;
        return node;
    }
    // One counter serves all slots, so a reused slot normally gets a serial its old handles lack.
    // After 65535 the mask gives 0, which marks a free slot, so counting goes on at 1.
    m_serial = (m_serial + 1) & 0xFFFFu;
    if (m_serial == 0) {
        m_serial = 1;
    }
    if (m_freeTop == 0) {
        // The capacity runs 4000, 8000, 16000, 32000, 64000. With 64000 slots full it doubles to
        // 128000, one more slot is added, and the next call without a free slot stops here. The
        // highest index is thus 64000, which fits the handle's 16 bits.
        if (m_slotCapacity > kMaxCapacity) {
            return node;
        }
        if (m_slots.count() == m_slotCapacity) {
            m_slotCapacity *= 2;
        }
        m_slots.pushBack(Slot());
        pushFree(m_slots.count() - 1);
    }
    u32 index = m_free[--m_freeTop];
    Slot& slot = m_slots[index];
    slot.serial = m_serial;
    slot.object = object;
    slot.record = record;
    slot.children.release();
    node.handle = makeHandle(index, m_serial);
    // A stale parent's slot belongs to another object now: no link there.
    if (parent != 0 && isLive(parent)) {
        m_slots[handleIndex(parent)].children.pushBack(node.handle);
    }
    u32 key = keyFunction()(object);
    Entry entry;
    entry.object = object;
    entry.handle = node.handle;
    Array<Entry>* entries = m_objects.findValue(key);
    // The list found may be empty, because forget leaves the key in the map after its last entry
    // goes.
    if (entries != nullptr) {
        entries->pushBack(entry);
    } else {
        Array<Entry> fresh;
        fresh.pushBack(entry);
        m_objects.insert(key, fresh);
    }
    return node;
}

template <typename TYPE>
void TObjectManager<TYPE>::appendChild(ScriptHandle parent, ScriptHandle child) {
    // A child already listed is appended again; releaseHandle then finds the second mention stale,
    // while removeChild takes out one mention per call.
    if (isLive(parent) && isLive(child) && parent != child) {
        m_slots[handleIndex(parent)].children.pushBack(child);
    }
}

template <typename TYPE>
void TObjectManager<TYPE>::removeChild(ScriptHandle parent, ScriptHandle child) {
    if (!isLive(parent)) {
        return;
    }
    Array<ScriptHandle>& children = m_slots[handleIndex(parent)].children;
    for (u32 i = 0; i < children.count(); ++i) {
        if (children[i] == child) {
            children.removeAt(i);
            return;
        }
    }
}

template <typename TYPE>
void TObjectManager<TYPE>::forget(const TYPE* object) {
    Array<Entry>* entries = m_objects.findValue(keyFunction()(object));
    if (entries == nullptr) {
        return;
    }
    Array<Entry> rest;
    for (const Entry& e : *entries) {
        if (e.object != object) {
            rest.pushBack(e);
        }
    }
    *entries = rest;
}

template <typename TYPE>
void TObjectManager<TYPE>::clearSlot(u32 index, Array<ScriptHandle>* children) {
    Slot& slot = m_slots[index];
    // Must come before the object pointer is cleared, since the map is searched by that address.
    forget(slot.object);
    slot.serial = 0;
    slot.object = nullptr;
    slot.record = nullptr;
    *children = slot.children;
    slot.children.release();
}

template <typename TYPE>
void TObjectManager<TYPE>::releaseHandle(ScriptHandle handle) {
    if (!isLive(handle)) {
        return;
    }
    // Depth first through an explicit work list: scripts can chain tens of
    // thousands of handles, and a cycle among the child lists ends at the
    // first slot already cleared. Each index goes on the free stack after
    // its children's, as a recursive release would push them.
    struct Frame {
        u32 index = 0;
        Array<ScriptHandle> children;
        u32 next = 0;
    };
    Array<Frame> stack;
    u32 depth = 0;
    auto enter = [&](ScriptHandle h) {
        if (depth == stack.count()) {
            stack.pushBack(Frame());
        }
        Frame& f = stack[depth++];
        f.index = handleIndex(h);
        f.next = 0;
        clearSlot(f.index, &f.children);
    };
    enter(handle);
    while (depth > 0) {
        Frame& f = stack[depth - 1];
        if (f.next < f.children.count()) {
            ScriptHandle child = f.children[f.next++];
            // Releasing a child on its own does not take it off its parent's list, so a stale
            // entry here is normal and is skipped.
            if (isLive(child)) {
                enter(child); // may move the stack's block: f is not used after
            }
            continue;
        }
        // For A with childless children B and C the pushes are B, C, A, so the next new object
        // takes A's slot.
        pushFree(f.index);
        f.children.release();
        --depth;
    }
}

template <typename TYPE>
TYPE* TObjectManager<TYPE>::resolve(ScriptHandle handle, const TypeRecord* wanted) const {
    if (!isLive(handle)) {
        return nullptr;
    }
    const Slot& slot = m_slots[handleIndex(handle)];
    if (slot.object == nullptr || (wanted != nullptr && !TypeRecord::isA(slot.record, wanted))) {
        return nullptr;
    }
    return slot.object;
}

template <typename TYPE>
const TypeRecord* TObjectManager<TYPE>::recordOf(ScriptHandle handle) const {
    return isLive(handle) ? m_slots[handleIndex(handle)].record : nullptr;
}

template <typename TYPE>
const Array<ScriptHandle>* TObjectManager<TYPE>::childrenOf(ScriptHandle handle) const {
    // The pointer leads into the slot table, so it must not be kept across a getHandle call, which
    // can add a slot and move the table.
    return isLive(handle) ? &m_slots[handleIndex(handle)].children : nullptr;
}

template <typename TYPE>
void TObjectManager<TYPE>::reset() {
    for (Slot& slot : m_slots) {
        slot.serial = 0;
        slot.object = nullptr;
        slot.record = nullptr;
        slot.children.release();
    }
    // The slots stay allocated and m_serial is not touched, so handles given out after a bare
    // reset continue the count.
    m_freeTop = 0;
    for (u32 i = 0; i < m_slots.count(); ++i) {
        pushFree(i);
    }
    m_objects.initBuckets(kDefaultBucketCount);
}

// The member bodies are visible only here, so another TYPE needs its own instantiation line.
template class TObjectManager<void>;

ObjectManager* getObjectManager() { return ServiceRegistry::get<ObjectManager>(); }

} // namespace kelvo
