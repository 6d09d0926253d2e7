#pragma once
// The rendering service that will own the displays, views and render graphs.
// For now only the service object and its lifecycle.

#include "engine/core/service.h"

namespace kelvo {

class DisplayDevice;
class RenderDevice;

class RenderManager : public IService {
public:
    KELVO_DECLARE_TYPE();

    RenderManager();

    // Takes the render device; false without one.
    bool start() override;
    bool stop() override;

    RenderDevice* device() const { return m_device; }

    // Display of a type (0 mono, 1 head-mounted stereo, 2 mono 360, 3 cube)
    // and the one drawing now; null until the display devices fill them.
    DisplayDevice* getDisplay(u32 type) const { return type < kDisplayCount ? m_displays[type] : nullptr; }
    DisplayDevice* getCurrentDisplay() const { return m_currentDisplay; }
    static constexpr u32 kDisplayCount = 4;

    // Construction count, for tests that check a fresh service set.
    static u32 constructionCount();

private:
    RenderDevice* m_device = nullptr;
    DisplayDevice* m_displays[kDisplayCount] = {};
    DisplayDevice* m_currentDisplay = nullptr;
};

// The registered manager, or null; never creates one.
RenderManager* findRenderManager();

// Get-or-create; never null. A call before play creates it early.
RenderManager* getRenderManager();

} // namespace kelvo
