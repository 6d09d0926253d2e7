#include "engine/scene/sg_render_graph.h"

#include "engine/core/log.h"
#include "engine/filesystem/uri.h"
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
        removeComponent(m_animator);
        delete m_animator;
        m_animator = nullptr;
    }
}

void SGRenderGraph::setRenderGraph(RenderGraph* graph, const char* modelUri) {
    m_graph = graph;
    dropAnimator();
    ResourceManager* manager = getResourceManager();
    m_model = manager != nullptr ? manager->getResource(Uri(modelUri), ModelResource::typeRecord()->hash())
                                 : ResourceHandle();
    ModelResource* model = ModelResource::fromHandle(m_model, false);
    ModelResource* source = model != nullptr ? model->getGeometrySource() : nullptr;
    if (source == nullptr || source->skeleton == nullptr) {
        logWarning("SGRenderGraph: \"%s\" gives no skeleton; the graph is not animated\n",
                   modelUri != nullptr ? modelUri : "");
        return;
    }
    m_animator = new SGRenderGraphAnimator();
    m_animator->setSkeleton(source->skeleton);
    m_animator->createPose(source->restTransforms.data());
    addComponent(m_animator);
}

void SGRenderGraphAnimator::attach(SGNode* node) {
    m_node = SGRenderGraph::cast(node);
}

void SGRenderGraphAnimator::resolveAttributeTarget(void* owner, AnimAttribute& record,
                                                   const AnimAttributeChannel& channel) {
    (void)owner;
    (void)record;
    (void)channel;
}

} // namespace kelvo
