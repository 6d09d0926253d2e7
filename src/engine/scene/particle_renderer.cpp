/*
 * Expands particles into quads on the CPU and submits them in batches. draw is the per-frame
 * entry: it calls bind when the material pass changes, sets the uniforms for the emitter, then for
 * each batch has buildBatch fill m_staging, uploads that and issues the draw. evaluateCurveDriver
 * and frameUniforms hold the arithmetic and touch no renderer state. The capacity fixed in the
 * constructor sizes the staging array, both vertex buffers and the index buffer, so they must
 * change together. After release nothing is drawn, because draw stops when the staging array is
 * null.
 */
#include "engine/scene/particle_renderer.h"

#include "engine/render/automatic_uniforms.h"
#include "engine/render/camera.h"
#include "engine/render/gl_dispatch.h"
#include "engine/render/material.h"
#include "engine/render/render_device.h"
#include "engine/render/shader.h"
#include "engine/render/texture.h"
#include "engine/scene/enable_manager.h"
#include "engine/scene/particle_emission.h"
#include "engine/scene/particle_settings.h"
#include "engine/scene/sg_particle_emitter.h"

#include <cmath>
#include <cstring>
#include <new>

namespace kelvo {

namespace {

// The highest position that ageFraction and the distance mode give, just short of the end of a
// curve.
constexpr f32 kLast = 0.999f;
constexpr f32 kEps = 0.00001f;

// The order must match the values table in draw, since one index serves both.
const char* const kUniformNames[ParticleRenderer::kUniformCount] = {
    "u_numFrames",          "u_textureSize",        "u_frameSize",       "u_frameStride", "u_frameRatio",
    "u_frameScale",         "u_particleSizeScaleX", "u_particleSizeScaleY", "u_particleRotation",
    "u_particleColors",     "u_color",              "u_curvature",       "u_emissive",
};

// These slots index kAttributeNames and m_attributeLocations, so the enum and the name table must
// keep the same order.
enum AttributeSlot : u32 { aPos, aSize, aCol, aFrame, aColorLife, aRotLife };
const char* const kAttributeNames[ParticleRenderer::kAttributeCount] = {"a_pos",       "a_size",    "a_col",
                                                                          "a_frame",     "a_colorLife", "a_rotLife"};

f32 ageFraction(const Particle& p) {
    // Written as a negated test so that a NaN lifespan also ends here instead of reaching the
    // division.
    if (!(p.lifespan > 0.0f)) {
        return kLast; // a life of 0 (or less) is over at once
    }
    return std::fmin(p.age / p.lifespan, kLast);
}

// The fades of an age driver; a fade time of exactly 0 has no fade.
f32 applyFades(f32 value, const Particle& p, const ParticleCurveDriver& d) {
    // The fade-in holds the position within the first third of the curve: at age 0.5 of a fade
    // time of 1 it is at most 1/6. It is tested first, so it wins where both fades overlap.
    if (d.fadeIn != 0 && d.fadeInTime != 0.0f && p.age < d.fadeInTime) {
        return std::fmin(value, p.age / d.fadeInTime / 3.0f);
    }
    if (d.fadeOut != 0 && d.fadeOutTime != 0.0f && p.lifespan - p.age < d.fadeOutTime) {
        // The fade-out pushes the position into the last third. With a lifespan of 10, a fade time
        // of 2 and age 9, it is at least (0.5 + 2) / 3, about 0.833.
        return std::fmax(value, ((p.age - (p.lifespan - d.fadeOutTime)) / d.fadeOutTime + 2.0f) / 3.0f);
    }
    return value;
}

// y on the quadratic Bezier (0, 0), (cx, cy), (1, 1) where x = t.
f32 easedAt(f32 t, f32 cx, f32 cy) {
    if (std::fabs(t) <= kEps) {
        return 0.0f;
    }
    if (std::fabs(t - 1.0f) <= kEps) {
        return 1.0f;
    }
    // The curve's x is A u^2 + B u, so the curve parameter u comes from solving A u^2 + B u - t =
    // 0.
    const f32 A = 1.0f - 2.0f * cx;
    const f32 B = 2.0f * cx;
    f32 u = 0.0f;
    // A control point at cx = 0.5 removes the square term, and the quadratic formula would divide
    // by nearly zero; the equation is then linear.
    if (std::fabs(A) <= kEps) {
        if (B == 0.0f) {
            return 0.0f;
        }
        u = t / B;
    } else {
        const f32 disc = B * B + 4.0f * A * t;
        if (disc <= kEps) {
            return 0.0f;
        }
        const f32 root = std::sqrt(disc);
        const f32 r1 = (-B - root) / (2.0f * A);
        const f32 r2 = (-B + root) / (2.0f * A);
        // The sign of A decides which root is smaller, so they are sorted first. The smaller one
        // is taken unless it is negative. For t = 0.5, cx = 0.25 gives -1.618 and 0.618, so 0.618
        // is used; cx = 0.75 gives 0.382 and 2.618, so 0.382 is used.
        const f32 lo = std::fmin(r1, r2);
        const f32 hi = std::fmax(r1, r2);
        u = lo >= -kEps ? lo : hi;
    }
    if (u < -kEps || u > 1.0f + kEps) {
        return 0.0f;
    }
    return u * u + 2.0f * cy * u * (1.0f - u);
}

// k = 0 puts the control point at (0.5, 0.5), a straight line. Growing k moves it towards (0, 1)
// for s = 1, a fast start, and towards (1, 0) otherwise, a slow start. With k = 1 and t = 0.5 the
// slow start yields about 0.086 and the fast one about 0.914.
void controlPoint(u32 s, f32 k, f32* cx, f32* cy) {
    if (s == 1) {
        *cx = 0.5f - k / 2.0f;
        *cy = 0.5f + k / 2.0f;
    } else {
        *cx = 0.5f + k / 2.0f;
        *cy = 0.5f - k / 2.0f;
    }
}

bool particlesEnabled() {
    EnableManager* switches = getEnableManager();
    // Without a manager, particles count as disabled and draw does nothing.
    return switches != nullptr && switches->isEnabled(EnableManager::kParticles);
}

void transpose(Matrix4* m) {
    for (u32 r = 0; r < 4; ++r) {
        // Starting past the diagonal swaps each pair once; a full loop would swap everything back.
        for (u32 c = r + 1; c < 4; ++c) {
            const f32 t = m->m[r * 4 + c];
            m->m[r * 4 + c] = m->m[c * 4 + r];
            m->m[c * 4 + r] = t;
        }
    }
}

} // namespace

ParticleRenderer::ParticleRenderer(RenderDevice* device, u32 capacity) : m_device(device) {
    // A capacity of 0 or one above the limit becomes the limit. 16384 quads need 65536 vertices,
    // whose last index, 65535, is the largest a u16 can hold.
    m_capacity = capacity == 0 || capacity > kMaxCapacity ? kMaxCapacity : capacity;
    // A failed allocation leaves null, which buildBatch and draw both check.
    m_staging = new (std::nothrow) ParticleVertex[m_capacity * 4]();
    for (i32& location : m_uniforms) {
        location = -1;
    }
    for (i32& location : m_attributeLocations) {
        location = -1;
    }
    // Without a device the CPU side still works: buildBatch can fill the staging array, while draw
    // returns early.
    if (m_device == nullptr) {
        return;
    }
    for (VertexBuffer*& buffer : m_vertexBuffers) {
        buffer = m_device->createVertexBuffer(nullptr, sizeof(ParticleVertex), m_capacity * 4, true);
    }
    Array<u16> indices;
    // If this array cannot be allocated, the index buffer stays null and draw leaves its batch
    // loop before drawing.
    if (indices.resize(m_capacity * 6)) {
        for (u32 i = 0; i < m_capacity; ++i) {
            // Each quad is two triangles sharing corners 0 and 2. Particle 1 gets the indices 4,
            // 5, 6 and 4, 6, 7. The pattern is the same for every batch, so it is written once.
            const u16 v = static_cast<u16>(4 * i);
            u16* out = indices.data() + 6 * i;
            out[0] = v;
            out[1] = static_cast<u16>(v + 1);
            out[2] = static_cast<u16>(v + 2);
            out[3] = v;
            out[4] = static_cast<u16>(v + 2);
            out[5] = static_cast<u16>(v + 3);
        }
        m_indexBuffer = m_device->createIndexBuffer(indices.data(), 2, m_capacity * 6, false);
    }
}

ParticleRenderer::~ParticleRenderer() { release(); }

// Each handle is cleared after it is freed, so the destructor can run after an explicit release.
// The pass is only forgotten, not deleted.
void ParticleRenderer::release() {
    if (m_device != nullptr) {
        for (u32 i = 0; i < 2; ++i) {
            if (m_vertexArrays[i] != 0) {
                m_device->deleteVertexArray(m_vertexArrays[i]);
                m_vertexArrays[i] = 0;
            }
            if (m_vertexBuffers[i] != nullptr) {
                m_device->destroyVertexBuffer(m_vertexBuffers[i]);
                m_vertexBuffers[i] = nullptr;
            }
        }
        if (m_indexBuffer != nullptr) {
            m_device->destroyIndexBuffer(m_indexBuffer);
            m_indexBuffer = nullptr;
        }
    }
    delete[] m_staging;
    m_staging = nullptr;
    m_attributeRecordCount = 0;
    m_pass = nullptr;
}

f32 ParticleRenderer::evaluateCurveDriver(const Particle& p, const ParticleCurveDriver& d) {
    const f32 t = ageFraction(p);
    if (d.mode == 1) {
        // The distance is the particle's position projected on the driver's axis, in whatever
        // space the particles are stored.
        const f32 dist = p.position[0] * d.axis[0] + p.position[1] * d.axis[1] + p.position[2] * d.axis[2];
        const f32* q = d.params;
        f32 v = kLast;
        // Four ascending thresholds map to 0, 1/3, 2/3 and the end. With 0, 10, 20 and 30, a
        // distance of 15 gives (0.5 + 1) / 3 = 0.5. The strict comparisons skip a segment whose
        // two thresholds are equal, so it never divides by zero.
        if (dist < q[0]) {
            v = 0.0f;
        } else if (dist < q[1]) {
            v = ((dist - q[0]) / (q[1] - q[0])) / 3.0f;
        } else if (dist < q[2]) {
            v = ((dist - q[1]) / (q[2] - q[1]) + 1.0f) / 3.0f;
        } else if (dist < q[3]) {
            v = ((dist - q[2]) / (q[3] - q[2]) + 2.0f) / 3.0f;
        }
        return std::fmin(applyFades(v, p, d), kLast);
    }
    if (d.mode == 2) {
        // The small addend lets a stored 1.9999 count as 2.
        const i64 s = saturateToI64(static_cast<f64>(d.params[0]) + 0.001);
        const f32 k = d.params[1];
        f32 cx = 0.0f;
        f32 cy = 0.0f;
        // Shape 2 joins a slow start to a fast-starting second half, giving an S-curve. For t =
        // 0.75 and k = 1, the second half is evaluated at 0.5 and yields about 0.5 + 0.914 / 2 =
        // 0.957.
        if (s == 2) {
            const bool second = t >= 0.5f;
            f32 tt = second ? 2.0f * (t - 0.5f) : 2.0f * t;
            tt = std::fmin(tt, kLast);
            controlPoint(second ? 1u : 0u, k, &cx, &cy);
            return (second ? 0.5f : 0.0f) + easedAt(tt, cx, cy) / 2.0f;
        }
        controlPoint(s == 1 ? 1u : 0u, k, &cx, &cy);
        return easedAt(t, cx, cy);
    }
    // Any other mode follows age. The easing mode above returns without applying the fades.
    return applyFades(t, p, d);
}

ParticleFrameUniforms ParticleRenderer::frameUniforms(u32 textureWidth, u32 textureHeight,
                                                      const ParticleSettings& s) {
    ParticleFrameUniforms u{};
    u.textureSize[0] = static_cast<f32>(textureWidth);
    u.textureSize[1] = static_cast<f32>(textureHeight);
    // Unless both frame dimensions are positive, the whole texture counts as a single frame.
    if (s.frameSize0 > 0 && s.frameSize1 > 0) {
        u.frameSize[0] = static_cast<f32>(s.frameSize0);
        u.frameSize[1] = static_cast<f32>(s.frameSize1);
    } else {
        u.frameSize[0] = u.textureSize[0];
        u.frameSize[1] = u.textureSize[1];
    }
    if (u.frameSize[0] > 0.0f && u.frameSize[1] > 0.0f) {
        // A 256 x 128 texture with 64 x 64 frames has a stride of 4 frames per row, ratios of 0.25
        // and 0.5, and a scale of 1 - 1/64 on both axes. The scale shortens a frame by one texel.
        u.frameStride = std::floor(u.textureSize[0] / u.frameSize[0]);
        u.frameRatio[0] = u.frameSize[0] / u.textureSize[0];
        u.frameRatio[1] = u.frameSize[1] / u.textureSize[1];
        u.frameScale[0] = 1.0f - 1.0f / u.frameSize[0];
        u.frameScale[1] = 1.0f - 1.0f / u.frameSize[1];
    }
    return u;
}

void ParticleRenderer::buildBatch(const Particle* particles, u32 count, const ParticleSettings& s,
                                  const Matrix4& modelView) {
    if (m_staging == nullptr) {
        return;
    }
    // The staging array holds four vertices for each of m_capacity particles; a larger count would
    // write past its end.
    count = count < m_capacity ? count : m_capacity;
    // The corner code packs two flags: the whole part is 1 for the corners with positive x, and
    // the tenths digit is 1 for those with negative y. It must stay in step with the two sign
    // tables.
    static const f32 kCodes[4] = {0.1f, 1.1f, 1.0f, 0.0f};
    static const f32 kSignX[4] = {-0.5f, 0.5f, 0.5f, -0.5f};
    static const f32 kSignY[4] = {-0.5f, -0.5f, 0.5f, 0.5f};
    const f32* m = modelView.m;
    for (u32 i = 0; i < count; ++i) {
        const Particle& p = particles[i];
        u8 frame[4] = {0, 0, 0, 0};
        // A frame count of 0 leaves all four bytes at 0 and avoids a modulo by zero.
        if (s.numFrames != 0) {
            const i64 whole = saturateToI64(p.frame);
            frame[0] = lowByteOf(static_cast<f64>(whole));
            // The next frame wraps to the start: at frame 3.5 of 4, the current frame is 3, the
            // next is 0 and the blend is about half of 255.
            frame[1] = static_cast<u8>(((static_cast<u64>(whole) + 1u) % s.numFrames) & 0xFFu);
            frame[2] = lowByteOf((static_cast<f64>(p.frame) - static_cast<f64>(whole)) * 255.0);
        }
        // The curve values are computed once per particle and copied to all four corners.
        const f32 colorLife = evaluateCurveDriver(p, s.colorLifeDriver);
        const f32 sizeLife = evaluateCurveDriver(p, s.sizeLifeDriver);
        const f32 rotLife = evaluateCurveDriver(p, s.rotationLifeDriver);
        f32 rotation = p.rotation;
        if (s.velocityAligned != 0) {
            const f32 a = m[0] * p.velocity[0] + m[1] * p.velocity[1] + m[2] * p.velocity[2];
            const f32 b = m[4] * p.velocity[0] + m[5] * p.velocity[1] + m[6] * p.velocity[2];
            // The angle is measured from the second axis: a velocity along it subtracts 0, one
            // along the first axis subtracts a quarter turn. With both parts zero there is no
            // direction, and the particle keeps its own rotation.
            if (a != 0.0f || b != 0.0f) {
                rotation -= std::atan2(a, b);
            }
        }
        for (u32 c = 0; c < 4; ++c) {
            ParticleVertex& v = m_staging[4 * i + c];
            // All four corners carry the particle's centre; they differ only in the corner code
            // and the offsets in size. A width of 2 gives x offsets of -1 and 1.
            v.pos[0] = p.position[0];
            v.pos[1] = p.position[1];
            v.pos[2] = p.position[2];
            v.pos[3] = kCodes[c];
            v.size[0] = kSignX[c] * p.size[0];
            v.size[1] = kSignY[c] * p.size[1];
            v.size[2] = rotation;
            v.size[3] = sizeLife;
            std::memcpy(v.color, p.color, 4);
            std::memcpy(v.frame, frame, 4);
            v.colorLife = colorLife;
            v.rotLife = rotLife;
        }
    }
}

// Caches what draw needs from a pass. A null pass, or one without a shader, resets every location
// to -1 and leaves no attribute records.
void ParticleRenderer::bind(MaterialPass* pass) {
    m_pass = pass;
    ShaderGL_ES2* program = pass != nullptr ? pass->getShader() : nullptr;
    for (u32 i = 0; i < kUniformCount; ++i) {
        u32 index = 0;
        m_uniforms[i] = program != nullptr && program->findUniform(kUniformNames[i], &index) ? static_cast<i32>(index)
                                                                                              : -1;
    }
    m_diffuseMap = pass != nullptr ? pass->getParameterIndex("DiffuseMap") : kNoParameter;
    for (i32& location : m_attributeLocations) {
        location = -1;
    }
    m_attributeRecordCount = 0;
    m_attributeMask = 0;
    if (program == nullptr || g_gl.glGetAttribLocation == nullptr) {
        return;
    }
    const u32 name = program->program();
    for (u32 i = 0; i < kAttributeCount; ++i) {
        if (i == aFrame) {
            continue; // only when the first three exist
        }
        m_attributeLocations[i] = g_gl.glGetAttribLocation(name, kAttributeNames[i]);
    }
    // The frame attribute is looked up only if position, size and colour all exist; otherwise it
    // stays at -1 and gets no record below.
    if (m_attributeLocations[aPos] >= 0 && m_attributeLocations[aSize] >= 0 && m_attributeLocations[aCol] >= 0) {
        m_attributeLocations[aFrame] = g_gl.glGetAttribLocation(name, kAttributeNames[aFrame]);
    }
    struct Layout {
        u32 slot;
        i32 components;
        u32 glType;
        u8 normalised;
        u32 offset;
    };
    // The offsets repeat the layout of ParticleVertex by hand, and its static_assert checks only
    // the total size, so reordering its members means editing this table. Colour is normalised, so
    // a byte of 255 reaches the shader as 1.0; frame bytes arrive as 0 to 255.
    static const Layout kLayout[kAttributeCount] = {
        {aPos, 4, GL_FLOAT, 0, 0},          {aSize, 4, GL_FLOAT, 0, 16},      {aCol, 4, GL_UNSIGNED_BYTE, 1, 32},
        {aFrame, 4, GL_UNSIGNED_BYTE, 0, 36}, {aColorLife, 1, GL_FLOAT, 0, 40}, {aRotLife, 1, GL_FLOAT, 0, 44},
    };
    for (const Layout& l : kLayout) {
        const i32 location = m_attributeLocations[l.slot];
        if (l.slot == aFrame && location < 0) {
            continue;
        }
        VertexAttributeBinding& b = m_attributes[m_attributeRecordCount++];
        // An attribute the program lacks keeps a record at no location.
        b.attribute = location >= 0 ? static_cast<u32>(location) : 32u;
        b.components = l.components;
        b.glType = l.glType;
        b.normalised = l.normalised;
        b.stride = static_cast<i32>(sizeof(ParticleVertex));
        // Floats take 4 bytes per component, the byte attributes one.
        b.elementSize = l.glType == GL_FLOAT ? 4u * static_cast<u32>(l.components) : static_cast<u32>(l.components);
        b.pointer = reinterpret_cast<const void*>(static_cast<uintptr_t>(l.offset));
        // The mask has 32 bits, so a location of 32 or more cannot be represented, and shifting by
        // it would be undefined.
        if (location >= 0 && location < 32) {
            m_attributeMask |= 1u << location;
        }
    }
    // Vertex arrays hold the old locations.
    for (u32& vao : m_vertexArrays) {
        // Zeroed handles make draw build new vertex arrays from the records just written.
        if (vao != 0 && m_device != nullptr) {
            m_device->deleteVertexArray(vao);
        }
        vao = 0;
    }
}

void ParticleRenderer::draw(const Camera& camera, SGParticleEmitter& emitter) {
    // Cleared before any early return, so a skipped draw reports no batches.
    m_lastBatches = 0;
    if (!particlesEnabled() || m_device == nullptr || m_staging == nullptr) {
        return;
    }
    Material* material = emitter.getMaterial();
    MaterialPass* pass = material != nullptr ? material->getPass(0) : nullptr;
    ShaderGL_ES2* program = pass != nullptr ? pass->getShader() : nullptr;
    if (program == nullptr) {
        return;
    }
    // The program has to be current before bind looks up its locations.
    program->bind();
    if (pass != m_pass) {
        bind(pass);
    }
    const ParticleSettings& s = emitter.getSettings();
    // World-space particles already hold world positions, so applying the emitter's matrix would
    // move them twice.
    const Matrix4 model = s.worldSpace != 0 ? Matrix4() : emitter.worldMatrix();
    Matrix4 modelView;
    mat4Multiply(&modelView, model, camera.view()); // view x model
    Matrix4 normal;
    // The inverse transpose keeps normals perpendicular to their surfaces under non-uniform scale.
    mat4Inverse(modelView, &normal);
    transpose(&normal);

    // The projection and view matrices carry the camera's version, while values that also depend
    // on the emitter carry a number taken anew for each draw.
    const u32 generation = m_device->nextUniformGeneration();
    program->setAutomaticMatrix(AU_PROJ_MATRIX, camera.version(), camera.projection().m);
    program->setAutomaticMatrix(AU_VIEW_MATRIX, camera.version(), camera.view().m);
    program->setAutomaticMatrix(AU_WORLD_VIEW_MATRIX, generation, modelView.m);
    program->setAutomaticMatrix(AU_NORMAL_MATRIX, generation, normal.m);

    TextureGL* texture = nullptr;
    if (MaterialParameter* parameter = pass->getParameter(m_diffuseMap)) {
        if (parameter->type == MaterialParameter::typeTexture) {
            texture = static_cast<MaterialTextureParameter*>(parameter)->texture(0);
        }
    }
    // The texture found here only supplies the size for the frame uniforms; with no default
    // texture either, a size of 1 x 1 is used.
    if (texture == nullptr) {
        texture = g_defaultTexture;
    }
    const ParticleFrameUniforms frames =
        frameUniforms(texture != nullptr ? texture->getWidth() : 1, texture != nullptr ? texture->getHeight() : 1, s);
    f32 sizeX[4];
    f32 sizeY[4];
    // The size curve stores x and y in alternation, while the shader takes four x values and four
    // y values separately.
    for (u32 k = 0; k < 4; ++k) {
        sizeX[k] = s.sizeScaleCurve[2 * k];
        sizeY[k] = s.sizeScaleCurve[2 * k + 1];
    }
    // Regroups four RGBA keys by channel, so that each run of four floats holds one channel over
    // time. Key 1, channel 2 moves from index 6 to index 9.
    f32 colors[16];
    for (u32 channel = 0; channel < 4; ++channel) {
        for (u32 key = 0; key < 4; ++key) {
            colors[channel * 4 + key] = s.colorCurve[key * 4 + channel];
        }
    }
    const f32 numFrames = static_cast<f32>(s.numFrames);
    struct Value {
        const f32* data;
        u32 floats;
    };
    const Value values[kUniformCount] = {
        {&numFrames, 1},         {frames.textureSize, 2}, {frames.frameSize, 2},  {&frames.frameStride, 1},
        {frames.frameRatio, 2},  {frames.frameScale, 2},  {sizeX, 4},             {sizeY, 4},
        {s.rotationCurve, 4},    {colors, 16},            {emitter.getColor(), 4}, {&s.curvature, 1},
        {s.emissive, 3},
    };
    for (u32 i = 0; i < kUniformCount; ++i) {
        // A uniform declared larger than the value would be read past it.
        if (m_uniforms[i] >= 0 && program->getUniformByteSize(static_cast<u32>(m_uniforms[i])) <= values[i].floats * 4) {
            program->setUniformFloats(static_cast<u32>(m_uniforms[i]), generation, values[i].data, 0);
        }
    }
    pass->applyParameters();
    pass->applyRenderState();

    const Array<Particle>& particles = emitter.getParticles();
    // With 40000 particles and a capacity of 16384, the batches are 16384, 16384 and 7232.
    for (u32 first = 0; first < particles.count(); first += m_capacity) {
        const u32 batch = particles.count() - first < m_capacity ? particles.count() - first : m_capacity;
        buildBatch(particles.data() + first, batch, s, modelView);
        VertexBuffer* buffer = m_vertexBuffers[m_currentBuffer];
        if (buffer == nullptr || m_indexBuffer == nullptr) {
            return;
        }
        // Only the part filled for this batch is uploaded, 192 bytes per particle.
        m_device->updateVertexBuffer(buffer, 0, batch * 4 * static_cast<u32>(sizeof(ParticleVertex)), m_staging);
        u32& vao = m_vertexArrays[m_currentBuffer];
        // A vertex array records the buffer its attributes point to, so each of the two vertex
        // buffers needs its own, created on first use.
        if (vao == 0) {
            vao = m_device->createVertexArray(buffer->m_name, m_indexBuffer->m_name, m_attributes,
                                              m_attributeRecordCount, m_attributeMask);
        }
        if (vao != 0) {
            m_device->bindVertexArray(vao);
        } else {
            // If no vertex array could be created, the attributes are set directly. Array 0 is
            // bound first because the element buffer binding belongs to the bound vertex array.
            m_device->bindVertexArray(0);
            m_device->setVertexAttributes(buffer->m_name, m_attributes, m_attributeRecordCount, m_attributeMask);
            m_device->bindElementBuffer(m_indexBuffer->m_name);
        }
        m_device->draw(PRIM_TRIANGLES, m_indexBuffer, 0, batch * 6);
        if (m_lastBatches < 8) {
            m_lastBatchBuffers[m_lastBatches] = m_currentBuffer;
        }
        ++m_lastBatches;
        // The next upload goes to the other buffer, not to the one the GPU may still be reading.
        // The choice carries over to the next draw call.
        m_currentBuffer ^= 1u;
    }
    // Unbinding keeps later element buffer changes elsewhere from altering the last vertex array
    // used.
    m_device->bindVertexArray(0);
}

} // namespace kelvo
