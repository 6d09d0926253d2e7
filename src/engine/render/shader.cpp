/*
 * Holds a GLSL program together with the parameters it takes, and moves both between a binary
 * file, memory and OpenGL ES. The data arrives through read() or through setSources() with
 * addUniform() and addAutomatic(); compile() then turns it into a program, from the binary cache
 * when that works and from source otherwise, and fetches each parameter's location. For drawing,
 * bind() comes first, then the setters, which forward to the parameter objects; these skip an
 * upload whose version they have already seen. Texture binds add their units to a mask that bind()
 * resets. Three hash maps hold indices into the two parameter lists, so a change to a list has to
 * be followed by rebuildMaps().
 */
#include "engine/render/shader.h"
#include "engine/render/vertex_stream_set.h"

#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/core/math.h"
#include "engine/filesystem/stream.h"
#include "engine/render/automatic_uniforms.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/program_binary_cache.h"
#include "engine/render/render_device.h"
#include "engine/render/texture.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace kelvo {

KELVO_DEFINE_TYPE(ShaderGL_ES2, "ShaderGL_ES2", Shader::typeRecord())

const TypeRecord* Shader::typeRecord() {
    // A function-local static is built on first call, so the type definition above can ask for
    // this record during static initialisation whatever the order in which the files are
    // initialised.
    static const TypeRecord s_record("Shader", nullptr);
    return &s_record;
}

// The program name this class last passed to glUseProgram, or 0. It is shared by all shaders, and
// bind() trusts it to skip redundant calls, so a glUseProgram made elsewhere has to be reflected
// here or the next bind() may leave the wrong program current.
std::atomic<u32> ShaderGL_ES2::s_currentProgram{0};

namespace {

// The position in this table is at once the attribute's index, its bit in m_attributeMask and the
// GL location it is bound to. For example a_color is entry 7, so its bit is 0x80 and its location
// 7. Reordering entries changes the meaning of masks already stored in shader files.
constexpr const char* kAttributeNames[VA_COUNT] = {
    "a_position", "a_normal",    "a_tangent", "a_texcoord",     "a_texcoord1",
    "a_texcoord2", "a_texcoord3", "a_color",   "a_blendWeights", "a_blendIndices",
};

// Setter table slots (the device fills them at initialisation).
constexpr u32 kSetInt = 0;
constexpr u32 kSetMatrix4 = 3;
constexpr u32 kSetSampler = 8;
constexpr u32 floatSetter(u16 width) { return 8u - width; } // 4fv at 4 ... 1fv at 7

// Info logs are read up to this many characters.
constexpr GLsizei kLogSize = 4096;
// The smallest parameter record: six u16 fields and the name length.
constexpr u64 kMinRecordSize = 16;

bool readU16(Stream& stream, u16* out) { return readU16Array(stream, out, 1) == 1; }
bool readU32(Stream& stream, u32* out) { return readU32Array(stream, out, 1) == 1; }

// length bytes as text: never more than the stream holds, and in steps when
// it cannot tell, so a lying length allocates no more than what arrives.
bool readText(Stream& stream, u32 length, String* out) {
    // The comparison is made in 64 bits and before any allocation, so a corrupt length near 4
    // billion is turned down at once when the stream knows its size. The loop below covers streams
    // that do not.
    if (static_cast<u64>(length) > stream.bytesLeft()) {
        return false;
    }
    Buffer bytes;
    u32 done = 0;
    while (done < length) {
        const u32 step = length - done < kStreamGrowStep ? length - done : kStreamGrowStep;
        if (!bytes.reserveAppend(step) || !bytes.resize(done + step)) {
            return false;
        }
        if (stream.read(bytes.data() + done, 1, step) != step) {
            return false;
        }
        done += step;
    }
    // With a zero length the loop never ran and nothing was reserved, so this case has to leave
    // before the terminator is written below.
    if (length == 0) {
        out->assign("");
        return true;
    }
    bytes.data()[length] = 0; // reserveAppend keeps room for it
    // The text is taken as a C string: a zero byte inside the data ends it early, although the
    // stream has still moved past all length bytes, so the next field is read from the right
    // place.
    out->assign(reinterpret_cast<const char*>(bytes.data()));
    return true;
}

// The counterpart of readText(): a u32 length without the terminator, then the bytes. An empty
// text is just the length 0.
void writeText(Stream& stream, const char* text) {
    const u32 length = static_cast<u32>(std::strlen(text));
    writeU32Array(stream, &length, 1);
    if (length > 0) {
        stream.write(text, 1, length);
    }
}

// An integer as the C library's strtol reads one; nothing is consumed when
// there are no digits.
const char* skipInteger(const char* p) {
    const char* q = p;
    while (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\v' || *q == '\f' || *q == '\r') {
        ++q;
    }
    if (*q == '+' || *q == '-') {
        ++q;
    }
    if (*q < '0' || *q > '9') {
        return p;
    }
    while (*q >= '0' && *q <= '9') {
        ++q;
    }
    return q;
}

// Steps over one character but stays on the terminator, so a chain of skips cannot run past the
// end of a short log.
const char* skipOne(const char* p) { return *p != 0 ? p + 1 : p; }

// Locations are kept in 16 bits. One that does not fit becomes -1, the same as a uniform the
// linker dropped, so uploads to it are skipped instead of reaching a different, truncated
// location.
i16 narrowLocation(GLint location) { return location >= 0 && location <= 0x7FFF ? static_cast<i16>(location) : -1; }

// The lists own their parameters through plain pointers; releasing the array alone would leak
// them, so each object is deleted first.
void deleteParameters(Array<ShaderParameter*>& list) {
    for (ShaderParameter* p : list) {
        delete p;
    }
    list.release();
}

String infoLog(GLuint object, bool program) {
    char* text = static_cast<char*>(std::calloc(kLogSize, 1));
    String result;
    if (text == nullptr) {
        return result;
    }
    GLsizei written = 0;
    if (program) {
        g_gl.glGetProgramInfoLog(object, kLogSize, &written, text);
    } else {
        g_gl.glGetShaderInfoLog(object, kLogSize, &written, text);
    }
    // The driver's count is clamped before it is used as an index: 100 characters put the
    // terminator at 100, while a negative count or one of 4096 and more puts it at 4095, the last
    // byte of the buffer.
    text[written >= 0 && written < kLogSize ? written : kLogSize - 1] = 0;
    result.assign(text);
    std::free(text);
    return result;
}

// A compiled shader of one stage, or 0 with the log kept in error.
GLuint compileStage(GLenum stage, const char* source, String* error) {
    const GLuint shader = g_gl.glCreateShader(stage);
    if (shader == 0) {
        error->assign("could not create a shader object");
        return 0;
    }
    g_gl.glShaderSource(shader, 1, &source, nullptr);
    g_gl.glCompileShader(shader);
    GLint compiled = GL_FALSE;
    g_gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled != GL_TRUE) {
        const String log = infoLog(shader, false);
        *error = stripShaderLogPosition(log.text());
        g_gl.glDeleteShader(shader);
        return 0;
    }
    return shader;
}

} // namespace

