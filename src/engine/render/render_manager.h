#pragma once
// The rendering service that will own the displays, views and render graphs.
// For now the service object, its lifecycle and the frame-wide state the
// render commands use: the displays, the queues, the frame's lights and fog.

#include "engine/core/service.h"
#include "engine/render/automatic_uniforms.h"
#include "engine/render/lights.h"

namespace kelvo {

class DisplayDevice;
class RenderDevice;
class RenderQueue;

class RenderManager : public IService {
public:
    KELVO_DECLARE_TYPE();

    RenderManager();
    // Deletes the displays it holds.
    ~RenderManager() override;

    // Takes the render device; false without one.
    bool start() override;
    bool stop() override;

    RenderDevice* device() const { return m_device; }

    // Display of a type (0 mono, 1 head-mounted stereo, 2 mono 360, 3 cube)
    // and the one drawing now; null until the display devices fill them.
    DisplayDevice* getDisplay(u32 type) const { return type < kDisplayCount ? m_displays[type] : nullptr; }
    DisplayDevice* getCurrentDisplay() const { return m_currentDisplay; }
    static constexpr u32 kDisplayCount = 4;
    // Takes ownership (the previous display of the type is deleted, and
    // forgotten as current); the start-up fills all four.
    void setDisplay(u32 type, DisplayDevice* display);
    // The current display's type; without one, from the application's
    // display flags: 1 stereo, else 2 for 360 degrees, else 3 for
    // latitude-longitude, else 0.
    u32 getDisplayType() const;
    // One of the displays, or null.
    void setCurrentDisplay(DisplayDevice* display) { m_currentDisplay = display; }

    // The queue render commands go to: the current one when set, else the
    // main queue. Neither is owned here yet.
    RenderQueue* getCurrentQueue() const { return m_currentQueue != nullptr ? m_currentQueue : m_mainQueue; }
    RenderQueue* getMainQueue() const { return m_mainQueue; }
    void setMainQueue(RenderQueue* queue) { m_mainQueue = queue; }
    void setCurrentQueue(RenderQueue* queue) { m_currentQueue = queue; }

    // The frame's lights, in ascending priority.
    LightList& lights() { return m_lights; }
    void clearLights() { m_lights.clear(); }
    FogState& fog() { return m_fog; }

    // Construction count, for tests that check a fresh service set.
    static u32 constructionCount();

private:
    RenderDevice* m_device = nullptr;
    DisplayDevice* m_displays[kDisplayCount] = {};
    DisplayDevice* m_currentDisplay = nullptr;
    RenderQueue* m_mainQueue = nullptr;
    RenderQueue* m_currentQueue = nullptr;
    LightList m_lights;
    FogState m_fog;
};

// The registered manager, or null; never creates one.
RenderManager* findRenderManager();

// Get-or-create; never null. A call before play creates it early.
RenderManager* getRenderManager();

} // namespace kelvo
