// Retained solid shapes of the debug drawing: the cached unit meshes and
// their submission into a scene pass.

#include "engine/render/buffers.h"
#include "engine/render/camera.h"
#include "engine/render/material.h"
#include "engine/render/material_parameter.h"
#include "engine/render/render_commands.h"
#include "engine/render/render_debug.h"
#include "engine/render/render_debug_geometry.h"
#include "engine/render/render_device.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_queue.h"
#include "engine/render/render_view.h"
#include "engine/render/shader.h"
#include "engine/render/vertex_stream_set.h"

#include <cmath>

namespace kelvo {

namespace {

constexpr f32 kDegreesToRadians = 0.017453292f;
// The streams each solid's mesh is created with. buildMesh has to fill all three, so a stream
// added here needs an upload there as well.
constexpr u32 kMeshMask = (1u << VA_POSITION) | (1u << VA_NORMAL) | (1u << VA_COLOR);

// Cache slots of the kinds with counts.
i32 cacheSlot(u32 kind) {
    switch (kind) {
    case kDebugSolidSphere: return 0;
    case kDebugSolidTorus: return 1;
    case kDebugSolidCylinder: return 2;
    case kDebugSolidCone: return 3;
    case kDebugSolidCapsule: return 4;
    // Plane and cube have no counts, so one mesh each is enough, and buildMesh keeps it in a
    // member of its own. A new kind with counts needs a slot here, or buildMesh would store its
    // mesh as the plane's.
    default: return -1;
    }
}

// Builds translation * rotation * scale for column vectors: a shape is scaled along its own axes,
// then turned, then moved. A null pointer means no move, no turn or a scale of one.
Matrix4 placement(const Vector3* position, const Vector3* rotationDegrees, const Vector3* scale) {
    const Vector3 zero;
    const Vector3 one{1.0f, 1.0f, 1.0f};
    const Vector3& r = rotationDegrees != nullptr ? *rotationDegrees : zero;
    const Vector3& s = scale != nullptr ? *scale : one;
    const Vector3& t = position != nullptr ? *position : zero;
    Matrix4 m;
    mat4FromEuler(&m, Vector3{r.x * kDegreesToRadians, r.y * kDegreesToRadians, r.z * kDegreesToRadians});
    const f32 sc[3] = {s.x, s.y, s.z};
    // Column c of the rotation is a local axis and takes scale c: a scale of (2, 1, 1) doubles
    // m[0], m[4] and m[8] and leaves the rest. The translation is written afterwards, so it stays
    // unscaled.
    for (u32 row = 0; row < 3; ++row) {
        for (u32 c = 0; c < 3; ++c) {
            m[4 * row + c] *= sc[c];
        }
    }
    m[3] = t.x;
    m[7] = t.y;
    m[11] = t.z;
    return m;
}

} // namespace

// The per-draw matrices of an object at world seen through V and P.
void debugObjectMatrices(const Matrix4& world, const Matrix4& v, const Matrix4& p, Matrix4* mv, Matrix4* mvp,
                         Matrix4* normal) {
    // mat4Multiply applies its first matrix argument first, hence world before v. mv has to be
    // complete before the next steps, which read it back.
    mat4Multiply(mv, world, v); // V * world
    mat4Multiply(mvp, *mv, p);  // P * MV
    Matrix4 inverse;
    // Normals need the transposed inverse to stay perpendicular to the surface under uneven scale:
    // with a scale of (2, 1, 1) and no rotation, the x part of a normal is halved, not doubled.
    mat4Inverse(*mv, &inverse);
    for (u32 r = 0; r < 4; ++r) {
        for (u32 c = 0; c < 4; ++c) {
            (*normal)[4 * r + c] = inverse[4 * c + r];
        }
    }
}

// |V applied to the position| over the far distance, within 0..1.
f32 debugObjectDepth(const Matrix4& v, const Vector3& position, const Camera* camera) {
    Vector3 eye;
    mat34TransformPoint(&eye, v, position);
    // Without a camera the far distance counts as 1. An eye distance of 50 with a far distance of
    // 200 gives 0.25, and 500 is cut to 1.
    const f32 far = camera != nullptr ? camera->farDistance() : 1.0f;
    const f32 d = std::sqrt(vec3LengthSquared(eye)) / far;
    // The negated test also catches NaN, for which the comparison is false, so it ends at 0
    // together with zero and negative values.
    if (!(d > 0.0f)) {
        return 0.0f;
    }
    return d < 1.0f ? d : 1.0f;
}

// Adds one instance for renderSolids to draw and builds its mesh now if that kind and key have
// none yet. Shapes with equal kind and key share a mesh and differ only in matrix and colour. For
// kinds with counts the key has to come from debugSolidKey, which clamps them.
void RenderDebug::addSolid(u32 kind, u32 key, const Matrix4& world, const u32* colour) {
    DebugSolid s;
    s.world = world;
    s.colour = colour != nullptr ? *colour : 0xFFFFFFFFu;
    s.meshKey = key;
    s.kind = kind;
    s.cullFaces = 1;
    m_solids.pushBack(s);
    // The result of the build is ignored on purpose: the solid stays in the list, and renderSolids
    // tries again when the mesh is still absent.
    if (findMesh(kind, key) == nullptr) {
        buildMesh(kind, key);
    }
}

// Tessellates, uploads and caches one unit mesh. It returns null and caches nothing without a
// device, for empty geometry or when a buffer can't be created. It doesn't look for an existing
// mesh itself, so callers ask findMesh first.
VertexStreamSet* RenderDebug::buildMesh(u32 kind, u32 key) {
    if (m_device == nullptr) {
        return nullptr;
    }
    DebugMeshData data;
    tessellateDebugSolid(kind, key, &data);
    const u32 n = data.positions.count();
    if (n == 0 || data.indices.isEmpty()) {
        return nullptr;
    }
    VertexStreamSet* mesh = new VertexStreamSet();
    // The index buffer is tried only after the vertex streams succeeded, so a failure can leave
    // streams behind. That is why destroy runs with the device before the delete.
    if (!mesh->createWithDefaultFormats(m_device, kMeshMask, n, false) ||
        !mesh->createIndexBuffer(m_device, 2, data.indices.count(), false)) {
        logError("RenderDebug: no mesh for shape kind %u\n", kind);
        mesh->destroy(m_device);
        delete mesh;
        return nullptr;
    }
    // The shape's own colour comes from its pass: the shared mesh is white.
    Array<Vector4> white;
    white.resize(n);
    for (Vector4& c : white) {
        c = Vector4{1.0f, 1.0f, 1.0f, 1.0f};
    }
    mesh->uploadVertices(m_device, VA_POSITION, data.positions.data(), n, 0);
    mesh->uploadVertices(m_device, VA_NORMAL, data.normals.data(), n, 0);
    mesh->uploadVertices(m_device, VA_COLOR, white.data(), n, 0);
    mesh->uploadIndices(m_device, data.indices.data(), data.indices.count(), 0);
    // Stored only after the uploads, so a mesh found in the cache has already been given its
    // vertices and indices.
    const i32 slot = cacheSlot(kind);
    if (slot >= 0) {
        m_meshCaches[slot].insert(key, mesh);
    } else if (kind == kDebugSolidCube) {
        m_cubeMesh = mesh;
    } else {
        m_planeMesh = mesh;
    }
    return mesh;
}

// A sphere needs no rotation or uneven scale, so its matrix is written directly: the radius on the
// diagonal and the centre in the last column. A null centre means the origin.
void RenderDebug::solidSphere(const Vector3* centre, i16 rings, i16 segments, const u32* colour, f32 radius) {
    const Vector3 zero;
    const Vector3& c = centre != nullptr ? *centre : zero;
    Matrix4 world;
    world[0] = radius;
    world[5] = radius;
    world[10] = radius;
    world[3] = c.x;
    world[7] = c.y;
    world[11] = c.z;
    // The i16 counts widen to i64 with their sign, so -1 rings stays negative and is raised to 2
    // instead of turning into a huge count.
    addSolid(kDebugSolidSphere, debugSolidKey(kDebugSolidSphere, rings, segments), world, colour);
}

void RenderDebug::solidTorus(const Vector3* position, const Vector3* rotationDegrees, const Vector3* scale, i16 rings,
                             i16 sides, const u32* colour) {
    addSolid(kDebugSolidTorus, debugSolidKey(kDebugSolidTorus, rings, sides), placement(position, rotationDegrees, scale),
             colour);
}

void RenderDebug::solidCylinder(const Vector3* position, const Vector3* rotationDegrees, const Vector3* scale,
                                u32 segments, const u32* colour) {
    // The count is unsigned here: 0 is raised to the least of 3, and 0xFFFFFFFF is lowered to the
    // most that fits 16-bit indices. The last argument is the second count, which this kind
    // ignores.
    addSolid(kDebugSolidCylinder, debugSolidKey(kDebugSolidCylinder, segments, 0),
             placement(position, rotationDegrees, scale), colour);
}

void RenderDebug::solidCone(const Vector3* position, const Vector3* rotationDegrees, const Vector3* scale, u32 segments,
                            const u32* colour) {
    addSolid(kDebugSolidCone, debugSolidKey(kDebugSolidCone, segments, 0), placement(position, rotationDegrees, scale),
             colour);
}

void RenderDebug::solidCapsule(const Vector3* position, const Vector3* rotationDegrees, const Vector3* scale,
                               u32 segments, const u32* colour) {
    addSolid(kDebugSolidCapsule, debugSolidKey(kDebugSolidCapsule, segments, 0),
             placement(position, rotationDegrees, scale), colour);
}

void RenderDebug::solidPlane(const Vector3* position, const Vector3* rotationDegrees, const Vector3* scale,
                             const u32* colour) {
    // 0 is the key debugSolidKey gives for plane and cube, so the call is left out for both.
    addSolid(kDebugSolidPlane, 0, placement(position, rotationDegrees, scale), colour);
}

void RenderDebug::solidCube(const Vector3* position, const Vector3* rotationDegrees, const Vector3* scale,
                            const u32* colour) {
    addSolid(kDebugSolidCube, 0, placement(position, rotationDegrees, scale), colour);
}

// Submits one draw per solid to the current queue. m_solids isn't emptied here, so a solid is
// submitted again by each call while it stays in the list.
void RenderDebug::renderSolids(RenderView* view) {
    Camera* camera = debugViewCamera(view);
    const Matrix4 v = camera != nullptr ? camera->view() : Matrix4{};
    const Matrix4 p = camera != nullptr ? camera->projection() : Matrix4{};
    // Billboards come before the early returns, so they are handled even when there are no solids
    // or the solid program isn't linked.
    renderBillboards(view, camera, &v, &p);
    if (m_solids.isEmpty() || m_solidProgram == nullptr || !m_solidProgram->isLinked() || m_device == nullptr) {
        return;
    }
    RenderManager* manager = findRenderManager();
    RenderQueue* queue = manager != nullptr ? manager->getCurrentQueue() : nullptr;
    if (queue == nullptr) {
        return;
    }
    RenderCommandRecorder recorder(&queue->arena());
    RenderState state = defaultRenderState;
    state.depthEnable = 1;
    state.blendEnable = 1;
    // Blending by source alpha lets the last byte of the colour make a solid see-through: 0x80
    // gives about half solid and half background.
    state.blendSrcRGB = RSV_SRC_ALPHA;
    state.blendDstRGB = RSV_ONE_MINUS_SRC_ALPHA;
    const u32 viewVersion = camera != nullptr ? camera->version() : 0;
    for (DebugSolid& s : m_solids) {
        VertexStreamSet* mesh = findMesh(s.kind, s.meshKey);
        if (mesh == nullptr) {
            mesh = buildMesh(s.kind, s.meshKey);
        }
        // A solid whose mesh can't be built is left out for this call, and the others are still
        // submitted.
        if (mesh == nullptr) {
            continue;
        }
        // Each shape its own pass: parameters are read when the queue runs,
        // so a shared one would give every shape the last one's colour.
        if (s.pass == nullptr) {
            s.pass = new MaterialPass();
        }
        // True for a new pass and when m_solidProgram has changed since the last call. The old
        // parameters are cleared first so that Color isn't added twice.
        if (s.pass->program() != m_solidProgram) {
            s.pass->clearParameters();
            s.pass->setProgram(m_solidProgram, false);
            s.pass->addParameter(MaterialParameter::typeValue, "Color", "u_color");
        }
        MaterialParameter* colour = s.pass->findParameter("Color");
        if (colour != nullptr) {
            const Vector4 c = unpackDebugColour(s.colour);
            const f32 rgba[4] = {c.x, c.y, c.z, c.w};
            static_cast<MaterialValueParameter*>(colour)->set(rgba, sizeof(rgba));
        }
        // state is shared by the whole loop, and culling is the one field that changes from solid
        // to solid.
        state.cullingEnable = s.cullFaces;
        s.pass->renderState = state;

        TransformsCommand t{};
        t.view = view;
        t.pass = s.pass;
        t.world = s.world;
        Matrix4 mv, mvp, normal;
        debugObjectMatrices(s.world, v, p, &mv, &mvp, &normal);
        // A fresh version per submission: a counter restarting every pass
        // would let the program skip a moved camera's matrices.
        const u32 objectVersion = m_device->nextUniformGeneration();
        // Both eyes get the same matrices, taken from the one camera that debugViewCamera chose.
        for (u32 e = 0; e < 2; ++e) {
            t.eyeView[e] = v;
            t.projection[e] = p;
            t.worldView[e] = mv;
            t.worldViewProjection[e] = mvp;
            t.normal[e] = normal;
            t.objectVersion[e] = objectVersion;
            t.viewVersion[e] = viewVersion;
        }
        // The draw is recorded last because it uses the pass, matrices and streams set by the
        // three commands before it.
        recorder.record(RC_APPLY_PASS, ApplyPassCommand{nullptr, s.pass});
        recorder.record(RC_TRANSFORMS, t);
        recorder.record(RC_VERTEX_STREAMS, VertexStreamsCommand{s.pass, mesh});
        recorder.record(RC_DRAW, DrawCommand{PRIM_TRIANGLES, mesh->indexBuffer(), 0, mesh->indexCount()});
        // The depth is that of the solid's origin, the last column of world, not of its nearest
        // surface. Large overlapping solids are therefore ordered by their origins.
        const f32 depth = debugObjectDepth(v, Vector3{s.world[3], s.world[7], s.world[11]}, camera);
        queue->submit(RenderQueue::makeSortKeyForPass(s.pass, depth), recorder);
    }
}

} // namespace kelvo
