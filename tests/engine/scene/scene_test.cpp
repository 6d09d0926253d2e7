/*
 * Builds small scenes from probe nodes and components that count their calls and log their
 * destruction, runs a pass of the Scene on them (update, render or pick), and compares counters,
 * reference counts and log with exact values. The update tests pin down the order inside one
 * update: components first, then nodes under the scene lock, then late updates and the removal of
 * pending children. The render and pick tests place nodes around a camera at the origin that looks
 * down minus Z. Tests that destroy the service registry initialize it again before they go on or
 * return.
 */
#include "scene_fixture.h"

#include "engine/core/engine_core.h"
#include "engine/lua/object_manager.h"
#include "engine/render/camera.h"
#include "engine/render/render_device.h"
#include "engine/render/render_view.h"
#include "engine/resource/model_render_limit.h"
#include "engine/scene/enable_manager.h"

namespace kelvo {
namespace {

using test::addNode;
using test::ProbeComponent;
using test::ProbeModel;
using test::ProbeNode;
using test::ProbeTransform;
using test::sceneLog;

class SceneGraphTest : public test::SceneTest {};

TEST_F(SceneGraphTest, ANewSceneOwnsItsRoot) {
    Scene scene;
    SGTransform* root = scene.getRoot();
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->getName(), "root");
    EXPECT_EQ(root->refCount(), 1);
    EXPECT_EQ(root->peakRefCount(), 1);
    EXPECT_EQ(root->scene(), &scene);
    EXPECT_EQ(scene.lockCount(), 0);
    // The lock is a counter, not a flag: two locks and one unlock leave 0 + 1 + 1 - 1 = 1, so each
    // setLocked(true) needs its own setLocked(false).
    scene.setLocked(true);
    scene.setLocked(true);
    scene.setLocked(false);
    EXPECT_EQ(scene.lockCount(), 1);
}

TEST_F(SceneGraphTest, AttachNodeReferencesTheNodeOrItsWholeSubtree) {
    Scene scene;
    SGTransform* top = new SGTransform();
    SGTransform* child = new SGTransform();
    SGTransform* grandchild = new SGTransform();
    top->addChild(child);
    child->addChild(grandchild);
    // Without the recursive flag only the node passed in learns its scene; the child below it
    // still reports none.
    scene.attachNode(top, false);
    EXPECT_EQ(top->scene(), &scene);
    EXPECT_EQ(child->scene(), nullptr);
    // The recursive call references top a second time and reaches the nodes below for the first
    // time. That gives the counts 2, 1 and 1, and it shows that a repeated attach adds a reference
    // instead of being ignored.
    scene.attachNode(top, true);
    EXPECT_EQ(top->refCount(), 2);
    EXPECT_EQ(child->refCount(), 1);
    EXPECT_EQ(grandchild->refCount(), 1);
    EXPECT_EQ(grandchild->scene(), &scene);
    // Linking under the root takes no further reference, so of top's two one belongs to the tree
    // and is dropped when the scene goes out of scope.
    scene.getRoot()->addChild(top);
    // The second reference of the top is the test's: the tree goes with it.
    top->release();
}

// One table over active and inactive parents and both passes.
TEST_F(SceneGraphTest, InactiveGroupsSkipTheirSubtreeUpdatesButNotTheChildrensComponents) {
    // Expected counts after a single scene.update(0), one row for each state of the parent.
    struct Case {
        bool parentActive;
        int parentUpdates;
        int childUpdates;
        int parentComponentUpdates;
        int childComponentUpdates;
    };
    // In the inactive row the parent, its component and the child's own update all stay at 0, yet
    // the child's component still reaches 1. The component pass looks at the active flag of the
    // component's own node, while the node update stops at the inactive group and does not
    // descend.
    for (const Case& c : {Case{true, 1, 1, 1, 1}, Case{false, 0, 0, 0, 1}}) {
        SCOPED_TRACE(c.parentActive);
        Scene scene;
        ProbeTransform* parent = addNode(scene, nullptr, new ProbeTransform("parent"));
        ProbeTransform* child = addNode(scene, parent, new ProbeTransform("child"));
        ProbeComponent* parentComponent = new ProbeComponent("pc");
        ProbeComponent* childComponent = new ProbeComponent("cc");
        parent->addComponent(parentComponent);
        child->addComponent(childComponent);
        // Set after the components are attached and before the first update, so the two rows
        // differ in nothing but this flag.
        parent->setActive(c.parentActive);
        scene.update(0);
        EXPECT_EQ(parent->updates, c.parentUpdates);
        EXPECT_EQ(child->updates, c.childUpdates);
        EXPECT_EQ(parentComponent->updates, c.parentComponentUpdates);
        EXPECT_EQ(childComponent->updates, c.childComponentUpdates);

        // A pending child stays under an inactive parent until it is active.
        child->setDestroyPending(true);
        scene.update(0);
        // With an active parent the update removes the child and 0 remain. An inactive parent is
        // not walked, so the child remains and the count is 1; the branch below activates the
        // parent and needs one more update to reach 0.
        EXPECT_EQ(parent->childCount(), c.parentActive ? 0u : 1u);
        if (!c.parentActive) {
            parent->setActive(true);
            scene.update(0);
            EXPECT_EQ(parent->childCount(), 0u);
        }
        // Both rows must end with the child's destructor as the newest entry while the scene and
        // the parent are still alive.
        EXPECT_EQ(sceneLog().back(), "~child");
        // The scene is destroyed after this clear, so the first row's parent logs its end into the
        // second row's log. Checking only the last entry above tolerates that.
        sceneLog().clear();
    }
}

TEST_F(SceneGraphTest, APendingChildIsQueuedOnceAndRemovedAfterTheLateUpdates) {
    Scene scene;
    // One reference comes from adding the node and one from the attach below, 2 in all. The update
    // must drop exactly one; a child queued twice would lose both and be deleted while the test
    // still reads it.
    ProbeTransform* child = addNode(scene, nullptr, new ProbeTransform("child"));
    scene.attachNode(child, false); // kept alive by the test
    ProbeComponent* component = new ProbeComponent("c");
    child->addComponent(component);
    child->setDestroyPending(true);
    scene.update(0);
    // Released exactly once, out of the tree, no late update while pending.
    EXPECT_EQ(child->refCount(), 1);
    EXPECT_EQ(child->parent(), nullptr);
    // Removal also resets the pending flag, so a node that outlives its removal is not left
    // marked.
    EXPECT_FALSE(child->isDestroyPending());
    EXPECT_EQ(component->lateUpdates, 0);
    // Both work lists are empty again once update returns; an entry left here would carry a
    // pointer to a removed node into the next update.
    EXPECT_TRUE(scene.destroyList().isEmpty());
    EXPECT_TRUE(scene.lateUpdateList().isEmpty());
    child->release();
}

TEST_F(SceneGraphTest, ANodeMarkedInTheComponentPassGoesInTheSameUpdate) {
    Scene scene;
    ProbeTransform* doomed = addNode(scene, nullptr, new ProbeTransform("doomed"));
    addNode(scene, doomed, new ProbeTransform("below"));
    ProbeComponent* component = new ProbeComponent("c");
    // The mark is set while update is already running, in the component pass. The removal comes
    // later in the same call, so a single update is enough to empty the root.
    component->markPendingOnUpdate = true;
    doomed->addComponent(component);
    scene.update(0);
    EXPECT_EQ(scene.getRoot()->childCount(), 0u);
    // The whole log is compared, so the order counts: the node below goes first, then the
    // component is detached and deleted, and the marked node logs its own end last. A component
    // can therefore still rely on its node while it is being detached.
    EXPECT_EQ(sceneLog(), (std::vector<std::string>{"attach c", "~below", "detach c", "~c", "~doomed"}));
}

TEST_F(SceneGraphTest, LateUpdatesReachTransformsOnlyAndTheLockCoversTheUpdatePass) {
    Scene scene;
    ProbeTransform* transform = addNode(scene, nullptr, new ProbeTransform("t"));
    ProbeNode* node = addNode(scene, nullptr, new ProbeNode("n"));
    // The same kind of component sits on a transform and on a plain node, so a difference in the
    // counters can only come from the type of the node.
    ProbeComponent* onTransform = new ProbeComponent("ct");
    ProbeComponent* onNode = new ProbeComponent("cn");
    transform->addComponent(onTransform);
    node->addComponent(onNode);
    scene.update(0);
    EXPECT_EQ(onTransform->updates, 1);
    EXPECT_EQ(onNode->updates, 1);
    EXPECT_EQ(onTransform->lateUpdates, 1);
    // The plain node had its update and so did its component, but the late update passed it by.
    EXPECT_EQ(onNode->lateUpdates, 0);
    EXPECT_EQ(node->updates, 1);
    // The component saw a lock count of 0 and the transform's own update saw 1: the lock is taken
    // after the component pass. It is back at 0 when update returns.
    EXPECT_EQ(onTransform->lockSeen, 0);
    EXPECT_EQ(transform->lockSeen, 1);
    EXPECT_EQ(scene.lockCount(), 0);
    EXPECT_TRUE(scene.lateUpdateList().isEmpty());
    // A component added to an inactive node waits for it.
    transform->setActive(false);
    scene.update(0);
    // Both counters keep their value of 1 from the first update, so an inactive node holds back
    // the late update of its component as well as the normal one.
    EXPECT_EQ(onTransform->updates, 1);
    EXPECT_EQ(onTransform->lateUpdates, 1);
}

// A component that removes its node's siblings while the component pass
// runs: no stale slot is read (ASan), the next sibling may wait one frame.
class SiblingRemover : public ProbeComponent {
public:
    // The base call comes first so that this run is counted before the siblings are touched.
    void update() override {
        ProbeComponent::update();
        if (SGGroup* parent = m_node->parent()) {
            // Removes from the end until one child is left. The component must therefore sit on
            // the first child, or the loop would remove its own node while its update is running.
            while (parent->childCount() > 1) {
                SGNode* last = parent->child(parent->childCount() - 1);
                // removeChild only unlinks the node. The reference that the tree held is still
                // there, and release gives it up, so both calls are needed and in this order.
                parent->removeChild(last);
                last->release();
            }
        }
    }
};

TEST_F(SceneGraphTest, ChildrenRemovedDuringThePassAreNotReadFromStaleSlots) {
    Scene scene;
    // Added before the seven others, which puts it at index 0 and makes it the one child that the
    // remover spares.
    ProbeTransform* first = addNode(scene, nullptr, new ProbeTransform("first"));
    for (int i = 0; i < 7; ++i) {
        addNode(scene, nullptr, new ProbeTransform("other"));
    }
    first->addComponent(new SiblingRemover());
    scene.update(0);
    // Of 8 children 7 were removed while the component pass was walking them. The survivor got its
    // node update in that same call and gets exactly one more in the next.
    EXPECT_EQ(scene.getRoot()->childCount(), 1u);
    EXPECT_EQ(first->updates, 1);
    scene.update(0);
    EXPECT_EQ(first->updates, 2);
}

// A component that appends siblings past the capacity: the pass follows the
// reallocated array.
class SiblingAdder : public ProbeComponent {
public:
    void update() override {
        ProbeComponent::update();
        // The base update has already raised the counter, so 1 means the first run. Without this
        // test each later update would add another twenty siblings.
        if (updates == 1) {
            for (int i = 0; i < 20; ++i) {
                Scene* scene = m_node->scene();
                addNode(*scene, m_node->parent(), new ProbeTransform("added"));
            }
        }
    }
};

TEST_F(SceneGraphTest, ChildrenAddedPastTheCapacityAreFollowed) {
    Scene scene;
    ProbeTransform* first = addNode(scene, nullptr, new ProbeTransform("first"));
    first->addComponent(new SiblingAdder());
    scene.update(0);
    // One original child and 20 added ones make 21, the newest at index 20. Its single update
    // shows that nodes added in the component pass are reached by the node pass of the same call.
    EXPECT_EQ(scene.getRoot()->childCount(), 21u);
    auto* last = static_cast<ProbeTransform*>(scene.getRoot()->child(20));
    EXPECT_EQ(last->updates, 1);
}

// ---------------------------------------------------------------------------
// Render pass

Camera lookingDownMinusZ() {
    Camera camera;
    // 1.0471976 radians are 60 degrees, with a square aspect. No view matrix is set, so the camera
    // stays at the origin; with the planes at 0.1 and 100 a node at z = -10 lies inside the
    // frustum and one at z = 50 behind it.
    FieldOfView fov = FieldOfView::fromAngleAndAspect(1.0471976f, 1.0f);
    camera.setPerspective(&fov, 0.1f, 100.0f);
    return camera;
}

TEST_F(SceneGraphTest, RenderTestsFollowTheCullingSwitchVisibilityAndViewFlags) {
    for (bool culling : {true, false}) {
        for (bool visible : {false, true}) {
            for (bool sharedBit : {true, false}) {
                SCOPED_TRACE(::testing::Message() << culling << visible << sharedBit);
                // The switch is held by a service and not by the scene, so it is set anew in each
                // round before anything is drawn.
                getEnableManager()->setEnabled(EnableManager::kCulling, culling);
                Scene scene;
                ProbeTransform* node = addNode(scene, nullptr, new ProbeTransform("n"));
                // The view below has the flags 0x1. 0x5 & 0x1 is 1, so the node shares a bit with
                // it; 0x2 & 0x1 is 0, so it does not.
                node->setViewFlags(sharedBit ? 0x5u : 0x2u);
                node->setVisible(visible);
                scene.update(0);
                RenderView view;
                view.setFlags(0x1u);
                scene.render(&view, 0);
                // With culling off the node is drawn whatever its visibility and flags. With
                // culling on both conditions must hold.
                const int expected = (!culling || (visible && sharedBit)) ? 1 : 0;
                EXPECT_EQ(node->renders, expected);
                EXPECT_EQ(Scene::renderCulling(), culling);

                // A cleared byte still renders until the next refresh.
                node->setVisible(!visible);
                scene.render(&view, 0);
                // The counter adds up over the renders. For culling, visible and a shared bit it
                // goes 1, then 2 although the node is now hidden, and stays at 2 after the update.
                // Starting hidden it goes 0, 0, 1.
                EXPECT_EQ(node->renders, 2 * expected);
                scene.update(0);
                scene.render(&view, 0);
                const int after = (!culling || (!visible && sharedBit)) ? 1 : 0;
                EXPECT_EQ(node->renders, 2 * expected + after);
            }
        }
    }
}

TEST_F(SceneGraphTest, ASubtreeOutsideTheFrustumCostsOneBoxTest) {
    for (bool culling : {true, false}) {
        SCOPED_TRACE(culling);
        getEnableManager()->setEnabled(EnableManager::kCulling, culling);
        Scene scene;
        ProbeTransform* ahead = addNode(scene, nullptr, new ProbeTransform("ahead"));
        ahead->setLocalPosition({0, 0, -10});
        ProbeTransform* behind = addNode(scene, nullptr, new ProbeTransform("behind"));
        behind->setLocalPosition({0, 0, 50});
        ProbeTransform* below = addNode(scene, behind, new ProbeTransform("below"));
        ProbeNode* leaf = addNode(scene, below, new ProbeNode("leaf"));
        scene.update(0);
        Camera camera = lookingDownMinusZ();
        RenderView view;
        view.setCamera(&camera);
        // Starts from a value other than 0, so that the check below proves that render resets the
        // counter and does not merely leave it alone.
        g_numRenderedModels = 7;
        scene.render(&view, 0);
        EXPECT_EQ(g_numRenderedModels, 0u);
        EXPECT_EQ(ahead->renders, 1);
        // Expected in both rounds although the node is behind the camera: the box test of a child
        // of the root decides whether its subtree is entered, not whether the node itself is
        // drawn.
        EXPECT_EQ(behind->renders, 1);
        EXPECT_EQ(below->renders, culling ? 0 : 1);
        EXPECT_EQ(leaf->renders, culling ? 0 : 1);
        // The box test of the culled top brought its own box up to date, the
        // ones below it too (it covers them), but no pass reached them.
        EXPECT_EQ(behind->isBoundsDirty(), !culling);
    }
}

TEST_F(SceneGraphTest, AStereoViewCullsWithTheCombinedFrustum) {
    Scene scene;
    ProbeTransform* node = addNode(scene, nullptr, new ProbeTransform("n"));
    node->setLocalPosition({0, 0, -10});
    ProbeNode* leaf = addNode(scene, node, new ProbeNode("leaf"));
    scene.update(0);
    Camera mono = lookingDownMinusZ();
    RenderView view;
    view.setCamera(&mono);
    // A stereo camera whose culling frustum is the mono one moved away.
    StereoViewCamera* stereo = new StereoViewCamera(&mono, 1);
    Camera away = lookingDownMinusZ();
    Matrix4 turn;
    // Half a turn about the Y axis makes this camera look down plus Z, so the node at z = -10
    // falls behind its frustum while the mono camera still sees it.
    mat4FromAxisAngle(&turn, Vector3::unitY, 3.14159265f);
    away.setViewMatrix(&turn);
    stereo->setCullingFrustum(away.frustum());
    view.setStereoCamera(stereo, true);
    scene.render(&view, 0);
    // The leaf is checked and not its parent, because a node directly under the root is drawn even
    // when its subtree is culled.
    EXPECT_EQ(leaf->renders, 0);
    // In mode 0 the stereo camera no longer supplies the culling frustum, and the view's own
    // camera decides again.
    stereo->setMode(0);
    scene.render(&view, 0);
    EXPECT_EQ(leaf->renders, 1);
}

// ---------------------------------------------------------------------------
// Pick

class PickTest : public test::SceneTest {
protected:
    // The point (50, 50) is the middle of the 100 by 100 viewport, so the pick ray runs straight
    // down minus Z and meets what stands at x = y = 0 in front of the camera. The pick tests run
    // no update first: pick must work from positions as they were just set.
    SGNode* pick(Scene& scene) {
        Camera camera = lookingDownMinusZ();
        RenderRect viewport;
        viewport.width = 100;
        viewport.height = 100;
        return scene.pick(camera, viewport, {50.0f, 50.0f});
    }
};

TEST_F(PickTest, TheNearestModelInstanceWins) {
    Scene scene;
    // The farther model is added first, so returning the first hit in child order would fail here.
    ProbeModel* far = addNode(scene, nullptr, new ProbeModel("far"));
    far->setLocalPosition({0, 0, -30});
    ProbeModel* near = addNode(scene, nullptr, new ProbeModel("near"));
    near->setLocalPosition({0, 0, -10});
    // Less deep than the others at z = -5 but 30 units to the side, where the ray passes it by.
    ProbeModel* aside = addNode(scene, nullptr, new ProbeModel("aside"));
    aside->setLocalPosition({30, 0, -5});
    EXPECT_EQ(pick(scene), near);
}

TEST_F(PickTest, EqualDistancesGoToTheFirstChild) {
    Scene scene;
    ProbeModel* first = addNode(scene, nullptr, new ProbeModel("first"));
    first->setLocalPosition({0, 0, -10});
    ProbeModel* second = addNode(scene, nullptr, new ProbeModel("second"));
    second->setLocalPosition({0, 0, -10});
    // A later candidate has to be strictly nearer to replace the one already found.
    EXPECT_EQ(pick(scene), first);
}

TEST_F(PickTest, AModelFoundThroughATopNodeAroundTheCameraIsNeverReturned) {
    Scene scene;
    // Stays at the origin, so its box surrounds the camera. The model inside is on the ray, yet
    // the answer falls back to the root.
    SGTransform* around = addNode(scene, nullptr, new SGTransform());
    ProbeModel* inside = addNode(scene, around, new ProbeModel("inside"));
    inside->setLocalPosition({0, 0, -10});
    SGNode* found = pick(scene);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->getName(), "root");
    // Found through a top node ahead of the camera, it is returned.
    around->setLocalPosition({0, 0, -20});
    // The model's world position is -20 + 10 = -10, the same as before. Only the place of its top
    // node has changed, and that alone decides the result.
    inside->setLocalPosition({0, 0, 10});
    EXPECT_EQ(pick(scene), inside);
}