const char* vertexAttributeName(u32 attribute) { return attribute < VA_COUNT ? kAttributeNames[attribute] : nullptr; }

u32 vertexAttributeIndex(const char* name) {
    if (name == nullptr) {
        return 0xFFFFFFFFu;
    }
    for (u32 i = 0; i < VA_COUNT; ++i) {
        if (std::strcmp(name, kAttributeNames[i]) == 0) {
            return i;
        }
    }
    return 0xFFFFFFFFu;
}

// Bytes one array element takes in client memory: 12 for a float of width 3, 64 for a matrix, 4
// for an int or a sampler. A result of 0 means the kind is unknown or the float width is outside 1
// to 4; read() uses this to check the sizes a file claims.
u16 shaderElementSize(u32 kind, u32 floatWidth) {
    switch (kind) {
    case SPK_INT:
        return 4;
    case SPK_FLOAT:
        return floatWidth >= 1 && floatWidth <= 4 ? static_cast<u16>(4 * floatWidth) : 0;
    case SPK_MATRIX4:
        return 64;
    case SPK_SAMPLER_2D:
    case SPK_SAMPLER_3D:
    case SPK_SAMPLER_CUBE:
    case SPK_SAMPLER_EXTERNAL:
        return 4;
    default:
        return 0;
    }
}

// Drops a leading pair of numbers and the one character after each. "0(12) : error" loses "0",
// "(", "12" and ")" and leaves " : error". The single characters are skipped whether or not a
// number came before them.
String stripShaderLogPosition(const char* log) {
    if (log == nullptr) {
        return String("");
    }
    const char* p = skipInteger(log);
    p = skipOne(p);
    p = skipInteger(p);
    p = skipOne(p);
    return String(p);
}

// Parameters.

ShaderParameter::ShaderParameter(u16 k, u16 width) : kind(k), floatWidth(width) {
    elementSize = shaderElementSize(k, width);
    byteSize = elementSize;
}

ShaderParameter::~ShaderParameter() = default;

// Picks the class that knows how to upload the kind. Width matters for floats alone. The caller
// owns the result, and null stands for an unknown kind or a float width outside 1 to 4, which the
// file reader reports as an error.
ShaderParameter* ShaderParameter::create(u16 kind, u16 floatWidth) {
    switch (kind) {
    case SPK_INT:
        return new ShaderParameterInt();
    case SPK_FLOAT:
        switch (floatWidth) {
        case 1:
            return new ShaderParameterFloat1();
        case 2:
            return new ShaderParameterFloat2();
        case 3:
            return new ShaderParameterFloat3();
        case 4:
            return new ShaderParameterFloat4();
        default:
            return nullptr;
        }
    case SPK_MATRIX4:
        return new ShaderParameterMatrix4();
    case SPK_SAMPLER_2D:
        return new ShaderParameterSampler2D();
    case SPK_SAMPLER_3D:
        return new ShaderParameterSampler3D();
    case SPK_SAMPLER_CUBE:
        return new ShaderParameterSamplerCube();
    case SPK_SAMPLER_EXTERNAL:
        return new ShaderParameterSamplerExternal();
    default:
        return nullptr;
    }
}

// True when this version differs from the last one offered, which is then remembered. 0xFFFFFFFF
// is the reset value meaning that nothing was uploaded, so it must not be used as a real version:
// right after a reset it would count as already seen.
bool ShaderParameter::takeVersion(u32 version) {
    const bool due = version != lastVersion;
    lastVersion = version;
    return due;
}

// The common end of the setters. Only the version decides whether data goes out; neither values
// nor count are compared, so a caller that changes either has to pass a new version. A negative
// location returns before takeVersion(), so the version is not used up by a parameter the program
// lacks. The setter acts on the current program, which is why bind() must come first.
void ShaderParameter::upload(u32 setter, u32 version, const void* values, u16 count) {
    if (location < 0 || values == nullptr) {
        return;
    }
    const u16 n = elementCount(count);
    if (takeVersion(version) && g_uniformSetters[setter] != nullptr) {
        g_uniformSetters[setter](location, n, values);
    }
}

