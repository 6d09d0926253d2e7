/*
 * Records render commands into a byte arena, orders them by a 64-bit key and runs them through a
 * table of executors. A recorder appends commands, each an 8-byte header of type and size followed
 * by its payload, and submit turns the run recorded so far into one entry holding a key, an offset
 * and a count. sort then orders the entries without moving the commands, and execute walks each
 * entry's commands in the arena and calls the executor for their type. The sequence is record,
 * submit, sort, execute, clear; entries hold offsets into the arena, so the two have to be emptied
 * together.
 */
#include "engine/render/render_queue.h"

#include "engine/core/log.h"
#include "engine/render/automatic_uniforms.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/lights.h"
#include "engine/render/material.h"
#include "engine/render/material_parameter.h"
#include "engine/render/mesh_deformer.h"
#include "engine/render/pixel_format.h"
#include "engine/render/render_device.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_view.h"
#include "engine/render/shader.h"
#include "engine/scene/sg_light.h"
#include "engine/scene/sg_particle_emitter.h"
#include "engine/scene/sg_video_player.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kelvo {

namespace {
// Relaxed ordering is enough for a bare count: no increment is lost between threads, but reading
// it says nothing about other memory those threads wrote.
std::atomic<u32> s_renderObjectDestructions{0};
} // namespace

u32 renderObjectDestructionCount() { return s_renderObjectDestructions.load(std::memory_order_relaxed); }

void noteRenderObjectDestroyed() { s_renderObjectDestructions.fetch_add(1, std::memory_order_relaxed); }

// ByteBuffer.

ByteBuffer::ByteBuffer(u8* storage, u32 capacity, bool zeroFill)
    : m_data(storage), m_capacity(storage != nullptr ? capacity : 0), m_zeroFill(zeroFill ? 1 : 0), m_ownsData(0),
      m_growable(0) {
    if (m_data != nullptr) {
        if (m_zeroFill != 0) {
            std::memset(m_data, 0, m_capacity);
        }
        // This byte lies one past the capacity, so the caller's storage must be at least capacity
        // + 1 bytes long.
        m_data[m_capacity] = 0;
    }
}

ByteBuffer::~ByteBuffer() {
    if (m_ownsData != 0) {
        std::free(m_data);
    }
}

// Returned pointers hold only until the next call that grows the buffer, because growing moves the
// contents to a new block. Callers that need a position for longer keep an offset, as
// RenderCommandRecorder::add does.
u8* ByteBuffer::allocate(u32 size, u32 align) {
    // The sum is taken in 64 bits so that it cannot wrap. The full align is counted although the
    // padding is at most align - 1, so a request can grow or fail with a byte to spare: 8 bytes at
    // align 1 in an empty buffer need 9.
    u64 need = static_cast<u64>(size) + m_used + align;
    if (need > m_capacity) {
        if (m_growable == 0) {
            return nullptr;
        }
        // Capacity goes up to the next power of two, at least 32: a need of 100 gives 128. The
        // largest block is 2^31 bytes, because the next power, 2^32, does not fit the 32-bit
        // capacity and is refused.
        u64 grown = need < 32 ? 32 : need;
        u64 power = 1;
        while (power < grown) {
            power <<= 1;
        }
        if (power >= 0xFFFFFFFFull) {
            return nullptr;
        }
        // The extra byte holds the zero that sits just past the capacity, as in the constructor.
        u8* block = static_cast<u8*>(std::malloc(static_cast<size_t>(power) + 1));
        if (block == nullptr) {
            return nullptr;
        }
        block[power] = 0;
        if (m_zeroFill != 0) {
            std::memset(block + m_capacity, 0, static_cast<size_t>(power - m_capacity));
        }
        if (m_data != nullptr && m_used != 0) {
            std::memcpy(block, m_data, m_used);
        }
        // Storage handed in by the caller is left alone; only a block from an earlier growth is
        // freed. From here on the buffer owns its data.
        if (m_ownsData != 0) {
            std::free(m_data);
        }
        m_data = block;
        m_capacity = static_cast<u32>(power);
        m_ownsData = 1;
    }
    // Reached only when size, align and use are all 0 on a buffer without storage, since a larger
    // need has already grown the buffer or returned.
    if (m_data == nullptr) {
        return nullptr;
    }
    u32 padding = 0;
    if (align > 1) {
        // Alignment is worked out from the real address, after a possible move, and not from the
        // offset. For align 4, an address with remainder 3 gets 1 byte of padding; with remainder
        // 0 the outer modulo turns 4 into 0.
        const uintptr_t address = reinterpret_cast<uintptr_t>(m_data) + m_used;
        padding = static_cast<u32>((align - address % align) % align);
    }
    u8* start = m_data + m_used + padding;
    m_used += padding + size;
    if (m_zeroFill != 0) {
        // truncate gives space back without wiping it, so a block is cleared again when it is
        // handed out.
        std::memset(start, 0, size);
    }
    return start;
}