TEST_F(PickTest, CandidatesAThousandUnitsAwayAreNotTaken) {
    Scene scene;
    ProbeModel* distant = addNode(scene, nullptr, new ProbeModel("distant"));
    // At 1003 units the model is refused and at 900 it is taken. 900 is far beyond the camera's
    // far plane of 100, so that plane does not limit picking.
    distant->setLocalPosition({0, 0, -1003});
    SGNode* found = pick(scene);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->getName(), "root");
    distant->setLocalPosition({0, 0, -900});
    EXPECT_EQ(pick(scene), distant);
}

TEST_F(PickTest, OnlyVisibleTransformsArePicked) {
    Scene scene;
    // Nothing but the root's own box: the root.
    SGNode* found = pick(scene);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->getName(), "root");
    // Not a transform: never picked, hides nothing.
    addNode(scene, nullptr, new ProbeNode("plain"));
    ProbeModel* model = addNode(scene, nullptr, new ProbeModel("model"));
    model->setLocalPosition({0, 0, -10});
    EXPECT_EQ(pick(scene), model);
    // A transform that is not a model instance: the root again.
    model->setVisible(false);
    SGTransform* other = addNode(scene, nullptr, new SGTransform());
    other->setLocalPosition({0, 0, -10});
    // The transform is on the ray, but only a model instance is returned as itself, so the result
    // falls back to the root.
    EXPECT_STREQ(pick(scene)->getName(), "root");
    // An invisible root gives nothing.
    scene.getRoot()->setVisible(false);
    // The root is the fallback only while it is visible; callers of pick must be ready for null.
    EXPECT_EQ(pick(scene), nullptr);
}

