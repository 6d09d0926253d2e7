#pragma once
// Scene nodes: SGNode (name, parent, components, visibility, activity, view
// flags, owning scene), SGGroup (ordered children) and SGTransform (local and
// world transforms and boxes, computed on demand after dirty marking).
//
// Nodes are reference counted: a new node has no reference; Scene::attachNode
// adds the one that stands for its parent's ownership, and the group releases
// it when the group is destroyed or the scene's removal pass takes the node
// out. Script handles hold no reference; a node's destruction releases its
// handle. Everything runs on the render thread, without locks.

#include "engine/core/array.h"
#include "engine/core/math.h"
#include "engine/core/refcounted.h"
#include "engine/core/string.h"
#include "engine/core/typerecord.h"
#include "engine/core/types.h"

namespace kelvo {

class RenderView;
class Scene;
class SGCamera;
class SGComponent;
class SGGroup;
class SGReplay;
class SGTransform;
class Stream;

// Virtual slots after RefCounted's destructors and destroy: getType, update,
// render, visit, componentUpdate, onAttached, onDetached, updateNode, the
// reserved hook, renderNode; transforms add read, write and
// onWorldTransformChanged.
class SGNode : public RefCounted {
public:
    // flags: bit 0 visible, copied from the visible byte at every refresh.
    static constexpr u32 kFlagVisible = 1u;
    // bit 1: the node's debug drawing.
    static constexpr u32 kFlagDebugDraw = 2u;
    // state: bit 0 active (copied from the active byte), bit 1 pending removal,
    // bit 2 on the scene's removal list.
    static constexpr u32 kStateActive = 1u;
    static constexpr u32 kStateDestroyPending = 2u;
    // On its scene's removal list (Scene::queueForRemoval), so it is listed once.
    static constexpr u32 kStateRemovalListed = 4u;

    ~SGNode() override;
    // The teardown, while the whole object is still alive: the children's
    // references (a group's), then the components, then the script handle;
    // then delete. Called by release at 0.
    void destroy() override;

    virtual const TypeRecord* getType() const { return typeRecord(); }
    // Refresh, then updateNode when active: an inactive node's subtree is not
    // updated.
    virtual void update(u32 flags);
    // With the culling switch on: only when visible and the view flags share
    // a bit with the view's; then renderNode.
    virtual void render(RenderView* view, u32 flags);
    virtual void visit(u32 depth);
    // Refresh; when active the components' update, then registration for the
    // late update (when the node has a scene and components).
    virtual void componentUpdate(u32 flags);
    // On a child, by addChild and removeChild.
    virtual void onAttached() {}
    virtual void onDetached() {}
    virtual void updateNode(u32 flags) = 0;
    virtual void reservedHook() {}
    virtual void renderNode(RenderView* view, u32 flags);

    // "SGNode", without a parent.
    static const TypeRecord* typeRecord();
    bool isA(const TypeRecord* type) const { return TypeRecord::isA(getType(), type); }
    // The node is a group or of a class derived from one (false for null).
    static bool isGroup(const SGNode* node);

    // The node record: u32 name length, the name, u32 component count, one
    // u32 type-name hash per component. A short transfer goes to the stream's
    // error hook; false then. Reading looks each hash up in the component
    // factory service and attaches what the factory builds; a hash without a
    // factory is skipped with a warning.
    bool read(Stream& stream);
    bool write(Stream& stream) const;

    // Calls attach with this node, then appends; the node owns the component.
    // The previous component count.
    u32 addComponent(SGComponent* component);
    // attach(null) and out of the list, the others' order kept; not deleted.
    // An absent component is ignored.
    void removeComponent(SGComponent* component);
    void lateUpdateComponents();
    // Leaves the scene's late-update list, then detach and delete every
    // component in order; the list is left empty.
    void detachComponents();
    const Array<SGComponent*>& components() const { return m_components; }
    // The first of the node's components that is a replay component, or null.
    SGReplay* findReplayComponent() const;

    const char* getName() const { return m_name.text(); }
    const String& name() const { return m_name; }
    void setName(const char* name) { m_name.assign(name != nullptr ? name : ""); }

    SGGroup* parent() const { return m_parent; }
    // A plain store: addChild and removeChild only.
    void setParent(SGGroup* parent) { m_parent = parent; }
    Scene* scene() const { return m_scene; }
    // Scene::attachNode sets it.
    void setScene(Scene* scene) { m_scene = scene; }

    u32 flags() const { return m_flags; }
    void setDebugDraw(bool on) { m_flags = on ? (m_flags | kFlagDebugDraw) : (m_flags & ~kFlagDebugDraw); }
    u32 state() const { return m_state; }
    bool isDestroyPending() const { return (m_state & kStateDestroyPending) != 0; }
    // Set by the scripts' destroy; the parent's next update pass queues the
    // node for removal and clears it.
    void setDestroyPending(bool pending);
    bool isRemovalListed() const { return (m_state & kStateRemovalListed) != 0; }
    void setRemovalListed(bool listed) {
        m_state = listed ? (m_state | kStateRemovalListed) : (m_state & ~kStateRemovalListed);
    }
    u32 viewFlags() const { return m_viewFlags; }
    void setViewFlags(u32 viewFlags) { m_viewFlags = viewFlags; }
    u8 visible() const { return m_visible; }
    void setVisible(bool visible) { m_visible = visible ? 1 : 0; }
    u8 active() const { return m_active; }
    void setActive(bool active) { m_active = active ? 1 : 0; }