void ByteBuffer::pushU32(u32 value) {
    // With no room the value is dropped without a report.
    u8* p = allocate(4, 1);
    if (p != nullptr) {
        std::memcpy(p, &value, 4);
    }
}

void ByteBuffer::truncate(u32 used) {
    // This can only shrink; a larger value is ignored, so unwritten bytes do not become part of
    // the contents.
    if (used < m_used) {
        m_used = used;
    }
}

void ByteBuffer::reset() {
    // The storage and its capacity are kept for reuse; only the contents go.
    m_used = 0;
    if (m_zeroFill != 0 && m_data != nullptr) {
        std::memset(m_data, 0, m_capacity);
    }
}

// Recorder.

RenderCommandRecorder::RenderCommandRecorder(ByteBuffer* arena) : m_arena(arena) { restart(); }

// Starts a new group at the arena's current end. A group is stored as a first offset and a count,
// so its commands must lie back to back: two recorders on one arena must not interleave theirs.
// After the arena is reset, a recorder needs a restart before its next command, or its group would
// begin at a stale offset.
void RenderCommandRecorder::restart() {
    m_firstOffset = m_arena != nullptr ? m_arena->used() : 0;
    m_commandCount = 0;
}

u8* RenderCommandRecorder::add(u32 type, u32 payloadSize) {
    // Sizes that are multiples of 4 keep the next header word-aligned, which the placement check
    // below depends on.
    if (m_arena == nullptr || (payloadSize & 3u) != 0) {
        return nullptr;
    }
    // Type and size are written only once the whole command has room, so a
    // full arena never holds half a command.
    const u32 before = m_arena->used();
    u8* header = m_arena->allocate(8, 1);
    if (header == nullptr) {
        return nullptr;
    }
    // Kept as an offset because allocating the payload may move the arena and leave header
    // pointing into the freed block. It is turned back into a pointer once the payload has its
    // place.
    const u32 headerOffset = static_cast<u32>(header - m_arena->data());
    u8* payload = m_arena->allocate(payloadSize, 4);
    // The executor finds the payload right after the size word: an arena
    // whose end is not word-aligned cannot take the command.
    if (payload == nullptr || payload != m_arena->data() + headerOffset + 8) {
        // Gives back the header, and the payload if there was one, so the next command starts
        // where this one would have.
        m_arena->truncate(before);
        return nullptr;
    }
    header = m_arena->data() + headerOffset;
    std::memcpy(header, &type, 4);
    std::memcpy(header + 4, &payloadSize, 4);
    ++m_commandCount;
    return payload;
}

// Executors.

