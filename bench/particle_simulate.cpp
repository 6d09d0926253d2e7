// 16,384 immortal particles with one force field and drag, no colliders,
// through the emitter's simulate, against a plain loop applying the same
// age, frame, force, drag, midpoint integration and box growth (through the
// inverse world matrix) to an array of the same records. The emitter may
// take at most 1.5 times the loop's time per step.

#include "engine/core/service.h"
#include "engine/filesystem/stream.h"
#include "engine/resource/particle_system_resource.h"
#include "engine/scene/enable_manager.h"
#include "engine/scene/particle_fields.h"
#include "engine/scene/sg_particle_emitter.h"
#include "particle_writer.h"
#include "support/ratio.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

using namespace kelvo;

namespace {

// Must agree with the two particle counts written out in makeSystem's text, or the two benchmarks
// would do different amounts of work.
constexpr u32 kParticles = 16384;
constexpr f32 kDt = 1.0f / 60.0f;

// The description is parsed, written out in binary form and read back through a stream, so the
// resource is filled by its own read. The caller owns the result and deletes it.
ParticleSystemResource* makeSystem() {
    tools::ParticleSystemDesc desc;
    std::string error;
    std::vector<u8> bytes;
    // The plain loop repeats these values by hand: 10 frames a second, 8 frames that loop, and a
    // force of -1 along y. Change them in both places. With an emit rate of 0 and equal initial
    // and maximum counts, the population doesn't grow during the run.
    tools::parseParticleSystem("set lifeMode 1\nset initialNumParticles 16384\nset maxParticles 16384\n"
                               "set emitRate 0\nset frameRate 10\nset numFrames 8\nset frameLoop 1\n"
                               "set initialSpeed 1 2\nfield force Wind 0 -1 0 0\n",
                               &desc, &error);
    tools::writeParticleSystem(desc, &bytes, &error);
    auto* system = new ParticleSystemResource();
    MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
    system->read(stream);
    return system;
}

void BM_EmitterSimulate(benchmark::State& state) {
    ServiceRegistry::init();
    // The enable manager is one of the services, so ServiceRegistry::init has to come first.
    getEnableManager()->setEnabled(EnableManager::kParticles, true);
    ParticleSystemResource* system = makeSystem();
    SGParticleEmitter* emitter = new SGParticleEmitter();
    emitter->addRef();
    emitter->bind(system);
    emitter->setLocalPosition(Vector3{1.0f, 2.0f, 3.0f});
    // One step before timing, so that what the first step sets up isn't counted.
    emitter->simulate(0, kDt);
    for (auto _ : state) {
        emitter->simulate(0, kDt);
        benchmark::DoNotOptimize(emitter->getParticles().data());
    }
    // Released before the system is deleted, because the emitter is still bound to it.
    emitter->release();
    delete system;
}
BENCHMARK(BM_EmitterSimulate);

void BM_PlainParticleLoop(benchmark::State& state) {
    std::vector<Particle> particles(kParticles);
    for (u32 i = 0; i < kParticles; ++i) {
        particles[i] = tools::snapshotParticle(static_cast<f32>(i % 13), 0.0f, static_cast<f32>(i % 7), 10.0f);
        // The drag is stored negative and multiplied by the velocity, so the force points against
        // the motion: a velocity of 1 along x gives -0.1.
        particles[i].negativeDrag = -0.1f;
        particles[i].velocity[0] = 1.0f;
    }
    SRT srt;
    // The emitter's own position, so both sides transform points by the same offset. The inverse
    // is worked out once, as the placement never changes.
    srt.position = Vector3{1.0f, 2.0f, 3.0f};
    const Matrix4 world = srtToMatrix4(srt);
    Matrix4 toLocal;
    mat4Inverse(world, &toLocal);
    ForceField field;
    field.force[1] = -1.0f;
    for (auto _ : state) {
        Box box;
        field.setTransform(world);
        // Counts down from 16383 to 0. The test comes before the decrement takes effect in the
        // body, so the unsigned index never wraps inside the loop.
        for (u32 i = kParticles; i-- > 0;) {
            Particle& p = particles[i];
            // A negative rate lets the age run back, but not below 0, and is then made positive,
            // so from the next step on the age grows.
            p.age += kDt * p.ageRate;
            p.age = std::fmax(p.age, 0.0f);
            p.ageRate = std::fabs(p.ageRate);
            p.frame += 10.0f * kDt;
            // A step adds 10/60, about 0.167. A frame of exactly 8 stays, while 8.1 wraps to 0.1.
            if (p.frame > 8.0f) {
                p.frame = std::fmod(p.frame, 8.0f);
            }
            Vector3 force = field.evaluate(p, 0, kDt);
            force = vec3Add(force, Vector3{p.velocity[0] * p.negativeDrag, p.velocity[1] * p.negativeDrag,
                                           p.velocity[2] * p.negativeDrag});
            const Vector3 a = vec3Scale(force, p.inverseMass);
            const f32 ak[3] = {a.x, a.y, a.z};
            for (u32 k = 0; k < 3; ++k) {
                p.previousPosition[k] = p.position[k];
                // Position moves by the old velocity plus half of this step's change, so it must
                // be updated before the velocity. Starting at rest with an acceleration of -1, one
                // step moves it by -1/7200 and leaves a velocity of -1/60.
                p.position[k] += (p.velocity[k] + ak[k] * kDt * 0.5f) * kDt;
                p.velocity[k] += ak[k] * kDt;
            }
            Vector3 local;
            // The box is kept in the emitter's space while the particles are in world space, hence
            // the inverse transform of each new position.
            mat34TransformPoint(&local, toLocal, Vector3{p.position[0], p.position[1], p.position[2]});
            box.expandByPoint(local);
        }
        benchmark::DoNotOptimize(box);
    }
}
BENCHMARK(BM_PlainParticleLoop);

} // namespace

KELVO_BENCH_RATIO(ParticleSimulate, "BM_EmitterSimulate", "BM_PlainParticleLoop", 1.5);
