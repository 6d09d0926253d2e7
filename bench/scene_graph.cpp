// Scene graph costs against baselines in the same run:
// - a burst of 1000 changes to the top of a 1000-node subtree, then one world
//   read of a leaf, against one change and one read (marking stops at nodes
//   already dirty, so the burst costs about one walk);
// - a scene update of a 10,000-node tree without components against two
//   depth-first walks of the same tree, one virtual no-op call per node and
//   walk.

#include "engine/core/service.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_node.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>


namespace {

using kelvo::f32;
using kelvo::Scene;
using kelvo::SGGroup;
using kelvo::SGTransform;
using kelvo::u32;

SGTransform* addTransform(Scene& scene, SGGroup* parent) {
    SGTransform* node = new SGTransform();
    scene.attachNode(node, false);
    parent->addChild(node);
    return node;
}

// top -> 9 transforms -> 110 transforms each: 1000 transforms in all.
struct DirtyFixture {
    Scene scene;
    SGTransform* top;
    SGTransform* leaf = nullptr;

    DirtyFixture() {
        top = addTransform(scene, scene.getRoot());
        for (int i = 0; i < 9; ++i) {
            SGTransform* middle = addTransform(scene, top);
            for (int j = 0; j < 110; ++j) {
                leaf = addTransform(scene, middle);
            }
        }
        scene.getRoot()->worldBounds();
    }
};

void runChanges(benchmark::State& state, int changes) {
    DirtyFixture f;
    f32 x = 0.0f;
    for (auto _ : state) {
        for (int i = 0; i < changes; ++i) {
            x += 1.0f;
            f.top->setLocalPosition({x, 0.0f, 0.0f});
        }
        benchmark::DoNotOptimize(f.leaf->worldSrt().position.x);
        state.PauseTiming();
        f.scene.getRoot()->worldBounds(); // every node clean again
        state.ResumeTiming();
    }
}

void BM_ThousandChangesThenOneRead(benchmark::State& state) { runChanges(state, 1000); }
void BM_OneChangeThenOneRead(benchmark::State& state) { runChanges(state, 1); }

constexpr int kTops = 100;
constexpr int kPerTop = 99;

// root -> 100 transforms -> 99 transforms each: 10,000 nodes.
struct UpdateFixture {
    Scene scene;

    UpdateFixture() {
        kelvo::ServiceRegistry::init();
        for (int i = 0; i < kTops; ++i) {
            SGTransform* top = addTransform(scene, scene.getRoot());
            for (int j = 0; j < kPerTop; ++j) {
                addTransform(scene, top);
            }
        }
    }
};

UpdateFixture& updateFixture() {
    static UpdateFixture s_fixture;
    return s_fixture;
}

// The baseline walks the very same nodes (every one a group here), calling
// the reserved hook, a virtual that does nothing.
void walk(kelvo::SGNode* node) {
    node->reservedHook();
    const SGGroup* group = static_cast<const SGGroup*>(node);
    for (u32 i = 0; i < group->childCount(); ++i) {
        walk(group->child(i));
    }
}

void BM_SceneUpdateTenThousandNodes(benchmark::State& state) {
    Scene& scene = updateFixture().scene;
    for (auto _ : state) {
        scene.update(0);
    }
}

void BM_TwoPlainWalks(benchmark::State& state) {
    Scene& scene = updateFixture().scene;
    for (auto _ : state) {
        walk(scene.getRoot());
        walk(scene.getRoot());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_ThousandChangesThenOneRead);
BENCHMARK(BM_OneChangeThenOneRead);
BENCHMARK(BM_SceneUpdateTenThousandNodes);
BENCHMARK(BM_TwoPlainWalks);

} // namespace

KELVO_BENCH_RATIO(DirtyBurst, "BM_ThousandChangesThenOneRead", "BM_OneChangeThenOneRead", 1.5);
KELVO_BENCH_RATIO(SceneUpdate, "BM_SceneUpdateTenThousandNodes", "BM_TwoPlainWalks", 2.5);
