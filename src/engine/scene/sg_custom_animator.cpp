/*
 * Copies the animated custom attributes of one bone into plain fields of an object. Each update
 * walks up the node tree to find the bone and the animator above it; copyFromSet then matches the
 * channels of the set's clips with the registered properties by name hash, and writeProperty
 * converts each record and checks its bounds. Until a subclass has registered properties the table
 * is empty and an update writes nothing.
 */
#include "engine/scene/sg_custom_animator.h"

#include "engine/animation/animtypes.h"
#include "engine/animation/skeletal/animation_instance.h"
#include "engine/animation/skeletal/animation_set.h"
#include "engine/animation/skeletal/skeleton.h"
#include "engine/core/hash.h"
#include "engine/resource/anim_resource.h"
#include "engine/scene/sg_model_instance.h"

#include <cmath>
#include <cstring>

namespace kelvo {

KELVO_DEFINE_TYPE(SGCustomAnimator, "SGCustomAnimator", SGComponent::typeRecord())

namespace {

// Serves both as the default extent and as the written size of a scalar, so a property registered
// with extent 0 holds exactly one element.
u32 kindSize(AnimPropertyKind kind) { return kind == AnimPropertyKind::u8Value ? 1u : 4u; }

// f32 toward zero, clamped to [0, max]; NaN gives 0.
u32 floatToUnsigned(f32 value, u32 max) {
    // The negated test also catches NaN, which compares false with everything; testing value <= 0
    // instead would let it reach the cast.
    if (!(value > 0.0f)) {
        return 0;
    }
    // As f32 the largest u32 rounds up to 4294967296, so >= keeps every value that reaches the
    // cast below 2^32, where the conversion is defined.
    if (value >= static_cast<f32>(max)) {
        return max;
    }
    return static_cast<u32>(value);
}

} // namespace

SGCustomAnimator::~SGCustomAnimator() { m_properties.release(); }

// Only the hash of the name is kept. A name registered twice gives two entries: copyFromSet writes
// both, findProperty returns the first.
void SGCustomAnimator::registerProperty(const char* name, u32 offset, AnimPropertyKind kind, u32 extent) {
    AnimProperty property;
    property.nameHash = fnv1aHash(name);
    property.offset = offset;
    property.kind = kind;
    property.extent = extent != 0 ? extent : kindSize(kind);
    m_properties.pushBack(property);
}

const AnimProperty* SGCustomAnimator::findProperty(u32 nameHash) const {
    for (const AnimProperty& property : m_properties) {
        if (property.nameHash == nameHash) {
            return &property;
        }
    }
    return nullptr;
}

bool SGCustomAnimator::writeProperty(void* target, const AnimProperty& property, const AnimAttribute& record) {
    if (target == nullptr || record.m_type < 0 || record.m_type > 6) {
        return false;
    }
    // The value is built here first, so the target stays untouched when a later check fails.
    u8 bytes[16];
    u32 size = 0;
    if (record.m_type <= ANIMCHANNELDATATYPE_REAL) {
        u32 u = 0;
        i32 i = 0;
        f32 f = 0.0f;
        // The same four bytes are read in three forms, and the switch uses the one that matches
        // the record's type. An integer 300 for a u8 property becomes 255; a float 2.9 for a u32
        // property becomes 2.
        std::memcpy(&u, record.value, 4);
        std::memcpy(&i, record.value, 4);
        std::memcpy(&f, record.value, 4);
        const u32 max = property.kind == AnimPropertyKind::u8Value ? 255u : 0xFFFFFFFFu;
        u32 asUnsigned = 0;
        f32 asFloat = 0.0f;
        switch (record.m_type) {
        case ANIMCHANNELDATATYPE_UINT:
            asUnsigned = u < max ? u : max;
            asFloat = static_cast<f32>(u);
            break;
        case ANIMCHANNELDATATYPE_INT:
            // Negative values are handled before the cast, which would turn -1 into 4294967295 and
            // clamp it to max instead of 0.
            asUnsigned = i <= 0 ? 0u : (static_cast<u32>(i) < max ? static_cast<u32>(i) : max);
            asFloat = static_cast<f32>(i);
            break;
        default:
            asUnsigned = floatToUnsigned(f, max);
            asFloat = f;
            break;
        }
        size = kindSize(property.kind);
        if (property.kind == AnimPropertyKind::f32Value) {
            std::memcpy(bytes, &asFloat, 4);
        } else if (property.kind == AnimPropertyKind::u32Value) {
            std::memcpy(bytes, &asUnsigned, 4);
        } else {
            bytes[0] = static_cast<u8>(asUnsigned);
        }
    } else {
        // Vector records are copied as raw bytes without conversion, so an integer property would
        // receive float bit patterns.
        if (property.kind != AnimPropertyKind::f32Value) {
            return false;
        }
        size = animChannelDataTypeSize(record.m_type);
        std::memcpy(bytes, record.value, size);
    }
    // Computed in 64 bits so that a large element index does not wrap and pass the check. With an
    // extent of 12, a float at index 2 covers bytes 8 to 12 and fits; index 3 would end at 16 and
    // is refused.
    const u64 start = static_cast<u64>(size) * record.elementIndex;
    if (size == 0 || start + size > property.extent) {
        return false;
    }
    std::memcpy(static_cast<u8*>(target) + property.offset + start, bytes, size);
    return true;
}

void SGCustomAnimator::update() {
    if (m_node == nullptr) {
        return;
    }
    SGNode* proxy = m_node->parent();
    while (proxy != nullptr && !proxy->isA(SGAttachmentProxy::typeRecord())) {
        proxy = proxy->parent();
    }
    if (proxy == nullptr) {
        return;
    }
    const u32 bone = static_cast<SGAttachmentProxy*>(proxy)->boneIndex;
    // Starting from the proxy rather than from the node pairs the bone index with the nearest
    // model instance above that proxy.
    SGNode* owner = proxy->parent();
    while (owner != nullptr && !owner->isA(SGModelInstance::typeRecord())) {
        owner = owner->parent();
    }
    if (owner == nullptr) {
        return;
    }
    SGAnimator* animator = static_cast<SGModelInstance*>(owner)->animator();
    if (animator == nullptr || animator->getPose() == nullptr) {
        return;
    }
    copyFromSet(*animator, bone, propertyTarget());
}

// The clips only tell which attribute feeds which property; the values come from the pose. A
// channel carried by several clips therefore writes the same record again, and when different
// channels name one property, the last one with an accepted record wins.
void SGCustomAnimator::copyFromSet(AnimationSet& set, u32 boneIndex, void* target) const {
    Pose* pose = set.getPose();
    if (pose == nullptr || target == nullptr) {
        return;
    }
    for (u32 c = 0; c < set.getNumAnimations(); ++c) {
        const AnimResource* resource = set.getAnimation(c)->getAnimResource(false);
        if (resource == nullptr) {
            continue;
        }
        for (u32 t = 0; t < resource->m_numTracks; ++t) {
            const AnimTrack& track = resource->tracks[t];
            for (const AnimAttributeChannel& channel : track.attributes) {
                // The property a kind-1 channel names is its first id.
                if (channel.kind != 1 || channel.ids.count() == 0) {
                    continue;
                }
                // There is no break after a match, so a name registered at two offsets fills both.
                for (const AnimProperty& property : m_properties) {
                    if (property.nameHash != channel.ids[0]) {
                        continue;
                    }
                    // The track's own bone is not compared; the lookup by boneIndex is what limits
                    // the copy to this bone. Without a record the field keeps its last value.
                    if (const AnimAttribute* record = pose->findAttribute(boneIndex, channel.id)) {
                        writeProperty(target, property, *record);
                    }
                }
            }
        }
    }
}

} // namespace kelvo
