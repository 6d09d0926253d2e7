// Display devices: their answers, the lens mesh as a function of the
// head-mounted handler's values, the cube faces, and what each presents
// into the window (the GL cases run again on an ES 2 context).

#include "engine/filesystem/filesystem.h"
#include "engine/lua/application_base.h"
#include "engine/render/automatic_uniforms.h"
#include "engine/render/display_device.h"
#include "engine/render/render_manager.h"
#include "engine/render/render_target.h"
#include "engine/render/texture.h"
#include "engine/scene/sg_node.h"
#include "support/hmd_double.h"
#include "support/render_fixture.h"
#include "support/shader_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace kelvo {
namespace {

// The smallest concrete application: the overrides do nothing or report success, because the tests
// need only the base class's argument parsing and supersample factor.
class TestApplication : public ApplicationBase {
public:
    bool start() override { return true; }
    void pause() override {}
    void resume() override {}
    void stop() override {}
    void rotation(u32) override {}
    void update() override {}
    void render() override {}
    bool loadStory() override { return true; }
};

DisplayDescription description(u32 type, u32 width, u32 height, i32 divisor = 1) {
    DisplayDescription d;
    d.type = type;
    d.width = width;
    d.height = height;
    d.divisor = divisor;
    return d;
}

// The registry (for the render manager the handler and displays ask) lives
// for one test.
class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override { ServiceRegistry::init(); }
    void TearDown() override { ServiceRegistry::destroyAll(); }

    // A lens display over a double, made without GL.
    std::unique_ptr<LensStereoDisplay> lens(u32 width, u32 height, test::HmdDouble** handler) {
        auto display = std::make_unique<LensStereoDisplay>(description(DT_LENS_STEREO, width, height));
        // Without a device init still creates the handler, so mesh and viewport maths can be
        // tested on the CPU. The handler is reached through the display, so callers use the
        // returned pointer only while they hold the display.
        display->init(nullptr);
        *handler = static_cast<test::HmdDouble*>(display->getHeadMountedDisplay());
        return display;
    }

    // While this guard lives, displays get an HmdDouble as their handler. The unchecked
    // static_cast in lens() depends on it.
    test::HmdFactoryGuard m_factory;
};

TEST_F(DisplayTest, TheFactoryMakesFourKindsWithTheirAnswers) {
    // 4 is the first value past the known types and 0xFFFFFFFF the largest possible one; both must
    // give null, not a default display.
    EXPECT_EQ(createDisplayDevice(description(4, 0, 0)), nullptr);
    EXPECT_EQ(createDisplayDevice(description(0xFFFFFFFFu, 0, 0)), nullptr);
    // Indexed by type: type 1 is the one that renders two views.
    const u32 views[4] = {1, 2, 1, 1};
    for (u32 type = 0; type < 4; ++type) {
        std::unique_ptr<DisplayDevice> d(createDisplayDevice(description(type, 720, 1280)));
        ASSERT_NE(d, nullptr);
        SCOPED_TRACE(type);
        EXPECT_EQ(d->getType(), type);
        EXPECT_EQ(d->getViewCount(), views[type]);
        // 720 x 1280 is taller than wide, so the answer comes from the described size before any
        // resize.
        EXPECT_TRUE(d->isPortrait());
        EXPECT_TRUE(d->reservedFlag());
        EXPECT_FALSE(d->wantsNoSwapInterval());
        EXPECT_FALSE(d->hasEyeProjection());
        EXPECT_FALSE(d->graphFlagA());
        EXPECT_TRUE(d->graphFlagB());
        EXPECT_FALSE(d->isRoomBasedVR());
        EXPECT_FALSE(d->hasSensorFusionTranslation());
        EXPECT_EQ(d->rendersCubeFaces(), type == DT_CUBE);
        const Matrix4 p = d->getEyeProjection(0, 0.1f, 10.0f);
        // The two ends of the expected range come from separate calls, so this needs
        // mat4Identity() to return a reference to one lasting object.
        EXPECT_EQ(std::vector<f32>(p.m, p.m + 16), std::vector<f32>(mat4Identity().m, mat4Identity().m + 16));
        if (type != DT_LENS_STEREO) {
            EXPECT_EQ(d->getHeadMountedDisplay(), nullptr);
            EXPECT_EQ(d->getRenderWidth(), 0);
            EXPECT_FALSE(d->hasFixedRenderSize());
            // Recognisable values, so that a refused query which still wrote to its output would
            // show.
            Quaternion q{1.0f, 2.0f, 3.0f, 4.0f};
            EXPECT_FALSE(d->getSensorRotation(&q));
            EXPECT_FALSE(d->getSensorFusionOrientation(&q));
            EXPECT_EQ(q.x, 1.0f);
            EXPECT_EQ(d->getLensCenter(0).x, 0.0f);
        }
    }
}

