#pragma once
// One particle system: name, material, settings, force fields, colliders,
// an optional start snapshot, and, built at load time, the palette of the
// palette shape and the renderer. Emitters share it; the animator changes
// its settings in place.
//
// The file: the common header (version 2 only; anything else is read again
// from byte 0 as a headerless file), u32 name length and name, the material
// record, the settings record, u16 field and collider counts, their records,
// and (version 2 only) u32 byte count, u32 particle count and the snapshot.
// Every count is checked against the bytes left; a file cut short fails.

#include "engine/core/array.h"
#include "engine/core/string.h"
#include "engine/render/material.h"
#include "engine/resource/resource.h"
#include "engine/scene/particle_emission.h"
#include "engine/scene/particle_settings.h"

namespace kelvo {

class ParticleCollider;
class ParticleField;
class ParticlePalette;
class ParticleRenderer;
class MemoryStream;

class ParticleSystemResource : public Resource {
public:
    KELVO_DECLARE_TYPE();

    static constexpr u32 kHeaderVersion = 2;

    ParticleSystemResource();
    ~ParticleSystemResource() override;

    // Reads the file, builds the palette, prepares the material when the
    // load is for a prefetched group (group id != 0), and makes the renderer.
    bool load(const char* path, u32 groupId) override;
    void unload() override;

    // The file's content up to the snapshot; no palette, material work or
    // renderer. False (logged) for a file cut short or a count past its bytes.
    bool read(MemoryStream& stream);
    // The palette of a palette-shape system, loaded from its image.
    void buildPalette();
    // Capacity maxParticles, or 16384 when that is 0 or above 16383.
    static u32 rendererCapacity(u32 maxParticles);
    void createRenderer();

    const String& name() const { return m_name; }
    Material& material() { return m_material; }
    ParticleSettings& settings() { return m_settings; }
    const ParticleSettings& settings() const { return m_settings; }
    const Array<ParticleField*>& fields() const { return m_fields; }
    const Array<ParticleCollider*>& colliders() const { return m_colliders; }
    ParticleRenderer* renderer() const { return m_renderer; }
    const Array<Particle>& snapshot() const { return m_snapshot; }
    ParticlePalette* palette() const { return m_palette; }
    // Whether the file carried the common header.
    bool hadHeader() const { return m_hadHeader != 0; }

private:
    void clearContent();

    String m_name;
    Material m_material;
    ParticleSettings m_settings;
    Array<ParticleField*> m_fields;
    Array<ParticleCollider*> m_colliders;
    ParticleRenderer* m_renderer = nullptr;
    Array<Particle> m_snapshot;
    ParticlePalette* m_palette = nullptr;
    u8 m_hadHeader = 0;
};

} // namespace kelvo
