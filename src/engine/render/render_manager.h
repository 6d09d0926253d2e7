#pragma once
// The rendering service: owns the four display devices, the render views,
// the render graphs and the main render queue, decides which display the
// story uses and draws one frame of the active graph through it. It also
// carries the frame's fog and lights, the queue scene rendering submits to,
// and the settings of offline rendering (frames to disk, supersampling, the
// high-quality filter, thumbnails).
//
// Render thread only.

#include "engine/core/array.h"
#include "engine/core/service.h"
#include "engine/core/string.h"
#include "engine/render/automatic_uniforms.h"
#include "engine/render/lights.h"
#include "engine/render/render_graph.h"

namespace kelvo {

class DisplayDevice;
class RenderDevice;
class RenderQueue;
class RenderView;
class Scene;
class SGCamera;

class RenderManager : public IService {
public:
    KELVO_DECLARE_TYPE();

    RenderManager();
    // stop, then deletes whatever displays tests gave it.
    ~RenderManager() override;

    // The render device, the four displays (one chosen from the display
    // options and activated, display 0 when it fails) and the main queue;
    // false without a device or when no display activates.
    bool start() override;
    // Deactivates the current display, destroys the graphs and views, then
    // deletes the displays and the main queue.
    bool stop() override;

    RenderDevice* device() const { return m_device; }

    // Display of a type (0 mono, 1 head-mounted stereo, 2 mono 360, 3 cube)
    // and the one drawing now.
    DisplayDevice* getDisplay(u32 type) const { return type < kDisplayCount ? m_displays[type] : nullptr; }
    DisplayDevice* getCurrentDisplay() const { return m_currentDisplay; }
    static constexpr u32 kDisplayCount = 4;
    // Takes ownership (the previous display of the type is deleted, and
    // forgotten as current).
    void setDisplay(u32 type, DisplayDevice* display);
    // One of the displays, or null.
    void setCurrentDisplay(DisplayDevice* display) { m_currentDisplay = display; }
    // The current display's type; without one, what the options ask for.
    u32 getDisplayType() const;
    // False for a type outside 0 to 3 or a display that does not activate
    // (the old one stays current and active).
    bool setDisplayType(u32 type);
    void resize(u32 w, u32 h);
    void setupRenderGraphDisplay() {}

    // One frame of the active graph: once for mono, per face for the cube
    // display, per eye for stereo.
    void draw();
    // After a script rendered a scene straight into a view.
    void flush();

    // The queue render commands go to: the current one when set, else the
    // main queue.
    RenderQueue* getCurrentQueue() const { return m_currentQueue != nullptr ? m_currentQueue : m_mainQueue; }
    RenderQueue* getCurrentQueueRaw() const { return m_currentQueue; }
    RenderQueue* getMainQueue() const { return m_mainQueue; }
    // A queue of the caller's (not owned); null goes back to the service's.
    void setMainQueue(RenderQueue* queue) { m_mainQueue = queue != nullptr ? queue : m_ownedMainQueue; }
    void setCurrentQueue(RenderQueue* queue) { m_currentQueue = queue; }

    // The frame's lights, in ascending priority.
    LightList& lights() { return m_lights; }
    void clearLights() { m_lights.clear(); }
    FogState& fog() { return m_fog; }

    // Views.
    RenderView* createView(const String& name);
    // Also drops every graph's reference to it and its script handle.
    void destroyView(RenderView* view);
    void destroyAllViews();
    u32 getViewCount() const { return m_views.count(); }
    RenderView* getView(i32 i) const;
    // The first view of the name, or null.
    RenderView* findView(const char* name) const;
    RenderView* getMainView() const;

    // A camera node or scene going away: views and graph scene nodes keep
    // them by plain pointer. forgetCamera clears that node's camera from
    // every view (the field only, no reshape; a stereo camera built over it
    // goes, deleted when the view owns it) and from every graph scene node;
    // forgetScene clears the scene and camera node of that scene's graph
    // scene nodes. Such a view only clears until it is given a camera again.
    void forgetCamera(const SGCamera* camera);
    void forgetScene(const Scene* scene);

    // Graphs.
    RenderGraph* createRenderGraph(const String& name);
    void destroyRenderGraph(RenderGraph* graph);
    void destroyAllRenderGraphs();
    u32 getRenderGraphCount() const { return m_graphs.count(); }
    RenderGraph* getRenderGraphByIndex(i32 i) const;
    // The last created graph of the name, or null.
    RenderGraph* getRenderGraphByName(const String& name) const;
    RenderGraph* getActiveRenderGraph() const { return m_activeGraph; }
    bool setActiveRenderGraph(RenderGraph* graph);

    // Forwarded to the active graph.
    void setOverlayColor(u32 rgba);
    void disableOverlay();
    void enableDownsample();
    // path is confined under the engine's temporary directory (refused and
    // logged otherwise).
    void captureThumbnail(const String& path, f32 scale);

    // path (a directory, or "dir/name_[####].tga") is confined under the
    // engine's temporary directory; a refused one changes nothing (logged).
    bool enableRenderToDisk(const String& path, u32 firstFrame);
    void disableRenderToDisk();
    void enableHighQualityFilter(bool enable, u32 samples, f32 width, f32 sharpness);

    bool renderToDisk() const { return m_renderToDisk != 0; }
    const CapturePattern& renderToDiskPattern() const { return m_renderToDiskPattern; }
    bool highQualityEnabled() const { return m_highQualityEnabled != 0; }
    u32 highQualitySamples() const { return m_highQualitySamples; }
    f32 highQualityWidth() const { return m_highQualityWidth; }
    f32 highQualityCentreWeight() const { return m_highQualityCentreWeight; }
    f32 highQualitySideWeight() const { return m_highQualitySideWeight; }

    // Construction count, for tests that check a fresh service set.
    static u32 constructionCount();

private:
    bool activateDisplay(u32 type);

    RenderDevice* m_device = nullptr;
    DisplayDevice* m_displays[kDisplayCount] = {};
    DisplayDevice* m_currentDisplay = nullptr;
    RenderQueue* m_mainQueue = nullptr;
    RenderQueue* m_ownedMainQueue = nullptr;
    RenderQueue* m_currentQueue = nullptr;
    Array<RenderView*> m_views;
    Array<RenderGraph*> m_graphs;
    LightList m_lights;
    FogState m_fog;
    RenderGraph* m_activeGraph = nullptr;
    u8 m_renderToDisk = 0;
    CapturePattern m_renderToDiskPattern;
    u8 m_highQualityEnabled = 0;
    u32 m_highQualitySamples = 0;
    f32 m_highQualityWidth = 0.0f;
    f32 m_highQualityCentreWeight = 0.0f;
    f32 m_highQualitySideWeight = 0.0f;
};

// The registered manager, or null; never creates one.
RenderManager* findRenderManager();

// Get-or-create; never null. A call before play creates it early.
RenderManager* getRenderManager();

} // namespace kelvo
