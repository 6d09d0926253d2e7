// The Camera table on a camera the story's scene made: projections, the
// look-at placement (and its refusal of degenerate requests), the frustum
// table and reshape.

#include "engine/lua/lapi/lapicamera.h"
#include "engine/lua/lapi/lapitransform.h"
#include "engine/render/camera.h"
#include "engine/render/render_manager.h"
#include "engine/scene/sg_camera.h"
#include "lapi_nodes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using Texts = std::vector<std::string>;

// Calls the Camera table from Lua on a camera node and checks the outcome both in the tables the
// script reads back and in the engine's own camera. A look-at changes the node's local placement
// and the view at once, while world positions, including those of children, are read only after a
// scene update. Expected matrices come from the engine's maths functions, so the tests compare the
// binding with the engine and not with fixed numbers.
class CameraBindingTest : public test::BindingStoryTest {
protected:
    void SetUp() override {
        test::BindingStoryTest::SetUp();
        ASSERT_TRUE(story().play(test::lapiScript("camera.lua")));
        lua_getglobal(story().L(), "cam");
        // The global is pushed just before this because popFromLua takes its object from the
        // stack. A value that resolves to no camera is caught by the assertion that follows.
        m_camera = resolveAs<SGCamera>(LApiCamera::popFromLua(story().L()));
        ASSERT_NE(m_camera, nullptr);
        m_scene = test::globalScene(story().L(), "scene");
        ASSERT_NE(m_scene, nullptr);
    }

    // A failed assertion here returns only from this helper: the test is marked as failed, but its
    // next lines still run.
    void call(const std::string& chunk) {
        test::LuaRun r = story().run(chunk);
        ASSERT_TRUE(r.ok) << chunk << ": " << r.error;
    }

    // The angles are kept as two parts measured from the view axis, in radians. Their sum is the
    // full vertical opening.
    f32 verticalFov() const {
        const FieldOfView* fov = m_camera->camera().getFieldOfView();
        return fov->angles[0] + fov->angles[1];
    }

    SGCamera* m_camera = nullptr;
    Scene* m_scene = nullptr;
};

TEST_F(CameraBindingTest, PerspectiveFollowsTheDisplayAndOrthographicAndExplicitMatricesReadBack) {
    RenderManager* render = findRenderManager();
    ASSERT_NE(render, nullptr);
    // The display type has to be 0 here, since type 3 replaces the requested angle, as shown
    // further down. 60 degrees is then 1.0471976 radians.
    ASSERT_EQ(render->getDisplayType(), 0u);
    call("perspective()");
    EXPECT_EQ(m_camera->camera().kind(), Camera::kindPerspective);
    EXPECT_NEAR(verticalFov(), 1.0471976f, 1e-6f);
    EXPECT_FLOAT_EQ(m_camera->camera().nearDistance(), 0.1f);
    EXPECT_FLOAT_EQ(m_camera->camera().farDistance(), 100.0f);
    // A request above 90 degrees folds through atan(tan()).
    call("Camera.setPerspective(cam, 120, 0.1, 100)");
    // 120 degrees is about 2.094 radians, its tangent is about -1.732, and atan gives about
    // -1.047. The request therefore comes back as minus 60 degrees.
    EXPECT_NEAR(verticalFov(), static_cast<f32>(std::atan(std::tan(120.0 * 0.017453292))), 1e-5f);

    ASSERT_TRUE(render->setDisplayType(3));
    call("perspective()");
    EXPECT_NEAR(verticalFov(), 1.57f, 1e-6f) << "the cube display draws with a fixed field of view";
    // Back to the ordinary display, so that the remaining projections are not set under the cube
    // display.
    ASSERT_TRUE(render->setDisplayType(0));

    call("orthographic()");
    EXPECT_EQ(m_camera->camera().kind(), Camera::kindOrthographic);
    Matrix4 ortho;
    // Six different, off-centre values, so that a swapped pair of arguments would show in the
    // matrix.
    mat4Ortho(&ortho, -2, 3, -1, 4, 0.5f, 50);
    test::expectMatrixNear(test::evalMatrix(story().L(), "Camera.getProjectionMatrix(cam)"), ortho, 1e-6f);

    Matrix4 fovY;
    mat4PerspectiveFovY(&fovY, 60.0f * 0.017453292f, 1.5f, 0.25f, 80.0f);
    test::setGlobalMatrix(story().L(), "fovY", fovY);
    call("explicit(fovY)");
    EXPECT_EQ(m_camera->camera().kind(), Camera::kindMatrix);
    const Matrix4 back = test::evalMatrix(story().L(), "Camera.getProjectionMatrix(cam)");
    for (u32 i = 0; i < 16; ++i) {
        // Exact equality holds because the elements are copied and not computed again, and a
        // 32-bit float passes through Lua's double unchanged.
        EXPECT_EQ(back.m[i], fovY.m[i]) << "element " << i;
    }
    // Elements the table lacks keep the current projection's; a value that
    // is not a table changes nothing.
    call("explicit({m00 = 2})");
    Matrix4 expected = fovY;
    // m00 is element 0, so the other fifteen elements still have to be those of fovY.
    expected.m[0] = 2.0f;
    test::expectMatrixNear(m_camera->camera().projection(), expected, 0.0f);
    call("explicit(7)");
    test::expectMatrixNear(m_camera->camera().projection(), expected, 0.0f);
}

