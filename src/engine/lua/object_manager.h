#pragma once
// Script handles: scripts never hold engine pointers. Every engine object a
// script can see is entered here and known to the script by a 32-bit handle,
// the slot index in bits 0-15 and the slot's serial in bits 16-31 (serials
// 1 to 65535, so 0 is the null handle). A handle resolves only while its slot
// holds the same serial, and only for a reference of the class the object
// was entered as, or of one of its bases. Render thread only; nothing locked.

#include "engine/core/array.h"
#include "engine/core/hashmap.h"
#include "engine/core/service.h"
#include "engine/core/typerecord.h"
#include "engine/core/types.h"

namespace kelvo {

using ScriptHandle = u32;

constexpr u32 handleIndex(ScriptHandle h) { return h & 0xFFFFu; }
constexpr u32 handleSerial(ScriptHandle h) { return h >> 16; }
constexpr ScriptHandle makeHandle(u32 index, u32 serial) { return (index & 0xFFFFu) | serial << 16; }

// A handle and the records of its children (always empty here; the type
// exists because references carry the same record).
struct HandleNode {
    ScriptHandle handle = 0;
    Array<HandleNode> children;
};

// TYPE is the kind of object entered; engine objects of every class share
// one manager, TObjectManager<void>.
template <typename TYPE>
class TObjectManager : public IService {
public:
    static const TypeRecord* typeRecord();
    const TypeRecord* getType() const override { return typeRecord(); }

    static constexpr u32 kInitialSlots = 4000;
    // Slots are refused once the table's capacity (doubling from 4000) has
    // passed this: at most 64001 slots.
    static constexpr u32 kMaxCapacity = 65535;

    // The key that picks an object's bucket in the objects map.
    using KeyFunction = u32 (*)(const TYPE* object);

    TObjectManager();
    ~TObjectManager() override;

    // Serial counter back to 0.
    bool start() override;
    // Every handle given out goes stale.
    bool stop() override;

    // The object's handle: the one it already has (its first record and
    // parent stay), or a new one entered as record, appended to the children
    // of parent when parent is a live handle. The null handle when every
    // slot is taken.
    HandleNode getHandle(TYPE* object, const TypeRecord* record, ScriptHandle parent);
    // Releases a live handle and, first, every live handle among its
    // children and theirs. A stale handle does nothing.
    void releaseHandle(ScriptHandle handle);
    // Appends child to the child list of parent's slot, so that releasing
    // parent also releases child; nothing unless both handles are live.
    void appendChild(ScriptHandle parent, ScriptHandle child);
    // Removes the first occurrence of child from that list (nothing when
    // parent is stale or child absent); the child's handle stays live.
    void removeChild(ScriptHandle parent, ScriptHandle child);
    // The object of a live handle when it was entered as wanted or as a
    // class derived from it; null otherwise.
    TYPE* resolve(ScriptHandle handle, const TypeRecord* wanted) const;
    // The live handle of object, or 0.
    ScriptHandle findHandle(const TYPE* object) const;

    // Every slot free, the free stack every index in ascending order (the
    // highest is taken first), the objects map empty.
    void reset();

    u32 slotCount() const { return m_slots.count(); }
    u32 freeCount() const { return m_freeTop; }
    u32 serialCounter() const { return m_serial; }
    // The record a live handle was entered as, or null.
    const TypeRecord* recordOf(ScriptHandle handle) const;
    // The children listed in a live handle's slot (null for a stale handle).
    const Array<ScriptHandle>* childrenOf(ScriptHandle handle) const;

    // Tests replace the bucket key (null restores the default, fastHashU64
    // of the address).
    static void setKeyFunction(KeyFunction key);

    TObjectManager(const TObjectManager&) = delete;
    TObjectManager& operator=(const TObjectManager&) = delete;

private:
    struct Slot {
        u32 serial = 0; // 0: free
        TYPE* object = nullptr;
        const TypeRecord* record = nullptr;
        Array<ScriptHandle> children;
    };
    struct Entry {
        const TYPE* object = nullptr;
        ScriptHandle handle = 0;
    };

    static KeyFunction& keyFunction();
    bool isLive(ScriptHandle handle) const;
    void pushFree(u32 index);
    void forget(const TYPE* object);
    // Frees a live slot's serial and object and hands back its child list.
    void clearSlot(u32 index, Array<ScriptHandle>* children);

    Array<Slot> m_slots;
    u32 m_slotCapacity = kInitialSlots;
    Array<u32> m_free; // a stack: m_free[0 .. m_freeTop)
    u32 m_freeTop = 0;
    // Key of the address -> every entered object with that key; the full
    // address tells them apart.
    HashMap<Array<Entry>> m_objects;
    u32 m_serial = 0;
};

using ObjectManager = TObjectManager<void>;

extern template class TObjectManager<void>;

// Gets or creates the service.
ObjectManager* getObjectManager();

// Called by stop before the slots are cleared: the script bindings delete
// the engine objects scripts created and never destroyed.
void setObjectManagerStopHook(void (*hook)());

} // namespace kelvo
