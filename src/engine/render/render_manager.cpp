/*
 * Runs the rendering service between start and stop, and turns the application's options into a
 * display, a set of graphs and finished frames. start comes first, because graphs and views are
 * built with the device it stores. draw then renders the active graph once per view of the current
 * display and hands the resulting targets to that display, while flush renders without a graph by
 * running the main queue directly; both publish the manager's fog first. The current display and
 * active graph are plain pointers to objects the manager owns, so replacing or destroying one of
 * those also clears or redirects the pointer.
 */
#include "engine/render/render_manager.h"

#include "engine/scene/sg_camera.h"

#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/filesystem/path_confine.h"
#include "engine/lua/application_base.h"
#include "engine/lua/lua_class.h"
#include "engine/render/display_device.h"
#include "engine/render/render_device.h"
#include "engine/render/render_queue.h"
#include "engine/render/render_view.h"

#include <cmath>

namespace kelvo {

namespace {

// Counts up with each constructor call and is not lowered by the destructor, so it tells how many
// managers were ever built, not how many exist.
u32 s_constructions = 0;

// The head-mounted-display probe: no viewer is ever detected here.
bool probeHeadMountedDisplay() { return false; }

// The display type the application's options ask for.
u32 requestedDisplayType(bool probe) {
    // The tests run in order of precedence and the first match wins: with both m_threeSixty and
    // m_latlong set the answer is DT_MONO_360. Stereo needs m_displayChosen as well as m_stereo;
    // m_stereo alone falls through to the later tests.
    const ApplicationBase* app = g_application;
    if (app == nullptr) {
        return DT_MONO;
    }
    if (app->m_displayChosen != 0 && app->m_stereo != 0) {
        return DT_LENS_STEREO;
    }
    if (probe && probeHeadMountedDisplay()) {
        return DT_LENS_STEREO;
    }
    if (app->m_threeSixty != 0) {
        return DT_MONO_360;
    }
    if (app->m_latlong != 0) {
        return DT_CUBE;
    }
    return DT_MONO;
}

// A script-chosen output path under the engine's temporary directory.
bool confineOutputPath(const char* what, const String& path, String* out) {
    EngineCore* engine = EngineCore::instance();
    // Without an engine, or with no temporary directory set, the working directory becomes the
    // root that the path is held to.
    const char* root = engine != nullptr && !engine->m_tempDir.isEmpty() ? engine->m_tempDir.text() : ".";
    if (!confinePath(out, root, path.text())) {
        logError("RenderManager::%s: refused the path \"%s\": it must be relative and stay inside its directory\n",
                 what, path.text());
        return false;
    }
    return true;
}

// The lower test is written as a negation so that a NaN, which fails every comparison, comes out
// as lo instead of passing through.
f32 clampf(f32 v, f32 lo, f32 hi) {
    if (!(v >= lo)) {
        return lo;
    }
    return v > hi ? hi : v;
}

} // namespace

KELVO_DEFINE_TYPE(RenderManager, "RenderManager", IService::typeRecord())

RenderManager::RenderManager() { ++s_constructions; }

RenderManager::~RenderManager() {
    stop();
    // stop leaves the displays alone when there is no device, so displays handed to setDisplay
    // without a started device are deleted here.
    for (u32 i = 0; i < kDisplayCount; ++i) {
        setDisplay(i, nullptr);
    }
}

// Setting the display that already holds the slot must do nothing, since the code below would
// delete it and then store the dangling pointer. A type out of range returns without taking
// ownership, so the caller still has to delete the display.
void RenderManager::setDisplay(u32 type, DisplayDevice* display) {
    if (type >= kDisplayCount || m_displays[type] == display) {
        return;
    }
    if (m_currentDisplay == m_displays[type]) {
        m_currentDisplay = nullptr;
    }
    delete m_displays[type];
    m_displays[type] = display;
}

u32 RenderManager::constructionCount() { return s_constructions; }

// m_currentDisplay changes only after activate succeeds, which lets start try a second type after
// a failure without undoing anything.
bool RenderManager::activateDisplay(u32 type) {
    DisplayDevice* display = getDisplay(type);
    if (display == nullptr || !display->activate()) {
        return false;
    }
    m_currentDisplay = display;
    return true;
}

bool RenderManager::start() {
    m_device = g_renderDevice;
    if (m_device == nullptr) {
        return false;
    }
    for (u32 type = 0; type < kDisplayCount; ++type) {
        DisplayDescription description;
        description.type = type;
        DisplayDevice* display = createDisplayDevice(description);
        // A type for which no device could be created still goes through setDisplay, which empties
        // its slot and deletes a display left there earlier. activateDisplay later treats the
        // empty slot as a failure.
        if (display != nullptr) {
            display->init(m_device);
        }
        setDisplay(type, display);
    }
    m_currentDisplay = nullptr;
    const u32 chosen = requestedDisplayType(true);
    if (!activateDisplay(chosen)) {
        // The mono display is the fallback, so it is not tried a second time when it was the one
        // that just failed.
        if (chosen == DT_MONO || !activateDisplay(DT_MONO)) {
            logError("RenderManager::start: no display device could be activated\n");
            return false;
        }
        logWarning("RenderManager::start: display type %u did not activate; using display 0\n", chosen);
    }
    if (m_ownedMainQueue == nullptr) {
        m_ownedMainQueue = new RenderQueue(m_device);
    }
    // A queue the caller installed with setMainQueue before start stays in place; the owned queue
    // is then only the one that setMainQueue(nullptr) returns to.
    if (m_mainQueue == nullptr) {
        m_mainQueue = m_ownedMainQueue;
    }
    return true;
}

bool RenderManager::stop() {
    // The current display first (the cube display's target goes with it),
    // then what renders through the displays, then the displays.
    if (m_currentDisplay != nullptr) {
        m_currentDisplay->deactivate();
    }
    destroyAllRenderGraphs();
    destroyAllViews();
    // Displays are deleted here while the device they were initialised with is still set; m_device
    // is cleared further down.
    if (m_device != nullptr) {
        for (u32 i = 0; i < kDisplayCount; ++i) {
            setDisplay(i, nullptr);
        }
    }
    // Only a pointer to the owned queue is dropped, because that queue is deleted next. A caller's
    // queue stays installed across stop and a later start.
    if (m_mainQueue == m_ownedMainQueue) {
        m_mainQueue = nullptr;
    }
    delete m_ownedMainQueue;
    m_ownedMainQueue = nullptr;
    m_device = nullptr;
    m_currentQueue = nullptr;
    m_currentDisplay = nullptr;
    m_activeGraph = nullptr;
    m_lights.clear();
    return true;
}

u32 RenderManager::getDisplayType() const {
    if (m_currentDisplay != nullptr) {
        return m_currentDisplay->getType();
    }
    // With no current display the answer comes from the options alone. Unlike
    // requestedDisplayType, this looks at m_stereo without m_displayChosen, and it does not probe
    // for a headset.
    const ApplicationBase* app = g_application;
    if (app == nullptr) {
        return DT_MONO;
    }
    if (app->m_stereo != 0) {
        return DT_LENS_STEREO;
    }
    if (app->m_threeSixty != 0) {
        return DT_MONO_360;
    }
    return app->m_latlong != 0 ? DT_CUBE : DT_MONO;
}

bool RenderManager::setDisplayType(u32 type) {
    if (type >= kDisplayCount) {
        return false;
    }
    DisplayDevice* next = m_displays[type];
    if (m_currentDisplay == nullptr) {
        m_currentDisplay = next;
        if (next != nullptr && !next->activate()) {
            return false;
        }
        return next != nullptr;
    }
    // Asking for the type already in use succeeds without deactivating or resizing anything.
    if (m_currentDisplay->getType() == type) {
        return true;
    }
    DisplayDevice* old = m_currentDisplay;
    if (next == nullptr) {
        return false;
    }
    m_currentDisplay = next;
    old->deactivate();
    // The old display was deactivated before the new one was tried, so a failure has to activate
    // it again before it becomes current. The graphs have not been touched yet and still point at
    // it.
    if (!next->activate()) {
        old->activate();
        m_currentDisplay = old;
        return false;
    }
    // The new display takes over the old one's size before the graphs are pointed at it. The
    // resize at the end then passes the same size on to the graphs.
    next->resize(static_cast<i32>(old->width()), static_cast<i32>(old->height()));
    for (RenderGraph* graph : m_graphs) {
        graph->setDisplay(next);
    }
    resize(old->width(), old->height());
    return true;
}

void RenderManager::resize(u32 w, u32 h) {
    if (m_currentDisplay != nullptr) {
        m_currentDisplay->resize(static_cast<i32>(w), static_cast<i32>(h));
    }
    for (u32 i = m_graphs.count(); i-- > 0;) {
        m_graphs[i]->resize(w, h);
    }
}

void RenderManager::draw() {
    if (m_currentDisplay == nullptr || m_activeGraph == nullptr) {
        return;
    }
    AutomaticUniforms::setFog(m_fog);
    const u32 n = m_currentDisplay->getViewCount();
    // A cube display reports fewer than two views yet needs six renders, so it is told apart by
    // its type and handled below.
    if (n < 2 && m_currentDisplay->getType() != DT_CUBE) {
        RenderTarget* out = m_activeGraph->renderFrame(0);
        if (out != nullptr) {
            m_currentDisplay->present(1, &out);
        }
        return;
    }
    if (n < 2) {
        RenderTarget* out = nullptr;
        for (u32 face = 0; face < 6; ++face) {
            out = m_activeGraph->renderFrame(face);
            // A face that drew nothing off screen has nothing to composite.
            if (out != nullptr) {
                m_currentDisplay->compositeCubeFace(face, out);
            }
        }
        if (out != nullptr) {
            m_currentDisplay->present(0, nullptr);
        }
        return;
    }
    // The array starts out null and the eye count is capped at its length, so a display that
    // reports more views than kEyeTargetCount cannot cause a write past the end. An eye that
    // rendered nothing is passed to present as a null target.
    RenderTarget* targets[RenderGraph::kEyeTargetCount] = {};
    const u32 eyes = n < RenderGraph::kEyeTargetCount ? n : RenderGraph::kEyeTargetCount;
    for (u32 eye = 0; eye < eyes; ++eye) {
        targets[eye] = m_activeGraph->renderFrame(eye);
    }
    m_currentDisplay->present(eyes, targets);
}

void RenderManager::flush() {
    AutomaticUniforms::setFog(m_fog);
    if (m_mainQueue != nullptr) {
        // The order matters: execute walks the list that sort builds, and clear keeps these
        // commands from running again next time. The lights go last because light gathering reads
        // them while the queue executes.
        m_mainQueue->sort();
        m_mainQueue->execute();
        m_mainQueue->clear();
    }
    m_lights.clear();
}

RenderView* RenderManager::createView(const String& name) {
    RenderView* view = new RenderView(m_device, name.text());
    m_views.pushBack(view);
    return view;
}

// The pointer is looked up before it is used, so null or a view already destroyed does nothing.
// destroyRenderGraph relies on this when it passes on a graph's views unchecked.
void RenderManager::destroyView(RenderView* view) {
    for (u32 i = 0; i < m_views.count(); ++i) {
        if (m_views[i] != view) {
            continue;
        }
        m_views.removeAt(i);
        // Views are shared by name: nothing of any graph may keep it.
        for (RenderGraph* graph : m_graphs) {
            graph->forgetView(view);
        }
        RGImagePassData::unbindView(view);
        view->destroyRenderTargets();
        releaseObjectHandle(view);
        delete view;
        return;
    }
}

void RenderManager::destroyAllViews() {
    // Each destroyView call takes one view out of the list, which is what ends the loop.
    while (!m_views.isEmpty()) {
        destroyView(m_views[m_views.count() - 1]);
    }
}

RenderView* RenderManager::getView(i32 i) const {
    return i >= 0 && static_cast<u32>(i) < m_views.count() ? m_views[static_cast<u32>(i)] : nullptr;
}

RenderView* RenderManager::findView(const char* name) const {
    for (RenderView* view : m_views) {
        // A null name is looked up as the empty string.
        if (strEqual(view->getName(), name != nullptr ? name : "")) {
            return view;
        }
    }
    return nullptr;
}

RenderView* RenderManager::getMainView() const { return m_activeGraph != nullptr ? m_activeGraph->mainView() : nullptr; }

RenderGraph* RenderManager::createRenderGraph(const String& name) {
    RenderGraph* graph = new RenderGraph(name.text(), m_device, m_currentDisplay);
    m_graphs.pushBack(graph);
    // The first graph becomes the active one on creation; later graphs wait for
    // setActiveRenderGraph or for the active one to be destroyed.
    if (m_activeGraph == nullptr) {
        m_activeGraph = graph;
    }
    // A display that has no size yet would shrink the graph to nothing, so sizing is left to a
    // later resize.
    if (m_currentDisplay != nullptr && m_currentDisplay->width() != 0 && m_currentDisplay->height() != 0) {
        graph->resize(m_currentDisplay->width(), m_currentDisplay->height());
    }
    return graph;
}

// The graph leaves m_graphs before anything else happens. That way the replacement picked below
// cannot be the graph being destroyed, and destroyView asks only the surviving graphs to forget
// its views.
void RenderManager::destroyRenderGraph(RenderGraph* graph) {
    bool found = false;
    for (u32 i = 0; i < m_graphs.count(); ++i) {
        if (m_graphs[i] == graph) {
            m_graphs.removeAt(i);
            found = true;
            break;
        }
    }
    if (!found) {
        return;
    }
    if (m_activeGraph == graph) {
        // Its targets may still be named by the global samplers.
        graph->deactivate();
        // Cleared before the replacement is chosen; otherwise setActiveRenderGraph would
        // deactivate this graph a second time.
        m_activeGraph = nullptr;
        if (!m_graphs.isEmpty()) {
            setActiveRenderGraph(m_graphs[0]);
        }
    }
    // Both pointers are read before either view is destroyed. They may be the same view, and the
    // comparison below uses only the pointer values, not the deleted object.
    RenderView* named = graph->namedMainView();
    RenderView* main = graph->mainView();
    destroyView(named);
    if (main != named) {
        destroyView(main);
    }
    releaseObjectHandle(graph);
    delete graph;
    AutomaticUniforms::clearGlobalTextures();
}

void RenderManager::destroyAllRenderGraphs() {
    while (!m_graphs.isEmpty()) {
        destroyRenderGraph(m_graphs[m_graphs.count() - 1]);
    }
}

RenderGraph* RenderManager::getRenderGraphByIndex(i32 i) const {
    return i >= 0 && static_cast<u32>(i) < m_graphs.count() ? m_graphs[static_cast<u32>(i)] : nullptr;
}

RenderGraph* RenderManager::getRenderGraphByName(const String& name) const {
    // Graphs are matched by name hash, not by comparing text, and the search runs from the back so
    // that the latest graph wins when a name is used twice.
    const u32 hash = fnv1aHash(name.text());
    for (u32 i = m_graphs.count(); i-- > 0;) {
        if (m_graphs[i]->nameHash() == hash) {
            return m_graphs[i];
        }
    }
    return nullptr;
}

bool RenderManager::setActiveRenderGraph(RenderGraph* graph) {
    if (graph == nullptr) {
        if (m_activeGraph != nullptr) {
            m_activeGraph->deactivate();
        }
        m_activeGraph = nullptr;
        return true;
    }
    // Setting the graph that is already active changes nothing, so a running capture is not
    // restarted. On a real change the old graph is deactivated before the new one is activated.
    if (graph != m_activeGraph) {
        if (m_activeGraph != nullptr) {
            m_activeGraph->deactivate();
        }
        m_activeGraph = graph;
        graph->activate();
        // Rendering to disk belongs to the manager rather than to one graph, so the newly active
        // graph carries on with the stored pattern.
        if (m_renderToDisk != 0) {
            graph->startCapture(m_renderToDiskPattern);
        }
    }
    return true;
}

void RenderManager::setOverlayColor(u32 rgba) {
    if (m_activeGraph != nullptr) {
        m_activeGraph->setOverlayColor(rgba);
    }
}

void RenderManager::disableOverlay() {
    if (m_activeGraph != nullptr) {
        m_activeGraph->disableOverlay();
    }
}

void RenderManager::enableDownsample() {
    if (m_activeGraph != nullptr) {
        m_activeGraph->enableDownsample();
    }
}

void RenderManager::captureThumbnail(const String& path, f32 scale) {
    if (m_activeGraph == nullptr) {
        return;
    }
    String full;
    if (!confineOutputPath("captureThumbnail", path, &full)) {
        return;
    }
    m_activeGraph->captureThumbnail(full, scale);
}

bool RenderManager::enableRenderToDisk(const String& path, u32 firstFrame) {
    String full;
    // An empty path skips the confinement and leaves full empty for buildCapturePattern. The check
    // comes before the settings change, so a refused path leaves an earlier capture as it was.
    if (!path.isEmpty() && !confineOutputPath("enableRenderToDisk", path, &full)) {
        return false;
    }
    m_renderToDisk = 1;
    m_renderToDiskPattern = buildCapturePattern(full, getDisplayType());
    if (m_activeGraph != nullptr) {
        m_activeGraph->startCaptureAt(m_renderToDiskPattern, firstFrame);
    }
    return true;
}

void RenderManager::disableRenderToDisk() {
    m_renderToDisk = 0;
    if (m_activeGraph != nullptr) {
        m_activeGraph->stopCapture();
    }
}

void RenderManager::enableHighQualityFilter(bool, u32 samples, f32 width, f32 sharpness) {
    m_highQualityEnabled = 1;
    // Both limits are enforced here: 0 or 1 becomes 2, and 1000 becomes 256.
    m_highQualitySamples = samples < 2 ? 2 : (samples > 256 ? 256 : samples);
    m_highQualityWidth = clampf(width, 0.5f, 2.0f);
    const f32 s = clampf(sharpness, 0.0f, 1.0f);
    // The exponents are log2(3) and log2(3) - 1, which makes the three taps equal at half
    // sharpness: s = 0.5 gives a = 1/3 and b = 1/3. At s = 0 the centre gets 1 and the sides 0; at
    // s = 1 the centre gets 0 and each side 0.5. Dividing by norm keeps the centre plus two sides
    // at 1.
    const f32 a = std::pow(1.0f - s, 1.5849625f);
    const f32 b = 0.5f * std::pow(s, 0.5849625f);
    const f32 norm = a + 2.0f * b;
    m_highQualityCentreWeight = norm != 0.0f ? a / norm : 1.0f;
    m_highQualitySideWeight = norm != 0.0f ? b / norm : 0.0f;
    if (m_activeGraph != nullptr) {
        m_activeGraph->setSceneSampleCount(8);
    }
    if (m_device != nullptr) {
        m_device->setHighQualityMode(true);
    }
}

RenderManager* getRenderManager() { return ServiceRegistry::get<RenderManager>(); }

// Views are told of the camera inside the node and graphs of the node itself, so the two loops
// pass different pointers. The node must still exist when this is called, because its camera is
// read here.
void RenderManager::forgetCamera(const SGCamera* camera) {
    if (camera == nullptr) {
        return;
    }
    // Views of graphs are among the manager's views.
    for (RenderView* view : m_views) {
        if (view != nullptr) {
            view->forgetCamera(&camera->camera());
        }
    }
    for (RenderGraph* graph : m_graphs) {
        if (graph != nullptr) {
            graph->forgetCameraNode(camera);
        }
    }
}

void RenderManager::forgetScene(const Scene* scene) {
    if (scene == nullptr) {
        return;
    }
    for (RenderGraph* graph : m_graphs) {
        if (graph != nullptr) {
            graph->forgetScene(scene);
        }
    }
}

RenderManager* findRenderManager() {
    // The registry is searched by type hash, so the cast relies on the service under that hash
    // being a RenderManager. A null result stays null.
    return static_cast<RenderManager*>(ServiceRegistry::find(RenderManager::typeRecord()->hash()));
}

} // namespace kelvo