TEST_F(DisplayTest, MonoViewportsFollowTheDivisor) {
    struct Case {
        i32 divisor;
        RenderRect viewport;
    };
    // Divisor 2 halves 1280 x 720 to 640 x 360. Divisor 0 must give an empty rectangle and not
    // divide.
    const Case cases[] = {{1, {0, 0, 1280, 720}}, {2, {0, 0, 640, 360}}, {0, {0, 0, 0, 0}}};
    for (const Case& c : cases) {
        for (u32 type : {DT_MONO, DT_MONO_360, DT_CUBE}) {
            // Described as 0 x 0, so the viewport and the landscape answer below can come only
            // from resize().
            std::unique_ptr<DisplayDevice> d(createDisplayDevice(description(type, 0, 0, c.divisor)));
            d->resize(1280, 720);
            EXPECT_EQ(d->outputViewport(), c.viewport) << c.divisor << " " << type;
            EXPECT_FALSE(d->isPortrait());
        }
    }
}

TEST_F(DisplayTest, NoDistortionAndEqualLensCentresGiveThePlainMapping) {
    test::HmdDouble* hmd = nullptr;
    auto display = lens(1280, 720, &hmd);
    // The lens sits off the middle, but at the same place for eye and screen. The shift taken out
    // before the distortion is then put back after it, and the two cancel.
    hmd->setLensCentres(0.4f, 0.6f);
    hmd->coefficients[1] = 0.0f;
    display->activate();
    std::vector<LensStereoDisplay::MeshVertex> mesh(LensStereoDisplay::kGridVertices);
    for (u32 eye = 0; eye < 2; ++eye) {
        display->computeMesh(eye, mesh.data());
        for (u32 i = 0; i <= 30; ++i) {
            for (u32 j = 0; j <= 30; ++j) {
                // The grid is 31 x 31 points, stored row by row: column j of row i is at j + 31 *
                // i, with 960 as the last index.
                const LensStereoDisplay::MeshVertex& v = mesh[j + 31 * i];
                // Maps columns 0, 15 and 30 to -1, 0 and 1; the texture coordinate then runs from
                // 0 to 1.
                const f32 u = 2.0f * static_cast<f32>(j) / 30.0f - 1.0f;
                const f32 w = 2.0f * static_cast<f32>(i) / 30.0f - 1.0f;
                ASSERT_NEAR(v.texcoord[0], u * 0.5f + 0.5f, 1e-5f) << i << " " << j;
                ASSERT_NEAR(v.texcoord[1], w * 0.5f + 0.5f, 1e-5f) << i << " " << j;
                // Positions are compared exactly, since they are the grid values themselves, while
                // the texture coordinates pass through the lens maths and need a tolerance.
                ASSERT_EQ(v.position[0], u);
                ASSERT_EQ(v.position[1], w);
                ASSERT_EQ(v.color[3], 1.0f);
            }
        }
    }
}

// The mesh formulas in double, for one grid point.
void expectedTexcoord(const f32 c[4], double ex, double ey, double sx, double sy, const FieldOfView& fov, double s,
                      u32 i, u32 j, double* outS, double* outT) {
    // The distortion is an odd polynomial in r, and c[0] takes no part. With 0.24, 0.24 and 1, a
    // radius of 0.5 becomes 0.5 * (0.015 + 0.06 + 1) = 0.5375.
    auto D = [&](double r) { return r * (c[1] * r * r * r * r + c[2] * r * r + c[3]); };
    // The wider of the two opposite half angles sets the extent, divided by the field scale s.
    // Angles 0.6 and 0.9 with scale 1.25 give tan(0.9) / 1.25, about 1.008.
    const double tx = std::max(std::tan(double(fov.angles[2])), std::tan(double(fov.angles[3]))) / s;
    const double ty = std::max(std::tan(double(fov.angles[0])), std::tan(double(fov.angles[1]))) / s;
    const double u = 2.0 * j / 30.0 - 1.0;
    const double v = 2.0 * i / 30.0 - 1.0;
    // The grid point is measured from the lens centre and divided by the distance to the farther
    // edge, which thereby lands on tx. With ex = 0.4 the centre is at -0.2, and u = 1 gives 1.2 /
    // 1.2 * tx.
    const double px = (u - (2 * ex - 1)) * tx / (2 * std::fabs(ex - 0.5) + 1);
    const double py = (v - (2 * ey - 1)) * ty / (2 * std::fabs(ey - 0.5) + 1);
    const double r = std::sqrt(px * px + py * py);
    // At the lens centre D(r) / r would be 0 / 0. Any finite factor serves there, as px and py are
    // practically 0. The results below also divide by D(tx) / tx, which brings a point at radius
    // tx on the axis back to tx.
    const double k = r < 1.1920929e-7 ? 1.0 : D(r) / r;
    *outS = ((px * k) / (D(tx) / tx) / (tx / (2 * std::fabs(sx - 0.5) + 1)) + 2 * sx - 1) * 0.5 + 0.5;
    *outT = ((py * k) / (D(ty) / ty) / (ty / (2 * std::fabs(sy - 0.5) + 1)) + 2 * sy - 1) * 0.5 + 0.5;
}

