/*
 * Draws queued debug lines and texts over a view and holds the GPU objects for debug solids,
 * billboards and meshes. init sets up the line buffers and the blend state, and loadShaders must
 * have loaded the lines program before render draws anything. render sends the lines in batches
 * through one shared stream set, then the texts, and empties the queues if asked. stop destroys
 * the GPU objects through the device and has to run while the context still exists; the destructor
 * only frees memory that is left.
 */
#include "engine/render/render_debug.h"

#include "engine/core/engine_core.h"
#include "engine/filesystem/uri.h"
#include "engine/render/automatic_uniforms.h"
#include "engine/render/buffers.h"
#include "engine/render/camera.h"
#include "engine/render/material.h"
#include "engine/render/render_device.h"
#include "engine/render/render_view.h"
#include "engine/render/shader.h"
#include "engine/render/texture.h"
#include "engine/render/vertex_stream_set.h"

#include <cstdio>

namespace kelvo {

KELVO_DEFINE_TYPE(RenderDebug, "RenderDebug", IService::typeRecord())

namespace {

constexpr u32 kLineStreamMask = (1u << VA_POSITION) | (1u << VA_COLOR);

// Null without a device, an address manager or a record. The caller's program pointer then stays
// null, so the next loadShaders tries again.
ShaderGL_ES2* loadDebugProgram(RenderDevice* device, const char* address) {
    UriManager* uris = getUriManager();
    if (device == nullptr || uris == nullptr) {
        return nullptr;
    }
    UriRecord* record = uris->registerOrFind(Uri(address));
    if (record == nullptr) {
        return nullptr;
    }
    return device->loadShader(record->path.text(), true);
}

} // namespace

// A stereo view gives the source of its stereo camera when there is one, otherwise the view's own
// camera is used. Null is a valid result: render then falls back to identity matrices.
Camera* debugViewCamera(RenderView* view) {
    if (view == nullptr) {
        return nullptr;
    }
    StereoViewCamera* stereo = view->getStereoCamera();
    if (stereo != nullptr && stereo->source() != nullptr) {
        return stereo->source();
    }
    return view->getCamera();
}

// Makes no GPU objects; init does that and has to follow before lines can be drawn.
RenderDebug::RenderDebug(RenderDevice* device) : m_device(device), m_fontCache(kDefaultBucketCount) {
    m_renderState = defaultRenderState;
}

RenderDebug::~RenderDebug() {
    // Cleared only when it points at this object, so destroying another instance leaves the
    // current one reachable.
    if (g_renderDebug == this) {
        g_renderDebug = nullptr;
    }
    // Memory only: the GPU objects went in stop (a service that was never
    // stopped has no context left to release them in).
    for (DebugSolid& s : m_solids) {
        delete s.pass;
    }
    for (DebugBillboard& b : m_billboards) {
        delete b.material;
        delete b.streams;
    }
    for (HashMap<VertexStreamSet*>& cache : m_meshCaches) {
        for (u32 i = 0; i < cache.bucketCount(); ++i) {
            for (const auto& pair : cache.buckets()[i]) {
                delete pair.value;
            }
        }
    }
    delete m_cubeMesh;
    delete m_planeMesh;
    delete m_lineStreams;
}

void RenderDebug::init(u32 lineBatchLimit) {
    // The limit counts vertices and is capped by the 16-bit indices: 65536 vertices end at index
    // 65535, and one more would wrap to 0. Zero or a larger limit falls back to the default.
    m_lineBatchLimit = lineBatchLimit > 0 && lineBatchLimit <= 65536 ? lineBatchLimit : kDefaultLineBatchLimit;
    m_linePositions.reserve(m_lineBatchLimit);
    m_lineColours.reserve(m_lineBatchLimit);
    m_identityIndices.resize(m_lineBatchLimit);
    for (u32 i = 0; i < m_lineBatchLimit; ++i) {
        // Lines are drawn through an index buffer although their vertices already lie in order, so
        // index i is simply i and one upload serves every batch.
        m_identityIndices[i] = static_cast<u16>(i);
    }
    if (m_device != nullptr && m_lineStreams == nullptr) {
        m_lineStreams = new VertexStreamSet();
        if (m_lineStreams->createWithDefaultFormats(m_device, kLineStreamMask, m_lineBatchLimit, true) &&
            m_lineStreams->createIndexBuffer(m_device, 2, m_lineBatchLimit, false)) {
            m_lineStreams->uploadIndices(m_device, m_identityIndices.data(), m_lineBatchLimit, 0);
        } else {
            // A half-made set is taken down again. With the pointer null, render skips the lines
            // but still draws the texts.
            logError("RenderDebug: the line streams cannot be made\n");
            m_lineStreams->destroy(m_device);
            delete m_lineStreams;
            m_lineStreams = nullptr;
        }
    }
    m_renderState = defaultRenderState;
    // Ordinary alpha blending: a line with alpha 0.25 keeps three quarters of the colour behind
    // it. With the depth test off, lines also show through geometry in front of them.
    m_renderState.blendEnable = 1;
    m_renderState.blendSrcRGB = RSV_SRC_ALPHA;
    m_renderState.blendDstRGB = RSV_ONE_MINUS_SRC_ALPHA;
    m_renderState.depthEnable = 0;
    m_renderState.lineWidth = 1.0f;
}

// Pointers are set to null as their objects go, so a second call or the destructor finds nothing
// to free twice. Without a device only the CPU objects are deleted.
void RenderDebug::releaseGpu() {
    RenderDevice* device = m_device;
    if (m_lineStreams != nullptr) {
        if (device != nullptr) {
            m_lineStreams->destroy(device);
        }
        delete m_lineStreams;
        m_lineStreams = nullptr;
    }
    // Holds the addresses of the members, so the loop can clear the members themselves and not
    // copies.
    ShaderGL_ES2** programs[4] = {&m_linesProgram, &m_solidProgram, &m_billboardProgram,
                                  &m_texturedBillboardProgram};
    for (ShaderGL_ES2** p : programs) {
        if (*p != nullptr) {
            if (device != nullptr) {
                device->destroyShader(*p);
            } else {
                delete *p;
            }
            *p = nullptr;
        }
    }
    for (DebugSolid& s : m_solids) {
        delete s.pass;
        s.pass = nullptr;
    }
    for (DebugBillboard& b : m_billboards) {
        delete b.material;
        b.material = nullptr;
        // Only cleared, while the material is deleted; the pass of a solid, in contrast, is
        // deleted as an object of its own.
        b.pass = nullptr;
        if (b.streams != nullptr && device != nullptr) {
            b.streams->destroy(device);
        }
        delete b.streams;
        b.streams = nullptr;
        if (b.texture != nullptr && device != nullptr) {
            device->destroyTexture(b.texture);
        }
        b.texture = nullptr;
    }
    for (HashMap<VertexStreamSet*>& cache : m_meshCaches) {
        for (u32 i = 0; i < cache.bucketCount(); ++i) {
            for (const auto& pair : cache.buckets()[i]) {
                if (device != nullptr) {
                    pair.value->destroy(device);
                }
                delete pair.value;
            }
        }
        // Emptied only after the walk, because the table still holds pointers to the deleted sets
        // until then.
        cache.release();
    }
    VertexStreamSet** fixed[2] = {&m_cubeMesh, &m_planeMesh};
    for (VertexStreamSet** mesh : fixed) {
        if (*mesh != nullptr) {
            if (device != nullptr) {
                (*mesh)->destroy(device);
            }
            delete *mesh;
            *mesh = nullptr;
        }
    }
}

bool RenderDebug::stop() {
    // Queued text names fonts whose handles go below.
    clear();
    releaseGpu();
    // The lists go after releaseGpu, which walks them to find what to destroy; released first,
    // those pointers would be lost.
    m_solids.release();
    m_billboards.release();
    m_fontCache.release();
    for (ResourceHandle& h : m_fontHandles) {
        h.release();
    }
    m_fontHandles.release();
    return true;
}

// Each program is loaded only while its pointer is null, so repeated calls are cheap and retry the
// ones that failed.
void RenderDebug::loadShaders() {
    if (m_linesProgram == nullptr) {
        m_linesProgram = loadDebugProgram(m_device, "common:shaders/ui/lines.shd");
    }
    if (m_solidProgram == nullptr) {
        m_solidProgram = loadDebugProgram(m_device, "common:shaders/ui/solid.shd");
    }
    if (m_billboardProgram == nullptr) {
        m_billboardProgram = loadDebugProgram(m_device, "common:shaders/ui/billboard.shd");
    }
    if (m_texturedBillboardProgram == nullptr) {
        m_texturedBillboardProgram = loadDebugProgram(m_device, "common:shaders/ui/billboard_2.shd");
        // A program can exist without being linked. It gets one more compile here; a second
        // failure is only printed, and the pointer stays set.
        if (m_texturedBillboardProgram != nullptr && !m_texturedBillboardProgram->isLinked()) {
            std::fputs("\nBillboard textured shader was not properly compiled", stdout);
            if (!m_texturedBillboardProgram->compile()) {
                std::printf("Still could not compile.....\n%s\n", m_texturedBillboardProgram->getErrorText().text());
            }
            std::fflush(stdout);
        }
    }
}

void RenderDebug::render(RenderView* view, bool clearAfter) {
    // This return comes before the clearing, so queued lines and texts stay queued even when
    // clearAfter is set.
    if (m_linesProgram == nullptr || m_device == nullptr) {
        return;
    }
    Camera* camera = debugViewCamera(view);
    const Matrix4& projection = camera != nullptr ? camera->projection() : mat4Identity();
    const Matrix4& viewMatrix = camera != nullptr ? camera->view() : mat4Identity();
    m_linesProgram->bind();
    m_linesProgram->setAutomaticValue(AU_PROJ_MATRIX, m_frameStamp, projection.m);
    // The queued positions go in without a world matrix of their own, so the view matrix alone
    // serves as world-view.
    m_linesProgram->setAutomaticValue(AU_WORLD_VIEW_MATRIX, m_frameStamp, viewMatrix.m);
    m_renderState.depthEnable = 0;
    m_device->applyRenderState(&m_renderState);

    u32 n = m_linePositions.count();
    if (m_lineStreams != nullptr) {
        const Vector3* positions = m_linePositions.data();
        const Vector4* colours = m_lineColours.data();
        while (n > 0) {
            // With a limit of 1000, 2500 queued vertices go out as 1000, 1000 and 500. Each batch
            // overwrites the same buffer from offset 0, so its draw has to be issued before the
            // next upload.
            const u32 m = n < m_lineBatchLimit ? n : m_lineBatchLimit;
            m_lineStreams->uploadVertices(m_device, VA_POSITION, positions, m, 0);
            m_lineStreams->uploadVertices(m_device, VA_COLOR, colours, m, 0);
            m_linesProgram->bindVertexStreams(m_lineStreams);
            m_device->draw(PRIM_LINES, m_lineStreams->indexBuffer(), 0, m);
            positions += m;
            colours += m;
            n -= m;
        }
    }

    const RenderRect viewport = view != nullptr ? view->getViewport() : RenderRect{};
    for (const DebugTextItem& item : m_textItems) {
        // The colour is packed with red in the top byte and alpha in the lowest: 0xFF800040
        // becomes 255, 128, 0, 64.
        const u8 rgba[4] = {static_cast<u8>(item.colour >> 24), static_cast<u8>(item.colour >> 16),
                            static_cast<u8>(item.colour >> 8), static_cast<u8>(item.colour)};
        m_device->drawText(viewport, item.x, item.y, item.font, item.text, 0, 0, rgba, 0, 0, 0, 0, item.rotation,
                           item.scale);
    }
    if (clearAfter) {
        clear();
    }
    // The stamp is the version of the two matrices; a new one keeps the next render's values from
    // passing as already uploaded.
    ++m_frameStamp;
}

void RenderDebug::clear() {
    // Positions and colours are emptied together, because render pairs them by index.
    m_linePositions.resize(0);
    m_lineColours.resize(0);
    m_textItems.resize(0);
}

// Only looks up, never builds. Plane and cube have one mesh each and ignore the key; the other
// shapes search a cache of their own, a torus in cache 1 for example. An unknown kind or key gives
// null.
VertexStreamSet* RenderDebug::findMesh(u32 kind, u32 key) const {
    switch (kind) {
    case kDebugSolidPlane: return m_planeMesh;
    case kDebugSolidCube: return m_cubeMesh;
    default: break;
    }
    const u32 slot = kind == kDebugSolidSphere     ? 0
                     : kind == kDebugSolidTorus    ? 1
                     : kind == kDebugSolidCylinder ? 2
                     : kind == kDebugSolidCone     ? 3
                     : kind == kDebugSolidCapsule  ? 4
                                                   : 5;
    if (slot == 5) {
        return nullptr;
    }
    VertexStreamSet* mesh = nullptr;
    return m_meshCaches[slot].find(key, &mesh) ? mesh : nullptr;
}

u32 RenderDebug::meshCount() const {
    u32 n = (m_cubeMesh != nullptr ? 1 : 0) + (m_planeMesh != nullptr ? 1 : 0);
    for (const HashMap<VertexStreamSet*>& cache : m_meshCaches) {
        for (u32 i = 0; i < cache.bucketCount(); ++i) {
            n += cache.buckets()[i].count();
        }
    }
    return n;
}

RenderDebug* getRenderDebug() {
    // The set-up draws through the device: without one there is nothing to
    // build, and a creation that yields null registers nothing.
    RenderDebug* debug = static_cast<RenderDebug*>(
        ServiceRegistry::getOrCreate(RenderDebug::typeRecord(), []() -> IService* {
            if (g_renderDevice == nullptr) {
                return nullptr;
            }
            RenderDebug* created = new RenderDebug(g_renderDevice);
            // Runs before the object is handed to the registry, so a caller never gets one without
            // its line buffers attempted. The programs are not loaded here; that takes a separate
            // loadShaders.
            created->init(RenderDebug::kDefaultLineBatchLimit);
            return created;
        }));
    // Set on each successful call, also for a service that already existed; a null result leaves
    // the global pointer alone.
    if (debug != nullptr) {
        g_renderDebug = debug;
    }
    return debug;
}

} // namespace kelvo
