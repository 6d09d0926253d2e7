/*
 * Builds materials from stored records or from another material, and hands their passes' state to
 * the device. Reading clears the material, makes empty passes and fills them in record order;
 * instancing copies passes that may still be waiting for their shader. Program and override
 * pointers are raw, each with a flag saying whether this object deletes it. For a draw, a pass
 * resolves its program through getShader and then uploads its parameters. Flipbook samplers point
 * back at a material, so teardown has to cut those links while the passes still exist.
 */
#include "engine/render/material.h"

#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/filesystem/stream.h"
#include "engine/render/render_device.h"
#include "engine/render/render_queue.h"
#include "engine/render/shader.h"
#include "engine/resource/flipbook_resource.h"
#include "engine/resource/shader_resource.h"

#include <cstring>

namespace kelvo {

namespace {

// The trailing 8 is the group-and-mask word plus the parameter count, 4 bytes apiece. Both
// constants let a reader refuse an impossible count before it allocates or loops, so they must not
// exceed the smallest record that write can produce.
constexpr u32 kMinPassBytes = 29 + sizeof(RenderState) + 8;
constexpr u32 kMinParameterBytes = 17;

// A stream that cannot tell its length passes any size, which is why read adds its own caps on the
// name length and pass count.
bool fits(Stream& stream, u64 bytes) {
    const u64 left = stream.bytesLeft();
    return left == kStreamBytesUnknown || bytes <= left;
}

} // namespace

// Passes.

MaterialPass::MaterialPass() : renderState(defaultRenderState) {}

MaterialPass::~MaterialPass() {
    noteRenderObjectDestroyed();
    clearParameters();
    if (m_ownsProgram != 0) {
        delete m_program;
    }
    m_program = nullptr;
    m_shader.release();
}

void MaterialPass::clearParameters() {
    for (MaterialParameter* p : m_parameters) {
        delete p;
    }
    m_parameters.release();
    m_parameterMap.release();
}

void MaterialPass::setProgram(ShaderGL_ES2* program, bool owned) {
    if (m_ownsProgram != 0 && m_program != program) {
        delete m_program;
    }
    m_program = program;
    m_ownsProgram = owned ? 1 : 0;
}

// A program already resolved stays in use, because getShader looks at the handle just while
// m_program is null.
void MaterialPass::setShader(const Uri& uri, const ResourceHandle& handle) {
    m_shaderUri = uri;
    m_shader = handle;
}

// Resolution is tried again on later calls until a program is found, so a queued resource yields
// null now and its program afterwards. The result is cached as not owned, since it belongs to the
// shader resource.
ShaderGL_ES2* MaterialPass::getShader() {
    if (m_program == nullptr && m_shader.isValid() && m_shader.getState() != Resource::stateQueued) {
        ShaderResource* resource = ShaderResource::fromHandle(m_shader, false);
        ShaderGL_ES2* program = resource != nullptr ? resource->program() : nullptr;
        if (program != nullptr && !program->isLinked()) {
            program->compile();
        }
        m_program = program;
        m_ownsProgram = 0;
    }
    return m_program;
}

void MaterialPass::prepare() {
    getShader();
    for (MaterialParameter* p : m_parameters) {
        p->prepare();
    }
}

MaterialParameter* MaterialPass::getParameter(u32 i) const { return i < m_parameters.count() ? m_parameters[i] : nullptr; }

MaterialParameter* MaterialPass::findParameterByHash(u32 hash) const {
    MaterialParameter* const* found = m_parameterMap.findValue(hash);
    return found != nullptr ? *found : nullptr;
}

MaterialParameter* MaterialPass::findParameter(const char* name) const {
    return name != nullptr ? findParameterByHash(fnv1aHash(name)) : nullptr;
}

u32 MaterialPass::getParameterIndex(const char* name) const {
    const MaterialParameter* p = findParameter(name);
    return p != nullptr ? p->index : 0xFFFFFFFFu;
}

// The array owns the parameter and the map finds it by hash. The index is taken before the push,
// so the first parameter gets 0. The name itself is not kept; a caller holding one must hash it
// with fnv1aHash, as findParameter does.
MaterialParameter* MaterialPass::createParameter(u16 type, u32 nameHash) {
    MaterialParameter* p = MaterialParameter::create(type, nameHash);
    if (p == nullptr) {
        return nullptr;
    }
    p->index = m_parameters.count();
    m_parameters.pushBack(p);
    m_parameterMap.insert(nameHash, p);
    return p;
}

MaterialParameter* MaterialPass::addParameter(u16 type, const char* name, const char* uniformName) {
    if (name == nullptr) {
        return nullptr;
    }
    MaterialParameter* p = createParameter(type, fnv1aHash(name));
    if (p != nullptr) {
        // The parameter is returned even when its uniform cannot be located, for instance because
        // the program is still loading.
        p->locate(getShader(), uniformName != nullptr ? uniformName : name);
    }
    return p;
}

void MaterialPass::applyParameters() {
    ShaderGL_ES2* program = getShader();
    if (program == nullptr) {
        return;
    }
    for (MaterialParameter* p : m_parameters) {
        p->apply(program);
    }
    program->applyAutomaticUniforms();
    if (g_renderDevice != nullptr) {
        // The inverted mask names the units to free: with units 0 and 2 in use the mask is 5, and
        // ~5 selects the rest.
        g_renderDevice->unbindTextures(~program->textureUnitMask());
    }
}

void MaterialPass::applyRenderState() {
    if (g_renderDevice != nullptr) {
        g_renderDevice->applyRenderState(&renderState);
    }
}

void MaterialPass::copyFrom(MaterialPass& source) {
    // The source keeps ownership, so a program made in code must outlive the passes copied from
    // it.
    setProgram(source.getShader(), false);
    m_shader = source.m_shader;
    m_shaderUri = source.m_shaderUri;
    renderState = source.renderState;
    renderGroup = source.renderGroup;
    overrideMask = source.overrideMask;
    // Recreating the parameters in source order gives them the indices they have there. The source
    // must be a different pass, since this one's parameters are gone before the loop.
    clearParameters();
    for (MaterialParameter* p : source.m_parameters) {
        MaterialParameter* copy = createParameter(p->type, p->nameHash);
        if (copy != nullptr) {
            copy->copyFrom(*p);
        }
    }
}

// Materials.

Material::Material() = default;

Material::~Material() { clear(); }

void Material::clear() {
    // A flipbook's sampler that drives this material must not outlive it
    // pointing here.
    for (MaterialPass* pass : m_passes) {
        for (MaterialParameter* p : pass->m_parameters) {
            if (p->type != MaterialParameter::typeTexture) {
                continue;
            }
            const ResourceHandle& handle = static_cast<MaterialTextureParameter*>(p)->resource();
            // The cast below relies on both tests: the handle must name the flipbook type and be
            // loaded before its resource is touched.
            if (handle.getTypeHash() != FlipbookResource::typeRecord()->hash() ||
                handle.getState() != Resource::stateLoaded) {
                continue;
            }
            FlipbookResource* flipbook = static_cast<FlipbookResource*>(handle.resource());
            // The sampler may have been given to another material since, for example to an
            // instance by initInstance, and that link must stay.
            if (flipbook->sampler().getMaterial() == this) {
                flipbook->sampler().setMaterial(nullptr);
            }
        }
    }
    for (MaterialPass* pass : m_passes) {
        delete pass;
    }
    m_passes.release();
    if (m_ownsOverride != 0) {
        delete m_renderGroupOverride;
    }
    m_renderGroupOverride = nullptr;
    m_ownsOverride = 0;
    textureTransformMask = 0;
}

// Existing passes are replaced by fresh ones, whatever n is. Flipbook links are not looked at
// here; read and initInstance call clear first, which handles them.
void Material::setPassCount(u32 n) {
    for (MaterialPass* pass : m_passes) {
        delete pass;
    }
    m_passes.release();
    for (u32 i = 0; i < n; ++i) {
        m_passes.pushBack(new MaterialPass());
    }
}

void Material::setRenderGroupOverride(MaterialValueParameter* parameter, bool owned) {
    if (m_ownsOverride != 0 && m_renderGroupOverride != parameter) {
        delete m_renderGroupOverride;
    }
    m_renderGroupOverride = parameter;
    m_ownsOverride = parameter != nullptr && owned ? 1 : 0;
}

MaterialValueParameter* Material::createRenderGroupOverride(u32 nameHash) {
    // An override shared from the source material is not handed out: the instance gets its own, so
    // animating it leaves the source's group alone. An owned one is reused, and nameHash is then
    // ignored.
    if (m_renderGroupOverride == nullptr || m_ownsOverride == 0) {
        setRenderGroupOverride(new MaterialValueParameter(nameHash, 4), true);
    }
    return m_renderGroupOverride;
}

u16 Material::effectiveRenderGroup(const MaterialPass& pass) const {
    if (m_renderGroupOverride == nullptr || m_renderGroupOverride->getData() == nullptr) {
        return pass.renderGroup;
    }
    f32 value = 0.0f;
    std::memcpy(&value, m_renderGroupOverride->getData(), sizeof(value));
    // The negated test also catches NaN, for which value < 0 would be false. As examples, 3.9
    // gives group 3, 300 gives 255 and -1 gives the pass's own group.
    if (!(value >= 0.0f)) {
        return pass.renderGroup;
    }
    return value >= 255.0f ? 255 : static_cast<u16>(value);
}

bool Material::readPass(Stream& stream, MaterialPass* pass) {
    pass->m_program = nullptr;
    pass->m_ownsProgram = 0;
    if (!pass->m_shaderUri.read(stream)) {
        stream.onReadError(0);
        return false;
    }
    if (pass->m_shaderUri.isValid()) {
        pass->m_shader = lookupMaterialResource(pass->m_shaderUri, ShaderResource::typeRecord()->hash());
    } else {
        // No shader, but the rest of the pass is still read as written.
        stream.onReadError(0);
    }
    u32 groupAndMask = 0;
    u32 parameterCount = 0;
    // The render state is stored as the raw bytes of the struct, so a change to RenderState's
    // layout changes the record format.
    if (stream.read(&pass->renderState, sizeof(RenderState), 1) != 1 || stream.read(&groupAndMask, 4, 1) != 1 ||
        stream.read(&parameterCount, 4, 1) != 1) {
        stream.onReadError(0);
        return false;
    }
    // The group sits in the low half of the word and the mask in the high half: 0x00010003 is
    // group 3, mask 1.
    pass->renderGroup = static_cast<u16>(groupAndMask & 0xFFFFu);
    pass->overrideMask = static_cast<u16>(groupAndMask >> 16);
    // Multiplying in 64 bits keeps a huge count from wrapping: 0x10000000 times 17 would come out
    // as 0x10000000 again in 32 bits.
    if (!fits(stream, static_cast<u64>(parameterCount) * kMinParameterBytes)) {
        logError("Material: %u parameters do not fit the record\n", parameterCount);
        stream.onReadError(0);
        return false;
    }
    for (u32 i = 0; i < parameterCount; ++i) {
        u16 type = 0;
        u32 nameHash = 0;
        // Type and hash are read here because the type picks the class; the parameter's own read
        // goes on with the rest of the header.
        if (stream.read(&type, 2, 1) != 1 || stream.read(&nameHash, 4, 1) != 1) {
            stream.onReadError(0);
            return false;
        }
        // The pass owns the parameter from here on, so a failed read below needs no cleanup.
        MaterialParameter* p = pass->createParameter(type, nameHash);
        if (p == nullptr) {
            logError("Material: parameter type %u cannot be created\n", type);
            stream.onReadError(0);
            return false;
        }
        if (!p->read(stream)) {
            return false;
        }
    }
    return true;
}

bool Material::read(Stream& stream) {
    clear();
    u32 version = 0;
    u32 nameLength = 0;
    if (stream.read(&version, 4, 1) != 1) {
        stream.onReadError(0);
        return false;
    }
    // Another version is reported but still read with this layout.
    if (version != kMaterialRecordVersion) {
        stream.onReadError(0);
    }
    if (stream.read(&nameLength, 4, 1) != 1 || !fits(stream, nameLength) ||
        (stream.bytesLeft() == kStreamBytesUnknown && nameLength > 65536)) {
        stream.onReadError(0);
        return false;
    }
    Array<char> name;
    name.resize(nameLength + 1);
    if (nameLength > 0 && stream.read(name.data(), 1, nameLength) != nameLength) {
        stream.onReadError(0);
        return false;
    }
    name[nameLength] = 0;
    m_name.assign(name.data());
    u32 passCount = 0;
    if (stream.read(&passCount, 4, 1) != 1 || !fits(stream, static_cast<u64>(passCount) * kMinPassBytes) ||
        (stream.bytesLeft() == kStreamBytesUnknown && passCount > 256)) {
        stream.onReadError(0);
        return false;
    }
    setPassCount(passCount);
    for (MaterialPass* pass : m_passes) {
        if (!readPass(stream, pass)) {
            return false;
        }
    }
    if (!m_passes.isEmpty()) {
        overrideMask = m_passes[0]->overrideMask;
    }
    return true;
}

// Field order and widths must mirror read and readPass. The render group override, the texture
// transforms and the material's own overrideMask are not part of the record.
void Material::write(Stream& stream) const {
    const u32 version = kMaterialRecordVersion;
    const u32 nameLength = m_name.length();
    const u32 passCount = m_passes.count();
    stream.write(&version, 4, 1);
    stream.write(&nameLength, 4, 1);
    stream.write(m_name.text(), 1, nameLength);
    stream.write(&passCount, 4, 1);
    for (const MaterialPass* pass : m_passes) {
        pass->m_shaderUri.write(stream);
        stream.write(&pass->renderState, sizeof(RenderState), 1);
        const u32 groupAndMask = static_cast<u32>(pass->renderGroup) | (static_cast<u32>(pass->overrideMask) << 16);
        const u32 parameterCount = pass->m_parameters.count();
        stream.write(&groupAndMask, 4, 1);
        stream.write(&parameterCount, 4, 1);
        for (const MaterialParameter* p : pass->m_parameters) {
            p->write(stream);
        }
    }
}

void Material::prepare() {
    for (MaterialPass* pass : m_passes) {
        pass->prepare();
    }
}

void Material::initInstance(Material* source) {
    if (source == nullptr || source == this) {
        return;
    }
    String name(source->m_name);
    name.append("_inst");
    clear();
    m_name = name;
    m_source = source;
    setPassCount(source->passCount());
    for (u32 i = 0; i < m_passes.count(); ++i) {
        m_passes[i]->copyFrom(*source->m_passes[i]);
    }
    textureTransformMask = source->textureTransformMask;
    for (u32 u = 0; u < 4; ++u) {
        textureTransforms[u] = source->textureTransforms[u];
    }
    overrideMask = source->overrideMask;
    // Has to follow the pass copies, since it walks this material's parameters to point their
    // flipbook samplers at the instance.
    attachFlipbooks(false);
    // The source's override is shared, never owned here.
    m_renderGroupOverride = source->m_renderGroupOverride;
    // With the flag at 0, clear drops the pointer without deleting it, and the source's override
    // must outlive its use here.
    m_ownsOverride = 0;
}

void Material::attachFlipbooks(bool detach) {
    for (MaterialPass* pass : m_passes) {
        for (MaterialParameter* p : pass->m_parameters) {
            if (p->type != MaterialParameter::typeTexture) {
                continue;
            }
            MaterialTextureParameter* t = static_cast<MaterialTextureParameter*>(p);
            if (t->sourceKind() != MaterialTextureParameter::sourceFlipbook || !t->resource().isValid()) {
                continue;
            }
            FlipbookResource* flipbook = t->resource().acquireAs<FlipbookResource>(true);
            if (flipbook != nullptr) {
                flipbook->sampler().setMaterial(detach ? nullptr : this);
            }
        }
    }
}

} // namespace kelvo
