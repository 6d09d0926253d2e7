/*
 * Keeps a reference count and its peak, and release answers from constants after destroy, because
 * by then the object may be gone.
 */
#include "engine/core/refcounted.h"

#include "engine/core/log.h"

namespace kelvo {

void RefCounted::addRef() {
    ++m_refCount;
    if (m_refCount > m_peakRefCount) {
        m_peakRefCount = m_refCount;
    }
}

bool RefCounted::release() {
    KELVO_ASSERT(m_refCount > 0, "release of an object without references");
    if (m_refCount <= 0) {
        return false;
    }
    if (--m_refCount == 0) {
        destroy();
        return true;
    }
    return false;
}

} // namespace kelvo
