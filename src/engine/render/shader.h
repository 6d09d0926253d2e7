#pragma once
// Shader programs: a vertex and a fragment source, the vertex attributes the
// program reads and its uniforms, each a typed parameter that knows its GL
// location and uploads values. Programs come from ".shd" files (read and
// write below); compile builds the GL program, trying the program-binary
// cache first.
//
// Every upload follows one rule: nothing for a negative location; the element
// count is the array size, or the smaller of it and a non-zero given count;
// the GL call is skipped when the given version equals the last one uploaded,
// and the version is kept in every case.
//
// Threads: programs are read and compiled on the render thread or on the
// loader thread with a shared context current; bind and the uploads run on
// the render thread.

#include "engine/core/array.h"
#include "engine/core/hashmap.h"
#include "engine/core/string.h"
#include "engine/core/typerecord.h"
#include "engine/core/types.h"
#include "engine/filesystem/uri.h"

#include <atomic>

namespace kelvo {

class Stream;
class TextureGL;
class VertexStreamSet;

// "a_position" ... "a_blendIndices": the name bound to attribute i (0 to 9).
const char* vertexAttributeName(u32 attribute);
// The attribute numbered by name, or 0xFFFFFFFF.
u32 vertexAttributeIndex(const char* name);

enum ShaderParameterKind : u16 {
    SPK_INT = 0,
    SPK_FLOAT = 1,
    SPK_MATRIX4 = 2,
    SPK_SAMPLER_2D = 3,
    SPK_SAMPLER_3D = 4,
    SPK_SAMPLER_CUBE = 5,
    SPK_SAMPLER_EXTERNAL = 6,
    SPK_COUNT = 7,
};

constexpr u16 kNoAutomaticId = 65535;
constexpr u32 kShaderFileVersion = 0x10001;
// Texture units a sampler element may name (bits of a u32 mask).
constexpr u32 kMaxSamplerUnit = 32;

// Bytes of one element of a kind (the float width for kind 1); 0 for a kind
// or width that does not exist.
u16 shaderElementSize(u32 kind, u32 floatWidth);

class ShaderParameter {
public:
    virtual ~ShaderParameter();

    virtual void setFloats(u32 version, const f32* values, u16 count);
    virtual void setInts(u32 version, const i32* values, u16 count);
    virtual void setAutomaticInts(u32 version, const i32* values, u16 count);
    // Mask of the units bound; 0 where the class binds no textures.
    virtual u32 bindTextures(u32 version, TextureGL* const* textures, const u32* samplerStates, u16 count);
    virtual u32 bindTextures3D(u32 version, TextureGL* const* textures, u16 count);
    // The record after kind and float width; false (logged by the caller)
    // for a record that does not hold together or is cut short.
    virtual bool read(Stream& stream);
    virtual void write(Stream& stream) const;

    // A parameter object for (kind, float width); null for neither.
    static ShaderParameter* create(u16 kind, u16 floatWidth);

    // Elements an upload of count sends.
    u16 elementCount(u16 count) const {
        return count != 0 && count < arraySize ? count : arraySize;
    }
    bool isSampler() const { return kind >= SPK_SAMPLER_2D && kind <= SPK_SAMPLER_EXTERNAL; }
    // Takes the version; true when a GL call is due.
    bool takeVersion(u32 version);

    u16 kind = 0;
    u16 floatWidth = 0;
    i16 location = -1;
    u16 automaticId = kNoAutomaticId;
    u16 arraySize = 1;
    u16 byteSize = 4;
    u16 elementSize = 4;
    u32 lastVersion = 0xFFFFFFFFu;
    String name;
    u32 nameHash = 0;
    Array<u32> units; // samplers only: the unit of each element