TEST_F(DisplayTest, TheDistortedMeshFollowsTheLensFormulas) {
    test::HmdDouble* hmd = nullptr;
    auto display = lens(1280, 720, &hmd);
    hmd->coefficients[0] = 0.0f;
    hmd->coefficients[1] = 0.24f;
    hmd->coefficients[2] = 0.24f;
    hmd->coefficients[3] = 1.0f;
    for (u32 eye = 0; eye < 2; ++eye) {
        hmd->fov[eye][0].set(0.7f, 0.8f, 0.6f + 0.1f * eye, 0.9f);
        // The eyes differ in screen lens x (0.45 and 0.55) and in eye lens y (0.5 and 0.45), so a
        // mesh built from the other eye's values would not match.
        hmd->lensX[eye][1] = 0.45f + 0.1f * eye; // screen
        hmd->lensY[eye][1] = 0.55f;
        hmd->lensX[eye][0] = 0.4f; // eye
        hmd->lensY[eye][0] = 0.5f - 0.05f * eye;
    }
    // Must equal the 1.25 handed to expectedTexcoord() below.
    display->setFieldOfViewScale(1.25f);
    display->activate();
    std::vector<LensStereoDisplay::MeshVertex> mesh(LensStereoDisplay::kGridVertices);
    // Pairs of row and column: the four corners, the middle and two uneven points. {7, 22} is
    // vertex 22 + 31 * 7 = 239; unequal pairs would expose swapped rows and columns.
    const u32 points[][2] = {{0, 0}, {15, 15}, {30, 0}, {7, 22}, {30, 30}, {0, 30}, {12, 3}};
    for (u32 eye = 0; eye < 2; ++eye) {
        display->computeMesh(eye, mesh.data());
        for (const auto& p : points) {
            double s = 0.0;
            double t = 0.0;
            expectedTexcoord(hmd->coefficients, hmd->lensX[eye][0], hmd->lensY[eye][0], hmd->lensX[eye][1],
                             hmd->lensY[eye][1], hmd->fov[eye][0], 1.25, p[0], p[1], &s, &t);
            const LensStereoDisplay::MeshVertex& v = mesh[p[1] + 31 * p[0]];
            EXPECT_NEAR(v.texcoord[0], s, 1e-5) << eye << " " << p[0] << " " << p[1];
            EXPECT_NEAR(v.texcoord[1], t, 1e-5) << eye << " " << p[0] << " " << p[1];
        }
    }
}

TEST_F(DisplayTest, PortraitTurnsTheMeshAndSwapsTheEyes) {
    test::HmdDouble* hmd = nullptr;
    auto display = lens(1280, 720, &hmd);
    hmd->setViewport(0, 0, 0, 640, 720);
    hmd->setViewport(1, 640, 10, 600, 700);
    display->resize(1280, 720);
    // In landscape the handler's rectangles are passed on unchanged.
    EXPECT_EQ(display->eyeViewport(0), (RenderRect{0, 0, 640, 720}));
    EXPECT_EQ(display->eyeViewport(1), (RenderRect{640, 10, 600, 700}));
    display->resize(720, 1280);
    // In portrait each eye takes the other eye's rectangle with x and y, and width and height,
    // exchanged: eye 1's {640, 10, 600, 700} becomes {10, 640, 700, 600} for eye 0.
    EXPECT_EQ(display->eyeViewport(0), (RenderRect{10, 640, 700, 600}));
    EXPECT_EQ(display->eyeViewport(1), (RenderRect{0, 0, 720, 640}));
    std::vector<LensStereoDisplay::MeshVertex> mesh(LensStereoDisplay::kGridVertices);
    display->computeMesh(0, mesh.data());
    for (u32 i = 0; i <= 30; i += 5) {
        for (u32 j = 0; j <= 30; j += 3) {
            const f32 u = 2.0f * static_cast<f32>(j) / 30.0f - 1.0f;
            const f32 v = 2.0f * static_cast<f32>(i) / 30.0f - 1.0f;
            // (u, v) goes to (v, -u), a quarter turn clockwise: the right end (1, 0) of the grid
            // moves to the bottom, (0, -1).
            EXPECT_EQ(mesh[j + 31 * i].position[0], v);
            EXPECT_EQ(mesh[j + 31 * i].position[1], -u);
        }
    }
    EXPECT_TRUE(display->hasSensorRotation());
}

// Every texture coordinate of both eyes is a number, and it is the plain
// mapping.
void expectPlainMesh(LensStereoDisplay* display) {
    std::vector<LensStereoDisplay::MeshVertex> mesh(LensStereoDisplay::kGridVertices);
    for (u32 eye = 0; eye < 2; ++eye) {
        display->computeMesh(eye, mesh.data());
        for (u32 k = 0; k < LensStereoDisplay::kGridVertices; ++k) {
            // Undoes the row-by-row index: k = 239 is column 22 of row 7, which gives u = 0.467
            // and v = -0.533.
            const f32 u = 2.0f * static_cast<f32>(k % 31) / 30.0f - 1.0f;
            const f32 v = 2.0f * static_cast<f32>(k / 31) / 30.0f - 1.0f;
            // No difference to a NaN is within the tolerance, so this one check also proves that
            // the coordinate is a number. A failure leaves this helper only; the calling test goes
            // on.
            ASSERT_NEAR(mesh[k].texcoord[0], u * 0.5f + 0.5f, 1e-6f) << eye << " " << k;
            ASSERT_NEAR(mesh[k].texcoord[1], v * 0.5f + 0.5f, 1e-6f) << eye << " " << k;
        }
    }
}

