/*
 * Decodes one packed particle record from a stream into ParticleSettings. readParticleSettings
 * reads the fixed 484-byte part into a zeroed local buffer, takeBase copies it out by byte offset,
 * and the version found in its last four bytes decides whether the palette part and the final byte
 * are read as well. The three curve drivers are validated last, once their fields are in place.
 * Nothing is shared between calls except the static defaults object.
 */
#include "engine/scene/particle_settings.h"

#include "engine/filesystem/stream.h"

#include <cmath>
#include <cstring>

namespace kelvo {

namespace {

// Versions compare against these, as the files were written by float.
constexpr f32 kPaletteVersion = 1.9999f;
constexpr f32 kKillVersion = 2.0999f;

// Copies bytes of the packed record into a field; the target is little-endian.
void take(const u8* record, u32 offset, void* field, u32 size) { std::memcpy(field, record + offset, size); }

// Offsets count from the driver's own start. The one-byte flags leave the floats after them at odd
// offsets (33, 38), which memcpy copes with and a cast pointer might not. The last field ends at
// 38 + 4 = 42, so the colour driver at 110 ends at 152, where the next field begins.
void takeDriver(const u8* record, u32 offset, ParticleCurveDriver* driver) {
    take(record, offset, &driver->mode, 4);
    take(record, offset + 4, driver->params, 16);
    take(record, offset + 20, driver->axis, 12);
    take(record, offset + 32, &driver->fadeIn, 1);
    take(record, offset + 33, &driver->fadeInTime, 4);
    take(record, offset + 37, &driver->fadeOut, 1);
    take(record, offset + 38, &driver->fadeOutTime, 4);
}

// The struct cannot be copied in one piece, because the compiler pads after single bytes:
// startFromSnapshot is at 28 in both forms, but curvature is at 29 in the file and at 32 in
// memory. Each offset is the one before plus that field's size, so a changed size shifts all that
// follow.
void takeBase(const u8* r, ParticleSettings* s) {
    take(r, 0, s->lifeSpan, 8);
    take(r, 8, &s->emitRate, 4);
    take(r, 12, &s->emitTime, 4);
    take(r, 16, &s->initialNumParticles, 4);
    take(r, 20, &s->maxParticles, 4);
    take(r, 24, &s->reserved0, 4);
    take(r, 28, &s->startFromSnapshot, 1);
    take(r, 29, &s->curvature, 4);
    take(r, 33, s->emissive, 12);
    take(r, 45, &s->evalColorCurve, 1);
    take(r, 46, s->colorCurve, 64);
    takeDriver(r, 110, &s->colorLifeDriver);
    take(r, 152, &s->evalSizeScaleCurve, 1);
    take(r, 153, s->sizeScaleCurve, 32);
    takeDriver(r, 185, &s->sizeLifeDriver);
    take(r, 227, &s->evalRotationCurve, 1);
    take(r, 228, s->rotationCurve, 16);
    takeDriver(r, 244, &s->rotationLifeDriver);
    take(r, 286, &s->velocityAligned, 1);
    take(r, 287, s->initialLife, 8);
    take(r, 295, s->initialColor0, 16);
    take(r, 311, s->initialColor1, 16);
    take(r, 327, s->initialSize0, 8);
    take(r, 335, s->initialSize1, 8);
    take(r, 343, s->initialRotation, 8);
    take(r, 351, s->initialVelocity0, 12);
    take(r, 363, s->initialVelocity1, 12);
    take(r, 375, s->initialSpeed, 8);
    take(r, 383, s->mass, 8);
    take(r, 391, s->drag, 8);
    take(r, 399, s->initialPos0, 12);
    take(r, 411, s->initialPos1, 12);
    take(r, 423, &s->minRadius, 4);
    take(r, 427, &s->maxRadius, 4);
    take(r, 431, &s->frameSize0, 4);
    take(r, 435, &s->frameSize1, 4);
    take(r, 439, &s->numFrames, 4);
    take(r, 443, &s->frameRate, 4);
    take(r, 447, &s->initialFrame0, 4);
    take(r, 451, &s->initialFrame1, 4);
    take(r, 455, &s->frameLoop, 1);
    take(r, 456, &s->worldSpace, 1);
    take(r, 457, &s->useLighting, 1);
    take(r, 458, &s->reserved1, 1);
    take(r, 459, &s->reserved2, 1);
    take(r, 460, &s->emitterShape, 4);
    take(r, 464, &s->shapeMode, 4);
    take(r, 468, &s->ringThickness, 4);
    take(r, 472, &s->lifeMode, 4);
    take(r, 476, &s->velocityMode, 4);
    // Ends the base part (480 + 4 = 484) and must be copied before readParticleSettings can tell
    // how long the record is.
    take(r, 480, &s->version, 4);
}

// On a short read dest may be partly filled, so callers copy fields out only after true.
bool readBytes(Stream& stream, void* dest, u32 n) {
    u32 got = stream.read(dest, 1, n);
    if (got != n) {
        stream.onReadError(streamReport(n, got));
        return false;
    }
    return true;
}

} // namespace

const ParticleSettings& defaultParticleSettings() {
    static const ParticleSettings s_defaults;
    return s_defaults;
}

// The higher bound is tested first: 2.1 gives 749, 2.0 gives 748, 1.0 gives 484. A NaN version
// fails both tests and gives 484, which matches what readParticleSettings reads for it.
u32 particleSettingsFileBytes(f32 version) {
    if (version >= kKillVersion) {
        return kParticleSettingsFullBytes;
    }
    return version >= kPaletteVersion ? kParticleSettingsPaletteBytes : kParticleSettingsBaseBytes;
}

void validateCurveDriver(ParticleCurveDriver* d) {
    bool toAge = false;
    if (d->mode == 1) {
        const f32 lengthSquared = d->axis[0] * d->axis[0] + d->axis[1] * d->axis[1] + d->axis[2] * d->axis[2];
        // Written as a negated >= so that a NaN length also ends up as an age driver.
        if (!(std::sqrt(lengthSquared) >= 0.0001f)) {
            d->mode = 0;
            toAge = true;
        } else {
            // A running maximum from left to right: {0, 5, 3, 8} becomes {0, 5, 5, 8}.
            for (u32 i = 1; i < 4; ++i) {
                d->params[i] = std::fmax(d->params[i], d->params[i - 1]);
            }
            // After the loop params[3] is the largest, so this is the whole span. {2, 1, 1, 2} has
            // become {2, 2, 2, 2}, span 0, and turns into an age driver that keeps the raised
            // params.
            if (!(d->params[3] - d->params[0] >= 0.001f)) {
                d->mode = 0;
                toAge = true;
            }
        }
    }
    if (toAge) {
        return; // validation of this driver ends with the mode change
    }
    if (d->fadeInTime <= -2.0f) {
        d->fadeIn = 0;
    }
    if (d->fadeOutTime <= -2.0f) {
        d->fadeOut = 0;
    }
}

bool readParticleSettings(Stream& stream, ParticleSettings* s) {
    u8 record[kParticleSettingsFullBytes] = {};
    // Failing here leaves the caller's settings untouched, as nothing has been copied yet.
    if (!readBytes(stream, record, kParticleSettingsBaseBytes)) {
        return false;
    }
    takeBase(record, s);
    bool ok = true;
    if (s->version >= kPaletteVersion) {
        // The tail lands right behind the base part, so offsets still count from the record's
        // start: the path fills 484 to 739 and the row count follows at 740.
        if (readBytes(stream, record + kParticleSettingsBaseBytes,
                      kParticleSettingsPaletteBytes - kParticleSettingsBaseBytes)) {
            // One zeroed byte more than the file's path field, so a path that fills all 256 bytes
            // is still terminated.
            char path[kParticlePalettePathBytes + 1] = {};
            std::memcpy(path, record + kParticleSettingsBaseBytes, kParticlePalettePathBytes);
            s->paletteImage.assign(path);
            take(record, 740, &s->paletteRows, 4);
            take(record, 744, &s->paletteColumns, 4);
            if (s->version >= kKillVersion) {
                ok = readBytes(stream, record + 748, 1);
                if (ok) {
                    take(record, 748, &s->killOnCollision, 1);
                }
            }
        } else {
            ok = false;
        }
    }
    // Runs after a failed tail read too, since the drivers came with the base part and are kept.
    validateCurveDriver(&s->colorLifeDriver);
    validateCurveDriver(&s->sizeLifeDriver);
    validateCurveDriver(&s->rotationLifeDriver);
    return ok;
}

} // namespace kelvo
