/*
 * Holds the values and textures that a material pass feeds to its program's uniforms, and reads
 * and writes their records. A parameter is tied to a uniform by locate or by the index in its
 * record, filled by set or read, and uploaded by apply together with its dataHash. Textures come
 * from objects handed in by code, from a texture resource or from a flipbook resource; the latter
 * two are looked up by address through one replaceable function that serves the whole module.
 */
#include "engine/render/material_parameter.h"

#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/filesystem/stream.h"
#include "engine/render/render_device.h"
#include "engine/render/shader.h"
#include "engine/resource/flipbook_resource.h"
#include "engine/resource/resource_manager.h"
#include "engine/resource/texture_resource.h"

#include <cmath>
#include <cstring>

namespace kelvo {

namespace {

ResourceHandle managerLookup(const Uri& uri, u32 typeHash) {
    ResourceManager* manager = getResourceManager();
    return manager != nullptr ? manager->getResource(uri, typeHash) : ResourceHandle();
}

// Not null at any time: setMaterialResourceLookup puts managerLookup back when given null, so
// lookupMaterialResource can call it unchecked.
MaterialResourceLookup s_lookup = managerLookup;

template <typename T>
bool readValue(Stream& stream, T* out) {
    return stream.read(out, sizeof(T), 1) == 1;
}

template <typename T>
void writeValue(Stream& stream, const T& value) {
    stream.write(&value, sizeof(T), 1);
}

// A stream of unknown length gets a ceiling just under 2 GiB, so a damaged size cannot ask for
// more memory than that up front.
bool fits(Stream& stream, u64 bytes) {
    const u64 left = stream.bytesLeft();
    return left == kStreamBytesUnknown ? bytes <= 0x7FFFFFFFull : bytes <= left;
}

// Skips n bytes by reading them.
bool skipBytes(Stream& stream, u64 n) {
    u8 scratch[256];
    while (n > 0) {
        // Works in blocks of up to 256, so 600 bytes take reads of 256, 256 and 88.
        const u32 step = n < sizeof(scratch) ? static_cast<u32>(n) : static_cast<u32>(sizeof(scratch));
        if (stream.read(scratch, 1, step) != step) {
            return false;
        }
        n -= step;
    }
    return true;
}

} // namespace

void setMaterialResourceLookup(MaterialResourceLookup lookup) { s_lookup = lookup != nullptr ? lookup : managerLookup; }

ResourceHandle lookupMaterialResource(const Uri& uri, u32 typeHash) { return s_lookup(uri, typeHash); }

u32 flipbookResourceTypeHash() { return fnv1aHash("FlipbookResource"); }

MaterialParameter* MaterialParameter::create(u16 t, u32 hash) {
    MaterialParameter* p = nullptr;
    if (t == typeValue) {
        p = new MaterialValueParameter();
    } else if (t == typeTexture) {
        p = new MaterialTextureParameter();
    } else {
        // Without a class to read it, a stored parameter has no known end, so readPass gives up on
        // null.
        return nullptr;
    }
    p->nameHash = hash;
    return p;
}

// Starts at uniformIndex, because Material::readPass has already consumed the type and name hash
// to pick the class. writeHeader has no such split and writes those two fields as well.
bool MaterialParameter::readHeader(Stream& stream) {
    return readValue(stream, &uniformIndex) && readValue(stream, &byteSize) && readValue(stream, &dataHash) &&
           readValue(stream, &reserved);
}

void MaterialParameter::writeHeader(Stream& stream) const {
    writeValue(stream, type);
    writeValue(stream, nameHash);
    writeValue(stream, uniformIndex);
    writeValue(stream, byteSize);
    writeValue(stream, dataHash);
    writeValue(stream, reserved);
}

// The index within the pass is not copied; createParameter gives the copy its own. The type is
// overwritten, so the copy has to be created with the source's type beforehand.
void MaterialParameter::copyHeader(const MaterialParameter& other) {
    type = other.type;
    nameHash = other.nameHash;
    uniformIndex = other.uniformIndex;
    byteSize = other.byteSize;
    reserved = other.reserved;
    dataHash = other.dataHash;
}

// Values.

MaterialValueParameter::MaterialValueParameter(u32 hash, u32 size) {
    nameHash = hash;
    type = typeValue;
    byteSize = size;
    m_data.resize(size / 4);
    updateHash();
}

// Run this before set: values held so far are dropped and the storage takes the uniform's size,
// which set then uses as its limit. When the uniform is not found the parameter is left unchanged.
bool MaterialValueParameter::locate(ShaderGL_ES2* program, const char* name) {
    u32 i = 0;
    if (program == nullptr || name == nullptr || !program->findUniformByHash(fnv1aHash(name), &i)) {
        return false;
    }
    uniformIndex = static_cast<u16>(i);
    byteSize = program->getUniformDataSize(i);
    m_data.release();
    m_data.resize(byteSize / 4);
    return true;
}

void MaterialValueParameter::updateHash() {
    dataHash = m_data.isEmpty() ? 0 : crc32(m_data.data(), m_data.count() * 4, 0);
}

void MaterialValueParameter::set(const void* values, u32 size) {
    const u32 bytes = m_data.count() * 4;
    // A size mismatch copies the common part. With 16 bytes held and 12 given, the last word keeps
    // its value, and the hash is then taken over all 16.
    const u32 n = size < bytes ? size : bytes;
    if (values == nullptr || n == 0) {
        return;
    }
    std::memcpy(m_data.data(), values, n);
    updateHash();
}

void MaterialValueParameter::apply(ShaderGL_ES2* program) {
    if (program == nullptr || m_data.isEmpty()) {
        return;
    }
    const ShaderParameter* uniform = program->uniform(uniformIndex);
    // The index may come from a record and not exist in this program, and a zero element size
    // would divide by zero below.
    if (uniform == nullptr || uniform->elementSize == 0) {
        return;
    }
    // Never more elements than the data holds.
    const u32 held = (m_data.count() * 4) / uniform->elementSize;
    // With 40 bytes held, elements of 16 bytes and an array of 4, held is 2 and two elements are
    // uploaded; the other 8 bytes are left out.
    const u32 count = held < uniform->arraySize ? held : uniform->arraySize;
    if (count == 0) {
        return;
    }
    program->setUniformFloats(uniformIndex, dataHash, reinterpret_cast<const f32*>(m_data.data()),
                              static_cast<u16>(count));
}

bool MaterialValueParameter::read(Stream& stream) {
    m_data.release();
    if (!readHeader(stream)) {
        stream.onReadError(0);
        return false;
    }
    // The size comes from the record, so it is checked before the allocation. Storage is in 4-byte
    // words, so a size such as 6 cannot be held.
    if (byteSize % 4 != 0 || !fits(stream, byteSize)) {
        logError("Material: a value of %u bytes is refused\n", byteSize);
        stream.onReadError(0);
        return false;
    }
    const u32 words = byteSize / 4;
    if (words > 0 && (!m_data.resize(words) || readU32Array(stream, m_data.data(), words) != words)) {
        m_data.release();
        return false;
    }
    return true;
}

void MaterialValueParameter::write(Stream& stream) const {
    writeHeader(stream);
    const u32 words = byteSize / 4;
    for (u32 i = 0; i < words; ++i) {
        // Zeros fill up to byteSize when fewer words are held, because read takes the length from
        // the header: byteSize 16 with 2 words held writes those two and then two zeros.
        const u32 w = i < m_data.count() ? m_data[i] : 0;
        writeValue(stream, w);
    }
}

// The header comes first because its byteSize sets the storage size. The hash arrives with it and
// is not computed again.
void MaterialValueParameter::copyFrom(const MaterialParameter& other) {
    copyHeader(other);
    m_data.release();
    m_data.resize(byteSize / 4);
    const MaterialValueParameter* source =
        other.type == typeValue ? static_cast<const MaterialValueParameter*>(&other) : nullptr;
    if (source != nullptr && source->getDataSize() >= 4 && !m_data.isEmpty()) {
        const u32 n = source->m_data.count() < m_data.count() ? source->m_data.count() : m_data.count();
        std::memcpy(m_data.data(), source->m_data.data(), n * 4);
    }
}

// Textures.

u32 MaterialTextureParameter::packSampler(u32 minLinear, u32 magLinear, u32 mipLinear, u32 wrapS, u32 wrapT,
                                          u32 wrapR, f32 maxAnisotropy) {
    // Anisotropy is kept in steps of 1/32 in 10 bits: 16.0 becomes 512, and from 31.96875 up the
    // field stays at 1023. Negative values and NaN fail both tests and give 0.
    f32 scaled = maxAnisotropy * 32.0f;
    u32 aniso = 0;
    if (scaled >= 1023.0f) {
        aniso = 1023;
    } else if (scaled > 0.0f) {
        aniso = static_cast<u32>(scaled);
    }
    // Bits 0 to 2 hold the min, mag and mip flags, two bits per wrap mode follow from bit 3, and
    // anisotropy starts at bit 9. With the six settings at 1 and anisotropy 1.0 the result is 7 +
    // 168 + 16384 = 16559. write unpacks the same positions.
    return (minLinear & 1) | ((magLinear & 1) << 1) | ((mipLinear & 1) << 2) | ((wrapS & 3) << 3) |
           ((wrapT & 3) << 5) | ((wrapR & 3) << 7) | (aniso << 9);
}

// Finds the last dot ahead of a '#', so "anim/fire.kfb#2" has length 13 and dot 9, which leaves 3
// characters to compare. The comparison is case-sensitive.
bool MaterialTextureParameter::isFlipbookAddress(const Uri& uri) {
    const char* path = uri.rest() != nullptr ? uri.rest() : uri.text();
    u32 length = 0;
    while (path[length] != 0 && path[length] != '#') {
        ++length;
    }
    i32 dot = -1;
    for (u32 i = 0; i < length; ++i) {
        if (path[i] == '.') {
            dot = static_cast<i32>(i);
        }
    }
    // The dot needs a character before and after it.
    if (dot <= 0 || static_cast<u32>(dot) + 1 >= length) {
        return false;
    }
    return length - static_cast<u32>(dot) - 1 == 3 && std::memcmp(path + dot + 1, "kfb", 3) == 0;
}

bool MaterialTextureParameter::locate(ShaderGL_ES2* program, const char* name) {
    u32 i = 0;
    if (program == nullptr || name == nullptr || !program->findUniformByHash(fnv1aHash(name), &i)) {
        return false;
    }
    uniformIndex = static_cast<u16>(i);
    byteSize = program->getUniformDataSize(i);
    // The old array was sized for the earlier uniform; set allocates it again from the new
    // m_arraySize.
    m_textures.release();
    m_arraySize = program->getUniformArraySize(i);
    return true;
}

void MaterialTextureParameter::setSamplerStates(const u32* states, u32 count) {
    m_samplerStates.release();
    for (u32 i = 0; i < count; ++i) {
        m_samplerStates.pushBack(states != nullptr ? states[i] : kDefaultMaterialSampler);
    }
}

// m_sourceKind must be settled first, as it decides which resource type the address is looked up
// as.
void MaterialTextureParameter::requestSource() {
    m_resource.release();
    const bool flipbook = m_sourceKind == sourceFlipbook;
    m_resource = lookupMaterialResource(m_sourceUri, flipbook ? flipbookResourceTypeHash()
                                                              : TextureResource::typeRecord()->hash());
}

void MaterialTextureParameter::set(TextureGL* texture, u32 count) {
    // A null texture goes back to the stored address: its extension picks the kind, and the hash
    // is then that of the address, not of texture objects.
    if (texture == nullptr) {
        m_sourceKind = isFlipbookAddress(m_sourceUri) ? sourceFlipbook : sourceTexture;
        requestSource();
        dataHash = m_sourceUri.hash();
        m_textures.release();
        return;
    }
    const u32 n = count < m_arraySize ? count : m_arraySize;
    if (n == 0) {
        return;
    }
    if (m_textures.count() != m_arraySize) {
        m_textures.release();
        m_textures.resize(m_arraySize);
    }
    m_textures[0] = texture;
    m_sourceKind = sourceObjects;
    updateHash();
}

// Hashes the pointers, not the texels, so new content in the same texture object leaves the hash
// as it is. Widening to 64 bits makes the input 8 bytes per texture on 32-bit targets too.
void MaterialTextureParameter::updateHash() {
    dataHash = 0;
    for (u32 i = 0; i < m_textures.count(); ++i) {
        const u64 address = static_cast<u64>(reinterpret_cast<uintptr_t>(m_textures[i]));
        dataHash = crc32(&address, 8u, dataHash);
    }
}

void MaterialTextureParameter::apply(ShaderGL_ES2* program) {
    if (program == nullptr) {
        return;
    }
    const u32* states = samplerStates();
    switch (m_sourceKind) {
    case sourceObjects: {
        if (m_textures.isEmpty()) {
            return;
        }
        const u32 uniformSize = program->getUniformArraySize(uniformIndex);
        // The bind call gets one count for both arrays, so the shortest one rules: uniform size 4,
        // 4 textures and 2 sampler states bind 2.
        u32 count = uniformSize < m_textures.count() ? uniformSize : m_textures.count();
        if (states != nullptr && m_samplerStates.count() < count) {
            count = m_samplerStates.count();
        }
        if (count > 0) {
            program->bindUniformTextures(uniformIndex, dataHash, m_textures.data(), states, static_cast<u16>(count));
        }
        return;
    }
    case sourceTexture: {
        TextureResource* resource = TextureResource::fromHandle(m_resource, true);
        TextureGL* texture = resource != nullptr ? resource->texture() : nullptr;
        if (texture != nullptr) {
            program->bindUniformTextures(uniformIndex, dataHash, &texture, states, 1);
        }
        return;
    }
    case sourceFlipbook: {
        FlipbookResource* flipbook = m_resource.acquireAs<FlipbookResource>(true);
        TextureGL* texture = flipbook != nullptr ? flipbook->getCurrentTexture() : nullptr;
        if (texture != nullptr) {
            program->bindUniformTextures(uniformIndex, dataHash, &texture, states, 1);
        }
        return;
    }
    default:
        return;
    }
}

void MaterialTextureParameter::prepare() {
    if (m_sourceKind == sourceTexture || m_sourceKind == sourceFlipbook) {
        m_resource.acquire(true);
    }
}

bool MaterialTextureParameter::read(Stream& stream) {
    m_textures.release();
    m_samplerStates.release();
    m_resource.release();
    if (!readHeader(stream) || !m_sourceUri.read(stream) || !readValue(stream, &m_sourceKind) ||
        !readValue(stream, &m_arraySize)) {
        stream.onReadError(0);
        return false;
    }
    // kSamplerRecordSize must match the 28 bytes the loop below takes per record, six u32 and one
    // f32, or the skip path would leave the stream off the start of the next record.
    const u64 samplerBytes = static_cast<u64>(m_arraySize) * kSamplerRecordSize;
    if (!fits(stream, samplerBytes)) {
        logError("Material: %u sampler records do not fit the record\n", m_arraySize);
        stream.onReadError(0);
        return false;
    }
    if (m_arraySize == 0 || m_sourceKind == sourceObjects || m_sourceKind > sourceFlipbook) {
        // Not a readable texture: reported, and its sampler records passed
        // over so that the next record is read from its start.
        stream.onReadError(0);
        // True after a full skip lets readPass go on; the parameter stays in the pass with no
        // sampler states and no resource.
        return skipBytes(stream, samplerBytes);
    }
    for (u32 i = 0; i < m_arraySize; ++i) {
        u32 fields[6];
        f32 anisotropy = 0.0f;
        if (readU32Array(stream, fields, 6) != 6 || !readValue(stream, &anisotropy)) {
            m_samplerStates.release();
            return false;
        }
        // An infinite anisotropy becomes 0 here instead of packSampler's limit of 1023.
        m_samplerStates.pushBack(packSampler(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5],
                                             std::isfinite(anisotropy) ? anisotropy : 0.0f));
    }
    requestSource();
    return true;
}

