// Every model instance recomputes all its bones each frame: the pose update
// of a 200-bone instance (a chain, nothing playing) against 200 matrix
// products in a plain loop. The update may take at most three times as long.

#include "engine/core/math.h"
#include "engine/core/service.h"
#include "engine/resource/model_resource.h"
#include "engine/scene/sg_model_instance.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace kelvo;

constexpr u32 kBones = 200;

ResourceHandle chain() {
    auto model = std::make_unique<ModelResource>();
    for (u32 b = 0; b < kBones; ++b) {
        Matrix4 local;
        mat4FromAxisAngle(&local, Vector3{0.0f, 0.0f, 1.0f}, 0.01f * static_cast<f32>(b));
        // Set after the rotation call, which has the whole matrix as its output.
        local.m[3] = 0.1f;
        model->restTransforms.pushBack(local);
        model->transformNames.pushBack(String("bone"));
        model->transformProperties.pushBack(String(""));
        // The subtraction is done on signed values, so bone 0 gets parent -1 and is the root.
        // Every other parent has a lower index than its child.
        model->parents.pushBack(static_cast<i16>(static_cast<i32>(b) - 1));
    }
    // Runs once all four arrays are filled, and before the model is marked as loaded.
    model->prepareCpu();
    model->setState(Resource::stateLoaded);
    // release() gives up the unique_ptr's ownership, so from here the model is reached through the
    // handle.
    return ResourceHandle::make(model.release(), 1, ModelResource::typeRecord()->hash());
}

void BM_ModelPoseUpdate(benchmark::State& state) {
    ServiceRegistry::init();
    ResourceHandle handle = chain();
    SGModelInstance* instance = new SGModelInstance();
    // This reference keeps the instance alive through the timed loop. It is given up below, before
    // the handle to the model.
    instance->addRef();
    if (!instance->setModelHandle(handle)) {
        state.SkipWithError("the chain did not bind");
        return;
    }
    for (auto _ : state) {
        instance->updateNode(0);
        benchmark::DoNotOptimize(instance->boneModel.data());
    }
    instance->release();
    handle.release();
    ServiceRegistry::destroyAll(); // the culling switch's service

}

void BM_PlainMatrixProducts(benchmark::State& state) {
    Matrix4 local[kBones];
    Matrix4 model[kBones];
    for (u32 b = 0; b < kBones; ++b) {
        mat4FromAxisAngle(&local[b], Vector3{0.0f, 0.0f, 1.0f}, 0.01f * static_cast<f32>(b));
        local[b].m[3] = 0.1f;
    }
    for (auto _ : state) {
        model[0] = local[0];
        // Each product needs the previous model matrix, so the order must be ascending. Bone 0 is
        // a plain copy, which leaves 199 multiplications.
        for (u32 b = 1; b < kBones; ++b) {
            mat4Multiply(&model[b], local[b], model[b - 1]);
        }
        benchmark::DoNotOptimize(model);
    }
}

} // namespace

BENCHMARK(BM_ModelPoseUpdate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainMatrixProducts)->Unit(benchmark::kMicrosecond);
KELVO_BENCH_RATIO(ModelPose, "BM_ModelPoseUpdate", "BM_PlainMatrixProducts", 3.0);
