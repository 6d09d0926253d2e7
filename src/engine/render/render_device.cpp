#include "engine/render/render_device.h"

#include "engine/core/engine_core.h"

#include <EGL/egl.h>

namespace kelvo {

KELVO_DEFINE_TYPE(RenderDevice, "RenderDevice", IService::typeRecord())

RenderDevice::RenderDevice() = default;

RenderDevice::~RenderDevice() {
    if (g_renderDevice == this) {
        g_renderDevice = nullptr;
    }
}

bool RenderDevice::init() {
    // The host owns the display, surface and context; the device only uses
    // what is current on the render thread.
    return eglGetCurrentDisplay() != EGL_NO_DISPLAY &&
           eglGetCurrentSurface(EGL_DRAW) != EGL_NO_SURFACE &&
           eglGetCurrentContext() != EGL_NO_CONTEXT;
}

RenderDevice* createRenderDevice() {
    RenderDevice* device = new RenderDevice();
    if (!device->init()) {
        delete device;
        return nullptr;
    }
    return device;
}

RenderDevice* getRenderDevice() {
    RenderDevice* device = static_cast<RenderDevice*>(ServiceRegistry::getOrCreate(
        RenderDevice::typeRecord(), []() -> IService* { return createRenderDevice(); }));
    if (device != nullptr) {
        g_renderDevice = device;
    }
    return device;
}

} // namespace kelvo