namespace {

ShaderGL_ES2* passProgram(MaterialPass* pass) { return pass != nullptr ? pass->getShader() : nullptr; }

// Maps a view to an index into the two-element per-eye arrays: no view, eye 0 or a negative eye
// gives 0, and a positive eye gives 1.
u32 eyeOf(const RenderView* view) {
    const i32 eye = view != nullptr ? view->getEyeIndex() : 0;
    return eye > 0 ? 1u : 0u;
}

void runDraw(RenderQueue& queue, u8* payload, u32 size) {
    DrawCommand c;
    // The payload is read into a local struct, and a command that cannot be read is skipped. The
    // other executors follow the same pattern, apart from the bone palette.
    if (readPayload(payload, size, &c) && queue.device() != nullptr) {
        queue.device()->draw(c.primitive, c.indices, c.first, c.count);
    }
}

void runLight(RenderQueue&, u8* payload, u32 size) {
    NodeViewCommand c;
    if (readPayload(payload, size, &c) && c.node != nullptr) {
        SGLight::executeLightCommand(SGLight::cast(c.node), c.view);
    }
}

void runVideo(RenderQueue& queue, u8* payload, u32 size) {
    NodeViewCommand c;
    if (readPayload(payload, size, &c) && c.node != nullptr &&
        TypeRecord::isA(c.node->getType(), SGVideo360Player::typeRecord())) {
        static_cast<SGVideo360Player*>(c.node)->draw(queue.device(), c.view);
    }
}

void runParticles(RenderQueue&, u8* payload, u32 size) {
    NodeViewCommand c;
    if (readPayload(payload, size, &c) && c.node != nullptr &&
        TypeRecord::isA(c.node->getType(), SGParticleEmitter::typeRecord())) {
        SGParticleEmitter::executeDrawCommand(static_cast<SGParticleEmitter*>(c.node), c.view);
    }
}

void runProjector(RenderQueue&, u8* payload, u32 size) {
    ProjectorCommand c;
    if (readPayload(payload, size, &c)) {
        AutomaticUniforms::addProjector(Vector4{c.color[0], c.color[1], c.color[2], c.color[3]}, c.view,
                                        c.projection, c.texture, c.samplerState);
    }
}

void runProjectorObject(RenderQueue&, u8* payload, u32 size) {
    ProjectorObjectCommand c;
    if (readPayload(payload, size, &c)) {
        AutomaticUniforms::setProjectorObject(c.world);
    }
}

// Reads its fields one by one to avoid copying the whole matrix array. The payload is only
// guaranteed 4-byte alignment, so the pointer is copied out with memcpy and not read in place.
void runBonePalette(RenderQueue&, u8* payload, u32 size) {
    if (payload == nullptr || size < sizeof(BonePaletteCommand)) {
        return;
    }
    MaterialPass* pass = nullptr;
    u32 boneCount = 0;
    u32 version = 0;
    std::memcpy(static_cast<void*>(&pass), payload + offsetof(BonePaletteCommand, pass), sizeof(pass));
    std::memcpy(&boneCount, payload + offsetof(BonePaletteCommand, boneCount), 4);
    std::memcpy(&version, payload + offsetof(BonePaletteCommand, version), 4);
    // Matrices are floats: 4-byte alignment is all they need, so they are
    // used where they lie.
    const Matrix4* bones = reinterpret_cast<const Matrix4*>(payload + offsetof(BonePaletteCommand, bones));
    // Limits the count that goes to the shader to the palette's maximum, whatever the recorded
    // number says.
    if (boneCount > kMaxPaletteBones) {
        boneCount = kMaxPaletteBones;
    }
    ShaderGL_ES2* program = passProgram(pass);
    if (program != nullptr) {
        program->setAutomaticValues(AU_BLEND_PALETTE, version, bones[0].m, boneCount);
    }
    // Runs even when the pass has no program. The pointer leads into the arena, whose bytes are
    // reused once the queue is cleared.
    setBonePalette(bones);
}

void runVertexStreams(RenderQueue&, u8* payload, u32 size) {
    VertexStreamsCommand c;
    if (!readPayload(payload, size, &c) || c.streams == nullptr) {
        return;
    }
    ShaderGL_ES2* program = passProgram(c.pass);
    if (program != nullptr) {
        program->bindVertexStreams(c.streams);
    }
}

void runDeformedStreams(RenderQueue&, u8* payload, u32 size) {
    DeformedStreamsCommand c;
    if (!readPayload(payload, size, &c)) {
        return;
    }
    // Deforming is put off until the command runs, and happens only when no stream set was
    // recorded. The steps depend on each other: skinning on the CPU comes before deform, and the
    // streams are fetched after both.
    if (c.streams == nullptr && (c.flags & DSF_HAS_INSTANCE) != 0 && c.instance != nullptr) {
        if ((c.flags & DSF_SKIN_ON_CPU) != 0) {
            c.instance->skinOnCpu();
        }
        c.instance->deform();
        c.streams = c.instance->nextVertexStreams();
        // A second run of the group binds this set without deforming again.
        std::memcpy(payload + offsetof(DeformedStreamsCommand, streams), static_cast<const void*>(&c.streams),
                    sizeof(c.streams));
    }
    // No set (no instance, or one the deformer refused): nothing to bind.
    if (c.streams == nullptr) {
        return;
    }
    ShaderGL_ES2* program = passProgram(c.pass);
    if (program != nullptr) {
        program->bindVertexStreams(c.streams);
    }
}

void runTransforms(RenderQueue&, u8* payload, u32 size) {
    TransformsCommand c;
    if (!readPayload(payload, size, &c)) {
        return;
    }
    ShaderGL_ES2* program = passProgram(c.pass);
    if (program == nullptr) {
        return;
    }
    // The command holds matrices for both eyes and the view's eye index picks one set at run time.
    // View and projection carry the view's version number; the matrices that involve the object
    // carry the object's.
    const u32 e = eyeOf(c.view);
    program->bind();
    program->setAutomaticMatrix(AU_VIEW_MATRIX, c.viewVersion[e], c.eyeView[e].m);
    program->setAutomaticMatrix(AU_PROJ_MATRIX, c.viewVersion[e], c.projection[e].m);
    program->setAutomaticMatrix(AU_WORLD_MATRIX, c.objectVersion[e], c.world.m);
    program->setAutomaticMatrix(AU_WORLD_VIEW_MATRIX, c.objectVersion[e], c.worldView[e].m);
    program->setAutomaticMatrix(AU_WORLD_VIEW_PROJ_MATRIX, c.objectVersion[e], c.worldViewProjection[e].m);
    program->setAutomaticMatrix(AU_NORMAL_MATRIX, c.objectVersion[e], c.normal[e].m);
}

void runApplyPass(RenderQueue&, u8* payload, u32 size) {
    ApplyPassCommand c;
    if (!readPayload(payload, size, &c)) {
        return;
    }
    // Units without a transform are reset explicitly, because this state is shared and a previous
    // material's transform would otherwise still apply.
    for (u32 unit = 0; unit < 4; ++unit) {
        if (c.material != nullptr && (c.material->textureTransformMask & (1u << unit)) != 0) {
            const TextureTransform& t = c.material->textureTransforms[unit];
            AutomaticUniforms::setTextureTransform(unit, t.scaleU, t.scaleV, t.offsetU, t.offsetV, t.rotation);
        } else {
            AutomaticUniforms::resetTextureTransform(unit);
        }
    }
    ShaderGL_ES2* program = passProgram(c.pass);
    // A program implies a pass, since passProgram returns null for a null pass; that is why c.pass
    // needs no test of its own here.
    if (program != nullptr) {
        program->bind();
        c.pass->applyParameters();
        c.pass->applyRenderState();
    }
}

void runLights(RenderQueue&, u8* payload, u32 size) {
    LightsCommand c;
    if (!readPayload(payload, size, &c)) {
        return;
    }
    // Uses the lookup that does not create the service, so running a queue on its own works with
    // an empty light list.
    RenderManager* manager = findRenderManager();
    static const LightList kNoLights;
    const LightList& lights = manager != nullptr ? manager->lights() : kNoLights;
    // An empty id list is passed as null with a count of 0, the same as having no list.
    const u32* ids = c.lightIds != nullptr && c.lightIds->count() != 0 ? c.lightIds->data() : nullptr;
    const u32 idCount = c.lightIds != nullptr ? c.lightIds->count() : 0;
    LightSet set;
    gatherLights(&set, lights, Vector3{c.centre[0], c.centre[1], c.centre[2]}, ids, idCount, c.explicitOnly != 0);
    AutomaticUniforms::setLights(set);
}

void runValueParameters(RenderQueue&, u8* payload, u32 size) {
    ValueParametersCommand c;
    if (!readPayload(payload, size, &c) || c.program == nullptr) {
        return;
    }
    c.program->bind();
    if (c.pass != nullptr) {
        // The recorded count is capped by what the pass holds now, so a pass with fewer parameters
        // than were recorded is not read past its end.
        const u32 n = c.count < c.pass->parameterCount() ? c.count : c.pass->parameterCount();
        for (u32 i = 0; i < n; ++i) {
            MaterialParameter* parameter = c.pass->getParameter(i);
            if (parameter != nullptr && parameter->type == MaterialParameter::typeValue) {
                parameter->apply(c.program);
            }
        }
    }
    c.program->applyAutomaticUniforms();
    if (c.pass != nullptr) {
        c.pass->applyRenderState();
    }
}

void runTexture(RenderQueue& queue, u8* payload, u32 size) {
    TextureCommand c;
    if (!readPayload(payload, size, &c) || queue.device() == nullptr) {
        return;
    }
    // A negative location means the program has no such sampler, so only the uniform is skipped;
    // the texture is still bound to its unit. glUniform calls act on the program in use, so a
    // command that binds the program has to come first in this executor and in the two others that
    // set uniforms by location.
    if (c.location >= 0 && g_gl.glUniform1i != nullptr) {
        g_gl.glUniform1i(c.location, static_cast<GLint>(c.unit));
    }
    queue.device()->bindTexture2D(c.unit, c.texture);
    SamplerState sampler;
    sampler.word = c.samplerState;
    queue.device()->applySampler2D(c.texture, sampler, c.mipCount);
}

void runTwoVec2(RenderQueue&, u8* payload, u32 size) {
    TwoVec2Command c;
    if (readPayload(payload, size, &c) && g_gl.glUniform2fv != nullptr) {
        // The count is in vectors, not floats: 2 reads four values.
        g_gl.glUniform2fv(c.location, 2, c.values);
    }
}

void runProgramStreams(RenderQueue&, u8* payload, u32 size) {
    ProgramStreamsCommand c;
    if (readPayload(payload, size, &c) && c.program != nullptr && c.streams != nullptr) {
        c.program->bindVertexStreams(c.streams);
    }
}

void runEyeMatrix(RenderQueue&, u8* payload, u32 size) {
    EyeMatrixCommand c;
    if (readPayload(payload, size, &c) && g_gl.glUniformMatrix4fv != nullptr) {
        // One command serves both eyes: the location is the same and the view's eye picks the
        // matrix.
        g_gl.glUniformMatrix4fv(c.location, 1, GL_FALSE, c.matrix[eyeOf(c.view)].m);
    }
}

} // namespace

