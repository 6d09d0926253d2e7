#pragma once
// Behaviours attached to one scene node: told when attached and detached,
// called once a frame in the scene's component pass and, on transforms, in
// the late-update pass. The node owns its components and deletes them when
// it is destroyed; removeComponent hands ownership back to the caller.

#include "engine/core/typerecord.h"
#include "engine/core/types.h"

namespace kelvo {

class SGNode;

// Slot order: getType, destructors, attach, detach, update, lateUpdate.
class SGComponent {
public:
    virtual const TypeRecord* getType() const { return typeRecord(); }
    virtual ~SGComponent() = default;
    // With the node by addComponent (called before the component enters the
    // node's list), with null by removeComponent.
    virtual void attach(SGNode* node) { m_node = node; }
    // Just before the node deletes the component.
    virtual void detach() {}
    // The node's component pass, every frame while the node is active.
    virtual void update() {}
    // The scene's late-update pass, for transforms that ran their components
    // in this frame.
    virtual void lateUpdate() {}

    // "SGComponent", without a parent.
    static const TypeRecord* typeRecord();

    SGNode* node() const { return m_node; }
    u8 enabled() const { return m_enabled; }
    void setEnabled(u8 enabled) { m_enabled = enabled; }

protected:
    SGComponent() = default;

    SGNode* m_node = nullptr; // not owning
    u8 m_enabled = 1;         // tested by no operation of the engine itself
};

} // namespace kelvo
