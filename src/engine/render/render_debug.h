#pragma once
// The debug-drawing service. For now only the service object: it exists only
// beside a render device, whose pointer its set-up uses.

#include "engine/core/service.h"

namespace kelvo {

class RenderDevice;

class RenderDebug : public IService {
public:
    KELVO_DECLARE_TYPE();

    explicit RenderDebug(RenderDevice* device);
    // Clears the engine's direct pointer when it is this service.
    ~RenderDebug() override;

    bool stop() override;

    RenderDevice* device() const { return m_device; }

private:
    RenderDevice* m_device;
};

// Get-or-create. Creates nothing and gives null while there is no render
// device.
RenderDebug* getRenderDebug();

} // namespace kelvo
