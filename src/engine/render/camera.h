#pragma once
// Cameras (one projection and one view with the values they came from), the
// view-projection frustum used for culling, the stereo camera's record, and
// the screen-to-world ray. Plain matrix math; no GL, render thread only.

#include "engine/core/math.h"
#include "engine/core/types.h"

namespace kelvo {

struct RenderRect;

// Six planes, normals pointing inwards (a point p is inside a plane when
// x * p.x + y * p.y + z * p.z + d > 0), and the eight world-space corners.
struct Frustum {
    enum PlaneIndex : u32 { nearPlane, farPlane, topPlane, bottomPlane, leftPlane, rightPlane };

    // Order 0 near, 1 far, 2 top, 3 bottom, 4 left, 5 right.
    Vector4 planes[6];
    // The near face, then the far face, each as (-1,-1), (+1,-1), (+1,+1),
    // (-1,+1) in normalised device x and y.
    Vector3 corners[8];

    // Corners from the inverse of viewProjection, then the planes from them.
    // A matrix that cannot be inverted leaves the frustum as it was.
    static void fromViewProjection(Frustum* out, const Matrix4* viewProjection, bool normalize);
    // Planes from the stored corners; with normalize each plane's four
    // components are divided by the length of the whole 4-vector.
    static void fromCorners(Frustum* f, bool normalize);
    // The culling test: false only when the box lies wholly outside a plane.
    static bool intersectsBox(const Frustum* f, const Box* box);
};

// Divides the four components by the length of the 4-vector; a zero-length
// plane stays as it is.
void planeNormalize4(Vector4* plane);
// out[i] = sum over j of m[4i + j] * v[j].
void mat4TransformVec4(Vector4* out, const Matrix4& m, const Vector4& v);

class Camera {
public:
    enum Kind : i32 { kindNone = -1, kindOrthographic = 0, kindPerspective = 1, kindMatrix = 2 };

    Camera() = default;
    ~Camera() = default;

    // Kind 1 from four half-angles (up, down, left, right).
    void setPerspective(const FieldOfView* fov, f32 near, f32 far);
    // Kind 0; the aspect becomes (a2 - a1) / (a3 - a4).
    void setOrthographic(f32 a1, f32 a2, f32 a3, f32 a4, f32 near, f32 far);
    // Kind 2; near, far, aspect and field of view derived when m[10] and
    // m[11] are both non-zero.
    void setProjectionMatrix(const Matrix4* m);
    void setViewMatrix(const Matrix4* v);
    // Stores width / height when it differs from the aspect by more than
    // 0.001; rebuilds in any case.
    void reshape(const RenderRect& viewport);
    // Far clamp, projection, frustum (only while aspect > 0.001), and the
    // next version of one process-wide counter, so that two cameras never
    // share a version a program could mistake for the other's.
    void update();

    FieldOfView* getFieldOfView() { return &m_fieldOfView; }
    const FieldOfView* getFieldOfView() const { return &m_fieldOfView; }
    i32 kind() const { return m_kind; }
    u32 version() const { return m_version; }
    void setVersion(u32 version) { m_version = version; }
    f32 nearDistance() const { return m_near; }
    f32 farDistance() const { return m_far; }
    const Matrix4& projection() const { return m_projection; }
    const Matrix4& view() const { return m_view; }
    const Frustum& frustum() const { return m_frustum; }
    f32 aspect() const { return m_aspect; }
    f32 orthoLeft() const { return m_orthoLeft; }
    f32 orthoRight() const { return m_orthoRight; }
    f32 orthoBottom() const { return m_orthoBottom; }
    f32 orthoTop() const { return m_orthoTop; }

private:
    i32 m_kind = kindNone;
    u32 m_version = 0;
    f32 m_near = 0.0f;
    f32 m_far = 0.0f;
    Matrix4 m_projection;
    Matrix4 m_view;
    Frustum m_frustum{};
    f32 m_orthoLeft = 0.0f;
    f32 m_orthoRight = 0.0f;
    f32 m_orthoBottom = 0.0f;
    f32 m_orthoTop = 0.0f;
    FieldOfView m_fieldOfView;
    f32 m_aspect = 1.0f;
};

// A view's two eye cameras, derived each frame from its source camera, the
// eye viewports, the interpupillary distance and the lens, and one culling
// frustum enclosing both eyes. The render manager's displays answer the
// per-eye fields of view and projections (the head-mounted handler of the
// current display), the interpupillary distance (the lens display's) and
// its scalar (the current display's; 1 without one).
class StereoViewCamera {
public:
    // Mode 0 mono, 1 stereo. The right camera's version starts at 100000.
    StereoViewCamera(Camera* source, u32 mode);
    // The viewport becomes all three viewports.
    StereoViewCamera(Camera* source, const RenderRect& viewport, u32 mode);

