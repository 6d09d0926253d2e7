/*
 * Runs the particle system without a graphics device, from spawning and forces to the vertices
 * staged for drawing. Most tests build a system from text through the writer and reader, bind it
 * to an emitter, advance it with simulate() and look at the particle array; others call the
 * spawner, palette, fields, collider or renderer directly. Random numbers come from a source the
 * fixture installs, so runs repeat exactly and draws can be counted. That source, the particle
 * switch and the growth limit are global, so they must be put back after a test changes them.
 */
#include "engine/animation/skeletal/skeleton.h"
#include "engine/core/service.h"
#include "engine/resource/particle_system_resource.h"
#include "engine/scene/enable_manager.h"
#include "engine/scene/particle_emission.h"
#include "engine/scene/particle_fields.h"
#include "engine/scene/particle_palette.h"
#include "engine/scene/particle_renderer.h"
#include "engine/scene/particle_settings.h"
#include "engine/scene/sg_particle_animator.h"
#include "engine/scene/sg_particle_emitter.h"
#include "engine/core/hash.h"
#include "engine/render/camera.h"
#include "engine/render/render_view.h"
#include "engine/filesystem/stream.h"
#include "particle_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace kelvo {
namespace {

// A counting source: a fixed cycle of values, and how many were drawn.
u32 g_draws = 0;
std::vector<i32> g_sequence;
// g_draws is both the count and the position in the cycle, so it must be 0 for a sequence to start
// at its first value. An empty sequence yields 0 and avoids a modulo by zero.
i32 sequenceRand() {
    const i32 v = g_sequence.empty() ? 0 : g_sequence[g_draws % g_sequence.size()];
    ++g_draws;
    return v;
}
u32 g_lcg = 1;
// A linear congruential generator on unsigned arithmetic, where overflow wraps by definition. The
// shift drops the lowest bit, the weakest in such a generator, and keeps the result within 0 to
// 2^31 - 1, so it is never negative as an i32.
i32 lcgRand() {
    g_lcg = g_lcg * 1103515245u + 12345u;
    ++g_draws;
    return static_cast<i32>((g_lcg >> 1) & 0x7FFFFFFFu);
}

class ParticleTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_draws = 0;
        // The same seed for each test makes its particles independent of which tests ran before.
        g_lcg = 7;
        ServiceRegistry::init();
        setParticleRandomSource(lcgRand);
        getEnableManager()->setEnabled(EnableManager::kParticles, true);
    }
    // The switch is turned on again here as well, because a failed ASSERT leaves a test early,
    // possibly while it is off.
    void TearDown() override {
        setParticleRandomSource(nullptr);
        getEnableManager()->setEnabled(EnableManager::kParticles, true);
        ServiceRegistry::destroyAll();
    }
};

Vector3 pos(const Particle& p) { return Vector3{p.position[0], p.position[1], p.position[2]}; }

TEST_F(ParticleTest, SpawnDrawsInOrderAndPlacesShapes) {
    // Draw count of one default-shape (sphere) record with velocity mode 2:
    // age, rotation, colour, size, lifespan, frame, mass, drag, phase, speed,
    // three velocity draws, then the sphere's unit vector (3, one try with a
    // constant 0 -> (0,0,0) inside) and the volume radius.
    g_sequence = {1 << 30}; // every range's middle: the cube's centre is taken at once
    setParticleRandomSource(sequenceRand);
    ParticleSettings s;
    s.velocityMode = 2;
    Particle p;
    EXPECT_EQ(spawnParticles(&p, 1, s, SRT(), nullptr), 1u);
    // Ten common draws, three for the velocity, three for the unit vector and one for the radius
    // make 17. An added, dropped or repeated draw changes the sum, and with it what a given random
    // sequence produces.
    EXPECT_EQ(g_draws, 10u + 3u + 3u + 1u);
    EXPECT_EQ(p.ageRate, 1.0f);
    // Back to the varied source: with a constant one all the particles below would land on the
    // same spot.
    setParticleRandomSource(lcgRand);

    // Box surface: never on the maximum z face.
    s = ParticleSettings();
    s.emitterShape = 0;
    s.shapeMode = 1;
    s.initialPos0[0] = s.initialPos0[1] = s.initialPos0[2] = 0.0f;
    s.initialPos1[0] = s.initialPos1[1] = s.initialPos1[2] = 1.0f;
    std::vector<Particle> many(500);
    spawnParticles(many.data(), 500, s, SRT(), nullptr);
    for (const Particle& q : many) {
        EXPECT_LT(q.position[2], 1.0f);
    }
    // Sphere volume with minRadius = maxRadius: on the surface.
    s = ParticleSettings();
    s.emitterShape = 1;
    s.minRadius = s.maxRadius = 2.0f;
    spawnParticles(many.data(), 100, s, SRT(), nullptr);
    for (u32 i = 0; i < 100; ++i) {
        EXPECT_NEAR(std::sqrt(vec3LengthSquared(pos(many[i]))), 2.0f, 1e-4f);
    }
    // A line with velocity mode 1: velocities perpendicular to it.
    s = ParticleSettings();
    s.emitterShape = 3;
    s.velocityMode = 1;
    // Equal ends pin the range, so every particle gets speed 1 whatever the generator returns.
    s.initialSpeed[0] = s.initialSpeed[1] = 1.0f;
    // Together with the default start, this makes a line along (1, 2, 0). A perpendicular velocity
    // has a dot product of 0 with that direction.
    s.initialPos1[0] = 1.0f;
    s.initialPos1[1] = 2.0f;
    spawnParticles(many.data(), 100, s, SRT(), nullptr);
    for (u32 i = 0; i < 100; ++i) {
        const Vector3 v{many[i].velocity[0], many[i].velocity[1], many[i].velocity[2]};
        EXPECT_NEAR(vec3Dot(v, Vector3{1.0f, 2.0f, 0.0f}), 0.0f, 1e-4f);
    }
    // Ring and palette shapes give no velocity in mode 1.
    for (u32 shape : {5u, 6u}) {
        // Only the shape changes. Velocity mode 1 and speed 1 carry over from the line above, so a
        // zero velocity is due to the shape and not to a speed of 0.
        s.emitterShape = shape;
        spawnParticles(many.data(), 10, s, SRT(), nullptr);
        for (u32 i = 0; i < 10; ++i) {
            EXPECT_EQ(many[i].velocity[0], 0.0f);
            EXPECT_EQ(many[i].velocity[1], 0.0f);
            EXPECT_EQ(many[i].velocity[2], 0.0f);
        }
    }
    // Emitter space: local (1, 0, 0) under a quarter turn about up lands at (0, 0, -1).
    s = ParticleSettings();
    s.emitterShape = 3;
    // Equal x at both ends shrinks the line to the point (1, 0, 0), so the random position along
    // it doesn't matter.
    s.initialPos0[0] = s.initialPos1[0] = 1.0f;
    SRT turned;
    quatFromAxisAngle(&turned.rotation, Vector3{0.0f, 1.0f, 0.0f}, 1.5707963f);
    spawnParticles(&p, 1, s, turned, nullptr);
    EXPECT_NEAR(p.position[0], 0.0f, 1e-5f);
    EXPECT_NEAR(p.position[2], -1.0f, 1e-5f);
}

