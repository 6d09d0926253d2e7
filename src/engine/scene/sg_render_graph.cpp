/*
 * Connects animation channels to the material parameters of a render graph. setRenderGraph
 * registers the node with the graph, takes the skeleton and rest transforms from a model, and adds
 * an animator built from them. The animator then resolves each attribute channel by searching the
 * graph's image nodes for a value parameter with the channel's hash. The resolved targets are raw
 * pointers into the graph's materials, so the animator has to be gone before the graph is.
 */
#include "engine/scene/sg_render_graph.h"

#include "engine/core/log.h"
#include "engine/filesystem/uri.h"
#include "engine/render/material.h"
#include "engine/render/material_parameter.h"
#include "engine/render/render_graph.h"
#include "engine/resource/model_resource.h"
#include "engine/resource/resource_manager.h"

namespace kelvo {

KELVO_DEFINE_TYPE(SGRenderGraph, "SGRenderGraph", SGTransform::typeRecord())
KELVO_DEFINE_TYPE(SGRenderGraphAnimator, "SGRenderGraphAnimator", SGAnimator::typeRecord())

SGRenderGraph* SGRenderGraph::cast(SGNode* node) {
    return node != nullptr && node->isA(typeRecord()) ? static_cast<SGRenderGraph*>(node) : nullptr;
}

void SGRenderGraph::dropAnimator() {
    if (m_animator != nullptr) {
        // Taken out of the component list before the delete, which would otherwise leave a
        // dangling entry there.
        removeComponent(m_animator);
        delete m_animator;
        m_animator = nullptr;
    }
}

SGRenderGraph::~SGRenderGraph() {
    // After forgetRenderGraph the pointer is null, so a graph that has already gone is not called.
    if (m_graph != nullptr) {
        m_graph->unbindSceneNode(this);
        m_graph = nullptr;
    }
}

void SGRenderGraph::forgetRenderGraph() {
    dropAnimator();
    m_graph = nullptr;
}

void SGRenderGraph::setRenderGraph(RenderGraph* graph, const char* modelUri) {
    // Binding happens only on a change, so setting the same graph again does not register the node
    // twice.
    if (m_graph != graph) {
        if (m_graph != nullptr) {
            m_graph->unbindSceneNode(this);
        }
        if (graph != nullptr) {
            graph->bindSceneNode(this);
        }
    }
    m_graph = graph;
    // The old animator goes before m_model is replaced, because its skeleton came from the old
    // model.
    dropAnimator();
    ResourceManager* manager = getResourceManager();
    m_model = manager != nullptr ? manager->getResource(Uri(modelUri), ModelResource::typeRecord()->hash())
                                 : ResourceHandle();
    ModelResource* model = ModelResource::fromHandle(m_model, false);
    ModelResource* source = model != nullptr ? model->getGeometrySource() : nullptr;
    // Reached also when the model is not loaded yet, as it is looked up without forcing a load;
    // the caller has to call again later to get an animator.
    if (source == nullptr || source->skeleton == nullptr) {
        logWarning("SGRenderGraph: \"%s\" gives no skeleton; the graph is not animated\n",
                   modelUri != nullptr ? modelUri : "");
        return;
    }
    m_animator = new SGRenderGraphAnimator();
    m_animator->setSkeleton(source->skeleton);
    m_animator->createPose(source->restTransforms.data());
    // Added last, once the skeleton and the pose are in place.
    addComponent(m_animator);
}

void SGRenderGraphAnimator::attach(SGNode* node) {
    m_node = SGRenderGraph::cast(node);
}

void SGRenderGraphAnimator::resolveAttributeTarget(void* owner, AnimAttribute& record,
                                                   const AnimAttributeChannel& channel) {
    // The owner a clip is added with is the animated node; only this
    // animator's own render-graph node is trusted as one.
    SGRenderGraph* node = SGRenderGraph::cast(m_node);
    // The null test on owner matters: an unbound animator has a null node, and two nulls would
    // compare equal. On this and the other early returns record.target stays as it was.
    if (owner == nullptr || owner != static_cast<void*>(node) || channel.kind != 1 || channel.ids.count() < 1) {
        return;
    }
    RenderGraph* graph = node->renderGraph();
    if (graph == nullptr) {
        return;
    }
    // Only the first id of the channel is used.
    const u32 parameterHash = channel.ids[0];
    for (u32 i = 0; i < graph->getNodeCount(); ++i) {
        RGNode* graphNode = graph->getNode(static_cast<i32>(i));
        // The kind is checked before the static_cast below, which is valid only for image nodes.
        if (graphNode == nullptr || graphNode->kind() != RGK_IMAGE) {
            continue;
        }
        Material* material = static_cast<RGImageNode*>(graphNode)->material();
        if (material == nullptr) {
            continue;
        }
        // The first pass that has it; the last image node that has it wins.
        // Animation writes values: a texture parameter is never a target.
        for (u32 p = 0; p < material->passCount(); ++p) {
            MaterialParameter* parameter = material->getPass(p)->findParameterByHash(parameterHash);
            // A texture parameter with the same hash does not end the search: a texture in pass 0
            // and a value in pass 1 bind the one in pass 1.
            if (parameter != nullptr && parameter->type == MaterialParameter::typeValue) {
                record.target = static_cast<MaterialValueParameter*>(parameter);
                break;
            }
        }
    }
}

} // namespace kelvo
