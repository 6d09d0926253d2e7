#pragma once
// The debug-drawing service: lines and wire shapes queued for the next
// present of a view, screen text and world labels, and solid shapes and
// billboards that stay for the whole play and join every scene pass.
//
// Render thread only. Colours are packed 0xRRGGBBAA. Everything reachable
// from scripts takes any float and any count: counts are clamped, and any
// position or colour only ever becomes vertices.

#include "engine/core/array.h"
#include "engine/core/hashmap.h"
#include "engine/core/log.h"
#include "engine/core/math.h"
#include "engine/core/service.h"
#include "engine/core/types.h"
#include "engine/render/render_state.h"
#include "engine/resource/resource.h"

namespace kelvo {

class Camera;
class Font;
class Material;
class MaterialPass;
class RenderDevice;
class RenderView;
class ShaderGL_ES2;
class TextureGL;
class Uri;
class VertexStreamSet;
struct Frustum;

// One queued screen text line.
struct DebugTextItem {
    i32 x = 0;
    i32 y = 0; // pixels, origin top left
    u32 colour = 0;
    f32 scale = 1.0f;
    f32 rotation = 0.0f; // radians
    Font* font = nullptr;
    char text[256] = {}; // NUL-terminated
};

struct DebugTextStyle {
    u32 colour = 0x000000FFu; // opaque black
    f32 scale = 1.0f;
    f32 rotation = 0.0f;
    // 0 none (also any code above 8); 1, 2: x - width/2, x - width; 3 to 5: the
    // same with y - height/2; 6 to 8: with y - height.
    u32 align = 0;
    Font* font = nullptr;
};

enum DebugSolidKind : u32 {
    kDebugSolidSphere = 0,
    kDebugSolidTorus = 1,
    kDebugSolidCone = 2,
    kDebugSolidCylinder = 3,
    kDebugSolidPlane = 4,
    kDebugSolidCube = 5,
    kDebugSolidCapsule = 6,
    kDebugSolidKindCount = 7,
};

// One retained solid shape.
struct DebugSolid {
    Matrix4 world; // the unit mesh's placement, T * R * S
    u32 colour = 0;
    u32 meshKey = 0; // from the clamped counts; 0 for plane and cube
    u32 kind = 0;
    u8 cullFaces = 1;
    // Made at the first submission once the solid program links: each shape
    // draws in its own colour (parameters are read when the queue runs).
    MaterialPass* pass = nullptr;
};

// One retained billboard: a screen-facing point sprite.
struct DebugBillboard {
    Material* material = nullptr; // owned, one pass
    MaterialPass* pass = nullptr;
    f32 colour[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    TextureGL* texture = nullptr; // null without a texture
    Vector3 position;
    VertexStreamSet* streams = nullptr;
    f32 size = 1.0f;
    // The program the pass's parameters were last located on.
    ShaderGL_ES2* locatedOn = nullptr;
};

class RenderDebug : public IService {
public:
    KELVO_DECLARE_TYPE();

    static constexpr u32 kDefaultLineBatchLimit = 8000;

    // Without a device (tools, fuzzing) only the CPU side works: the lists
    // fill, nothing is drawn or created on the GPU.
    explicit RenderDebug(RenderDevice* device);
    // Clears the engine's direct pointer when it is this service. Frees memory
    // only; GPU objects go in stop.
    ~RenderDebug() override;

    // Line arrays reserved, the line streams and the identity index buffer.
    void init(u32 lineBatchLimit = kDefaultLineBatchLimit);

    // Releases every GPU object the service made and the fonts' handles; the
    // retained shapes and billboards are dropped. True.
    bool stop() override;

    // The four programs, each only while its field is null.
    void loadShaders();

    void setEnabled(bool enabled) { m_enabled = enabled ? 1 : 0; }
    bool isEnabled() const { return m_enabled != 0; }

    // The queued lines (without the depth test) and text over view, then
    // clear when asked. Nothing without the lines program.
    void render(RenderView* view, bool clearAfter);
    // Empties the lines and the text; capacities, shapes and billboards stay.
    void clear();

    // ---- wire primitives (nothing while disabled)
    void line(const Vector3* a, const Vector3* b, const u32* colour);
    void circle(const Vector3* centre, const Vector3* normal, const u32* colour, f32 radius);
    void aabb(const Box* box, const u32* colour);
    void axes(const Matrix4* m, const Vector3* lengths);
    // Divisions that are not finite or below 1 draw no grid; above 1024 count
    // as 1024.
    void plane(const Vector3* position, const Vector3* normal, const u32* colour, f32 d, f32 size, f32 divisions,
               f32 normalLength);
    void sphere(const Vector3* centre, const u32* colour, f32 radius);
    void point(const Vector3* p, const u32* colour, f32 size);
    // At most 1024 segments.
    void curve(const Vector3* p0, const Vector3* p1, const Vector3* p2, const Vector3* p3, const u32* colour,
               u32 segments);
    void frustum(const Frustum* f, const u32* colour);
    // A small cross at the screen centre in front of the main view's camera.
    void reticle(const u32* colour, f32 size);

