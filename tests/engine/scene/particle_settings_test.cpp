/*
 * Checks the binary layout of a particle settings record from both sides, against one record
 * assembled by hand at literal byte offsets. The reader must find each tested field in that record
 * for the three record lengths, and the writer, given the same values by name, must produce
 * identical bytes. A change to the layout therefore has to be made in handRecord, in the reader's
 * expectations and in the writer's value list together. Two further tests cover the clean-up of
 * curve drivers, which reading also applies, and a truncated record along with the default values.
 */
#include "engine/filesystem/stream.h"
#include "engine/scene/particle_settings.h"
#include "particle_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kelvo {
namespace {

// Copies bytes because many fields are unaligned, such as the float at 29, where a cast pointer
// would be undefined behaviour. Nothing checks the range: at + 4 must not exceed the record's
// length.
void putF(std::vector<u8>& r, u32 at, f32 v) { std::memcpy(r.data() + at, &v, 4); }
void putU(std::vector<u8>& r, u32 at, u32 v) { std::memcpy(r.data() + at, &v, 4); }

// A record with a distinct value in every field, built from the offsets.
std::vector<u8> handRecord(u32 length, f32 version) {
    // Bytes not set below stay 0, and the comparison with the writer's output counts on that.
    std::vector<u8> r(length, 0);
    putF(r, 0, 1.5f);
    putF(r, 4, 2.5f);
    putF(r, 8, 33.0f);
    putF(r, 12, 4.0f);
    putU(r, 16, 5);
    putU(r, 20, 600);
    putU(r, 24, 7);
    // One-byte flags are packed without padding, so the next float starts at 29 and the fields
    // after it are off the 4-byte grid.
    r[28] = 1;
    putF(r, 29, 0.75f);
    putF(r, 33, 0.1f);
    // The middle component at 37 is left at 0. Setting the first and the last is enough to show
    // where the vector starts and ends.
    putF(r, 41, 0.3f);
    r[45] = 1;
    // Sixteen floats fill bytes 46 to 109, which puts the colour driver at 110.
    for (u32 i = 0; i < 16; ++i) {
        putF(r, 46 + 4 * i, 100.0f + static_cast<f32>(i));
    }
    // colour driver: an axis driver whose params get sorted
    putU(r, 110, 1);
    // A driver takes 42 bytes: mode (4), four params (16), axis (12), then a flag byte and a float
    // for each of the two fades (10). From 110 it ends just before 152. Reading raises a param
    // that is below the one before it, so 1, 0.5, 3, 2 becomes 1, 1, 3, 3.
    putF(r, 114, 1.0f);
    putF(r, 118, 0.5f);
    putF(r, 122, 3.0f);
    putF(r, 126, 2.0f);
    putF(r, 130, 0.0f);
    putF(r, 134, 1.0f);
    putF(r, 138, 0.0f);
    r[142] = 1;
    putF(r, 143, -1.9f);
    r[147] = 1;
    putF(r, 148, -2.0f);
    r[152] = 1;
    for (u32 i = 0; i < 8; ++i) {
        putF(r, 153 + 4 * i, 200.0f + static_cast<f32>(i));
    }
    // The size driver runs from 185 to 226, the rotation curve takes 228 to 243 after its flag at
    // 227, and the rotation driver, left at zero, takes 244 to 285.
    putU(r, 185, 2);
    putF(r, 189, 2.0f);
    r[227] = 1;
    putF(r, 240, 4.25f);
    r[286] = 1;
    // From here on most vectors have just their last component set. A field read with the wrong
    // width shifts those after it, and their values no longer match.
    putF(r, 291, 0.5f);
    putF(r, 307, 0.9f);
    putF(r, 323, 0.8f);
    putF(r, 331, 0.7f);
    putF(r, 339, 0.6f);
    putF(r, 347, 3.0f);
    putF(r, 359, 0.2f);
    putF(r, 371, 0.4f);
    putF(r, 379, 9.0f);
    putF(r, 383, 2.0f);
    putF(r, 395, 0.3f);
    putF(r, 407, -1.0f);
    putF(r, 419, 8.0f);
    putF(r, 423, 0.25f);
    putF(r, 427, 1.75f);
    putU(r, 431, 64);
    putU(r, 435, 32);
    putU(r, 439, 16);
    putF(r, 443, 12.0f);
    putU(r, 447, 2);
    putU(r, 451, 9);
    r[455] = 1;
    r[456] = 0;
    r[457] = 1;
    r[458] = 3;
    r[459] = 4;
    putU(r, 460, 5);
    putU(r, 464, 1);
    putF(r, 468, 0.125f);
    putU(r, 472, 3);
    putU(r, 476, 2);
    // The version ends the shortest record at byte 484. What follows depends on it: 1.5 adds
    // nothing, 2.0 adds the palette, and 2.1 adds the collision flag as well.
    putF(r, 480, version);
    // The palette block is 256 path bytes at 484 and two integers at 740 and 744, together 264
    // bytes: 484 + 264 = 748.
    if (length >= 748) {
        for (u32 i = 0; i < 256; ++i) {
            r[484 + i] = static_cast<u8>('a' + i % 26);
        }
        putU(r, 740, 7);
        putU(r, 744, 11);
    }
    if (length >= 749) {
        r[748] = 1;
    }
    return r;
}

// Reads one record per version into fresh settings. The stream is one byte longer than the record,
// so the reader can't use the end of the data to find where to stop. It has to go by the version.
TEST(ParticleSettingsTest, EveryFieldReadsAtItsOffsetForEachVersion) {
    struct Case {
        u32 length;
        f32 version;
    };
    for (const Case c : {Case{484, 1.5f}, Case{748, 2.0f}, Case{749, 2.1f}}) {
        SCOPED_TRACE(c.length);
        std::vector<u8> bytes = handRecord(c.length, c.version);
        bytes.push_back(0xEE); // a byte after the record stays unread
        MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
        ParticleSettings s;
        ASSERT_TRUE(readParticleSettings(stream, &s));
        // Data that follows the settings in a file can be read only if the reader stops exactly at
        // the record's end.
        EXPECT_EQ(stream.position(), c.length);
        EXPECT_EQ(particleSettingsFileBytes(c.version), c.length);
        EXPECT_EQ(s.lifeSpan[0], 1.5f);
        EXPECT_EQ(s.lifeSpan[1], 2.5f);
        EXPECT_EQ(s.emitRate, 33.0f);
        EXPECT_EQ(s.emitTime, 4.0f);
        EXPECT_EQ(s.initialNumParticles, 5u);
        EXPECT_EQ(s.maxParticles, 600u);
        EXPECT_EQ(s.reserved0, 7u);
        EXPECT_EQ(s.startFromSnapshot, 1);
        EXPECT_EQ(s.curvature, 0.75f);
        EXPECT_EQ(s.emissive[0], 0.1f);
        EXPECT_EQ(s.emissive[2], 0.3f);
        EXPECT_EQ(s.evalColorCurve, 1);
        EXPECT_EQ(s.colorCurve[0], 100.0f);
        EXPECT_EQ(s.colorCurve[15], 115.0f);
        EXPECT_EQ(s.colorLifeDriver.mode, 1u);
        // The stored params 1, 0.5, 3, 2 read as 1, 1, 3, 3, so index 1 holds the raised value and
        // index 3 is raised from 2 to 3.
        EXPECT_EQ(s.colorLifeDriver.params[1], 1.0f); // sorted
        EXPECT_EQ(s.colorLifeDriver.params[3], 3.0f);
        EXPECT_EQ(s.colorLifeDriver.axis[1], 1.0f);
        EXPECT_EQ(s.colorLifeDriver.fadeIn, 1);       // -1.9 keeps it
        EXPECT_EQ(s.colorLifeDriver.fadeOut, 0);      // -2 clears it
        EXPECT_EQ(s.colorLifeDriver.fadeInTime, -1.9f);
        EXPECT_EQ(s.evalSizeScaleCurve, 1);
        EXPECT_EQ(s.sizeScaleCurve[7], 207.0f);
        EXPECT_EQ(s.sizeLifeDriver.mode, 2u);
        EXPECT_EQ(s.sizeLifeDriver.params[0], 2.0f);
        EXPECT_EQ(s.evalRotationCurve, 1);
        EXPECT_EQ(s.rotationCurve[3], 4.25f);
        EXPECT_EQ(s.rotationLifeDriver.mode, 0u);
        EXPECT_EQ(s.velocityAligned, 1);
        EXPECT_EQ(s.initialLife[1], 0.5f);
        EXPECT_EQ(s.initialColor0[3], 0.9f);
        EXPECT_EQ(s.initialColor1[3], 0.8f);
        EXPECT_EQ(s.initialSize0[1], 0.7f);
        EXPECT_EQ(s.initialSize1[1], 0.6f);
        EXPECT_EQ(s.initialRotation[1], 3.0f);
        EXPECT_EQ(s.initialVelocity0[2], 0.2f);
        EXPECT_EQ(s.initialVelocity1[2], 0.4f);
        EXPECT_EQ(s.initialSpeed[1], 9.0f);
        EXPECT_EQ(s.mass[0], 2.0f);
        EXPECT_EQ(s.drag[1], 0.3f);
        EXPECT_EQ(s.initialPos0[2], -1.0f);
        EXPECT_EQ(s.initialPos1[2], 8.0f);
        EXPECT_EQ(s.minRadius, 0.25f);
        EXPECT_EQ(s.maxRadius, 1.75f);
        EXPECT_EQ(s.frameSize0, 64u);
        EXPECT_EQ(s.frameSize1, 32u);
        EXPECT_EQ(s.numFrames, 16u);
        EXPECT_EQ(s.frameRate, 12.0f);
        EXPECT_EQ(s.initialFrame0, 2u);
        EXPECT_EQ(s.initialFrame1, 9u);
        EXPECT_EQ(s.frameLoop, 1);
        EXPECT_EQ(s.worldSpace, 0);
        EXPECT_EQ(s.useLighting, 1);
        EXPECT_EQ(s.reserved1, 3);
        EXPECT_EQ(s.reserved2, 4);
        EXPECT_EQ(s.emitterShape, 5u);
        EXPECT_EQ(s.shapeMode, 1u);
        EXPECT_EQ(s.ringThickness, 0.125f);
        EXPECT_EQ(s.lifeMode, 3u);
        EXPECT_EQ(s.velocityMode, 2u);
        EXPECT_EQ(s.version, c.version);
        if (c.length == 484) {
            // A version 1.5 record has no palette block, so these keep what a new ParticleSettings
            // holds: an empty path and a 10 by 10 grid.
            EXPECT_TRUE(s.paletteImage.isEmpty());
            EXPECT_EQ(s.paletteRows, 10u);
            EXPECT_EQ(s.paletteColumns, 10u);
        } else {
            // 256 bytes without a NUL: the whole path.
            ASSERT_EQ(s.paletteImage.length(), 256u);
            // Index 255 is valid only for a path of the full 256 characters, hence the ASSERT
            // before it.
            EXPECT_EQ(s.paletteImage.text()[255], static_cast<char>('a' + 255 % 26));
            EXPECT_EQ(s.paletteRows, 7u);
            EXPECT_EQ(s.paletteColumns, 11u);
        }
        EXPECT_EQ(s.killOnCollision, c.length == 749 ? 1 : 0);
    }
}

// The list names its fields in a different order from the record: rotationLifeDriver comes before
// evalRotationCurve, and colorCurve is appended last. The writer therefore has to place values by
// name, not by position in the list.
TEST(ParticleSettingsTest, TheWriterMakesTheSameBytes) {
    for (const u32 length : {484u, 748u, 749u}) {
        SCOPED_TRACE(length);
        const f32 version = length == 484 ? 1.5f : (length == 748 ? 2.0f : 2.1f);
        // Each entry is a name, its numbers and a text. The twelve numbers of a driver are the
        // mode, four params, three axis components, then flag and time for the fade in and for the
        // fade out. They are written as given, with no validation: the params stay 1, 0.5, 3, 2
        // and the fadeOut flag stays 1.
        std::vector<tools::SettingValue> values = {
            {"lifeSpan", {1.5, 2.5}, ""}, {"emitRate", {33}, ""}, {"emitTime", {4}, ""},
            {"initialNumParticles", {5}, ""}, {"maxParticles", {600}, ""}, {"reserved0", {7}, ""},
            {"startFromSnapshot", {1}, ""}, {"curvature", {0.75}, ""}, {"emissive", {0.1f, 0, 0.3f}, ""},
            {"evalColorCurve", {1}, ""},
            {"colorLifeDriver", {1, 1, 0.5, 3, 2, 0, 1, 0, 1, -1.9f, 1, -2}, ""},
            {"evalSizeScaleCurve", {1}, ""}, {"sizeLifeDriver", {2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
            {"rotationLifeDriver", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ""},
            {"evalRotationCurve", {1}, ""}, {"rotationCurve", {0, 0, 0, 4.25}, ""}, {"velocityAligned", {1}, ""},
            {"initialLife", {0, 0.5}, ""}, {"initialColor0", {0, 0, 0, 0.9f}, ""},
            {"initialColor1", {0, 0, 0, 0.8f}, ""}, {"initialSize0", {0, 0.7f}, ""}, {"initialSize1", {0, 0.6f}, ""},
            {"initialRotation", {0, 3}, ""}, {"initialVelocity0", {0, 0, 0.2f}, ""},
            {"initialVelocity1", {0, 0, 0.4f}, ""}, {"initialSpeed", {0, 9}, ""}, {"mass", {2, 0}, ""},
            {"drag", {0, 0.3f}, ""}, {"initialPos0", {0, 0, -1}, ""}, {"initialPos1", {0, 0, 8}, ""},
            {"minRadius", {0.25}, ""}, {"maxRadius", {1.75}, ""}, {"frameSize0", {64}, ""}, {"frameSize1", {32}, ""},
            {"numFrames", {16}, ""}, {"frameRate", {12}, ""}, {"initialFrame0", {2}, ""}, {"initialFrame1", {9}, ""},
            {"frameLoop", {1}, ""}, {"worldSpace", {0}, ""}, {"useLighting", {1}, ""}, {"reserved1", {3}, ""},
            {"reserved2", {4}, ""}, {"emitterShape", {5}, ""}, {"shapeMode", {1}, ""}, {"ringThickness", {0.125}, ""},
            {"lifeMode", {3}, ""}, {"velocityMode", {2}, ""}, {"version", {version}, ""},
        };
        std::vector<f64> colours;
        for (u32 i = 0; i < 16; ++i) {
            colours.push_back(100.0 + i);
        }
        values.push_back({"colorCurve", colours, ""});
        std::vector<f64> sizes;
        for (u32 i = 0; i < 8; ++i) {
            sizes.push_back(200.0 + i);
        }
        values.push_back({"sizeScaleCurve", sizes, ""});
        if (length >= 748) {
            std::string path;
            for (u32 i = 0; i < 256; ++i) {
                path.push_back(static_cast<char>('a' + i % 26));
            }
            // The path travels in the text member and its list of numbers stays empty.
            values.push_back({"paletteImage", {}, path});
            values.push_back({"paletteRows", {7}, ""});
            values.push_back({"paletteColumns", {11}, ""});
        }
        if (length == 749) {
            values.push_back({"killOnCollision", {1}, ""});
        }
        std::vector<u8> written;
        std::string error;
        ASSERT_TRUE(tools::writeSettingsRecord(length, values, &written, &error)) << error;
        // Compares the whole record, so components omitted or given as 0 must come out as zero
        // bytes too.
        EXPECT_EQ(written, handRecord(length, version));
    }
}

// Each row holds a driver as it goes in and the mode, params and fadeIn expected after validation.
TEST(ParticleSettingsTest, DriverValidation) {
    struct Case {
        ParticleCurveDriver in;
        u32 mode;
        f32 params[4];
        u8 fadeIn;
    };
    // Sets only the y component of the axis and leaves x and z at their defaults. fadeIn always
    // starts at 1, so a 0 afterwards was put there by validation.
    auto driver = [](u32 mode, f32 a, f32 b, f32 c, f32 d, f32 axisY, f32 fadeInTime) {
        ParticleCurveDriver r;
        r.mode = mode;
        r.params[0] = a;
        r.params[1] = b;
        r.params[2] = c;
        r.params[3] = d;
        r.axis[1] = axisY;
        r.fadeIn = 1;
        r.fadeInTime = fadeInTime;
        return r;
    };
    // Row one raises 0.5 to 1 and 2 to 3. Row two spans only 0.0005 from first to last param, and
    // row three has an axis of length 0.00005; both fall back to mode 0. Row three keeps fadeIn
    // despite a time of -5, while a driver that starts in mode 0 still has its fade times checked:
    // -2 clears the flag and -1.9 doesn't.
    const Case cases[] = {
        {driver(1, 1, 0.5f, 3, 2, 1, 0), 1, {1, 1, 3, 3}, 1},
        {driver(1, 1, 1, 1, 1.0005f, 1, 0), 0, {1, 1, 1, 1.0005f}, 1},
        {driver(1, 0, 1, 2, 3, 0.00005f, -5), 0, {0, 1, 2, 3}, 1}, // validation ends at the mode change
        {driver(0, 0, 0, 0, 0, 1, -2), 0, {0, 0, 0, 0}, 0},
        {driver(0, 0, 0, 0, 0, 1, -1.9f), 0, {0, 0, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        // Validation works in place, so it gets a copy and the table stays constant.
        ParticleCurveDriver d = c.in;
        validateCurveDriver(&d);
        EXPECT_EQ(d.mode, c.mode);
        for (u32 i = 0; i < 4; ++i) {
            EXPECT_EQ(d.params[i], c.params[i]);
        }
        EXPECT_EQ(d.fadeIn, c.fadeIn);
    }
}

TEST(ParticleSettingsTest, CutRecordFailsAndDefaultsHoldTheTable) {
    std::vector<u8> bytes = handRecord(749, 2.1f);
    // 600 bytes end inside the palette path, which spans 484 to 739. The version at 480 has been
    // read by then and asks for more than the stream holds, so the read must fail.
    MemoryStream cut(bytes.data(), 600, 600);
    ParticleSettings s;
    EXPECT_FALSE(readParticleSettings(cut, &s));
    EXPECT_EQ(s.emitRate, 33.0f); // what was read stays

    // A reference to one shared object, which emitters without a system read as well. Code that
    // wrote to it would change them all.
    const ParticleSettings& d = defaultParticleSettings();
    EXPECT_EQ(d.lifeSpan[0], 10.0f);
    EXPECT_EQ(d.emitRate, 10.0f);
    EXPECT_EQ(d.maxParticles, 0u);
    EXPECT_EQ(d.curvature, 0.2f);
    EXPECT_EQ(d.mass[1], 1.0f);
    EXPECT_EQ(d.drag[0], 0.1f);
    EXPECT_EQ(d.worldSpace, 1);
    EXPECT_EQ(d.emitterShape, 1u);
    EXPECT_EQ(d.ringThickness, 0.5f);
    EXPECT_EQ(d.version, 2.1f);
    EXPECT_EQ(d.paletteRows, 10u);
    EXPECT_EQ(d.colorLifeDriver.axis[1], 1.0f);
}

} // namespace
} // namespace kelvo