void MaterialTextureParameter::write(Stream& stream) const {
    writeHeader(stream);
    m_sourceUri.write(stream);
    writeValue(stream, m_sourceKind);
    writeValue(stream, m_arraySize);
    for (u32 i = 0; i < m_arraySize; ++i) {
        // read expects m_arraySize records, so default states stand in for missing ones.
        const u32 s = i < m_samplerStates.count() ? m_samplerStates[i] : kDefaultMaterialSampler;
        const u32 fields[6] = {s & 1, (s >> 1) & 1, (s >> 2) & 1, (s >> 3) & 3, (s >> 5) & 3, (s >> 7) & 3};
        writeU32Array(stream, fields, 6);
        // Undoes the 1/32 steps: 2.7 was packed as 86 and is written as 2.6875, which packs to 86
        // again.
        const f32 anisotropy = static_cast<f32>((s >> 9) & 1023) / 32.0f;
        writeValue(stream, anisotropy);
    }
}

void MaterialTextureParameter::copyFrom(const MaterialParameter& other) {
    copyHeader(other);
    if (other.type != typeTexture) {
        return;
    }
    const MaterialTextureParameter& source = static_cast<const MaterialTextureParameter&>(other);
    m_sourceKind = source.m_sourceKind;
    m_sourceUri = source.m_sourceUri;
    m_arraySize = source.m_arraySize;
    // Taking the handle over avoids a second lookup of the address. The texture pointers below are
    // copied likewise, so both parameters refer to the same objects.
    m_resource = source.m_resource;
    m_samplerStates.release();
    for (u32 i = 0; i < m_arraySize; ++i) {
        m_samplerStates.pushBack(i < source.m_samplerStates.count() ? source.m_samplerStates[i]
                                                                     : kDefaultMaterialSampler);
    }
    m_textures.release();
    for (u32 i = 0; i < source.m_textures.count(); ++i) {
        m_textures.pushBack(source.m_textures[i]);
    }
}

} // namespace kelvo