    // Why the last read failed (a constant text).
    const char* readError = nullptr;

protected:
    ShaderParameter(u16 k, u16 width);
    // The upload through the device's setter table, after the version rule.
    void upload(u32 setter, u32 version, const void* values, u16 count);
};

class ShaderParameterInt : public ShaderParameter {
public:
    ShaderParameterInt() : ShaderParameter(SPK_INT, 0) {}
    // The first value truncated toward zero, one element.
    void setFloats(u32 version, const f32* values, u16 count) override;
    void setInts(u32 version, const i32* values, u16 count) override;
    void setAutomaticInts(u32 version, const i32* values, u16 count) override;
};

class ShaderParameterFloat : public ShaderParameter {
public:
    explicit ShaderParameterFloat(u16 width) : ShaderParameter(SPK_FLOAT, width) {}
    void setFloats(u32 version, const f32* values, u16 count) override;
};

class ShaderParameterFloat1 : public ShaderParameterFloat {
public:
    ShaderParameterFloat1() : ShaderParameterFloat(1) {}
};
class ShaderParameterFloat2 : public ShaderParameterFloat {
public:
    ShaderParameterFloat2() : ShaderParameterFloat(2) {}
};
class ShaderParameterFloat3 : public ShaderParameterFloat {
public:
    ShaderParameterFloat3() : ShaderParameterFloat(3) {}
};
class ShaderParameterFloat4 : public ShaderParameterFloat {
public:
    ShaderParameterFloat4() : ShaderParameterFloat(4) {}
};

class ShaderParameterMatrix4 : public ShaderParameter {
public:
    ShaderParameterMatrix4() : ShaderParameter(SPK_MATRIX4, 0) {}
    void setFloats(u32 version, const f32* values, u16 count) override;
};

class ShaderParameterSampler2D : public ShaderParameter {
public:
    ShaderParameterSampler2D() : ShaderParameter(SPK_SAMPLER_2D, 0) {}
    void setInts(u32 version, const i32* values, u16 count) override;
    // A null texture binds the default white texture; no sampler-state array
    // means the default state for every element.
    u32 bindTextures(u32 version, TextureGL* const* textures, const u32* samplerStates, u16 count) override;

protected:
    explicit ShaderParameterSampler2D(u16 k) : ShaderParameter(k, 0) {}
};

class ShaderParameterSampler3D : public ShaderParameter {
public:
    ShaderParameterSampler3D() : ShaderParameter(SPK_SAMPLER_3D, 0) {}
    void setInts(u32 version, const i32* values, u16 count) override;
    u32 bindTextures3D(u32 version, TextureGL* const* textures, u16 count) override;
};

class ShaderParameterSamplerCube : public ShaderParameter {
public:
    ShaderParameterSamplerCube() : ShaderParameter(SPK_SAMPLER_CUBE, 0) {}
    // A null texture is skipped. setInts is ignored.
    u32 bindTextures(u32 version, TextureGL* const* textures, const u32* samplerStates, u16 count) override;
};

class ShaderParameterSamplerExternal : public ShaderParameterSampler2D {
public:
    ShaderParameterSamplerExternal() : ShaderParameterSampler2D(SPK_SAMPLER_EXTERNAL) {}
};

// The compile log without its leading position: an integer, one character,
// an integer, one character are dropped ("0:12: msg" keeps " msg").
String stripShaderLogPosition(const char* log);

class Shader {
public:
    static const TypeRecord* typeRecord();
    virtual const TypeRecord* getType() const { return typeRecord(); }
    virtual ~Shader() = default;
};

class ShaderGL_ES2 : public Shader {
public:
    KELVO_DECLARE_TYPE();

    // The external-image extension line compile adds to the fragment source.
    static constexpr const char* kExternalImageExtension = "#extension GL_OES_EGL_image_external : require\n";
    static constexpr u32 kFlagExternalSampler = 1;

    ShaderGL_ES2();
    // Also deletes the GL program (and forgets it as the current one).
    ~ShaderGL_ES2() override;