// The defaults ignore a call that does not suit the parameter's kind. The texture variants return
// 0, so a caller that ORs the result into its unit mask is not affected.
void ShaderParameter::setFloats(u32, const f32*, u16) {}
void ShaderParameter::setInts(u32, const i32*, u16) {}
void ShaderParameter::setAutomaticInts(u32, const i32*, u16) {}
u32 ShaderParameter::bindTextures(u32, TextureGL* const*, const u32*, u16) { return 0; }
u32 ShaderParameter::bindTextures3D(u32, TextureGL* const*, u16) { return 0; }

// Reads the rest of a record; the kind and width before it were consumed by the shader's reader,
// which needed them to choose the class. On failure readError points to a literal with the reason
// and the object may be half filled, so the caller deletes it.
bool ShaderParameter::read(Stream& stream) {
    readError = nullptr;
    u16 fields[4] = {0, 0, 0, 0}; // automaticId, arraySize, byteSize, elementSize
    u32 nameLength = 0;
    if (readU16Array(stream, fields, 4) != 4 || !readU32(stream, &nameLength)) {
        readError = "a parameter record is cut short";
        return false;
    }
    automaticId = fields[0];
    arraySize = fields[1];
    byteSize = fields[2];
    elementSize = fields[3];
    // The product is compared in 32 bits because byteSize is a u16. For 1024 matrices of 64 bytes
    // it is 65536, which would wrap to 0 in 16 bits and match a stored 0; here it is refused. A
    // float of width 3 with 4 elements needs sizes 12 and 48.
    if (elementSize != shaderElementSize(kind, floatWidth) ||
        static_cast<u32>(byteSize) != static_cast<u32>(arraySize) * elementSize) {
        readError = "a parameter's sizes do not fit its kind";
        return false;
    }
    if (!readText(stream, nameLength, &name)) {
        readError = "a parameter name is longer than the file";
        return false;
    }
    nameHash = fnv1aHash(name.text());
    units.release();
    if (isSampler()) {
        if (static_cast<u64>(arraySize) * 4 > stream.bytesLeft()) {
            readError = "a sampler's units are longer than the file";
            return false;
        }
        for (u32 j = 0; j < arraySize; ++j) {
            u32 unit = 0;
            if (!readU32(stream, &unit)) {
                readError = "a sampler's units are cut short";
                return false;
            }
            // The unit later becomes a bit in a u32 mask through 1u << unit, and a shift by 32 or
            // more is undefined in C++.
            if (unit >= kMaxSamplerUnit) {
                readError = "a sampler names a texture unit of 32 or more";
                return false;
            }
            units.pushBack(unit);
        }
    }
    // A freshly read parameter belongs to no program yet. Location -1 keeps uploads from going
    // anywhere until compile() has looked the names up.
    lastVersion = 0xFFFFFFFFu;
    location = -1;
    return true;
}

void ShaderParameter::write(Stream& stream) const {
    const u16 fields[6] = {kind, floatWidth, automaticId, arraySize, byteSize, elementSize};
    writeU16Array(stream, fields, 6);
    writeText(stream, name.text());
    if (isSampler()) {
        for (u32 j = 0; j < arraySize; ++j) {
            // One unit is written for each array element, with 0 where units is shorter, because
            // read() takes exactly arraySize values and a shorter run would shift the records
            // after it.
            const u32 unit = j < units.count() ? units[j] : 0;
            writeU32Array(stream, &unit, 1);
        }
    }
}

// Lets a float feed an int uniform. Only the first value is used and one element is sent, whatever
// count the caller gave; 2.9 becomes 2 and -2.9 becomes -2.
void ShaderParameterInt::setFloats(u32 version, const f32* values, u16) {
    if (values == nullptr) {
        return;
    }
    // Truncation toward zero; values no i32 holds saturate.
    const f32 v = values[0];
    i32 i = 0;
    // 2147483520 is the largest f32 below 2^31 and equals 0x7FFFFF80, so larger values and
    // infinity end up there. The range is checked before the cast because converting a float
    // outside the i32 range is undefined. NaN fails all three comparisons and leaves 0.
    if (v >= 2147483520.0f) {
        i = 0x7FFFFF80;
    } else if (v <= -2147483648.0f) {
        i = -2147483647 - 1;
    } else if (v == v) {
        i = static_cast<i32>(v);
    }
    setInts(version, &i, 1);
}

void ShaderParameterInt::setInts(u32 version, const i32* values, u16 count) { upload(kSetInt, version, values, count); }

void ShaderParameterInt::setAutomaticInts(u32 version, const i32* values, u16 count) {
    upload(kSetInt, version, values, count);
}

void ShaderParameterFloat::setFloats(u32 version, const f32* values, u16 count) {
    upload(floatSetter(floatWidth), version, values, count);
}

void ShaderParameterMatrix4::setFloats(u32 version, const f32* values, u16 count) {
    upload(kSetMatrix4, version, values, count);
}

void ShaderParameterSampler2D::setInts(u32 version, const i32* values, u16 count) {
    upload(kSetSampler, version, values, count);
}

