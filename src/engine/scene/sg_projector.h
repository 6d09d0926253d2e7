#pragma once
// A texture projector: a transform with a camera whose projection, inverse
// world matrix, colour and cookie texture the render queue's projector
// command hands to the automatic uniforms. An animated "angle" widens or
// narrows a perspective projector's cone at its next update.

#include "engine/render/camera.h"
#include "engine/resource/resource.h"
#include "engine/scene/sg_custom_animator.h"
#include "engine/scene/sg_node.h"

namespace kelvo {

struct ProjectorCommand;
class TextureGL;
class Uri;

// The animated fields, in one record the animator's offsets count from.
struct ProjectorFields {
    f32 color[3] = {1.0f, 1.0f, 1.0f};
    f32 verticalAngle = 0.61086524f; // 35 degrees, radians
    f32 horizontalAngle = 0.61086524f;
};

class SGProjector : public SGTransform {
public:
    KELVO_DECLARE_TYPE();

    // The render state word of the command.
    static constexpr u32 kRenderState = 0x000040ABu;

    // Colour (1, 1, 1), both angles 35 degrees, no cookie, a camera without
    // a projection, applied angle 0, the next id; the animator attached.
    SGProjector();

    static SGProjector* cast(SGNode* node);

    // The bounds (sphere of the camera's far distance at the origin), the
    // children, then the rebuild of a perspective projection whose vertical
    // angle moved since it was applied.
    void updateNode(u32 flags) override;
    // When visible: the transform's render, then one projector command with
    // the all-zero sort key.
    void renderNode(RenderView* view, u32 flags) override;

    // vertical = a3 + a4, horizontal = a1 + a2; the camera's perspective
    // from the four angles, near at least 0.001.
    void setProjectionPerspective(f32 a1, f32 a2, f32 a3, f32 a4, f32 nearDistance, f32 farDistance);
    void setOrthographicPerspective(f32 left, f32 right, f32 bottom, f32 top, f32 nearDistance, f32 farDistance);
    // The texture resource of the address, acquired at once.
    void setCookie(const Uri& uri);
    // A handle of a texture resource (or a border-padded one).
    void setCookieHandle(const ResourceHandle& handle);
    // The cookie's device texture while its resource is loaded, else null.
    TextureGL* cookieTexture() const;
    const ResourceHandle& cookie() const { return m_cookie; }

    void setColor(f32 r, f32 g, f32 b);
    ProjectorFields& fields() { return m_fields; }
    const ProjectorFields& fields() const { return m_fields; }
    Camera& camera() { return m_camera; }
    const Camera& camera() const { return m_camera; }
    f32 appliedAngle() const { return m_appliedAngle; }
    // From a second process-wide counter starting at 1.
    u32 getId() const { return m_id; }

    // The 160-byte payload the render step records.
    void buildCommand(ProjectorCommand* out);

private:
    ProjectorFields m_fields;
    u32 m_id = 0;
    ResourceHandle m_cookie;
    Camera m_camera;
    f32 m_appliedAngle = 0.0f;
};

// "color" and "angle" (the vertical one) of a projector at an animated bone.
class SGProjectorAnimator : public SGCustomAnimator {
public:
    KELVO_DECLARE_TYPE();

    SGProjectorAnimator() = default;
    void attach(SGNode* node) override;
    void* propertyTarget() const override;
};

} // namespace kelvo