TEST_F(DisplayTest, WithoutViewerDataTheMeshKeepsThePlainMapping) {
    // Zero fields (a query that found no viewer), lens centres that are no
    // number, and coefficients that flatten the lens.
    {
        test::HmdDouble* hmd = nullptr;
        auto display = lens(1280, 720, &hmd);
        // The tangents of zero angles are 0, so the mesh extent is 0 and scaling by it would give
        // 0 / 0.
        hmd->setFov(0.0f, 0.0f, 0.0f, 0.0f);
        hmd->coefficients[1] = 0.24f;
        display->activate();
        expectPlainMesh(display.get());
    }
    {
        test::HmdDouble* hmd = nullptr;
        auto display = lens(1280, 720, &hmd);
        hmd->setLensCentres(std::nanf(""), 0.5f);
        hmd->coefficients[1] = 0.24f;
        display->activate();
        expectPlainMesh(display.get());
        EXPECT_EQ(display->getLensCenter(0).x, 0.0f) << "no number counts as the middle";
        EXPECT_EQ(display->getLensCenter(1).y, 0.0f);
    }
    {
        test::HmdDouble* hmd = nullptr;
        auto display = lens(1280, 720, &hmd);
        // Normalising by the distortion at the edge would divide by 0 here, so the mesh has to
        // fall back to the undistorted mapping.
        hmd->coefficients[3] = 0.0f; // D(r) / r is 0 at every r
        hmd->coefficients[1] = 0.0f;
        display->activate();
        expectPlainMesh(display.get());
    }
}

TEST_F(DisplayTest, TheDefaultHandlerWithoutAViewerGivesAPlainMesh) {
    // Takes precedence over the fixture's guard for this test and selects the default handler. It
    // is declared before the display, so it outlives it.
    test::HmdFactoryGuard real(true);
    auto display = std::make_unique<LensStereoDisplay>(description(DT_LENS_STEREO, 1280, 720));
    display->init(nullptr);
    ASSERT_NE(display->getHeadMountedDisplay(), nullptr);
    EXPECT_FALSE(display->getHeadMountedDisplay()->queryDisplay());
    EXPECT_TRUE(display->hasFixedRenderSize());
    // Current, the handler answers its zero fields: 0 / 0 lens centres.
    getRenderManager()->setCurrentDisplay(display.get());
    // The raw query lets the NaN through; getLensCenter() and the mesh are where it is replaced by
    // the middle.
    EXPECT_TRUE(std::isnan(display->getLensCenterX(0, true)));
    display->activate();
    expectPlainMesh(display.get());
    // An eye index of -1 names no eye and is answered with the middle.
    const Vector2 mid = display->getLensCenter(-1);
    EXPECT_EQ(mid.x, 0.0f);
    EXPECT_EQ(mid.y, 0.0f);
    // The manager was given a plain pointer, so it is cleared before the display is destroyed at
    // the end of the test. The checks below also need the display not to be current.
    getRenderManager()->setCurrentDisplay(nullptr);
    // Not current: the 25-degree fields give centred lenses.
    EXPECT_FLOAT_EQ(display->getLensCenterX(1, false), 0.5f);
    const FieldOfView fov = display->getEyeFov(0, false);
    // 0.4363323 radians are 25 degrees.
    EXPECT_NEAR(fov.angles[0], 0.4363323f, 1e-6f);
}

TEST_F(DisplayTest, LensSensorAnswersRenderSizeAndHeadTracking) {
    test::HmdDouble* hmd = nullptr;
    auto display = lens(1280, 720, &hmd);
    Quaternion q{0.1f, 0.2f, 0.3f, 0.4f};
    // In landscape there is nothing to correct: the query answers false and leaves q as it was.
    EXPECT_FALSE(display->getSensorRotation(&q));
    EXPECT_EQ(q.x, 0.1f);
    EXPECT_EQ(q.w, 0.4f);
    EXPECT_FALSE(display->hasSensorRotation());
    display->resize(720, 1280);
    ASSERT_TRUE(display->getSensorRotation(&q));
    Quaternion expected;
    // A turn of -90 degrees about z, the same quarter turn that the portrait mesh makes. The
    // comparison is exact because the display must use this very angle.
    quatFromAxisAngle(&expected, Vector3{0.0f, 0.0f, 1.0f}, -1.5707964f);
    EXPECT_EQ(q.x, expected.x);
    EXPECT_EQ(q.z, expected.z);
    EXPECT_EQ(q.w, expected.w);

    hmd->renderWidth = 500;
    hmd->renderHeight = 301;
    EXPECT_EQ(display->getRenderWidth(), 500) << "no application: factor 1";
    {
        // The application is not handed to the display. That it exists is enough for its factor to
        // be used, and the block ends its life before the tracking checks.
        TestApplication app;
        const char* twice[] = {"-ssaa", "2"};
        app.parseArgs(twice, 2);
        ASSERT_EQ(app.m_supersampleScale, 2.0f);
        EXPECT_EQ(display->getRenderWidth(), 1000);
        EXPECT_EQ(display->getRenderHeight(), 602);
        app.m_supersampleScale = 0.0f;
        EXPECT_EQ(display->getRenderWidth(), 500) << "a factor not above 0 counts as 1";
        app.m_supersampleScale = 1.5f;
        // 301 * 1.5 = 451.5, and the fraction is dropped rather than rounded up.
        EXPECT_EQ(display->getRenderHeight(), 451);
    }

    // Head tracking starts once while active and stops on deactivate.
    hmd->tracking = true;
    display->activate();
    display->activate();
    EXPECT_EQ(hmd->starts, 0u) << "no meshes without a device: nothing started";
    // The handler offers tracking but is not yet active, so there is no orientation to give.
    EXPECT_FALSE(display->hasSensorFusionOrientation());
    hmd->trackingActive = true;
    hmd->headPose = Matrix4();
    // The pose is a pure rotation with a known quaternion, so the matrix-to-quaternion conversion
    // can be checked against its source.
    quatToMatrix4(expected, &hmd->headPose);
    Quaternion pose;
    ASSERT_TRUE(display->getSensorFusionOrientation(&pose));
    // q and -q are the same rotation, so only the size of w is compared.
    EXPECT_NEAR(std::fabs(pose.w), std::fabs(expected.w), 1e-6f);
    EXPECT_NEAR(pose.x * pose.x + pose.y * pose.y + pose.z * pose.z + pose.w * pose.w, 1.0f, 1e-6f);
    display->deactivate();
    EXPECT_EQ(hmd->stops, 1u);
    // A second deactivate finds tracking already stopped and must not stop it again.
    display->deactivate();
    EXPECT_EQ(hmd->stops, 1u);
}