RenderCommandExecutor RenderQueue::defaultExecutor(u32 type) {
    switch (type) {
    case RC_DRAW: return runDraw;
    case RC_PARTICLES: return runParticles;
    case RC_LIGHT: return runLight;
    case RC_VIDEO: return runVideo;
    case RC_PROJECTOR: return runProjector;
    case RC_PROJECTOR_OBJECT: return runProjectorObject;
    case RC_BONE_PALETTE: return runBonePalette;
    case RC_VERTEX_STREAMS: return runVertexStreams;
    case RC_DEFORMED_STREAMS: return runDeformedStreams;
    case RC_TRANSFORMS: return runTransforms;
    case RC_APPLY_PASS: return runApplyPass;
    case RC_LIGHTS: return runLights;
    case RC_VALUE_PARAMETERS: return runValueParameters;
    case RC_TEXTURE: return runTexture;
    case RC_TWO_VEC2: return runTwoVec2;
    case RC_PROGRAM_STREAMS: return runProgramStreams;
    // The eye matrix commands take up a range of types that share one executor. Other unknown
    // types get null, which execute steps over.
    default: return type >= RC_EYE_MATRIX_FIRST && type <= RC_EYE_MATRIX_LAST ? runEyeMatrix : nullptr;
    }
}

// The queue.

