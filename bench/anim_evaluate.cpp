// The keyframe cache makes each sample's key search start where the last one
// ended: steady playback of a 100-track clip with 200 keys per channel must
// take at most half the time of the same evaluations with the cache zeroed
// before each (every search from key 0). Vertex animation keeps its last two
// decoded frames: playing a 5,000-vertex track forward one frame per
// evaluation must take at most half the time of evaluations at random frames.
#include "anim_writer.h"
#include "engine/animation/skeletal/animation_set.h"
#include "engine/animation/skeletal/vertex_animation.h"
#include "engine/render/deformation_target.h"
#include "engine/resource/anim_resource.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace {

using namespace kelvo;

// Two clips are built in memory and evaluated through an AnimationSet. Each fixture writes a clip,
// wraps it in a loaded resource, ties it to a skeleton and a set, and starts playback; the timed
// loops then touch just the instance's time or key cache and call evaluate. Both fixtures are
// function-local statics, so building happens on first use, ahead of the timed loop, and the two
// benchmarks that share a fixture also share its playback state.
constexpr u32 kTracks = 100;
constexpr u32 kKeys = 200;
constexpr u32 kVertices = 5000;
constexpr u32 kVertexFrames = 64;

// The clip is built straight into the resource instead of being read from a file, so the loaded
// state is set by hand before the handle is made. A build failure aborts, so no benchmark can
// report the time of an empty clip.
ResourceHandle loaded(const tools::ClipDesc& clip) {
    AnimResource* resource = new AnimResource();
    std::string error;
    if (!tools::buildClip(clip, resource, &error)) {
        std::abort();
    }
    resource->setState(Resource::stateLoaded);
    return ResourceHandle::make(resource, 1, AnimResource::typeRecord()->hash());
}

struct BoneClip {
    BoneClip() {
        tools::ClipDesc clip;
        // Keys sit on every second frame, so 200 keys span frames 0 to 398 of 400 and each pair of
        // keys has a frame between them.
        clip.frames = kKeys * 2;
        clip.rate = 30;
        std::vector<String> names;
        for (u32 t = 0; t < kTracks; ++t) {
            tools::TrackDesc track;
            track.name = "bone" + std::to_string(t);
            names.push_back(String(track.name.c_str()));
            for (u32 c = 0; c < 3; ++c) {
                // Channel 1 holds rotations; channels 0 and 2 both use the position format.
                track.channels[c] = c == 1 ? tools::rotationChannel() : tools::positionChannel();
                for (u32 k = 0; k < kKeys; ++k) {
                    tools::KeyDesc key;
                    key.frame = k * 2;
                    // Adding the track number as a phase gives each track its own curve.
                    key.v[0] = std::sin(0.1 * k + t);
                    key.v[1] = c == 1 ? 0.0 : std::cos(0.2 * k);
                    key.v[3] = 1.0;
                    track.channels[c].keys.push_back(key);
                }
            }
            clip.tracks.push_back(track);
        }
        // The skeleton's bones take the same names as the tracks, in the same order: track 7 and
        // bone 7 are both "bone7".
        skeleton.reset(new Skeleton(kTracks, names.data(), nullptr));
        handle = loaded(clip);
        set.reset(new AnimationSet());
        set->setSkeleton(skeleton.get());
        set->createPose(nullptr);
        instance = set->addAnimation("clip", handle, 0, -1, true, false, nullptr);
        set->play("clip", false);
        instance->m_fixedTimeStep = 1.0f / 30.0f;
        // At 0.8 of the clip the sample falls near key 160 of 200, so a search from key 0 has a
        // long way to go while a cached one starts beside its answer. The time is set once here
        // and the bone loops leave it alone.
        instance->m_time = instance->m_duration * 0.8f;
    }
    // Members are destroyed in reverse order, so the set goes before the handle and the skeleton
    // whose raw pointer it was given. Keep the set declared after them.
    std::unique_ptr<Skeleton> skeleton;
    ResourceHandle handle;
    std::unique_ptr<AnimationSet> set;
    AnimationInstance* instance = nullptr;
};

BoneClip& boneClip() {
    static BoneClip clip;
    return clip;
}

void evaluateBones(benchmark::State& state, bool zeroCache) {
    BoneClip& clip = boneClip();
    for (auto _ : state) {
        if (zeroCache) {
            // The byte count assumes u32 cache entries. The clearing runs inside the timed loop,
            // so its cost is part of the cold figure.
            std::memset(clip.instance->m_frameCache.data(), 0, clip.instance->m_frameCache.count() * sizeof(u32));
        }
        clip.set->evaluate();
        benchmark::DoNotOptimize(clip.set->getPose()->bones[0].position.x);
    }
}