    SGNode(const SGNode&) = delete;
    SGNode& operator=(const SGNode&) = delete;

protected:
    SGNode() = default;
    // flags bit 0 from visible, state bit 0 from active.
    void refresh();

    String m_name;
    SGGroup* m_parent = nullptr; // not owning
    Array<SGComponent*> m_components;
    u32 m_flags = 0;
    u32 m_state = 0;
    u32 m_viewFlags = 0xFFFFFFFFu;
    u8 m_visible = 1;
    u8 m_active = 1;
    Scene* m_scene = nullptr; // not owning
};

class SGGroup : public SGNode {
public:
    KELVO_DECLARE_TYPE();

    SGGroup() = default;
    // Releases what is left of the children (nothing after destroy).
    ~SGGroup() override;

    // The node when its type is or descends from "SGGroup", else null.
    static SGGroup* cast(SGNode* node);
    static const SGGroup* cast(const SGNode* node);

    void visit(u32 depth) override;
    // The node's own pass, then the children's (those not pending removal):
    // an inactive group's own components are skipped, its children still run.
    void componentUpdate(u32 flags) override;
    // The children's update pass; children pending removal are queued on the
    // scene's destroy list once.
    void updateNode(u32 flags) override;
    void renderNode(RenderView* view, u32 flags) override;

    // True when child is this group or one of its ancestors: adding it here
    // would close a loop. Callers that detach a child from its old parent
    // first ask this before detaching.
    bool wouldCycle(const SGNode* child) const;
    // Sets the child's parent, appends it, calls its onAttached. Takes no
    // reference and does not detach it from a previous parent. Refuses (an
    // error line, nothing changed, false) null and a child that would close a
    // loop.
    bool addChild(SGNode* child);
    // Clears the child's parent, removes it keeping the others' order, calls
    // its onDetached. The reference stays. An absent child is ignored.
    void removeChild(SGNode* child);

    const Array<SGNode*>& children() const { return m_children; }
    u32 childCount() const { return m_children.count(); }
    SGNode* child(u32 i) const { return i < m_children.count() ? m_children[i] : nullptr; }

    // Depth first, children in order: the first descendant with that name.
    SGNode* findNodeByName(const char* name) const;
    // The same, cast to a transform (null when none or not a transform).
    SGTransform* findTransformByName(const char* name) const;
    // The same, cast to a camera node.
    SGCamera* findCameraByName(const char* name) const;

protected:
    friend class SGNode;
    // Clears each child's parent, then releases its reference (a child at 0
    // is destroyed in turn, depth first); the array is freed.
    void releaseChildren();

    Array<SGNode*> m_children;
};

class SGTransform : public SGGroup {
public:
    KELVO_DECLARE_TYPE();

    // Identity local and world transforms, the default local box (centre 0,
    // half extent 2), both dirty flags set.
    SGTransform();

    // The node when its type is or descends from "SGTransform", else null.
    static SGTransform* cast(SGNode* node);
    static const SGTransform* cast(const SGNode* node);

    // The frustum test (when the culling switch is on), then the children.
    void renderNode(RenderView* view, u32 flags) override;

    // The node record, then the local and the world transform (40 bytes
    // each); markDirty after reading.
    virtual bool read(Stream& stream);
    virtual bool write(Stream& stream) const;
    // After every recomputation of the world transform.
    virtual void onWorldTransformChanged() {}

    // The local transform, relative to the nearest transform ancestor. Each
    // setter marks the node dirty.
    const SRT& localSrt() const { return m_localSrt; }
    void setLocalSrt(const SRT& srt) {
        m_localSrt = srt;
        markDirty();
    }
    void setLocalPosition(const Vector3& position) {
        m_localSrt.position = position;
        markDirty();
    }
    void setLocalRotation(const Quaternion& rotation) {
        m_localSrt.rotation = rotation;
        markDirty();
    }
    void setLocalScale(const Vector3& scale) {
        m_localSrt.scale = scale;
        markDirty();
    }

    // Brought up to date first.
    const SRT& worldSrt();
    Matrix4 worldMatrix();
    const Box& worldBounds();
    const Box& localBounds() const { return m_localBounds; }
    // Node classes that know their extent set it; the bounds up the chain are
    // marked dirty.
    void setLocalBounds(const Box& box);
    bool isWorldDirty() const { return m_worldDirty != 0; }
    bool isBoundsDirty() const { return m_boundsDirty != 0; }

    // The nearest ancestor that is a transform (plain groups skipped), or null.
    SGTransform* transformParent() const;
    // When dirty: the nearest transform ancestor first, then compose (or copy
    // the local transform without one); then onWorldTransformChanged.
    void updateWorldTransform();
    // When dirty: the local box through the world matrix, merged with every
    // transform child's world box.
    void updateWorldBounds();
    // This node and its transform descendants world-dirty, the boxes up the
    // chain bounds-dirty; stops at a node already dirty (the invariant: all
    // below it are dirty too).
    void markDirty() {
        if (m_worldDirty == 0) {
            markDirtyFrom();
        }
    }
    // Only the upward bounds marking of markDirty.
    void markBoundsDirty();

    // True when the node may draw into the view: the culling switch is off,
    // there is no camera, or the view's culling frustum meets the world box.
    bool passesFrustumTest(RenderView* view);

protected:
    void markDirtyFrom();

    SRT m_worldSrt;
    SRT m_localSrt;
    Box m_worldBounds;
    Box m_localBounds;
    u8 m_worldDirty = 1;
    u8 m_boundsDirty = 1;
};

} // namespace kelvo
