/*
 * Bounds-checks writes to the switch bytes and stores exactly 0 or 1; the accessor fetches the
 * service from the registry.
 */
#include "engine/scene/enable_manager.h"

namespace kelvo {

KELVO_DEFINE_TYPE(EnableManager, "EnableManager", IService::typeRecord())

void EnableManager::setEnabled(u32 index, bool on) {
    if (index < kSwitchCount) {
        m_switches[index] = on ? 1 : 0;
    }
}

EnableManager* getEnableManager() { return ServiceRegistry::get<EnableManager>(); }

} // namespace kelvo
