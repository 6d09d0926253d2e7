#pragma once
// Intrusive reference counts for objects with several owners (scene nodes).
// An object starts at 0; every owner adds one; the release that brings the
// count to 0 calls destroy. Render thread only; nothing locked.

#include "engine/core/types.h"

namespace kelvo {

// Slot order: destructors, destroy. Classes that add virtual operations put
// theirs after these.
class RefCounted {
public:
    virtual ~RefCounted() = default;
    // Called by release at 0; deletes the object.
    virtual void destroy() { delete this; }

    // refCount + 1; the peak follows it up.
    void addRef();
    // refCount - 1; at 0 the object is destroyed (and must not be touched
    // afterwards). A release of a count already at 0 reports an assertion
    // and does nothing else. True when the object was destroyed.
    bool release();

    i32 refCount() const { return m_refCount; }
    // The largest value the count ever had.
    i32 peakRefCount() const { return m_peakRefCount; }

protected:
    RefCounted() = default;

private:
    i32 m_refCount = 0;
    i32 m_peakRefCount = 0;
};

} // namespace kelvo
