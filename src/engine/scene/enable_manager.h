#pragma once
// Six process-wide switches, one byte each. Switch 0 turns particle
// simulation and drawing on and off; switch 3 is the culling switch (node
// render tests, transform frustum culling, model culling). Switches 1 and 2
// start on, 4 and 5 off; nothing uses them.
//
// The service is not created at start-up: the first caller creates it with
// the defaults and appends it to the registry, so a script's switch does not
// survive a stop and a play.

#include "engine/core/service.h"
#include "engine/core/types.h"

namespace kelvo {

class EnableManager : public IService {
public:
    KELVO_DECLARE_TYPE();

    static constexpr u32 kParticles = 0;
    static constexpr u32 kCulling = 3;
    static constexpr u32 kSwitchCount = 6;

    EnableManager() = default;

    // False for an index past the last switch.
    bool isEnabled(u32 index) const { return index < kSwitchCount && m_switches[index] != 0; }
    // An index past the last switch is ignored.
    void setEnabled(u32 index, bool on);

private:
    u8 m_switches[kSwitchCount] = {1, 1, 1, 1, 0, 0};
};

// Get-or-create (null only while the registry destroys its services).
EnableManager* getEnableManager();

} // namespace kelvo
