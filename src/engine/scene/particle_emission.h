#pragma once
// The particle record and the spawner: every initial property drawn from the
// settings' ranges, a place on or in the emitter shape, a direction and a
// speed, moved into the emitter's space. The draws come from one random
// source in a fixed order, so a fixed sequence reproduces a spawn.

#include "engine/core/math.h"
#include "engine/core/types.h"

namespace kelvo {

struct ParticleSettings;
class ParticlePalette;

// The unit emitters keep and particle system files store as their snapshot.
struct Particle {
    f32 position[3];
    f32 age;
    f32 velocity[3];
    f32 rotation;
    f32 previousPosition[3];
    u8 color[4];
    f32 size[2];
    f32 lifespan;
    f32 frame;
    f32 inverseMass;
    f32 negativeDrag;
    f32 phase;
    f32 ageRate;
};
static_assert(sizeof(Particle) == 80, "a particle record is 80 bytes");

// The age of a dead particle: the largest finite f32.
constexpr f32 kParticleDeadAge = 3.4028235e38f;

// The random source: a value in [0, 2147483647]. The C library's rand
// unless one is installed (tests install a fixed sequence); null restores it.
using ParticleRandomSource = i32 (*)();
void setParticleRandomSource(ParticleRandomSource source);
i32 particleRand();

// a + (r x 2^-31) x (b - a).
f32 randomRange(f32 a, f32 b);
inline f32 randomRange(const f32 range[2]) { return randomRange(range[0], range[1]); }
// Uniform on the sphere, by rejection from the cube.
Vector3 randomUnitVector();
// (x, 0, z) in the unit disc, by rejection.
Vector3 randomInDisc();
// One discarded draw, then an angle and a radius in [1 - thickness, 1]
// (shapeMode 0: [0, 1]).
Vector3 randomOnRing(u32 shapeMode, f32 thickness);

// The one conversion of file or animated floats to integers: NaN gives 0,
// values beyond the 64-bit range the nearest end.
i64 saturateToI64(f64 value);
// The low 8 bits of that conversion.
inline u8 lowByteOf(f64 value) { return static_cast<u8>(static_cast<u64>(saturateToI64(value)) & 0xFFu); }

// Fills n records in order. Answers how many were filled: fewer than n only
// when a sequential palette ran out during this call (the last point handed
// out ends the spawn).
u32 spawnParticles(Particle* records, u32 n, const ParticleSettings& settings, const SRT& emitter,
                   ParticlePalette* palette);

} // namespace kelvo
