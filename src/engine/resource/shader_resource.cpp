/*
 * Turns a path into a GPU program held by one pointer, and gives that program back to the render
 * device. The device is looked up through the global g_renderDevice on each load and unload, so
 * loading needs it to exist already.
 */
#include "engine/resource/shader_resource.h"

#include "engine/core/engine_core.h"
#include "engine/core/log.h"
#include "engine/render/render_device.h"

namespace kelvo {

KELVO_DEFINE_TYPE(ShaderResource, "ShaderResource", Resource::typeRecord())

ShaderResource::~ShaderResource() { ShaderResource::unload(); }

bool ShaderResource::load(const char* path, u32) {
    if (path == nullptr) {
        logError("ShaderResource: no path\n");
        return false;
    }
    RenderDevice* device = g_renderDevice;
    if (device == nullptr) {
        logError("ShaderResource: no render device for \"%s\"\n", path);
        return false;
    }
    m_program = device->loadShader(path, true);
    if (m_program == nullptr) {
        logError("ShaderResource: \"%s\" gave no program\n", path);
        return false;
    }
    return true;
}

void ShaderResource::unload() {
    // The destructor also comes through here, so after an explicit unload the second call must
    // find null and stop.
    if (m_program == nullptr) {
        return;
    }
    if (RenderDevice* device = g_renderDevice) {
        device->destroyShader(m_program);
    }
    m_program = nullptr;
}

ShaderResource* ShaderResource::fromHandle(const ResourceHandle& handle, bool loadNow) {
    return handle.acquireAs<ShaderResource>(loadNow);
}

} // namespace kelvo
