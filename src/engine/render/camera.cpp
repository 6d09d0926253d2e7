#include "engine/render/camera.h"

#include "engine/render/render_device.h"

#include <cfloat>
#include <cmath>

namespace kelvo {

namespace {

constexpr f32 kMaxFarOverNear = 500000.0f;
constexpr f32 kMinAspect = 0.001f;

Vector4 planeOf(const Vector3& a, const Vector3& b, const Vector3& c) {
    Plane p = planeFromPoints(a, b, c);
    return {p.normal.x, p.normal.y, p.normal.z, p.d};
}

f32 planeDistance(const Vector4& p, const Vector3& v) { return p.x * v.x + p.y * v.y + p.z * v.z + p.w; }

} // namespace

void planeNormalize4(Vector4* plane) {
    const f32 length = std::sqrt(plane->x * plane->x + plane->y * plane->y + plane->z * plane->z + plane->w * plane->w);
    if (length > 0.0f) {
        plane->x /= length;
        plane->y /= length;
        plane->z /= length;
        plane->w /= length;
    }
}

void mat4TransformVec4(Vector4* out, const Matrix4& m, const Vector4& v) {
    const f32 in[4] = {v.x, v.y, v.z, v.w};
    f32 r[4];
    for (u32 i = 0; i < 4; ++i) {
        r[i] = m[4 * i] * in[0] + m[4 * i + 1] * in[1] + m[4 * i + 2] * in[2] + m[4 * i + 3] * in[3];
    }
    *out = {r[0], r[1], r[2], r[3]};
}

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
    if (normalize) {
        for (Vector4& plane : f->planes) {
            planeNormalize4(&plane);
        }
    }
}

bool Frustum::intersectsBox(const Frustum* f, const Box* box) {
    const f32 r2 = vec3LengthSquared(box->halfExtent);
    bool cornerTest = false;
    for (const Vector4& plane : f->planes) {
        const f32 s = planeDistance(plane, box->centre);
        if (s * s > r2 && s < 0.0f) {
            return false;
        }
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

void Camera::setProjectionMatrix(const Matrix4* m) {
    m_kind = kindMatrix;
    m_projection = *m;
    const f32 a = (*m)[10];
    const f32 b = (*m)[11];
    if (a != 0.0f && b != 0.0f) {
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

void Camera::reshape(const RenderRect& viewport) {
    const f32 aspect =
        viewport.height != 0 ? static_cast<f32>(viewport.width) / static_cast<f32>(viewport.height) : 0.0f;
    if (std::fabs(aspect - m_aspect) > kMinAspect) {
        m_aspect = aspect;
    }
    update();
}

void Camera::update() {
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
    if (m_aspect > kMinAspect) {
        Frustum::fromViewProjection(&m_frustum, &viewProjection, true);
    }
    ++m_version;
}

StereoViewCamera::StereoViewCamera(Camera* source, u32 mode) : m_mode(mode), m_source(source) {
    m_rightCamera.setVersion(100000);
}

Vector3 cameraProject(const Camera& camera, const Vector3& world) {
    Matrix4 viewProjection;
    mat4Multiply(&viewProjection, camera.view(), camera.projection());
    Vector4 p;
    mat4TransformVec4(&p, viewProjection, {world.x, world.y, world.z, 1.0f});
    const f32 w = p.w != 0.0f ? p.w : 1.0f;
    return {p.x / w, p.y / w, p.z / w};
}

Ray cameraUnproject(const Camera& camera, const RenderRect& viewport, const Vector2& screen) {
    const f32 width = viewport.width != 0 ? static_cast<f32>(viewport.width) : 1.0f;
    const f32 height = viewport.height != 0 ? static_cast<f32>(viewport.height) : 1.0f;
    const f32 sx = 2.0f * screen.x / width - 1.0f;
    const f32 sy = 2.0f * screen.y / height - 1.0f;
    const Matrix4& p = camera.projection();
    const Vector3 local{p[0] != 0.0f ? sx / p[0] : sx, p[5] != 0.0f ? -sy / p[5] : -sy, -1.0f};
    Matrix4 inverseView;
    mat4InverseOf(&inverseView, camera.view());
    Ray ray;
    ray.direction = {inverseView[0] * local.x + inverseView[1] * local.y + inverseView[2] * local.z,
                     inverseView[4] * local.x + inverseView[5] * local.y + inverseView[6] * local.z,
                     inverseView[8] * local.x + inverseView[9] * local.y + inverseView[10] * local.z};
    vec3Normalize(&ray.direction);
    const Vector3 position{inverseView[3], inverseView[7], inverseView[11]};
    ray.origin = vec3Add(position, vec3Scale(ray.direction, camera.nearDistance()));
    return ray;
}

} // namespace kelvo