void BM_AnimEvaluateSteady(benchmark::State& state) { evaluateBones(state, false); }
void BM_AnimEvaluateColdCache(benchmark::State& state) { evaluateBones(state, true); }

class Target : public DeformationTarget {
public:
    // Stream 0 is the one stream offered, with three floats per vertex; a request for another gets
    // null and a count of 0.
    f32* getStreamData(u32 stream, u32* vertexCount) override {
        *vertexCount = stream == 0 ? kVertices : 0;
        return stream == 0 ? data.data() : nullptr;
    }
    std::vector<f32> data = std::vector<f32>(kVertices * 3);
};

struct VertexClip {
    VertexClip() {
        tools::ClipDesc clip;
        clip.frames = kVertexFrames;
        clip.rate = 30;
        tools::VertexTrackDesc track;
        track.name = "Body";
        track.vertexCount = kVertices;
        track.tolerance = 0.001f;
        for (u32 f = 0; f < kVertexFrames; ++f) {
            std::vector<f32> frame;
            for (u32 v = 0; v < kVertices; ++v) {
                // The vertices form a grid of 100 by 50 with 0.05 spacing: vertex 250 is at x =
                // 2.5, z = 0.1. From frame to frame y alone changes, as a wave of height 0.3.
                f32 x = static_cast<f32>(v % 100) * 0.05f;
                f32 z = static_cast<f32>(v / 100) * 0.05f;
                frame.push_back(x);
                frame.push_back(0.3f * std::sin(0.2f * f + x + z));
                frame.push_back(z);
            }
            track.frames.push_back(frame);
        }
        clip.vertexTracks.push_back(track);
        // One bone is enough, because this clip has no bone tracks.
        skeleton.reset(new Skeleton(1, nullptr, nullptr));
        handle = loaded(clip);
        set.reset(new AnimationSet());
        set->setSkeleton(skeleton.get());
        set->createPose(nullptr);
        instance = set->addAnimation("clip", handle, 0, -1, true, false, nullptr);
        // The name must equal the vertex track's name above; entry 0 of both arrays then pairs
        // that track with target, whose data the loops read back.
        String names[1] = {String("Body")};
        DeformationTarget* targets[1] = {&target};
        bindVertexTracks(instance, names, 1, targets);
        set->play("clip", false);
    }
    Target target;
    std::unique_ptr<Skeleton> skeleton;
    ResourceHandle handle;
    std::unique_ptr<AnimationSet> set;
    AnimationInstance* instance = nullptr;
};

VertexClip& vertexClip() {
    static VertexClip clip;
    return clip;
}

void BM_VertexAnimForward(benchmark::State& state) {
    VertexClip& clip = vertexClip();
    u32 frame = 0;
    for (auto _ : state) {
        // The extra 0.001 s puts the time 0.03 frames past the frame's start, so rounding in the
        // division cannot drop it into the frame before. Frame 3 gives 0.101 s, or 3.03 frames.
        clip.instance->m_time = static_cast<f32>(frame) / 30.0f + 0.001f;
        clip.set->evaluate();
        // After frame 63 the playback wraps to 0, so one evaluation in 64 is a jump backwards.
        frame = (frame + 1) % kVertexFrames;
        benchmark::DoNotOptimize(clip.target.data[0]);
    }
}

void BM_VertexAnimRandom(benchmark::State& state) {
    VertexClip& clip = vertexClip();
    // The fixed seed gives the same order of frames each time this function is entered.
    std::mt19937 random(11);
    for (auto _ : state) {
        clip.instance->m_time = static_cast<f32>(random() % kVertexFrames) / 30.0f + 0.001f;
        clip.set->evaluate();
        benchmark::DoNotOptimize(clip.target.data[0]);
    }
}

} // namespace

BENCHMARK(BM_AnimEvaluateSteady)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnimEvaluateColdCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VertexAnimForward)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VertexAnimRandom)->Unit(benchmark::kMicrosecond);
// The strings have to match the registered function names; renaming a benchmark means changing
// them here too.
KELVO_BENCH_RATIO(AnimCache, "BM_AnimEvaluateSteady", "BM_AnimEvaluateColdCache", 0.5);
KELVO_BENCH_RATIO(VertexForward, "BM_VertexAnimForward", "BM_VertexAnimRandom", 0.5);