TEST_F(DisplayTest, CubeFacesTurnTheCameraByTheirLiteralAngles) {
    std::unique_ptr<DisplayDevice> cube(createDisplayDevice(description(DT_CUBE, 64, 32)));
    struct Case {
        Vector3 axis;
        f32 angle;
    };
    // In order the faces look along +X, -X, up, down, -Z and +Z. The angles are 1.57 and 3.14, not
    // pi / 2 and pi, and the exact comparison below would fail with the more precise values.
    const Case cases[6] = {{{0, 1, 0}, -1.57f}, {{0, 1, 0}, 1.57f}, {{1, 0, 0}, 1.57f},
                           {{1, 0, 0}, -1.57f}, {{0, 1, 0}, 0.0f},  {{0, 1, 0}, 3.14f}};
    SGTransform camera;
    for (u32 face = 0; face < 6; ++face) {
        // One camera serves all faces, so each call has to replace the rotation; adding to the
        // previous one would fail from the second face on.
        cube->setupCubeFace(face, &camera);
        Quaternion expected;
        quatFromAxisAngle(&expected, cases[face].axis, cases[face].angle);
        const Quaternion& q = camera.localSrt().rotation;
        EXPECT_EQ(q.x, expected.x) << face;
        EXPECT_EQ(q.y, expected.y) << face;
        EXPECT_EQ(q.z, expected.z) << face;
        EXPECT_EQ(q.w, expected.w) << face;
    }
    const Quaternion before = camera.localSrt().rotation;
    // Face 6 is past the end and must leave the camera alone; a null camera, below, must simply be
    // ignored.
    cube->setupCubeFace(6, &camera);
    EXPECT_EQ(camera.localSrt().rotation.y, before.y);
    EXPECT_EQ(camera.localSrt().rotation.w, before.w);
    cube->setupCubeFace(0, nullptr);
}