RenderQueue::RenderQueue(RenderDevice* device) : m_device(device) {
    for (u32 type = 0; type < RC_TYPE_COUNT; ++type) {
        m_executors[type] = defaultExecutor(type);
    }
    // The arena's first storage: 128 bytes.
    m_arena.allocate(128 - 1, 1);
    // The need was 127 bytes plus the align of 1, exactly 128; asking for 128 would have needed
    // 129 and taken 256. reset gives back the space but keeps the storage.
    m_arena.reset();
}

void RenderQueue::setExecutor(u32 type, RenderCommandExecutor executor) {
    // A null executor is allowed and turns the type off: execute skips over such commands.
    if (type < RC_TYPE_COUNT) {
        m_executors[type] = executor;
    }
}

// Builds a key that sorts ascending by layer (from bit 39), group (bits 31 to 38), opaque before
// translucent (bit 30), then 30 bits of material and depth. Opaque entries put the material on
// top, which keeps equal programs together and draws near to far within them. Translucent entries
// put inverted depth on top and so draw far to near, as blending needs.
u64 RenderQueue::makeSortKey(u32 group, u8 translucent, u32 materialId, u8 layer, f32 depth) {
    // Scripts build the scenes: a depth that is no number sorts as 0.
    f32 d = std::isnan(depth) ? 0.0f : depth;
    d = d < 0.0f ? 0.0f : (d > 1.0f ? 1.0f : d);
    // Depth from 0 to 1 becomes 15 bits: 0.5 gives 16383, and its inverse is 16384.
    const u32 depthBits = static_cast<u32>(d * 32767.0f);
    const u32 invertedDepth = ~depthBits & 0x7FFFu;
    // Multiplying by about 2^-32 and then 32767 squeezes the full 32-bit id range into 15 bits, so
    // 0x80000000 gives 16383. Ids that lie close together can share a value; this groups entries
    // and does not identify a material.
    const f32 scaled = static_cast<f32>(materialId) * 2.3283064e-10f * 32767.0f;
    const u32 material = static_cast<u32>(scaled) & 0x7FFFu;
    const bool clear = translucent != 0;
    const u64 low = clear ? (material | (invertedDepth << 15)) : (depthBits | (material << 15));
    // A group above 255 would spill into the layer bits, so it is capped there.
    const u64 g = group > 255 ? 255 : group;
    return low | (static_cast<u64>(clear ? 1 : 0) << 30) | (g << 31) | (static_cast<u64>(layer) << 39);
}

