#pragma once
// A model's bone table (names, parents, name-hash index) and the pose one
// model instance is animated into: bone transforms, bone visibility, the
// custom attribute records animations write, bounds and the vertex decoders.
#include "engine/animation/skeletal/vertex_animation.h"
#include "engine/core/array.h"
#include "engine/core/hashmap.h"
#include "engine/core/math.h"
#include "engine/core/string.h"
#include "engine/core/types.h"

namespace kelvo {

class AnimationInstance;
class AnimationSet;
class AnimResource;
class MaterialValueParameter;

constexpr u32 kNoBone = 0xFFFFFFFFu;

struct SkeletonBone {
    String name;
    u32 parent = kNoBone;
};

class Skeleton {
public:
    Skeleton();
    // names may be null (every name empty); parents may be null (none).
    Skeleton(u32 boneCount, const String* names, const i16* parents);

    // kNoBone when absent. Equal hashes are one name; the later bone wins.
    u32 getBoneIndex(u32 nameHash) const;
    u32 getBoneIndexByName(const char* name) const;
    u32 getNumBones() const { return m_bones.count(); }
    const SkeletonBone& getBone(u32 i) const { return m_bones[i]; }
    void clear();

private:
    Array<SkeletonBone> m_bones;
    HashMap<u32> m_nameMap;
};

// One animated custom attribute of one bone (the blender keeps samples of the
// same shape). A blank record: value 0, key 0, type -1, no target, element 0,
// bone kNoBone.
struct AnimAttribute {
    u8 value[16] = {};
    u32 key = 0;
    i32 m_type = -1;
    MaterialValueParameter* target = nullptr;
    u32 reserved = 0;
    u32 elementIndex = 0;
    u32 boneIndex = kNoBone;
};

// Builds the bone map of a clip against a skeleton: exact name hashes, and
// only when no track matched, again with namespaces removed. Returns the
// number of tracks that found a bone.
u32 mapTracksToBones(const Skeleton& skeleton, const AnimResource& resource, Array<u32>* map);
// "|ns:root|ns:spine" -> "root|spine"; "a:b:c" -> "c"; "a:" stays.
void stripTrackNamespaces(const char* name, String* out);

class Pose {
public:
    explicit Pose(const Skeleton* skeleton);
    ~Pose();

    const Skeleton* getSkeleton() const { return m_skeleton; }
    // Bone i = the decomposition of matrices[i], for every bone.
    void setFromMatrices(const Matrix4* matrices);
    // Grows out to exactly the bone count only when its capacity is smaller;
    // writes every bone's T x R x S.
    void toMatrices(Array<Matrix4>* out) const;
    AnimAttribute* findAttribute(u32 boneIndex, u32 key);
    // The instance's bone map against the set's skeleton; false when the
    // instance's resource is not an animation.
    bool bindBones(AnimationSet* set, AnimationInstance* instance);
    // Frees the vertex decoders built for that instance.
    void freeVertexDecoders(const AnimationInstance* owner);

    Array<SRT> bones;
    Array<u8> visible;
    Array<AnimAttribute> attributes;
    Box bounds;
    PoseVertexTables vertex;

    Pose(const Pose&) = delete;
    Pose& operator=(const Pose&) = delete;

private:
    const Skeleton* m_skeleton;
};

} // namespace kelvo
