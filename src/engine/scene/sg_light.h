#pragma once
// A light: a transform whose light description, priority and id the render
// queue's light command turns into a record of the frame's light list, in
// the view space of the view being rendered. An animated model can drive its
// colour, range, spot angle and wrap through the light animator.

#include "engine/render/lights.h"
#include "engine/scene/sg_custom_animator.h"
#include "engine/scene/sg_node.h"

namespace kelvo {

class SGLight : public SGTransform {
public:
    KELVO_DECLARE_TYPE();

    // Type 1, wrap 0, range (0, 1e10), spot angle (0, 15 degrees), colour
    // (0, 0, 0), priority 0, the next id; the light animator attached.
    SGLight();

    static SGLight* cast(SGNode* node);

    // The bounds: the sphere of the far range around the light's own origin
    // (the world transform places it), then the children.
    void updateNode(u32 flags) override;
    // When visible: the transform's render (frustum and children), then, in
    // or out of the frustum, one light command {this, view} with the
    // all-zero sort key.
    void renderNode(RenderView* view, u32 flags) override;

    // The command's executor: the world transform brought up to date, the
    // record added to the render manager's light list.
    static void executeLightCommand(SGLight* light, RenderView* view);

    LightDescription& description() { return m_light; }
    const LightDescription& description() const { return m_light; }
    void setType(u32 type) { m_light.type = type; }
    void setWrap(f32 wrap) { m_light.wrap = wrap; }
    void setRange(f32 nearRange, f32 farRange);
    void setSpotAngle(f32 inner, f32 outer);
    void setColor(f32 r, f32 g, f32 b);
    u32 getPriority() const { return m_priority; }
    void setPriority(u32 priority) { m_priority = priority; }
    // From a process-wide counter starting at 1; never reused.
    u32 getId() const { return m_id; }

private:
    LightDescription m_light;
    u32 m_priority = 0;
    u32 m_id = 0;
};

// "color", "range", "angle", "wrap" of a light at an animated bone.
class SGLightAnimator : public SGCustomAnimator {
public:
    KELVO_DECLARE_TYPE();

    SGLightAnimator() = default;
    // Only an "SGLight"; anything else leaves the component unbound.
    void attach(SGNode* node) override;
    // The light's description: the property offsets count from it.
    void* propertyTarget() const override;
};

} // namespace kelvo
