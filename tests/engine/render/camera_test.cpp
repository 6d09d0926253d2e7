/*
 * Exercises the camera's maths without a graphics device: projection, clamped depth range, frustum
 * culling, and the way from screen points to rays and back. Most cases get their camera from one
 * helper that reshapes to a viewport, sets a symmetric 60-degree field and returns it by value. A
 * case may then replace the view matrix, after which frustum and rays are expected in world space.
 * The last test covers how a render view chooses between its plain camera and the two eye cameras,
 * which depends on stereo mode and eye index together.
 */
#include "engine/render/camera.h"
#include "engine/render/render_device.h"
#include "engine/render/render_view.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvo {
namespace {

constexpr f32 kSixtyDegrees = 1.0471976f;

// The four half angles are 30 degrees each, which makes the full angle 60. The viewport is 1000
// high and takes its width from the aspect, so 0.5 gives 500 x 1000.
Camera perspective(f32 near, f32 far, f32 aspect = 1.0f) {
    Camera camera;
    RenderRect viewport;
    viewport.width = static_cast<i32>(1000 * aspect);
    viewport.height = 1000;
    camera.reshape(viewport);
    FieldOfView fov;
    fov.set(kSixtyDegrees / 2, kSixtyDegrees / 2, kSixtyDegrees / 2, kSixtyDegrees / 2);
    camera.setPerspective(&fov, near, far);
    return camera;
}

TEST(CameraTest, ANewCameraHasNoProjection) {
    Camera camera;
    EXPECT_EQ(camera.kind(), Camera::kindNone);
    EXPECT_EQ(camera.version(), 0u);
    EXPECT_EQ(camera.nearDistance(), 0.0f);
    EXPECT_EQ(camera.aspect(), 1.0f);
    // Elements 0 and 5 lie on the diagonal, so a 1 there fits an identity matrix, while the
    // frustum planes stay zero until a projection is set.
    EXPECT_EQ(camera.projection()[0], 1.0f);
    EXPECT_EQ(camera.view()[5], 1.0f);
    EXPECT_EQ(camera.frustum().planes[0].x, 0.0f);
}

TEST(CameraTest, FarIsClampedToHalfAMillionTimesNear) {
    struct Case {
        f32 near;
        f32 far;
        f32 expectedFar;
    };
    // With near 0.1 the limit is 0.1 * 500000 = 50000, so 40000 passes and 100000 is cut; near
    // 0.001 gives 500. A near of 0 would make the limit 0, so far is then left as given.
    for (const Case& c : {Case{0.1f, 40000.0f, 40000.0f}, Case{0.1f, 100000.0f, 50000.0f},
                          Case{0.001f, 1000.0f, 500.0f}, Case{0.0f, 1e9f, 1e9f}}) {
        SCOPED_TRACE(c.far);
        Camera camera = perspective(c.near, c.far);
        EXPECT_NEAR(camera.farDistance(), c.expectedFar, c.expectedFar * 1e-5f);
    }
}

TEST(CameraTest, TheAngleSpansTheShorterSide) {
    // Aspect 0.5: the angle spans the width; 2.0: the height.
    Camera narrow = perspective(0.1f, 100.0f, 0.5f);
    EXPECT_NEAR(narrow.aspect(), 0.5f, 1e-6f);
    // Element 0 scales x and element 5 scales y; on the side the angle spans, the scale is 1 /
    // tan(30 degrees), about 1.732.
    EXPECT_NEAR(narrow.projection()[0], 1.0f / std::tan(kSixtyDegrees / 2), 1e-4f);
    Camera wide = perspective(0.1f, 100.0f, 2.0f);
    EXPECT_NEAR(wide.projection()[5], 1.0f / std::tan(kSixtyDegrees / 2), 1e-4f);
}

TEST(CameraTest, ReshapeKeepsANearlyEqualAspectButRebuilds) {
    Camera camera;
    RenderRect viewport;
    viewport.width = 4000;
    viewport.height = 1000;
    camera.reshape(viewport);
    const f32 first = camera.aspect();
    const u32 version = camera.version();
    viewport.width = 4001;
    camera.reshape(viewport);
    // The aspect moves only from 4.0 to 4.001, so the old value is kept bit for bit, yet the
    // version still goes up by one.
    EXPECT_EQ(camera.aspect(), first);
    EXPECT_EQ(camera.version(), version + 1);
    viewport.height = 0;
    camera.reshape(viewport);
    // A height of 0 gives aspect 0 instead of a division by zero.
    EXPECT_EQ(camera.aspect(), 0.0f);
}

TEST(CameraTest, TheFrustumTestRejectsOnlyBoxesWhollyOutside) {
    Camera camera = perspective(1.0f, 100.0f);
    const Frustum& f = camera.frustum();
    struct Case {
        Vector3 centre;
        Vector3 half;
        bool inside;
    };
    // At z = -10 the right plane lies at x = 10 * tan(30 degrees) = 5.77. A box reaching from 9 to
    // 11 is therefore out, and one centred on 5.77 is in. The zero-sized box shows that touching a
    // plane counts as inside.
    for (const Case& c : {Case{{0, 0, -10}, {1, 1, 1}, true},     // ahead
                          Case{{0, 0, 5}, {1, 1, 1}, false},      // behind the near plane
                          Case{{0, 0, -500}, {1, 1, 1}, false},   // past far
                          Case{{10, 0, -10}, {1, 1, 1}, false},   // off to the right
                          Case{{5.77f, 0, -10}, {1, 1, 1}, true}, // straddling the right plane
                          Case{{0, 0, -1}, {0, 0, 0}, true}}) {   // a point on the near plane
        SCOPED_TRACE(::testing::Message() << c.centre.x << " " << c.centre.z);
        Box box;
        box.set(c.centre, c.half);
        EXPECT_EQ(Frustum::intersectsBox(&f, &box), c.inside);
    }
}

TEST(CameraTest, TheFrustumCornersFollowTheView) {
    Camera camera = perspective(1.0f, 10.0f);
    Matrix4 view;
    mat4SetIdentity(&view);
    view[3] = -5.0f; // the eye at x = 5
    camera.setViewMatrix(&view);
    // Near face, (-1,-1) first: x = 5 - tan(30 degrees).
    EXPECT_NEAR(camera.frustum().corners[0].x, 5.0f - std::tan(kSixtyDegrees / 2), 1e-4f);
    EXPECT_NEAR(camera.frustum().corners[0].z, -1.0f, 1e-4f);
    EXPECT_NEAR(camera.frustum().corners[6].z, -10.0f, 1e-3f);
    Box box;
    box.set({5, 0, -5}, {0.5f, 0.5f, 0.5f});
    EXPECT_TRUE(Frustum::intersectsBox(&camera.frustum(), &box));
    // At z = -1.5 the moved view covers x from about 4.13 to 5.87, so a box at x = 0 is out,
    // though it would be in view from the origin.
    box.set({0, 0, -1.5f}, {0.1f, 0.1f, 0.1f});
    EXPECT_FALSE(Frustum::intersectsBox(&camera.frustum(), &box));
}

TEST(CameraTest, UnprojectGivesTheRayThroughTheScreenPoint) {
    Camera camera = perspective(0.5f, 100.0f);
    Matrix4 view;
    mat4SetIdentity(&view);
    view[3] = -1.0f;
    view[7] = -2.0f;
    view[11] = -3.0f; // the eye at (1, 2, 3)
    camera.setViewMatrix(&view);
    RenderRect viewport;
    // If the offset were applied, x = 100 would no longer be the middle of the 200-wide viewport
    // and the origin check below would fail.
    viewport.x = 77; // not used
    viewport.width = 200;
    viewport.height = 200;
    Ray centre = cameraUnproject(camera, viewport, {100.0f, 100.0f});
    EXPECT_NEAR(centre.direction.z, -1.0f, 1e-5f);
    EXPECT_NEAR(centre.origin.x, 1.0f, 1e-5f);
    // The ray starts on the near plane, not at the eye: 3 - 0.5 = 2.5.
    EXPECT_NEAR(centre.origin.z, 2.5f, 1e-5f);
    // The top edge of the screen: up by half the field of view.
    Ray top = cameraUnproject(camera, viewport, {100.0f, 0.0f});
    EXPECT_NEAR(std::atan2(top.direction.y, -top.direction.z), kSixtyDegrees / 2, 1e-4f);
    EXPECT_NEAR(vec3LengthSquared(top.direction), 1.0f, 1e-5f);
    // A point on the ray projects back to the screen point.
    Vector3 p = vec3Add(top.origin, vec3Scale(top.direction, 10.0f));
    EXPECT_NEAR(cameraProject(camera, p).y, 1.0f, 1e-4f);
}

TEST(CameraTest, AProjectionMatrixGivesItsNearFarAndAspect) {
    Camera source = perspective(0.5f, 50.0f, 2.0f);
    Camera camera;
    camera.setProjectionMatrix(&source.projection());
    EXPECT_EQ(camera.kind(), Camera::kindMatrix);
    EXPECT_NEAR(camera.aspect(), 2.0f, 1e-3f);
    // A matrix without depth terms leaves the values alone.
    Matrix4 flat;
    flat[10] = 0.0f;
    camera.setProjectionMatrix(&flat);
    EXPECT_NEAR(camera.aspect(), 2.0f, 1e-3f);
}

TEST(RenderViewTest, TheFieldsTheSceneReads) {
    RenderView view(nullptr, "main");
    EXPECT_STREQ(view.getName(), "main");
    EXPECT_EQ(view.getFlags(), 1u);
    EXPECT_EQ(view.getEyeIndex(), -1);
    EXPECT_EQ(view.getPassId(), 0u);
    EXPECT_EQ(view.getCamera(), nullptr);
    EXPECT_EQ(view.getMaterialOverrides(), nullptr);
    Camera camera;
    view.setCamera(&camera);
    StereoViewCamera* stereo = new StereoViewCamera(&camera, 0);
    EXPECT_EQ(stereo->getRightCamera()->version(), 100000u);
    view.setStereoCamera(stereo, true);
    view.setEyeIndex(0);
    // Eye index 0 alone is not enough: until the stereo camera's mode is set, the view answers
    // with the source camera.
    EXPECT_EQ(view.getCamera(), &camera); // mono: the source camera
    stereo->setMode(1);
    EXPECT_EQ(view.getCamera(), stereo->getLeftCamera());
    EXPECT_NE(view.getCamera(), &camera);
    view.setEyeIndex(1);
    EXPECT_EQ(view.getCamera(), stereo->getRightCamera());
    // Index -1 selects the source camera even while stereo mode is on.
    view.setEyeIndex(-1);
    EXPECT_EQ(view.getCamera(), &camera);
    // The camera's address merely serves as a distinct pointer value. The cast holds only as long
    // as the view hands the pointer back without reading through it.
    Material* overrides[2] = {reinterpret_cast<Material*>(&camera), nullptr};
    view.setMaterialOverrides(overrides, 2);
    ASSERT_NE(view.getMaterialOverrides(), nullptr);
    EXPECT_EQ(view.getMaterialOverrideCount(), 2u);
    EXPECT_EQ(view.getMaterialOverrides()[0], overrides[0]);
}

} // namespace
} // namespace kelvo
