#pragma once
// A node that hands a pre-rendered depth image to the render device: its
// depth resource's mesh, drawn by the device's depth operation. Not a
// transform: it has no place of its own.

#include "engine/resource/resource.h"
#include "engine/scene/sg_node.h"

namespace kelvo {

class Uri;

class SGDepth : public SGNode {
public:
    KELVO_DECLARE_TYPE();

    SGDepth() = default;

    static SGDepth* cast(SGNode* node);

    void updateNode(u32) override {}
    // When the handle is a depth resource's, loaded (not forced) and with a
    // mesh: the device's depth drawing with that mesh.
    void renderNode(RenderView* view, u32 flags) override;

    // The previous handle goes; the depth resource of the address is
    // acquired at once (loaded when needed).
    void setDepth(const Uri& uri);
    void setDepthHandle(const ResourceHandle& handle);
    const ResourceHandle& depth() const { return m_depth; }

private:
    ResourceHandle m_depth;
};

} // namespace kelvo
