#pragma once
// Display devices: how the render graph's images reach the window. Mono (and
// mono 360) blits one image, the lens stereo display warps one image per eye
// through a distortion mesh for a head-mounted viewer, the cube display
// composites six faces into one latitude-longitude image and blits that.
// The render manager owns one of each and keeps one current.
//
// Render thread only.

#include "engine/core/math.h"
#include "engine/core/string.h"
#include "engine/core/types.h"
#include "engine/render/pixel_format.h"
#include "engine/render/render_device.h"
#include "engine/render/render_state.h"

namespace kelvo {

class HeadMountedDisplayHandler;
class IndexBuffer;
class RenderTarget;
class SGTransform;
class ShaderGL_ES2;
class TextureGL;
class VertexBuffer;

enum DisplayType : u32 {
    DT_MONO = 0,
    DT_LENS_STEREO = 1,
    DT_MONO_360 = 2,
    DT_CUBE = 3,
};

struct DisplayDescription {
    u32 type = DT_MONO;
    u32 width = 0;
    u32 height = 0;
    i32 divisor = 1;
    f32 coefficients[4] = {0.0f, 0.24f, 0.24f, 1.0f};
    f32 interpupillaryDistance = 0.065f;
};

// D(r) = r (c1 r^4 + c2 r^2 + c3); c0 is not used.
f32 lensDistort(const f32 coefficients[4], f32 r);
// x with D(x) = r by the secant method from r / 0.9 and 0.9 r, stopping at a
// step of at most 0.0001 or after maxSteps steps (0: no bound). A flat
// secant stops with the last estimate.
f32 lensUndistort(const f32 coefficients[4], f32 r, u32 maxSteps = 50);

// Draws a texture over the viewport with its own state.
class DisplayBlitPass {
public:
    struct Params {
        TextureGL* texture = nullptr;
        const RenderRect* scissor = nullptr;
        f32 minAlpha = 1.0f;
        f32 maxAlpha = 1.0f;
    };

    DisplayBlitPass();
    ~DisplayBlitPass();
    // Resolves the address through the URI manager and loads the program;
    // true when it loaded.
    bool init(RenderDevice* device, const char* address);
    // Nothing without a program.
    void bind(const Params& params);
    void unbind();

    ShaderGL_ES2* program() const { return m_program; }
    const RenderState& state() const { return m_state; }
    SamplerState sampler() const { return m_sampler; }

    DisplayBlitPass(const DisplayBlitPass&) = delete;
    DisplayBlitPass& operator=(const DisplayBlitPass&) = delete;

private:
    RenderDevice* m_device = nullptr;
    ShaderGL_ES2* m_program = nullptr;
    u32 m_texture = 0xFFFFFFFFu;
    u32 m_minAlpha = 0xFFFFFFFFu;
    u32 m_maxAlpha = 0xFFFFFFFFu;
    SamplerState m_sampler;
    RenderState m_state;
};

// One cube face into the latitude-longitude image, additively by alpha.
class CubeCompositePass {
public:
    struct Params {
        TextureGL* face = nullptr;
        const RenderRect* scissor = nullptr;
        Vector3 direction;
    };

    CubeCompositePass();
    ~CubeCompositePass();
    bool init(RenderDevice* device, const char* address);
    void bind(const Params& params);
    void unbind();

    ShaderGL_ES2* program() const { return m_program; }
    const RenderState& state() const { return m_state; }
    SamplerState sampler() const { return m_sampler; }
    // The process-wide counter each bind raises, so every bind uploads.
    static u32 version();

    CubeCompositePass(const CubeCompositePass&) = delete;
    CubeCompositePass& operator=(const CubeCompositePass&) = delete;

private:
    RenderDevice* m_device = nullptr;
    ShaderGL_ES2* m_program = nullptr;
    u32 m_cubeFace = 0xFFFFFFFFu;
    u32 m_faceDir = 0xFFFFFFFFu;
    SamplerState m_sampler;
    RenderState m_state;
};

class DisplayDevice {
public:
    explicit DisplayDevice(const DisplayDescription& description);
    virtual ~DisplayDevice();

