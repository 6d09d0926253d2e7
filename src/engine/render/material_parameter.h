#pragma once
// Material parameters: the value one material pass gives to one material
// uniform of its program, a block of floats for scalar, vector and matrix
// uniforms or a texture source for samplers. Each carries a hash of its
// current value, handed to the program as the upload version, so applying an
// unchanged value costs no GL call.
//
// Render thread only.
#include "engine/core/array.h"
#include "engine/core/types.h"
#include "engine/filesystem/uri.h"
#include "engine/resource/resource.h"

namespace kelvo {

class ShaderGL_ES2;
class Stream;
class TextureGL;

// The default sampler state of a texture parameter: linear minification and
// magnification, nearest mipmap, clamped wraps, anisotropy 1.
constexpr u32 kDefaultMaterialSampler = 0x40AB;
// Bytes of a sampler record.
constexpr u32 kSamplerRecordSize = 28;

// Requests a resource of a type for an address without loading it; tests and
// the fuzz target put a stub in place of the resource manager.
using MaterialResourceLookup = ResourceHandle (*)(const Uri& uri, u32 typeHash);
void setMaterialResourceLookup(MaterialResourceLookup lookup);
ResourceHandle lookupMaterialResource(const Uri& uri, u32 typeHash);
// The type hash a flipbook address is requested under.
u32 flipbookResourceTypeHash();

class MaterialParameter {
public:
    enum Type : u16 { typeValue = 0, typeTexture = 1 };

    virtual ~MaterialParameter() = default;
    // Finds the uniform named name in the program; false (nothing changed)
    // when the program has none.
    virtual bool locate(ShaderGL_ES2* program, const char* name) = 0;
    virtual void* getData() { return nullptr; }
    virtual u32 getDataSize() const { return 0; }
    virtual void apply(ShaderGL_ES2* program) = 0;
    virtual void prepare() {}
    // The record after type and name hash; false (hook called) for a record
    // that cannot be read past.
    virtual bool read(Stream& stream) = 0;
    // The whole record.
    virtual void write(Stream& stream) const = 0;
    // Type, name hash, uniform index, size, reserved byte and hash, and the
    // value; not the index.
    virtual void copyFrom(const MaterialParameter& other) = 0;
    // Recomputes dataHash from the current value.
    virtual void updateHash() {}

    // A parameter of a type (0 value, 1 texture), or null.
    static MaterialParameter* create(u16 type, u32 nameHash);

    u32 nameHash = 0;
    u16 type = typeValue;
    u16 uniformIndex = 0;
    u32 byteSize = 0;
    u32 dataHash = 0;
    u32 index = 0xFFFFFFFFu;
    u8 reserved = 0;

protected:
    bool readHeader(Stream& stream);
    void writeHeader(Stream& stream) const;
    void copyHeader(const MaterialParameter& other);
};

// A block of floats (or words) for scalar, vector and matrix uniforms.
class MaterialValueParameter : public MaterialParameter {
public:
    MaterialValueParameter() = default;
    // A value of byteSize bytes (rounded down to whole words), zero-filled.
    explicit MaterialValueParameter(u32 nameHash, u32 byteSize);

    bool locate(ShaderGL_ES2* program, const char* name) override;
    void* getData() override { return m_data.isEmpty() ? nullptr : m_data.data(); }
    // The bytes data holds (byteSize rounded down to whole words).
    u32 getDataSize() const override { return m_data.count() * 4; }
    // CRC-32 of the data.
    void updateHash() override;
    // Copies at most the data's size from values, then updates the hash.
    void set(const void* values, u32 size);
    // At most the uniform's elements that the data fills; nothing at 0.
    void apply(ShaderGL_ES2* program) override;
    // A size that is not whole words is refused.
    bool read(Stream& stream) override;
    void write(Stream& stream) const override;
    void copyFrom(const MaterialParameter& other) override;

private:
    Array<u32> m_data;
};

class MaterialTextureParameter : public MaterialParameter {
public:
    enum SourceKind : u16 { sourceTexture = 0, sourceObjects = 1, sourceFlipbook = 2 };

    MaterialTextureParameter() { type = typeTexture; }
    ~MaterialTextureParameter() override = default;

    bool locate(ShaderGL_ES2* program, const char* name) override;
    // Null: the texture of sourceUri again (a flipbook for ".kfb"). A
    // texture: entry 0 of the array (the others stay null, the white
    // default).
    void set(TextureGL* texture, u32 count);
    void apply(ShaderGL_ES2* program) override;
    // Acquires a texture or flipbook resource.
    void prepare() override;
    bool read(Stream& stream) override;
    void write(Stream& stream) const override;
    void copyFrom(const MaterialParameter& other) override;
    // CRC-32 of the texture pointers.
    void updateHash() override;

    // Sets the address a null set takes its texture from.
    void setSourceUri(const Uri& uri) { m_sourceUri = uri; }
    // A new source for scripts: the address, its kind, the resource handle
    // requested for it (not loaded; prepare acquires it) and the data hash.
    void setSource(const Uri& uri, u16 kind, const ResourceHandle& resource, u32 hash) {
        m_sourceUri = uri;
        m_sourceKind = kind;
        m_resource = resource;
        dataHash = hash;
    }
    const Uri& sourceUri() const { return m_sourceUri; }
    const ResourceHandle& resource() const { return m_resource; }
    u16 sourceKind() const { return m_sourceKind; }
    u32 arraySize() const { return m_arraySize; }
    void setArraySize(u32 n) { m_arraySize = n; }
    TextureGL* texture(u32 i) const { return i < m_textures.count() ? m_textures[i] : nullptr; }
    bool hasTextures() const { return !m_textures.isEmpty(); }
    const u32* samplerStates() const { return m_samplerStates.isEmpty() ? nullptr : m_samplerStates.data(); }
    void setSamplerStates(const u32* states, u32 count);

    // The sampler word of a record's seven fields.
    static u32 packSampler(u32 minLinear, u32 magLinear, u32 mipLinear, u32 wrapS, u32 wrapT, u32 wrapR,
                           f32 maxAnisotropy);
    // True for an address whose last extension is "kfb".
    static bool isFlipbookAddress(const Uri& uri);

private:
    void requestSource();

    Uri m_sourceUri;
    ResourceHandle m_resource;
    u16 m_sourceKind = sourceTexture;
    Array<TextureGL*> m_textures;
    Array<u32> m_samplerStates;
    u32 m_arraySize = 0;
};

} // namespace kelvo
