/*
 * Implements the base of the scene graph: nodes with components, groups that hold children, and
 * transforms that place them. Three walks run down the tree, for components, updates and
 * rendering, and each node decides whether to go on. World transforms and boxes are computed
 * lazily: a change only sets dirty flags, transforms downwards and boxes upwards, and the next
 * reader recomputes what it needs. Plain groups between transforms are looked through in both
 * directions. Adding and removing children moves references without counting them, and a group
 * releases one reference per child when it goes.
 */
#include "engine/scene/sg_node.h"

#include "engine/core/log.h"
#include "engine/filesystem/stream.h"
#include "engine/lua/lua_class.h"
#include "engine/render/camera.h"
#include "engine/render/render_queue.h"
#include "engine/render/render_view.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_camera.h"
#include "engine/scene/sg_component.h"
#include "engine/scene/sg_factory.h"
#include "engine/scene/sg_replay.h"

#include <cstring>
#include <initializer_list>

namespace kelvo {

KELVO_DEFINE_TYPE(SGNode, "SGNode", nullptr)
KELVO_DEFINE_TYPE(SGGroup, "SGGroup", SGNode::typeRecord())
KELVO_DEFINE_TYPE(SGTransform, "SGTransform", SGGroup::typeRecord())

namespace {

// Names are read in steps of at most kStreamGrowStep when the stream cannot
// say how many bytes it still has, so a lying length allocates no more than
// the bytes that came.
constexpr u32 kReadStep = kStreamGrowStep;
constexpr u64 kUnknownSize = kStreamBytesUnknown;

// A child loop that survives changes of the child array made by the
// children themselves: the count is read at the start; when the array is
// reallocated (a child appended past the capacity) the loop goes on in the
// new array with its new count; it never reads past the current count, so a
// removal skips at most the next sibling for one frame.
class ChildCursor {
public:
    explicit ChildCursor(const Array<SGNode*>& children)
        : m_children(children), m_block(children.data()), m_limit(children.count()) {}