// ---------------------------------------------------------------------------
// Script handles of destroyed nodes

TEST_F(SceneGraphTest, HandlesOfARemovedSubtreeResolveToNothing) {
    ObjectManager* objects = getObjectManager();
    Scene scene;
    SGTransform* node = addNode(scene, nullptr, new SGTransform());
    SGTransform* child = addNode(scene, node, new SGTransform());
    static const TypeRecord s_sceneRecord("TestScene", nullptr);
    HandleNode sceneHandle = objects->getHandle(&scene, &s_sceneRecord, 0);
    // Node handles are made under the scene's handle, which lets the test check that destroying
    // the nodes leaves their owner's handle valid.
    HandleNode nodeHandle = objects->getHandle(node, SGTransform::typeRecord(), sceneHandle.handle);
    HandleNode childHandle = objects->getHandle(child, SGTransform::typeRecord(), sceneHandle.handle);
    ASSERT_EQ(objects->resolve(nodeHandle.handle, SGTransform::typeRecord()), node);
    node->setDestroyPending(true);
    scene.update(0);
    EXPECT_EQ(objects->resolve(nodeHandle.handle, SGTransform::typeRecord()), nullptr);
    // Only the parent was marked. The child's handle dies as well because the whole subtree is
    // destroyed with it.
    EXPECT_EQ(objects->resolve(childHandle.handle, SGTransform::typeRecord()), nullptr);
    EXPECT_EQ(objects->resolve(sceneHandle.handle, &s_sceneRecord), &scene);
    // A new node, perhaps at the same address, is not reached by the old handle.
    SGTransform* fresh = addNode(scene, nullptr, new SGTransform());
    EXPECT_EQ(objects->resolve(nodeHandle.handle, SGTransform::typeRecord()), nullptr);
    // A lookup for an object without a handle gives 0 and creates none.
    EXPECT_EQ(objects->findHandle(fresh), 0u);
}

