#pragma once
// Draws an emitter's particles as camera-facing quads: four 48-byte vertices
// per particle built on the CPU, uploaded in batches into two alternating
// dynamic vertex buffers, drawn with one shared u16 index buffer through the
// system material's first pass. The frame, the three curve values and the
// corner ride in the vertex; the shader does colour, size, rotation and
// texture coordinates.

#include "engine/core/math.h"
#include "engine/core/types.h"
#include "engine/render/buffers.h"

namespace kelvo {

class Camera;
class IndexBuffer;
class Material;
class MaterialPass;
class RenderDevice;
class SGParticleEmitter;
class VertexBuffer;
struct Particle;
struct ParticleCurveDriver;
struct ParticleSettings;

struct ParticleVertex {
    f32 pos[4];   // position, corner code
    f32 size[4];  // corner offset x, y, rotation, size-curve value
    u8 color[4];
    u8 frame[4];  // frame, next frame, blend x 255, 0
    f32 colorLife;
    f32 rotLife;
};
static_assert(sizeof(ParticleVertex) == 48, "a particle vertex is 48 bytes");

// The sprite-sheet uniforms of one draw.
struct ParticleFrameUniforms {
    f32 textureSize[2];
    f32 frameSize[2];
    f32 frameStride;
    f32 frameRatio[2];
    f32 frameScale[2];
};

class ParticleRenderer {
public:
    static constexpr u32 kMaxCapacity = 16384;
    static constexpr u32 kUniformCount = 13;
    static constexpr u32 kAttributeCount = 6;
    static constexpr u32 kNoParameter = 0xFFFFFFFFu;

    // The staging array always; the GPU buffers only with a device.
    ParticleRenderer(RenderDevice* device, u32 capacity);
    ~ParticleRenderer();
    // Deletes the buffers, vertex arrays and staging array.
    void release();

    // Uniform and attribute locations of the pass (its program current).
    void bind(MaterialPass* pass);
    // The emitter's particles for the camera, in batches of at most capacity.
    void draw(const Camera& camera, SGParticleEmitter& emitter);

    // Fills the staging array with the quads of count (at most capacity)
    // particles.
    void buildBatch(const Particle* particles, u32 count, const ParticleSettings& settings,
                    const Matrix4& modelView);
    static f32 evaluateCurveDriver(const Particle& particle, const ParticleCurveDriver& driver);
    static ParticleFrameUniforms frameUniforms(u32 textureWidth, u32 textureHeight, const ParticleSettings& settings);

    u32 capacity() const { return m_capacity; }
    const ParticleVertex* staging() const { return m_staging; }
    u32 currentBuffer() const { return m_currentBuffer; }
    VertexBuffer* vertexBuffer(u32 i) const { return i < 2 ? m_vertexBuffers[i] : nullptr; }
    IndexBuffer* indexBuffer() const { return m_indexBuffer; }
    i32 uniformLocation(u32 i) const { return i < kUniformCount ? m_uniforms[i] : -1; }
    i32 attributeLocation(u32 i) const { return i < kAttributeCount ? m_attributeLocations[i] : -1; }
    u32 attributeMask() const { return m_attributeMask; }
    // The batches of the last draw and the buffers they used, in order (at
    // most 8 recorded).
    u32 lastBatchCount() const { return m_lastBatches; }
    u32 lastBatchBuffer(u32 i) const { return i < 8 ? m_lastBatchBuffers[i] : 0; }
    u32 vertexArray(u32 i) const { return i < 2 ? m_vertexArrays[i] : 0; }

    ParticleRenderer(const ParticleRenderer&) = delete;
    ParticleRenderer& operator=(const ParticleRenderer&) = delete;

private:
    RenderDevice* m_device = nullptr;
    VertexBuffer* m_vertexBuffers[2] = {};
    ParticleVertex* m_staging = nullptr;
    u32 m_capacity = 0;
    IndexBuffer* m_indexBuffer = nullptr;
    u32 m_currentBuffer = 0;
    MaterialPass* m_pass = nullptr;
    u32 m_attributeRecordCount = 0;
    VertexAttributeBinding m_attributes[kAttributeCount];
    u32 m_attributeMask = 0;
    u32 m_vertexArrays[2] = {0, 0};
    i32 m_uniforms[kUniformCount];
    u32 m_diffuseMap = kNoParameter;
    i32 m_attributeLocations[kAttributeCount];
    u32 m_lastBatches = 0;
    u32 m_lastBatchBuffers[8] = {};
};

} // namespace kelvo