TEST(LensDistortion, TheInverseUndoesTheDistortionAndAlwaysStops) {
    // With no negative coefficient and a linear term of 1 the polynomial rises steadily, so each
    // radius has exactly one inverse.
    const f32 c[4] = {0.0f, 0.24f, 0.22f, 1.0f};
    for (f32 r : {0.0f, 0.1f, 0.5f, 1.0f, 1.7f}) {
        EXPECT_NEAR(lensDistort(c, lensUndistort(c, r)), r, 2e-4f) << r;
    }
    EXPECT_FLOAT_EQ(lensDistort(c, 0.5f), 0.5f * (0.24f * 0.0625f + 0.22f * 0.25f + 1.0f));
    const f32 flat[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // A lens that maps every radius to 0 has no inverse, so only a finite answer is asked for.
    EXPECT_TRUE(std::isfinite(lensUndistort(flat, 0.5f)));
    const f32 nan[4] = {0.0f, std::nanf(""), 0.0f, 1.0f};
    // Nothing is compared: the point is that the search ends even when its error is never a
    // number.
    lensUndistort(nan, 0.5f);
    // The third argument limits the number of steps.
    EXPECT_NEAR(lensUndistort(c, 0.8f, 1), 0.0f, 2.0f) << "one step, bounded";
}

// GL: what the displays present.

class DisplayGlTest : public test::RenderDeviceTest {
protected:
    // The pixel checks below read the window as 128 x 72, so their viewports and indices depend on
    // this size.
    EGLint surfaceWidth() const override { return 128; }
    EGLint surfaceHeight() const override { return 72; }

    void SetUp() override {
        test::RenderDeviceTest::SetUp();
        ServiceRegistry::init();
        FileSystemRegistry::createDefaults();
        // The passes find "common:" below the build's directory.
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        m_cwd = cwd;
        const std::string common = test::commonDir();
        // Moves to the parent of the common directory, so "/a/common" gives "/a". The working
        // directory belongs to the whole process, which is why TearDown() restores it first.
        ASSERT_EQ(chdir(common.substr(0, common.rfind('/')).c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(m_cwd.c_str()), 0);
        // Services and file systems go before the base class takes down the device, the reverse of
        // SetUp().
        ServiceRegistry::destroyAll();
        FileSystemRegistry::destroyAll();
        test::RenderDeviceTest::TearDown();
    }

    // A target of w x h whose four quadrants hold the colours (bottom-left,
    // bottom-right, top-left, top-right).
    RenderTarget* quadrants(u32 w, u32 h, const u8 colours[4][4]) {
        // The caller must release the target with destroyRenderTarget(). Width and height should
        // be even: the halves are rounded down, so an odd size would leave a row or column without
        // a colour.
        RenderTarget* target = m_device->createRenderTarget(w, h, false, 1);
        EXPECT_TRUE(target->attach(0, PF_RGBA8, AK_TEXTURE_2D, 1));
        target->bind();
        glEnable(GL_SCISSOR_TEST);
        for (u32 q = 0; q < 4; ++q) {
            // Bit 0 of q picks the right half and bit 1 the upper half, as GL counts y from the
            // bottom. The quadrant numbers in the tests below use the same bits.
            glScissor((q & 1) ? static_cast<GLint>(w / 2) : 0, (q & 2) ? static_cast<GLint>(h / 2) : 0,
                      static_cast<GLsizei>(w / 2), static_cast<GLsizei>(h / 2));
            m_device->setClearColor(colours[q][0] / 255.0f, colours[q][1] / 255.0f, colours[q][2] / 255.0f,
                                    colours[q][3] / 255.0f);
            m_device->clear(1);
        }
        glDisable(GL_SCISSOR_TEST);
        // The scissor test was switched by direct GL calls, past the device, so a known render
        // state is applied again before anything is drawn.
        m_device->applyRenderState(&defaultRenderState);
        return target;
    }

    void clearWindow() {
        // quadrants() leaves its own target bound, so the window has to be bound again or the
        // clear would hit the target.
        m_device->bindDefaultFramebuffer();
        m_device->setClearColor(0, 0, 0, 1);
        m_device->clear(1);
    }

    std::string m_cwd;
    test::HmdFactoryGuard m_factory;
};

bool near(const unsigned char* p, const u8 rgba[4], int tolerance) {
    // Compares red, green and blue only; alpha is ignored, and a difference equal to the tolerance
    // still passes.
    for (int k = 0; k < 3; ++k) {
        if (std::abs(int(p[k]) - int(rgba[k])) > tolerance) {
            return false;
        }
    }
    return true;
}

TEST_F(DisplayGlTest, MonoPresentsTheTargetIntoItsViewport) {
    const u8 colours[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}};
    const u8 black[4] = {0, 0, 0, 255};
    for (u32 type : {DT_MONO, DT_MONO_360}) {
        for (i32 divisor : {1, 2}) {
            SCOPED_TRACE(std::to_string(type) + " / " + std::to_string(divisor));
            std::unique_ptr<DisplayDevice> display(createDisplayDevice(description(type, 128, 72, divisor)));
            display->init(m_device);
            ASSERT_NE(display->presentPass().program(), nullptr);
            // The target is as large as the viewport, so each texel falls on one pixel and a
            // tolerance of 1 is enough even along the quadrant borders.
            const i32 w = 128 / divisor;
            const i32 h = 72 / divisor;
            RenderTarget* target = quadrants(static_cast<u32>(w), static_cast<u32>(h), colours);
            clearWindow();
            display->present(0, &target);
            std::vector<unsigned char> pixels = test::readPixels(0, 0, 128, 72);
            EXPECT_TRUE(near(&pixels[(36 * 128 + 64) * 4], black, 0)) << "count 0 presents nothing";
            display->present(1, &target);
            pixels = test::readPixels(0, 0, 128, 72);
            for (i32 y = 0; y < 72; ++y) {
                for (i32 x = 0; x < 128; ++x) {
                    const unsigned char* p = &pixels[(y * 128 + x) * 4];
                    // With divisor 2 the picture fills only the lower left 64 x 36 pixels, and the
                    // rest must stay black.
                    if (x >= w || y >= h) {
                        ASSERT_TRUE(near(p, black, 1)) << x << "," << y;
                    } else {
                        const u32 q = (x >= w / 2 ? 1u : 0u) | (y >= h / 2 ? 2u : 0u);
                        ASSERT_TRUE(near(p, colours[q], 1)) << x << "," << y;
                    }
                }
            }
            m_device->destroyRenderTarget(target);
        }
    }
}

TEST_F(DisplayGlTest, LensPresentsEachEyeIntoItsViewport) {
    auto display = std::make_unique<LensStereoDisplay>(description(DT_LENS_STEREO, 128, 72));
    display->init(m_device);
    test::HmdDouble* hmd = static_cast<test::HmdDouble*>(display->getHeadMountedDisplay());
    hmd->setViewport(0, 4, 4, 56, 64);
    hmd->setViewport(1, 68, 4, 56, 64);
    hmd->coefficients[1] = 0.0f;
    display->resize(128, 72);
    // With a device the meshes can be built, so activation succeeds and tracking starts, unlike in
    // the case without GL.
    ASSERT_TRUE(display->activate());
    EXPECT_EQ(hmd->starts, 1u);
    display->activate();
    EXPECT_EQ(hmd->starts, 1u) << "already tracking";
    ASSERT_NE(display->stereoPass().program(), nullptr);
    EXPECT_NE(display->passthroughPass().program(), nullptr);
    const u8 red[4][4] = {{255, 0, 0, 255}, {255, 0, 0, 255}, {255, 0, 0, 255}, {255, 0, 0, 255}};
    const u8 green[4][4] = {{0, 255, 0, 255}, {0, 255, 0, 255}, {0, 255, 0, 255}, {0, 255, 0, 255}};
    RenderTarget* eyes[2] = {quadrants(32, 32, red), quadrants(32, 32, green)};
    const u32 before = AutomaticUniforms::viewVersion();
    display->present(2, eyes);
    EXPECT_EQ(AutomaticUniforms::viewVersion(), before + 2) << "one view per eye";
    const std::vector<unsigned char> pixels = test::readPixels(0, 0, 128, 72);
    const u8 black[4] = {0, 0, 0, 255};
    for (i32 y = 0; y < 72; ++y) {
        for (i32 x = 0; x < 128; ++x) {
            const unsigned char* p = &pixels[(y * 128 + x) * 4];
            const bool inY = y >= 4 && y < 68;
            // Eye 0 covers columns 4 to 59 and eye 1 columns 68 to 123, both in rows 4 to 67. The
            // border and the gap between the eyes must stay black.
            if (inY && x >= 4 && x < 60) {
                ASSERT_TRUE(near(p, red[0], 1)) << x << "," << y;
            } else if (inY && x >= 68 && x < 124) {
                ASSERT_TRUE(near(p, green[0], 1)) << x << "," << y;
            } else {
                ASSERT_TRUE(near(p, black, 1)) << x << "," << y;
            }
        }
    }
    display->deactivate();
    EXPECT_EQ(hmd->stops, 1u);
    m_device->destroyRenderTarget(eyes[0]);
    m_device->destroyRenderTarget(eyes[1]);
}

// The face and quadrant a direction lands in, through the cameras the cube
// faces set up (with pi / 2 and pi exactly).
struct FaceHit {
    int face;
    // Bit 0 is the right half and bit 1 the upper half, matching quadrants().
    int quadrant;
    double u; // across the face, -1 to 1
    double v;
};

FaceHit hitOf(double lon, double lat) {
    // Longitude 0 and latitude 0 look along -Z; positive longitude turns towards +X and positive
    // latitude goes up.
    const double d[3] = {std::cos(lat) * std::sin(lon), std::sin(lat), -std::cos(lat) * std::cos(lon)};
    int face = 0;
    const double ax = std::fabs(d[0]);
    const double ay = std::fabs(d[1]);
    const double az = std::fabs(d[2]);
    // The axis with the largest component decides the face, its sign which of the two opposite
    // ones.
    if (ax >= ay && ax >= az) {
        face = d[0] > 0 ? 0 : 1;
    } else if (ay >= az) {
        face = d[1] > 0 ? 2 : 3;
    } else {
        face = d[2] < 0 ? 4 : 5; // the unturned camera looks along -Z
    }
    const double pi = 3.14159265358979323846;
    const struct {
        Vector3 axis;
        double angle;
    } turns[6] = {{{0, 1, 0}, -pi / 2}, {{0, 1, 0}, pi / 2}, {{1, 0, 0}, pi / 2},
                  {{1, 0, 0}, -pi / 2}, {{0, 1, 0}, 0.0},    {{0, 1, 0}, pi}};
    Quaternion q;
    quatFromAxisAngle(&q, turns[face].axis, static_cast<f32>(turns[face].angle));
    const Vector3 forward = quatRotateVec3(q, Vector3{0, 0, -1});
    const Vector3 right = quatRotateVec3(q, Vector3{1, 0, 0});
    const Vector3 up = quatRotateVec3(q, Vector3{0, 1, 0});
    auto dot = [&](const Vector3& a) { return a.x * d[0] + a.y * d[1] + a.z * d[2]; };
    const double along = dot(forward);
    // Dividing by the depth along the face's forward axis projects onto a 90-degree face, so u and
    // v stay within -1 to 1. Longitude 30 degrees at latitude 0 gives face 4 with u = 0.5 / 0.866
    // = 0.577.
    const double u = dot(right) / along;
    const double v = dot(up) / along;
    return FaceHit{face, (u > 0 ? 1 : 0) | (v > 0 ? 2 : 0), u, v};
}

void faceColour(int face, int quadrant, u8 out[4]) {
    // Red and blue tell the face and green the quadrant, so a wrong pixel shows which of them is
    // off. The extremes, 220, 210 and 75, fit into a byte.
    out[0] = static_cast<u8>(20 + 40 * face);
    out[1] = static_cast<u8>(30 + 60 * quadrant);
    out[2] = static_cast<u8>(250 - 35 * face);
    out[3] = 255;
}

TEST_F(DisplayGlTest, CubeFacesCompositeIntoTheLatitudeLongitudeImage) {
    const u32 W = 128;
    const u32 H = 64;
    auto display = std::make_unique<CubeDisplay>(description(DT_CUBE, W, H));
    display->init(m_device);
    ASSERT_NE(display->compositePass().program(), nullptr);
    ASSERT_TRUE(display->activate());
    ASSERT_NE(display->latLongTarget(), nullptr);
    RenderTarget* faces[6];
    for (int f = 0; f < 6; ++f) {
        u8 colours[4][4];
        for (int q = 0; q < 4; ++q) {
            faceColour(f, q, colours[q]);
        }
        faces[f] = quadrants(32, 32, colours);
    }
    // Face 1 onto a filled image keeps what lies outside it; face 0 clears.
    display->latLongTarget()->bind();
    m_device->setClearColor(1, 0, 1, 1);
    m_device->clear(1);
    // Face 1 looks along -X, so the middle of the image is outside it and keeps the magenta.
    display->compositeCubeFace(1, faces[1]);
    display->latLongTarget()->bind();
    std::vector<unsigned char> image = test::readPixels(0, 0, W, H);
    const u8 magenta[4] = {255, 0, 255, 255};
    EXPECT_TRUE(near(&image[(32 * W + 64) * 4], magenta, 0)) << "the middle looks along -Z";
    // Face 0 has to come first: it clears the image and would wipe out any face composited before
    // it.
    for (u32 f = 0; f < 6; ++f) {
        display->compositeCubeFace(f, faces[f]);
    }
    display->latLongTarget()->bind();
    image = test::readPixels(0, 0, W, H);
    const double pi = 3.14159265358979323846;
    auto hitAt = [&](double x, double y) {
        // The half moves to the pixel's centre. Column 64 of 128 gives 2 * pi * 0.5 / 128, about
        // 0.025 radians right of straight ahead.
        return hitOf(-pi + 2 * pi * (x + 0.5) / W, -pi / 2 + pi * (y + 0.5) / H);
    };
    u32 compared = 0;
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            const FaceHit hit = hitAt(x, y);
            // Within 2 texels of the face's quadrant lines or edges the
            // filter mixes colours (near the poles a long way in the image).
            const double texels = 16.0;
            // A face is 32 texels across for u from -1 to 1, hence 16 texels per unit. Pixels with
            // |u| or |v| below 0.125 or above 0.875 are left out.
            bool edge = std::min(std::fabs(hit.u), std::fabs(hit.v)) * texels < 2.0 ||
                        std::max(std::fabs(hit.u), std::fabs(hit.v)) > 1.0 - 2.0 / texels;
            for (int dy = -2; dy <= 2 && !edge; ++dy) {
                for (int dx = -2; dx <= 2 && !edge; ++dx) {
                    // The neighbours may lie outside the image. The direction comes from sine and
                    // cosine, so it wraps round the sides and passes over the poles without a
                    // special case.
                    const FaceHit other = hitAt(double(x) + dx, double(y) + dy);
                    edge = other.face != hit.face || other.quadrant != hit.quadrant;
                }
            }
            if (edge) {
                continue;
            }
            u8 expected[4];
            faceColour(hit.face, hit.quadrant, expected);
            // No tolerance is needed here: the filter mixes only texels of one colour.
            ASSERT_TRUE(near(&image[(y * W + x) * 4], expected, 0))
                << x << "," << y << " face " << hit.face << " quadrant " << hit.quadrant << " got "
                << int(image[(y * W + x) * 4]) << " " << int(image[(y * W + x) * 4 + 1]);
            ++compared;
        }
    }
    // Guards against the exclusion above swallowing the test: more than 2730 of the 8192 pixels
    // must really have been compared.
    EXPECT_GT(compared, W * H / 3);
    for (RenderTarget* f : faces) {
        m_device->destroyRenderTarget(f);
    }
    // The image reaches the window.
    clearWindow();
    // Unlike the mono display, this one needs no targets to present. It shows the image composited
    // earlier, so the faces could already be destroyed.
    display->present(0, nullptr);
    const std::vector<unsigned char> window = test::readPixels(0, 0, 128, 72);
    u8 middle[4];
    faceColour(4, 0, middle);
    EXPECT_FALSE(near(&window[(36 * 128 + 64) * 4], magenta, 0));
    display->deactivate();
    // Deactivating gives up the image, and the accessor must not return the old pointer.
    EXPECT_EQ(display->latLongTarget(), nullptr);
}