TEST_F(ParticleTest, ZeroMassAndHugeColoursStayFinite) {
    ParticleSettings s;
    // The inverse of mass 0 is stored as 0, not as infinity, which would spread into velocity and
    // position.
    s.mass[0] = s.mass[1] = 0.0f;
    s.initialColor0[0] = s.initialColor1[0] = 1e30f;
    s.initialColor0[1] = s.initialColor1[1] = NAN;
    s.initialColor0[2] = s.initialColor1[2] = 2.0f; // 510: low 8 bits
    Particle p;
    spawnParticles(&p, 1, s, SRT(), nullptr);
    EXPECT_EQ(p.inverseMass, 0.0f);
    EXPECT_EQ(p.color[1], 0);
    // 2.0 * 255 = 510 = 0x1FE, and the low byte is 0xFE = 254. The colour wraps and is not clamped
    // to 255.
    EXPECT_EQ(p.color[2], 510 & 0xFF);
    // Converting a float that is out of range, or NaN, to an integer is undefined in C++.
    // saturateToI64 gives a defined result instead: the nearest limit, or 0 for NaN.
    EXPECT_EQ(saturateToI64(1e30), INT64_MAX);
    EXPECT_EQ(saturateToI64(-1e30), INT64_MIN);
    EXPECT_EQ(saturateToI64(NAN), 0);
}

TEST_F(ParticleTest, PaletteResampling) {
    // 4 x 4 RGB, green everywhere below 128: no points, the box origin.
    std::vector<u8> dark(4 * 4 * 3, 10);
    ParticlePalette palette;
    // The larger corner is passed first. The origin still comes out as 0 and the width as 1, so
    // the order of the corners must not matter.
    palette.setBounds(Vector3{1, 2, 3}, Vector3{0, 0, 0});
    palette.setResolution(4, 4);
    palette.resample(dark.data(), static_cast<u32>(dark.size()), 4, 4, 3);
    EXPECT_EQ(palette.pointCount(), 0u);
    // With no points there is nothing to index, so sample() has to answer without touching the
    // list.
    const Vector3 origin = palette.sample();
    EXPECT_EQ(origin.x, 0.0f);
    EXPECT_EQ(palette.size().x, 1.0f);

    // 10 x 10 all marked, sequential: 100 points in row order, then random.
    std::vector<u8> lit(4 * 4 * 4, 200);
    // Ten columns have nine gaps, so a width of 9 gives a spacing of exactly 1 and a point's x
    // equals its column. Point 23, for example, lies at (3, 2).
    palette.setBounds(Vector3{0, 0, 0}, Vector3{9, 9, 1});
    palette.setResolution(10, 10);
    palette.resample(lit.data(), static_cast<u32>(lit.size()), 4, 4, 4);
    ASSERT_EQ(palette.pointCount(), 100u);
    for (u32 i = 0; i < 100; ++i) {
        const Vector3 v = palette.sample();
        EXPECT_FLOAT_EQ(v.x, static_cast<f32>(i % 10));
        EXPECT_FLOAT_EQ(v.y, static_cast<f32>(i / 10));
    }
    EXPECT_TRUE(palette.isExhausted());
    const u32 before = g_draws;
    // Once the ordered pass is used up, a sample costs exactly one draw, which picks the point.
    palette.sample();
    EXPECT_EQ(g_draws, before + 1);

    // Bilinear red at a fractional cell: a 2 x 2 picture on a 3 x 3 grid.
    const u8 quad[2 * 2 * 4] = {0, 255, 0, 0, 100, 255, 0, 0, 200, 255, 0, 0, 40, 255, 0, 0};
    // Three columns over two pixels sample the picture at 0, 0.5 and 1. Point 1 lies halfway
    // between 0 and 100, giving 50, and the centre averages all four pixels: 340 / 4 = 85.
    palette.setResolution(3, 3);
    palette.resample(quad, sizeof quad, 2, 2, 4);
    ASSERT_EQ(palette.pointCount(), 9u);
    EXPECT_EQ(palette.point(4).value, static_cast<u8>((0 + 100 + 200 + 40) / 4.0f)); // centre
    EXPECT_EQ(palette.point(1).value, 50);                                         // along x

    // A single column and row: spacing 0, no NaN.
    palette.setResolution(1, 1);
    palette.resample(quad, sizeof quad, 2, 2, 4);
    ASSERT_EQ(palette.pointCount(), 1u);
    palette.restart();
    const Vector3 one = palette.sample();
    EXPECT_TRUE(std::isfinite(one.x) && std::isfinite(one.y));
    EXPECT_EQ(one.x, 0.0f);
    // A picture whose bytes fall short of its size keeps no points.
    palette.resample(quad, 8, 2, 2, 4);
    EXPECT_EQ(palette.pointCount(), 0u);
    // Columns are limited to 255, so a larger request is cut and not refused.
    palette.setResolution(1000, 3);
    EXPECT_EQ(palette.columns(), 255u);
}

