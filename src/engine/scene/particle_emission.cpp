/*
 * Fills particle records from the ranges in the settings. spawnParticles draws age, colour, size
 * and the like first, then a direction, then calls shapePosition for a place in the emitter's
 * local space, and last moves both into world space. The draws made here pass through particleRand
 * and the shared s_source, so adding, removing or reordering one changes the later values of a
 * fixed sequence. In velocity mode 1 the shape may overwrite the direction, which is why
 * shapePosition runs after the other modes have set theirs.
 */
#include "engine/scene/particle_emission.h"

#include "engine/scene/particle_palette.h"
#include "engine/scene/particle_settings.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kelvo {

namespace {

constexpr f32 kPi = 3.14159265358979f;
constexpr f32 kRandScale = 4.656613e-10f; // 2^-31

i32 libraryRand() { return std::rand(); }

ParticleRandomSource s_source = libraryRand;

// Zero stays zero.
Vector3 normalisedOrZero(Vector3 v) {
    if (vec3LengthSquared(v) > 0.0f) {
        vec3Normalize(&v);
    }
    return v;
}

Vector3 vec(const f32 v[3]) { return Vector3{v[0], v[1], v[2]}; }

// The shape's position; the direction when the shape gives one (velocity
// mode 1).
Vector3 shapePosition(const ParticleSettings& s, ParticlePalette* palette, Vector3* direction) {
    const Vector3 p0 = vec(s.initialPos0);
    const Vector3 p1 = vec(s.initialPos1);
    const f32 R = s.maxRadius;
    const bool fromShape = s.velocityMode == 1;
    Vector3 position;
    switch (s.emitterShape) {
    case 0: {
        // Drawn even when shapeMode is 0 and k goes unused, so the box takes this step of the
        // sequence in both modes.
        const u32 k = static_cast<u32>(particleRand());
        if (s.shapeMode == 0) {
            position.x = randomRange(p0.x, p1.x);
            position.y = randomRange(p0.y, p1.y);
            position.z = randomRange(p0.z, p1.z);
        } else if (s.shapeMode == 1) {
            f32 t[3];
            const u32 face = k % 5;
            const u32 a = face % 3;
            t[a] = face < 3 ? 0.0f : 1.0f;
            t[(a + 1) % 3] = randomRange(0.0f, 1.0f);
            t[(a + 2) % 3] = randomRange(0.0f, 1.0f);
            position = Vector3{p0.x + t[0] * (p1.x - p0.x), p0.y + t[1] * (p1.y - p0.y), p0.z + t[2] * (p1.z - p0.z)};
        }
        if (fromShape) {
            *direction = normalisedOrZero(position);
        }
        break;
    }
    case 1:
    case 2: {
        Vector3 u = randomUnitVector();
        // Folding y upwards turns the sphere into its upper half; u keeps its length.
        if (s.emitterShape == 2) {
            u.y = std::fabs(u.y);
        }
        Vector3 centre;
        f32 radius = R;
        f32 lower = 0.0f;
        if (R > 0.0f) {
            lower = s.minRadius / R;
        } else {
            // Without a maxRadius the sphere is fitted to the two corners: (0,0,0) and (2,4,4) are
            // 6 apart, giving centre (1,2,2) and radius 3.
            centre = vec3Scale(vec3Add(p0, p1), 0.5f);
            radius = std::sqrt(vec3LengthSquared(vec3Sub(p1, p0))) * 0.5f;
        }
        if (s.shapeMode == 1) {
            position = vec3Add(centre, vec3Scale(u, radius));
        } else {
            position = vec3Add(centre, vec3Scale(u, std::sqrt(randomRange(lower, 1.0f)) * radius));
        }
        if (fromShape) {
            *direction = u;
        }
        break;
    }
    case 3: {
        const f32 r = randomRange(0.0f, 1.0f);
        position = vec3Add(p0, vec3Scale(vec3Sub(p1, p0), r));
        if (fromShape) {
            const Vector3 w = randomUnitVector();
            *direction = normalisedOrZero(
                vec3Cross(normalisedOrZero(vec3Sub(p1, p0)), normalisedOrZero(vec3Sub(w, p0))));
        }
        break;
    }
    case 4: {
        const f32 cx = (p0.x + p1.x) * 0.5f;
        const f32 cz = (p0.z + p1.z) * 0.5f;
        f32 radius = R;
        if (R <= 0.0f) {
            const f32 dx = p1.x - p0.x;
            const f32 dz = p1.z - p0.z;
            // Half the diagonal of the x-z rectangle: sides of 3 and 4 give 2.5.
            radius = std::sqrt(dx * dx + dz * dz) * 0.5f;
        }
        const f32 h = std::fabs(p1.y - p0.y);
        if (s.shapeMode == 1) {
            const f32 caps = 2.0f * kPi * radius * radius;
            const f32 total = caps + 2.0f * kPi * radius * h;
            // share is one cap's part of the whole surface, so twice it is the chance of landing
            // on a cap. With radius 1 and height 1 the caps have 2 pi of 4 pi, share is 0.25 and
            // about half the points go to the caps. A zero total cannot be divided by, so share
            // becomes 0 and the side is used.
            const f32 share = total > 0.0f ? kPi * radius * radius / total : 0.0f;
            if (2.0f * share > randomRange(0.0f, 1.0f)) {
                const Vector3 d = randomInDisc();
                const f32 y = randomRange(-1.0f, 1.0f) < 0.0f ? p0.y : p1.y;
                position = Vector3{cx + radius * d.x, y, cz + radius * d.z};
            } else {
                const f32 angle = randomRange(0.0f, 2.0f * kPi);
                const f32 y = randomRange(p0.y, p1.y);
                position = Vector3{cx + radius * std::cos(angle), y, cz + radius * std::sin(angle)};
            }
        } else {
            const Vector3 d = randomInDisc();
            const f32 y = randomRange(p0.y, p1.y);
            position = Vector3{cx + radius * d.x, y, cz + radius * d.z};
        }
        if (fromShape) {
            *direction = normalisedOrZero(position);
        }
        break;
    }
    case 5: {
        const Vector3 q = randomOnRing(s.shapeMode, s.ringThickness);
        const f32 y = randomRange(p0.y, p1.y);
        position = Vector3{std::fabs(p1.x - p0.x) * q.x + (p0.x + p1.x) * 0.5f, y,
                           std::fabs(p1.z - p0.z) * q.z + (p0.z + p1.z) * 0.5f};
        break;
    }
    case 6:
        if (palette != nullptr) {
            position = palette->sample();
        }
        break;
    default:
        break;
    }
    return position;
}

} // namespace

