#include "engine/render/render_manager.h"

#include "engine/core/engine_core.h"
#include "engine/lua/application_base.h"
#include "engine/render/display_device.h"

namespace kelvo {

namespace {
u32 s_constructions = 0;
}

KELVO_DEFINE_TYPE(RenderManager, "RenderManager", IService::typeRecord())

RenderManager::RenderManager() { ++s_constructions; }

RenderManager::~RenderManager() {
    for (u32 i = 0; i < kDisplayCount; ++i) {
        setDisplay(i, nullptr);
    }
}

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

bool RenderManager::start() {
    m_device = g_renderDevice;
    return m_device != nullptr;
}

bool RenderManager::stop() {
    m_device = nullptr;
    return true;
}

RenderManager* getRenderManager() { return ServiceRegistry::get<RenderManager>(); }

u32 RenderManager::getDisplayType() const {
    if (m_currentDisplay != nullptr) {
        return m_currentDisplay->getType();
    }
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

RenderManager* findRenderManager() {
    return static_cast<RenderManager*>(ServiceRegistry::find(RenderManager::typeRecord()->hash()));
}

} // namespace kelvo