TEST_F(ParticleTest, FieldsAndColliders) {
    Particle p;
    // Zeroed by hand so that each field starts from a known state and only the members set below
    // have an effect.
    std::memset(&p, 0, sizeof p);
    ForceField force;
    force.force[0] = 1.0f;
    // Elements 0, 4 and 8 say where the force's x part goes: here entirely to y, turning (1, 0, 0)
    // into (0, 1, 0).
    force.frame.m[0] = 0.0f;
    force.frame.m[4] = 1.0f;
    force.frame.m[8] = 0.0f;
    Vector3 f = force.evaluate(p, 0, 0.1f);
    EXPECT_EQ(f.x, 0.0f);
    EXPECT_EQ(f.y, 1.0f);
    EXPECT_FLOAT_EQ(turbulenceAmount(5.0f, 2.0f, 2.0f, 3.0f, 0.5f), 1.5f);
    BobberField bobber;
    bobber.amplitude[0] = 2.0f;
    p.age = 3.0f;
    EXPECT_EQ(bobber.evaluate(p, 0, 0.1f).x, 2.0f);
    TurbulenceField2D swirl;
    p.velocity[0] = 1.0f;
    // The field gets the particle itself, so the checks make sure that one with default parameters
    // leaves position and velocity as they were.
    swirl.evaluate(p, 0, 0.1f);
    EXPECT_EQ(p.position[0], 0.0f);
    EXPECT_EQ(p.velocity[0], 1.0f);

    ParticleCollider floor;
    floor.plane.normal = Vector3{0, 1, 0};
    struct Case {
        f32 prevY, y, vx, vy, restitution;
        bool kill;
        bool dead;
        f32 endY, endVy;
    };
    // Each row moves from prevY to y across the plane y = 0. In the first two the particle is put
    // back on the plane, and restitution decides the speed it leaves with: 0 for -1, and 2 for 1.
    // In the last row the velocity has no part towards the plane although the position crossed it,
    // so there is no rebound and y must stay at -1 and finite.
    const Case cases[] = {
        {1, -1, 0, -2, -1, false, false, 0, 0},      // restitution -1: stops on the plane
        {1, -1, 0, -2, 1, false, false, 0, 2},       // a full bounce
        {-1, -2, 0, -2, 1, false, true, -2, -2},     // already behind
        {1, -1, 0, -2, 1, true, true, -1, -2},       // killOnCollision
        {1, -1, 3, 0, 1, false, false, -1, 0},       // along the plane: the position stays
    };
    for (const Case& c : cases) {
        Particle q;
        std::memset(&q, 0, sizeof q);
        q.previousPosition[1] = c.prevY;
        q.position[1] = c.y;
        q.velocity[0] = c.vx;
        q.velocity[1] = c.vy;
        floor.restitution = c.restitution;
        floor.collide(q, c.kill, 0, 0.1f);
        // A collider doesn't remove a particle, it only marks it by its age. Position and velocity
        // are compared for survivors alone.
        EXPECT_EQ(q.age == kParticleDeadAge, c.dead);
        EXPECT_TRUE(std::isfinite(q.position[1]));
        if (!c.dead) {
            EXPECT_NEAR(q.position[1], c.endY, 1e-5f);
            EXPECT_NEAR(q.velocity[1], c.endVy, 1e-5f);
        }
    }

    // Records round-trip; a 32-character name reads whole, is written cut to 31.
    std::vector<u8> bytes;
    u32 type = 3;
    // A field record is the type (4 bytes), a 32-byte name and the body, which for type 3 is six
    // floats: 60 bytes in all.
    bytes.insert(bytes.end(), reinterpret_cast<u8*>(&type), reinterpret_cast<u8*>(&type) + 4);
    const char* name = "abcdefghijklmnopqrstuvwxyz012345";
    bytes.insert(bytes.end(), name, name + 32);
    for (u32 i = 0; i < 6; ++i) {
        f32 v = static_cast<f32>(i) + 0.5f;
        bytes.insert(bytes.end(), reinterpret_cast<u8*>(&v), reinterpret_cast<u8*>(&v) + 4);
    }
    // Reading starts behind the type, since the caller needs the type first to choose the class
    // for create(). write() does put the type in front, which is why the sizes compared below
    // match.
    MemoryStream in(bytes.data() + 4, static_cast<u32>(bytes.size() - 4), static_cast<u32>(bytes.size() - 4));
    ParticleField* read = ParticleField::create(3);
    ASSERT_TRUE(read->read(in));
    EXPECT_EQ(read->name().length(), 32u);
    // Values run from 0.5 to 5.5, so the last amplitude holding 5.5 shows that the whole body was
    // read in order.
    EXPECT_EQ(static_cast<BobberField*>(read)->amplitude[2], 5.5f);
    MemoryStream out;
    ASSERT_TRUE(read->write(out));
    ASSERT_EQ(out.buffer().size(), bytes.size());
    std::vector<u8> expected = bytes;
    // Byte 35 is the last of the name field. Writing always ends the name with a NUL, so a full
    // 32-character name loses its last letter.
    expected[4 + 31] = 0;
    EXPECT_EQ(std::memcmp(out.buffer().data(), expected.data(), expected.size()), 0);
    delete read;
    // An unknown type gives null, which a caller has to check before using the field.
    EXPECT_EQ(ParticleField::create(9), nullptr);
    // For each known type the declared body size must agree with what write() produces, plus 4
    // bytes of type.
    for (u32 t = 0; t < 4; ++t) {
        ParticleField* field = ParticleField::create(t);
        MemoryStream written;
        ASSERT_TRUE(field->write(written));
        EXPECT_EQ(written.buffer().size(), 4 + ParticleField::bodyBytes(t));
        delete field;
    }
    MemoryStream collider;
    ASSERT_TRUE(floor.write(collider));
    EXPECT_EQ(collider.buffer().size(), 4u + 72u);
}