void setParticleRandomSource(ParticleRandomSource source) { s_source = source != nullptr ? source : libraryRand; }

i32 particleRand() { return s_source(); }

// A draw of 1073741824 is half of 2^31, so randomRange(2, 6) gives 4. The largest draw rounds up
// to 2^31 when it becomes an f32, so b itself can come out.
f32 randomRange(f32 a, f32 b) { return a + (static_cast<f32>(particleRand()) * kRandScale) * (b - a); }

Vector3 randomUnitVector() {
    // A source stuck on one value could reject for ever; after many tries
    // the last draw is taken as it is.
    Vector3 v;
    // The ball fills pi/6, about 52 %, of the cube, so an even source needs about two tries on
    // average. Dropping the corners keeps diagonal directions from being favoured.
    for (u32 tries = 0; tries < 1000; ++tries) {
        v.x = randomRange(-1.0f, 1.0f);
        v.y = randomRange(-1.0f, 1.0f);
        v.z = randomRange(-1.0f, 1.0f);
        if (vec3LengthSquared(v) <= 1.0f) {
            break;
        }
    }
    return normalisedOrZero(v);
}

Vector3 randomInDisc() {
    Vector3 v;
    for (u32 tries = 0; tries < 1000; ++tries) {
        v.x = randomRange(-1.0f, 1.0f);
        v.z = randomRange(-1.0f, 1.0f);
        if (v.x * v.x + v.z * v.z <= 1.0f) {
            break;
        }
    }
    v.y = 0.0f;
    return v;
}

Vector3 randomOnRing(u32 shapeMode, f32 thickness) {
    (void)randomRange(0.0f, 1.0f);
    const f32 angle = randomRange(-kPi, kPi);
    // The thickness counts inwards from the unit circle: 0.25 with a non-zero shapeMode gives
    // radii from 0.75 to 1.
    const f32 rho = randomRange(shapeMode != 0 ? 1.0f - thickness : 0.0f, 1.0f);
    return Vector3{rho * std::cos(angle), 0.0f, rho * std::sin(angle)};
}

