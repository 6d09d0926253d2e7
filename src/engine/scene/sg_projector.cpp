/*
 * Turns a transform node into a texture projector. The projection is set through the perspective
 * or orthographic setter, and the cookie and colour are kept beside it. Each update refreshes the
 * bounds and rebuilds a perspective cone whose vertical angle has changed; each render packs the
 * camera's projection, the inverse world matrix, the colour and the cookie into one queued
 * command. The animator writes straight into the ProjectorFields record, so an animated angle
 * takes effect only when updateNode next compares it with the applied one.
 */
#include "engine/scene/sg_projector.h"

#include "engine/filesystem/uri.h"
#include "engine/render/render_commands.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_queue.h"
#include "engine/resource/resource_manager.h"
#include "engine/resource/texture_resource.h"

#include <atomic>
#include <cstddef>

namespace kelvo {

KELVO_DEFINE_TYPE(SGProjector, "SGProjector", SGTransform::typeRecord())
KELVO_DEFINE_TYPE(SGProjectorAnimator, "SGProjectorAnimator", SGCustomAnimator::typeRecord())

namespace {

// Relaxed order is enough: ids need only be distinct, and no other data is published through the
// counter.
std::atomic<u32> s_nextProjectorId{1};

} // namespace

SGProjector::SGProjector() : m_id(s_nextProjectorId.fetch_add(1, std::memory_order_relaxed)) {
    addComponent(new SGProjectorAnimator());
}

SGProjector* SGProjector::cast(SGNode* node) {
    return node != nullptr && node->isA(typeRecord()) ? static_cast<SGProjector*>(node) : nullptr;
}

void SGProjector::setColor(f32 r, f32 g, f32 b) {
    m_fields.color[0] = r;
    m_fields.color[1] = g;
    m_fields.color[2] = b;
}

void SGProjector::setProjectionPerspective(f32 a1, f32 a2, f32 a3, f32 a4, f32 nearDistance, f32 farDistance) {
    // The sums are kept so that updateNode can later split them again: a3 = 0.2 and a4 = 0.4 store
    // 0.6.
    m_fields.verticalAngle = a3 + a4;
    m_fields.horizontalAngle = a1 + a2;
    FieldOfView fov;
    fov.set(a1, a2, a3, a4);
    // A perspective projection needs a near distance above zero, so 0 becomes 0.001.
    m_camera.setPerspective(&fov, nearDistance < 0.001f ? 0.001f : nearDistance, farDistance);
}

void SGProjector::setOrthographicPerspective(f32 left, f32 right, f32 bottom, f32 top, f32 nearDistance,
                                             f32 farDistance) {
    // Near is passed on unclamped here, and the stored angles keep their values.
    m_camera.setOrthographic(left, right, bottom, top, nearDistance, farDistance);
}

void SGProjector::setCookie(const Uri& uri) {
    ResourceManager* manager = getResourceManager();
    // Without a manager the handle is empty, and it still replaces the previous cookie.
    setCookieHandle(manager != nullptr ? manager->getResource(uri, TextureResource::typeRecord()->hash())
                                       : ResourceHandle());
}

void SGProjector::setCookieHandle(const ResourceHandle& handle) {
    m_cookie = handle;
    // The plain texture type is tried first; a handle that does not match it is tried as a
    // border-padded one.
    if (TextureResource::fromHandle(m_cookie, true) == nullptr) {
        BorderPaddedTextureResource::fromHandle(m_cookie, true);
    }
}

TextureGL* SGProjector::cookieTexture() const {
    // Looked up at each use: a reloaded cookie brings a new device texture.
    TextureResource* texture = TextureResource::fromHandle(m_cookie, false);
    if (texture == nullptr) {
        texture = BorderPaddedTextureResource::fromHandle(m_cookie, false);
    }
    return texture != nullptr ? texture->texture() : nullptr;
}

void SGProjector::updateNode(u32 flags) {
    if (m_active != 0) {
        Box box;
        box.setEmpty();
        box.expandBySphere(Vector3{0.0f, 0.0f, 0.0f}, m_camera.farDistance());
        setLocalBounds(box);
    }
    SGGroup::updateNode(flags);
    // Only the vertical angle is compared, so a change to the horizontal one waits for the next
    // vertical change. The halves add up to the stored angles again (0.6 gives 0.3 + 0.3), and
    // near and far are the camera's own, so the bounds set above still fit.
    if (m_camera.kind() == Camera::kindPerspective && m_appliedAngle != m_fields.verticalAngle) {
        const f32 h = m_fields.horizontalAngle * 0.5f;
        const f32 v = m_fields.verticalAngle * 0.5f;
        setProjectionPerspective(h, h, v, v, m_camera.nearDistance(), m_camera.farDistance());
        m_appliedAngle = m_fields.verticalAngle;
    }
}

void SGProjector::buildCommand(ProjectorCommand* out) {
    Matrix4 inverse;
    // A world matrix that cannot be inverted gives an identity view, so the command still carries
    // defined values.
    if (!mat4InverseOf(&inverse, srtToMatrix4(worldSrt()))) {
        inverse = mat4Identity();
    }
    out->view = inverse;
    out->projection = m_camera.projection();
    out->color[0] = m_fields.color[0];
    out->color[1] = m_fields.color[1];
    out->color[2] = m_fields.color[2];
    out->color[3] = 1.0f;
    out->samplerState = kRenderState;
    out->texture = cookieTexture();
}

void SGProjector::renderNode(RenderView* view, u32 flags) {
    if (m_visible == 0) {
        return;
    }
    SGTransform::renderNode(view, flags);
    RenderManager* manager = findRenderManager();
    RenderQueue* queue = manager != nullptr ? manager->getCurrentQueue() : nullptr;
    if (queue == nullptr) {
        return;
    }
    ProjectorCommand command{};
    buildCommand(&command);
    RenderCommandRecorder recorder(&queue->arena());
    // The payload is recorded in the queue's own arena, and nothing is submitted when recording
    // fails.
    if (recorder.record(RC_PROJECTOR, command)) {
        queue->submit(RenderQueue::makeSortKey(0, 0, 0, 0, 0.0f), recorder);
    }
}

void SGProjectorAnimator::attach(SGNode* node) {
    if (node == nullptr || !node->isA(SGProjector::typeRecord())) {
        m_node = nullptr;
        return;
    }
    // Properties outlive a detach, so the count is tested as well as the node; attaching again
    // must not register them twice.
    const bool first = m_node == nullptr && getNumProperties() == 0;
    m_node = node;
    if (first) {
        constexpr AnimPropertyKind F = AnimPropertyKind::f32Value;
        // Offsets count from ProjectorFields, the same record propertyTarget returns; the two must
        // change together.
        registerProperty("color", offsetof(ProjectorFields, color), F, sizeof(ProjectorFields::color));
        registerProperty("angle", offsetof(ProjectorFields, verticalAngle), F, sizeof(f32));
    }
}

void* SGProjectorAnimator::propertyTarget() const {
    SGProjector* projector = SGProjector::cast(m_node);
    return projector != nullptr ? &projector->fields() : nullptr;
}

} // namespace kelvo