TEST(DisplayEs2Run, TheDisplayCasesPassOnAnEs2Context) {
    // Keeps the child process from starting a child of its own.
    if (test::runningWithEs2Override()) {
        GTEST_SKIP() << "this is the ES 2 process itself";
    }
    std::string output;
    // The context version is set through Mesa's environment variables, so it needs a fresh
    // process; the filter picks the GL cases to repeat. Colour is off so that the result markers
    // can be found as plain text.
    const int status = test::runSelf(
        {"MESA_GLES_VERSION_OVERRIDE=2.0", "MESA_SHADER_CACHE_DISABLE=true", "LP_NUM_THREADS=2"},
        {"--gtest_filter=DisplayGlTest.*:RenderFrameTest.*:AutomaticUniformsTest.*", "--gtest_color=no"}, &output);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("[  FAILED  ]"), std::string::npos) << output;
    // Exit status 0 alone is not proof, because a filter that matches nothing or cases that skip
    // themselves also end that way. One case from each suite must therefore be reported as OK.
    for (const char* ran : {"[       OK ] DisplayGlTest.CubeFacesCompositeIntoTheLatitudeLongitudeImage",
                            "[       OK ] RenderFrameTest.ARecordedFrameDrawsTheNearerTriangleInFront",
                            "[       OK ] AutomaticUniformsTest.PerViewValuesUploadOncePerView"}) {
        EXPECT_NE(output.find(ran), std::string::npos) << ran << "\n" << output;
    }
}

} // namespace
} // namespace kelvo
