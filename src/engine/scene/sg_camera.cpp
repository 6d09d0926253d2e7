/*
 * Keeps a camera's view in step with its scene node: a world transform change and an explicit
 * updateView() both end in setViewFromWorld(), which inverts the node's world matrix.
 */
#include "engine/scene/sg_camera.h"

#include "engine/render/render_manager.h"

namespace kelvo {

KELVO_DEFINE_TYPE(SGCamera, "SGCamera", SGTransform::typeRecord())

SGCamera* SGCamera::cast(SGNode* node) {
    return node != nullptr && node->isA(typeRecord()) ? static_cast<SGCamera*>(node) : nullptr;
}

SGCamera::~SGCamera() {
    // find, never get: a camera going away must not create the service.
    if (RenderManager* manager = findRenderManager()) {
        manager->forgetCamera(this);
    }
}

void SGCamera::onWorldTransformChanged() { setViewFromWorld(); }

void SGCamera::updateView() {
    updateWorldTransform();
    setViewFromWorld();
}

void SGCamera::setViewFromWorld() {
    Matrix4 view;
    // A world matrix without an inverse leaves the previous view in place.
    if (mat4InverseOf(&view, srtToMatrix4(m_worldSrt))) {
        m_camera.setViewMatrix(&view);
    }
}

} // namespace kelvo