TEST_F(CameraBindingTest, LookAtMovesTheNodeAndItsChildren) {
    SGTransform* child = test::handNode<SGTransform>(story().L(), "child", LApiTransform::typeRecord(), "child",
                                                     m_camera);
    ASSERT_NE(child, nullptr);
    // The camera looks along its negative z axis, so this places the child five units in front of
    // it.
    child->setLocalPosition(Vector3{0.0f, 0.0f, -5.0f});
    call("perspective()");
    call("lookAt()");
    Matrix4 expected;
    mat4LookAt(&expected, Vector3{1, 2, 3}, Vector3{4, 2, -1}, Vector3{0, 1, 0});
    // Read before any scene update: the look-at has to reach the view matrix and the local
    // position by itself.
    test::expectMatrixNear(test::evalMatrix(story().L(), "Camera.getViewMatrix(cam)"), expected, 1e-5f);
    EXPECT_NEAR(m_camera->localSrt().position.x, 1.0f, 1e-5f);
    EXPECT_NEAR(m_camera->localSrt().position.y, 2.0f, 1e-5f);
    EXPECT_NEAR(m_camera->localSrt().position.z, 3.0f, 1e-5f);

    // The child's world position follows the camera only through this update. The eye is (1, 2, 3)
    // and the target is exactly five units away, so the child lands on the target, (4, 2, -1).
    m_scene->update(0);
    // Five units in front of the eye, towards the target (3, 0, -4) / 5.
    const Vector3 p = child->worldSrt().position;
    EXPECT_NEAR(p.x, 1.0f + 3.0f, 1e-4f);
    EXPECT_NEAR(p.y, 2.0f, 1e-4f);
    EXPECT_NEAR(p.z, 3.0f - 4.0f, 1e-4f);
    test::expectMatrixNear(m_camera->camera().view(), expected, 1e-5f);
}

TEST_F(CameraBindingTest, DegenerateLookAtLeavesTheNodeAndViewAsTheyWere) {
    call("perspective()");
    call("lookAt()");
    m_scene->update(0);
    // The snapshot is taken after a good look-at and an update, so it holds a real placement that
    // a partly applied bad request would disturb.
    const std::string local = story().eval("localText()");
    const Matrix4 view = m_camera->camera().view();
    // Eye on the target, up along the view direction, NaN and infinite inputs.
    call("degenerate()");
    EXPECT_EQ(story().eval("localText()"), local);
    // No tolerance here, because a refused request must not touch the view at all. After the
    // update below the view may be worked out again from the node, so that check allows a small
    // rounding error.
    test::expectMatrixNear(test::evalMatrix(story().L(), "Camera.getViewMatrix(cam)"), view, 0.0f);
    m_scene->update(0);
    // A NaN that had slipped into the local placement would show up in the world position after
    // the update.
    EXPECT_TRUE(std::isfinite(m_camera->worldSrt().position.x));
    test::expectMatrixNear(m_camera->camera().view(), view, 1e-6f);
    EXPECT_TRUE(story().frame());
}

