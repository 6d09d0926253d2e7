#pragma once
// The tunables of one particle system: emission, the ranges new particles
// draw from, the spawn shape, the life rule, sprite-sheet animation, the
// colour, size and rotation curves with the drivers that feed them, and the
// palette image. Files store the record packed and little-endian; it is read
// field by field into this naturally aligned form. Later versions append
// fields: 484 bytes below 1.9999, 748 from 1.9999, 749 from 2.0999.

#include "engine/core/string.h"
#include "engine/core/types.h"

namespace kelvo {

class Stream;

// Feeds one curve: 0 by age, 1 by distance along an axis, 2 by eased age.
struct ParticleCurveDriver {
    u32 mode = 0;
    f32 params[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    f32 axis[3] = {0.0f, 1.0f, 0.0f};
    u8 fadeIn = 0;
    f32 fadeInTime = 0.0f;
    u8 fadeOut = 0;
    f32 fadeOutTime = 0.0f;
};

constexpr u32 kParticleDriverFileBytes = 42;
constexpr u32 kParticleSettingsBaseBytes = 484;
constexpr u32 kParticleSettingsPaletteBytes = 748;
constexpr u32 kParticleSettingsFullBytes = 749;
constexpr u32 kParticlePalettePathBytes = 256;

struct ParticleSettings {
    f32 lifeSpan[2] = {10.0f, 10.0f};
    f32 emitRate = 10.0f;
    f32 emitTime = 0.0f;
    u32 initialNumParticles = 0;
    u32 maxParticles = 0;
    u32 reserved0 = 0;
    u8 startFromSnapshot = 0;
    f32 curvature = 0.2f;
    f32 emissive[3] = {0.0f, 0.0f, 0.0f};
    u8 evalColorCurve = 0;
    f32 colorCurve[16] = {};
    ParticleCurveDriver colorLifeDriver;
    u8 evalSizeScaleCurve = 0;
    f32 sizeScaleCurve[8] = {};
    ParticleCurveDriver sizeLifeDriver;
    u8 evalRotationCurve = 0;
    f32 rotationCurve[4] = {};
    ParticleCurveDriver rotationLifeDriver;
    u8 velocityAligned = 0;
    f32 initialLife[2] = {0.0f, 0.0f};
    f32 initialColor0[4] = {};
    f32 initialColor1[4] = {};
    f32 initialSize0[2] = {};
    f32 initialSize1[2] = {};
    f32 initialRotation[2] = {};
    f32 initialVelocity0[3] = {};
    f32 initialVelocity1[3] = {};
    f32 initialSpeed[2] = {};
    f32 mass[2] = {1.0f, 1.0f};
    f32 drag[2] = {0.1f, 0.1f};
    f32 initialPos0[3] = {};
    f32 initialPos1[3] = {};
    f32 minRadius = 0.0f;
    f32 maxRadius = 0.0f;
    u32 frameSize0 = 0;
    u32 frameSize1 = 0;
    u32 numFrames = 0;
    f32 frameRate = 0.0f;
    u32 initialFrame0 = 0;
    u32 initialFrame1 = 0;
    u8 frameLoop = 0;
    u8 worldSpace = 1;
    u8 useLighting = 0;
    u8 reserved1 = 1;
    u8 reserved2 = 1;
    u32 emitterShape = 1;
    u32 shapeMode = 0;
    f32 ringThickness = 0.5f;
    u32 lifeMode = 0;
    u32 velocityMode = 0;
    f32 version = 2.1f;
    String paletteImage;
    u32 paletteRows = 10;
    u32 paletteColumns = 10;
    u8 killOnCollision = 0;
};

// The built-in defaults: what every particle system starts from and what an
// emitter without a system reads. Never written.
const ParticleSettings& defaultParticleSettings();

// Bytes the record of that version takes in a file.
u32 particleSettingsFileBytes(f32 version);

// Reads one record field by field (its own version decides its length),
// then validates the three drivers. A short read goes to the stream's hook;
// the fields read before it are kept and the answer is false.
bool readParticleSettings(Stream& stream, ParticleSettings* settings);

// In order: an axis driver with an axis shorter than 0.0001 becomes an age
// driver; otherwise its params are made non-decreasing and a span below
// 0.001 makes it an age driver. Then a fade time at or below -2 clears its
// fade.
void validateCurveDriver(ParticleCurveDriver* driver);

} // namespace kelvo
