#pragma once
// Materials: a name, passes and four texture-coordinate transforms. A pass is
// a program (through a shader resource, resolved lazily), a whole render
// state, a render group and override mask, and the parameter values it gives
// the program's material uniforms. Models and post-effect bundles store
// materials in the material record; scene nodes make per-instance copies.
//
// Render thread only.

#include "engine/core/array.h"
#include "engine/core/hashmap.h"
#include "engine/core/string.h"
#include "engine/filesystem/uri.h"
#include "engine/render/material_parameter.h"
#include "engine/render/render_state.h"
#include "engine/resource/resource.h"

namespace kelvo {

class ShaderGL_ES2;
class Stream;

constexpr u32 kMaterialRecordVersion = 2;

struct TextureTransform {
    f32 rotation = 0.0f;
    f32 scaleU = 0.0f;
    f32 scaleV = 0.0f;
    f32 offsetU = 0.0f;
    f32 offsetV = 0.0f;
};

class MaterialPass {
public:
    MaterialPass();
    ~MaterialPass();

    // The program of the shader resource, compiled when needed; null while
    // the resource is not available (a pending load is not waited for).
    ShaderGL_ES2* getShader();
    // The program resolved, and every parameter prepared.
    void prepare();
    MaterialParameter* getParameter(u32 index) const;
    MaterialParameter* findParameterByHash(u32 hash) const;
    MaterialParameter* findParameter(const char* name) const;
    u32 getParameterIndex(const char* name) const;
    u32 parameterCount() const { return m_parameters.count(); }
    // Type 0 value, 1 texture, else null.
    MaterialParameter* createParameter(u16 type, u32 nameHash);
    // createParameter, then the uniform located in the pass's program.
    MaterialParameter* addParameter(u16 type, const char* name, const char* uniformName);
    // Uploads every parameter, the automatic uniforms, and releases the
    // texture units the program does not use. The caller binds the program.
    void applyParameters();
    void applyRenderState();
    // Program, render state, group, mask and copies of the parameters; the
    // shader handle and address too, so that a source still loading
    // resolves lazily here as well.
    void copyFrom(MaterialPass& source);
    void clearParameters();

    // A program made in code; owned: the pass deletes it.
    void setProgram(ShaderGL_ES2* program, bool owned);
    ShaderGL_ES2* program() const { return m_program; }
    const ResourceHandle& shader() const { return m_shader; }
    void setShader(const Uri& uri, const ResourceHandle& handle);
    const Uri& shaderUri() const { return m_shaderUri; }

    RenderState renderState;
    u16 renderGroup = 0;
    u16 overrideMask = 0;

    MaterialPass(const MaterialPass&) = delete;
    MaterialPass& operator=(const MaterialPass&) = delete;

private:
    friend class Material;

    ShaderGL_ES2* m_program = nullptr;
    ResourceHandle m_shader;
    Array<MaterialParameter*> m_parameters;
    HashMap<MaterialParameter*> m_parameterMap;
    Uri m_shaderUri;
    u8 m_ownsProgram = 0;
};

class Material {
public:
    Material();
    ~Material();

    void clear();
    void setPassCount(u32 n);
    // The record; false (through the stream's hook) where it cannot be read
    // on, with the passes read so far kept.
    bool read(Stream& stream);
    void write(Stream& stream) const;
    void prepare();
    // This material becomes a copy of source named source's name + "_inst".
    void initInstance(Material* source);
    // Flipbook parameters drive this material (or stop, with detach).
    void attachFlipbooks(bool detach);

    MaterialPass* getPass(u32 i) const { return i < m_passes.count() ? m_passes[i] : nullptr; }
    u32 passCount() const { return m_passes.count(); }
    const String& name() const { return m_name; }
    void setName(const char* name) { m_name.assign(name); }
    Material* source() const { return m_source; }

    // The animated render group; owned ones are deleted with the material.
    MaterialValueParameter* renderGroupOverride() const { return m_renderGroupOverride; }
    bool ownsRenderGroupOverride() const { return m_ownsOverride != 0; }
    void setRenderGroupOverride(MaterialValueParameter* parameter, bool owned);
    // The 4-byte override the animator writes, made (and owned) on first use.
    MaterialValueParameter* createRenderGroupOverride(u32 nameHash);
    // The group a drawn pass takes: the override's value truncated and
    // limited to 255; the pass's own group without one or below 0.
    u16 effectiveRenderGroup(const MaterialPass& pass) const;

    TextureTransform textureTransforms[4];
    u32 textureTransformMask = 0;
    u32 overrideMask = 1;

    Material(const Material&) = delete;
    Material& operator=(const Material&) = delete;

private:
    bool readPass(Stream& stream, MaterialPass* pass);

    MaterialValueParameter* m_renderGroupOverride = nullptr;
    u8 m_ownsOverride = 0;
    String m_name;
    Array<MaterialPass*> m_passes;
    Material* m_source = nullptr;
};

} // namespace kelvo