// Binds one texture to each of the parameter's fixed units, then points the sampler uniform at
// those units. The textures are bound on every call; the version only saves the upload of the unit
// numbers. A missing texture is replaced by the default one, and the unit's bit is set in the
// result either way.
u32 ShaderParameterSampler2D::bindTextures(u32 version, TextureGL* const* textures, const u32* samplerStates,
                                           u16 count) {
    if (location < 0) {
        return 0;
    }
    const u16 n = elementCount(count);
    u32 mask = 0;
    RenderDevice* device = g_renderDevice;
    for (u32 j = 0; j < n && j < units.count(); ++j) {
        const u32 unit = units[j];
        TextureGL* texture = textures != nullptr ? textures[j] : nullptr;
        if (texture == nullptr) {
            texture = g_defaultTexture;
        }
        if (device != nullptr && texture != nullptr) {
            device->bindTexture2D(unit, texture);
            // The type is checked before the downcast: another kind of texture may be passed for
            // this slot, and it is bound without a sampler state being set.
            if (texture->getType() == TEXTURE_2D) {
                SamplerState state;
                state.word = samplerStates != nullptr ? samplerStates[j] : SamplerState::kDefault;
                static_cast<Texture2D*>(texture)->setSamplerState(state);
            }
        }
        mask |= 1u << unit;
    }
    upload(kSetSampler, version, units.data(), count);
    return mask;
}

void ShaderParameterSampler3D::setInts(u32 version, const i32* values, u16 count) {
    upload(kSetSampler, version, values, count);
}

// Like the 2D version but without sampler states, and a missing texture is passed on to the device
// as null instead of being replaced by the default texture. Its unit still counts in the mask.
u32 ShaderParameterSampler3D::bindTextures3D(u32 version, TextureGL* const* textures, u16 count) {
    if (location < 0) {
        return 0;
    }
    const u16 n = elementCount(count);
    u32 mask = 0;
    RenderDevice* device = g_renderDevice;
    for (u32 j = 0; j < n && j < units.count(); ++j) {
        if (device != nullptr) {
            device->bindTexture3D(units[j], textures != nullptr ? textures[j] : nullptr);
        }
        mask |= 1u << units[j];
    }
    upload(kSetSampler, version, units.data(), count);
    return mask;
}

u32 ShaderParameterSamplerCube::bindTextures(u32 version, TextureGL* const* textures, const u32* samplerStates,
                                             u16 count) {
    if (location < 0) {
        return 0;
    }
    const u16 n = elementCount(count);
    u32 mask = 0;
    RenderDevice* device = g_renderDevice;
    for (u32 j = 0; j < n && j < units.count(); ++j) {
        TextureGL* texture = textures != nullptr ? textures[j] : nullptr;
        // There is no fallback for cubes: the unit keeps what was bound to it before and its bit
        // stays out of the mask, so the mask names only units this call filled.
        if (texture == nullptr) {
            continue;
        }
        if (device != nullptr) {
            device->bindTextureCube(units[j], texture);
            if (texture->getType() == TEXTURE_CUBE) {
                SamplerState state;
                state.word = samplerStates != nullptr ? samplerStates[j] : SamplerState::kDefault;
                static_cast<TextureCube*>(texture)->setSamplerState(state);
            }
        }
        mask |= 1u << units[j];
    }
    upload(kSetSampler, version, units.data(), count);
    return mask;
}

// The program.

ShaderGL_ES2::ShaderGL_ES2()
    : m_uniformsByHash(kDefaultBucketCount), m_automaticsById(kDefaultBucketCount),
      m_automaticsByHash(kDefaultBucketCount) {}

ShaderGL_ES2::~ShaderGL_ES2() {
    deleteProgram();
    clear();
}

void ShaderGL_ES2::deleteProgram() {
    if (m_program == 0) {
        return;
    }
    u32 expected = m_program;
    // Forgets the program if it is the current one. GL may hand the same name out again, and
    // bind() on the new program would then see a match and skip glUseProgram. The exchange leaves
    // the value alone when another program is current.
    s_currentProgram.compare_exchange_strong(expected, 0, std::memory_order_relaxed);
    g_gl.glDeleteProgram(m_program);
    m_program = 0;
    m_linked = 0;
}

// Empties the description but leaves m_program and m_linked as they are; deleteProgram() handles
// those. The maps are reset together with the lists because they hold indices into them.
void ShaderGL_ES2::clear() {
    deleteParameters(m_uniforms);
    deleteParameters(m_automatics);
    m_sources.release();
    m_sourceTags.release();
    m_uniformsByHash.initBuckets(kDefaultBucketCount);
    m_automaticsById.initBuckets(kDefaultBucketCount);
    m_automaticsByHash.initBuckets(kDefaultBucketCount);
    m_attributeMask = 0;
    m_flags = 0;
    m_sortId = 0;
    m_sourcesPatched = 0;
    m_uri = Uri();
}

void ShaderGL_ES2::bind() {
    // The mask collects the units filled since the last bind(), so it is reset even when the
    // program is already current and the GL call is skipped.
    m_textureUnitMask = 0;
    if (s_currentProgram.load(std::memory_order_relaxed) != m_program) {
        g_gl.glUseProgram(m_program);
        s_currentProgram.store(m_program, std::memory_order_relaxed);
    }
}

void ShaderGL_ES2::patchSources() {
    if (m_sourcesPatched != 0) {
        return;
    }
    // Set before the early return, so the decision is made once per set of sources. compile() may
    // run again on the same text, and without this mark the extension line would be inserted a
    // second time.
    m_sourcesPatched = 1;
    if ((m_flags & kFlagExternalSampler) == 0 || m_sources.count() < 2) {
        return;
    }
    // The line goes after a "#version" line, which must stay first.
    const std::string fragment = m_sources[1].text();
    size_t start = 0;
    while (start < fragment.size() && (fragment[start] == ' ' || fragment[start] == '\t' ||
                                       fragment[start] == '\r' || fragment[start] == '\n')) {
        ++start;
    }
    std::string patched;
    if (fragment.compare(start, 8, "#version") == 0) {
        const size_t end = fragment.find('\n', start);
        if (end == std::string::npos) {
            // A "#version" line that is the whole text has no line break to insert after, so one
            // is added; otherwise the extension would be glued onto the directive.
            patched = fragment + "\n" + kExternalImageExtension;
        } else {
            patched = fragment.substr(0, end + 1) + kExternalImageExtension + fragment.substr(end + 1);
        }
    } else {
        patched = std::string(kExternalImageExtension) + fragment;
    }
    m_sources[1].assign(patched.c_str());
}