TEST_F(SceneGraphTest, ADestroyedNodeCreatesNoObjectManager) {
    {
        Scene scene;
        SGTransform* node = addNode(scene, nullptr, new SGTransform());
        node->setDestroyPending(true);
        scene.update(0);
    }
    // Looked up with find, because getObjectManager would create the very service whose absence is
    // tested. The scene is gone by now, so both the removal in update and the destruction of the
    // root are covered.
    EXPECT_EQ(ServiceRegistry::find(ObjectManager::typeRecord()->hash()), nullptr);
}

// The services stop in reverse order: the handles are gone before the
// scene manager destroys its scenes, which then touch nothing freed.
TEST_F(SceneGraphTest, ScenesDestroyedAtStopTouchNoStoppedHandles) {
    // Requested before the object manager, so it is registered earlier and stops later. Swapping
    // these two lines would no longer test the order described above.
    SceneManager* scenes = getSceneManager();
    ObjectManager* objects = getObjectManager();
    Scene* scene = scenes->createScene();
    SGTransform* node = addNode(*scene, nullptr, new SGTransform());
    objects->getHandle(node, SGTransform::typeRecord(), 0);
    objects->getHandle(scene->getRoot(), SGTransform::typeRecord(), 0);
    EXPECT_TRUE(ServiceRegistry::startAll());
    EXPECT_TRUE(ServiceRegistry::stopAll());
    EXPECT_TRUE(scenes->scenes().isEmpty());
}