// A system built in memory from the writer's bytes.
ParticleSystemResource* makeSystem(const char* text) {
    tools::ParticleSystemDesc desc;
    std::string error;
    std::vector<u8> bytes;
    EXPECT_TRUE(tools::parseParticleSystem(text, &desc, &error)) << error;
    EXPECT_TRUE(tools::writeParticleSystem(desc, &bytes, &error)) << error;
    auto* system = new ParticleSystemResource();
    MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
    EXPECT_TRUE(system->read(stream));
    return system;
}

// Holds one reference for the length of a scope. The node is thus released even when a failed
// ASSERT returns early.
struct EmitterHolder {
    SGParticleEmitter* node = new SGParticleEmitter();
    EmitterHolder() { node->addRef(); }
    ~EmitterHolder() { node->release(); }
};

TEST_F(ParticleTest, EmissionRules) {
    {
        // Forty steps of 0.1 s last 4 s, but emission stops after 2 s: 2 * 10 = 20 particles. A
        // life of 100 s keeps any from dying, and the tolerance of 1 covers the rounding of the
        // summed steps.
        ParticleSystemResource* system = makeSystem("set emitTime 2\nset emitRate 10\nset maxParticles 1000\n"
                                                    "set lifeSpan 100 100\n");
        EmitterHolder e;
        e.node->bind(system);
        for (u32 i = 0; i < 40; ++i) {
            e.node->simulate(0, 0.1f);
        }
        EXPECT_NEAR(static_cast<f32>(e.node->getParticles().count()), 20.0f, 1.0f);
        delete system;
    }
    {
        // The initial burst of 50 is cut to the maximum of 20. With a rate of 0 the particles can
        // come only from the burst, so seeing 20 again after reset() means that reset() arms it
        // anew.
        ParticleSystemResource* system = makeSystem("set initialNumParticles 50\nset maxParticles 20\nset emitRate 0\n");
        EmitterHolder e;
        e.node->bind(system);
        e.node->simulate(0, 0.1f);
        EXPECT_EQ(e.node->getParticles().count(), 20u);
        e.node->reset();
        EXPECT_EQ(e.node->getParticles().count(), 0u);
        e.node->simulate(0, 0.1f);
        EXPECT_EQ(e.node->getParticles().count(), 20u);
        delete system;
    }
    {
        // A rate of 1e30 fills exactly the room.
        ParticleSystemResource* system = makeSystem("set emitRate 1e30\nset maxParticles 10\nset lifeSpan 100 100\n");
        EmitterHolder e;
        e.node->bind(system);
        // 1e30 * 0.1 particles fit in no integer type used for the count, so the amount must be
        // limited to the free room before it is converted.
        e.node->simulate(0, 0.1f);
        EXPECT_EQ(e.node->getParticles().count(), 10u);
        delete system;
    }
    {
        // Another type of handle: active, default settings, nothing spawned.
        EmitterHolder e;
        EXPECT_EQ(e.node->active(), 0);
        e.node->setParticleSystem(ResourceHandle());
        EXPECT_EQ(e.node->active(), 1);
        // The default rate of 10 would yield ten particles in this second, but the default maximum
        // is 0 and leaves no room.
        e.node->simulate(0, 1.0f);
        EXPECT_EQ(e.node->getParticles().count(), 0u);
        EXPECT_EQ(&e.node->getSettings(), &defaultParticleSettings());
    }
}