u64 RenderQueue::makeSortKeyForPass(MaterialPass* pass, f32 depth) {
    if (pass == nullptr) {
        return makeSortKey(0, 0, 0, 127, depth);
    }
    ShaderGL_ES2* program = pass->program();
    // Blending decides whether the pass counts as translucent, and the program's sort id stands in
    // as the material. A pass without a program sorts as material 0.
    return makeSortKey(pass->renderGroup, pass->renderState.blendEnable != 0 ? 1 : 0,
                       program != nullptr ? program->getSortId() : 0, 127, depth);
}

void RenderQueue::setGroupFilter(u32 min, u32 max) {
    // Both ends are included, and a min above max rejects everything. The filter applies when a
    // group is submitted, so entries already in the queue stay.
    m_groupFilterMin = min;
    m_groupFilterMax = max;
}

// The recorder must write into this queue's arena, because an entry keeps only an offset, which
// execute looks up there. The group is read back from the key, so the filter sees the capped
// value: group 300 is tested as 255.
void RenderQueue::submit(u64 key, RenderCommandRecorder& recorder) {
    const u32 group = static_cast<u32>((key >> 31) & 0xFFu);
    if (group >= m_groupFilterMin && group <= m_groupFilterMax) {
        Entry entry;
        entry.key = key;
        entry.firstOffset = recorder.firstOffset();
        entry.commandCount = recorder.commandCount();
        m_entries.pushBack(entry);
    }
    // Rejected commands stay in the arena and never run.
    recorder.restart();
}

// Fills m_sorted, the list execute reads; groups submitted after this call do not run until sort
// is called again.
void RenderQueue::sort() {
    const u32 n = m_entries.count();
    m_sorted.resize(n);
    if (n == 0) {
        return;
    }
    if (n == 1) {
        m_sorted[0] = m_entries[0];
        return;
    }
    radixSort(m_entries.data(), m_sorted.data(), n, &m_histograms);
}

