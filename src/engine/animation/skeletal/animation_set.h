#pragma once
// The animation state of one animated model: the clips added by name, the
// model's skeleton and the pose they drive. evaluate blends the first two
// playing clips into the pose through the process-wide AnimationBlender.
#include "engine/animation/skeletal/animation_instance.h"
#include "engine/animation/skeletal/skeleton.h"
#include "engine/core/array.h"
#include "engine/core/hashmap.h"
#include "engine/core/math.h"
#include "engine/core/types.h"

namespace kelvo {

class AnimationBlender;
class Uri;

class AnimationSet {
public:
    AnimationSet();
    virtual ~AnimationSet();
    // Fills the record's target from the attribute's ids; nothing here.
    virtual void resolveAttributeTarget(void* owner, AnimAttribute& record, const AnimAttributeChannel& channel);

    void setSkeleton(const Skeleton* skeleton) { m_skeleton = skeleton; }
    const Skeleton* getSkeleton() const { return m_skeleton; }
    // The pose of the skeleton at its bind transforms (one matrix per bone;
    // null leaves identities).
    void createPose(const Matrix4* bindMatrices);
    Pose* getPose() { return m_pose; }

    // The clip at uri under name (an existing name answers its instance);
    // frames in file frames, or counted from the file's first frame when
    // relative; stop -1 = the last frame. Null when uri is not a loadable
    // animation.
    AnimationInstance* addAnimation(const char* name, const Uri& uri, i32 startFrame, i32 stopFrame, bool loop,
                                    bool relative, void* attributeOwner);
    // The same over a handle already made (of type "AnimResource").
    AnimationInstance* addAnimation(const char* name, const ResourceHandle& handle, i32 startFrame, i32 stopFrame,
                                    bool loop, bool relative, void* attributeOwner);
    void removeAnimation(AnimationInstance* instance);
    bool play(const char* name, bool restart);
    bool crossfade(const char* name, bool keepTime, f32 seconds);
    void evaluate();
    bool getBounds(Box* out) const;
    bool bindBones(AnimationInstance* instance);

    AnimationInstance* findAnimation(const char* name) const;
    u32 getNumAnimations() const { return m_animations.count(); }
    AnimationInstance* getAnimation(u32 i) const { return m_animations[i]; }
    bool anyPlaying() const { return m_anyPlaying != 0; }

    AnimationSet(const AnimationSet&) = delete;
    AnimationSet& operator=(const AnimationSet&) = delete;

private:
    void destroyInstance(AnimationInstance* instance);

    Array<AnimationInstance*> m_animations;
    HashMap<AnimationInstance*> m_nameMap;
    AnimationBlender* m_blender;
    const Skeleton* m_skeleton = nullptr;
    Pose* m_pose = nullptr;
    u8 m_anyPlaying = 0;
    u8 m_hasBounds = 0;
};

constexpr u32 MAX_BLEND_BONES = 8192;

// Shared by every set; built by the first AnimationSet and kept to process
// exit. Render thread only: evaluations never overlap.
class AnimationBlender {
public:
    AnimationBlender();
    virtual ~AnimationBlender();
    // count 1 or 2 instances of set, in list order.
    virtual void evaluate(AnimationSet& set, AnimationInstance* const* instances, u32 count);

    static AnimationBlender* instance();

    AnimationBlender(const AnimationBlender&) = delete;
    AnimationBlender& operator=(const AnimationBlender&) = delete;

private:
    struct Slot {
        std::unique_ptr<SRT[]> bones;
        std::unique_ptr<Array<AnimAttribute>[]> samples;
        std::unique_ptr<u8[]> visibility; // per track
        Array<u8> hasPoseKeys;            // per track of the slot's clip
    };
    void evaluateOne(AnimationSet& set, AnimationInstance& instance);
    void evaluateTwo(AnimationSet& set, AnimationInstance* const* instances);
    void sampleIntoSlot(AnimationSet& set, AnimationInstance& instance, Slot& slot);
    void blendSlot(AnimationSet& set, AnimationInstance& instance, Slot& slot, u32 index, f32 w);

    Slot m_slots[2];
};

// Writes the record's value into its target at its element (an i32 as f32),
// when it fits in the target's data.
void applyAnimAttribute(const AnimAttribute& record);

// The weight of the second of two clips: (b / (a + b))^2 for weights a, b,
// kept as the blender has always mixed.
f32 secondClipBlendFactor(f32 weightA, f32 weightB);

} // namespace kelvo
