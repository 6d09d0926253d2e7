/*
 * Turns a line-based text description into the bytes of a particle system file.
 * parseParticleSystem fills a ParticleSystemDesc, and writeParticleSystem lays it out as an
 * optional header, name, material, settings record, field and collider counts, their records and,
 * with a header, the particle snapshot. Settings pass through by name: the parser only collects
 * them, while writeSettingsRecord looks each up in kFields and checks its value count. Unknown
 * setting names and wrong counts are therefore reported when writing, without a line number.
 * Overridden counts change the declared numbers but not the data that follows.
 */
#include "particle_writer.h"

#include "engine/core/hash.h"
#include "engine/filesystem/stream.h"
#include "engine/filesystem/uri.h"
#include "engine/render/material.h"
#include "engine/render/material_parameter.h"
#include "engine/scene/particle_fields.h"

#include <cstring>
#include <memory>
#include <sstream>

namespace kelvo::tools {

namespace {

// The first three are arrays of plain values. A driver is a packed block of 42 bytes, and a path
// is 256 bytes of text.
enum class Kind { f32v, u32v, u8v, driver, path };

// count is the number of elements, not bytes: colorCurve has 16 floats at 46 and so ends at 110,
// where colorLifeDriver starts. For a driver or a path it is not used, as put fixes their sizes.
struct FieldSpec {
    const char* name;
    u32 offset;
    Kind kind;
    u32 count;
};

// The record's fields by name, at their offsets in the packed file layout.
const FieldSpec kFields[] = {
    {"lifeSpan", 0, Kind::f32v, 2},         {"emitRate", 8, Kind::f32v, 1},
    {"emitTime", 12, Kind::f32v, 1},        {"initialNumParticles", 16, Kind::u32v, 1},
    {"maxParticles", 20, Kind::u32v, 1},    {"reserved0", 24, Kind::u32v, 1},
    {"startFromSnapshot", 28, Kind::u8v, 1}, {"curvature", 29, Kind::f32v, 1},
    {"emissive", 33, Kind::f32v, 3},        {"evalColorCurve", 45, Kind::u8v, 1},
    {"colorCurve", 46, Kind::f32v, 16},     {"colorLifeDriver", 110, Kind::driver, 1},
    {"evalSizeScaleCurve", 152, Kind::u8v, 1}, {"sizeScaleCurve", 153, Kind::f32v, 8},
    {"sizeLifeDriver", 185, Kind::driver, 1}, {"evalRotationCurve", 227, Kind::u8v, 1},
    {"rotationCurve", 228, Kind::f32v, 4},  {"rotationLifeDriver", 244, Kind::driver, 1},
    {"velocityAligned", 286, Kind::u8v, 1}, {"initialLife", 287, Kind::f32v, 2},
    {"initialColor0", 295, Kind::f32v, 4},  {"initialColor1", 311, Kind::f32v, 4},
    {"initialSize0", 327, Kind::f32v, 2},   {"initialSize1", 335, Kind::f32v, 2},
    {"initialRotation", 343, Kind::f32v, 2}, {"initialVelocity0", 351, Kind::f32v, 3},
    {"initialVelocity1", 363, Kind::f32v, 3}, {"initialSpeed", 375, Kind::f32v, 2},
    {"mass", 383, Kind::f32v, 2},           {"drag", 391, Kind::f32v, 2},
    {"initialPos0", 399, Kind::f32v, 3},    {"initialPos1", 411, Kind::f32v, 3},
    {"minRadius", 423, Kind::f32v, 1},      {"maxRadius", 427, Kind::f32v, 1},
    {"frameSize0", 431, Kind::u32v, 1},     {"frameSize1", 435, Kind::u32v, 1},
    {"numFrames", 439, Kind::u32v, 1},      {"frameRate", 443, Kind::f32v, 1},
    {"initialFrame0", 447, Kind::u32v, 1},  {"initialFrame1", 451, Kind::u32v, 1},
    {"frameLoop", 455, Kind::u8v, 1},       {"worldSpace", 456, Kind::u8v, 1},
    {"useLighting", 457, Kind::u8v, 1},     {"reserved1", 458, Kind::u8v, 1},
    {"reserved2", 459, Kind::u8v, 1},       {"emitterShape", 460, Kind::u32v, 1},
    {"shapeMode", 464, Kind::u32v, 1},      {"ringThickness", 468, Kind::f32v, 1},
    {"lifeMode", 472, Kind::u32v, 1},       {"velocityMode", 476, Kind::u32v, 1},
    {"version", 480, Kind::f32v, 1},        {"paletteImage", 484, Kind::path, 1},
    {"paletteRows", 740, Kind::u32v, 1},    {"paletteColumns", 744, Kind::u32v, 1},
    {"killOnCollision", 748, Kind::u8v, 1},
};

// Returns null for an unknown name. Otherwise the pointer goes into the static table and stays
// valid.
const FieldSpec* findSpec(const std::string& name) {
    for (const FieldSpec& spec : kFields) {
        if (name == spec.name) {
            return &spec;
        }
    }
    return nullptr;
}

// Copied with memcpy because the packed layout puts floats at unaligned offsets, such as curvature
// at 29.
void putF32(std::vector<u8>& r, u32 at, f64 v) {
    const f32 f = static_cast<f32>(v);
    std::memcpy(r.data() + at, &f, 4);
}
// An f64 holds every u32 exactly, so large values survive the trip through the text's number type.
// A fraction is cut off: 2.7 is stored as 2.
void putU32(std::vector<u8>& r, u32 at, f64 v) {
    const u32 u = static_cast<u32>(v);
    std::memcpy(r.data() + at, &u, 4);
}

// Writes one setting into the record r. Checking only the field's start is enough because the
// allowed record lengths, 484, 748 and 749, each fall on a field boundary: version ends at 484,
// paletteColumns at 748 and killOnCollision at 749. A field that starts inside therefore ends
// inside.
bool put(std::vector<u8>& r, const FieldSpec& spec, const SettingValue& value, std::string* error) {
    if (spec.offset >= r.size()) {
        *error = "setting " + value.name + " lies past a record of " + std::to_string(r.size()) + " bytes";
        return false;
    }
    if (spec.kind == Kind::path) {
        // Cleared first, so a shorter path set later leaves no tail of an earlier one.
        std::memset(r.data() + spec.offset, 0, 256);
        std::memcpy(r.data() + spec.offset, value.text.data(), value.text.size() < 256 ? value.text.size() : 256);
        return true;
    }
    // A driver is given as 12 numbers although its table entry says 1. Too few or too many values
    // are refused rather than padded or cut.
    const u32 count = spec.kind == Kind::driver ? 12 : spec.count;
    if (value.values.size() != count) {
        *error = "setting " + value.name + " takes " + std::to_string(count) + " values";
        return false;
    }
    const std::vector<f64>& v = value.values;
    if (spec.kind == Kind::driver) {
        const u32 at = spec.offset;
        // Packed order: a u32, seven floats at 4 to 31, a byte at 32, a float at 33, a byte at 37
        // and a float at 38. The two single bytes shift what follows off its alignment, so the
        // loop cannot cover the whole block.
        putU32(r, at, v[0]);
        for (u32 i = 0; i < 7; ++i) {
            putF32(r, at + 4 + 4 * i, v[1 + i]);
        }
        r[at + 32] = static_cast<u8>(v[8]);
        putF32(r, at + 33, v[9]);
        r[at + 37] = static_cast<u8>(v[10]);
        putF32(r, at + 38, v[11]);
        return true;
    }
    for (u32 i = 0; i < count; ++i) {
        if (spec.kind == Kind::f32v) {
            putF32(r, spec.offset + 4 * i, v[i]);
        } else if (spec.kind == Kind::u32v) {
            putU32(r, spec.offset + 4 * i, v[i]);
        } else {
            r[spec.offset + i] = static_cast<u8>(v[i]);
        }
    }
    return true;
}

// The name always takes 32 bytes. At most 31 are copied, so a zero ends it even when a long name
// is cut.
void putRecordName(std::vector<u8>& out, const std::string& name) {
    u8 bytes[32] = {};
    std::memcpy(bytes, name.data(), name.size() < 31 ? name.size() : 31);
    out.insert(out.end(), bytes, bytes + 32);
}

// Adds the object bytes of v. The callers name T explicitly because it alone decides the width in
// the file: append<u16> adds two bytes whatever the argument's type was.
template <typename T>
void append(std::vector<u8>& out, T v) {
    const u8* p = reinterpret_cast<const u8*>(&v);
    out.insert(out.end(), p, p + sizeof v);
}

// Writes a type number, a 32-byte name and the body. A failure can leave part of a record in out,
// so callers must drop the buffer, as writeParticleSystem does.
bool putRecord(std::vector<u8>& out, const ParticleRecordDesc& record, bool collider, std::string* error) {
    append<u32>(out, record.type);
    // A raw record ends after its type number; its name and any body values are not written.
    if (record.raw) {
        return true;
    }
    putRecordName(out, record.name);
    u32 floats = collider ? 10 : 0;
    if (!collider) {
        // Values per field type, indexed by type: 0 force, 1 turbulence3d, 2 turbulence2d, 3
        // bobber. The bound check below must come before the lookup.
        static const u32 kFloats[4] = {20, 8, 5, 6};
        if (record.type > 3) {
            *error = "field type " + std::to_string(record.type) + " has no body; mark it raw";
            return false;
        }
        floats = kFloats[record.type];
    }
    std::vector<f32> body = record.body;
    // A force may be given by its first four values alone; an identity matrix then fills it up to
    // 20. Any other length has to be 20 already.
    if (!collider && record.type == 0 && body.size() == 4) {
        const f32 identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        body.insert(body.end(), identity, identity + 16);
    }
    if (body.size() != floats) {
        *error = "record " + record.name + " takes " + std::to_string(floats) + " values";
        return false;
    }
    for (u32 i = 0; i < floats; ++i) {
        // A force body thus takes 19 floats and one byte, 77 bytes instead of 80.
        if (!collider && record.type == 0 && i == 3) {
            out.push_back(static_cast<u8>(body[i])); // localSpace is one byte
        } else {
            append<f32>(out, body[i]);
        }
    }
    return true;
}

} // namespace

Particle snapshotParticle(f32 x, f32 y, f32 z, f32 lifespan) {
    Particle p;
    // The struct goes into the file as raw memory, so padding and unset members must be zero for
    // the output to be the same on each run.
    std::memset(&p, 0, sizeof p);
    // Both positions are equal, so the particle starts without any movement between them.
    p.position[0] = p.previousPosition[0] = x;
    p.position[1] = p.previousPosition[1] = y;
    p.position[2] = p.previousPosition[2] = z;
    p.lifespan = lifespan;
    p.inverseMass = 1.0f;
    p.ageRate = 1.0f;
    p.color[0] = p.color[1] = p.color[2] = p.color[3] = 255;
    p.size[0] = p.size[1] = 1.0f;
    return p;
}

// Builds the record in a local buffer in three layers: zeros, defaults, then the caller's values.
// Values are applied in order, so the last of two settings with the same name wins, and a caller
// may override any default, version included. *out changes only on success.
bool writeSettingsRecord(u32 length, const std::vector<SettingValue>& values, std::vector<u8>* out,
                         std::string* error) {
    if (length != 484 && length != 748 && length != 749) {
        *error = "a settings record is 484, 748 or 749 bytes";
        return false;
    }
    std::vector<u8> r(length, 0);
    // The defaults first.
    const SettingValue defaults[] = {
        {"lifeSpan", {10, 10}, ""}, {"emitRate", {10}, ""}, {"curvature", {0.2}, ""},
        {"colorLifeDriver", {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, ""},
        {"sizeLifeDriver", {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, ""},
        {"rotationLifeDriver", {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, ""},
        {"mass", {1, 1}, ""}, {"drag", {0.1, 0.1}, ""}, {"worldSpace", {1}, ""}, {"reserved1", {1}, ""},
        {"reserved2", {1}, ""}, {"emitterShape", {1}, ""}, {"ringThickness", {0.5}, ""},
        {"version", {length == 484 ? 1.5 : (length == 748 ? 2.0 : 2.1)}, ""},
    };
    // Each default name must exist in kFields, since the lookup is dereferenced unchecked, and
    // must lie below 484 to fit the shortest record.
    for (const SettingValue& v : defaults) {
        if (!put(r, *findSpec(v.name), v, error)) {
            return false;
        }
    }
    // The palette's rows and columns default to 10 outside the list above, because a 484-byte
    // record ends before them and put would fail.
    if (length >= 748) {
        putU32(r, 740, 10);
        putU32(r, 744, 10);
    }
    for (const SettingValue& v : values) {
        const FieldSpec* spec = findSpec(v.name);
        if (spec == nullptr) {
            *error = "no setting named " + v.name;
            return false;
        }
        if (!put(r, *spec, v, error)) {
            return false;
        }
    }
    *out = std::move(r);
    return true;
}

bool writeParticleSystem(const ParticleSystemDesc& desc, std::vector<u8>* out, std::string* error) {
    // Collected locally, so *out keeps its old content when a setting or record is refused.
    std::vector<u8> bytes;
    if (desc.header) {
        append<u32>(bytes, 0x0D00D135u);
        append<u32>(bytes, 0x811c9dc5u); // replaced below
        append<u32>(bytes, 2);
        // FNV-1a of the type name: xor a byte, then multiply. The cast to u8 stops a signed char
        // from spreading its sign into the upper bits. The result replaces the second word, at
        // byte 4.
        u32 hash = 0x811c9dc5u;
        for (const char* c = "ParticleSystemResource"; *c != '\0'; ++c) {
            hash = (hash ^ static_cast<u8>(*c)) * 16777619u;
        }
        std::memcpy(bytes.data() + 4, &hash, 4);
    }
    append<u32>(bytes, static_cast<u32>(desc.name.size()));
    bytes.insert(bytes.end(), desc.name.begin(), desc.name.end());
    {
        MemoryStream material;
        if (desc.material != nullptr) {
            desc.material->write(material);
        } else {
            // The material section is written even when none was described; an empty material
            // under the system's name takes its place.
            Material empty;
            empty.setName(desc.name.c_str());
            empty.write(material);
        }
        const u8* data = material.buffer().data();
        bytes.insert(bytes.end(), data, data + material.buffer().size());
    }
    std::vector<u8> settings;
    if (!writeSettingsRecord(desc.settingsBytes, desc.settings, &settings, error)) {
        return false;
    }
    bytes.insert(bytes.end(), settings.begin(), settings.end());
    // A negative override means the real number of records. Any other value is written as given,
    // while the loops below still write exactly the records in the lists.
    append<u16>(bytes, static_cast<u16>(desc.fieldCount >= 0 ? desc.fieldCount : static_cast<i64>(desc.fields.size())));
    append<u16>(bytes, static_cast<u16>(desc.colliderCount >= 0 ? desc.colliderCount
                                                                 : static_cast<i64>(desc.colliders.size())));
    for (const ParticleRecordDesc& field : desc.fields) {
        if (!putRecord(bytes, field, false, error)) {
            return false;
        }
    }
    for (const ParticleRecordDesc& collider : desc.colliders) {
        if (!putRecord(bytes, collider, true, error)) {
            return false;
        }
    }
    // Without a header the snapshot section is left out completely, its two counts included, even
    // if particles were described.
    if (desc.header) {
        // One particle takes sizeof(Particle) bytes, so the file follows the struct's layout in
        // memory and changes with it.
        const u32 snapshotBytes = static_cast<u32>(desc.snapshot.size() * sizeof(Particle));
        append<u32>(bytes, desc.snapshotBytes >= 0 ? static_cast<u32>(desc.snapshotBytes) : snapshotBytes);
        append<u32>(bytes, desc.snapshotCount >= 0 ? static_cast<u32>(desc.snapshotCount)
                                                   : static_cast<u32>(desc.snapshot.size()));
        const u8* p = reinterpret_cast<const u8*>(desc.snapshot.data());
        bytes.insert(bytes.end(), p, p + snapshotBytes);
    }
    *out = std::move(bytes);
    return true;
}

// Reads one statement per line, chosen by its first word. It adds to desc without resetting it, so
// pass a fresh one; after a failure desc holds what the earlier lines gave.
bool parseParticleSystem(const std::string& text, ParticleSystemDesc* desc, std::string* error) {
    std::istringstream lines(text);
    std::string line;
    u32 number = 0;
    // Returns false so that a caller can report and leave in one statement. number is captured by
    // reference and gives the current line.
    auto fail = [&](const std::string& why) {
        *error = "line " + std::to_string(number) + ": " + why;
        return false;
    };
    while (std::getline(lines, line)) {
        // Counted before blank and comment lines are skipped, so messages match the line in the
        // text.
        ++number;
        // A '#' starts a comment anywhere, so names and paths cannot contain one.
        const size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.resize(hash);
        }
        std::istringstream words(line);
        std::string word;
        if (!(words >> word)) {
            continue;
        }
        // Takes numbers until the line ends or a word is not one. How many are needed is checked
        // by whoever uses them.
        auto numbers = [&](std::vector<f64>* out) {
            f64 v = 0;
            while (words >> v) {
                out->push_back(v);
            }
        };
        if (word == "header") {
            desc->header = true;
        } else if (word == "noheader") {
            desc->header = false;
        } else if (word == "name") {
            // A name is a single word; it ends at the first space.
            words >> desc->name;
        } else if (word == "settings") {
            if (!(words >> desc->settingsBytes)) {
                return fail("settings takes its length");
            }
        } else if (word == "set") {
            SettingValue value;
            if (!(words >> value.name)) {
                return fail("set takes a name");
            }
            // The one setting whose value is text; read as numbers, the path would be lost.
            if (value.name == "paletteImage") {
                words >> value.text;
            } else {
                numbers(&value.values);
            }
            // Kept in the order of the lines, which decides which of two equal names wins.
            desc->settings.push_back(value);
        } else if (word == "field" || word == "collider") {
            ParticleRecordDesc record;
            std::string type;
            words >> type;
            // A collider line has no kind word, so what was read into type is already its name: in
            // "collider Floor 0 1 0 ..." it is "Floor". It becomes the record's name further down.
            if (word == "collider") {
                record.type = 0;
            } else if (type == "force") {
                record.type = 0;
            } else if (type == "turbulence3d") {
                record.type = 1;
            } else if (type == "turbulence2d") {
                record.type = 2;
            } else if (type == "bobber") {
                record.type = 3;
            } else if (type == "raw") {
                record.raw = true;
                if (!(words >> record.type)) {
                    return fail("a raw record takes its type");
                }
            } else {
                return fail("unknown field kind " + type);
            }
            if (word == "collider") {
                record.name = type;
            } else if (!record.raw) {
                words >> record.name;
            }
            std::vector<f64> v;
            numbers(&v);
            for (f64 x : v) {
                record.body.push_back(static_cast<f32>(x));
            }
            (word == "field" ? desc->fields : desc->colliders).push_back(record);
        } else if (word == "material") {
            // One pass drawing the particles with a program of the story's.
            std::string shader;
            if (!(words >> shader)) {
                return fail("material takes a shader address");
            }
            // ownedMaterial keeps the object alive, and material is a plain pointer to it, valid
            // only while some copy of the shared pointer remains. A second material line replaces
            // the first along with its values.
            desc->ownedMaterial = std::make_shared<Material>();
            desc->ownedMaterial->setPassCount(1);
            desc->ownedMaterial->getPass(0)->setShader(Uri(shader.c_str()), ResourceHandle());
            desc->material = desc->ownedMaterial.get();
        } else if (word == "value") {
            std::string uniform;
            std::vector<f64> v;
            // A value belongs to the pass made by the last material line, so one must have come
            // before.
            if (desc->ownedMaterial == nullptr || !(words >> uniform)) {
                return fail("value takes a uniform name and follows a material line");
            }
            numbers(&v);
            if (v.empty() || v.size() > 16) {
                return fail("value takes 1 to 16 numbers");
            }
            std::vector<f32> floats(v.begin(), v.end());
            // Four bytes per number, so three numbers make a 12-byte parameter. The temporary and
            // the pass's parameter get the same name hash and size before the copy.
            const u32 bytes = static_cast<u32>(floats.size() * 4);
            MaterialValueParameter sized(fnv1aHash(uniform.c_str()), bytes);
            sized.set(floats.data(), bytes);
            MaterialParameter* parameter = desc->ownedMaterial->getPass(0)->createParameter(
                MaterialParameter::typeValue, fnv1aHash(uniform.c_str()));
            parameter->byteSize = bytes;
            parameter->copyFrom(sized);
        } else if (word == "particle") {
            std::vector<f64> v;
            numbers(&v);
            if (v.size() != 4) {
                return fail("particle takes x y z lifespan");
            }
            desc->snapshot.push_back(snapshotParticle(static_cast<f32>(v[0]), static_cast<f32>(v[1]),
                                                      static_cast<f32>(v[2]), static_cast<f32>(v[3])));
        } else if (word == "counts") {
            // Overrides for broken files: fields colliders snapshotBytes snapshotCount (-1 keeps).
            std::vector<f64> v;
            numbers(&v);
            if (v.size() != 4) {
                return fail("counts takes four values");
            }
            // The writer tests for values below zero, so any negative number keeps the real count,
            // not just -1.
            desc->fieldCount = static_cast<i64>(v[0]);
            desc->colliderCount = static_cast<i64>(v[1]);
            desc->snapshotBytes = static_cast<i64>(v[2]);
            desc->snapshotCount = static_cast<i64>(v[3]);
        } else {
            return fail("unknown word " + word);
        }
    }
    // Done after the last line because a name line may follow the material line.
    if (desc->ownedMaterial != nullptr) {
        desc->ownedMaterial->setName(desc->name.c_str());
    }
    return true;
}

} // namespace kelvo::tools