// Checks that the linked program has its attributes where the vertex streams expect them. An
// attribute the program does not use is dropped from the mask: with a_position and a_texcoord the
// mask is 0x9, and if a_texcoord is not active it becomes 0x1. A location other than the table
// index fails, and the mask is then left unchanged.
bool ShaderGL_ES2::verifyAttributes(u32 program) {
    u32 mask = m_attributeMask;
    for (u32 i = 0; i < VA_COUNT; ++i) {
        if ((m_attributeMask & (1u << i)) == 0) {
            continue;
        }
        const GLint location = g_gl.glGetAttribLocation(program, kAttributeNames[i]);
        if (location == -1) {
            mask &= ~(1u << i);
        } else if (location != static_cast<GLint>(i)) {
            return false;
        }
    }
    m_attributeMask = mask;
    return true;
}

void ShaderGL_ES2::fetchLocations() {
    for (Array<ShaderParameter*>* list : {&m_uniforms, &m_automatics}) {
        for (ShaderParameter* p : *list) {
            p->location = narrowLocation(g_gl.glGetUniformLocation(m_program, p->name.text()));
            // A new program holds none of the values uploaded before.
            p->lastVersion = 0xFFFFFFFFu;
        }
    }
}

// Compiles both stages and links them, returning the program or 0 with the reason in m_errorText.
// Each failure path deletes the GL objects made up to that point. m_program is not touched;
// compile() takes the result over once the attributes have been verified.
u32 ShaderGL_ES2::buildFromSources(u32 key, bool save) {
    const GLuint vertex = compileStage(GL_VERTEX_SHADER, m_sources[0].text(), &m_errorText);
    if (vertex == 0) {
        return 0;
    }
    const GLuint fragment = compileStage(GL_FRAGMENT_SHADER, m_sources[1].text(), &m_errorText);
    if (fragment == 0) {
        g_gl.glDeleteShader(vertex);
        return 0;
    }
    const GLuint program = g_gl.glCreateProgram();
    if (program == 0) {
        g_gl.glDeleteShader(vertex);
        g_gl.glDeleteShader(fragment);
        m_errorText.assign("could not create a program object");
        return 0;
    }
    g_gl.glAttachShader(program, vertex);
    g_gl.glAttachShader(program, fragment);
    // Attached shaders live on with the program.
    g_gl.glDeleteShader(vertex);
    g_gl.glDeleteShader(fragment);
    // A binding takes effect at the next link, so these calls have to come before glLinkProgram.
    // They fix each attribute at its table index, which verifyAttributes() checks afterwards.
    for (u32 i = 0; i < VA_COUNT; ++i) {
        if ((m_attributeMask & (1u << i)) != 0) {
            g_gl.glBindAttribLocation(program, i, kAttributeNames[i]);
        }
    }
    g_gl.glLinkProgram(program);
    GLint linked = GL_FALSE;
    g_gl.glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        const String log = infoLog(program, true);
        m_errorText.assign("LINK FAILED for shader ");
        m_errorText.append(m_uri.text());
        m_errorText.append(". Error: ");
        m_errorText.append(log);
        g_gl.glDeleteProgram(program);
        return 0;
    }
    if (save && g_renderDevice != nullptr) {
        g_renderDevice->programBinaryCache().save(key, program);
    }
    return program;
}

// The old program goes first, so a failed compile leaves the shader with none instead of a stale
// one. The new one is published only after its attributes pass; then the locations are fetched,
// and m_linked is set last.
bool ShaderGL_ES2::compile() {
    m_errorText.clear();
    deleteProgram();
    m_linked = 0;
    if (m_sources.count() < 2) {
        m_errorText.format("shader %s has no vertex and fragment source", m_uri.text());
        return false;
    }
    // Patching comes before the cache key is made, so the shader given to makeKey() already
    // carries the source text that would be compiled.
    patchSources();
    ProgramBinaryCache* cache = g_renderDevice != nullptr ? &g_renderDevice->programBinaryCache() : nullptr;
    const u32 key = cache != nullptr ? ProgramBinaryCache::makeKey(*this) : 0;
    u32 program = 0;
    if (cache != nullptr && cache->load(key, &program) && !verifyAttributes(program)) {
        // The binary does not match its sources after all: the load already
        // counted the file as used, so the program is built again from source,
        // which rewrites the file.
        g_gl.glDeleteProgram(program);
        program = 0;
    }
    if (program == 0) {
        program = buildFromSources(key, cache != nullptr);
        if (program == 0) {
            return false;
        }
        if (!verifyAttributes(program)) {
            g_gl.glDeleteProgram(program);
            m_errorText.format("shader %s: an attribute is bound to another location", m_uri.text());
            return false;
        }
    }
    m_program = program;
    fetchLocations();
    m_linked = 1;
    return true;
}

// The lookup goes by hash alone; the name itself is not compared. The index is a position in the
// uniform list and holds only until that list changes.
bool ShaderGL_ES2::findUniform(const char* name, u32* index) const {
    return name != nullptr && m_uniformsByHash.find(fnv1aHash(name), index);
}

bool ShaderGL_ES2::findUniformByHash(u32 hash, u32* index) const { return m_uniformsByHash.find(hash, index); }

bool ShaderGL_ES2::findAutomaticById(u32 id, u32* index) const { return m_automaticsById.find(id, index); }