    // Null marks the end, which works because addChild refuses null children. If A removes itself
    // while visited in A, B, C, the index is already 1 and the array is B, C, so C comes next and
    // B waits a frame.
    SGNode* next() {
        if (m_children.data() != m_block) {
            m_block = m_children.data();
            m_limit = m_children.count();
        }
        // The first limit keeps children appended in place out of the current pass, the second
        // guards against an array that has shrunk.
        if (m_index >= m_limit || m_index >= m_children.count()) {
            return nullptr;
        }
        return m_children[m_index++];
    }

private:
    const Array<SGNode*>& m_children;
    const SGNode* const* m_block;
    u32 m_limit;
    u32 m_index = 0;
};

// The transform children of a group, looking through plain groups (which
// are transparent to transforms and boxes): each is marked dirty.
void markChildTransformsDirty(const SGGroup& group) {
    for (u32 i = 0; i < group.childCount(); ++i) {
        SGNode* child = group.child(i);
        if (SGTransform* transform = SGTransform::cast(child)) {
            transform->markDirty();
        } else if (const SGGroup* inner = SGGroup::cast(child)) {
            // A plain group has no world transform of its own, so transforms that depend on the
            // ancestor can lie several groups deeper.
            markChildTransformsDirty(*inner);
        }
    }
}

// The same walk, merging each transform child's world box into box.
void mergeChildBounds(const SGGroup& group, Box* box) {
    // worldBounds brings each child's box up to date first, so the merge pulls the whole subtree
    // along. Nodes that are neither transforms nor groups add nothing to the box.
    for (u32 i = 0; i < group.childCount(); ++i) {
        SGNode* child = group.child(i);
        if (SGTransform* transform = SGTransform::cast(child)) {
            *box = Box::merged(*box, transform->worldBounds());
        } else if (const SGGroup* inner = SGGroup::cast(child)) {
            mergeChildBounds(*inner, box);
        }
    }
}

// A node that changes parent: its transforms take the new parent's world
// transform, and the boxes above both places are recomputed.
void markMoved(SGNode* node, SGGroup* place) {
    // Call this after the parent pointer has changed. place is given separately because a removed
    // child no longer points to the group it left.
    if (SGTransform* transform = SGTransform::cast(node)) {
        transform->markDirty();
    } else if (const SGGroup* group = SGGroup::cast(node)) {
        markChildTransformsDirty(*group);
    }
    // Starting at place matters: the child's own box may be dirty already, and markBoundsDirty
    // would then stop at the child and never reach the new ancestors. The nearest transform is
    // enough, since it passes the mark further up.
    for (SGGroup* g = place; g != nullptr; g = g->parent()) {
        if (SGTransform* transform = SGTransform::cast(g)) {
            transform->markBoundsDirty();
            break;
        }
    }
}

bool readNameInto(Stream& stream, u32 length, String* name) {
    name->clear();
    if (length == 0) {
        return true;
    }
    const u64 left = stream.bytesLeft();
    // A length beyond the remaining bytes is refused before memory is reserved for it.
    if (left != kUnknownSize && length > left) {
        logError("Scene node record: a name of %u bytes with %llu bytes left\n", length,
                 static_cast<unsigned long long>(left));
        stream.onReadError(streamReport(length, 0));
        return false;
    }
    Buffer bytes;
    u32 got = 0;
    while (got < length) {
        // With a known size the whole name is read at once. Otherwise a name of two and a half
        // steps takes three reads, and the buffer grows only as bytes arrive.
        const u32 step = left != kUnknownSize ? length - got : (length - got < kReadStep ? length - got : kReadStep);
        if (!bytes.reserveAppend(step, left != kUnknownSize) || !bytes.resize(got + step)) {
            logError("Scene node record: no room for a name of %u bytes\n", length);
            stream.onReadError(streamReport(length, got));
            return false;
        }
        const u32 n = stream.read(bytes.data() + got, 1, step);
        if (n != step) {
            stream.onReadError(streamReport(length, got + n));
            return false;
        }
        got += n;
    }
    bytes.data()[got] = 0;
    // The bytes are taken as a C string, so a zero inside the name ends it early.
    name->assign(reinterpret_cast<const char*>(bytes.data()));
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// SGNode

SGNode::~SGNode() {
    // After destroy has run, the component list is already empty and detachComponents finds
    // nothing to do; the call serves nodes that are deleted directly.
    noteRenderObjectDestroyed();
    detachComponents();
    releaseObjectHandle(this);
}

// The teardown happens before delete so that children and components let go while the derived
// parts of the node still exist. The destructors repeat the steps on empty lists.
void SGNode::destroy() {
    if (SGGroup* group = SGGroup::cast(this)) {
        group->releaseChildren();
    }
    detachComponents();
    // A script component's detach may still have used the node's handle.
    releaseObjectHandle(this);
    delete this;
}

// Copies the two settings into the bits that the walks test. Since render reads only the bit, a
// visibility change through m_visible shows after the next refresh.
void SGNode::refresh() {
    m_flags = m_visible != 0 ? (m_flags | kFlagVisible) : (m_flags & ~kFlagVisible);
    m_state = m_active != 0 ? (m_state | kStateActive) : (m_state & ~kStateActive);
}

void SGNode::setDestroyPending(bool pending) {
    m_state = pending ? (m_state | kStateDestroyPending) : (m_state & ~kStateDestroyPending);
}

// refresh comes before the test, or an inactive node could never become active again. Children are
// updated from updateNode, so an inactive group stops the update of its whole subtree.
void SGNode::update(u32 flags) {
    refresh();
    if ((m_state & kStateActive) == 0) {
        return;
    }
    updateNode(flags);
}

// Activity is not tested, so an inactive node is still drawn if visible. With render culling off,
// hidden nodes are drawn too.
void SGNode::render(RenderView* view, u32 flags) {
    if (Scene::renderCulling()) {
        if ((m_flags & kFlagVisible) == 0) {
            return;
        }
        // One shared bit is enough: node flags 0b011 pass a view with 0b010 but not one with
        // 0b100.
        if (view != nullptr && (m_viewFlags & view->getFlags()) == 0) {
            return;
        }
    }
    renderNode(view, flags);
}

void SGNode::visit(u32) {}

void SGNode::componentUpdate(u32) {
    refresh();
    if ((m_state & kStateActive) == 0) {
        return;
    }
    // Re-read the count: a component may add or remove components.
    for (u32 i = 0; i < m_components.count(); ++i) {
        m_components[i]->update();
    }
    // Registered anew on each component pass, and only by nodes that have components after the
    // loop.
    if (m_scene != nullptr && !m_components.isEmpty()) {
        m_scene->registerLateUpdate(this);
    }
}

void SGNode::renderNode(RenderView*, u32) {}

SGReplay* SGNode::findReplayComponent() const {
    for (SGComponent* component : m_components) {
        if (component != nullptr && TypeRecord::isA(component->getType(), SGReplay::typeRecord())) {
            return static_cast<SGReplay*>(component);
        }
    }
    return nullptr;
}

// Returns the count from before the call, which is the index of the new component: 2 when two were
// there. For null nothing is added. The node owns the component from now on and deletes it in
// detachComponents.
u32 SGNode::addComponent(SGComponent* component) {
    const u32 previous = m_components.count();
    if (component == nullptr) {
        return previous;
    }
    component->attach(this);
    m_components.pushBack(component);
    return previous;
}

// Unlinks without calling detach and without deleting, so ownership goes back to the caller. An
// unknown component changes nothing.
void SGNode::removeComponent(SGComponent* component) {
    for (u32 i = 0; i < m_components.count(); ++i) {
        if (m_components[i] == component) {
            component->attach(nullptr);
            m_components.removeAt(i);
            return;
        }
    }
}

void SGNode::lateUpdateComponents() {
    for (u32 i = 0; i < m_components.count(); ++i) {
        m_components[i]->lateUpdate();
    }
}

void SGNode::detachComponents() {
    // The scene may still list this node for late updates, and it must leave that list before its
    // components are deleted.
    if (m_scene != nullptr && !m_components.isEmpty()) {
        m_scene->leaveLateUpdate(this);
    }
    for (u32 i = 0; i < m_components.count(); ++i) {
        SGComponent* component = m_components[i];
        component->detach();
        delete component;
    }
    m_components.release();
}

// The record holds a u32 name length, the name bytes, a u32 component count and one u32 type hash
// per component. Components are appended to those already present, and those made before a failure
// stay attached.
bool SGNode::read(Stream& stream) {
    u32 length = 0;
    if (readU32Array(stream, &length, 1) != 1) {
        m_name.clear();
        return false;
    }
    if (!readNameInto(stream, length, &m_name)) {
        m_name.clear();
        return false;
    }
    u32 count = 0;
    if (readU32Array(stream, &count, 1) != 1) {
        return false;
    }
    const u64 left = stream.bytesLeft();
    // Each component needs four bytes. The product is formed in 64 bits, because a count of
    // 0x40000000 times 4 would wrap to 0 in 32 bits and pass the test.
    if (left != kUnknownSize && static_cast<u64>(count) * 4u > left) {
        logError("Scene node record: %u components with %llu bytes left\n", count,
                 static_cast<unsigned long long>(left));
        stream.onReadError(streamReport(count, 0));
        return false;
    }
    // One hash at a time: nothing is sized from the count.
    SGComponentFactoryService* factories = getSGComponentFactoryService();
    for (u32 i = 0; i < count; ++i) {
        u32 hash = 0;
        if (readU32Array(stream, &hash, 1) != 1) {
            return false;
        }
        SGComponentFactory* factory = factories != nullptr ? factories->lookup(hash) : nullptr;
        SGComponent* component = factory != nullptr ? factory->create() : nullptr;
        // Only the hash is stored for a component, so an unknown type can be skipped without
        // losing the place in the stream.
        if (component == nullptr) {
            logWarning("Scene node record: no factory for component type 0x%08X; skipped\n", hash);
            continue;
        }
        addComponent(component);
    }
    return true;
}

// Writes the layout that read expects. After an error it carries on with the remaining fields and
// reports the failure at the end.
bool SGNode::write(Stream& stream) const {
    const u32 length = m_name.length();
    bool ok = writeU32Array(stream, &length, 1) == 1;
    if (length != 0) {
        const u32 n = stream.write(m_name.text(), 1, length);
        if (n != length) {
            stream.onWriteError(streamReport(length, n));
            ok = false;
        }
    }
    const u32 count = m_components.count();
    // The write stands left of the and, so it is carried out even when ok is already false.
    ok = writeU32Array(stream, &count, 1) == 1 && ok;
    for (u32 i = 0; i < count; ++i) {
        const u32 hash = m_components[i]->getType()->hash();
        ok = writeU32Array(stream, &hash, 1) == 1 && ok;
    }
    return ok;
}

// ---------------------------------------------------------------------------
// SGGroup

SGGroup::~SGGroup() { releaseChildren(); }

SGGroup* SGGroup::cast(SGNode* node) {
    return node != nullptr && node->isA(typeRecord()) ? static_cast<SGGroup*>(node) : nullptr;
}

const SGGroup* SGGroup::cast(const SGNode* node) {
    return node != nullptr && node->isA(typeRecord()) ? static_cast<const SGGroup*>(node) : nullptr;
}

// Drops the one reference this group holds on each child; a child held elsewhere lives on without
// a parent.
void SGGroup::releaseChildren() {
    for (u32 i = 0; i < m_children.count(); ++i) {
        SGNode* child = m_children[i];
        // A child that another reference keeps alive must not point back
        // here once this group is gone.
        if (child->parent() == this) {
            child->setParent(nullptr);
        }
        child->release();
    }
    m_children.release();
}

void SGGroup::visit(u32 depth) {
    ChildCursor cursor(m_children);
    while (SGNode* child = cursor.next()) {
        child->visit(depth + 1);
    }
}

// An inactive group skips its own components, but the walk still goes on to its children, unlike
// update.
void SGGroup::componentUpdate(u32 flags) {
    SGNode::componentUpdate(flags);
    ChildCursor cursor(m_children);
    while (SGNode* child = cursor.next()) {
        if (!child->isDestroyPending()) {
            child->componentUpdate(flags);
        }
    }
}

void SGGroup::updateNode(u32 flags) {
    ChildCursor cursor(m_children);
    while (SGNode* child = cursor.next()) {
        if (!child->isDestroyPending()) {
            child->update(flags);
        }
        // Tested again because the child may have asked for its destruction during its own update.
        // Clearing the mark keeps it from being queued a second time; without a scene the mark
        // stays, and the child is passed over until one is found.
        if (child->isDestroyPending()) {
            Scene* scene = m_scene != nullptr ? m_scene : child->scene();
            if (scene != nullptr) {
                scene->queueForRemoval(child);
                child->setDestroyPending(false);
            }
        }
    }
}

void SGGroup::renderNode(RenderView* view, u32 flags) {
    ChildCursor cursor(m_children);
    while (SGNode* child = cursor.next()) {
        child->render(view, flags);
    }
}

// The walk starts at this group itself, so adding a group to itself is refused as well.
bool SGGroup::wouldCycle(const SGNode* child) const {
    for (const SGNode* node = this; node != nullptr; node = node->parent()) {
        if (node == child) {
            return true;
        }
    }
    return false;
}

// Takes over the caller's reference and does not add one. A child that still has a parent must be
// removed there first, as addAttachment does, or both groups will hold it in their lists.
bool SGGroup::addChild(SGNode* child) {
    if (child == nullptr) {
        logError("Scene: addChild of no node under \"%s\" refused\n", getName());
        return false;
    }
    if (wouldCycle(child)) {
        logError("Scene: \"%s\" cannot become a child of \"%s\", its own descendant; refused\n", child->getName(),
                 getName());
        return false;
    }
    child->setParent(this);
    m_children.pushBack(child);
    markMoved(child, this);
    // Comes last, so the child sees its new parent and its place in the list already set.
    child->onAttached();
    return true;
}

// The reference is not released: after this call it belongs to the caller, who must release the
// child or add it elsewhere.
void SGGroup::removeChild(SGNode* child) {
    for (u32 i = 0; i < m_children.count(); ++i) {
        if (m_children[i] == child) {
            child->setParent(nullptr);
            m_children.removeAt(i);
            markMoved(child, this);
            child->onDetached();
            return;
        }
    }
}

// Searches depth first and tests a child before what lies below it; the group's own name is not
// tested. If child A contains an X and a second X follows A, the one inside A is returned.
SGNode* SGGroup::findNodeByName(const char* name) const {
    if (name == nullptr) {
        return nullptr;
    }
    for (u32 i = 0; i < m_children.count(); ++i) {
        SGNode* child = m_children[i];
        if (std::strcmp(child->getName(), name) == 0) {
            return child;
        }
        if (const SGGroup* group = SGGroup::cast(child)) {
            if (SGNode* found = group->findNodeByName(name)) {
                return found;
            }
        }
    }
    return nullptr;
}

bool SGNode::isGroup(const SGNode* node) { return SGGroup::cast(node) != nullptr; }

// The first node with the name decides. If it is not a transform the result is null, even if a
// transform of the same name comes later.
SGTransform* SGGroup::findTransformByName(const char* name) const { return SGTransform::cast(findNodeByName(name)); }

SGCamera* SGGroup::findCameraByName(const char* name) const { return SGCamera::cast(findNodeByName(name)); }

// ---------------------------------------------------------------------------
// SGTransform

SGTransform::SGTransform() { m_localBounds.set({0.0f, 0.0f, 0.0f}, {2.0f, 2.0f, 2.0f}); }

SGTransform* SGTransform::cast(SGNode* node) {
    return node != nullptr && node->isA(typeRecord()) ? static_cast<SGTransform*>(node) : nullptr;
}

const SGTransform* SGTransform::cast(const SGNode* node) {
    return node != nullptr && node->isA(typeRecord()) ? static_cast<const SGTransform*>(node) : nullptr;
}

// Answers true whenever there is nothing to test against: culling off, no view, or a view without
// a camera. A stereo camera counts only when its mode is not 0.
bool SGTransform::passesFrustumTest(RenderView* view) {
    if (!Scene::renderCulling() || view == nullptr) {
        return true;
    }
    Frustum frustum;
    StereoViewCamera* stereo = view->getStereoCamera();
    if (stereo != nullptr && stereo->mode() != 0) {
        frustum = stereo->getCullingFrustum();
    } else if (const Camera* camera = view->getCamera()) {
        frustum = camera->frustum();
    } else {
        return true;
    }
    updateWorldBounds();
    return Frustum::intersectsBox(&frustum, &m_worldBounds);
}

// Skipping the children along with the node is sound because its world box already includes the
// boxes of its transform children.
void SGTransform::renderNode(RenderView* view, u32 flags) {
    if (!passesFrustumTest(view)) {
        return;
    }
    SGGroup::renderNode(view, flags);
}

bool SGTransform::read(Stream& stream) {
    if (!SGNode::read(stream)) {
        return false;
    }
    bool ok = true;
    // Both are read as raw structures in the order write puts them, so the record depends on the
    // memory layout of SRT.
    for (SRT* srt : {&m_localSrt, &m_worldSrt}) {
        const u32 n = stream.read(srt, sizeof(SRT), 1);
        if (n != 1) {
            stream.onReadError(streamReport(1, n));
            ok = false;
            break;
        }
    }
    // The stored world transform belongs to the old place in the tree; marking it dirty has it
    // computed again from the new parents.
    markDirty();
    return ok;
}

// Being const, this cannot bring the world transform up to date, so the stored one may lag behind
// the local one. read does not rely on it.
bool SGTransform::write(Stream& stream) const {
    bool ok = SGNode::write(stream);
    for (const SRT* srt : {&m_localSrt, &m_worldSrt}) {
        const u32 n = stream.write(srt, sizeof(SRT), 1);
        if (n != 1) {
            stream.onWriteError(streamReport(1, n));
            ok = false;
        }
    }
    return ok;
}

const SRT& SGTransform::worldSrt() {
    updateWorldTransform();
    return m_worldSrt;
}

Matrix4 SGTransform::worldMatrix() { return srtToMatrix4(worldSrt()); }

const Box& SGTransform::worldBounds() {
    updateWorldBounds();
    return m_worldBounds;
}

void SGTransform::setLocalBounds(const Box& box) {
    m_localBounds = box;
    markBoundsDirty();
}

// Finds the nearest transform above, past plain groups, and so mirrors the downward walk of
// markChildTransformsDirty.
SGTransform* SGTransform::transformParent() const {
    for (SGGroup* group = m_parent; group != nullptr; group = group->parent()) {
        if (SGTransform* transform = SGTransform::cast(group)) {
            return transform;
        }
    }
    return nullptr;
}

// Recurses upwards until it meets a clean ancestor or the root. This relies on changes being
// marked downwards: a clean node must not have a dirty transform above it, or its old value would
// be used.
void SGTransform::updateWorldTransform() {
    if (m_worldDirty == 0) {
        return;
    }
    if (SGTransform* ancestor = transformParent()) {
        ancestor->updateWorldTransform();
        m_worldSrt = srtCompose(m_localSrt, ancestor->m_worldSrt);
    } else {
        m_worldSrt = m_localSrt;
    }
    // The flag is cleared before the notification, so a handler that asks for the world transform
    // gets the new value and does not start the computation again.
    m_worldDirty = 0;
    onWorldTransformChanged();
}

// The transform has to be current before the local box is carried into world space, and the
// children's boxes are merged last because they are in world space already.
void SGTransform::updateWorldBounds() {
    if (m_boundsDirty == 0) {
        return;
    }
    updateWorldTransform();
    m_worldBounds = Box::transformedBySrt(m_localBounds, m_worldSrt);
    mergeChildBounds(*this, &m_worldBounds);
    m_boundsDirty = 0;
}

// A moved transform invalidates the transforms below it, and the boxes of itself and its
// ancestors.
void SGTransform::markDirtyFrom() {
    m_worldDirty = 1;
    markChildTransformsDirty(*this);
    markBoundsDirty();
}

void SGTransform::markBoundsDirty() {
    // Stopping at the first dirty box is enough, as the transforms above it are dirty too:
    // updateWorldBounds cleans the children through the merge before it clears its own flag. For A
    // over B over C, a second mark on C ends at once.
    for (SGTransform* node = this; node != nullptr && node->m_boundsDirty == 0; node = node->transformParent()) {
        node->m_boundsDirty = 1;
    }
}

} // namespace kelvo