    const RenderRect& getLeftViewport() const;
    const RenderRect& getRightViewport() const;
    void setViewports(const RenderRect& full, const RenderRect& left, const RenderRect& right);
    void setInterpupillaryDistance(f32 ipd);
    f32 interpupillaryDistance() const { return m_ipd; }
    void setFocalLength(f32 focal);
    f32 focalLength() const { return m_focalLength; }
    f32* lensCorrection() { return m_lensCorrection; }
    bool lensChanged() const { return m_lensChanged != 0; }
    void setLensChanged(bool changed) { m_lensChanged = changed ? 1 : 0; }
    const FieldOfView& fieldOfView() const { return m_fieldOfView; }
    f32 nearDistance() const { return m_near; }
    f32 farDistance() const { return m_far; }
    const Matrix4& sourceView() const { return m_sourceView; }
    // The clip distances a view copies from its own camera.
    void setNearFar(f32 near, f32 far) {
        m_near = near;
        m_far = far;
    }

    void setViewMatrix(const Matrix4& view);
    void setupMono(const FieldOfView& fov, f32 near, f32 far);
    void setupStereo(const FieldOfView& fov, f32 focal, f32 near, f32 far);
    void setMonoProjection(const Matrix4& projection);
    void setStereoProjections(const Matrix4& left, const Matrix4& right);
    // Once per frame: the eye set-up from the source camera, then the
    // culling frustum widened from the left eye's to cover the right's.
    void update();
    // The eye's view: the source view moved by half the distance (sign -1
    // left, +1 right) in stereo mode.
    Matrix4 eyeViewMatrix(f32 sign) const;

    u32 mode() const { return m_mode; }
    void setMode(u32 mode) { m_mode = mode; }
    // Stereo: the left eye camera; mono: the source camera.
    Camera* getLeftCamera() { return m_mode != 0 ? &m_leftCamera : m_source; }
    Camera* getRightCamera() { return &m_rightCamera; }
    Camera* source() const { return m_source; }
    // A copy of the frustum enclosing both eyes.
    Frustum getCullingFrustum() const { return m_cullingFrustum; }
    void setCullingFrustum(const Frustum& frustum) { m_cullingFrustum = frustum; }

private:
    void init();

    u32 m_mode = 0;
    Camera m_leftCamera;
    Camera m_rightCamera;
    Camera* m_source = nullptr;
    RenderRect* m_viewports = nullptr; // full, left, right
    Matrix4 m_sourceView;
    f32 m_ipd = 0.065f;
    Frustum m_cullingFrustum{};
    FieldOfView m_fieldOfView;
    f32 m_focalLength = 1.0f;
    f32 m_near = 0.1f;
    f32 m_far = 1.0f;
    f32 m_lensCorrection[4] = {0.0f, 0.2626f, 0.2679f, 1.0f};
    u8 m_lensChanged = 0;

public:
    ~StereoViewCamera();
    StereoViewCamera(const StereoViewCamera&) = delete;
    StereoViewCamera& operator=(const StereoViewCamera&) = delete;
};

// The point through projection x view, divided by w: normalised device
// coordinates.
Vector3 cameraProject(const Camera& camera, const Vector3& world);
// The world ray through a screen point (y grows downwards): origin = camera
// position + near x the unit direction. Only the viewport's size is used.
Ray cameraUnproject(const Camera& camera, const RenderRect& viewport, const Vector2& screen);

} // namespace kelvo
