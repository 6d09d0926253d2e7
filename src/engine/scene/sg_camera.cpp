#include "engine/scene/sg_camera.h"

#include "engine/render/render_graph.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_view.h"

namespace kelvo {

KELVO_DEFINE_TYPE(SGCamera, "SGCamera", SGTransform::typeRecord())

SGCamera::~SGCamera() {
    RenderManager* render = findRenderManager();
    if (render == nullptr) {
        return;
    }
    for (u32 i = 0; i < render->getViewCount(); ++i) {
        if (RenderView* view = render->getView(static_cast<i32>(i))) {
            view->forgetCamera(&m_camera);
        }
    }
    for (u32 i = 0; i < render->getRenderGraphCount(); ++i) {
        if (RenderGraph* graph = render->getRenderGraphByIndex(static_cast<i32>(i))) {
            graph->forgetCameraNode(this);
        }
    }
}

SGCamera* SGCamera::cast(SGNode* node) {
    return node != nullptr && node->isA(typeRecord()) ? static_cast<SGCamera*>(node) : nullptr;
}

void SGCamera::onWorldTransformChanged() { setViewFromWorld(); }

void SGCamera::updateView() {
    updateWorldTransform();
    setViewFromWorld();
}

void SGCamera::setViewFromWorld() {
    Matrix4 view;
    if (mat4InverseOf(&view, srtToMatrix4(m_worldSrt))) {
        m_camera.setViewMatrix(&view);
    }
}

} // namespace kelvo