// A least-significant-digit radix sort: eight 7-bit digits cover bits 0 to 55 and a final 8-bit
// digit covers bits 56 to 63. Each pass is stable, so entries with equal keys keep their
// submission order. Both arrays must hold n entries, and the input array is overwritten as scratch
// space.
void RenderQueue::radixSort(Entry* entries, Entry* sorted, u32 n, Histograms* histograms) {
    u64 (*digits)[128] = histograms->digits;
    u64* last = histograms->last;
    // The counts for all nine digits come from a single pass over the input, which works because
    // reordering entries does not change how often a digit value occurs.
    std::memset(histograms, 0, sizeof(*histograms));
    for (u32 i = 0; i < n; ++i) {
        const u64 key = entries[i].key;
        for (u32 d = 0; d < 8; ++d) {
            ++digits[d][(key >> (7 * d)) & 0x7Fu];
        }
        ++last[(key >> 56) & 0xFFu];
    }
    // Exclusive prefix sums minus one: each scatter pre-increments.
    auto prefix = [](u64* h, u32 buckets) {
        u64 sum = 0;
        for (u32 b = 0; b < buckets; ++b) {
            const u64 c = h[b];
            // The first bucket wraps to the largest u64 and the first increment brings it back to
            // 0. Counts of 2, 0 and 3 become -1, 1 and 1, so the first bucket fills slots 0 and 1
            // and the third fills 2 to 4.
            h[b] = sum - 1;
            sum += c;
        }
    };
    for (u32 d = 0; d < 8; ++d) {
        prefix(digits[d], 128);
    }
    prefix(last, 256);
    // Nine passes starting from entries end in sorted.
    for (u32 pass = 0; pass < 9; ++pass) {
        // The two arrays swap roles after each pass. The ninth pass has an even index, so it
        // writes to sorted; an even number of passes would leave the result in entries.
        Entry* src = (pass & 1u) == 0 ? entries : sorted;
        Entry* dst = (pass & 1u) == 0 ? sorted : entries;
        const u32 shift = pass < 8 ? 7 * pass : 56;
        const u64 mask = pass < 8 ? 0x7Fu : 0xFFu;
        u64* h = pass < 8 ? digits[pass] : last;
        for (u32 i = 0; i < n; ++i) {
            const u64 bucket = (src[i].key >> shift) & mask;
            dst[++h[bucket]] = src[i];
        }
    }
}

void RenderQueue::execute() {
    // Running does not consume the list: a second execute without clear repeats the same commands.
    m_executedCount = 0;
    const u32 sortedCount = m_sorted.count();
    for (u32 s = 0; s < sortedCount; ++s) {
        const Entry entry = m_sorted[s];
        u32 offset = entry.firstOffset;
        for (u32 c = 0; c < entry.commandCount; ++c) {
            const u32 used = m_arena.used();
            // The offset is compared first because used - offset is unsigned and would wrap if the
            // offset lay beyond the end. The break abandons only this group, and the next one
            // still runs.
            if (offset > used || used - offset < 8) {
                logError("render queue: a command group runs past the recorded commands\n");
                break;
            }
            u8* header = m_arena.data() + offset;
            u32 type = 0;
            u32 size = 0;
            std::memcpy(&type, header, 4);
            std::memcpy(&size, header + 4, 4);
            if (size > used - offset - 8) {
                logError("render queue: a command of type %u is longer than the recorded commands\n", type);
                break;
            }
            if (type < RC_TYPE_COUNT && m_executors[type] != nullptr) {
                m_executors[type](*this, header + 8, size);
            }
            // Matches the recorder's layout, 8 header bytes and then the payload: a 16-byte
            // payload at offset 24 puts the next header at 48. A command without an executor is
            // stepped over the same way and still counted.
            offset += 8 + size;
            ++m_executedCount;
        }
    }
}

void RenderQueue::clear() {
    // Entries, sorted list and arena are emptied together, since an entry left behind would point
    // at commands that are gone.
    m_entries.resize(0);
    m_sorted.resize(0);
    m_arena.reset();
}

} // namespace kelvo
