#pragma once
// Lets an emitter attached to a bone of an animated model take 42 of its
// particle settings from that bone's animated custom attributes. The
// properties are offsets into the settings record; each copy writes into the
// settings of the system the emitter has bound at that moment (shared by
// every emitter of the system), and into nothing while none is bound: the
// built-in defaults are never written.

#include "engine/scene/sg_custom_animator.h"

namespace kelvo {

class SGParticleEmitter;

class SGParticleAnimator : public SGCustomAnimator {
public:
    KELVO_DECLARE_TYPE();

    static constexpr u32 kPropertyCount = 42;

    SGParticleAnimator() = default;
    // Only an "SGParticleEmitter": the node is stored and the 42 properties
    // registered; anything else leaves the component unbound.
    void attach(SGNode* node) override;
    // The copy step is the base one (proxy bone, model instance's pose); its
    // target is resolved at each copy, so a system bound or changed since
    // attach is the one written, and nothing is while none is bound.
    void* propertyTarget() const override;
    // The copy from one set's pose at a bone into the emitter's bound settings.
    void copyFrom(AnimationSet& set, u32 boneIndex);

    SGParticleEmitter* emitter() const;
    // The property names, in registration order.
    static const char* propertyName(u32 i);
};

} // namespace kelvo
