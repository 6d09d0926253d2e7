#pragma once
// The base of components that let a node attached to a bone of an animated
// model take named settings from that bone's animated custom attributes
// (fog, light, projector and particle settings animated by an artist).
// A subclass's attach registers its properties against the object whose
// fields they address; the copy step writes each property from the pose.
//
// Properties are {name hash, byte offset, element kind, extent}: the value
// type and element index come from the animation file, so every write is
// converted to the property's element kind and kept inside its extent.

#include "engine/core/array.h"
#include "engine/core/typerecord.h"
#include "engine/core/types.h"
#include "engine/scene/sg_component.h"

namespace kelvo {

class AnimationSet;
struct AnimAttribute;

enum class AnimPropertyKind : u8 { f32Value, u32Value, u8Value };

struct AnimProperty {
    u32 nameHash = 0;
    u32 offset = 0; // bytes into the target object
    AnimPropertyKind kind = AnimPropertyKind::f32Value;
    u32 extent = 0; // bytes from offset a write may reach: the field, or its whole array
};

// Slot order: getType, destructors, attach, detach, update (the copy step),
// lateUpdate.
class SGCustomAnimator : public SGComponent {
public:
    // "SGCustomAnimator", parent "SGComponent".
    static const TypeRecord* typeRecord();
    const TypeRecord* getType() const override { return typeRecord(); }
    ~SGCustomAnimator() override;


    // The copy step: from the node's parent up to the first attachment proxy
    // (its bone), from there up to the first model instance, whose animator's
    // pose is copied into the properties of propertyTarget. Nothing without
    // a node, a proxy, an instance, an animator or a pose.
    void update() override;
    // The object the property offsets count from; the node by default.
    virtual void* propertyTarget() const { return m_node; }

    // Appends a property for the subclass's attach; extent 0 means one element.
    void registerProperty(const char* name, u32 offset, AnimPropertyKind kind, u32 extent = 0);
    u32 getNumProperties() const { return m_properties.count(); }
    const AnimProperty& getProperty(u32 i) const { return m_properties[i]; }
    // The first property of that name hash (the table is searched linearly).
    const AnimProperty* findProperty(u32 nameHash) const;

    // For every clip of the set in order, every track, every attribute
    // channel of kind 1: each property named by the channel's target hash
    // takes the pose's record of (boneIndex, the channel's attribute hash).
    // Nothing without a pose or a target; clips that carry no channel of a
    // property leave it as it was.
    void copyFromSet(AnimationSet& set, u32 boneIndex, void* target) const;

    // Writes one record into the property of target: scalars converted to
    // the element kind (floats truncated toward zero and clamped, integers
    // clamped), float vectors into f32 elements only, at element index x the
    // written size, only when the write ends inside the extent. False when
    // nothing was written.
    static bool writeProperty(void* target, const AnimProperty& property, const AnimAttribute& record);

protected:
    SGCustomAnimator() = default;

private:
    Array<AnimProperty> m_properties;
};

} // namespace kelvo
