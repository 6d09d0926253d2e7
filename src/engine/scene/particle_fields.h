#pragma once
// Force fields and plane colliders acting on particles: a constant force, a
// 3-D noise force, a noise displacement on a sphere, an oscillating force,
// and a plane that bounces particles back or kills them. Each has a file
// record: u32 type (read by the particle system), a 32-byte NUL-padded
// name, then its body.

#include "engine/core/math.h"
#include "engine/core/string.h"
#include "engine/core/types.h"

namespace kelvo {

class Stream;
struct Particle;

constexpr u32 kParticleRecordNameBytes = 32;

class ParticleField {
public:
    enum Type : u32 { typeForce = 0, typeTurbulence3D = 1, typeTurbulence2D = 2, typeBobber = 3 };

    virtual ~ParticleField() = default;
    // The emitter's world matrix, once per step.
    virtual void setTransform(const Matrix4&) {}
    virtual Vector3 evaluate(Particle& particle, u32 fieldIndex, f32 dt) = 0;
    // The type, the name and the body; false on a short write.
    bool write(Stream& stream) const;
    // The name and the body (the type was read by the caller); false on a
    // short read, reported to the stream's hook.
    bool read(Stream& stream);

    // The field of that type, or null for an unknown one.
    static ParticleField* create(u32 type);
    // Body bytes after the name, for a known type; 0 otherwise.
    static u32 bodyBytes(u32 type);

    const String& name() const { return m_name; }
    void setName(const char* name) { m_name.assign(name); }
    u32 type() const { return m_type; }

protected:
    ParticleField(u32 type, const char* name) : m_name(name), m_type(type) {}
    virtual void writeBody(u8* body) const = 0;
    virtual void readBody(const u8* body) = 0;

    String m_name;
    u32 m_type;
};

class ForceField : public ParticleField {
public:
    ForceField() : ParticleField(typeForce, "ForceField") {}
    // In local space the frame becomes the inverse of the world matrix; a
    // matrix without an inverse keeps the previous frame.
    void setTransform(const Matrix4& world) override;
    // The force through the frame's upper 3 x 3.
    Vector3 evaluate(Particle& particle, u32 fieldIndex, f32 dt) override;

    f32 force[3] = {0.0f, 0.0f, 0.0f};
    u8 localSpace = 0;
    Matrix4 frame;

protected:
    void writeBody(u8* body) const override;
    void readBody(const u8* body) override;
};

class TurbulenceField3D : public ParticleField {
public:
    TurbulenceField3D();
    Vector3 evaluate(Particle& particle, u32 fieldIndex, f32 dt) override;

    f32 scale = 10.0f;
    f32 strength = 1.0f;
    f32 timeScale = 1.0f;
    f32 rampTop = 1.0f;
    f32 rampBottom = 0.0f;
    f32 weight[3] = {1.0f, 1.0f, 1.0f};

protected:
    void writeBody(u8* body) const override;
    void readBody(const u8* body) override;
};

// Moves the particle itself over the sphere through its position; answers
// no force.
class TurbulenceField2D : public ParticleField {
public:
    TurbulenceField2D();
    Vector3 evaluate(Particle& particle, u32 fieldIndex, f32 dt) override;

    f32 scale = 10.0f;
    f32 strength = 1.0f;
    f32 timeScale = 1.0f;
    f32 rampTop = 1.0f;
    f32 rampBottom = 0.0f;

protected:
    void writeBody(u8* body) const override;
    void readBody(const u8* body) override;
};

class BobberField : public ParticleField {
public:
    BobberField() : ParticleField(typeBobber, "BobberField") {}
    Vector3 evaluate(Particle& particle, u32 fieldIndex, f32 dt) override;

    f32 frequency[3] = {0.0f, 0.0f, 0.0f};
    f32 amplitude[3] = {0.0f, 0.0f, 0.0f};

protected:
    void writeBody(u8* body) const override;
    void readBody(const u8* body) override;
};

// The ramp of both turbulence fields: clamp(|y - bottom| / (top - bottom),
// 0, 1) x strength x dt; a range of 0 counts as ratio 1.
f32 turbulenceAmount(f32 y, f32 rampTop, f32 rampBottom, f32 strength, f32 dt);

class ParticleCollider {
public:
    static constexpr u32 kBodyBytes = 72;

    ParticleCollider() : m_name("collider") {}
    virtual ~ParticleCollider() = default;
    // Behind the plane: a particle coming from the front bounces back onto
    // it (unless killOnCollision); one already behind, or any with
    // killOnCollision, dies.
    virtual void collide(Particle& particle, bool killOnCollision, u32 colliderIndex, f32 dt);
    bool write(Stream& stream) const;
    bool read(Stream& stream);
    // The plane: the normalised normal through the point.
    void setPlaneFromPoint();

    const String& name() const { return m_name; }
    void setName(const char* name) { m_name.assign(name); }

    u32 type = 0;
    f32 unused[2] = {0.0f, 0.0f}; // stored, not interpreted
    f32 restitution = 0.0f;
    f32 point[3] = {0.0f, 0.0f, 0.0f};
    Plane plane{Vector3{0.0f, 0.0f, 0.0f}, 0.0f};

private:
    String m_name;
};

} // namespace kelvo
