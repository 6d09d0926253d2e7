#include "engine/render/render_debug.h"

#include "engine/core/engine_core.h"

namespace kelvo {

KELVO_DEFINE_TYPE(RenderDebug, "RenderDebug", IService::typeRecord())

RenderDebug::RenderDebug(RenderDevice* device) : m_device(device) {}

RenderDebug::~RenderDebug() {
    if (g_renderDebug == this) {
        g_renderDebug = nullptr;
    }
}

bool RenderDebug::stop() { return true; }

RenderDebug* getRenderDebug() {
    // The set-up draws through the device: without one there is nothing to
    // build, and a creation that yields null registers nothing.
    RenderDebug* debug = static_cast<RenderDebug*>(
        ServiceRegistry::getOrCreate(RenderDebug::typeRecord(), []() -> IService* {
            return g_renderDevice != nullptr ? new RenderDebug(g_renderDevice) : nullptr;
        }));
    if (debug != nullptr) {
        g_renderDebug = debug;
    }
    return debug;
}

} // namespace kelvo