bool ShaderGL_ES2::findAutomaticByName(const char* name, u32* index) const {
    return name != nullptr && m_automaticsByHash.find(fnv1aHash(name), index);
}

u32 ShaderGL_ES2::getUniformKind(u32 i) const { return i < m_uniforms.count() ? m_uniforms[i]->kind : 0; }

u32 ShaderGL_ES2::getAutomaticKind(u32 i) const { return i < m_automatics.count() ? m_automatics[i]->kind : 0; }

u32 ShaderGL_ES2::getUniformByteSize(u32 i) const { return i < m_uniforms.count() ? m_uniforms[i]->byteSize : 0; }

u32 ShaderGL_ES2::getUniformArraySize(u32 i) const {
    return i < m_uniforms.count() ? m_uniforms[i]->arraySize : 0;
}

u32 ShaderGL_ES2::getUniformDataSize(u32 i) const { return getUniformByteSize(i); }

// This and the setters that follow ignore an index past the end of the list, so a stale index does
// nothing instead of reading outside the array.
void ShaderGL_ES2::setUniformFloats(u32 i, u32 version, const f32* values, u16 count) {
    if (i < m_uniforms.count()) {
        m_uniforms[i]->setFloats(version, values, count);
    }
}

void ShaderGL_ES2::setUniformInts(u32 i, u32 version, const i32* values, u16 count) {
    if (i < m_uniforms.count()) {
        m_uniforms[i]->setInts(version, values, count);
    }
}

void ShaderGL_ES2::bindUniformTextures3D(u32 i, u32 version, TextureGL* const* textures, u16 count) {
    if (i < m_uniforms.count()) {
        m_textureUnitMask |= m_uniforms[i]->bindTextures3D(version, textures, count);
    }
}

void ShaderGL_ES2::bindUniformTextures(u32 i, u32 version, TextureGL* const* textures, const u32* states,
                                       u16 count) {
    if (i < m_uniforms.count()) {
        m_textureUnitMask |= m_uniforms[i]->bindTextures(version, textures, states, count);
    }
}

void ShaderGL_ES2::setAutomaticFloats(u32 i, u32 version, const f32* values, u16 count) {
    if (i < m_automatics.count()) {
        m_automatics[i]->setFloats(version, values, count);
    }
}

void ShaderGL_ES2::bindAutomaticTextures(u32 i, u32 version, TextureGL* const* textures, const u32* states,
                                         u16 count) {
    if (i < m_automatics.count()) {
        m_textureUnitMask |= m_automatics[i]->bindTextures(version, textures, states, count);
    }
}

namespace {

// Keeps the first n parameters and deletes the rest; false when there were
// no more than n.
bool truncateParameters(Array<ShaderParameter*>& parameters, u32 n) {
    if (n >= parameters.count()) {
        return false;
    }
    Array<ShaderParameter*> kept;
    for (u32 i = 0; i < parameters.count(); ++i) {
        if (i < n) {
            kept.pushBack(parameters[i]);
        } else {
            delete parameters[i];
        }
    }
    parameters = kept;
    return true;
}

} // namespace

// Can only shorten the list; a larger n does nothing. The maps are rebuilt after a cut because
// they would otherwise still lead to indices that no longer exist.
void ShaderGL_ES2::setUniformCount(u32 n) {
    if (truncateParameters(m_uniforms, n)) {
        rebuildMaps();
    }
}

void ShaderGL_ES2::setAutomaticCount(u32 n) {
    if (truncateParameters(m_automatics, n)) {
        rebuildMaps();
    }
}

// Sends the engine's shared values to the automatic parameters, then binds global textures to
// uniforms whose name hash matches. The program must be bound already, because the uploads go to
// the current one.
void ShaderGL_ES2::applyAutomaticUniforms() {
    for (u32 i = 0; i < m_automatics.count(); ++i) {
        ShaderParameter* p = m_automatics[i];
        const u32 id = p->automaticId;
        // Matrices and texture transforms are set per draw; u_lastPass has no
        // value.
        if (id < AU_TIME || id == AU_TEXTURE_TRANSFORM || id == AU_LAST_PASS || id >= AU_COUNT) {
            continue;
        }
        const AutomaticValueShape* shape = AutomaticUniforms::valueShape(id);
        u32 version = 0;
        const void* value = AutomaticUniforms::getValue(id, &version);
        if (shape == nullptr || value == nullptr) {
            continue;
        }
        // The story's file decides each parameter's kind and size: one that
        // does not fit its id's value would read past it (or read a number
        // as texture pointers), so it gets nothing.
        if (shape->kind == SPK_SAMPLER_2D) {
            if (p->kind != SPK_SAMPLER_2D) {
                continue;
            }
            const SamplerBlock* block = static_cast<const SamplerBlock*>(value);
            if (block->count != 0) {
                // The smaller of both counts, so neither the block's texture array nor the
                // parameter's own element count is exceeded.
                const u16 n = static_cast<u16>(block->count < p->arraySize ? block->count : p->arraySize);
                bindAutomaticTextures(i, version, block->textures, block->samplerStates, n);
            }
            continue;
        }
        const bool integer = shape->kind == SPK_INT;
        const bool fits = integer ? p->kind == SPK_INT : (p->kind == SPK_FLOAT || p->kind == SPK_MATRIX4);
        if (!fits || p->elementSize == 0 || p->elementSize > shape->elementBytes) {
            continue;
        }
        // How many of the parameter's elements fit in the value's bytes, rounded down. A value of
        // 4 elements of 16 bytes holds 64 / 12 = 5 elements for a float of width 3; if the
        // parameter's array has 3, then 3 are sent.
        const u32 held = static_cast<u32>(shape->elementBytes) * shape->elements / p->elementSize;
        const u16 count = static_cast<u16>(held < p->arraySize ? held : p->arraySize);
        if (count == 0) {
            continue;
        }
        if (integer) {
            p->setAutomaticInts(version, static_cast<const i32*>(value), count);
        } else {
            p->setFloats(version, static_cast<const f32*>(value), count);
        }
    }
    if (!AutomaticUniforms::hasGlobalTextures()) {
        return;
    }
    for (u32 i = 0; i < m_uniforms.count(); ++i) {
        ShaderParameter* p = m_uniforms[i];
        if (p->kind != SPK_SAMPLER_2D) {
            continue;
        }
        u32 version = 0;
        TextureGL* texture = AutomaticUniforms::findGlobalTexture(p->nameHash, &version);
        if (texture != nullptr) {
            const u32 state = SamplerState::kDefault;
            // A single texture with the default sampler state is passed, so for an array of
            // samplers only the first element is given the global texture.
            bindUniformTextures(i, version, &texture, &state, 1);
        }
    }
}

