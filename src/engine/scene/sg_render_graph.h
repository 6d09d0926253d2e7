#pragma once
// A node that lets an animation drive the parameters of a render graph: the
// model it names gives the skeleton and pose of a render-graph animator,
// whose attribute channels bind to the parameters of the graph's materials.
//
// The graph is not owned here, yet the animator's bound targets point into
// its materials: the graph knows the nodes bound to it and unbinds them
// (animator removed, graph cleared) before it goes.

#include "engine/resource/resource.h"
#include "engine/scene/sg_model_instance.h"
#include "engine/scene/sg_node.h"

namespace kelvo {

class RenderGraph;
class SGRenderGraphAnimator;

class SGRenderGraph : public SGTransform {
public:
    KELVO_DECLARE_TYPE();

    SGRenderGraph() = default;
    // Leaves its graph.
    ~SGRenderGraph() override;

    static SGRenderGraph* cast(SGNode* node);

    // The graph stored; the model of the address acquired without forcing a
    // load; a new animator with the model's skeleton and a pose at its bind
    // transforms replaces the previous one. A model that cannot be acquired
    // (or has no skeleton): the graph stays, a warning, no animator.
    void setRenderGraph(RenderGraph* graph, const char* modelUri);

    // The graph is going: the animator is removed and the graph forgotten.
    void forgetRenderGraph();

    RenderGraph* renderGraph() const { return m_graph; }
    SGRenderGraphAnimator* animator() const { return m_animator; }
    const ResourceHandle& animationModel() const { return m_model; }

private:
    void dropAnimator();

    ResourceHandle m_model;
    SGRenderGraphAnimator* m_animator = nullptr; // owned through the component list
    RenderGraph* m_graph = nullptr;              // not owned
};

// The animator of a render-graph node: as a model instance's, but it accepts
// only render-graph nodes and binds attribute channels (kind 1) to the
// parameters of the graph's materials.
class SGRenderGraphAnimator : public SGAnimator {
public:
    static const TypeRecord* typeRecord();
    const TypeRecord* getType() const override { return typeRecord(); }

    SGRenderGraphAnimator() = default;
    // Only an "SGRenderGraph"; anything else leaves it unbound.
    void attach(SGNode* node) override;
    void resolveAttributeTarget(void* owner, AnimAttribute& record, const AnimAttributeChannel& channel) override;
};

} // namespace kelvo