    // Slots in order.
    virtual void bind();
    virtual bool compile();
    virtual bool findUniform(const char* name, u32* index) const;
    virtual bool findUniformByHash(u32 hash, u32* index) const;
    virtual bool findAutomaticById(u32 id, u32* index) const;
    virtual bool findAutomaticByName(const char* name, u32* index) const;
    // 0 out of range, for these getters.
    virtual u32 getUniformKind(u32 i) const;
    virtual u32 getAutomaticKind(u32 i) const;
    virtual u32 getUniformByteSize(u32 i) const;
    virtual void setUniformFloats(u32 i, u32 version, const f32* values, u16 count);
    virtual void setUniformInts(u32 i, u32 version, const i32* values, u16 count);
    virtual void bindUniformTextures3D(u32 i, u32 version, TextureGL* const* textures, u16 count);
    virtual void bindUniformTextures(u32 i, u32 version, TextureGL* const* textures, const u32* states, u16 count);
    virtual void setAutomaticFloats(u32 i, u32 version, const f32* values, u16 count);
    virtual void bindAutomaticTextures(u32 i, u32 version, TextureGL* const* textures, const u32* states, u16 count);
    // At most the parameters the lists hold.
    virtual void setUniformCount(u32 n);
    virtual void setAutomaticCount(u32 n);
    virtual u32 getUniformArraySize(u32 i) const;
    virtual u32 getUniformDataSize(u32 i) const;
    // Uploads the engine-wide automatic values (ids 13 on, but 32 and 36)
    // with their change counters as versions, skipping any parameter whose
    // kind or size does not fit its id's value; then binds global textures
    // to same-named 2-D samplers.
    virtual void applyAutomaticUniforms();
    virtual void setAutomaticValue(u32 id, u32 version, const f32* value);
    virtual void setAutomaticMatrix(u32 id, u32 version, const f32* matrix);
    virtual void setAutomaticValues(u32 id, u32 version, const f32* values, u32 count);
    virtual u32 getAttributeMask() const { return m_attributeMask; }
    // Binds the attributes of the set that the program reads.
    virtual void bindVertexStreams(VertexStreamSet* streams);
    // Replaces everything with the file's content; on false the program is
    // empty and a line naming the file is logged.
    virtual bool read(Stream& stream);
    virtual void write(Stream& stream) const;
    virtual void setSortId(u32 id) { m_sortId = id; }
    virtual u32 getSortId() const { return m_sortId; }
    virtual bool isLinked() const { return m_linked != 0; }
    virtual String getErrorText() const { return m_errorText; }

    // Not in the slot table.

    // The name read errors give (a path); the address when not set.
    void setFileName(const char* name) { m_fileName.assign(name); }
    // For tools that build a program: the lists take ownership.
    void setSources(const char* vertex, const char* fragment, u32 vertexTag = 0, u32 fragmentTag = 1);
    void setUri(const Uri& uri) { m_uri = uri; }
    void setAttributeMask(u32 mask) { m_attributeMask = mask; }
    void addUniform(ShaderParameter* parameter);
    void addAutomatic(ShaderParameter* parameter);

    u32 uniformCount() const { return m_uniforms.count(); }
    u32 automaticCount() const { return m_automatics.count(); }
    ShaderParameter* uniform(u32 i) const { return i < m_uniforms.count() ? m_uniforms[i] : nullptr; }
    ShaderParameter* automatic(u32 i) const { return i < m_automatics.count() ? m_automatics[i] : nullptr; }
    u32 sourceCount() const { return m_sources.count(); }
    const char* source(u32 i) const { return i < m_sources.count() ? m_sources[i].text() : ""; }
    u32 sourceTag(u32 i) const { return i < m_sourceTags.count() ? m_sourceTags[i] : 0; }
    const Uri& uri() const { return m_uri; }
    u32 program() const { return m_program; }
    u32 flags() const { return m_flags; }
    u32 textureUnitMask() const { return m_textureUnitMask; }

    // The engine-wide record of the program last bound; the application
    // resets it at the start of every frame.
    static void resetCurrentProgram() { s_currentProgram.store(0, std::memory_order_relaxed); }
    static u32 currentProgram() { return s_currentProgram.load(std::memory_order_relaxed); }

    ShaderGL_ES2(const ShaderGL_ES2&) = delete;
    ShaderGL_ES2& operator=(const ShaderGL_ES2&) = delete;

private:
    void clear();
    void deleteProgram();
    void rebuildMaps();
    // Steps 4 to 7 and 9: a linked program from the sources, or 0 with the
    // error text set; every object made on failure is deleted.
    u32 buildFromSources(u32 key, bool save);
    // Step 8: drops attributes the linker dropped; false when one is bound
    // elsewhere.
    bool verifyAttributes(u32 program);
    void fetchLocations();
    void patchSources();
    bool fail(const char* fileName, const char* what);

    u32 m_textureUnitMask = 0;
    Array<ShaderParameter*> m_uniforms;
    Array<ShaderParameter*> m_automatics;
    Uri m_uri;
    u32 m_program = 0;
    HashMap<u32> m_uniformsByHash;
    HashMap<u32> m_automaticsById;
    HashMap<u32> m_automaticsByHash;
    u32 m_attributeMask = 0;
    u32 m_flags = 0;
    Array<String> m_sources;
    Array<u32> m_sourceTags;
    u32 m_sortId = 0;
    u8 m_linked = 0;
    u8 m_sourcesPatched = 0;
    String m_errorText;
    String m_fileName;

    static std::atomic<u32> s_currentProgram;
};

} // namespace kelvo