void ShaderGL_ES2::setAutomaticValue(u32 id, u32 version, const f32* value) {
    u32 index = 0;
    if (findAutomaticById(id, &index)) {
        m_automatics[index]->setFloats(version, value, 1);
    }
}

// Sets a matrix and, when the shader has it, its inverse, which this relies on having the id right
// after the matrix's own. The inverse is computed only if that parameter exists. The pointer must
// lead to 16 floats, and both uploads share one version.
void ShaderGL_ES2::setAutomaticMatrix(u32 id, u32 version, const f32* matrix) {
    if (matrix == nullptr) {
        return;
    }
    setAutomaticValue(id, version, matrix);
    u32 index = 0;
    if (!findAutomaticById(id + 1, &index)) {
        return;
    }
    Matrix4 source;
    std::memcpy(source.m, matrix, sizeof(source.m));
    Matrix4 inverse;
    mat4Inverse(source, &inverse);
    m_automatics[index]->setFloats(version, inverse.m, 1);
}

void ShaderGL_ES2::setAutomaticValues(u32 id, u32 version, const f32* values, u32 count) {
    u32 index = 0;
    if (findAutomaticById(id, &index)) {
        // Clamped before the cast: 65536 would otherwise become 0 in 16 bits.
        m_automatics[index]->setFloats(version, values, static_cast<u16>(count > 0xFFFF ? 0xFFFF : count));
    }
}

// Passes the mask as verifyAttributes() left it, so after a successful compile() attributes the
// program does not use are no longer asked for.
void ShaderGL_ES2::bindVertexStreams(VertexStreamSet* streams) {
    if (streams != nullptr && g_renderDevice != nullptr) {
        streams->bind(g_renderDevice, m_attributeMask);
    }
}

// Rebuilds all three maps from the lists. An automatic's id comes from its name here, replacing
// whatever id its file record carried, so a file with outdated ids still gets the right values. A
// name the engine does not know receives kNoAutomaticId and can be found by name only.
void ShaderGL_ES2::rebuildMaps() {
    AutomaticUniforms::ensureTable();
    m_uniformsByHash.initBuckets(kDefaultBucketCount);
    m_automaticsById.initBuckets(kDefaultBucketCount);
    m_automaticsByHash.initBuckets(kDefaultBucketCount);
    for (u32 i = 0; i < m_uniforms.count(); ++i) {
        m_uniformsByHash.insert(m_uniforms[i]->nameHash, i);
    }
    for (u32 i = 0; i < m_automatics.count(); ++i) {
        ShaderParameter* p = m_automatics[i];
        u32 id = 0;
        if (AutomaticUniforms::findIdByHash(p->nameHash, &id)) {
            p->automaticId = static_cast<u16>(id);
            m_automaticsById.insert(id, i);
        } else {
            p->automaticId = kNoAutomaticId;
        }
        m_automaticsByHash.insert(p->nameHash, i);
    }
}

// Reports the reason, empties the shader and returns false, so a reader can leave with one
// statement. It does not free parameters still held in local lists; the caller deletes those
// first.
bool ShaderGL_ES2::fail(const char* fileName, const char* what) {
    logError("shader file \"%s\": %s\n", fileName, what);
    clear();
    return false;
}

