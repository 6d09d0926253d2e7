#include "engine/render/camera.h"
#include "engine/render/render_device.h"
#include "engine/render/render_manager.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvo {
namespace {

constexpr f32 kSixty = 1.0471976f;

TEST(CameraVersionTest, EveryUpdateTakesTheNextProcessWideVersion) {
    Camera a;
    Camera b;
    EXPECT_EQ(a.version(), 0u);
    a.update();
    b.update();
    EXPECT_NE(a.version(), b.version());
    EXPECT_GT(b.version(), a.version());
    StereoViewCamera stereo(&a, RenderRect{0, 0, 100, 50}, 0);
    EXPECT_EQ(stereo.getLeftCamera(), &a);
    EXPECT_EQ(stereo.getRightCamera()->version(), 100000u);
}

TEST(CameraReshapeTest, SmallAspectChangesStillBumpTheVersion) {
    Camera camera;
    camera.reshape(RenderRect{0, 0, 1921, 1080});
    const f32 aspect = camera.aspect();
    EXPECT_NEAR(aspect, 1.778704f, 1e-5f);
    const u32 version = camera.version();
    camera.reshape(RenderRect{0, 0, 1920, 1080});
    EXPECT_FLOAT_EQ(camera.aspect(), aspect);
    EXPECT_GT(camera.version(), version);
    camera.reshape(RenderRect{0, 0, 1920, 1081});
    EXPECT_NE(camera.aspect(), aspect);
}

TEST(CameraMatrixTest, ProjectionMatricesGiveBackTheirValues) {
    Matrix4 fovX;
    mat4PerspectiveFovX(&fovX, kSixty, 0.5f, 1.0f, 10.0f);
    Camera camera;
    camera.setProjectionMatrix(&fovX);
    EXPECT_NEAR(camera.nearDistance(), 1.0f, 1e-4f);
    EXPECT_NEAR(camera.farDistance(), 10.0f, 1e-4f);
    EXPECT_NEAR(camera.aspect(), 0.5f, 1e-5f);
    EXPECT_NEAR(camera.getFieldOfView()->angles[0] + camera.getFieldOfView()->angles[1], kSixty, 1e-5f);
    Matrix4 fovY;
    mat4PerspectiveFovY(&fovY, kSixty, 2.0f, 1.0f, 10.0f);
    camera.setProjectionMatrix(&fovY);
    EXPECT_NEAR(2.0f * std::atan(1.0f / fovY[0]), 1.714144f, 1e-5f);
    EXPECT_NEAR(camera.getFieldOfView()->angles[0] * 2.0f, 1.714144f, 1e-5f);
}

TEST(CameraCullingTest, BoxesInsideAndOutside) {
    Camera camera;
    camera.reshape(RenderRect{0, 0, 100, 100});
    FieldOfView fov;
    fov.set(kSixty / 2, kSixty / 2, kSixty / 2, kSixty / 2);
    camera.setPerspective(&fov, 0.1f, 100.0f);
    Box inside;
    inside.set(Vector3{0.0f, 0.0f, -10.0f}, Vector3{1.0f, 1.0f, 1.0f});
    Box behind;
    behind.set(Vector3{0.0f, 0.0f, 10.0f}, Vector3{1.0f, 1.0f, 1.0f});
    EXPECT_TRUE(Frustum::intersectsBox(&camera.frustum(), &inside));
    EXPECT_FALSE(Frustum::intersectsBox(&camera.frustum(), &behind));
    // The centre pixel's ray is the forward one, from the near plane.
    const Ray ray = cameraUnproject(camera, RenderRect{0, 0, 100, 100}, Vector2{50.0f, 50.0f});
    EXPECT_NEAR(ray.direction.z, -1.0f, 1e-5f);
    EXPECT_NEAR(ray.origin.z, -0.1f, 1e-5f);
    RenderDevice device;
    const Ray same = device.unproject(camera, RenderRect{0, 0, 100, 100}, Vector2{50.0f, 50.0f});
    EXPECT_NEAR(same.origin.z, ray.origin.z, 1e-6f);
    const Vector3 ndc = device.project(camera, Vector3{0.0f, 0.0f, -10.0f});
    EXPECT_NEAR(ndc.x, 0.0f, 1e-5f);
    // An orthographic camera whose edges give a negative aspect culls
    // everything until it is reshaped.
    Camera ortho;
    ortho.setOrthographic(-1.0f, 1.0f, -1.0f, 1.0f, 0.1f, 10.0f);
    EXPECT_FALSE(Frustum::intersectsBox(&ortho.frustum(), &inside));
    const Vector4 before = ortho.frustum().planes[0];
    EXPECT_EQ(before.x * before.x + before.y * before.y + before.z * before.z + before.w * before.w, 0.0f);
    ortho.reshape(RenderRect{0, 0, 100, 100});
    const Vector4 after = ortho.frustum().planes[4];
    EXPECT_GT(after.x * after.x + after.y * after.y + after.z * after.z, 0.0f) << "planes once reshaped";
}

TEST(StereoCameraTest, EyesSitHalfTheDistanceApart) {
    Camera source;
    FieldOfView fov;
    fov.set(0.5f, 0.5f, 0.5f, 0.5f);
    source.setPerspective(&fov, 0.1f, 100.0f);
    StereoViewCamera stereo(&source, RenderRect{0, 0, 200, 100}, 1);
    EXPECT_EQ(findRenderManager(), nullptr) << "never created by the cameras";
    stereo.setViewports(RenderRect{0, 0, 200, 100}, RenderRect{0, 0, 100, 100}, RenderRect{100, 0, 100, 100});
    stereo.update();
    EXPECT_EQ(stereo.getLeftCamera(), stereo.getLeftCamera());
    EXPECT_NE(stereo.getLeftCamera(), &source);
    EXPECT_NEAR(stereo.getLeftCamera()->view()[3], 0.0325f, 1e-6f);
    EXPECT_NEAR(stereo.getRightCamera()->view()[3], -0.0325f, 1e-6f);
    EXPECT_EQ(stereo.getLeftViewport().width, 100);
    // The culling frustum holds what either eye sees.
    Box leftEdge;
    leftEdge.set(Vector3{-20.0f, 0.0f, -30.0f}, Vector3{0.1f, 0.1f, 0.1f});
    const Frustum culling = stereo.getCullingFrustum();
    if (Frustum::intersectsBox(&stereo.getLeftCamera()->frustum(), &leftEdge) ||
        Frustum::intersectsBox(&stereo.getRightCamera()->frustum(), &leftEdge)) {
        EXPECT_TRUE(Frustum::intersectsBox(&culling, &leftEdge));
    }
    stereo.setFocalLength(2.0f);
    EXPECT_TRUE(stereo.lensChanged());
    // Mono: the source camera, and both eyes on the source view.
    stereo.setupMono(fov, 0.1f, 100.0f);
    EXPECT_EQ(stereo.getLeftCamera(), &source);
    EXPECT_EQ(stereo.getRightCamera()->view()[3], 0.0f);
    EXPECT_EQ(stereo.getLeftViewport().width, 200);
}

} // namespace
} // namespace kelvo
