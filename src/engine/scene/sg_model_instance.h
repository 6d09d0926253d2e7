#pragma once
// A transform node that shows one model: the per-instance state of the
// model's skeleton (local and model-space bone matrices, bone visibility),
// per-material instances that scripts change, per-mesh deformer instances,
// the animator that plays skeletal animations on it, and the attachments:
// nodes that follow one bone through a hidden SGAttachmentProxy.
//
// Each frame the update pass recomputes the bones, their visibility and the
// local box; the render pass culls the instance and hands everything to the
// model's draw submission. Render thread only.

#include "engine/animation/skeletal/animation_set.h"
#include "engine/core/array.h"
#include "engine/core/math.h"
#include "engine/resource/resource.h"
#include "engine/scene/sg_component.h"
#include "engine/scene/sg_node.h"

namespace kelvo {

class AnimationInstance;
class Material;
class MeshDeformerInstance;
class ModelResource;
class Uri;

// A component and an animation set in one object: the animation of one
// model instance, evaluated in the component pass (before the instance's
// pose update in the update pass).
class SGAnimator : public SGComponent, public AnimationSet {
public:
    // "SGAnimator", parent "SGComponent".
    static const TypeRecord* typeRecord();
    const TypeRecord* getType() const override { return typeRecord(); }
    SGAnimator() = default;
    ~SGAnimator() override = default;

    // Evaluates the set.
    void update() override;
    // Binds a material channel (kind 0) of a clip added with a model
    // instance as owner: the render-group override of the instance's
    // material instance, or the value parameter of that name in it. Unbound
    // for an unknown material, a texture parameter, or any other kind.
    void resolveAttributeTarget(void* owner, AnimAttribute& record, const AnimAttributeChannel& channel) override;
};

class SGModelInstance : public SGTransform {
public:
    KELVO_DECLARE_TYPE();

    // Transform defaults, no model, empty arrays, bone radius 0.15.
    SGModelInstance();
    // Material and deformer instances go; the model handle is released.
    ~SGModelInstance() override;

    static SGModelInstance* cast(SGNode* node);

    // The handle becomes the resource manager's for uri (the old one is
    // released), then bind.
    bool setModel(const Uri& uri);
    // The same over a handle already made.
    bool setModelHandle(const ResourceHandle& handle);
    // Sizes everything to the model: bone arrays, material slots, a new
    // animator over the geometry source's skeleton, deformer instances.
    // False, with nothing changed, when the model or its geometry source
    // cannot be acquired.
    bool bind();

    // The instance's own copy of material index, made on first use; null for
    // an index not below the material count or a model that cannot be
    // acquired.
    Material* createMaterialInstance(u32 index);
    // The first bone of the geometry source with that name, or -1.
    i16 findBoneIndex(const char* name) const;
    // node follows bone boneName through a new proxy (appended after the
    // children). Nothing for null, an unbound instance, an unknown bone, or
    // a node that is this instance or one of its ancestors.
    void addAttachment(const char* boneName, SGNode* node);
    // Every proxy of that bone goes (its reference released); its children
    // are detached and kept alive by their own references. The last node
    // detached, or null.
    SGNode* removeAttachment(const char* boneName);
    // The clip's vertex tracks bound to this instance's meshes by name.
    bool bindVertexAnimation(AnimationInstance* instance);

    void addPriorityLight(u32 id) { priorityLights.pushBack(id); }
    void removePriorityLight(u32 id);

    // The pose update, then the children.
    void updateNode(u32 flags) override;
    void renderNode(RenderView* view, u32 flags) override;
    // The transform record, then the model handle; binds a model read.
    bool read(Stream& stream) override;
    bool write(Stream& stream) const override;

    // The model through its handle (any type hash in a record is refused).
    ModelResource* model() const;
    const ResourceHandle& modelHandle() const { return m_model; }
    SGAnimator* animator() const { return m_animator; }

    Array<Matrix4> boneLocal;
    Array<Matrix4> boneModel;
    Array<u8> boneLocalVisible;
    Array<u8> boneVisible;
    Array<Material*> materialInstances; // owned
    Array<MeshDeformerInstance*> deformers; // owned
    Array<u32> priorityLights;
    f32 boneRadius = 0.15f;

private:
    void poseUpdate();
    void destroyMaterialInstances();
    void destroyDeformers();

    ResourceHandle m_model;
    SGAnimator* m_animator = nullptr; // owned through the component list
};

// The hidden transform between a model instance and a node attached to one
// of its bones: each update it takes the bone's model-space transform.
class SGAttachmentProxy : public SGTransform {
public:
    KELVO_DECLARE_TYPE();

    SGAttachmentProxy() = default;
    explicit SGAttachmentProxy(u16 bone) : boneIndex(bone) {}

    static SGAttachmentProxy* cast(SGNode* node);

    // The parent's bone, when the parent is a model instance that has it;
    // otherwise the last local transform stays. Then the children.
    void updateNode(u32 flags) override;
    // The transform record, then the u16 bone index.
    bool read(Stream& stream) override;
    bool write(Stream& stream) const override;

    u16 boneIndex = 0;
};

} // namespace kelvo
