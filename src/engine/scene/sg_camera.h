#pragma once
// A transform that carries a camera: every recomputation of its world
// transform sets the camera's view to the inverse of the world matrix, so a
// view that renders through the camera looks from the node.

#include "engine/render/camera.h"
#include "engine/scene/sg_node.h"

namespace kelvo {

class SGCamera : public SGTransform {
public:
    KELVO_DECLARE_TYPE();

    // The camera without a projection (kind -1), identity view.
    SGCamera() = default;
    // Views and graph scene nodes forget the camera.
    ~SGCamera() override;

    // The node when its type is or descends from "SGCamera", else null.
    static SGCamera* cast(SGNode* node);

    void onWorldTransformChanged() override;
    // Brings the world transform up to date and sets the view from it; the
    // creator calls it once after construction.
    void updateView();

    Camera& camera() { return m_camera; }
    const Camera& camera() const { return m_camera; }

private:
    void setViewFromWorld();

    Camera m_camera;
};

} // namespace kelvo
