/*
 * Keeps a model's clips by name and writes the playing ones into its pose. addAnimation fits the
 * frame range to the file, maps tracks to bones and links attribute channels to records in the
 * pose; play and crossfade set weights and clocks. evaluate hands at most two playing clips to the
 * shared blender: one is sampled straight into the pose, two are sampled into scratch slots and
 * then mixed. Tracks are walked in file order and skipped channels still use up their cache
 * entries, which keeps m_sampleIndex aligned with the keyframe cache.
 */
#include "engine/animation/skeletal/animation_set.h"

#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "engine/filesystem/uri.h"
#include "engine/lua/lua_class.h"
#include "engine/render/material_parameter.h"
#include "engine/resource/anim_resource.h"
#include "engine/resource/resource_manager.h"

#include <cstring>

namespace kelvo {

namespace {

f32 frameDelta() {
    GlobalTime* time = ServiceRegistry::globalTime();
    // Without a global time the step is 0, so clips are still sampled but their clocks stand
    // still.
    return time != nullptr ? time->mainTimer()->dt() : 0.0f;
}

// The element an attribute's value goes to: ids[3] for kind 0, ids[2] for
// kind 1 (the load made sure they exist), else 0.
u32 attributeElement(const AnimAttributeChannel& channel) {
    if (channel.kind == 0 && channel.ids.count() > 3) {
        return channel.ids[3];
    }
    if (channel.kind == 1 && channel.ids.count() > 2) {
        return channel.ids[2];
    }
    return 0;
}

void reportBadType(i32 type) {
    if (type == ANIMCHANNELDATATYPE_INVALID) {
        ::kelvo::assertFailed("0", __FILE__, __LINE__, "Invalid animation channel type");
    } else {
        ::kelvo::assertFailed("0", __FILE__, __LINE__, "Unsupported animation channel type");
    }
}

// Samples an attribute channel of type 0, 1 or 2 into value; false (entry
// consumed, value untouched) for any other type.
bool sampleAttributeValue(const AnimAttributeChannel& channel, AnimationInstance& instance, u8 value[16]) {
    switch (channel.m_dataType) {
    case ANIMCHANNELDATATYPE_UINT: {
        u32 v = 0;
        // A channel without keys leaves value as it was but still returns true, because its type
        // is valid. The value takes the first 4 of the 16 bytes.
        if (sampleUInt(channel, instance, &v)) {
            std::memcpy(value, &v, 4);
        }
        return true;
    }
    case ANIMCHANNELDATATYPE_INT: {
        i32 v = 0;
        if (sampleInt(channel, instance, &v)) {
            std::memcpy(value, &v, 4);
        }
        return true;
    }
    case ANIMCHANNELDATATYPE_REAL: {
        f32 v = 0.0f;
        if (sampleReal(channel, instance, &v)) {
            std::memcpy(value, &v, 4);
        }
        return true;
    }
    default:
        reportBadType(channel.m_dataType);
        ++instance.m_sampleIndex;
        return false;
    }
}

// Samples a track's bone channels into bone and, unless vertex animation
// owns visibility, into *visible. A channel the track does not have counts
// as one without keys; channels past the fourth are skipped.
void sampleBoneChannels(const AnimTrack& track, AnimationInstance& instance, SRT& bone, u8* visible,
                        bool vertexAnimated) {
    const u32 n = track.m_numChannels;
    // The first channel decides for the whole track: without position keys, rotation, scale and
    // visibility are skipped as well, and the bone keeps what the caller put there.
    if (n == 0 || track.channels[0].m_numKeyframes == 0) {
        instance.m_sampleIndex += n;
        return;
    }
    f32 v[4];
    // Position, rotation, scale and visibility must be sampled in this order, since each call
    // takes the next cache entry.
    if (sampleVector3(track.channels[0], instance, v)) {
        bone.position = Vector3{v[0], v[1], v[2]};
    }
    if (n > 1 && sampleQuaternion(track.channels[1], instance, v)) {
        bone.rotation = Quaternion{v[0], v[1], v[2], v[3]};
    }
    if (n > 2 && sampleVector3(track.channels[2], instance, v)) {
        bone.scale = Vector3{v[0], v[1], v[2]};
    }
    if (n > 3) {
        // The visibility entry is used up even though vertex animation decides what is shown.
        if (vertexAnimated) {
            ++instance.m_sampleIndex;
        } else if (track.channels[3].m_numKeyframes == 0) {
            *visible = 1;
            ++instance.m_sampleIndex;
        } else {
            u32 shown = 0;
            sampleUInt(track.channels[3], instance, &shown);
            *visible = shown != 0 ? 1 : 0;
        }
    } else if (!vertexAnimated) {
        *visible = 1;
    }
    if (n > 4) {
        // With 6 channels, for example, the last 2 are passed over here.
        instance.m_sampleIndex += n - 4;
    }
}

AnimAttribute* poseRecord(Pose& pose, const AnimationInstance& instance, u32 slot) {
    // A clip added while the set had no pose has no slots, so its attributes end here with null
    // and are skipped.
    if (slot >= instance.attributeSlots.count()) {
        return nullptr;
    }
    u32 index = instance.attributeSlots[slot];
    return index < pose.attributes.count() ? &pose.attributes[index] : nullptr;
}

// A false result makes the caller skip the track. The bone must fit the skeleton, the pose's array
// and the blender's scratch arrays, which hold MAX_BLEND_BONES entries.
bool boneInRange(u32 bone, const Pose& pose) {
    u32 bones = pose.getSkeleton() != nullptr ? pose.getSkeleton()->getNumBones() : 0;
    bool inSkeleton = bone < bones && bone < pose.bones.count();
    KELVO_ASSERT(inSkeleton, "UInt32(boneIndex) < pose->getSkeleton()->getNumBones()");
    KELVO_ASSERT(bone < MAX_BLEND_BONES, "boneIndex < MAX_BLEND_BONES");
    return inSkeleton && bone < MAX_BLEND_BONES;
}

// The share of a clip in the blend: its weight over the total, times what
// the clips before it left over.
f32 blendShare(f32 weight, f32 total, f32 remaining) { return total > 0.0f ? weight / total * remaining : 0.0f; }

// The start time of a crossfaded clip: the fade rate times the outgoing
// clip's time times the incoming clip's duration, as stories have always
// been timed.
f32 crossfadeStartTime(f32 rate, f32 outgoingTime, f32 incomingDuration) {
    return rate * outgoingTime * incomingDuration;
}

} // namespace

// The same arithmetic as evaluateTwo, for weights that do not change during the pass. Weights 1
// and 1 give the first clip 0.5 and the second 0.5 of the remaining 0.5, so 0.25.
f32 secondClipBlendFactor(f32 weightA, f32 weightB) {
    f32 total = weightA + weightB;
    f32 first = blendShare(weightA, total, 1.0f);
    return blendShare(weightB, total, 1.0f - first);
}

void applyAnimAttribute(const AnimAttribute& record) {
    MaterialValueParameter* target = record.target;
    if (target == nullptr || target->getData() == nullptr) {
        return;
    }
    // The type is checked before its size is looked up; an unknown type gets size 0 and nothing is
    // copied.
    u32 size = record.m_type >= 0 && record.m_type <= 6 ? animChannelDataTypeSize(record.m_type) : 0;
    u8 value[16];
    std::memcpy(value, record.value, sizeof value);
    // Integers reach the material as floats. The conversion is made on a copy, so the record keeps
    // the integer that blendSlot interpolates.
    if (record.m_type == ANIMCHANNELDATATYPE_INT) {
        i32 i = 0;
        std::memcpy(&i, record.value, 4);
        f32 f = static_cast<f32>(i);
        std::memcpy(value, &f, 4);
    }
    // The element index counts in units of the value's own size: a 4-byte value for element 2 ends
    // at byte 12 and fills bytes 8 to 11. The u64 product cannot overflow, so the bounds check
    // holds for a huge index too.
    u64 end = static_cast<u64>(size) * (static_cast<u64>(record.elementIndex) + 1);
    if (size > 0 && end <= target->getDataSize()) {
        std::memcpy(static_cast<u8*>(target->getData()) + (end - size), value, size);
    }
    target->updateHash();
}

// ---------------------------------------------------------------------------
// AnimationSet

AnimationSet::AnimationSet() : m_nameMap(kDefaultBucketCount), m_blender(AnimationBlender::instance()) {
    m_animations.reserve(16);
}

AnimationSet::~AnimationSet() {
    // The instances go before the pose, because destroyInstance frees their vertex decoders in it.
    for (AnimationInstance* instance : m_animations) {
        destroyInstance(instance);
    }
    m_animations.release();
    m_nameMap.release();
    delete m_pose;
    m_pose = nullptr;
}

void AnimationSet::resolveAttributeTarget(void* /*owner*/, AnimAttribute& /*record*/,
                                          const AnimAttributeChannel& /*channel*/) {}

// Should run before clips are added: addAnimation is what creates the attribute records, and it
// does so only when a pose exists.
void AnimationSet::createPose(const Matrix4* bindMatrices) {
    delete m_pose;
    m_pose = new Pose(m_skeleton);
    m_pose->setFromMatrices(bindMatrices);
}

void AnimationSet::destroyInstance(AnimationInstance* instance) {
    if (m_pose != nullptr) {
        // The decoders are found by the instance's address, so they are freed while the instance
        // still exists.
        m_pose->freeVertexDecoders(instance);
    }
    // A later instance at this address must not inherit the script's handle.
    releaseObjectHandle(instance);
    delete instance;
}

AnimationInstance* AnimationSet::findAnimation(const char* name) const {
    AnimationInstance* instance = nullptr;
    // Clips are filed by the hash of their name alone, so two names with the same hash count as
    // the same clip.
    return m_nameMap.find(fnv1aHash(name), &instance) ? instance : nullptr;
}

AnimationInstance* AnimationSet::addAnimation(const char* name, const Uri& uri, i32 startFrame, i32 stopFrame,
                                              bool loop, bool relative, void* attributeOwner) {
    ResourceHandle handle = getResourceManager()->getResource(uri, AnimResource::typeRecord()->hash());
    return addAnimation(name, handle, startFrame, stopFrame, loop, relative, attributeOwner);
}

AnimationInstance* AnimationSet::addAnimation(const char* name, const ResourceHandle& handle, i32 startFrame,
                                              i32 stopFrame, bool loop, bool relative, void* attributeOwner) {
    if (!handle.isValid() || handle.getTypeHash() != AnimResource::typeRecord()->hash()) {
        return nullptr;
    }
    AnimResource* resource = handle.acquireAs<AnimResource>(false);
    // A resource that cannot be acquired now gives null, before anything has been filed.
    if (resource == nullptr) {
        return nullptr;
    }
    const u32 hash = fnv1aHash(name);
    AnimationInstance* existing = nullptr;
    if (m_nameMap.find(hash, &existing) && existing != nullptr) {
        // A name already in use returns its clip as it is; the new range, loop flag and owner are
        // ignored.
        return existing;
    }
    AnimationInstance* instance = new AnimationInstance();
    instance->set = this;
    m_animations.pushBack(instance);
    m_nameMap.insert(hash, instance);

    // Frame range, signed; then kept inside the file whatever was asked.
    const i64 frames = resource->m_numFrames;
    const i64 last = frames - 1;
    i64 start = startFrame;
    i64 stop = stopFrame;
    // Relative frames count from the file's first frame: with a first frame of 100, 110 to 130
    // becomes 10 to 30. A negative stop is not shifted, because it means the end of the file.
    if (relative) {
        i64 offset = resource->m_firstFrame;
        start -= offset;
        if (stop >= offset && stop >= 0) {
            stop -= offset;
        }
    }
    if (stop < 0) {
        stop = last;
    }
    // Handles a start before the file or a span longer than it. With 50 frames, -5 to 80 becomes 0
    // to 49; 60 to 200 starts past the end, so d is -11 and the whole file is used.
    if (start < 0 || stop - start > frames) {
        i64 s = stop < last ? stop : last;
        i64 d = s - (start > 0 ? start : 0);
        stop = d < 0 ? last : s;
        start = (d < 0 || start < 0) ? 0 : start;
    }
    // A file without frames gets the range 0 to 0, as last is -1 and cannot serve as a bound.
    if (last < 0) {
        start = 0;
        stop = 0;
    } else {
        // From here on start <= stop <= last holds: with 50 frames, 45 to 60 becomes 45 to 49, and
        // 10 to 5 becomes 10 to 10.
        start = start < 0 ? 0 : (start > last ? last : start);
        stop = stop < start ? start : (stop > last ? last : stop);
    }

    instance->name.assign(name != nullptr ? name : "");
    instance->nameHash = hash;
    instance->m_handle = handle;
    instance->m_startFrame = static_cast<u32>(start);
    instance->m_stopFrame = static_cast<u32>(stop);
    instance->m_looping = loop ? 1 : 0;
    instance->m_framesPerSecond = resource->m_frameRate;
    instance->m_rate = 1.0f;
    instance->m_weight = 1.0f;
    instance->m_fadeRate = 0.0f;
    instance->m_time = 0.0f;
    instance->m_playing = 0;
    instance->m_paused = 0;
    // Must follow the range and the frame rate, which getDuration reads.
    instance->m_duration = instance->getDuration();
    instance->m_fixedTimeStep = 0.0f;

    // Must come before the counting below, which looks up a bone for each track in boneMap.
    bindBones(instance);
    u64 cacheCount = 0;
    u32 attributeCount = 0;
    for (u32 i = 0; i < resource->m_numTracks; ++i) {
        const AnimTrack& track = resource->tracks[i];
        // Tracks without a bone get cache entries too, because the evaluation steps over them by
        // the same count. A track with 4 channels and 2 attributes takes 6 entries.
        cacheCount += static_cast<u64>(track.m_numChannels) + track.m_numAttributes;
        if (instance->boneMap[i] != kNoBone) {
            attributeCount += track.m_numAttributes;
        }
    }
    instance->m_frameCacheCount = static_cast<u32>(cacheCount);
    instance->m_frameCache.resize(instance->m_frameCacheCount);

    if (m_pose != nullptr) {
        // Read before records are added: in an empty pose there is nothing to share, so the search
        // is skipped for the whole clip.
        bool fresh = m_pose->attributes.isEmpty();
        if (fresh) {
            m_pose->attributes.reserve(attributeCount);
        }
        instance->attributeSlots.reserve(attributeCount);
        for (u32 i = 0; i < resource->m_numTracks; ++i) {
            const u32 bone = instance->boneMap[i];
            if (bone == kNoBone) {
                continue;
            }
            const AnimTrack& track = resource->tracks[i];
            for (const AnimAttributeChannel& channel : track.attributes) {
                u32 index = kNoBone;
                if (!fresh) {
                    for (u32 r = 0; r < m_pose->attributes.count(); ++r) {
                        const AnimAttribute& record = m_pose->attributes[r];
                        // Clips that animate the same attribute of the same bone share one record,
                        // which is what lets blendSlot mix the second clip's value into the
                        // first's.
                        if (record.key == channel.id && record.boneIndex == bone) {
                            index = r;
                            break;
                        }
                    }
                }
                if (index == kNoBone) {
                    AnimAttribute record;
                    record.key = channel.id;
                    record.m_type = channel.m_dataType;
                    record.elementIndex = attributeElement(channel);
                    record.boneIndex = bone;
                    if (attributeOwner != nullptr) {
                        resolveAttributeTarget(attributeOwner, record, channel);
                    }
                    index = m_pose->attributes.count();
                    m_pose->attributes.pushBack(record);
                }
                // One slot per attribute of a bound track, in track order; the slotCursor in
                // evaluateOne and blendSlot relies on exactly this layout.
                instance->attributeSlots.pushBack(index);
            }
        }
    }
    return instance;
}

void AnimationSet::removeAnimation(AnimationInstance* instance) {
    if (instance == nullptr) {
        return;
    }
    for (u32 i = 0; i < m_animations.count(); ++i) {
        // The pointer is only compared until it is found in the list, so one that is not in this
        // set is left alone and not read.
        if (m_animations[i] == instance) {
            m_animations.removeSwap(i);
            AnimationInstance* filed = nullptr;
            // The name entry goes only if it leads to this very instance.
            if (m_nameMap.find(instance->nameHash, &filed) && filed == instance) {
                m_nameMap.remove(instance->nameHash);
            }
            destroyInstance(instance);
            return;
        }
    }
}

bool AnimationSet::bindBones(AnimationInstance* instance) {
    if (instance == nullptr) {
        return false;
    }
    if (m_pose != nullptr) {
        return m_pose->bindBones(this, instance);
    }
    // Without a pose of its own the set maps the bones through a temporary one made from the same
    // skeleton.
    Pose scratch(m_skeleton);
    return scratch.bindBones(this, instance);
}

bool AnimationSet::play(const char* name, bool restart) {
    AnimationInstance* target = findAnimation(name);
    if (target == nullptr) {
        return false;
    }
    for (AnimationInstance* other : m_animations) {
        // Playing clips on the target's layer stop at once, without a fade; other layers go on.
        if (other->m_playing != 0 && other->layer == target->layer) {
            other->m_targetWeight = 0.0f;
            other->m_weight = 0.0f;
            other->m_fadeRate = 0.0f;
            other->m_playing = 0;
        }
    }
    if (target->boneMap.isEmpty()) {
        bindBones(target);
    }
    if (target->m_playing == 0 || restart) {
        target->m_playing = 1;
        // Weight and target weight are set together, because advance moves the weight to its
        // target at once when there is no fade rate.
        target->m_weight = 1.0f;
        target->m_targetWeight = 1.0f;
        target->m_fadeRate = 0.0f;
        target->m_time = 0.0f;
    }
    return true;
}

bool AnimationSet::crossfade(const char* name, bool keepTime, f32 seconds) {
    // The rate is weight per second: a fade of 0.25 s gives 4. Zero, negative and NaN durations
    // give 0, which switches at once.
    f32 rate = seconds > 0.0f ? 1.0f / seconds : 0.0f;
    // A tiny duration can make the division overflow to infinity; that too becomes an immediate
    // switch.
    if (!(rate == rate) || rate > 3.0e38f) {
        rate = 0.0f;
    }
    AnimationInstance* target = findAnimation(name);
    if (target == nullptr) {
        return false;
    }
    f32 keptTime = 0.0f;
    for (AnimationInstance* other : m_animations) {
        if (other->m_playing != 0 && other->layer == target->layer) {
            other->m_targetWeight = 0.0f;
            // Without a fade the outgoing clip drops to 0 here, so that the next loop stops it
            // right away.
            if (!(rate > 0.0f)) {
                other->m_weight = 0.0f;
            }
            other->m_fadeRate = rate;
            // When several clips are playing on the layer, the last one in the list supplies the
            // time.
            keptTime = keepTime ? other->m_time : 0.0f;
        }
    }
    for (AnimationInstance* other : m_animations) {
        // This covers the clips of all layers, not just the target's.
        if (other->m_weight <= 0.0f) {
            other->m_playing = 0;
        }
    }
    if (target->boneMap.isEmpty()) {
        bindBones(target);
    }
    if (target->m_playing != 0) {
        return false;
    }
    target->m_targetWeight = 1.0f;
    // A fading clip starts at 0 and advance raises it; with no fade it starts at full weight.
    target->m_weight = rate > 0.0f ? 0.0f : 1.0f;
    target->m_playing = 1;
    target->m_fadeRate = rate;
    target->m_time = crossfadeStartTime(rate, keptTime, target->m_duration);
    return true;
}

void AnimationSet::evaluate() {
    m_anyPlaying = 0;
    AnimationInstance* playing[2] = {nullptr, nullptr};
    u32 count = 0;
    // The first two playing clips in list order are evaluated, whatever their layers. Further ones
    // stay marked as playing, but their clocks do not move.
    for (u32 i = 0; i < m_animations.count() && count < 2; ++i) {
        if (m_animations[i]->m_playing != 0) {
            playing[count++] = m_animations[i];
        }
    }
    if (count == 0) {
        return;
    }
    m_anyPlaying = 1;
    m_blender->evaluate(*this, playing, count);
}

bool AnimationSet::getBounds(Box* out) const {
    // The bounds live in the pose, so both the flag and a pose are required; out stays untouched
    // otherwise.
    if (m_hasBounds == 0 || m_pose == nullptr) {
        return false;
    }
    *out = m_pose->bounds;
    return true;
}

// ---------------------------------------------------------------------------
// AnimationBlender

AnimationBlender::AnimationBlender() {
    // The scratch arrays are allocated once at their full size, which is why the evaluation skips
    // bones and tracks from MAX_BLEND_BONES on.
    for (Slot& slot : m_slots) {
        slot.bones.reset(new SRT[MAX_BLEND_BONES]);
        slot.samples.reset(new Array<AnimAttribute>[MAX_BLEND_BONES]);
        slot.visibility.reset(new u8[MAX_BLEND_BONES]());
    }
}

AnimationBlender::~AnimationBlender() = default;

AnimationBlender* AnimationBlender::instance() {
    // One blender, and so one pair of scratch slots, serves all sets; two evaluations must not
    // overlap.
    static AnimationBlender s_blender;
    return &s_blender;
}

void AnimationBlender::evaluate(AnimationSet& set, AnimationInstance* const* instances, u32 count) {
    // Without a pose nothing is sampled and the clocks stand still as well.
    if (set.getPose() == nullptr || count == 0) {
        return;
    }
    if (count == 1) {
        evaluateOne(set, *instances[0]);
    } else {
        evaluateTwo(set, instances);
    }
}

void AnimationBlender::evaluateOne(AnimationSet& set, AnimationInstance& instance) {
    Pose& pose = *set.getPose();
    // Each pass reads the keyframe cache from its first entry.
    instance.m_sampleIndex = 0;
    // The flag is taken and cleared up front, so one request forces one pass.
    const bool force = instance.m_forceApply != 0;
    instance.m_forceApply = 0;
    AnimResource* resource = instance.getAnimResource(false);
    if (resource != nullptr) {
        const bool vertexAnimated = resource->hasVertexAnimation();
        if (vertexAnimated) {
            // Vertex animation writes the pose's visibility first; the bone sampling below is then
            // told to leave it alone.
            applyVertexAnimation(*resource, instance, instance.nameHash, set, pose.visible.data(),
                                 pose.visible.count());
        }
        u32 slotCursor = 0;
        for (u32 i = 0; i < resource->m_numTracks; ++i) {
            const AnimTrack& track = resource->tracks[i];
            const u32 bone = i < instance.boneMap.count() ? instance.boneMap[i] : kNoBone;
            if (bone == kNoBone) {
                // A track without a bone uses up cache entries but no attribute slots, since
                // addAnimation gave it none.
                instance.m_sampleIndex += track.m_numChannels + track.m_numAttributes;
                continue;
            }
            const u32 firstSlot = slotCursor;
            // Advanced before the range check: a bound track has slots even when its bone turns
            // out to be unusable, and the next track's slots start after them.
            slotCursor += track.m_numAttributes;
            if (!boneInRange(bone, pose)) {
                instance.m_sampleIndex += track.m_numChannels + track.m_numAttributes;
                continue;
            }
            sampleBoneChannels(track, instance, pose.bones[bone], &pose.visible[bone], vertexAnimated);
            // Constant attributes are written on a forced pass only; otherwise the track steps
            // over them in one go.
            if (track.m_numAttributes == 0 || (!force && track.m_attributesConstant != 0)) {
                instance.m_sampleIndex += track.m_numAttributes;
                continue;
            }
            for (u32 j = 0; j < track.m_numAttributes; ++j) {
                const AnimAttributeChannel& channel = track.attributes[j];
                AnimAttribute* record = poseRecord(pose, instance, firstSlot + j);
                // A record without a target is still sampled for kind 1, where applyAnimAttribute
                // then writes nothing and the value just stays in the record.
                if (channel.m_numKeyframes == 0 || (channel.constant != 0 && !force) || record == nullptr ||
                    (record->target == nullptr && channel.kind != 1)) {
                    ++instance.m_sampleIndex;
                    continue;
                }
                if (sampleAttributeValue(channel, instance, record->value)) {
                    record->m_type = channel.m_dataType;
                }
                applyAnimAttribute(*record);
            }
        }
    }
    // The clock moves after sampling, so the first pass of a clip shows its start, and it moves
    // even when the resource could not be acquired.
    advance(instance, frameDelta());
    // A clip that clamps reaches its duration and stops here; a looping one is wrapped to below it
    // and goes on. A duration of 0 ends after one pass.
    instance.m_playing = instance.m_time < instance.m_duration ? 1 : 0;
}

void AnimationBlender::sampleIntoSlot(AnimationSet& set, AnimationInstance& instance, Slot& slot) {
    Pose& pose = *set.getPose();
    AnimResource* resource = instance.getAnimResource(false);
    if (resource == nullptr) {
        slot.hasPoseKeys.resize(0);
        return;
    }
    slot.hasPoseKeys.resize(resource->m_numTracks);
    for (u32 i = 0; i < resource->m_numTracks; ++i) {
        const AnimTrack& track = resource->tracks[i];
        const u32 bone = i < instance.boneMap.count() ? instance.boneMap[i] : kNoBone;
        slot.hasPoseKeys[i] = 0;
        const u32 entries = track.m_numChannels + track.m_numAttributes;
        // Both indices are checked because the slot is addressed both ways: pose-key marks and
        // visibility by track, transforms and attribute samples by bone.
        if (bone == kNoBone || i >= MAX_BLEND_BONES || bone >= MAX_BLEND_BONES || bone >= pose.bones.count()) {
            instance.m_sampleIndex += entries;
            continue;
        }
        // The same test of the first channel as in sampleBoneChannels, so the mark tells whether
        // that call really sampled the bone.
        const bool keyed = track.m_numChannels > 0 && track.channels[0].m_numKeyframes > 0;
        slot.hasPoseKeys[i] = keyed ? 1 : 0;
        if (keyed) {
            // Parts without keys keep the pose's values.
            slot.bones[bone] = pose.bones[bone];
            slot.visibility[i] = 1;
            // Visibility goes into the slot even for a vertex-animated clip; blendSlot decides
            // whether to use it.
            sampleBoneChannels(track, instance, slot.bones[bone], &slot.visibility[i], false);
        } else {
            instance.m_sampleIndex += track.m_numChannels;
        }
        Array<AnimAttribute>& samples = slot.samples[bone];
        // Emptied first, since the list still holds the samples of an earlier evaluation, perhaps
        // of another set.
        samples.resize(0);
        for (const AnimAttributeChannel& channel : track.attributes) {
            AnimAttribute sample;
            if (channel.m_numKeyframes == 0) {
                ++instance.m_sampleIndex;
                // A placeholder keeps sample j lined up with attribute j of the track, which is
                // how blendSlot reads the list.
                samples.pushBack(sample);
                continue;
            }
            sample.key = channel.id;
            sample.elementIndex = attributeElement(channel);
            sample.boneIndex = bone;
            // Unlike evaluateOne, this samples constant attributes on each pass, so both clips
            // have a value to blend.
            if (sampleAttributeValue(channel, instance, sample.value)) {
                sample.m_type = channel.m_dataType;
            }
            samples.pushBack(sample);
        }
    }
}

void AnimationBlender::blendSlot(AnimationSet& set, AnimationInstance& instance, Slot& slot, u32 index, f32 w) {
    Pose& pose = *set.getPose();
    AnimResource* resource = instance.getAnimResource(false);
    KELVO_ASSERT(resource != nullptr, "animResource");
    if (resource == nullptr) {
        return;
    }
    const bool vertexAnimated = resource->hasVertexAnimation();
    if (vertexAnimated) {
        applyVertexAnimation(*resource, instance, instance.nameHash, set, pose.visible.data(),
                             pose.visible.count());
    }
    u32 slotCursor = 0;
    for (u32 i = 0; i < resource->m_numTracks; ++i) {
        const AnimTrack& track = resource->tracks[i];
        const u32 bone = i < instance.boneMap.count() ? instance.boneMap[i] : kNoBone;
        if (bone == kNoBone) {
            continue;
        }
        const u32 firstSlot = slotCursor;
        // Advanced before the skip below, as in evaluateOne, so that the slots stay matched to
        // their tracks.
        slotCursor += track.m_numAttributes;
        if (i >= MAX_BLEND_BONES || i >= slot.hasPoseKeys.count() || !boneInRange(bone, pose)) {
            continue;
        }
        SRT& target = pose.bones[bone];
        if (slot.hasPoseKeys[i] != 0) {
            const SRT& sampled = slot.bones[bone];
            // The first clip replaces the bone and its w is not used; the second is then moved in
            // by w. At w 0.25, x 0 from the first and 8 from the second give 2.
            if (index == 0) {
                target = sampled;
                if (!vertexAnimated) {
                    pose.visible[bone] = slot.visibility[i];
                }
            } else {
                target.position = vec3Add(target.position, vec3Scale(vec3Sub(sampled.position, target.position), w));
                target.scale = vec3Add(target.scale, vec3Scale(vec3Sub(sampled.scale, target.scale), w));
                Quaternion q;
                // Rotations go along the arc, because a component-wise mix would not keep the
                // quaternion at unit length.
                quatSlerp(&q, target.rotation, sampled.rotation, w);
                target.rotation = q;
            }
        } else if (!vertexAnimated) {
            // A track without pose keys shows its bone, whichever of the two clips it belongs to.
            pose.visible[bone] = 1;
        }
        const Array<AnimAttribute>& samples = slot.samples[bone];
        for (u32 j = 0; j < track.m_numAttributes; ++j) {
            AnimAttribute* record = poseRecord(pose, instance, firstSlot + j);
            if (record == nullptr) {
                continue;
            }
            // Another track of this bone may have refilled the list: read at
            // most what it holds, the rest is blank.
            AnimAttribute blank;
            const AnimAttribute& sample = j < samples.count() ? samples[j] : blank;
            if (index == 0) {
                // The first clip sets all 16 bytes, so nothing from the previous evaluation is
                // left for the second to blend with.
                std::memcpy(record->value, sample.m_type >= 0 ? sample.value : blank.value, sizeof record->value);
            } else {
                switch (record->m_type) {
                case ANIMCHANNELDATATYPE_UINT:
                    // Unsigned values are not mixed: the record keeps the first clip's value.
                    break;
                case ANIMCHANNELDATATYPE_INT: {
                    i32 a = 0;
                    i32 b = 0;
                    std::memcpy(&a, record->value, 4);
                    std::memcpy(&b, sample.value, 4);
                    // Integers are mixed as rounded integers and turned into floats only when
                    // applied: 2 and 5 at w 0.5 give 3.5, rounded to 4.
                    i32 v = lerpInt(a, b, w);
                    std::memcpy(record->value, &v, 4);
                    break;
                }
                case ANIMCHANNELDATATYPE_REAL: {
                    f32 a = 0.0f;
                    f32 b = 0.0f;
                    std::memcpy(&a, record->value, 4);
                    std::memcpy(&b, sample.value, 4);
                    f32 v = a + (b - a) * w;
                    std::memcpy(record->value, &v, 4);
                    break;
                }
                default:
                    reportBadType(record->m_type);
                    break;
                }
            }
            applyAnimAttribute(*record);
        }
    }
    // Checked after blending, so a clip that has just ended or faded out still contributes to this
    // pass.
    if (instance.m_duration <= instance.m_time || instance.m_weight == 0.0f) {
        instance.m_playing = 0;
    }
}

void AnimationBlender::evaluateTwo(AnimationSet& set, AnimationInstance* const* instances) {
    f32 total = 0.0f;
    const f32 dt = frameDelta();
    // Both clips are sampled before either is blended: sampleIntoSlot copies the pose's bones for
    // parts without keys, and after a blend it would pick up the other clip's result.
    for (u32 i = 0; i < 2; ++i) {
        AnimationInstance& instance = *instances[i];
        // Just cleared, because sampleIntoSlot reads constant attributes in any case.
        instance.m_forceApply = 0;
        instance.m_sampleIndex = 0;
        // The total uses the weights from before advance, while the shares below use those after
        // it, so during a fade the two can differ slightly.
        total += instance.m_weight;
        sampleIntoSlot(set, instance, m_slots[i]);
        advance(instance, dt);
    }
    f32 remaining = 1.0f;
    for (u32 i = 0; i < 2; ++i) {
        AnimationInstance& instance = *instances[i];
        // With steady weights of 3 and 1 the first share is 0.75 and leaves 0.25; the second is
        // 0.25 of that, so 0.0625.
        f32 w = blendShare(instance.m_weight, total, remaining);
        blendSlot(set, instance, m_slots[i], i, w);
        remaining -= w;
    }
}

} // namespace kelvo
