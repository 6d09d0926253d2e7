#pragma once
// The rendering service that will own the displays, views and render graphs.
// For now only the service object and its lifecycle.

#include "engine/core/service.h"

namespace kelvo {

class RenderDevice;

class RenderManager : public IService {
public:
    KELVO_DECLARE_TYPE();

    RenderManager();

    // Takes the render device; false without one.
    bool start() override;
    bool stop() override;

    RenderDevice* device() const { return m_device; }

    // Construction count, for tests that check a fresh service set.
    static u32 constructionCount();

private:
    RenderDevice* m_device = nullptr;
};

// Get-or-create; never null. A call before play creates it early.
RenderManager* getRenderManager();

} // namespace kelvo