    virtual bool init(RenderDevice* device);
    virtual bool activate() { return true; }
    virtual bool deactivate() { return true; }
    virtual u32 getType() const = 0;
    virtual u32 getViewCount() const { return 1; }
    virtual void resize(i32 width, i32 height);
    // The eye's lens centre in clip space; (0, 0) but on the lens display.
    virtual Vector2 getLensCenter(i32 eye);
    virtual bool hasSensorRotation() { return false; }
    virtual bool getSensorRotation(Quaternion*) { return false; }
    virtual bool hasSensorFusionOrientation() { return false; }
    virtual bool getSensorFusionOrientation(Quaternion*) { return false; }
    virtual bool isRoomBasedVR() { return false; }
    virtual bool hasSensorFusionTranslation() { return false; }
    virtual bool getSensorFusionTranslation(Vector3*, f32) { return false; }
    virtual bool reservedFlag() { return true; }
    virtual bool wantsNoSwapInterval() { return false; }
    virtual bool hasEyeProjection() { return false; }
    virtual Matrix4 getEyeProjection(u32, f32, f32) { return Matrix4(); }
    virtual bool hasFixedRenderSize() { return false; }
    virtual i32 getRenderWidth() { return 0; }
    virtual i32 getRenderHeight() { return 0; }
    virtual bool isPortrait() const { return m_height > m_width; }
    virtual bool graphFlagA() { return false; }
    virtual bool graphFlagB() { return true; }
    virtual bool rendersCubeFaces() { return false; }
    virtual void setupCubeFace(u32, SGTransform*) {}
    virtual HeadMountedDisplayHandler* getHeadMountedDisplay() { return nullptr; }
    virtual void compositeCubeFace(u32, RenderTarget*) {}
    virtual void present(u32 count, RenderTarget* const* targets);
    virtual void clearDirty() {}

    u32 width() const { return m_width; }
    u32 height() const { return m_height; }
    i32 divisor() const { return m_divisor; }
    const RenderRect& outputViewport() const { return m_viewport; }
    RenderDevice* device() const { return m_device; }
    DisplayBlitPass& presentPass() { return m_presentPass; }
    f32 fieldOfViewScale() const { return m_fovScale; }
    void setFieldOfViewScale(f32 scale) { m_fovScale = scale; }
    f32 interpupillaryDistanceScale() const { return m_ipdScale; }
    void setInterpupillaryDistanceScale(f32 scale) { m_ipdScale = scale; }

    DisplayDevice(const DisplayDevice&) = delete;
    DisplayDevice& operator=(const DisplayDevice&) = delete;

protected:
    // Blits the texture over the output viewport of the window.
    void blitToWindow(TextureGL* texture);

    u32 m_width = 0;
    u32 m_height = 0;
    i32 m_divisor = 1;
    RenderDevice* m_device = nullptr;
    f32 m_fovScale = 1.0f;
    f32 m_ipdScale = 1.0f;
    DisplayBlitPass m_presentPass;
    RenderRect m_viewport;
};

class MonoDisplay : public DisplayDevice {
public:
    explicit MonoDisplay(const DisplayDescription& description) : DisplayDevice(description) {}
    u32 getType() const override { return DT_MONO; }
};

class Mono360Display : public MonoDisplay {
public:
    explicit Mono360Display(const DisplayDescription& description) : MonoDisplay(description) {}
    u32 getType() const override { return DT_MONO_360; }
};

class CubeDisplay : public DisplayDevice {
public:
    explicit CubeDisplay(const DisplayDescription& description) : DisplayDevice(description) {}
    ~CubeDisplay() override;

    bool init(RenderDevice* device) override;
    // Makes the latitude-longitude target of the application window's size.
    bool activate() override;
    bool deactivate() override;
    u32 getType() const override { return DT_CUBE; }
    bool rendersCubeFaces() override { return true; }
    void setupCubeFace(u32 face, SGTransform* cameraTransform) override;
    void compositeCubeFace(u32 face, RenderTarget* faceTarget) override;
    void present(u32 count, RenderTarget* const* targets) override;