TEST_F(ParticleTest, LifeRulesTimeScaleAndSwitch) {
    ParticleSystemResource* system =
        makeSystem("set lifeMode 3\nset lifeSpan 2 2\nset initialNumParticles 1\nset maxParticles 1\nset emitRate 0\n"
                   "set drag 0 0\n");
    EmitterHolder e;
    e.node->bind(system);
    f32 highest = 0.0f;
    bool sawBack = false;
    // 100 steps of 0.1 s cover five lives of 2 s. In life mode 3 the single particle must stay in
    // the array throughout, its age held within 0 to 2.
    for (u32 i = 0; i < 100; ++i) {
        e.node->simulate(0, 0.1f);
        ASSERT_EQ(e.node->getParticles().count(), 1u);
        const f32 age = e.node->getParticles()[0].age;
        highest = std::fmax(highest, age);
        // Set once the age has reached the full life and is later found near 0 again. The peak
        // must be exactly 2, so the age has to be clamped to the life and not step past it.
        sawBack = sawBack || (highest >= 2.0f && age < 0.5f);
        EXPECT_GE(age, 0.0f);
        EXPECT_LE(age, 2.0f);
    }
    EXPECT_TRUE(sawBack);

    // Time scale 0: the initial particle once, nothing moves, the transform updates.
    EmitterHolder still;
    still.node->bind(system);
    // Moving the node marks its world transform dirty, so a clean flag afterwards proves that
    // simulate() updates it even with no time passing.
    still.node->setLocalPosition(Vector3{5, 0, 0});
    still.node->simulate(0, 0.0f);
    still.node->simulate(0, 0.0f);
    EXPECT_EQ(still.node->getParticles().count(), 1u);
    EXPECT_FALSE(still.node->isWorldDirty());
    EXPECT_EQ(still.node->getParticles()[0].age, 0.0f);

    // The switch off: nothing at all, not even the transform.
    getEnableManager()->setEnabled(EnableManager::kParticles, false);
    EmitterHolder off;
    off.node->bind(system);
    off.node->simulate(0, 0.5f);
    EXPECT_EQ(off.node->getParticles().count(), 0u);
    EXPECT_TRUE(off.node->isWorldDirty());
    // A direct spawn obeys the switch as well, not just the emission inside simulate().
    off.node->spawn(5);
    EXPECT_EQ(off.node->getParticles().count(), 0u);
    getEnableManager()->setEnabled(EnableManager::kParticles, true);
    delete system;
}

TEST_F(ParticleTest, FramesWrapAndRemovalKeepsTheLiving) {
    ParticleSystemResource* system =
        makeSystem("set initialFrame0 4000000000\nset initialFrame1 4000000000\nset frameLoop 1\nset frameRate 1\n"
                   "set numFrames 4\nset initialNumParticles 3\nset maxParticles 3\nset emitRate 0\n");
    EmitterHolder e;
    e.node->bind(system);
    // 4000000000 is above the range of a signed 32-bit integer and a multiple of 4. The start
    // frame has to be handled as unsigned and wrapped, or it would be negative or far beyond the
    // four frames.
    e.node->simulate(0, 0.5f);
    ASSERT_EQ(e.node->getParticles().count(), 3u);
    for (const Particle& p : e.node->getParticles()) {
        EXPECT_GT(p.frame, 0.0f);
        EXPECT_LE(p.frame, 4.0f);
    }
    delete system;

    // Every other particle dies; each survivor is kept exactly once.
    system = makeSystem("set initialNumParticles 10\nset maxParticles 10\nset emitRate 0\n");
    EmitterHolder mixed;
    mixed.node->bind(system);
    // A step of 0 creates the ten initial particles without ageing them, so that their lives can
    // be set by hand.
    mixed.node->simulate(0, 0.0f);
    Array<Particle>& particles = mixed.node->getParticles();
    ASSERT_EQ(particles.count(), 10u);
    for (u32 i = 0; i < 10; ++i) {
        // Even entries live 0.05 s and die in the next step of 0.1 s. The phase serves as a label,
        // so survivors can be told apart wherever removal moves them.
        particles[i].lifespan = (i % 2 == 0) ? 0.05f : 100.0f;
        particles[i].age = 0.0f;
        particles[i].phase = static_cast<f32>(i);
    }
    mixed.node->simulate(0, 0.1f);
    ASSERT_EQ(particles.count(), 5u);
    u32 seen = 0;
    for (const Particle& p : particles) {
        seen |= 1u << static_cast<u32>(p.phase);
    }
    // Bits 1, 3, 5, 7 and 9 make 0x2AA. Five particles that set five different bits mean none is
    // lost or doubled. Their order is left open on purpose.
    EXPECT_EQ(seen, 0x2AAu);
    delete system;
}