// Parses into locals and assigns the members at the very end, so a bad file leaves an empty shader
// and never a half-filled one. It needs no GL: a program linked earlier stays until compile()
// replaces it, and the new parameters have no location until then.
bool ShaderGL_ES2::read(Stream& stream) {
    clear();
    const String fileName = m_fileName.isEmpty() ? String("(stream)") : m_fileName;
    u32 version = 0;
    if (!readU32(stream, &version)) {
        return fail(fileName.text(), "no header");
    }
    if (version != kShaderFileVersion) {
        return fail(fileName.text(), "not a shader file of version 0x10001");
    }
    Uri uri;
    if (!uri.read(stream)) {
        return fail(fileName.text(), "the address is malformed or cut short");
    }
    u32 sourceCount = 0;
    if (!readU32(stream, &sourceCount)) {
        return fail(fileName.text(), "cut short before the sources");
    }
    // A tag and a length for each source at the least.
    if (static_cast<u64>(sourceCount) * 8 > stream.bytesLeft()) {
        return fail(fileName.text(), "more sources than the file holds");
    }
    Array<u32> tags;
    for (u32 i = 0; i < sourceCount; ++i) {
        u32 tag = 0;
        if (!readU32(stream, &tag)) {
            return fail(fileName.text(), "the source tags are cut short");
        }
        tags.pushBack(tag);
    }
    Array<String> sources;
    for (u32 i = 0; i < sourceCount; ++i) {
        u32 length = 0;
        String text;
        if (!readU32(stream, &length) || !readText(stream, length, &text)) {
            return fail(fileName.text(), "a source is longer than the file");
        }
        sources.pushBack(text);
    }
    u32 words[4] = {0, 0, 0, 0}; // attribute mask, sort id, M, A
    if (readU32Array(stream, words, 4) != 4) {
        return fail(fileName.text(), "cut short before the parameters");
    }
    // Both counts are widened first: two u32 values can add up to more than 32 bits, and a wrapped
    // sum would pass the size check. The check only rejects absurd counts early; each record is
    // still checked as it is read.
    const u64 records = static_cast<u64>(words[2]) + words[3];
    if (records * kMinRecordSize > stream.bytesLeft()) {
        return fail(fileName.text(), "more parameters than the file holds");
    }
    Array<ShaderParameter*> lists[2];
    u32 flags = 0;
    // List 0 is the uniforms and list 1 the automatics, with their counts in words[2] and
    // words[3]. The file stores them one after the other in the same record format.
    for (u32 list = 0; list < 2; ++list) {
        for (u32 i = 0; i < words[2 + list]; ++i) {
            u16 kind = 0;
            u16 width = 0;
            if (!readU16(stream, &kind) || !readU16(stream, &width)) {
                deleteParameters(lists[0]);
                deleteParameters(lists[1]);
                return fail(fileName.text(), "a parameter record is cut short");
            }
            ShaderParameter* p = ShaderParameter::create(kind, width);
            if (p == nullptr) {
                deleteParameters(lists[0]);
                deleteParameters(lists[1]);
                return fail(fileName.text(), kind >= SPK_COUNT ? "a parameter of an unknown kind"
                                                               : "a float parameter of a width outside 1 to 4");
            }
            if (!p->read(stream)) {
                const char* why = p->readError;
                delete p;
                deleteParameters(lists[0]);
                deleteParameters(lists[1]);
                return fail(fileName.text(), why != nullptr ? why : "a bad parameter record");
            }
            if (p->kind == SPK_SAMPLER_EXTERNAL) {
                flags |= kFlagExternalSampler;
            }
            lists[list].pushBack(p);
        }
    }
    // From here nothing can fail. The member lists take over the parameter pointers from the local
    // ones, and rebuildMaps() has to wait until the lists are in place.
    m_uri = uri;
    m_sources = sources;
    m_sourceTags = tags;
    m_attributeMask = words[0];
    m_sortId = words[1];
    m_uniforms = lists[0];
    m_automatics = lists[1];
    m_flags = flags;
    m_sourcesPatched = 0;
    rebuildMaps();
    return true;
}

// Writes the fields in the order read() takes them: all source tags come before the first source
// text, and the two parameter counts before the records. A change here needs the same change
// there.
void ShaderGL_ES2::write(Stream& stream) const {
    writeU32Array(stream, &kShaderFileVersion, 1);
    m_uri.write(stream);
    const u32 count = m_sources.count();
    writeU32Array(stream, &count, 1);
    for (u32 i = 0; i < count; ++i) {
        const u32 tag = sourceTag(i);
        writeU32Array(stream, &tag, 1);
    }
    for (u32 i = 0; i < count; ++i) {
        writeText(stream, m_sources[i].text());
    }
    const u32 words[4] = {m_attributeMask, m_sortId, m_uniforms.count(), m_automatics.count()};
    writeU32Array(stream, words, 4);
    for (const Array<ShaderParameter*>* list : {&m_uniforms, &m_automatics}) {
        for (const ShaderParameter* p : *list) {
            p->write(stream);
        }
    }
}

// Replaces both sources and clears the patched mark so that the new fragment text is patched in
// its turn. Null counts as an empty source. Parameters, mask and program stay as they are until
// the caller changes them or compiles.
void ShaderGL_ES2::setSources(const char* vertex, const char* fragment, u32 vertexTag, u32 fragmentTag) {
    m_sources.release();
    m_sourceTags.release();
    m_sources.pushBack(String(vertex != nullptr ? vertex : ""));
    m_sources.pushBack(String(fragment != nullptr ? fragment : ""));
    m_sourceTags.pushBack(vertexTag);
    m_sourceTags.pushBack(fragmentTag);
    m_sourcesPatched = 0;
}

// Takes ownership: the parameter is deleted by clear() or when the list is cut. The hash is
// recomputed from the name, so the name has to be set before the call. An external sampler raises
// the flag patchSources() looks at, so it has to be added before compile().
void ShaderGL_ES2::addUniform(ShaderParameter* parameter) {
    if (parameter == nullptr) {
        return;
    }
    parameter->nameHash = fnv1aHash(parameter->name.text());
    m_uniforms.pushBack(parameter);
    if (parameter->kind == SPK_SAMPLER_EXTERNAL) {
        m_flags |= kFlagExternalSampler;
    }
    rebuildMaps();
}

// Same ownership and naming rules as addUniform(). The name also decides the automatic id, which
// rebuildMaps() assigns, so an id set by the caller is overwritten.
void ShaderGL_ES2::addAutomatic(ShaderParameter* parameter) {
    if (parameter == nullptr) {
        return;
    }
    parameter->nameHash = fnv1aHash(parameter->name.text());
    m_automatics.pushBack(parameter);
    if (parameter->kind == SPK_SAMPLER_EXTERNAL) {
        m_flags |= kFlagExternalSampler;
    }
    rebuildMaps();
}

} // namespace kelvo
