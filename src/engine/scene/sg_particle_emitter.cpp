/*
 * Runs a particle emitter node: it spawns, ages, moves and removes particles on each update and
 * prepares the data for drawing them. updateNode scales the main timer's step and passes it to
 * simulate, which fills the particle array through spawn and then calls integrate. integrate also
 * rebuilds the local box, from which prepareRender later takes its bounds and sort depth.
 * Settings, fields, colliders, palette and renderer come from the bound particle system; without
 * one, the default settings apply and the others are absent.
 */
#include "engine/scene/sg_particle_emitter.h"

#include "engine/core/log.h"
#include "engine/core/timer.h"
#include "engine/render/camera.h"
#include "engine/render/render_view.h"
#include "engine/resource/particle_system_resource.h"
#include "engine/scene/enable_manager.h"
#include "engine/scene/particle_fields.h"
#include "engine/scene/particle_palette.h"
#include "engine/scene/particle_renderer.h"
#include "engine/scene/particle_settings.h"
#include "engine/scene/sg_particle_animator.h"

#include <cmath>
#include <cstring>

namespace kelvo {

KELVO_DEFINE_TYPE(SGParticleEmitter, "SGParticleEmitter", SGTransform::typeRecord())

namespace {

// Byte limit on one emitter's particle array, tested in spawn before the array grows. It is shared
// by all emitters, so a test that lowers it affects each of them.
u64 s_growthLimit = 0xFFFFFFFFull;

// Frames wrap into (0, numFrames] (the repeated subtraction's result, in one
// step however large the frame); a frame that is not finite restarts at 0.
f32 advanceFrame(f32 frame, const ParticleSettings& s, f32 dt) {
    frame += s.frameRate * dt;
    if (s.frameLoop != 0) {
        const f32 n = static_cast<f32>(s.numFrames);
        // With numFrames 8, frame 17.5 becomes 1.5, while 16 gives a remainder of 0 and is stored
        // as 8, the upper end of the range.
        if (s.numFrames != 0 && frame > n) {
            frame = std::fmod(frame, n);
            if (frame == 0.0f) {
                frame = n;
            }
        }
    } else {
        // Without looping the last frame is held: with numFrames 8 the value stops at 7.
        frame = std::fmin(frame, static_cast<f32>(s.numFrames) - 1.0f);
    }
    return std::isfinite(frame) ? frame : 0.0f;
}

} // namespace

SGParticleEmitter::SGParticleEmitter() {
    // The node starts inactive, so the inherited update skips updateNode until bind activates it.
    m_active = 0;
    m_particles.reserve(kReservedParticles);
    // addComponent calls attach at once. In the constructor body the object already has this
    // class's dynamic type, so the animator's type test succeeds and its properties are registered
    // here. The node owns the component.
    addComponent(new SGParticleAnimator());
}

SGParticleEmitter::~SGParticleEmitter() {
    // The system was obtained through the handle, so the pointer is cleared before the handle lets
    // go.
    m_system = nullptr;
    m_handle.release();
    m_particles.release();
}

void SGParticleEmitter::setGrowthLimitForTesting(u64 bytes) { s_growthLimit = bytes; }

bool SGParticleEmitter::particlesEnabled() const {
    EnableManager* switches = getEnableManager();
    // Without a manager, particles count as switched off.
    return switches != nullptr && switches->isEnabled(EnableManager::kParticles);
}

void SGParticleEmitter::setParticleSystem(const ResourceHandle& handle) {
    m_handle = handle;
    ParticleSystemResource* system = m_handle.acquireAs<ParticleSystemResource>(false);
    bind(system);
}

// Activates the node even for a null system, which then runs on the default settings. Existing
// particles and counters are kept; reset clears those. startFromSnapshot is copied here, so a
// later change of the setting takes effect at the next bind.
void SGParticleEmitter::bind(ParticleSystemResource* system) {
    m_system = system;
    m_active = 1;
    m_startFromSnapshot = getSettings().startFromSnapshot;
}

const ParticleSettings& SGParticleEmitter::getSettings() const {
    return m_system != nullptr ? m_system->settings() : defaultParticleSettings();
}

// The writable counterpart of getSettings: it returns null where that one falls back to the shared
// defaults, so a writer cannot reach them.
ParticleSettings* SGParticleEmitter::boundSettings() const {
    return m_system != nullptr ? &m_system->settings() : nullptr;
}

Material* SGParticleEmitter::getMaterial() const { return m_system != nullptr ? &m_system->material() : nullptr; }

ParticlePalette* SGParticleEmitter::getPalette() const { return m_system != nullptr ? m_system->palette() : nullptr; }

f32 SGParticleEmitter::getEmitRate() const {
    return m_hasEmitRateOverride != 0 ? m_emitRateOverride : getSettings().emitRate;
}

void SGParticleEmitter::setColor(f32 r, f32 g, f32 b, f32 a) {
    m_color[0] = r;
    m_color[1] = g;
    m_color[2] = b;
    m_color[3] = a;
}

// Returns the emitter to its start state. An elapsed time of 0 reopens the start branch in
// simulate, the cleared m_initialSpawned permits another initial burst, and a total of 0 makes the
// next successful spawn restart the palette. Reserved storage is not released explicitly.
void SGParticleEmitter::reset() {
    m_elapsed = 0.0f;
    m_particles.resize(0);
    m_emitAccumulator = 0.0f;
    m_totalSpawned = 0;
    m_initialSpawned = 0;
}

void SGParticleEmitter::updateNode(u32 flags) {
    Timer* timer = getGlobalTime()->mainTimer();
    simulate(flags, m_timeScale * timer->dt());
}

void SGParticleEmitter::simulate(u32 flags, f32 dt) {
    // This return also skips the world transform update and the children's pass at the end.
    if (!particlesEnabled()) {
        return;
    }
    if (m_active != 0) {
        const ParticleSettings& s = getSettings();
        // Holds until a step other than 0 has been added. A step of 0 can enter more than once,
        // which is why m_initialSpawned guards the burst. The snapshot waits for a positive step
        // and then replaces whatever the array holds.
        if (m_elapsed == 0.0f) {
            if (dt > 0.0f && m_startFromSnapshot != 0 && m_system != nullptr) {
                const Array<Particle>& snapshot = m_system->snapshot();
                if (m_particles.reserve(snapshot.count()) && m_particles.resize(snapshot.count())) {
                    if (snapshot.count() != 0) {
                        std::memcpy(m_particles.data(), snapshot.data(), snapshot.count() * sizeof(Particle));
                    }
                }
            } else if (m_initialSpawned == 0) {
                m_initialSpawned = 1;
                const u32 n = s.initialNumParticles < s.maxParticles ? s.initialNumParticles : s.maxParticles;
                if (n > 0) {
                    spawn(n);
                }
            }
        }
        m_elapsed += dt;
        // An emitTime of 0 means emission without an end; with 2, it stops once the elapsed time
        // reaches 2.
        if (s.emitTime == 0.0f || m_elapsed < s.emitTime) {
            m_emitAccumulator += getEmitRate() * dt;
            // Fractions carry over between steps: a rate of 50 with dt 0.05 adds 2.5, so two
            // particles are spawned and 0.5 remains. The count test also keeps the unsigned
            // subtraction below from wrapping when maxParticles has dropped under the current
            // count.
            if (m_emitAccumulator >= 1.0f && s.maxParticles > m_particles.count()) {
                // In floating point: an accumulator of 1e30 owes no more than the room left.
                const f64 room = static_cast<f64>(s.maxParticles - m_particles.count());
                const f64 owed = std::floor(static_cast<f64>(m_emitAccumulator));
                const u32 n = static_cast<u32>(owed < room ? owed : room);
                if (n > 0) {
                    spawn(n);
                    m_emitAccumulator -= static_cast<f32>(n);
                }
            }
        }
        // Particles spawned above are integrated in the same step, by the full dt.
        integrate(dt);
    }
    updateWorldTransform();
    SGTransform::updateNode(flags);
}

void SGParticleEmitter::spawn(u32 n) {
    if (!particlesEnabled() || n == 0) {
        return;
    }
    const ParticleSettings& s = getSettings();
    const SRT emitter = s.worldSpace != 0 ? worldSrt() : m_localSrt;
    const u32 count = m_particles.count();
    // The sum is formed in 64 bits, because 4,000,000,000 plus 500,000,000 would wrap in 32 and
    // pass the limit test as a small number.
    const u64 total = static_cast<u64>(count) + n;
    if (total * sizeof(Particle) > s_growthLimit || total > 0xFFFFFFFFull ||
        !m_particles.reserve(static_cast<u32>(total)) || !m_particles.resize(static_cast<u32>(total))) {
        // One warning per emitter, since a full array would otherwise log at each attempt; reset
        // does not clear the flag.
        if (m_growthFailureLogged == 0) {
            m_growthFailureLogged = 1;
            KELVO_LOG_WRN("SGParticleEmitter %s: no room for %llu particles; nothing spawned\n", getName(),
                          static_cast<unsigned long long>(total));
        }
        return;
    }
    ParticlePalette* palette = getPalette();
    if (palette != nullptr && m_totalSpawned == 0) {
        palette->restart();
    }
    // The data pointer is taken after the resize, which may have moved the storage. Slots that
    // were not filled are cut off below, so integrate does not meet them.
    const u32 filled = spawnParticles(m_particles.data() + count, n, s, emitter, palette);
    if (filled < n) {
        m_particles.resize(count + filled);
    }
    m_totalSpawned += filled;
}

void SGParticleEmitter::integrate(f32 dt) {
    // A negative step moves and ages particles by its size, while simulate adds the signed value
    // to the elapsed time.
    dt = std::fabs(dt);
    const ParticleSettings& s = getSettings();
    const Matrix4 world = worldMatrix();
    // In world space the positions are brought into the node's space before
    // they grow its box, which the world transform then moves into place.
    Matrix4 toLocal;
    // If the matrix cannot be inverted, the positions enter the box unconverted.
    const bool intoLocal = s.worldSpace != 0 && mat4Inverse(world, &toLocal);
    Box box;
    static const Array<ParticleField*> s_noFields;
    static const Array<ParticleCollider*> s_noColliders;
    const Array<ParticleField*>& fields = m_system != nullptr ? m_system->fields() : s_noFields;
    const Array<ParticleCollider*>& colliders = m_system != nullptr ? m_system->colliders() : s_noColliders;
    for (ParticleField* field : fields) {
        // Fields belong to the system, which several emitters can share, so each emitter sets its
        // own transform before evaluating them.
        field->setTransform(world);
    }
    const bool kill = s.killOnCollision != 0;
    // Runs backwards because removeSwap fills the gap with the last particle, which this loop has
    // already handled. Going forwards would skip that one for the step.
    for (u32 i = m_particles.count(); i-- > 0;) {
        Particle& p = m_particles[i];
        p.age += dt * p.ageRate;
        bool dead = false;
        // Mode 0 ends a particle past its lifespan, 2 restarts its age at 0, and 3 runs the age
        // back and forth by flipping ageRate: with lifespan 2, an age of 2.1 becomes 2 and then
        // falls. Other modes let the age grow without limit.
        switch (s.lifeMode) {
        case 0:
            dead = p.age > p.lifespan;
            break;
        case 2:
            if (p.age > p.lifespan) {
                p.age = 0.0f;
            }
            break;
        case 3:
            if (p.ageRate >= 0.0f) {
                if (p.age > p.lifespan) {
                    p.age = p.lifespan;
                    p.ageRate = -p.ageRate;
                }
            } else if (p.age < 0.0f) {
                p.age = 0.0f;
                p.ageRate = -p.ageRate;
            }
            break;
        default:
            break;
        }
        if (!dead) {
            p.age = std::fmax(p.age, 0.0f);
            // Outside mode 3 the rate is made positive, so a particle caught on its way back ages
            // forwards again if the mode changes.
            if (s.lifeMode != 3) {
                p.ageRate = std::fabs(p.ageRate);
            }
            if (s.frameRate > 0.0f) {
                p.frame = advanceFrame(p.frame, s, dt);
            }
            Vector3 force{p.velocity[0] * p.negativeDrag, p.velocity[1] * p.negativeDrag,
                          p.velocity[2] * p.negativeDrag};
            for (u32 f = 0; f < fields.count(); ++f) {
                force = vec3Add(force, fields[f]->evaluate(p, f, dt));
            }
            const Vector3 a = vec3Scale(force, p.inverseMass);
            for (u32 k = 0; k < 3; ++k) {
                const f32 ak = k == 0 ? a.x : (k == 1 ? a.y : a.z);
                p.previousPosition[k] = p.position[k];
                // The position uses the velocity from before the step plus half the acceleration's
                // gain, so it must come before the velocity update. With velocity 2, acceleration
                // 4 and dt 0.5, the move is (2 + 1) * 0.5 = 1.5 and the new velocity is 4.
                p.position[k] += (p.velocity[k] + ak * dt * 0.5f) * dt;
                p.velocity[k] += ak * dt;
            }
            for (u32 c = 0; c < colliders.count(); ++c) {
                colliders[c]->collide(p, kill, c, dt);
            }
            // Colliders report a kill through the age, so this test has to follow them. Only
            // survivors reach the box below.
            dead = p.age == kParticleDeadAge;
        }
        if (dead) {
            m_particles.removeSwap(i);
            continue;
        }
        Vector3 position{p.position[0], p.position[1], p.position[2]};
        if (intoLocal) {
            Vector3 local;
            mat34TransformPoint(&local, toLocal, position);
            position = local;
        }
        box.expandByPoint(position);
    }
    setLocalBounds(box);
}

bool SGParticleEmitter::prepareRender(RenderView* view, ParticleRenderRequest* request) {
    if (!particlesEnabled() || m_visible == 0 || m_particles.isEmpty()) {
        return false;
    }
    const Box& bounds = worldBounds();
    const f32 e = std::fmax(bounds.halfExtent.x, std::fmax(bounds.halfExtent.y, bounds.halfExtent.z));
    // Written as a negation so that a NaN extent is rejected along with 0.
    if (!(e > 0.0f)) {
        return false;
    }
    Camera* camera = view != nullptr ? view->getCamera() : nullptr;
    if (camera == nullptr) {
        return false;
    }
    *request = ParticleRenderRequest();
    request->lighting = getSettings().useLighting != 0;
    if (request->lighting) {
        request->lightPayload[0] = bounds.centre.x;
        request->lightPayload[1] = bounds.centre.y;
        request->lightPayload[2] = bounds.centre.z;
        // Half the length of the half extent: (2, 3, 6) has length 7 and gives 3.5.
        request->lightPayload[3] = 0.5f * std::sqrt(vec3LengthSquared(bounds.halfExtent));
    }
    request->emitter = this;
    request->view = view;
    const f32* v = camera->view().m;
    // View depth of the box centre less its largest half extent. A centre at depth 60 with e 10
    // and a far distance of 100 gives the key 0.5; a box that reaches the camera gives 0.
    const f32 d = v[8] * bounds.centre.x + v[9] * bounds.centre.y + v[10] * bounds.centre.z + v[11] - e;
    const f32 far = camera->farDistance();
    f32 key = d > 0.0f && far > 0.0f ? d / far : 0.0f;
    request->depthKey = key > 1.0f ? 1.0f : (key > 0.0f ? key : 0.0f);
    return true;
}

void SGParticleEmitter::renderNode(RenderView* view, u32 flags) {
    (void)flags;
    ParticleRenderRequest request;
    if (!prepareRender(view, &request)) {
        return;
    }
    // RENDER QUEUE HOOK: the request is recorded into the render manager's
    // current queue (a light request of type 11 when lighting, then the
    // draw of type 1 {emitter, view}) and submitted under the sort key of
    // the material's first pass and request.depthKey; the queue's type-1
    // executor calls executeDrawCommand. The queue comes with the display
    // devices; until it is in the engine nothing is recorded here.
}

void SGParticleEmitter::executeDrawCommand(SGParticleEmitter* emitter, RenderView* view) {
    Camera* camera = view != nullptr ? view->getCamera() : nullptr;
    if (emitter != nullptr && camera != nullptr) {
        emitter->drawParticles(*camera);
    }
}

void SGParticleEmitter::drawParticles(const Camera& camera) {
    // prepareRender also accepts an emitter without a system, so the system and its renderer are
    // tested here before use.
    if (!particlesEnabled() || m_system == nullptr || m_system->renderer() == nullptr) {
        return;
    }
    m_system->renderer()->draw(camera, *this);
}

} // namespace kelvo