TEST_F(ParticleTest, WorldSpaceBoxIsInTheNodesSpace) {
    ParticleSystemResource* system = makeSystem("set initialNumParticles 20\nset maxParticles 20\nset emitRate 0\n"
                                                "set emitterShape 0\nset initialPos0 -1 -1 -1\n"
                                                "set initialPos1 1 1 1\nset mass 0 0\n");
    EmitterHolder e;
    e.node->bind(system);
    // Particles are in world space by default, so their positions lie around x = 100. The local
    // box must have the node's position taken out again, or worldBounds() would add it twice and
    // end up near 200.
    e.node->setLocalPosition(Vector3{100, 0, 0});
    e.node->simulate(0, 0.01f);
    const Box& local = e.node->localBounds();
    ASSERT_FALSE(local.isEmpty());
    EXPECT_LT(std::fabs(local.centre.x), 1.5f);
    const Box& world = e.node->worldBounds();
    EXPECT_NEAR(world.centre.x, 100.0f, 1.5f);
    for (const Particle& p : e.node->getParticles()) {
        EXPECT_TRUE(std::isfinite(p.position[0]));
        EXPECT_EQ(p.inverseMass, 0.0f);
    }
    delete system;
}

TEST_F(ParticleTest, GrowthThatCannotBeAllocatedSpawnsNothing) {
    ParticleSystemResource* system = makeSystem("set initialNumParticles 4000000\nset maxParticles 4000000\nset emitRate 0\n");
    // 4000000 particles exceed this limit of 1048576, so growing the array fails without the
    // memory really running out. The second step shows that the emitter can go on after a failure.
    SGParticleEmitter::setGrowthLimitForTesting(1u << 20);
    EmitterHolder e;
    e.node->bind(system);
    e.node->simulate(0, 0.1f);
    e.node->simulate(0, 0.1f);
    EXPECT_EQ(e.node->getParticles().count(), 0u);
    // The limit is shared by all emitters. Left low, it would make later tests fail.
    SGParticleEmitter::setGrowthLimitForTesting(0xFFFFFFFFull);
    delete system;
}

TEST_F(ParticleTest, AnimatorWritesOnlyABoundSystemsSettings) {
    EmitterHolder e;
    SGParticleAnimator* animator = nullptr;
    // The emitter brings its animator along as a component, so it is found by type and not created
    // here.
    for (SGComponent* c : e.node->components()) {
        if (c->getType() == SGParticleAnimator::typeRecord()) {
            animator = static_cast<SGParticleAnimator*>(c);
        }
    }
    ASSERT_NE(animator, nullptr);
    ASSERT_EQ(animator->getNumProperties(), 42u);
    EXPECT_STREQ(SGParticleAnimator::propertyName(0), "lifeSpan");
    EXPECT_STREQ(SGParticleAnimator::propertyName(41), "useLighting");
    // Sixteen floats of 4 bytes: the extent has to span the whole curve, or the last keys couldn't
    // be animated.
    EXPECT_EQ(animator->getProperty(8).extent, 64u); // colorCurve0 reaches the last key
    // Null and not the default settings: an animator that wrote to the defaults would change every
    // emitter without a system.
    EXPECT_EQ(e.node->boundSettings(), nullptr);

    ParticleSystemResource* system = makeSystem("set emitRate 5\n");
    e.node->bind(system);
    EmitterHolder other;
    other.node->bind(system);
    const AnimProperty* rate = animator->findProperty(fnv1aHash("emitRate"));
    ASSERT_NE(rate, nullptr);
    AnimAttribute record;
    record.m_type = 2;
    const f32 value = 42.0f;
    std::memcpy(record.value, &value, 4);
    // The value goes into the settings of the shared system. That is why the second emitter, which
    // is bound but never written to, reads 42 too.
    ASSERT_TRUE(SGCustomAnimator::writeProperty(e.node->boundSettings(), *rate, record));
    EXPECT_EQ(system->settings().emitRate, 42.0f);
    EXPECT_EQ(other.node->getEmitRate(), 42.0f);
    EXPECT_EQ(defaultParticleSettings().emitRate, 10.0f);
    delete system;
}

TEST_F(ParticleTest, RenderRequestCarriesTheLightAndTheDepthKey) {
    ParticleSystemResource* system = makeSystem("set useLighting 1\nset maxParticles 10\n");
    EmitterHolder e;
    e.node->bind(system);
    Camera camera;
    Matrix4 projection;
    mat4PerspectiveFovY(&projection, 1.0f, 1.0f, 1.0f, 100.0f);
    camera.setProjectionMatrix(&projection);
    const Matrix4 identity;
    camera.setViewMatrix(&identity);
    camera.update();
    RenderView view;
    view.setCamera(&camera);
    ParticleRenderRequest request;
    EXPECT_FALSE(e.node->prepareRender(&view, &request)); // no particles
    Array<Particle>& particles = e.node->getParticles();
    // The particles are placed by hand at z 9 and 11, so the centre of the box, used for the
    // light, is at z = 10.
    ASSERT_TRUE(particles.resize(2));
    particles[0].position[2] = 9.0f;
    particles[1].position[2] = 11.0f;
    particles[1].position[0] = 1.0f;
    e.node->simulate(0, 0.0f); // the box from the particles (integration with dt 0)
    ASSERT_TRUE(e.node->prepareRender(&view, &request));
    EXPECT_TRUE(request.lighting);
    EXPECT_NEAR(request.lightPayload[2], 10.0f, 1e-4f);
    EXPECT_GT(request.lightPayload[3], 0.0f);
    EXPECT_EQ(request.lightPayload[4], 0.0f);
    EXPECT_EQ(request.emitter, e.node);
    EXPECT_EQ(request.view, &view);
    // d = centre z 10 - largest half extent 1 = 9, over the far distance.
    EXPECT_NEAR(request.depthKey, 9.0f / camera.farDistance(), 1e-4f);
    getEnableManager()->setEnabled(EnableManager::kParticles, false);
    EXPECT_FALSE(e.node->prepareRender(&view, &request));
    getEnableManager()->setEnabled(EnableManager::kParticles, true);
    delete system;
}

