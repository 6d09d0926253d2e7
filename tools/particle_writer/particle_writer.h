#pragma once
// Writes particle system files from a description, in code or from a small
// text file: the common header (or none), the name, a material record
// (written by the engine's Material::write), the settings record in any of
// its three lengths written offset by offset, field and collider records and
// a start snapshot. Counts can be overridden to build broken files.
#include "engine/core/types.h"
#include "engine/scene/particle_emission.h"

#include <memory>
#include <string>
#include <vector>

namespace kelvo {
class Material;
}

namespace kelvo::tools {

// One named setting: its values in the field's order (integers as numbers,
// a driver as mode, params x4, axis x3, fadeIn, fadeInTime, fadeOut,
// fadeOutTime), or the text of the palette path.
struct SettingValue {
    std::string name;
    std::vector<f64> values;
    std::string text;
};

struct ParticleRecordDesc {
    u32 type = 0;
    std::string name;
    std::vector<f32> body; // the floats (ForceField: force x3, localSpace, frame x16)
    bool raw = false;      // a type without a body (an unknown type)
};

struct ParticleSystemDesc {
    bool header = true;
    std::string name = "particles";
    Material* material = nullptr; // null: an empty material named after the system
    std::shared_ptr<Material> ownedMaterial; // the text form's material, when it has one
    u32 settingsBytes = 749;      // 484, 748 or 749
    std::vector<SettingValue> settings; // over the built-in defaults
    std::vector<ParticleRecordDesc> fields;
    std::vector<ParticleRecordDesc> colliders;
    std::vector<Particle> snapshot;
    // Written in place of the real counts when set (>= 0).
    i64 fieldCount = -1;
    i64 colliderCount = -1;
    i64 snapshotBytes = -1;
    i64 snapshotCount = -1;
};

// The packed settings record: the defaults, then each value at its offset;
// the version field follows the length unless the description sets it.
bool writeSettingsRecord(u32 length, const std::vector<SettingValue>& values, std::vector<u8>* out,
                         std::string* error);
bool writeParticleSystem(const ParticleSystemDesc& desc, std::vector<u8>* out, std::string* error);
// The text form (see examples/); false with a message naming the line.
bool parseParticleSystem(const std::string& text, ParticleSystemDesc* desc, std::string* error);
// A particle of the snapshot: at a position, alive for lifespan.
Particle snapshotParticle(f32 x, f32 y, f32 z, f32 lifespan);

} // namespace kelvo::tools