    // ---- solid shapes (recorded also while disabled); counts are clamped to
    // what their tessellation needs and to 65536 vertices.
    void solidSphere(const Vector3* centre, i16 rings, i16 segments, const u32* colour, f32 radius);
    void solidTorus(const Vector3* position, const Vector3* rotationDegrees, const Vector3* scale, i16 rings, i16 sides,
                    const u32* colour);
    void solidCylinder(const Vector3* position, const Vector3* rotationDegrees, const Vector3* scale, u32 segments,
                       const u32* colour);
    void solidCone(const Vector3* position, const Vector3* rotationDegrees, const Vector3* scale, u32 segments,
                   const u32* colour);
    void solidCapsule(const Vector3* position, const Vector3* rotationDegrees, const Vector3* scale, u32 segments,
                      const u32* colour);
    void solidPlane(const Vector3* position, const Vector3* rotationDegrees, const Vector3* scale, const u32* colour);
    void solidCube(const Vector3* position, const Vector3* rotationDegrees, const Vector3* scale, const u32* colour);
    // Billboards, then the solids, into the render manager's current queue,
    // once per scene pass.
    void renderSolids(RenderView* view);

    // ---- text and labels
    // Cached by the address's hash; null while the font is not loaded, missing
    // or of another type (the next call asks again).
    Font* getFont(const Uri* uri);
    // printf forms for engine code (output cut at 255 characters); nothing
    // while disabled.
    void text(i32 x, i32 y, const DebugTextStyle* style, const char* format, ...) KELVO_PRINTF(5, 6);
    void label(const Vector3* position, const DebugTextStyle* style, const char* format, ...)
        KELVO_PRINTF(4, 5);
    // The same for text that is data (scripts): never read as a format.
    void textPlain(i32 x, i32 y, const DebugTextStyle* style, const char* text);
    void labelPlain(const Vector3* position, const DebugTextStyle* style, const char* text);
    // One item per line of text (also while disabled: the callers test).
    void queueText(i32 x, i32 y, const DebugTextStyle* style, const char* text);

    // ---- billboards (recorded also while disabled). texturePath null or ""
    // for none; it must stay inside the working directory.
    void billboard(const Vector3* position, const f32 colour[4], const char* texturePath, f32 size);
    void renderBillboards(RenderView* view, Camera* camera, const Matrix4* viewMatrix, const Matrix4* projection);

    // ---- inspection
    RenderDevice* device() const { return m_device; }
    u32 lineBatchLimit() const { return m_lineBatchLimit; }
    u32 frameStamp() const { return m_frameStamp; }
    const Array<Vector3>& linePositions() const { return m_linePositions; }
    const Array<Vector4>& lineColours() const { return m_lineColours; }
    const Array<DebugTextItem>& textItems() const { return m_textItems; }
    const Array<DebugSolid>& solids() const { return m_solids; }
    const Array<DebugBillboard>& billboards() const { return m_billboards; }
    u32 fontHandleCount() const { return m_fontHandles.count(); }
    ShaderGL_ES2* linesProgram() const { return m_linesProgram; }
    ShaderGL_ES2* solidProgram() const { return m_solidProgram; }
    ShaderGL_ES2* billboardProgram() const { return m_billboardProgram; }
    ShaderGL_ES2* texturedBillboardProgram() const { return m_texturedBillboardProgram; }
    VertexStreamSet* lineStreams() const { return m_lineStreams; }
    // The cached mesh of a kind and (clamped) key, or null.
    VertexStreamSet* findMesh(u32 kind, u32 key) const;
    u32 meshCount() const;

    RenderDebug(const RenderDebug&) = delete;
    RenderDebug& operator=(const RenderDebug&) = delete;

private:
    void pushSegment(const Vector3& a, const Vector3& b, const Vector4& colour);
    void addSolid(u32 kind, u32 key, const Matrix4& world, const u32* colour);
    VertexStreamSet* buildMesh(u32 kind, u32 key);
    void submitBillboards(RenderView* view, Camera* camera, const Matrix4* viewMatrix, const Matrix4* projection);
    void locateBillboardParameters(DebugBillboard& b, ShaderGL_ES2* program);
    void releaseGpu();

    RenderDevice* m_device;
    u32 m_lineBatchLimit = 0;
    VertexStreamSet* m_lineStreams = nullptr;
    ShaderGL_ES2* m_linesProgram = nullptr;
    ShaderGL_ES2* m_solidProgram = nullptr;
    ShaderGL_ES2* m_billboardProgram = nullptr;
    ShaderGL_ES2* m_texturedBillboardProgram = nullptr;
    RenderState m_renderState;
    Array<u16> m_identityIndices;
    Array<Vector3> m_linePositions;
    Array<Vector4> m_lineColours;
    Array<DebugTextItem> m_textItems;
    u8 m_enabled = 0;
    u32 m_frameStamp = 0;
    Array<ResourceHandle> m_fontHandles;
    HashMap<Font*> m_fontCache;
    Array<DebugSolid> m_solids;
    Array<DebugBillboard> m_billboards;
    HashMap<VertexStreamSet*> m_meshCaches[5]; // sphere, torus, cylinder, cone, capsule
    VertexStreamSet* m_cubeMesh = nullptr;
    VertexStreamSet* m_planeMesh = nullptr;
};

// Get-or-create. Creates nothing and gives null while there is no render
// device.
RenderDebug* getRenderDebug();

} // namespace kelvo