TEST_F(ParticleTest, RendererStagingAndDrivers) {
    // Room for four particles and a null first argument: staging and the static calculations are
    // done in plain memory, so nothing here needs a device.
    ParticleRenderer renderer(nullptr, 4);
    ParticleSettings s;
    s.numFrames = 4;
    Particle p;
    std::memset(&p, 0, sizeof p);
    p.frame = 3.25f;
    p.size[0] = 2.0f;
    p.size[1] = 4.0f;
    p.lifespan = 10.0f;
    renderer.buildBatch(&p, 1, s, Matrix4());
    const ParticleVertex* v = renderer.staging();
    const f32 codes[4] = {0.1f, 1.1f, 1.0f, 0.0f};
    for (u32 c = 0; c < 4; ++c) {
        // The fourth position component is not a w of 1 but a code that tells the shader which
        // corner of the quad it has.
        EXPECT_EQ(v[c].pos[3], codes[c]);
    }
    // Corner offsets are half the size: a particle of 2 by 4 reaches from (-1, -2) on one corner
    // to +1 in x on the opposite side.
    EXPECT_EQ(v[0].size[0], -1.0f);
    EXPECT_EQ(v[0].size[1], -2.0f);
    EXPECT_EQ(v[2].size[0], 1.0f);
    // Frame 3.25 of 4 means frame 3, followed by frame 0 since 4 wraps around, and a blend of 0.25
    // * 255 = 63.75, cut to 63.
    EXPECT_EQ(v[0].frame[0], 3);
    EXPECT_EQ(v[0].frame[1], 0);
    EXPECT_EQ(v[0].frame[2], 63);
    p.frame = 1e30f; // saturates, never undefined
    renderer.buildBatch(&p, 1, s, Matrix4());

    s.frameSize0 = s.frameSize1 = 64;
    // A 256 pixel texture holds 256 / 64 = 4 frames a row, each 64 / 256 = 0.25 of its width. The
    // scale 0.984375 is 63 / 64, one pixel less than the frame.
    const ParticleFrameUniforms u = ParticleRenderer::frameUniforms(256, 256, s);
    EXPECT_EQ(u.frameStride, 4.0f);
    EXPECT_EQ(u.frameRatio[0], 0.25f);
    EXPECT_EQ(u.frameScale[1], 0.984375f);
    s.frameSize0 = 0;
    // A frame size of 0 must not reach the divisions, so it comes out as 1 for a texture of one
    // pixel.
    EXPECT_EQ(ParticleRenderer::frameUniforms(1, 1, s).frameSize[0], 1.0f);

    ParticleCurveDriver d;
    d.fadeIn = 1;
    d.fadeInTime = 1.0f;
    p.age = 0.5f;
    EXPECT_FLOAT_EQ(ParticleRenderer::evaluateCurveDriver(p, d), 0.05f);
    // Axis driver in thirds.
    ParticleCurveDriver axis;
    axis.mode = 1;
    axis.params[0] = 0;
    axis.params[1] = 1;
    axis.params[2] = 2;
    axis.params[3] = 3;
    for (const f32 y : {0.5f, 1.5f, 2.5f}) {
        p.position[1] = y;
        // The position along the axis is placed between the params, and each gap covers a third of
        // the result: y = 1.5 is half of the second third, or 0.5.
        EXPECT_NEAR(ParticleRenderer::evaluateCurveDriver(p, axis), y / 3.0f, 1e-5f);
    }
    p.position[1] = 5.0f;
    // Beyond the last param the result stops at 0.999, just short of 1, so it stays below the end
    // of the curve.
    EXPECT_FLOAT_EQ(ParticleRenderer::evaluateCurveDriver(p, axis), 0.999f);
    // Eased age around t = 0.5: with k = 0 the curve is the straight line.
    ParticleCurveDriver eased;
    eased.mode = 2;
    // Half of the life of 10 gives t = 0.5.
    p.age = 5.0f;
    for (const f32 sMode : {0.0f, 1.0f, 2.0f}) {
        eased.params[0] = sMode;
        const f32 y = ParticleRenderer::evaluateCurveDriver(p, eased);
        EXPECT_NEAR(y, sMode == 2.0f ? 0.5f : 0.5f, 1e-3f);
    }
    eased.params[0] = 0.0f;
    // A second param of 0.5 bends the curve: the first param then selects the side, 0 for below
    // the straight line at mid-life and 1 for above it.
    eased.params[1] = 0.5f;
    EXPECT_LT(ParticleRenderer::evaluateCurveDriver(p, eased), 0.5f);
    eased.params[0] = 1.0f;
    EXPECT_GT(ParticleRenderer::evaluateCurveDriver(p, eased), 0.5f);
    // A life of 0 and a fade time of 0 stay finite.
    p.lifespan = 0.0f;
    d.fadeInTime = 0.0f;
    // Both divisors are 0 here. The result must be the upper limit and not NaN or infinity.
    EXPECT_FLOAT_EQ(ParticleRenderer::evaluateCurveDriver(p, d), 0.999f);
}