i64 saturateToI64(f64 value) {
    // NaN fails both comparisons below and would reach the cast, where converting it is undefined.
    if (std::isnan(value)) {
        return 0;
    }
    // The constant rounds to 2^63 as an f64, the first value an i64 cannot hold, so >= stops it
    // before the cast.
    if (value >= 9223372036854775807.0) {
        return INT64_MAX;
    }
    if (value <= -9223372036854775808.0) {
        return INT64_MIN;
    }
    return static_cast<i64>(value);
}

u32 spawnParticles(Particle* records, u32 n, const ParticleSettings& s, const SRT& emitter,
                   ParticlePalette* palette) {
    const Matrix4 matrix = srtToMatrix4(emitter);
    const bool paletteShape = s.emitterShape == 6 && palette != nullptr;
    // Taken once before the loop, so a palette already exhausted at entry does not cut the spawn
    // short; only one that runs out during this call does.
    const bool paletteRunning = paletteShape && palette->isSequential() && !palette->isExhausted();
    for (u32 i = 0; i < n; ++i) {
        Particle& p = records[i];
        std::memset(&p, 0, sizeof p);
        p.age = randomRange(s.initialLife);
        p.rotation = randomRange(s.initialRotation);
        // One fraction c blends all four channels, so a colour lies on the line between the two
        // end colours.
        const f32 c = randomRange(0.0f, 1.0f);
        for (u32 k = 0; k < 4; ++k) {
            const f32 channel = s.initialColor0[k] + c * (s.initialColor1[k] - s.initialColor0[k]);
            // Out-of-range channels wrap instead of clamping: 1.5 gives 382.5, truncated to 382,
            // whose low byte is 126.
            p.color[k] = lowByteOf(static_cast<f64>(channel) * 255.0);
        }
        const f32 sz = randomRange(0.0f, 1.0f);
        p.size[0] = s.initialSize0[0] + sz * (s.initialSize1[0] - s.initialSize0[0]);
        p.size[1] = s.initialSize0[1] + sz * (s.initialSize1[1] - s.initialSize0[1]);
        p.lifespan = randomRange(s.lifeSpan);
        p.frame = randomRange(static_cast<f32>(s.initialFrame0), static_cast<f32>(s.initialFrame1));
        // A mass of exactly 0 cannot be inverted: such a particle ignores
        // forces and drag rather than flying off to infinity.
        const f32 mass = randomRange(s.mass);
        p.inverseMass = mass != 0.0f ? 1.0f / mass : 0.0f;
        p.negativeDrag = -randomRange(s.drag);
        p.phase = randomRange(0.0f, 1.0f);
        const f32 speed = randomRange(s.initialSpeed);
        Vector3 direction;
        if (s.velocityMode == 0) {
            direction = randomUnitVector();
        } else if (s.velocityMode == 2) {
            direction.x = randomRange(s.initialVelocity0[0], s.initialVelocity1[0]);
            direction.y = randomRange(s.initialVelocity0[1], s.initialVelocity1[1]);
            direction.z = randomRange(s.initialVelocity0[2], s.initialVelocity1[2]);
            direction = normalisedOrZero(direction);
        }
        const Vector3 local = shapePosition(s, palette, &direction);
        Vector3 world;
        mat34TransformPoint(&world, matrix, local);
        // Only the rotation is applied, so the emitter's scale and translation leave the speed
        // alone.
        const Vector3 turned = quatRotateVec3(emitter.rotation, direction);
        p.position[0] = p.previousPosition[0] = world.x;
        p.position[1] = p.previousPosition[1] = world.y;
        p.position[2] = p.previousPosition[2] = world.z;
        p.velocity[0] = turned.x * speed;
        p.velocity[1] = turned.y * speed;
        p.velocity[2] = turned.z * speed;
        p.ageRate = 1.0f;
        // Tested after record i is complete, so that record counts: running out at i = 2 answers
        // 3.
        if (paletteRunning && palette->isExhausted()) {
            return i + 1;
        }
    }
    return n;
}

} // namespace kelvo
