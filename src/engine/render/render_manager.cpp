#include "engine/render/render_manager.h"

#include "engine/core/engine_core.h"

namespace kelvo {

namespace {
u32 s_constructions = 0;
}

KELVO_DEFINE_TYPE(RenderManager, "RenderManager", IService::typeRecord())

RenderManager::RenderManager() { ++s_constructions; }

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

RenderManager* findRenderManager() {
    return static_cast<RenderManager*>(ServiceRegistry::find(RenderManager::typeRecord()->hash()));
}

} // namespace kelvo
