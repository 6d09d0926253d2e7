#include "engine/render/render_debug.h"

#include "engine/core/engine_core.h"

namespace kelvo {

KELVO_DEFINE_TYPE(RenderDebug, "RenderDebug", IService::typeRecord())

RenderDebug::RenderDebug(RenderDevice* device) : m_device(device), m_fontCache(kDefaultBucketCount) {}

RenderDebug::~RenderDebug() {
    if (g_renderDebug == this) {
        g_renderDebug = nullptr;
    }
}

void RenderDebug::init(u32 lineBatchLimit) { m_lineBatchLimit = lineBatchLimit; }
bool RenderDebug::stop() { return true; }
void RenderDebug::loadShaders() {}
void RenderDebug::render(RenderView*, bool) {}
void RenderDebug::clear() {}
void RenderDebug::line(const Vector3*, const Vector3*, const u32*) {}
void RenderDebug::circle(const Vector3*, const Vector3*, const u32*, f32) {}
void RenderDebug::aabb(const Box*, const u32*) {}
void RenderDebug::axes(const Matrix4*, const Vector3*) {}
void RenderDebug::plane(const Vector3*, const Vector3*, const u32*, f32, f32, f32, f32) {}
void RenderDebug::sphere(const Vector3*, const u32*, f32) {}
void RenderDebug::point(const Vector3*, const u32*, f32) {}
void RenderDebug::curve(const Vector3*, const Vector3*, const Vector3*, const Vector3*, const u32*, u32) {}
void RenderDebug::frustum(const Frustum*, const u32*) {}
void RenderDebug::reticle(const u32*, f32) {}
void RenderDebug::solidSphere(const Vector3*, i16, i16, const u32*, f32) {}
void RenderDebug::solidTorus(const Vector3*, const Vector3*, const Vector3*, i16, i16, const u32*) {}
void RenderDebug::solidCylinder(const Vector3*, const Vector3*, const Vector3*, u32, const u32*) {}
void RenderDebug::solidCone(const Vector3*, const Vector3*, const Vector3*, u32, const u32*) {}
void RenderDebug::solidCapsule(const Vector3*, const Vector3*, const Vector3*, u32, const u32*) {}
void RenderDebug::solidPlane(const Vector3*, const Vector3*, const Vector3*, const u32*) {}
void RenderDebug::solidCube(const Vector3*, const Vector3*, const Vector3*, const u32*) {}
void RenderDebug::renderSolids(RenderView*) {}
Font* RenderDebug::getFont(const Uri*) { return nullptr; }
void RenderDebug::text(i32, i32, const DebugTextStyle*, const char*, ...) {}
void RenderDebug::label(const Vector3*, const DebugTextStyle*, const char*, ...) {}
void RenderDebug::textPlain(i32, i32, const DebugTextStyle*, const char*) {}
void RenderDebug::labelPlain(const Vector3*, const DebugTextStyle*, const char*) {}
void RenderDebug::queueText(i32, i32, const DebugTextStyle*, const char*) {}
void RenderDebug::billboard(const Vector3*, const f32[4], const char*, f32) {}
void RenderDebug::renderBillboards(RenderView*, Camera*, const Matrix4*, const Matrix4*) {}
VertexStreamSet* RenderDebug::findMesh(u32, u32) const { return nullptr; }
u32 RenderDebug::meshCount() const { return 0; }

RenderDebug* getRenderDebug() {
    // The set-up draws through the device: without one there is nothing to
    // build, and a creation that yields null registers nothing.
    RenderDebug* debug = static_cast<RenderDebug*>(
        ServiceRegistry::getOrCreate(RenderDebug::typeRecord(), []() -> IService* {
            if (g_renderDevice == nullptr) {
                return nullptr;
            }
            RenderDebug* created = new RenderDebug(g_renderDevice);
            created->init(RenderDebug::kDefaultLineBatchLimit);
            return created;
        }));
    if (debug != nullptr) {
        g_renderDebug = debug;
    }
    return debug;
}

} // namespace kelvo