TEST_F(CameraBindingTest, FrustumTableStartsAtTwoAndHoldsTheCamerasFrustum) {
    call("perspective()");
    call("lookAt()");
    test::LuaRun r = story().run("return frustumKeys()");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.values, (Texts{"true", "true", "true", "true", "true", "true"}));
    const Frustum& f = m_camera->camera().frustum();
    for (int i = 0; i < 8; ++i) {
        // The script's keys run two ahead of the engine's indices: corner 0 is at key 2 and corner
        // 7 at key 9. The six planes take keys 2 to 7 in the same way.
        const Vector3 p = test::evalVector3(story().L(), "Camera.getFrustum(cam).points[" + std::to_string(i + 2) + "]");
        EXPECT_EQ(p.x, f.corners[i].x) << i;
        EXPECT_EQ(p.y, f.corners[i].y) << i;
        EXPECT_EQ(p.z, f.corners[i].z) << i;
    }
    for (int i = 0; i < 6; ++i) {
        r = story().run("local p = Camera.getFrustum(cam).planes[" + std::to_string(i + 2) +
                        "] return p.x, p.y, p.z, p.w, getmetatable(p) == Vector4");
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.values.size(), 5u);
        // The plane's numbers arrive as printed text, which can lose digits, so they are compared
        // with a tolerance, unlike the corners.
        EXPECT_NEAR(std::stof(r.values[0]), f.planes[i].x, 1e-5f) << i;
        EXPECT_NEAR(std::stof(r.values[3]), f.planes[i].w, 1e-4f) << i;
        EXPECT_EQ(r.values[4], "true");
    }
}

TEST_F(CameraBindingTest, ReshapeKeepsAnAspectWithinTheTolerance) {
    call("perspective()");
    call("reshapes()");
    // 1/2000 is 0.0005, too close to the stored 0 to replace it.
    EXPECT_EQ(m_camera->camera().aspect(), 0.0f) << "a zero height gives aspect 0; 1/2000 is within 0.001 of it";
    call("Camera.reshape(cam, 1280, 720)");
    EXPECT_NEAR(m_camera->camera().aspect(), 1280.0f / 720.0f, 1e-6f);
    call("Camera.reshape(cam, 3840, 2161)"); // 1.77695: within 0.001
    // The new ratio differs from the stored 1.77778 by about 0.0008, so the old one stays. The
    // tolerance of 1e-6 is tight enough to tell the two apart.
    EXPECT_NEAR(m_camera->camera().aspect(), 1280.0f / 720.0f, 1e-6f);
}

TEST_F(CameraBindingTest, ArgumentsAreCheckedBeforeAnythingChangesAndOtherObjectsFindNothing) {
    call("perspective()");
    const Matrix4 projection = m_camera->camera().projection();
    struct Case {
        const char* call;
        const char* error; // a part of the message
    };
    // Each call text is pasted between the brackets of try(...): the function goes first as a
    // value and its arguments follow, so try makes the call itself and hands back the error text.
    // The first case lacks the far distance.
    const Case cases[] = {
        {"Camera.setPerspective, cam, 60, 0.1", "expected"},
        {"Camera.setOrthographic, cam, 1, 2, 3, 4, 5", "expected"},
        {"Camera.setPerspective, cam, {}, 0.1, 100", "number expected"},
        {"Camera.setLookAt, cam, 1, Vector3.new(0, 0, -1), Vector3.new(0, 1, 0)", "table expected"},
        {"Camera.reshape, cam, 'wide', 2", "number expected"},
        {"Camera.setProjectionMatrix, cam, nil", "expected"},
        {"Camera.getViewMatrix", "expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        const std::string out = story().eval(std::string("try(") + c.call + ")");
        EXPECT_NE(out.find(c.error), std::string::npos) << out;
    }
    // Several cases begin with valid arguments, so an unchanged matrix shows that nothing was
    // applied before the bad one was found.
    test::expectMatrixNear(m_camera->camera().projection(), projection, 0.0f);
    // A table that is not a camera, a scene and a stale camera find nothing.
    EXPECT_EQ(story().eval("select('#', Camera.getViewMatrix({}))"), "0");
    // select('#') counts the results, so 0 means that nothing was returned. A returned nil would
    // count as 1.
    EXPECT_EQ(story().eval("select('#', Camera.getViewMatrix(scene))"), "0");
    // A setter given a scene raises no error and does nothing, which the matrix check after it
    // confirms.
    EXPECT_EQ(story().eval("try(Camera.setPerspective, scene, 10, 1, 2)"), "ok");
    test::expectMatrixNear(m_camera->camera().projection(), projection, 0.0f);
    // Inherited: Camera objects answer the Transform table's methods.
    EXPECT_EQ(story().eval("getmetatable(cam).__index == Camera and rawget(Camera, '__index') == Transform"),
              "true");
}

} // namespace
} // namespace kelvo
