// A particle system file is read from memory (no device, renderer or
// palette file); a system that reads and stays within the harness's limits
// is bound to an emitter that runs a few steps with a fixed random sequence:
// the first step (snapshot or initial particles), emission, every field and
// collider, the life rules and the removal of the dead.
#include "engine/core/service.h"
#include "engine/filesystem/stream.h"
#include "engine/scene/enable_manager.h"
#include "engine/resource/particle_system_resource.h"
#include "engine/scene/particle_emission.h"
#include "engine/scene/particle_settings.h"
#include "engine/scene/sg_particle_emitter.h"

#include <cstdint>
#include <vector>

using namespace kelvo;

namespace {

constexpr u32 kHarnessLimit = 65536;

u32 s_state = 1;

// The particle switch lives for the process; kept here too, so that it
// stays reachable after the registry's own tables are gone at exit.
EnableManager* s_switches = nullptr;

i32 fixedRand() {
    s_state = s_state * 1103515245u + 12345u;
    return static_cast<i32>((s_state >> 1) & 0x7FFFFFFFu);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (s_switches == nullptr) {
        ServiceRegistry::init();
        s_switches = getEnableManager();
    }
    std::vector<u8> bytes(data, data + size);
    ParticleSystemResource* system = new ParticleSystemResource();
    MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
    const bool read = system->read(stream);
    const ParticleSettings& s = system->settings();
    if (read && s.maxParticles <= kHarnessLimit && s.initialNumParticles <= kHarnessLimit &&
        system->snapshot().count() <= kHarnessLimit) {
        s_state = 1;
        setParticleRandomSource(fixedRand);
        SGParticleEmitter* emitter = new SGParticleEmitter();
        emitter->addRef();
        emitter->bind(system);
        emitter->setLocalPosition(Vector3{1.0f, 2.0f, 3.0f});
        const f32 steps[] = {0.0f, 0.016f, 0.5f, 0.016f, 2.0f, 0.1f};
        for (f32 dt : steps) {
            emitter->simulate(0, dt);
        }
        emitter->reset();
        emitter->simulate(0, 0.25f);
        emitter->release();
        setParticleRandomSource(nullptr);
    }
    delete system;
    return 0;
}