// ---------------------------------------------------------------------------
// Services

TEST_F(SceneGraphTest, TheEnableManagerIsMadeOnFirstUseWithItsDefaults) {
    // The count is also the index at which the next service is registered, which is why at(before)
    // must be the new manager.
    const u32 before = ServiceRegistry::count();
    EXPECT_EQ(ServiceRegistry::find(EnableManager::typeRecord()->hash()), nullptr);
    EnableManager* switches = getEnableManager();
    ASSERT_NE(switches, nullptr);
    EXPECT_EQ(ServiceRegistry::count(), before + 1);
    EXPECT_EQ(ServiceRegistry::at(before), switches);
    EXPECT_EQ(getEnableManager(), switches);
    EXPECT_EQ(ServiceRegistry::count(), before + 1);
    EXPECT_STREQ(switches->getType()->name(), "EnableManager");
    EXPECT_STREQ(switches->getType()->parent()->name(), "IService");
    // Listed by switch index. If kSwitchCount grows, the added entries are false until they are
    // given a value here.
    const bool defaults[EnableManager::kSwitchCount] = {true, true, true, true, false, false};
    for (u32 i = 0; i < EnableManager::kSwitchCount; ++i) {
        EXPECT_EQ(switches->isEnabled(i), defaults[i]) << i;
    }
    // The count itself is one past the last switch; an index out of range answers false.
    EXPECT_FALSE(switches->isEnabled(EnableManager::kSwitchCount));
    switches->setEnabled(EnableManager::kParticles, false);
    EXPECT_TRUE(switches->start());
    EXPECT_TRUE(switches->pause());
    EXPECT_TRUE(switches->resume());
    EXPECT_TRUE(switches->stop());
    // The switch was changed before start and kept its value through start, pause, resume and
    // stop: the life cycle does not restore the defaults.
    EXPECT_FALSE(switches->isEnabled(EnableManager::kParticles));

    // This deletes the manager, so switches must not be used from here on. The next
    // getEnableManager builds a new one with its defaults.
    ServiceRegistry::destroyAll();
    ServiceRegistry::init();
    EXPECT_TRUE(getEnableManager()->isEnabled(EnableManager::kParticles));
}

