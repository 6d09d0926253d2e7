#pragma once
// The scene node that owns one live particle population. Bound to a
// particle system (shared settings, fields, colliders, palette, material
// and renderer), it spawns by its emission settings every frame, integrates
// every particle, removes the dead ones, keeps its box, and in the render
// pass asks the render queue to draw it. Everything stops while the
// engine's particle switch is off.

#include "engine/core/array.h"
#include "engine/core/math.h"
#include "engine/resource/resource.h"
#include "engine/scene/particle_emission.h"
#include "engine/scene/sg_node.h"

namespace kelvo {

class Camera;
class Material;
class ParticlePalette;
class ParticleSystemResource;
class RenderView;
class SGParticleEmitter;
struct ParticleSettings;

// What the render pass hands the render queue for one emitter: the light
// request (when the settings use lighting) and the draw, with its depth key.
struct ParticleRenderRequest {
    bool lighting = false;
    // Box centre x, y, z; radius (half the half-extent vector's length); 16 bytes 0.
    f32 lightPayload[8] = {};
    SGParticleEmitter* emitter = nullptr;
    RenderView* view = nullptr;
    // Distance of the box's near side along the view, over the far distance, in [0, 1].
    f32 depthKey = 0.0f;
};

class SGParticleEmitter : public SGTransform {
public:
    KELVO_DECLARE_TYPE();

    static constexpr u32 kReservedParticles = 1024;
    // Render commands the emitter records: its draw, and a light request.
    static constexpr u32 kCommandDrawParticles = 1;
    static constexpr u32 kCommandLightRequest = 11;

    // Inactive, no system, 1024 particles reserved, with its animator.
    SGParticleEmitter();
    ~SGParticleEmitter() override;

    // simulate with the time scale x the main timer's frame delta.
    void updateNode(u32 flags) override;
    void renderNode(RenderView* view, u32 flags) override;
    virtual void simulate(u32 flags, f32 dt);

    // Binds the system when the handle is of its type and acquires it;
    // otherwise binds none. The node becomes active either way.
    void setParticleSystem(const ResourceHandle& handle);
    void bind(ParticleSystemResource* system);
    ParticleSystemResource* system() const { return m_system; }

    // The bound system's settings, or the built-in defaults.
    const ParticleSettings& getSettings() const;
    // The bound system's settings, which the animator changes; null without one.
    ParticleSettings* boundSettings() const;
    Material* getMaterial() const;
    ParticlePalette* getPalette() const;
    Array<Particle>& getParticles() { return m_particles; }
    const Array<Particle>& getParticles() const { return m_particles; }

    void setEmitRate(f32 rate) {
        m_emitRateOverride = rate;
        m_hasEmitRateOverride = 1;
    }
    f32 getEmitRate() const;
    void setTimeScale(f32 scale) { m_timeScale = scale; }
    f32 getTimeScale() const { return m_timeScale; }
    void setColor(f32 r, f32 g, f32 b, f32 a);
    const f32* getColor() const { return m_color; }
    f32 elapsed() const { return m_elapsed; }
    u32 totalSpawned() const { return m_totalSpawned; }

    // Emission starts again: the next simulate counts as the first step.
    void reset();
    // n more particles (only while the particle switch is on); fewer when a
    // sequential palette runs out; none when the array cannot grow.
    void spawn(u32 n);
    // The render queue's particle command: the system's renderer draws this
    // emitter for the camera.
    void drawParticles(const Camera& camera);
    // The particle command's executor: the view's camera (its eye's in
    // stereo) draws the emitter.
    static void executeDrawCommand(SGParticleEmitter* emitter, RenderView* view);
    // Steps 1 to 3 of the render pass: false when nothing is to be drawn
    // (switch off, hidden, no particles, a box of no extent, no camera).
    bool prepareRender(RenderView* view, ParticleRenderRequest* request);

    // Largest particle array in bytes the emitter grows to; growth beyond it
    // fails as an allocation would. Tests lower it; by default only the
    // array's own 32-bit limit holds.
    static void setGrowthLimitForTesting(u64 bytes);

private:
    bool particlesEnabled() const;
    void integrate(f32 dt);

    Array<Particle> m_particles;
    ResourceHandle m_handle;
    ParticleSystemResource* m_system = nullptr;
    f32 m_elapsed = 0.0f;
    f32 m_timeScale = 1.0f;
    f32 m_emitRateOverride = 0.0f;
    u8 m_hasEmitRateOverride = 0;
    f32 m_emitAccumulator = 0.0f;
    u32 m_totalSpawned = 0;
    f32 m_color[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    u8 m_startFromSnapshot = 0;
    // The initial particles were spawned since construction or the last reset.
    u8 m_initialSpawned = 0;
    u8 m_growthFailureLogged = 0;
};

} // namespace kelvo
