/*
 * Holds a handle to a depth resource and passes that resource's mesh to the render device.
 * Acquiring happens when the handle is set, so rendering only has to look at what is there.
 */
#include "engine/scene/sg_depth.h"

#include "engine/render/render_device.h"
#include "engine/render/render_manager.h"
#include "engine/resource/depth_resource.h"
#include "engine/resource/resource_manager.h"

namespace kelvo {

KELVO_DEFINE_TYPE(SGDepth, "SGDepth", SGNode::typeRecord())

SGDepth* SGDepth::cast(SGNode* node) {
    return node != nullptr && node->isA(typeRecord()) ? static_cast<SGDepth*>(node) : nullptr;
}

void SGDepth::setDepth(const Uri& uri) {
    // Released before the manager is looked up, so the old depth is gone even when there is no
    // manager.
    m_depth.release();
    ResourceManager* manager = getResourceManager();
    if (manager != nullptr) {
        setDepthHandle(manager->getResource(uri, DepthResource::typeRecord()->hash()));
    }
}

void SGDepth::setDepthHandle(const ResourceHandle& handle) {
    m_depth = handle;
    // The result is dropped because the call is made for its effect; renderNode passes false and
    // draws nothing while there is no mesh.
    DepthResource::fromHandle(m_depth, true);
}

void SGDepth::renderNode(RenderView*, u32) {
    DepthResource* depth = DepthResource::fromHandle(m_depth, false);
    VertexStreamSet* mesh = depth != nullptr ? depth->getMesh() : nullptr;
    RenderManager* manager = findRenderManager();
    RenderDevice* device = manager != nullptr ? manager->device() : nullptr;
    if (mesh != nullptr && device != nullptr) {
        device->drawDepthMesh(mesh, true);
    }
}

} // namespace kelvo