    RenderTarget* latLongTarget() const { return m_latLong; }
    CubeCompositePass& compositePass() { return m_composite; }
    // The direction the composite gives face 0 to 5.
    static Vector3 faceDirection(u32 face);

private:
    RenderTarget* m_latLong = nullptr;
    u32 m_latLongWidth = 0;
    u32 m_latLongHeight = 0;
    CubeCompositePass m_composite;
};

class LensStereoDisplay : public DisplayDevice {
public:
    static constexpr u32 kGridSize = 30;
    static constexpr u32 kGridVertices = (kGridSize + 1) * (kGridSize + 1);
    static constexpr u32 kIndexCount = kGridSize * kGridSize * 6;

    // One vertex of the distortion mesh (36 bytes).
    struct MeshVertex {
        f32 position[3];
        f32 texcoord[2];
        f32 color[4];
    };

    explicit LensStereoDisplay(const DisplayDescription& description);
    ~LensStereoDisplay() override;

    bool init(RenderDevice* device) override;
    // Takes the handler's coefficients, builds the meshes and starts head
    // tracking when the meshes were built.
    bool activate() override;
    bool deactivate() override;
    u32 getType() const override { return DT_LENS_STEREO; }
    u32 getViewCount() const override { return 2; }
    void resize(i32 width, i32 height) override;
    Vector2 getLensCenter(i32 eye) override;
    bool hasSensorRotation() override { return isPortrait(); }
    bool getSensorRotation(Quaternion* out) override;
    bool hasSensorFusionOrientation() override;
    bool getSensorFusionOrientation(Quaternion* out) override;
    bool hasFixedRenderSize() override;
    i32 getRenderWidth() override;
    i32 getRenderHeight() override;
    HeadMountedDisplayHandler* getHeadMountedDisplay() override { return m_handler; }
    void present(u32 count, RenderTarget* const* targets) override;

    f32 getLensCenterX(u32 eye, bool renderTarget);
    f32 getLensCenterY(u32 eye, bool renderTarget);
    FieldOfView getEyeFov(u32 eye, bool renderTarget);

    // The eye's 961 vertices from the handler's current values (row i,
    // column j at j + 31 i); pure, no GL.
    void computeMesh(u32 eye, MeshVertex* out);
    // The 5400 indices of the shared index buffer.
    static void computeIndices(u16* out);

    const RenderRect& eyeViewport(u32 eye) const { return m_eyeViewports[eye < 2 ? eye : 1]; }
    const f32* coefficients() const { return m_coefficients; }
    f32 interpupillaryDistance() const { return m_ipd; }
    const String& splashPath() const { return m_splashPath; }
    void setSplashPath(const char* path) { m_splashPath.assign(path); }
    DisplayBlitPass& stereoPass() { return m_stereoPass; }
    // The debug byte a debug key inverts; the device is then marked changed.
    void toggleDebugFlag() {
        m_debugFlag ^= 1u;
        m_changed = 1;
    }
    u8 debugFlag() const { return m_debugFlag; }
    bool changed() const { return m_changed != 0; }
    void clearDirty() override { m_changed = 0; }
    DisplayBlitPass& passthroughPass() { return m_passthroughPass; }
    VertexBuffer* eyeVertexBuffer(u32 eye) const { return m_vertexBuffers[eye < 2 ? eye : 1]; }

private:
    bool isCurrent();
    bool buildMeshes();

    f32 m_coefficients[4] = {0.0f, 0.24f, 0.22f, 1.0f};
    f32 m_ipd = 0.065f;
    RenderRect m_eyeViewports[2];
    HeadMountedDisplayHandler* m_handler = nullptr;
    VertexBuffer* m_vertexBuffers[2] = {};
    IndexBuffer* m_indexBuffer = nullptr;
    MeshVertex* m_staging = nullptr;
    u32 m_gridSize = kGridSize;
    String m_splashPath;
    u8 m_debugFlag = 0;
    u8 m_changed = 0;
    DisplayBlitPass m_stereoPass;
    DisplayBlitPass m_passthroughPass;
};

// A display of the description's type; null above type 3.
DisplayDevice* createDisplayDevice(const DisplayDescription& description);

} // namespace kelvo
