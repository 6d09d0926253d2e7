/*
 * Poses, updates and draws one model in the scene, and lets other nodes follow its bones. Binding
 * sizes the bone arrays, material slots and deformers to the model and installs a fresh animator;
 * the other methods work on that state. In the update walk poseUpdate turns local bone matrices
 * into model-space ones and rebuilds the local box, and only then do the attachment proxies below
 * copy their bone. Rendering reads those results and leaves the pose alone. Materials are taken
 * from the model itself, while bones and meshes are taken from its geometry source.
 */
#include "engine/scene/sg_model_instance.h"

#include "engine/animation/skeletal/vertex_animation.h"
#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/core/stats.h"
#include "engine/filesystem/stream.h"
#include "engine/filesystem/uri.h"
#include "engine/lua/lua_class.h"
#include "engine/animation/animtypes.h"
#include "engine/render/material.h"
#include "engine/render/material_parameter.h"
#include "engine/render/mesh_deformer.h"
#include "engine/render/render_view.h"
#include "engine/resource/model_resource.h"
#include "engine/resource/resource_manager.h"
#include "engine/scene/enable_manager.h"
#include "engine/scene/scene.h"

#include <cstring>

namespace kelvo {

KELVO_DEFINE_TYPE(SGModelInstance, "SGModelInstance", SGTransform::typeRecord())
KELVO_DEFINE_TYPE(SGAttachmentProxy, "SGAttachmentProxy", SGTransform::typeRecord())
KELVO_DEFINE_TYPE(SGAnimator, "SGAnimator", SGComponent::typeRecord())

namespace {

Stat s_numModelsRendered("scene::numModelsRendered", Variant(0), true, "Number of Models Rendered");
Stat s_numModelTransformUpdates("scene::numModelTransformUpdates", Variant(0), true,
                                "Number of Model Transform Updates");

// Without an enable manager culling counts as on, so bone visibility is still honoured then.
bool cullingOn() {
    EnableManager* enable = getEnableManager();
    return enable == nullptr || enable->isEnabled(EnableManager::kCulling);
}

// The translation sits in the fourth element of each of the first three rows of four, hence 3, 7
// and 11.
Vector3 translationOf(const Matrix4& m) { return Vector3{m.m[3], m.m[7], m.m[11]}; }

} // namespace

void SGAnimator::update() { evaluate(); }

// ids[0] picks the material and ids[1] the parameter inside it. The lookups run on the shared
// material first, and the instance gets its own copy only once the channel is known to bind, so a
// channel that cannot bind costs no copy. On each early return record.target is left as it was.
void SGAnimator::resolveAttributeTarget(void* owner, AnimAttribute& record, const AnimAttributeChannel& channel) {
    // Kind-1 channels are read by the custom animators of attached nodes.
    if (owner == nullptr || channel.kind != 0 || channel.ids.count() < 2) {
        return;
    }
    SGModelInstance* instance = static_cast<SGModelInstance*>(owner);
    ModelResource* model = instance->model();
    // A missing model and an unknown material both end up as a negative index, so one test covers
    // them.
    const i32 index = model != nullptr ? model->findMaterial(channel.ids[0]) : -1;
    if (index < 0) {
        return;
    }
    const u32 parameterHash = channel.ids[1];
    // The override is asked for by this reserved hash and not looked up among the pass parameters,
    // so it must be handled before that search.
    if (parameterHash == fnv1aHash("RenderGroupOverride")) {
        Material* material = instance->createMaterialInstance(static_cast<u32>(index));
        if (material != nullptr) {
            // One override per material instance, however many channels aim at it.
            record.target = material->createRenderGroupOverride(parameterHash);
        }
        return;
    }
    // The first pass that knows the hash decides: the search stops there, and if its parameter is
    // not a value parameter the channel stays unbound.
    const Material* source = model->materials[static_cast<u32>(index)];
    const MaterialParameter* found = nullptr;
    for (u32 p = 0; p < source->passCount() && found == nullptr; ++p) {
        found = source->getPass(p)->findParameterByHash(parameterHash);
    }
    if (found == nullptr || found->type != MaterialParameter::typeValue) {
        return;
    }
    Material* material = instance->createMaterialInstance(static_cast<u32>(index));
    if (material == nullptr) {
        return;
    }
    // The pointer must come from the instance's own passes; one into the shared material would
    // animate it for other users of the model. Only the first matching pass is bound.
    for (u32 p = 0; p < material->passCount(); ++p) {
        MaterialParameter* own = material->getPass(p)->findParameterByHash(parameterHash);
        if (own != nullptr && own->type == MaterialParameter::typeValue) {
            record.target = static_cast<MaterialValueParameter*>(own);
            return;
        }
    }
}

SGModelInstance::SGModelInstance() = default;

// The shared materials are reached through the model handle, so their flipbook call, the
// counterpart of the one at the end of bind, must come before the handle is released. The animator
// is not deleted here, because detachComponents deletes it with the other components.
SGModelInstance::~SGModelInstance() {
    if (ModelResource* model = this->model()) {
        for (Material* material : model->materials) {
            material->attachFlipbooks(true);
        }
    }
    destroyMaterialInstances();
    destroyDeformers();
    m_model.release();
}

SGModelInstance* SGModelInstance::cast(SGNode* node) {
    return node != nullptr && node->isA(typeRecord()) ? static_cast<SGModelInstance*>(node) : nullptr;
}

SGAttachmentProxy* SGAttachmentProxy::cast(SGNode* node) {
    return node != nullptr && node->isA(typeRecord()) ? static_cast<SGAttachmentProxy*>(node) : nullptr;
}

ModelResource* SGModelInstance::model() const { return ModelResource::fromHandle(m_model, false); }

bool SGModelInstance::setModel(const Uri& uri) {
    ResourceManager* manager = getResourceManager();
    if (manager == nullptr) {
        return false;
    }
    return setModelHandle(manager->getResource(uri, ModelResource::typeRecord()->hash()));
}

// The handle is replaced even when bind then fails. The bone arrays keep their old sizes in that
// case, which is why poseUpdate compares the counts before it touches them.
bool SGModelInstance::setModelHandle(const ResourceHandle& handle) {
    m_model = handle;
    return bind();
}

void SGModelInstance::destroyMaterialInstances() {
    for (Material*& material : materialInstances) {
        if (material != nullptr) {
            material->attachFlipbooks(true);
            // A later object at this address must not answer the script's handle.
            releaseObjectHandle(material);
            delete material;
            material = nullptr;
        }
    }
    materialInstances.resize(0);
}

void SGModelInstance::destroyDeformers() {
    for (MeshDeformerInstance*& instance : deformers) {
        MeshDeformerInstance::destroy(instance);
        instance = nullptr;
    }
    deformers.resize(0);
}

// Everything that can fail is tested before the first change. After that the order matters: the
// old animator goes before the instances its pose refers to, and the new one is made once the
// arrays have their new size.
bool SGModelInstance::bind() {
    ModelResource* model = this->model();
    ModelResource* source = model != nullptr ? model->getGeometrySource() : nullptr;
    if (source == nullptr) {
        return false;
    }
    const u32 t = source->transformCount();
    boneLocal.resize(t);
    boneModel.resize(t);
    boneLocalVisible.resize(t);
    boneVisible.resize(t);
    for (u32 b = 0; b < t; ++b) {
        boneLocal[b] = source->restTransforms[b];
        // Model-space matrices are only placeholders until the first poseUpdate fills them from
        // the local ones.
        boneModel[b] = mat4Identity();
        boneLocalVisible[b] = 1;
        boneVisible[b] = 1;
    }
    // removeComponent only unlinks the animator and does not delete it, so the delete belongs
    // here.
    if (m_animator != nullptr) {
        removeComponent(m_animator);
        delete m_animator;
        m_animator = nullptr;
    }
    // The old animator's pose pointed into these; now they can go.
    destroyMaterialInstances();
    destroyDeformers();
    // One slot per material of the model, not of the geometry source. A slot stays null until
    // createMaterialInstance fills it.
    materialInstances.resize(model->materials.count());
    for (Material*& material : materialInstances) {
        material = nullptr;
    }
    m_animator = new SGAnimator();
    m_animator->setSkeleton(source->skeleton);
    m_animator->createPose(source->restTransforms.data());
    addComponent(m_animator);
    bool anyDeformer = false;
    for (const ModelMesh* mesh : source->meshes) {
        anyDeformer = anyDeformer || mesh->deformer != nullptr;
    }
    if (anyDeformer) {
        // A full set of instances already held by the resource is taken over, and its array is
        // released there so that two owners never delete the same pointers. Later instances of the
        // model then build their own set.
        if (source->deformerInstances.count() == source->meshes.count()) {
            deformers = source->deformerInstances;
            source->deformerInstances.release();
        } else {
            // The slots run parallel to the mesh list. Without a render device a mesh that has a
            // deformer gets a CPU-only instance, and one that has none gets null.
            deformers.resize(source->meshes.count());
            for (u32 i = 0; i < source->meshes.count(); ++i) {
                MeshDeformer* deformer = source->meshes[i]->deformer;
                deformers[i] = g_renderDevice != nullptr ? MeshDeformer::createInstance(deformer, g_renderDevice)
                               : deformer != nullptr     ? MeshDeformerInstance::createCpuOnly(deformer)
                                                         : nullptr;
            }
        }
    }
    for (Material* material : model->materials) {
        material->attachFlipbooks(false);
    }
    return true;
}

// The index is checked against the slots as well as the model, since the two counts can differ
// after a handle was replaced and bind failed. The result belongs to this object and is gone after
// the next successful bind.
Material* SGModelInstance::createMaterialInstance(u32 index) {
    ModelResource* model = this->model();
    if (model == nullptr || index >= model->materials.count() || index >= materialInstances.count()) {
        return nullptr;
    }
    if (materialInstances[index] == nullptr) {
        Material* material = new Material();
        material->initInstance(model->materials[index]);
        materialInstances[index] = material;
    }
    return materialInstances[index];
}

i16 SGModelInstance::findBoneIndex(const char* name) const {
    ModelResource* model = this->model();
    ModelResource* source = model != nullptr ? model->getGeometrySource() : nullptr;
    if (source == nullptr || name == nullptr) {
        return -1;
    }
    // The limit keeps the index within i16: the highest one returned is 0x7FFE, and -1 stays free
    // for not found.
    for (u32 b = 0; b < source->transformNames.count() && b < 0x7FFF; ++b) {
        if (std::strcmp(source->transformNames[b].text(), name) == 0) {
            return static_cast<i16>(b);
        }
    }
    return -1;
}

void SGModelInstance::addAttachment(const char* boneName, SGNode* node) {
    if (node == nullptr || model() == nullptr) {
        return;
    }
    const i16 bone = findBoneIndex(boneName);
    if (bone < 0) {
        return;
    }
    // The check has to be made here, because the new proxy has no parent yet when node is added to
    // it, so the cycle test in addChild could not see this instance.
    if (wouldCycle(node)) {
        logError("SGModelInstance::addAttachment: \"%s\" is this instance or one of its ancestors\n",
                 node->getName());
        return;
    }
    // Neither removeChild nor addChild changes the reference count, so the reference the old
    // parent held passes to the proxy. For a node without a parent it is the caller's reference
    // that passes.
    if (SGGroup* parent = node->parent()) {
        parent->removeChild(node);
    }
    SGAttachmentProxy* proxy = new SGAttachmentProxy(static_cast<u16>(bone));
    if (Scene* scene = this->scene()) {
        scene->attachNode(proxy, false);
    } else {
        // Outside a scene the proxy takes its reference here; removeAttachment or releaseChildren
        // drops it later.
        proxy->addRef();
    }
    proxy->addChild(node);
    addChild(proxy);
}

SGNode* SGModelInstance::removeAttachment(const char* boneName) {
    if (model() == nullptr) {
        return nullptr;
    }
    const i16 bone = findBoneIndex(boneName);
    if (bone < 0) {
        return nullptr;
    }
    SGNode* last = nullptr;
    // The index moves on only past children that stay, since a removal shifts the next child into
    // the same slot.
    for (u32 i = 0; i < m_children.count();) {
        SGAttachmentProxy* proxy = SGAttachmentProxy::cast(m_children[i]);
        if (proxy == nullptr || proxy->boneIndex != static_cast<u16>(bone)) {
            ++i;
            continue;
        }
        // Children leave from the back, so with children A and B the proxy loses B, then A, and A
        // is returned. Their references are not released, which leaves them to the caller.
        while (proxy->childCount() > 0) {
            last = proxy->child(proxy->childCount() - 1);
            proxy->removeChild(last);
        }
        removeChild(proxy);
        proxy->release();
    }
    return last;
}

bool SGModelInstance::bindVertexAnimation(AnimationInstance* instance) {
    ModelResource* model = this->model();
    if (model == nullptr) {
        return false;
    }
    return bindVertexTracks(instance, *model, deformers.isEmpty() ? nullptr : deformers.data(), deformers.count());
}

// Removes one entry per call. addPriorityLight does not look for duplicates, so an id added twice
// needs two removals.
void SGModelInstance::removePriorityLight(u32 id) {
    for (u32 i = 0; i < priorityLights.count(); ++i) {
        if (priorityLights[i] == id) {
            priorityLights.removeAt(i);
            return;
        }
    }
}

void SGModelInstance::poseUpdate() {
    ModelResource* model = this->model();
    ModelResource* source = model != nullptr ? model->getGeometrySource() : nullptr;
    if (source == nullptr) {
        return;
    }
    const u32 t = source->transformCount();
    if (boneLocal.count() != t || boneModel.count() != t || boneVisible.count() != t ||
        boneLocalVisible.count() != t) {
        // Bound to another geometry than the model now has: nothing to pose.
        return;
    }
    m_localBounds.setEmpty();
    markBoundsDirty();
    Pose* pose = m_animator != nullptr ? m_animator->getPose() : nullptr;
    // While nothing plays, boneLocal keeps its last contents, so matrices written there from
    // outside hold; a playing animation overwrites them all.
    if (m_animator != nullptr && m_animator->anyPlaying() && pose != nullptr && pose->bones.count() == t) {
        pose->toMatrices(&boneLocal);
    }
    const bool culling = cullingOn();
    const bool poseVisibility = pose != nullptr && pose->visible.count() == t;
    for (u32 b = 0; b < t; ++b) {
        // A parent must come before its children in the bone order, because its model matrix and
        // visibility from this same pass are read here. With parents -1, 0, 1, bone 2 uses
        // boneModel[1], which already contains bone 0.
        const i16 p = source->parents[b];
        if (p < 0) {
            boneModel[b] = boneLocal[b];
            boneVisible[b] = boneLocalVisible[b];
        } else {
            mat4Multiply(&boneModel[b], boneLocal[b], boneModel[static_cast<u32>(p)]);
            boneVisible[b] = (boneLocalVisible[b] != 0 && boneVisible[static_cast<u32>(p)] != 0) ? 1 : 0;
        }
        // The pose mask is applied before the next bone is reached, so a bone hidden by the pose
        // also hides the bones below it. With culling off the result is forced to 1, even for
        // bones hidden locally.
        if (poseVisibility) {
            boneVisible[b] = culling ? ((boneVisible[b] != 0 && pose->visible[b] != 0) ? 1 : 0) : 1;
        }
        // Bones marked as used add a sphere around their origin, which gives the box some size
        // even where no mesh box follows.
        if (b < source->usedTransforms.count() && source->usedTransforms[b] != 0) {
            m_localBounds.expandBySphere(translationOf(boneModel[b]), boneRadius);
        }
        s_numModelTransformUpdates.value().increment();
    }
    Box animated;
    // Bounds supplied by the animator replace the bone spheres entirely; otherwise the mesh boxes
    // are merged with them.
    if (t > 0 && m_animator != nullptr && m_animator->getBounds(&animated)) {
        m_localBounds = animated;
    } else {
        for (const ModelMesh* mesh : source->meshes) {
            if (mesh->bounds.isEmpty()) {
                continue;
            }
            if (mesh->isSkinned()) {
                // A vertex may follow any bone in the list, so the whole mesh box is carried by
                // each of them in turn. The union is larger than the real shape, but cheap to get.
                for (u16 bone : source->boneLists[static_cast<u32>(mesh->boneList)]) {
                    m_localBounds = Box::merged(m_localBounds, Box::transformed(mesh->bounds, boneModel[bone]));
                }
            } else {
                // Rigid meshes count too, or a model of them keeps an empty box.
                for (i16 x : mesh->transforms) {
                    // A negative entry stands for no bone: the mesh stays in model space. The
                    // const reference keeps the temporary alive for the loop body.
                    const Matrix4& m = x >= 0 ? boneModel[static_cast<u32>(x)] : mat4Identity();
                    m_localBounds = Box::merged(m_localBounds, Box::transformed(mesh->bounds, m));
                }
            }
        }
    }
    markBoundsDirty();
}

// Bit 4 in flags skips the pose but not the children. The pose must come first, as the proxies
// among the children read boneModel from this frame.
void SGModelInstance::updateNode(u32 flags) {
    if ((flags & 4u) == 0 && m_model.isValid()) {
        poseUpdate();
    }
    SGGroup::updateNode(flags);
}

void SGModelInstance::renderNode(RenderView* view, u32 flags) {
    ModelResource* model = this->model();
    if (model == nullptr || model->getGeometrySource() == nullptr) {
        return;
    }
    // The world box includes the boxes of child transforms, so an attachment that reaches into
    // view keeps the instance from being culled here.
    if (Scene::renderCulling()) {
        updateWorldBounds();
        if (!passesFrustumTest(view)) {
            return;
        }
    }
    Material* const* materials = nullptr;
    i32 overrideCount = 0;
    // Overrides from the view win over this instance's own materials, and only they are passed
    // with a count; for the instance's slots it stays 0.
    if (view != nullptr && view->getMaterialOverrides() != nullptr) {
        materials = view->getMaterialOverrides();
        overrideCount = static_cast<i32>(view->getMaterialOverrideCount());
    } else if (!materialInstances.isEmpty()) {
        materials = materialInstances.data();
    }
    updateWorldTransform();
    const Matrix4 world = worldMatrix();
    model->submitDraws(view, world, m_localBounds, boneModel.isEmpty() ? nullptr : boneModel.data(),
                       boneVisible.isEmpty() ? nullptr : boneVisible.data(), materials,
                       deformers.isEmpty() ? nullptr : deformers.data(), priorityLights, 0, 0, overrideCount);
    s_numModelsRendered.value().increment();
    SGTransform::renderNode(view, flags);
}

// The result of bind is not passed on: the record has been read completely even if its model
// cannot be acquired, and the stream stands at the next record.
bool SGModelInstance::read(Stream& stream) {
    if (!SGTransform::read(stream) || !m_model.read(stream)) {
        return false;
    }
    bind();
    return true;
}

// The model handle's write reports nothing here, so its errors are picked up from the stream
// state.
bool SGModelInstance::write(Stream& stream) const {
    const bool ok = SGTransform::write(stream);
    m_model.write(stream);
    return ok && !stream.hasError();
}

// Relies on the parent having posed its bones earlier in the same walk, which
// SGModelInstance::updateNode does before it reaches its children.
void SGAttachmentProxy::updateNode(u32 flags) {
    SGModelInstance* owner = SGModelInstance::cast(parent());
    if (owner != nullptr && boneIndex < owner->boneModel.count()) {
        setLocalSrt(srtFromMatrix4(owner->boneModel[boneIndex]));
    }
    SGGroup::updateNode(flags);
}

bool SGAttachmentProxy::read(Stream& stream) {
    if (!SGTransform::read(stream)) {
        return false;
    }
    const u32 n = stream.read(&boneIndex, sizeof(boneIndex), 1);
    if (n != 1) {
        stream.onReadError(streamReport(1, n));
        return false;
    }
    return true;
}

bool SGAttachmentProxy::write(Stream& stream) const {
    bool ok = SGTransform::write(stream);
    if (stream.write(&boneIndex, sizeof(boneIndex), 1) != 1) {
        stream.onWriteError(streamReport(1, 0));
        ok = false;
    }
    return ok;
}

} // namespace kelvo
