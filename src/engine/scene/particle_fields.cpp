/*
 * Pushes particles around with fields, bounces or kills them at planes, and stores both kinds of
 * object as fixed-size records. ForceField, TurbulenceField3D and BobberField return a vector and
 * leave the particle alone, while TurbulenceField2D moves the particle itself and returns zero. A
 * record is a type tag, a padded name and a body. The write methods emit all three, but the read
 * methods start at the name, so the caller must consume the tag first and, for a field, pass it to
 * create to get the matching class.
 */
#include "engine/scene/particle_fields.h"

#include "engine/filesystem/stream.h"
#include "engine/scene/particle_emission.h"

#include <cmath>
#include <cstring>

namespace kelvo {

namespace {

constexpr f32 kTwoPi = 6.28318530717959f;
constexpr u32 kMaxRecordBytes = 109;

// memcpy lets the floats sit at any byte offset, which the force record needs: its matrix starts
// at body byte 13.
void putF32s(u8* at, const f32* values, u32 count) { std::memcpy(at, values, count * 4); }
void getF32s(const u8* at, f32* values, u32 count) { std::memcpy(values, at, count * 4); }

// At most 31 characters and a NUL in 32 zeroed bytes.
void putName(u8* at, const String& name) {
    std::memset(at, 0, kParticleRecordNameBytes);
    u32 length = name.length();
    if (length > kParticleRecordNameBytes - 1) {
        length = kParticleRecordNameBytes - 1;
    }
    std::memcpy(at, name.text(), length);
}

// The text up to the first NUL, or all 32 bytes.
void getName(const u8* at, String* name) {
    char text[kParticleRecordNameBytes + 1] = {};
    std::memcpy(text, at, kParticleRecordNameBytes);
    name->assign(text);
}

bool readRecord(Stream& stream, u8* bytes, u32 n) {
    const u32 got = stream.read(bytes, 1, n);
    if (got != n) {
        stream.onReadError(streamReport(n, got));
        return false;
    }
    return true;
}

bool writeRecord(Stream& stream, const void* bytes, u32 n) {
    const u32 put = stream.write(bytes, 1, n);
    if (put != n) {
        stream.onWriteError(streamReport(n, put));
        return false;
    }
    return true;
}

Vector3 particlePosition(const Particle& p) { return Vector3{p.position[0], p.position[1], p.position[2]}; }

} // namespace

// ---- ParticleField

ParticleField* ParticleField::create(u32 type) {
    switch (type) {
    case typeForce:
        return new ForceField();
    case typeTurbulence3D:
        return new TurbulenceField3D();
    case typeTurbulence2D:
        return new TurbulenceField2D();
    case typeBobber:
        return new BobberField();
    default:
        return nullptr;
    }
}

u32 ParticleField::bodyBytes(u32 type) {
    // Each size includes the 32-byte name. For the force field that is 32 + 12 for the vector + 1
    // flag byte + 64 for the matrix = 109. A change to a writeBody needs the same change here, and
    // kMaxRecordBytes must cover the largest entry.
    static const u32 s_bytes[4] = {109, 64, 52, 56};
    return type < 4 ? s_bytes[type] : 0;
}

bool ParticleField::write(Stream& stream) const {
    u8 bytes[4 + kMaxRecordBytes] = {};
    std::memcpy(bytes, &m_type, 4);
    putName(bytes + 4, m_name);
    writeBody(bytes + 4 + kParticleRecordNameBytes);
    return writeRecord(stream, bytes, 4 + bodyBytes(m_type));
}

bool ParticleField::read(Stream& stream) {
    u8 bytes[kMaxRecordBytes] = {};
    if (!readRecord(stream, bytes, bodyBytes(m_type))) {
        return false;
    }
    getName(bytes, &m_name);
    readBody(bytes + kParticleRecordNameBytes);
    return true;
}

f32 turbulenceAmount(f32 y, f32 rampTop, f32 rampBottom, f32 strength, f32 dt) {
    const f32 range = rampTop - rampBottom;
    f32 ratio = 1.0f;
    // Equal ramp ends would divide by zero, so the ratio then stays 1. With bottom 0, top 10, y 5,
    // strength 2 and dt 0.1 the result is 0.5 x 2 x 0.1 = 0.1. A top below the bottom makes the
    // ratio negative and clamps it to 0.
    if (range != 0.0f) {
        ratio = std::fabs(y - rampBottom) / range;
        ratio = ratio < 0.0f ? 0.0f : (ratio > 1.0f ? 1.0f : ratio);
    }
    return ratio * strength * dt;
}

// ---- ForceField

void ForceField::setTransform(const Matrix4& world) {
    if (localSpace != 0) {
        Matrix4 inverse;
        // A matrix without an inverse leaves the previous frame in use.
        if (mat4Inverse(world, &inverse)) {
            frame = inverse;
        }
    }
}

Vector3 ForceField::evaluate(Particle&, u32, f32) {
    // Only the 3x3 part is used, so translation has no effect on the force. The frame is applied
    // whatever localSpace says; the flag only decides whether setTransform replaces it.
    const f32* m = frame.m;
    return Vector3{m[0] * force[0] + m[1] * force[1] + m[2] * force[2],
                   m[4] * force[0] + m[5] * force[1] + m[6] * force[2],
                   m[8] * force[0] + m[9] * force[1] + m[10] * force[2]};
}

void ForceField::writeBody(u8* body) const {
    putF32s(body, force, 3);
    body[12] = localSpace;
    putF32s(body + 13, frame.m, 16);
}

void ForceField::readBody(const u8* body) {
    getF32s(body, force, 3);
    localSpace = body[12];
    getF32s(body + 13, frame.m, 16);
}

// ---- TurbulenceField3D

TurbulenceField3D::TurbulenceField3D() : ParticleField(typeTurbulence3D, "TurbulenceField3D") { ValueNoise::init(); }

Vector3 TurbulenceField3D::evaluate(Particle& particle, u32, f32 dt) {
    const f32 amount = turbulenceAmount(particle.position[1], rampTop, rampBottom, strength, dt);
    // The coordinates are rotated for each axis so the three samples differ, and the particle's
    // age slides them through the noise. The result already contains dt through amount.
    const f32 t = particle.age * timeScale;
    const f32 x = particle.position[0] * scale;
    const f32 y = particle.position[1] * scale;
    const f32 z = particle.position[2] * scale;
    return Vector3{ValueNoise::sample(x, y + t, z) * amount * weight[0],
                   ValueNoise::sample(y, z + t, x) * amount * weight[1],
                   ValueNoise::sample(z, x + t, y) * amount * weight[2]};
}

void TurbulenceField3D::writeBody(u8* body) const {
    const f32 values[8] = {scale, strength, timeScale, rampTop, rampBottom, weight[0], weight[1], weight[2]};
    putF32s(body, values, 8);
}

void TurbulenceField3D::readBody(const u8* body) {
    f32 values[8];
    getF32s(body, values, 8);
    scale = values[0];
    strength = values[1];
    timeScale = values[2];
    rampTop = values[3];
    rampBottom = values[4];
    weight[0] = values[5];
    weight[1] = values[6];
    weight[2] = values[7];
}

// ---- TurbulenceField2D

TurbulenceField2D::TurbulenceField2D() : ParticleField(typeTurbulence2D, "TurbulenceField2D") { ValueNoise::init(); }

Vector3 TurbulenceField2D::evaluate(Particle& particle, u32, f32 dt) {
    const Vector3 p = particlePosition(particle);
    const f32 r = std::sqrt(vec3LengthSquared(p));
    if (!(r > 0.0f)) {
        return Vector3{}; // the angles of the origin are undefined
    }
    const f32 amount = turbulenceAmount(p.y, rampTop, rampBottom, strength, dt);
    const f32 t = particle.age * timeScale;
    // Rounding can push the quotient just past 1, where acos gives NaN; hence the clamp.
    f32 theta = std::acos(std::fmax(-1.0f, std::fmin(1.0f, p.z / r)));
    f32 phi = std::atan2(p.y, p.x);
    // a, b and c are taken before either angle changes, so the phi sample does not depend on the
    // new theta. r is not altered, so the particle slides over a sphere around the origin.
    const f32 a = theta * scale;
    const f32 b = phi * scale;
    const f32 c = r * scale;
    theta += ValueNoise::sample(a, b + t, c) * amount;
    phi += ValueNoise::sample(b, c + t, a) * amount;
    particle.position[0] = r * std::sin(theta) * std::cos(phi);
    particle.position[1] = r * std::sin(theta) * std::sin(phi);
    particle.position[2] = r * std::cos(theta);
    particle.velocity[0] = particle.velocity[1] = particle.velocity[2] = 0.0f;
    return Vector3{};
}

void TurbulenceField2D::writeBody(u8* body) const {
    const f32 values[5] = {scale, strength, timeScale, rampTop, rampBottom};
    putF32s(body, values, 5);
}

void TurbulenceField2D::readBody(const u8* body) {
    f32 values[5];
    getF32s(body, values, 5);
    scale = values[0];
    strength = values[1];
    timeScale = values[2];
    rampTop = values[3];
    rampBottom = values[4];
}

// ---- BobberField

Vector3 BobberField::evaluate(Particle& particle, u32, f32) {
    // The phase spreads particles of equal age over the cycle. Phase 0.25 at age 0 gives w = pi/2;
    // with frequency 2 and amplitude 3 the component is 3 cos(pi) = -3.
    const f32 w = particle.phase * kTwoPi + particle.age;
    return Vector3{std::cos(w * frequency[0]) * amplitude[0], std::cos(w * frequency[1]) * amplitude[1],
                   std::cos(w * frequency[2]) * amplitude[2]};
}

void BobberField::writeBody(u8* body) const {
    putF32s(body, frequency, 3);
    putF32s(body + 12, amplitude, 3);
}

void BobberField::readBody(const u8* body) {
    getF32s(body, frequency, 3);
    getF32s(body + 12, amplitude, 3);
}

// ---- ParticleCollider

void ParticleCollider::setPlaneFromPoint() {
    // collide reads the plane and not the point, so a moved point has no effect until this runs.
    planeFromNormalPoint(&plane, plane.normal, Vector3{point[0], point[1], point[2]});
}

void ParticleCollider::collide(Particle& p, bool killOnCollision, u32, f32) {
    const Vector3 position = particlePosition(p);
    const f32 s = vec3Dot(plane.normal, position) + plane.d;
    if (s >= 0.0f) {
        return;
    }
    const Vector3 previous{p.previousPosition[0], p.previousPosition[1], p.previousPosition[2]};
    // Only a particle whose previous position was in front bounces; one that was already behind
    // falls through to the kill, whatever the flag.
    if (vec3Dot(plane.normal, previous) + plane.d >= 0.0f && !killOnCollision) {
        Vector3 velocity{p.velocity[0], p.velocity[1], p.velocity[2]};
        Vector3 dir = vec3Scale(velocity, -1.0f);
        if (vec3LengthSquared(dir) > 0.0f) {
            vec3Normalize(&dir);
            const f32 along = vec3Dot(dir, plane.normal);
            // A path along the plane never meets it: the position stays, as
            // for a particle at rest.
            if (along != 0.0f) {
                // Backs up along the path to the plane. With normal (0,1,0), d 0, y -1 and
                // velocity (0,-2,0), s is -1 and along is 1, so the particle moves up by 1 to y 0.
                // The reflection then gives (0,2,0), and a restitution of 0.5 leaves (0,1,0).
                const Vector3 moved = vec3Add(position, vec3Scale(dir, -s / along));
                p.position[0] = moved.x;
                p.position[1] = moved.y;
                p.position[2] = moved.z;
            }
        }
        velocity = vec3Sub(velocity, vec3Scale(plane.normal, 2.0f * vec3Dot(velocity, plane.normal)));
        // Scales the whole velocity, the part along the plane included; a negative restitution
        // counts as 0 and stops the particle.
        velocity = vec3Scale(velocity, std::fmax(restitution, 0.0f));
        p.velocity[0] = velocity.x;
        p.velocity[1] = velocity.y;
        p.velocity[2] = velocity.z;
        return;
    }
    p.age = kParticleDeadAge;
}

bool ParticleCollider::write(Stream& stream) const {
    u8 bytes[4 + kBodyBytes] = {};
    std::memcpy(bytes, &type, 4);
    putName(bytes + 4, m_name);
    u8* body = bytes + 4 + kParticleRecordNameBytes;
    const f32 values[10] = {plane.normal.x, plane.normal.y, plane.normal.z, plane.d, restitution,
                            unused[0],      unused[1],      point[0],       point[1], point[2]};
    putF32s(body, values, 10);
    return writeRecord(stream, bytes, sizeof bytes);
}

bool ParticleCollider::read(Stream& stream) {
    u8 bytes[kBodyBytes] = {};
    if (!readRecord(stream, bytes, kBodyBytes)) {
        return false;
    }
    getName(bytes, &m_name);
    f32 values[10];
    getF32s(bytes + kParticleRecordNameBytes, values, 10);
    // The plane is taken as stored and not rebuilt from the point, so the two agree only if the
    // record has them so.
    plane.normal = Vector3{values[0], values[1], values[2]};
    plane.d = values[3];
    restitution = values[4];
    unused[0] = values[5];
    unused[1] = values[6];
    point[0] = values[7];
    point[1] = values[8];
    point[2] = values[9];
    return true;
}

} // namespace kelvo
