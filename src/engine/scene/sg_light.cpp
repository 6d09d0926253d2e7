/*
 * Turns a light node into an entry of the frame's light list in two stages. renderNode queues a
 * command that refers to the light and the view; executeLightCommand later computes the view-space
 * matrix and adds the record. The light must therefore still exist when the queue runs, and a
 * change made between the two stages shows in the result. The animator writes into the same
 * description that the executor reads.
 */
#include "engine/scene/sg_light.h"

#include "engine/render/camera.h"
#include "engine/render/render_commands.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_queue.h"
#include "engine/render/render_view.h"

#include <atomic>
#include <cstddef>

namespace kelvo {

KELVO_DEFINE_TYPE(SGLight, "SGLight", SGTransform::typeRecord())
KELVO_DEFINE_TYPE(SGLightAnimator, "SGLightAnimator", SGCustomAnimator::typeRecord())

namespace {

// Atomic so that lights constructed on different threads draw different numbers; relaxed order is
// enough because no other data is published through the counter.
std::atomic<u32> s_nextLightId{1};

} // namespace

SGLight::SGLight() : m_id(s_nextLightId.fetch_add(1, std::memory_order_relaxed)) {
    m_light.type = LT_POINT;
    m_light.wrap = 0.0f;
    m_light.range[0] = 0.0f;
    m_light.range[1] = 1e10f;
    m_light.spotAngle[0] = 0.0f;
    // 15 degrees in radians: 15 x pi / 180 = 0.2617994.
    m_light.spotAngle[1] = 0.2617994f;
    m_light.color[0] = m_light.color[1] = m_light.color[2] = 0.0f;
    addComponent(new SGLightAnimator());
}

SGLight* SGLight::cast(SGNode* node) {
    return node != nullptr && node->isA(typeRecord()) ? static_cast<SGLight*>(node) : nullptr;
}

void SGLight::setRange(f32 nearRange, f32 farRange) {
    m_light.range[0] = nearRange;
    m_light.range[1] = farRange;
}

void SGLight::setSpotAngle(f32 inner, f32 outer) {
    m_light.spotAngle[0] = inner;
    m_light.spotAngle[1] = outer;
}

void SGLight::setColor(f32 r, f32 g, f32 b) {
    m_light.color[0] = r;
    m_light.color[1] = g;
    m_light.color[2] = b;
}

void SGLight::updateNode(u32 flags) {
    // Rebuilt on each active update because setRange and the animator change the far range without
    // touching the bounds. A far range of 5 gives a box from -5 to 5 on each axis.
    if (m_active != 0) {
        // The local box lies in the node's frame: the world transform adds
        // the light's position, so the sphere sits at the origin here.
        Box box;
        box.setEmpty();
        box.expandBySphere(Vector3{0.0f, 0.0f, 0.0f}, m_light.range[1]);
        setLocalBounds(box);
    }
    SGGroup::updateNode(flags);
}

void SGLight::renderNode(RenderView* view, u32 flags) {
    // Returning before the transform's render means a hidden light hides its children as well.
    if (m_visible == 0) {
        return;
    }
    SGTransform::renderNode(view, flags);
    RenderManager* manager = findRenderManager();
    RenderQueue* queue = manager != nullptr ? manager->getCurrentQueue() : nullptr;
    if (queue == nullptr) {
        return;
    }
    RenderCommandRecorder recorder(&queue->arena());
    const NodeViewCommand command{this, view};
    // If recording fails, nothing is submitted and the light is absent for this pass, rather than
    // an incomplete command being queued.
    if (recorder.record(RC_LIGHT, command)) {
        queue->submit(RenderQueue::makeSortKey(0, 0, 0, 0, 0.0f), recorder);
    }
}

void SGLight::executeLightCommand(SGLight* light, RenderView* view) {
    RenderManager* manager = findRenderManager();
    if (light == nullptr || manager == nullptr) {
        return;
    }
    // Has to come before worldMatrix is read, or the record could carry a place from before the
    // latest move.
    light->updateWorldTransform();
    const Matrix4 world = light->worldMatrix();
    Camera* camera = view != nullptr ? view->getCamera() : nullptr;
    // Without a view or a camera the light is added with its plain world matrix.
    Matrix4 viewSpace = world;
    if (camera != nullptr) {
        // World goes first and view second, taking the light from its own frame to the world and
        // from there to view space; the product depends on this order.
        mat4Multiply(&viewSpace, world, camera->view());
    }
    manager->lights().addLight(light->m_light, viewSpace, light->m_id, light->m_priority);
}

void SGLightAnimator::attach(SGNode* node) {
    if (node == nullptr || !node->isA(SGLight::typeRecord())) {
        m_node = nullptr;
        return;
    }
    // The property count keeps a light animator that was detached and attached again from
    // registering its four names twice.
    const bool first = m_node == nullptr && getNumProperties() == 0;
    m_node = node;
    if (first) {
        constexpr AnimPropertyKind F = AnimPropertyKind::f32Value;
        // Each extent spans the whole field, so a channel can address single elements: index 1 of
        // "range" is the far range that updateNode turns into bounds.
        registerProperty("color", offsetof(LightDescription, color), F, sizeof(LightDescription::color));
        registerProperty("range", offsetof(LightDescription, range), F, sizeof(LightDescription::range));
        registerProperty("angle", offsetof(LightDescription, spotAngle), F, sizeof(LightDescription::spotAngle));
        registerProperty("wrap", offsetof(LightDescription, wrap), F, sizeof(LightDescription::wrap));
    }
}

// The type is checked again through cast, so an unbound animator yields null and the copy step
// writes nothing.
void* SGLightAnimator::propertyTarget() const {
    SGLight* light = SGLight::cast(m_node);
    return light != nullptr ? &light->description() : nullptr;
}

} // namespace kelvo