TEST_F(ParticleTest, ResourceReading) {
    {
        // Headerless: no snapshot even with bytes after the colliders.
        tools::ParticleSystemDesc desc;
        std::string error;
        std::vector<u8> bytes;
        ASSERT_TRUE(tools::parseParticleSystem("noheader\nfield bobber B 1 1 1 1 1 1\n", &desc, &error));
        ASSERT_TRUE(tools::writeParticleSystem(desc, &bytes, &error));
        // These eight bytes and the 80 after them have the form of a snapshot with one particle of
        // 80 bytes. They must be left alone because a file without a header has no snapshot.
        const u32 junk[2] = {80, 1};
        bytes.insert(bytes.end(), reinterpret_cast<const u8*>(junk), reinterpret_cast<const u8*>(junk) + 8);
        bytes.resize(bytes.size() + 80, 0);
        ParticleSystemResource system;
        MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
        ASSERT_TRUE(system.read(stream));
        EXPECT_FALSE(system.hadHeader());
        EXPECT_EQ(system.snapshot().count(), 0u);
        EXPECT_EQ(system.fields().count(), 1u);
    }
    // The last two numbers are the snapshot's bytes and its count. Ten records of 80 bytes are
    // present, but the count of 0 wins.
    ParticleSystemResource* empty = makeSystem("counts -1 -1 800 0\nparticle 0 0 0 1\nparticle 0 0 0 1\nparticle 0 0 0 1\nparticle 0 0 0 1\nparticle 0 0 0 1\n"
                                               "particle 0 0 0 1\nparticle 0 0 0 1\nparticle 0 0 0 1\nparticle 0 0 0 1\nparticle 0 0 0 1\n");
    EXPECT_EQ(empty->snapshot().count(), 0u);
    delete empty;
    // A count far beyond the bytes: only the records the bytes hold.
    ParticleSystemResource* big = makeSystem("counts -1 -1 160 1000000\nparticle 1 2 3 4\nparticle 5 6 7 8\n");
    ASSERT_EQ(big->snapshot().count(), 2u);
    EXPECT_EQ(big->snapshot()[1].position[0], 5.0f);
    delete big;
    // Type 9 is unknown, so that field is dropped. The reader must still find the field and the
    // collider behind it, so one bad entry doesn't cost the rest.
    ParticleSystemResource* odd = makeSystem("field raw 9\nfield bobber B 0 0 0 1 2 3\ncollider C 0 1 0 0 1 0 0 0 0 0\n");
    ASSERT_EQ(odd->fields().count(), 1u);
    EXPECT_EQ(odd->fields()[0]->name(), String("B"));
    EXPECT_EQ(odd->colliders().count(), 1u);
    delete odd;
    // The capacity follows the system's maximum up to 16384, where drawing goes on in further
    // batches. A maximum of 0 also takes the full 16384.
    EXPECT_EQ(ParticleSystemResource::rendererCapacity(20000), 16384u);
    EXPECT_EQ(ParticleSystemResource::rendererCapacity(100), 100u);
    EXPECT_EQ(ParticleSystemResource::rendererCapacity(0), 16384u);

    // Cut anywhere: the read fails, never past the bytes.
    tools::ParticleSystemDesc desc;
    std::string error;
    std::vector<u8> bytes;
    ASSERT_TRUE(tools::parseParticleSystem("field force F 1 0 0 0\ncollider C 0 1 0 0 1 0 0 0 0 0\nparticle 0 0 0 1\n",
                                           &desc, &error));
    ASSERT_TRUE(tools::writeParticleSystem(desc, &bytes, &error));
    // A step of 7 shares no factor with the 4-byte values, so the cuts fall within values as well
    // as between them. The first cut is an empty stream.
    for (u32 cut = 0; cut < bytes.size(); cut += 7) {
        std::vector<u8> part(bytes.begin(), bytes.begin() + cut);
        ParticleSystemResource system;
        MemoryStream stream(part.data(), cut, cut);
        EXPECT_FALSE(system.read(stream)) << cut;
    }
    // Loading twice does not duplicate the fields.
    ParticleSystemResource twice;
    for (u32 i = 0; i < 2; ++i) {
        MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
        ASSERT_TRUE(twice.read(stream));
    }
    // A second read has to replace the fields of the first. Appending would give 2 and apply the
    // force twice.
    EXPECT_EQ(twice.fields().count(), 1u);
    EXPECT_STREQ(ParticleSystemResource::typeRecord()->name(), "ParticleSystemResource");
}

} // namespace
} // namespace kelvo
