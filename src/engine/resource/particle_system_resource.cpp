/*
 * Turns a particle system file into a ready resource and owns everything built from it. load runs
 * the steps in a fixed order: read fills the settings, fields, colliders and snapshot, then
 * buildPalette and createRenderer work from those settings. read clears the old content first, so
 * it can run again on the same object, but a failed read may leave part of the new content behind,
 * which load then drops. The fields, colliders, palette and renderer are held by raw pointer, and
 * clearContent is the shared place that frees them for read, unload, a failed load and the
 * destructor.
 */
#include "engine/resource/particle_system_resource.h"

#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/render/render_device.h"
#include "engine/scene/particle_fields.h"
#include "engine/scene/particle_palette.h"
#include "engine/scene/particle_renderer.h"

#include <cstring>

namespace kelvo {

KELVO_DEFINE_TYPE(ParticleSystemResource, "ParticleSystemResource", Resource::typeRecord())

namespace {

constexpr u32 kRecordTypeBytes = 4;

// Reads n bytes or fails, and reports a short read to the stream. A length of 0 succeeds without
// touching the stream, which is how an empty name gets through.
bool readExact(Stream& stream, void* dest, u32 n) {
    if (n == 0) {
        return true;
    }
    const u32 got = stream.read(dest, 1, n);
    if (got != n) {
        stream.onReadError(streamReport(n, got));
        return false;
    }
    return true;
}

} // namespace

ParticleSystemResource::ParticleSystemResource() : m_settings(defaultParticleSettings()) {}

ParticleSystemResource::~ParticleSystemResource() { clearContent(); }

// With a limit of 16384, a request of 5000 stays 5000 and 16383 stays 16383, while 0 and 20000
// both give 16384.
u32 ParticleSystemResource::rendererCapacity(u32 maxParticles) {
    return maxParticles == 0 || maxParticles > ParticleRenderer::kMaxCapacity - 1 ? ParticleRenderer::kMaxCapacity
                                                                                  : maxParticles;
}

// Pointers are nulled and arrays released after the deletes, so a second call, such as the
// destructor's after unload, frees nothing twice. The name, material and settings are left as they
// are; read resets those itself.
void ParticleSystemResource::clearContent() {
    delete m_renderer;
    m_renderer = nullptr;
    for (ParticleField* field : m_fields) {
        delete field;
    }
    m_fields.release();
    for (ParticleCollider* collider : m_colliders) {
        delete collider;
    }
    m_colliders.release();
    delete m_palette;
    m_palette = nullptr;
    m_snapshot.release();
}

void ParticleSystemResource::unload() { clearContent(); }

bool ParticleSystemResource::read(MemoryStream& stream) {
    clearContent();
    m_settings = defaultParticleSettings();
    m_material.clear();
    m_name.assign("");

    // The header is looked at before anything is consumed: a file without
    // it is read from where it starts.
    m_hadHeader = 0;
    // The size test comes first because the copy below takes bytes straight from the buffer
    // without a bounds check. The stream position moves only when all three words match.
    if (stream.bytesLeft() >= kResourceHeaderSize) {
        u32 header[3];
        std::memcpy(header, stream.buffer().data() + stream.position(), sizeof header);
        if (header[0] == kResourceHeaderMagic && header[1] == typeRecord()->hash() && header[2] == kHeaderVersion) {
            stream.skip(kResourceHeaderSize);
            m_hadHeader = 1;
        }
    }

    u32 nameLength = 0;
    // The length is held against the bytes left before it sizes the array, so a corrupt length
    // cannot ask for a huge buffer.
    if (!readExact(stream, &nameLength, 4) || nameLength > stream.bytesLeft()) {
        KELVO_LOG_WRN("ParticleSystemResource: the name runs past the file\n");
        return false;
    }
    Array<char> name;
    if (!name.resize(nameLength + 1) || !readExact(stream, name.data(), nameLength)) {
        return false;
    }
    name[nameLength] = '\0';
    m_name.assign(name.data());
    // Both the result and the stream's error state are tested, so an error noted on the stream
    // stops the read even if the material reports success.
    if (!m_material.read(stream) || stream.hasError()) {
        KELVO_LOG_WRN("ParticleSystemResource: bad material record\n");
        return false;
    }
    if (!readParticleSettings(stream, &m_settings)) {
        KELVO_LOG_WRN("ParticleSystemResource: the settings record is cut short\n");
        return false;
    }
    u16 counts[2] = {0, 0};
    if (!readExact(stream, counts, 4)) {
        return false;
    }
    const u64 left = stream.bytesLeft();
    // This is a lower bound, counting just the type word of each record: 3 fields and 2 colliders
    // need at least 20 bytes. The records' own reads catch a body that is cut short.
    if ((static_cast<u64>(counts[0]) + counts[1]) * kRecordTypeBytes > left) {
        KELVO_LOG_WRN("ParticleSystemResource: %u fields and %u colliders do not fit in %llu bytes\n", counts[0],
                      counts[1], static_cast<unsigned long long>(left));
        return false;
    }
    for (u32 i = 0; i < counts[0]; ++i) {
        u32 type = 0;
        if (!readExact(stream, &type, 4)) {
            return false;
        }
        ParticleField* field = ParticleField::create(type);
        if (field == nullptr) {
            continue; // an unknown type: the bytes that follow are the next record
        }
        // Until pushBack the field belongs to this loop, so a failed read has to delete it here;
        // afterwards clearContent frees it.
        if (!field->read(stream)) {
            delete field;
            KELVO_LOG_WRN("ParticleSystemResource: field record %u is cut short\n", i);
            return false;
        }
        m_fields.pushBack(field);
    }
    for (u32 i = 0; i < counts[1]; ++i) {
        u32 type = 0;
        if (!readExact(stream, &type, 4)) {
            return false;
        }
        // Type 0 is the one collider kind read. For another value just the four type bytes are
        // consumed, and the next record starts right after them.
        if (type != 0) {
            continue;
        }
        ParticleCollider* collider = new ParticleCollider();
        if (!collider->read(stream)) {
            delete collider;
            KELVO_LOG_WRN("ParticleSystemResource: collider record %u is cut short\n", i);
            return false;
        }
        m_colliders.pushBack(collider);
    }
    if (m_hadHeader != 0) {
        u32 sizes[2] = {0, 0}; // byte count, particle count
        if (!readExact(stream, sizes, 8)) {
            KELVO_LOG_WRN("ParticleSystemResource: the snapshot sizes are cut short\n");
            return false;
        }
        if (sizes[0] > stream.bytesLeft()) {
            KELVO_LOG_WRN("ParticleSystemResource: a snapshot of %u bytes runs past the file\n", sizes[0]);
            return false;
        }
        // The records the bytes can hold, whatever the count says.
        u32 count = sizes[1];
        // Dividing keeps the test free of overflow, and the clamp keeps the byte product below
        // within sizes[0]. If the bytes hold 10 whole particles and the count says 25, 10 are
        // read; if the count says 4, 4 are read and the rest is left in the stream.
        if (count > sizes[0] / sizeof(Particle)) {
            count = sizes[0] / static_cast<u32>(sizeof(Particle));
        }
        if (sizes[0] != 0 && count != 0) {
            if (!m_snapshot.resize(count)) {
                KELVO_LOG_WRN("ParticleSystemResource: no room for a snapshot of %u particles\n", count);
                return false;
            }
            if (!readExact(stream, m_snapshot.data(), count * static_cast<u32>(sizeof(Particle)))) {
                return false;
            }
        }
    }
    return true;
}

void ParticleSystemResource::buildPalette() {
    delete m_palette;
    m_palette = nullptr;
    // Shape 6 is the one that uses a palette. The old palette is already gone here, so for other
    // shapes the pointer stays null.
    if (m_settings.emitterShape != 6) {
        return;
    }
    m_palette = new ParticlePalette();
    const f32* a = m_settings.initialPos0;
    const f32* b = m_settings.initialPos1;
    m_palette->setBounds(Vector3{a[0], a[1], a[2]}, Vector3{b[0], b[1], b[2]});
    m_palette->setResolution(m_settings.paletteColumns, m_settings.paletteRows);
    // The starting count is capped by maxParticles and compared with the cell count. With 5000
    // initial and at most 1000 particles, a 30 by 30 palette (900 cells) is sequential and a 32 by
    // 32 one (1024 cells) is not. The rows and columns are read back from the palette, so
    // setResolution has to come first.
    const u64 initial = m_settings.initialNumParticles < m_settings.maxParticles ? m_settings.initialNumParticles
                                                                                   : m_settings.maxParticles;
    m_palette->setSequential(initial >= static_cast<u64>(m_palette->rows()) * m_palette->columns());
    m_palette->load(m_settings.paletteImage.text());
}

// The capacity is taken from maxParticles at the time of the call, so this must follow read. A
// later change to the setting does not reach the existing renderer's capacity through this code.
void ParticleSystemResource::createRenderer() {
    delete m_renderer;
    m_renderer = new ParticleRenderer(g_renderDevice, rendererCapacity(m_settings.maxParticles));
}

bool ParticleSystemResource::load(const char* path, u32 groupId) {
    if (getState() == stateLoaded || getState() == stateStale) {
        unload();
    }
    MemoryStream stream;
    if (!stream.load(FileSystemRegistry::getDefault(), path)) {
        KELVO_LOG_WRN("ParticleSystemResource: cannot read %s\n", path);
        return false;
    }
    if (!read(stream)) {
        KELVO_LOG_WRN("ParticleSystemResource: bad particle system file %s\n", path);
        // read can fail after some fields or colliders were added; they are dropped here so that a
        // failed load keeps none of them.
        clearContent();
        return false;
    }
    buildPalette();
    // A prefetched group loads ahead on the loader thread and prepares
    // there; an on-demand acquire leaves the material to its first use.
    if (groupId != 0) {
        m_material.prepare();
    }
    createRenderer();
    return true;
}

} // namespace kelvo
