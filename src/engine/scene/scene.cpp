/*
 * Drives a scene's node tree through update, render, picking and teardown, and keeps the list of
 * live scenes. During the update pass nodes enter themselves in two lists, one for late update and
 * one for removal; Scene::update works these off after the tree walk, late updates first, so
 * queued nodes stay alive until the end. Attaching a node adds a reference and each removal entry
 * releases one. The culling switch is shared by all scenes and holds the value taken by the latest
 * render.
 */
#include "engine/scene/scene.h"

#include "engine/render/render_manager.h"

#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/render/camera.h"
#include "engine/resource/model_render_limit.h"
#include "engine/scene/enable_manager.h"
#include "engine/scene/sg_node.h"

namespace kelvo {

KELVO_DEFINE_TYPE(SceneManager, "SceneManager", IService::typeRecord())

namespace {

// Candidates at this squared distance or more (1000 units) are not taken.
constexpr f32 kPickMaxDistanceSquared = 1000000.0f;

bool s_renderCulling = true;

// Walks from the node's own type up through its parents, so types derived from the model instance
// count too. The name's hash is computed once, on the first call.
bool isModelInstance(const SGNode* node) {
    static const u32 s_hash = fnv1aHash("SGModelInstance");
    for (const TypeRecord* type = node->getType(); type != nullptr; type = type->parent()) {
        if (type->hash() == s_hash) {
            return true;
        }
    }
    return false;
}

// Returns null for a node that is no visible transform or whose box the ray misses, else the best
// model instance below it, else the node itself. The caller drops a returned child that is no
// model instance, so only the outermost call can hand back a plain group.
SGNode* pickStep(SGNode* node, const Ray& ray, Vector3* hit) {
    SGTransform* transform = SGTransform::cast(node);
    if (transform == nullptr || transform->visible() == 0) {
        return nullptr;
    }
    // A miss skips the whole subtree, so a child reaching outside its parent's world bounds cannot
    // be picked there.
    if (!Box::intersectsRay(transform->worldBounds(), ray, hit)) {
        return nullptr;
    }
    f32 best = kPickMaxDistanceSquared;
    SGNode* candidate = nullptr;
    for (u32 i = 0; i < transform->childCount(); ++i) {
        Vector3 childHit;
        SGNode* found = pickStep(transform->child(i), ray, &childHit);
        if (found == nullptr || !isModelInstance(found)) {
            continue;
        }
        const f32 d = vec3LengthSquared(vec3Sub(ray.origin, childHit));
        // Hits at 10 and 5 units compare as 100 and 25, so the second wins. On a tie the earlier
        // child stays, and a hit exactly at the ray's origin is passed over.
        if (d != 0.0f && d < best) {
            best = d;
            candidate = found;
        }
    }
    return candidate != nullptr ? candidate : node;
}

} // namespace

// ---------------------------------------------------------------------------
// Scene

Scene::Scene() {
    m_root = new SGTransform();
    m_root->setName("root");
    // Takes the reference that the destructor releases at its end.
    attachNode(m_root, false);
}

Scene::~Scene() {
    // Nodes queued since the last update go as that update would take them.
    for (u32 i = 0; i < m_destroyList.count(); ++i) {
        SGNode* node = m_destroyList[i];
        // The flag and the parent link are dealt with before release, which may free the node.
        node->setRemovalListed(false);
        if (SGGroup* parent = node->parent()) {
            parent->removeChild(node);
        }
        node->release();
    }
    m_destroyList.resize(0);
    // find, never get: a scene going away must not create the service.
    if (RenderManager* manager = findRenderManager()) {
        manager->forgetScene(this);
    }
    // m_root is cleared first, so code that runs during the release finds no root through getRoot.
    SGTransform* root = m_root;
    m_root = nullptr;
    if (root != nullptr) {
        root->release();
    }
}

// A count, not a flag, so locks nest: true, true, false leaves it at 1. Each true needs its own
// false.
void Scene::setLocked(bool locked) { m_lockCount += locked ? 1 : -1; }

// Every call adds a reference, even for a node that already belongs to this scene, so each one
// needs a matching release.
void Scene::attachNode(SGNode* node, bool recursive) {
    if (node == nullptr) {
        return;
    }
    node->setScene(this);
    node->addRef();
    if (!recursive) {
        return;
    }
    if (SGGroup* group = SGGroup::cast(node)) {
        for (u32 i = 0; i < group->childCount(); ++i) {
            attachNode(group->child(i), true);
        }
    }
}

void Scene::update(u32 flags) {
    if (m_root != nullptr) {
        m_root->componentUpdate(flags);
        ++m_lockCount;
        m_root->update(flags);
        --m_lockCount;
    }
    // The count is read again on each turn, so a node registered during this loop still gets its
    // late update in the same frame.
    for (u32 i = 0; i < m_lateUpdate.count(); ++i) {
        SGNode* node = m_lateUpdate[i];
        if (!node->isDestroyPending() && SGTransform::cast(node) != nullptr) {
            node->lateUpdateComponents();
        }
    }
    // Emptied before the removals below, so the list holds no pointer to a node they free.
    m_lateUpdate.resize(0);
    for (u32 i = 0; i < m_destroyList.count(); ++i) {
        SGNode* node = m_destroyList[i];
        // Cleared so that a node kept alive by another reference can be queued again later.
        node->setRemovalListed(false);
        if (SGGroup* parent = node->parent()) {
            parent->removeChild(node);
        }
        node->release();
    }
    m_destroyList.resize(0);
}

void Scene::render(RenderView* view, u32 flags) {
    g_numRenderedModels = 0;
    EnableManager* switches = getEnableManager();
    // Without an enable manager culling stays on.
    s_renderCulling = switches == nullptr || switches->isEnabled(EnableManager::kCulling);
    if (m_root != nullptr) {
        m_root->render(view, flags);
    }
}

bool Scene::renderCulling() { return s_renderCulling; }

SGNode* Scene::pick(const Camera& camera, const RenderRect& viewport, const Vector2& screen) {
    if (m_root == nullptr) {
        return nullptr;
    }
    const Ray ray = cameraUnproject(camera, viewport, screen);
    Vector3 hit;
    return pickStep(m_root, ray, &hit);
}

// The list adds no reference of its own; the one released later must already exist, normally from
// attachNode.
void Scene::queueForRemoval(SGNode* node) {
    if (node->isRemovalListed()) {
        return;
    }
    node->setRemovalListed(true);
    m_destroyList.pushBack(node);
}

void Scene::leaveLateUpdate(SGNode* node) {
    for (u32 i = 0; i < m_lateUpdate.count(); ++i) {
        if (m_lateUpdate[i] == node) {
            m_lateUpdate.removeSwap(i);
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// SceneManager

SceneManager::~SceneManager() {
    destroyAllScenes();
    if (g_sceneManager == this) {
        g_sceneManager = nullptr;
    }
}

bool SceneManager::stop() {
    destroyAllScenes();
    return true;
}

// Each scene leaves the list before it is deleted, so scenes() never shows one that is being
// destroyed. A second call finds the list empty, which lets the destructor follow stop.
void SceneManager::destroyAllScenes() {
    while (!m_scenes.isEmpty()) {
        const u32 last = m_scenes.count() - 1;
        Scene* scene = m_scenes[last];
        m_scenes.removeAt(last);
        delete scene;
    }
    m_scenes.release();
}

Scene* SceneManager::createScene() {
    Scene* scene = new Scene();
    m_scenes.pushBack(scene);
    return scene;
}

// Since a scene outside the list is deleted as well, the pointer must be to a live scene; passing
// one already destroyed would delete it twice.
void SceneManager::destroyScene(Scene* scene) {
    if (scene == nullptr) {
        return;
    }
    for (u32 i = 0; i < m_scenes.count(); ++i) {
        if (m_scenes[i] == scene) {
            m_scenes.removeAt(i);
            break;
        }
    }
    delete scene;
}

SceneManager* getSceneManager() { return ServiceRegistry::get<SceneManager>(); }

} // namespace kelvo
