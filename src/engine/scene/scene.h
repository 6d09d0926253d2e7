#pragma once
// A scene owns one tree of nodes and runs its frame: the component pass, the
// update pass, the late-update pass and the deferred removal of nodes; on
// request the render pass into a view and picking by a screen ray. The
// SceneManager service keeps the scenes and destroys what is left of them
// when the services stop. Render thread only.

#include "engine/core/array.h"
#include "engine/core/service.h"
#include "engine/core/types.h"

namespace kelvo {

class Camera;
class RenderView;
class SGNode;
class SGTransform;
struct RenderRect;
struct Vector2;

class Scene {
public:
    // The root: a new transform named "root" holding the scene's one
    // reference.
    Scene();
    // Releases the nodes queued for removal, then the root (the tree goes
    // with it unless held elsewhere).
    ~Scene();

    SGTransform* getRoot() const { return m_root; }
    // Lock count + 1 for true, - 1 for false.
    void setLocked(bool locked);
    i32 lockCount() const { return m_lockCount; }

    // Makes this the node's scene and adds one reference; with recursive, the
    // same for every descendant, depth first. Creators call it (not
    // recursive) before addChild.
    void attachNode(SGNode* node, bool recursive);

    // The frame: component pass; update pass (lock count raised meanwhile);
    // late update of the transforms registered in this frame and not pending
    // removal; removal of the nodes queued by the update pass.
    void update(u32 flags);
    // Resets the per-render model count, takes the culling switch once, then
    // the root's render pass.
    void render(RenderView* view, u32 flags);
    // The nearest model instance that the ray from the camera through the
    // screen point meets (measured at the box of the top node it was found
    // through); the root when only its box is met; null when the root is
    // invisible or missed.
    SGNode* pick(const Camera& camera, const RenderRect& viewport, const Vector2& screen);

    // Used by the node passes.
    void registerLateUpdate(SGNode* node) { m_lateUpdate.pushBack(node); }
    // A node already listed is not listed again: each entry releases one
    // reference.
    void queueForRemoval(SGNode* node);
    // Removes the first occurrence (the last entry moves into its place).
    void leaveLateUpdate(SGNode* node);
    const Array<SGNode*>& lateUpdateList() const { return m_lateUpdate; }
    const Array<SGNode*>& destroyList() const { return m_destroyList; }

    // The culling switch as the current (or last) render pass took it; on
    // outside a render.
    static bool renderCulling();

    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

private:
    SGTransform* m_root = nullptr;
    Array<SGNode*> m_lateUpdate;
    Array<SGNode*> m_destroyList;
    i32 m_lockCount = 0;
};

class SceneManager : public IService {
public:
    KELVO_DECLARE_TYPE();

    SceneManager() = default;
    // Destroys the scenes a stop did not (so none is lost); clears
    // g_sceneManager when it points here.
    ~SceneManager() override;

    // Every scene, last created first; true.
    bool stop() override;

    // A new scene, appended to the list.
    Scene* createScene();
    // Out of the list when there (the others keep their order), then
    // destroyed; a scene not in the list is destroyed all the same. Null is
    // ignored.
    void destroyScene(Scene* scene);

    const Array<Scene*>& scenes() const { return m_scenes; }

private:
    void destroyAllScenes();

    Array<Scene*> m_scenes;
};

// Get-or-create.
SceneManager* getSceneManager();

} // namespace kelvo
