/*
 * Turns view and projection settings into matrices and culling frustums, for a single camera and
 * for a pair of eyes. Camera's setters end in update(), which rebuilds the projection, the
 * world-space frustum and a version number. StereoViewCamera drives a left and a right Camera from
 * a source camera's field of view and distances and from its own view matrix. Its update() then
 * merges both eyes' frustums into one for culling, so it has to run after the view matrix is set.
 * Matrices are row-major for column vectors, and angles are in radians.
 */
#include "engine/render/camera.h"

#include "engine/render/display_device.h"
#include "engine/render/render_device.h"
#include "engine/render/render_manager.h"
#include "platform/android/head_mounted_display_handler.h"

#include <atomic>
#include <cfloat>
#include <cmath>

namespace kelvo {

namespace {

constexpr f32 kMaxFarOverNear = 500000.0f;
constexpr f32 kMinAspect = 0.001f;
// Shared by the cameras, so a version taken in update() differs between two cameras as well as
// between two states of one.
std::atomic<u32> s_cameraVersion{0};

Vector4 planeOf(const Vector3& a, const Vector3& b, const Vector3& c) {
    Plane p = planeFromPoints(a, b, c);
    return {p.normal.x, p.normal.y, p.normal.z, p.d};
}

// Positive on the side the normal points to, which is the inside for frustum planes.
f32 planeDistance(const Vector4& p, const Vector3& v) { return p.x * v.x + p.y * v.y + p.z * v.z + p.w; }

DisplayDevice* currentDisplay() {
    RenderManager* manager = findRenderManager();
    return manager != nullptr ? manager->getCurrentDisplay() : nullptr;
}

// The render manager's lens stereo display, or null.
LensStereoDisplay* lensDisplay() {
    RenderManager* manager = findRenderManager();
    DisplayDevice* display = manager != nullptr ? manager->getDisplay(DT_LENS_STEREO) : nullptr;
    return display != nullptr && display->getType() == DT_LENS_STEREO ? static_cast<LensStereoDisplay*>(display)
                                                                       : nullptr;
}

} // namespace

// The length includes w, so (0, 3, 0, 4) becomes (0, 0.6, 0, 0.8). The sign of a point's distance
// is kept, and an all-zero plane stays as it is.
void planeNormalize4(Vector4* plane) {
    const f32 length = std::sqrt(plane->x * plane->x + plane->y * plane->y + plane->z * plane->z + plane->w * plane->w);
    if (length > 0.0f) {
        plane->x /= length;
        plane->y /= length;
        plane->z /= length;
        plane->w /= length;
    }
}

// Works from copies, so out may be the same object as v.
void mat4TransformVec4(Vector4* out, const Matrix4& m, const Vector4& v) {
    const f32 in[4] = {v.x, v.y, v.z, v.w};
    f32 r[4];
    for (u32 i = 0; i < 4; ++i) {
        r[i] = m[4 * i] * in[0] + m[4 * i + 1] * in[1] + m[4 * i + 2] * in[2] + m[4 * i + 3] * in[3];
    }
    *out = {r[0], r[1], r[2], r[3]};
}

// Sends the eight corners of the clip cube back through the inverse matrix. Corners 0 to 3 lie on
// the near face and 4 to 7 on the far face, both in the order bottom left, bottom right, top
// right, top left, so corner 6 is the far top right. fromCorners and StereoViewCamera::update rely
// on this order. A matrix without an inverse leaves out unchanged.
void Frustum::fromViewProjection(Frustum* out, const Matrix4* viewProjection, bool normalize) {
    Matrix4 inverse;
    if (!mat4InverseOf(&inverse, *viewProjection)) {
        return;
    }
    const f32 xs[4] = {-1.0f, 1.0f, 1.0f, -1.0f};
    const f32 ys[4] = {-1.0f, -1.0f, 1.0f, 1.0f};
    for (u32 face = 0; face < 2; ++face) {
        for (u32 i = 0; i < 4; ++i) {
            Vector4 p;
            mat4TransformVec4(&p, inverse, {xs[i], ys[i], face == 0 ? -1.0f : 1.0f, 1.0f});
            const f32 w = p.w != 0.0f ? p.w : 1.0f;
            out->corners[face * 4 + i] = {p.x / w, p.y / w, p.z / w};
        }
    }
    fromCorners(out, normalize);
}

void Frustum::fromCorners(Frustum* f, bool normalize) {
    const Vector3* c = f->corners;
    f->planes[nearPlane] = planeOf(c[0], c[2], c[1]);
    f->planes[farPlane] = planeOf(c[4], c[6], c[7]);
    f->planes[topPlane] = planeOf(c[2], c[7], c[6]);
    f->planes[bottomPlane] = planeOf(c[0], c[5], c[4]);
    f->planes[leftPlane] = planeOf(c[0], c[4], c[3]);
    f->planes[rightPlane] = planeOf(c[1], c[6], c[5]);
    // The winding above suits projections that look along -Z. One whose
    // depth runs the other way (the orthographic projection maps +Z into
    // the depth range) mirrors the corners, and the planes would face
    // outwards: turn every plane so that the frustum's middle lies inside.
    Vector3 middle;
    for (u32 i = 0; i < 8; ++i) {
        middle = vec3Add(middle, c[i]);
    }
    middle = vec3Scale(middle, 0.125f);
    for (Vector4& plane : f->planes) {
        if (planeDistance(plane, middle) < 0.0f) {
            plane = Vector4{-plane.x, -plane.y, -plane.z, -plane.w};
        }
    }
    if (normalize) {
        for (Vector4& plane : f->planes) {
            planeNormalize4(&plane);
        }
    }
}

// First compares the box centre with the planes, taking the half diagonal as a radius: too far
// behind one plane means outside, and well in front of all of them means inside. Otherwise the
// corners decide, and the box is out only if all eight fail the same plane. A box near a frustum
// edge can therefore pass without touching the frustum.
bool Frustum::intersectsBox(const Frustum* f, const Box* box) {
    const f32 r2 = vec3LengthSquared(box->halfExtent);
    bool cornerTest = false;
    for (const Vector4& plane : f->planes) {
        const f32 s = planeDistance(plane, box->centre);
        if (s * s > r2 && s < 0.0f) {
            return false;
        }
        // Leaving the loop early loses nothing, because the corner test goes through all the
        // planes again.
        if (s * s < r2) {
            cornerTest = true;
            break;
        }
    }
    if (!cornerTest) {
        return true;
    }
    Vector3 corners[8];
    box->getCorners(corners);
    for (const Vector4& plane : f->planes) {
        bool inside = false;
        for (const Vector3& corner : corners) {
            if (planeDistance(plane, corner) > 0.0f) {
                inside = true;
                break;
            }
        }
        if (!inside) {
            return false;
        }
    }
    return true;
}

void Camera::setPerspective(const FieldOfView* fov, f32 near, f32 far) {
    m_kind = kindPerspective;
    m_fieldOfView = *fov;
    m_near = near;
    m_far = far;
    update();
}

// The bounds reach mat4Ortho in the order left, right, bottom, top. The aspect divides by a3 - a4,
// so (0, 800, 600, 0) gives 800 / 600 = 1.33; update() refreshes the frustum only when this aspect
// is above kMinAspect.
void Camera::setOrthographic(f32 a1, f32 a2, f32 a3, f32 a4, f32 near, f32 far) {
    m_kind = kindOrthographic;
    m_orthoLeft = a1;
    m_orthoRight = a2;
    m_orthoBottom = a3;
    m_orthoTop = a4;
    m_near = near;
    m_far = far;
    m_aspect = (a2 - a1) / (a3 - a4);
    update();
}

// Keeps the given matrix and works distances, aspect and field of view back out of it. If element
// 10 or 11 is zero, the earlier values stay.
void Camera::setProjectionMatrix(const Matrix4* m) {
    m_kind = kindMatrix;
    m_projection = *m;
    const f32 a = (*m)[10];
    const f32 b = (*m)[11];
    if (a != 0.0f && b != 0.0f) {
        // A perspective matrix has a = (f + n) / (n - f) and b = 2fn / (n - f), which makes ratio
        // n / f. With n = 1 and f = 3, a = -2 and b = -3: ratio = -1 / -3 = 1/3, far = (-1 + 3) /
        // (2/3) = 3 and near = 1.
        const f32 ratio = (a + 1.0f) / (a - 1.0f);
        m_far = (b * ratio - b) / (2.0f * ratio);
        m_near = m_far * ratio;
        const f32 column1 = std::sqrt((*m)[1] * (*m)[1] + (*m)[5] * (*m)[5] + (*m)[9] * (*m)[9]);
        const f32 column0 = std::sqrt((*m)[0] * (*m)[0] + (*m)[4] * (*m)[4] + (*m)[8] * (*m)[8]);
        m_aspect = column1 / column0;
        m_fieldOfView = FieldOfView::fromAngleAndAspect(2.0f * std::atan(1.0f / (*m)[0]), m_aspect);
    }
    update();
}

void Camera::setViewMatrix(const Matrix4* v) {
    m_view = *v;
    update();
}

// Aspect changes of up to 0.001 are ignored, but update() runs and the version moves in any case.
// Only a perspective camera gets a new projection from the aspect; the other kinds keep their
// bounds or matrix.
void Camera::reshape(const RenderRect& viewport) {
    const f32 aspect =
        viewport.height != 0 ? static_cast<f32>(viewport.width) / static_cast<f32>(viewport.height) : 0.0f;
    if (std::fabs(aspect - m_aspect) > kMinAspect) {
        m_aspect = aspect;
    }
    update();
}

void Camera::update() {
    // Limits the depth range by pulling the far plane in: near 0.01 and far 10000 have a ratio of
    // 1000000, so far becomes 5000. A near distance of about zero or below, possible for an
    // orthographic camera, skips this.
    if (m_near > FLT_EPSILON && m_far / m_near > kMaxFarOverNear) {
        m_far = m_near * kMaxFarOverNear;
    }
    if (m_kind == kindPerspective) {
        const f32 angle = m_fieldOfView.angles[0] + m_fieldOfView.angles[1];
        if (m_aspect < 1.0f) {
            mat4PerspectiveFovX(&m_projection, angle, m_aspect, m_near, m_far);
        } else {
            mat4PerspectiveFovY(&m_projection, angle, m_aspect, m_near, m_far);
        }
    } else if (m_kind == kindOrthographic) {
        mat4Ortho(&m_projection, m_orthoLeft, m_orthoRight, m_orthoBottom, m_orthoTop, m_near, m_far);
    }
    Matrix4 viewProjection;
    mat4Multiply(&viewProjection, m_view, m_projection);
    // A viewport without height gives aspect 0; the frustum then stays the last one built.
    if (m_aspect > kMinAspect) {
        Frustum::fromViewProjection(&m_frustum, &viewProjection, true);
    }
    m_version = s_cameraVersion.fetch_add(1, std::memory_order_relaxed) + 1;
}

StereoViewCamera::StereoViewCamera(Camera* source, u32 mode) : m_mode(mode), m_source(source) { init(); }

StereoViewCamera::StereoViewCamera(Camera* source, const RenderRect& viewport, u32 mode)
    : m_mode(mode), m_source(source) {
    init();
    m_viewports[0] = viewport;
    m_viewports[1] = viewport;
    m_viewports[2] = viewport;
}

StereoViewCamera::~StereoViewCamera() { delete[] m_viewports; }

// Must run before anything touches m_viewports, which it allocates: index 0 is the full viewport,
// 1 the left eye's and 2 the right eye's.
void StereoViewCamera::init() {
    m_viewports = new RenderRect[3];
    // Only a starting number: the right camera's next update() replaces it with one from the
    // shared counter.
    m_rightCamera.setVersion(100000);
    m_fieldOfView.set(0.8726646f, 0.8726646f, 0.8726646f, 0.8726646f);
    LensStereoDisplay* lens = lensDisplay();
    HeadMountedDisplayHandler* hmd = lens != nullptr ? lens->getHeadMountedDisplay() : nullptr;
    if (hmd != nullptr && hmd->queryDisplay()) {
        m_ipd = lens->interpupillaryDistance() > 0.0f ? lens->interpupillaryDistance() : 0.065f;
        hmd->getDistortionCoefficients(m_lensCorrection);
        m_lensChanged = 1;
    }
}

const RenderRect& StereoViewCamera::getLeftViewport() const { return m_mode != 0 ? m_viewports[1] : m_viewports[0]; }
const RenderRect& StereoViewCamera::getRightViewport() const { return m_viewports[2]; }

void StereoViewCamera::setViewports(const RenderRect& full, const RenderRect& left, const RenderRect& right) {
    m_viewports[0] = full;
    m_viewports[1] = left;
    m_viewports[2] = right;
}

void StereoViewCamera::setInterpupillaryDistance(f32 ipd) {
    m_ipd = ipd;
    m_lensChanged = 1;
}

// In stereo the projections are rebuilt at once with the field of view and distances of the last
// setup.
void StereoViewCamera::setFocalLength(f32 focal) {
    m_focalLength = focal;
    m_lensChanged = 1;
    if (m_mode != 0) {
        setupStereo(m_fieldOfView, focal, m_near, m_far);
    }
}

// sign is -1 for the left eye and 1 for the right. The shift is applied after the source view, so
// it runs along the viewer's own x axis: with a distance of 0.064 and scale 1, the world moves by
// +0.032 for the left eye and -0.032 for the right.
Matrix4 StereoViewCamera::eyeViewMatrix(f32 sign) const {
    DisplayDevice* display = currentDisplay();
    const f32 scalar = display != nullptr ? display->interpupillaryDistanceScale() : 1.0f;
    const f32 half = scalar * m_ipd * 0.5f;
    if (m_mode == 0 || half == 0.0f) {
        return m_sourceView;
    }
    Matrix4 translation;
    translation[3] = -half * sign;
    Matrix4 out;
    mat4Multiply(&out, m_sourceView, translation);
    return out;
}

void StereoViewCamera::setViewMatrix(const Matrix4& view) {
    m_sourceView = view;
    LensStereoDisplay* lens = lensDisplay();
    // While a lens display exists its eye distance wins over one given to
    // setInterpupillaryDistance.
    if (lens != nullptr && lens->interpupillaryDistance() != m_ipd) {
        m_ipd = lens->interpupillaryDistance();
        m_lensChanged = 1;
    }
    if (m_mode != 0) {
        const Matrix4 left = eyeViewMatrix(-1.0f);
        const Matrix4 right = eyeViewMatrix(1.0f);
        m_leftCamera.setViewMatrix(&left);
        m_rightCamera.setViewMatrix(&right);
    } else {
        m_leftCamera.setViewMatrix(&m_sourceView);
        m_rightCamera.setViewMatrix(&m_sourceView);
    }
}

// Takes the aspect from the full viewport, so setViewports has to come first. Angles 0 and 1 add
// up to the vertical field and angles 2 and 3 to the horizontal one; the shorter side of the
// viewport decides which is used.
void StereoViewCamera::setupMono(const FieldOfView& fov, f32 near, f32 far) {
    m_mode = 0;
    m_fieldOfView = fov;
    m_near = near;
    m_far = far;
    const RenderRect& full = m_viewports[0];
    const f32 aspect = full.height != 0 ? static_cast<f32>(full.width) / static_cast<f32>(full.height) : 0.0f;
    Matrix4 p;
    if (aspect >= 1.0f) {
        mat4PerspectiveFovY(&p, fov.angles[0] + fov.angles[1], aspect, near, far);
    } else {
        mat4PerspectiveFovX(&p, fov.angles[2] + fov.angles[3], aspect, near, far);
    }
    setMonoProjection(p);
}

void StereoViewCamera::setupStereo(const FieldOfView& fov, f32 focal, f32 near, f32 far) {
    DisplayDevice* display = currentDisplay();
    HeadMountedDisplayHandler* hmd = display != nullptr ? display->getHeadMountedDisplay() : nullptr;
    // Without a head-mounted handler both eyes take the given field of view.
    FieldOfView eyeFov[2] = {fov, fov};
    if (hmd != nullptr) {
        for (u32 e = 0; e < 2; ++e) {
            // A handler without viewer data answers zero fields, which make
            // no projection: that eye keeps the given field.
            const FieldOfView f = hmd->getEyeFov(e, true);
            const f32 across = std::tan(f.angles[2]) + std::tan(f.angles[3]);
            const f32 down = std::tan(f.angles[0]) + std::tan(f.angles[1]);
            if (std::isfinite(across) && std::isfinite(down) && across > 0.0f && down > 0.0f) {
                eyeFov[e] = f;
            }
        }
    }
    // fov can refer to m_fieldOfView itself, as in the call from setFocalLength; eyeFov already
    // holds copies, so overwriting it here does no harm.
    m_fieldOfView = eyeFov[0];
    m_focalLength = focal;
    m_near = near;
    m_far = far;
    Matrix4 eyes[2];
    for (u32 e = 0; e < 2; ++e) {
        // A display with its own eye projections takes precedence over the fields of view chosen
        // above.
        if (display != nullptr && display->hasEyeProjection()) {
            eyes[e] = display->getEyeProjection(e, near, far);
        } else {
            const FieldOfView& f = eyeFov[e];
            // Angles 0 to 3 are up, down, left and right. Each tangent times near is an edge on
            // the near plane: 45 degrees to the left with near 0.1 puts the left edge at -0.1.
            mat4Frustum(&eyes[e], -std::tan(f.angles[2]) * near, std::tan(f.angles[3]) * near,
                        -std::tan(f.angles[1]) * near, std::tan(f.angles[0]) * near, near, far);
        }
    }
    setStereoProjections(eyes[0], eyes[1]);
}

// The mode is set first because setViewMatrix reads it to choose between one shared view and two
// shifted ones.
void StereoViewCamera::setMonoProjection(const Matrix4& projection) {
    m_mode = 0;
    m_leftCamera.setProjectionMatrix(&projection);
    m_rightCamera.setProjectionMatrix(&projection);
    setViewMatrix(m_sourceView);
}

void StereoViewCamera::setStereoProjections(const Matrix4& left, const Matrix4& right) {
    m_mode = 1;
    m_leftCamera.setProjectionMatrix(&left);
    m_rightCamera.setProjectionMatrix(&right);
    setViewMatrix(m_sourceView);
}

// The source camera's view matrix is not read; the view is the one given to setViewMatrix. A later
// setViewMatrix moves both eyes but leaves m_cullingFrustum as it was until the next call here.
void StereoViewCamera::update() {
    if (m_source != nullptr) {
        if (m_mode == 0) {
            setupMono(*m_source->getFieldOfView(), m_source->nearDistance(), m_source->farDistance());
        } else {
            setupStereo(*m_source->getFieldOfView(), m_focalLength, m_source->nearDistance(),
                        m_source->farDistance());
        }
    }
    m_cullingFrustum = m_leftCamera.frustum();
    Matrix4 inverse;
    mat4InverseOf(&inverse, m_sourceView);
    // Columns 0 and 1 of the inverse view are the viewer's right and up directions in world space.
    const Vector3 axisX{inverse[0], inverse[4], inverse[8]};
    const Vector3 axisY{inverse[1], inverse[5], inverse[9]};
    Vector3* c = m_cullingFrustum.corners;
    const Vector3* r = m_rightCamera.frustum().corners;
    // Shifts two corners of the left eye's frustum along axis until they are level with the right
    // eye's, leaving their other coordinates alone. A corner at 1.0 on the axis, with the right
    // eye's at 0.2, moves by -0.8.
    auto move = [&](const Vector3& axis, u32 test, u32 a, u32 b) {
        for (u32 k : {a, b}) {
            const f32 delta = vec3Dot(vec3Sub(r[k], c[k]), axis);
            c[k] = vec3Add(c[k], vec3Scale(axis, delta));
        }
        (void)test;
    };
    // Each test widens one edge, far or near, only where the right eye reaches further out: left,
    // then right, bottom and top. The result covers both eyes.
    if (vec3Dot(c[4], axisX) > vec3Dot(r[4], axisX)) move(axisX, 4, 4, 7);
    if (vec3Dot(c[0], axisX) > vec3Dot(r[0], axisX)) move(axisX, 0, 0, 3);
    if (vec3Dot(c[5], axisX) < vec3Dot(r[5], axisX)) move(axisX, 5, 5, 6);
    if (vec3Dot(c[1], axisX) < vec3Dot(r[1], axisX)) move(axisX, 1, 1, 2);
    if (vec3Dot(c[4], axisY) > vec3Dot(r[4], axisY)) move(axisY, 4, 4, 5);
    if (vec3Dot(c[0], axisY) > vec3Dot(r[0], axisY)) move(axisY, 0, 0, 1);
    if (vec3Dot(c[7], axisY) < vec3Dot(r[7], axisY)) move(axisY, 7, 7, 6);
    if (vec3Dot(c[3], axisY) < vec3Dot(r[3], axisY)) move(axisY, 3, 3, 2);
    Frustum::fromCorners(&m_cullingFrustum, false);
}

// Gives normalised device coordinates, -1 to 1 inside the view. A point behind a perspective
// camera has a negative w and still gets a result, mirrored through the centre.
Vector3 cameraProject(const Camera& camera, const Vector3& world) {
    Matrix4 viewProjection;
    mat4Multiply(&viewProjection, camera.view(), camera.projection());
    Vector4 p;
    mat4TransformVec4(&p, viewProjection, {world.x, world.y, world.z, 1.0f});
    const f32 w = p.w != 0.0f ? p.w : 1.0f;
    return {p.x / w, p.y / w, p.z / w};
}

// screen counts from the viewport's own top left corner, as the viewport's offset is not
// subtracted. Only the two scale terms of the projection are undone, which suits a symmetric
// perspective.
Ray cameraUnproject(const Camera& camera, const RenderRect& viewport, const Vector2& screen) {
    const f32 width = viewport.width != 0 ? static_cast<f32>(viewport.width) : 1.0f;
    const f32 height = viewport.height != 0 ? static_cast<f32>(viewport.height) : 1.0f;
    const f32 sx = 2.0f * screen.x / width - 1.0f;
    const f32 sy = 2.0f * screen.y / height - 1.0f;
    const Matrix4& p = camera.projection();
    // The point lies on the plane one unit ahead, at z = -1. At 800 x 600 the screen point (800,
    // 0) has sx = 1 and sy = -1, so y turns positive and the ray goes to the top right.
    const Vector3 local{p[0] != 0.0f ? sx / p[0] : sx, p[5] != 0.0f ? -sy / p[5] : -sy, -1.0f};
    Matrix4 inverseView;
    mat4InverseOf(&inverseView, camera.view());
    Ray ray;
    ray.direction = {inverseView[0] * local.x + inverseView[1] * local.y + inverseView[2] * local.z,
                     inverseView[4] * local.x + inverseView[5] * local.y + inverseView[6] * local.z,
                     inverseView[8] * local.x + inverseView[9] * local.y + inverseView[10] * local.z};
    vec3Normalize(&ray.direction);
    const Vector3 position{inverseView[3], inverseView[7], inverseView[11]};
    // Starts near units along the ray, so the origin is on the near plane only for the middle of
    // the screen.
    ray.origin = vec3Add(position, vec3Scale(ray.direction, camera.nearDistance()));
    return ray;
}

} // namespace kelvo
