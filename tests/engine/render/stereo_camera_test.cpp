/*
 * Pins down camera versions, aspect ratios, projection matrices, frustum culling and the two eyes
 * of the stereo camera against numbers worked out by hand. A Camera takes its lens from a
 * perspective, orthographic or matrix setter and its aspect from reshape, and its frustum follows
 * from both. StereoViewCamera wraps a source camera and gives each eye a view shifted sideways by
 * half the eye distance. It gets that distance, the lens values and the eye fields from the render
 * manager's current display when there is one, so the plain tests run without a manager while
 * StereoDisplayTest sets one up and removes it again.
 */
#include "engine/render/camera.h"
#include "engine/render/display_device.h"
#include "engine/render/render_device.h"
#include "engine/render/render_manager.h"
#include "support/hmd_double.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvo {
namespace {

// Sixty degrees in radians, pi / 3.
constexpr f32 kSixty = 1.0471976f;

TEST(CameraVersionTest, EveryUpdateTakesTheNextProcessWideVersion) {
    Camera a;
    Camera b;
    EXPECT_EQ(a.version(), 0u);
    a.update();
    b.update();
    EXPECT_NE(a.version(), b.version());
    EXPECT_GT(b.version(), a.version());
    // With 0 as the last argument the left eye is the source camera itself, not a copy; with 1, as
    // in StereoCameraTest, it is a separate camera.
    StereoViewCamera stereo(&a, RenderRect{0, 0, 100, 50}, 0);
    EXPECT_EQ(stereo.getLeftCamera(), &a);
    // The right eye has a camera of its own whose version is exactly 100000 until something
    // updates it.
    EXPECT_EQ(stereo.getRightCamera()->version(), 100000u);
}

TEST(CameraReshapeTest, SmallAspectChangesStillBumpTheVersion) {
    Camera camera;
    camera.reshape(RenderRect{0, 0, 1921, 1080});
    const f32 aspect = camera.aspect();
    EXPECT_NEAR(aspect, 1.778704f, 1e-5f);
    const u32 version = camera.version();
    // 1920 / 1080 is 1.777778, only 0.0009 from the stored 1.778704, so the old aspect is kept
    // although the version still moves on.
    camera.reshape(RenderRect{0, 0, 1920, 1080});
    EXPECT_FLOAT_EQ(camera.aspect(), aspect);
    EXPECT_GT(camera.version(), version);
    // 1920 / 1081 is 1.776133, about 0.0026 from the stored value, which is enough to replace it.
    // The tolerance lies somewhere between these two differences.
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
    // 1 / fovY[0] is the aspect times the tangent of half the angle: 2 x tan(30 degrees) =
    // 1.154701, and 2 x atan(1.154701) = 1.714144.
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
    // A box is given by its centre and its extents. The untouched view looks down negative z, so z
    // = -10 is ahead of the camera and z = 10 is behind it.
    inside.set(Vector3{0.0f, 0.0f, -10.0f}, Vector3{1.0f, 1.0f, 1.0f});
    Box behind;
    behind.set(Vector3{0.0f, 0.0f, 10.0f}, Vector3{1.0f, 1.0f, 1.0f});
    EXPECT_TRUE(Frustum::intersectsBox(&camera.frustum(), &inside));
    EXPECT_FALSE(Frustum::intersectsBox(&camera.frustum(), &behind));
    // The centre pixel's ray is the forward one, from the near plane.
    const Ray ray = cameraUnproject(camera, RenderRect{0, 0, 100, 100}, Vector2{50.0f, 50.0f});
    EXPECT_NEAR(ray.direction.z, -1.0f, 1e-5f);
    EXPECT_NEAR(ray.origin.z, -0.1f, 1e-5f);
    // The device is only constructed here, so project and unproject must work as plain arithmetic
    // on the camera, without a GL context.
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
    // The sum of squares is 0 only when all four components vanish, so this checks for a plane
    // that was zeroed and not merely a short one.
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
    // Holds only while no earlier test has left a render manager behind; StereoDisplayTest clears
    // the registry in its TearDown.
    EXPECT_EQ(findRenderManager(), nullptr) << "never created by the cameras";
    stereo.setViewports(RenderRect{0, 0, 200, 100}, RenderRect{0, 0, 100, 100}, RenderRect{100, 0, 100, 100});
    stereo.update();
    EXPECT_EQ(stereo.getLeftCamera(), stereo.getLeftCamera());
    EXPECT_NE(stereo.getLeftCamera(), &source);
    // With no display to ask, the eye distance is the default 0.065, half of it for each eye.
    // Element 3 is the x translation of the view: the left eye sits to the left, so the world
    // moves right by +0.0325.
    EXPECT_NEAR(stereo.getLeftCamera()->view()[3], 0.0325f, 1e-6f);
    EXPECT_NEAR(stereo.getRightCamera()->view()[3], -0.0325f, 1e-6f);
    EXPECT_EQ(stereo.getLeftViewport().width, 100);
    // The culling frustum holds what either eye sees.
    Box leftEdge;
    leftEdge.set(Vector3{-20.0f, 0.0f, -30.0f}, Vector3{0.1f, 0.1f, 0.1f});
    const Frustum culling = stereo.getCullingFrustum();
    // The check goes one way only: what an eye sees must not be culled, but the joint frustum may
    // hold more than the eyes do.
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

namespace kelvo {
namespace {

// The frustum test agrees with what the projection keeps on screen: a
// point box is inside exactly when its normalised device coordinates are.
TEST(CameraCullingTest, OrthographicAndPerspectiveFrustaKeepWhatTheProjectionShows) {
    Camera ortho;
    ortho.setOrthographic(-1.0f, 1.0f, -1.0f, 1.0f, 0.1f, 10.0f);
    // Needed before any comparison: these edges leave the planes at zero until a reshape, and such
    // a frustum rejects every box.
    ortho.reshape(RenderRect{0, 0, 100, 100});
    Camera perspective;
    perspective.reshape(RenderRect{0, 0, 100, 100});
    FieldOfView fov;
    fov.set(0.5f, 0.5f, 0.5f, 0.5f);
    perspective.setPerspective(&fov, 0.1f, 100.0f);
    // The points keep well clear of the edges, because a box straddling a plane would intersect
    // while its centre is off screen. In the perspective case x = -20 at depth 40 is just inside
    // (40 x tan 0.5 = 21.85), and y = -3 at depth 5 is just outside (2.73).
    const Vector3 points[] = {{0, 0, 5},   {0, 0, -5},  {0, 0, 20},  {0, 0, -15}, {3, 0, 5},
                              {0, -3, -5}, {0.5f, 0.5f, 9}, {0, 0, -50}, {0, 0, 50},  {-20, 0, -40}};
    u32 visible = 0;
    for (const Camera* camera : {&ortho, &perspective}) {
        for (const Vector3& p : points) {
            const Vector3 ndc = cameraProject(*camera, p);
            Vector4 clip;
            Matrix4 viewProjection;
            mat4Multiply(&viewProjection, camera->view(), camera->projection());
            mat4TransformVec4(&clip, viewProjection, Vector4{p.x, p.y, p.z, 1.0f});
            // Dividing by a negative w mirrors points from behind the camera back towards the
            // screen: (0, 0, 50) gets x = y = 0 and a z of about 1.006, barely out of range. The
            // sign of w settles such cases.
            const bool shown = clip.w > 0.0f && std::fabs(ndc.x) <= 1.0f && std::fabs(ndc.y) <= 1.0f &&
                               std::fabs(ndc.z) <= 1.0f;
            Box box;
            box.set(p, Vector3{0.01f, 0.01f, 0.01f});
            EXPECT_EQ(Frustum::intersectsBox(&camera->frustum(), &box), shown)
                << (camera == &ortho ? "orthographic " : "perspective ") << p.x << "," << p.y << "," << p.z;
            visible += shown ? 1 : 0;
        }
    }
    // Without this, a frustum and a projection that both reject everything would agree on every
    // point and pass.
    EXPECT_GE(visible, 4u);
}

// The render manager's displays answer the stereo camera's display queries.
class StereoDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceRegistry::init();
        DisplayDescription d;
        d.type = DT_LENS_STEREO;
        d.width = 1280;
        d.height = 720;
        d.interpupillaryDistance = 0.07f;
        m_lens = new LensStereoDisplay(d);
        m_lens->init(nullptr);
        // static_cast checks nothing, so the display's handler must really be an HmdDouble.
        // m_factory is a member and therefore in place before SetUp runs.
        m_hmd = static_cast<test::HmdDouble*>(m_lens->getHeadMountedDisplay());
        getRenderManager()->setDisplay(DT_LENS_STEREO, m_lens);
        getRenderManager()->setCurrentDisplay(m_lens);
    }
    void TearDown() override { ServiceRegistry::destroyAll(); }

    test::HmdFactoryGuard m_factory;
    LensStereoDisplay* m_lens = nullptr;
    test::HmdDouble* m_hmd = nullptr;
};

// Answers with a projection of its own for each eye; 3 and 4 in the first element tell which eye
// was asked for.
class EyeProjectionDisplay : public MonoDisplay {
public:
    EyeProjectionDisplay() : MonoDisplay(DisplayDescription()) {}
    bool hasEyeProjection() override { return true; }
    Matrix4 getEyeProjection(u32 eye, f32, f32) override {
        Matrix4 m;
        m[0] = eye == 0 ? 3.0f : 4.0f;
        return m;
    }
};

TEST_F(StereoDisplayTest, TheLensDisplayGivesDistanceLensAndEyeFields) {
    // Set before the stereo camera is built, because its constructor already reads the lens
    // values: the checks below come before any update.
    m_hmd->coefficients[1] = 0.3f;
    Camera source;
    FieldOfView fov;
    fov.set(0.5f, 0.5f, 0.5f, 0.5f);
    source.setPerspective(&fov, 0.1f, 100.0f);
    StereoViewCamera stereo(&source, RenderRect{0, 0, 200, 100}, 1);
    EXPECT_FLOAT_EQ(stereo.interpupillaryDistance(), 0.07f);
    EXPECT_EQ(stereo.lensCorrection()[1], 0.3f);
    EXPECT_TRUE(stereo.lensChanged());
    // Each eye's projection comes from the handler's field of view.
    m_hmd->fov[0][1].set(0.3f, 0.4f, 0.5f, 0.2f);
    m_hmd->fov[1][1].set(0.3f, 0.4f, 0.2f, 0.5f);
    stereo.update();
    for (u32 eye = 0; eye < 2; ++eye) {
        const FieldOfView& f = m_hmd->fov[eye][1];
        Matrix4 expected;
        // Each edge is the tangent of its angle times the near distance, with left and bottom
        // negated. For eye 0 the left edge is -tan(0.5) x 0.1 = -0.0546 and the right one tan(0.2)
        // x 0.1 = 0.0203.
        mat4Frustum(&expected, -std::tan(f.angles[2]) * 0.1f, std::tan(f.angles[3]) * 0.1f,
                    -std::tan(f.angles[1]) * 0.1f, std::tan(f.angles[0]) * 0.1f, 0.1f, 100.0f);
        const Camera* camera = eye == 0 ? stereo.getLeftCamera() : stereo.getRightCamera();
        for (u32 k = 0; k < 16; ++k) {
            EXPECT_FLOAT_EQ(camera->projection()[k], expected[k]) << eye << " " << k;
        }
    }
    // The current display's distance scalar.
    m_lens->setInterpupillaryDistanceScale(2.0f);
    stereo.setViewMatrix(Matrix4());
    // The distance 0.07 doubled is 0.14, and half of that is each eye's shift.
    EXPECT_NEAR(stereo.getLeftCamera()->view()[3], 0.07f, 1e-6f);
    // A handler without viewer data: the source field stays.
    m_hmd->setFov(0.0f, 0.0f, 0.0f, 0.0f);
    stereo.update();
    Matrix4 symmetric;
    mat4Frustum(&symmetric, -std::tan(0.5f) * 0.1f, std::tan(0.5f) * 0.1f, -std::tan(0.5f) * 0.1f,
                std::tan(0.5f) * 0.1f, 0.1f, 100.0f);
    EXPECT_FLOAT_EQ(stereo.getLeftCamera()->projection()[0], symmetric[0]);
    // Four zero angles taken at face value would give a frustum of no height, and the division by
    // it an infinity or NaN here.
    EXPECT_TRUE(std::isfinite(stereo.getRightCamera()->projection()[5]));
    // A display with eye projections of its own.
    EyeProjectionDisplay own;
    getRenderManager()->setCurrentDisplay(&own);
    stereo.update();
    EXPECT_EQ(stereo.getLeftCamera()->projection()[0], 3.0f);
    EXPECT_EQ(stereo.getRightCamera()->projection()[0], 4.0f);
    // own lives on the stack and dies before TearDown runs, so the manager must let go of it
    // first.
    getRenderManager()->setCurrentDisplay(nullptr);
}

TEST_F(StereoDisplayTest, AFailedQueryLeavesTheDefaults) {
    // Must come before the stereo camera is built, since that is when the lens query is made.
    m_hmd->queryAnswer = false;
    Camera source;
    StereoViewCamera stereo(&source, RenderRect{0, 0, 200, 100}, 0);
    EXPECT_FALSE(stereo.lensChanged());
    EXPECT_EQ(stereo.lensCorrection()[1], 0.2626f);
    // The lens display's distance still reaches the view matrix.
    stereo.setViewMatrix(Matrix4());
    EXPECT_FLOAT_EQ(stereo.interpupillaryDistance(), 0.07f);
    // setViewMatrix is the only call made since the flag was seen down, so it is what raises it.
    EXPECT_TRUE(stereo.lensChanged());
}

} // namespace
} // namespace kelvo
