// An animation file is read; once it loads it is added to a set over a
// four-bone skeleton, its vertex tracks are bound to two meshes whose
// targets fit the first stream, and it is evaluated for 40 frames: steps
// that wrap the clock, a crossfade into a second clip (the two-clip blend)
// and a seek back. Targets and attribute parameters are exactly as large as
// they say, so ASan catches a write past them.
#include "engine/animation/skeletal/animation_set.h"
#include "engine/animation/skeletal/vertex_animation.h"
#include "engine/core/hash.h"
#include "engine/filesystem/stream.h"
#include "engine/render/deformation_target.h"
#include "engine/render/material_parameter.h"
#include "engine/resource/anim_resource.h"

#include <cstdint>
#include <vector>

using namespace kelvo;

namespace {

constexpr u32 kTargetVertexLimit = 1 << 16;

class Target : public DeformationTarget {
public:
    explicit Target(u32 vertices) : m_data(vertices * 3), m_vertices(vertices) {}
    f32* getStreamData(u32 stream, u32* vertexCount) override {
        *vertexCount = stream == 0 ? m_vertices : 0;
        return stream == 0 ? m_data.data() : nullptr;
    }

private:
    std::vector<f32> m_data;
    u32 m_vertices;
};

// Every attribute gets one 8-byte parameter.
class FuzzSet : public AnimationSet {
public:
    void resolveAttributeTarget(void*, AnimAttribute& record, const AnimAttributeChannel&) override {
        record.target = &m_parameter;
    }

private:
    MaterialValueParameter m_parameter{1, 8};
};

const Skeleton& skeleton() {
    static const String names[4] = {String("root"), String("arm"), String("Body"), String("spine")};
    static const i16 parents[4] = {-1, 0, 0, 1};
    static const Skeleton s_skeleton(4, names, parents);
    return s_skeleton;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<u8> bytes(data, data + size);
    AnimResource* resource = new AnimResource();
    MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
    if (!resource->read(stream)) {
        delete resource;
        return 0;
    }
    resource->setState(Resource::stateLoaded);
    ResourceHandle handle = ResourceHandle::make(resource, 1, AnimResource::typeRecord()->hash());
    {
        u32 vertices = 3;
        if (resource->hasVertexAnimation() && resource->vertexTracks[0]->m_numStreams > 0) {
            u32 first = static_cast<u32>(resource->vertexTracks[0]->streams[0].m_numVertices);
            vertices = first <= kTargetVertexLimit ? first : 3;
        }
        Target body(vertices);
        Target head(vertices);
        DeformationTarget* targets[2] = {&body, &head};
        String meshes[2] = {String("Body"), String("Head")};

        FuzzSet set;
        set.setSkeleton(&skeleton());
        set.createPose(nullptr);
        int owner = 0;
        AnimationInstance* clip = set.addAnimation("clip", handle, 0, -1, true, false, &owner);
        AnimationInstance* other = set.addAnimation("other", handle, 2, 7, false, false, &owner);
        if (clip == nullptr || other == nullptr) {
            __builtin_trap();
        }
        bindVertexTracks(clip, meshes, 2, targets);
        bindVertexTracks(other, meshes, 2, targets);
        set.play("clip", true);
        clip->m_fixedTimeStep = clip->m_duration * 0.37f + 0.01f;
        clip->setTime(0.0f);
        for (int i = 0; i < 40; ++i) {
            if (i == 20) {
                set.crossfade("other", true, 0.5f);
                other->m_fixedTimeStep = 0.05f;
            }
            if (i == 30) {
                clip->setTime(0.0f); // a seek back
                other->setTime(0.0f);
            }
            set.evaluate();
        }
    }
    handle.release();
    return 0;
}