TEST_F(SceneGraphTest, TheSceneManagerDestroysScenesLastFirst) {
    SceneManager* manager = getSceneManager();
    EXPECT_STREQ(manager->getType()->name(), "SceneManager");
    // Set by hand so that the last check of this test has a pointer to see cleared.
    g_sceneManager = manager;
    for (const char* name : {"one", "two", "three"}) {
        Scene* scene = manager->createScene();
        addNode(*scene, nullptr, new ProbeTransform(name));
    }
    ASSERT_EQ(manager->scenes().count(), 3u);
    // Stopping destroys the scenes but not the manager, which goes on creating new ones below.
    EXPECT_TRUE(manager->stop());
    EXPECT_EQ(sceneLog(), (std::vector<std::string>{"~three", "~two", "~one"}));
    EXPECT_TRUE(manager->scenes().isEmpty());

    // destroyScene: from the middle, of a scene not listed, of null.
    sceneLog().clear();
    Scene* a = manager->createScene();
    Scene* b = manager->createScene();
    Scene* c = manager->createScene();
    addNode(*b, nullptr, new ProbeTransform("b"));
    manager->destroyScene(b);
    // Removing the middle scene closes the gap and keeps the order of the other two.
    ASSERT_EQ(manager->scenes().count(), 2u);
    EXPECT_EQ(manager->scenes()[0], a);
    EXPECT_EQ(manager->scenes()[1], c);
    Scene* loose = new Scene();
    addNode(*loose, nullptr, new ProbeTransform("loose"));
    manager->destroyScene(loose);
    manager->destroyScene(nullptr);
    // A scene that the manager does not list is deleted all the same, and null is ignored without
    // touching the list.
    EXPECT_EQ(sceneLog(), (std::vector<std::string>{"~b", "~loose"}));
    EXPECT_EQ(manager->scenes().count(), 2u);

    // The services' destruction clears the engine's pointer to it.
    ServiceRegistry::destroyAll();
    EXPECT_EQ(g_sceneManager, nullptr);
    ServiceRegistry::init();
}

TEST_F(SceneGraphTest, AChildStillReferencedElsewhereOutlivesItsScene) {
    SGTransform* kept = nullptr;
    {
        Scene scene;
        SGTransform* top = addNode(scene, nullptr, new ProbeTransform("top"));
        kept = addNode(scene, top, new ProbeTransform("kept"));
        addNode(scene, top, new ProbeTransform("gone"));
        // This reference is the test's own. The scene drops just the one it held, which leaves a
        // count of 1.
        kept->addRef();
    }
    EXPECT_EQ(sceneLog(), (std::vector<std::string>{"~gone", "~top"}));
    // The parent has been deleted, so the surviving child must not keep a pointer to it.
    EXPECT_EQ(kept->parent(), nullptr);
    EXPECT_EQ(kept->refCount(), 1);
    kept->release();
    EXPECT_EQ(sceneLog().back(), "~kept");
}

} // namespace
} // namespace kelvo
