/*
 * Matches animation tracks to bones by name hash and converts the resulting pose to and from
 * matrices. A skeleton indexes its bones by the hash of their names; binding an instance looks up
 * each track of its resource in that index and leaves one entry per track in the instance's
 * boneMap, either a bone index or kNoBone. A pose sizes its bone arrays from the skeleton once, at
 * construction, and keeps only a pointer to it, so the skeleton must outlive the pose and keep its
 * bone count.
 */
#include "engine/animation/skeletal/skeleton.h"

#include "engine/animation/skeletal/animation_instance.h"
#include "engine/animation/skeletal/animation_set.h"
#include "engine/core/hash.h"
#include "engine/resource/anim_resource.h"

#include <cstring>

namespace kelvo {

Skeleton::Skeleton() : m_nameMap(kDefaultBucketCount) {}

Skeleton::Skeleton(u32 boneCount, const String* names, const i16* parents) : m_nameMap(kDefaultBucketCount) {
    m_bones.resize(boneCount);
    for (u32 i = 0; i < boneCount; ++i) {
        SkeletonBone& bone = m_bones[i];
        if (names != nullptr) {
            bone.name = names[i];
        }
        // The cast through i32 extends the sign, so a parent of -1 becomes 0xFFFFFFFF, which is
        // kNoBone; a direct cast from u16 would give 65535 instead.
        bone.parent = parents != nullptr ? static_cast<u32>(static_cast<i32>(parents[i])) : kNoBone;
        m_nameMap.insert(fnv1aHash(bone.name.text()), i);
    }
}

u32 Skeleton::getBoneIndex(u32 nameHash) const {
    u32 index = kNoBone;
    return m_nameMap.find(nameHash, &index) ? index : kNoBone;
}

u32 Skeleton::getBoneIndexByName(const char* name) const { return getBoneIndex(fnv1aHash(name)); }

void Skeleton::clear() {
    m_nameMap.release();
    m_bones.release();
}

// Works on one '|' piece at a time and drops empty pieces, so "x:a||b" gives "a|b" with no leading
// or doubled bar. Null gives an empty result.
void stripTrackNamespaces(const char* name, String* out) {
    out->clear();
    bool first = true;
    const char* p = name != nullptr ? name : "";
    while (*p != 0) {
        const char* end = std::strchr(p, '|');
        u32 length = end != nullptr ? static_cast<u32>(end - p) : static_cast<u32>(std::strlen(p));
        if (length > 0) {
            // Parts between ':' (empty ones dropped): two or more keep the last.
            u32 parts = 0;
            const char* lastStart = nullptr;
            u32 lastLength = 0;
            u32 i = 0;
            while (i < length) {
                while (i < length && p[i] == ':') {
                    ++i;
                }
                u32 start = i;
                while (i < length && p[i] != ':') {
                    ++i;
                }
                if (i > start) {
                    ++parts;
                    lastStart = p + start;
                    lastLength = i - start;
                }
            }
            // A lone part keeps the whole piece with its colons, so ":a" stays ":a", while
            // "ns::spine" counts two parts and keeps "spine".
            const char* keep = parts >= 2 ? lastStart : p;
            u32 keepLength = parts >= 2 ? lastLength : length;
            // The kept text points into name and has no terminator of its own, so it is copied and
            // ended with a zero before the append.
            Array<char> piece;
            piece.resize(keepLength + 1);
            std::memcpy(piece.data(), keep, keepLength);
            piece[keepLength] = 0;
            if (!first) {
                out->append("|");
            }
            out->append(piece.data());
            first = false;
        }
        p += length;
        // p now stands on a bar or on the final zero; only a bar is stepped over, which keeps the
        // loop inside the string.
        if (*p == '|') {
            ++p;
        }
    }
}

u32 mapTracksToBones(const Skeleton& skeleton, const AnimResource& resource, Array<u32>* map) {
    u32 tracks = resource.m_numTracks;
    map->release();
    map->resize(tracks);
    u32 found = 0;
    for (u32 i = 0; i < tracks; ++i) {
        (*map)[i] = skeleton.getBoneIndex(resource.tracks[i].nameHash);
        found += (*map)[i] != kNoBone ? 1 : 0;
    }
    // One exact match is enough to skip this pass, and the other tracks then stay at kNoBone. Only
    // track names are stripped; bone names are compared as stored.
    if (found == 0) {
        String stripped;
        for (u32 i = 0; i < tracks; ++i) {
            stripTrackNamespaces(resource.tracks[i].name.text(), &stripped);
            (*map)[i] = skeleton.getBoneIndexByName(stripped.text());
            found += (*map)[i] != kNoBone ? 1 : 0;
        }
    }
    return found;
}

Pose::Pose(const Skeleton* skeleton) : m_skeleton(skeleton) {
    u32 n = skeleton != nullptr ? skeleton->getNumBones() : 0;
    bones.resize(n);
    visible.resize(n);
    for (u32 i = 0; i < n; ++i) {
        visible[i] = 1;
    }
}

Pose::~Pose() { vertex.clear(); }

void Pose::setFromMatrices(const Matrix4* matrices) {
    if (matrices == nullptr) {
        return;
    }
    for (u32 i = 0; i < bones.count(); ++i) {
        srtFromMatrix4(&bones[i], matrices[i]);
    }
}

void Pose::toMatrices(Array<Matrix4>* out) const {
    u32 n = bones.count();
    // An array with enough capacity keeps its count, which may differ from n; the matrices written
    // number bones.count().
    if (out->capacity() < n) {
        out->release();
        out->resize(n);
    }
    for (u32 i = 0; i < n; ++i) {
        out->data()[i] = srtToMatrix4(bones[i]);
    }
}

// Linear search; both the bone and the key must match, and null means no such record.
AnimAttribute* Pose::findAttribute(u32 boneIndex, u32 key) {
    for (AnimAttribute& record : attributes) {
        if (record.boneIndex == boneIndex && record.key == key) {
            return &record;
        }
    }
    return nullptr;
}

bool Pose::bindBones(AnimationSet* set, AnimationInstance* instance) {
    AnimResource* resource = instance != nullptr ? instance->getAnimResource(false) : nullptr;
    if (resource == nullptr) {
        return false;
    }
    // The set's skeleton takes precedence over the pose's own.
    const Skeleton* skeleton = set != nullptr && set->getSkeleton() != nullptr ? set->getSkeleton() : m_skeleton;
    // With no skeleton at all the binding still succeeds: the map has its full length, with every
    // track unbound.
    if (skeleton == nullptr) {
        instance->boneMap.release();
        instance->boneMap.resize(resource->m_numTracks);
        for (u32& bone : instance->boneMap) {
            bone = kNoBone;
        }
        return true;
    }
    // The match count is ignored, so true does not mean that any track found a bone.
    mapTracksToBones(*skeleton, *resource, &instance->boneMap);
    return true;
}

// The tables belong to one instance at a time; a call for another instance leaves them alone.
void Pose::freeVertexDecoders(const AnimationInstance* owner) {
    if (vertex.ownerInstance == owner) {
        vertex.clear();
    }
}

} // namespace kelvo
