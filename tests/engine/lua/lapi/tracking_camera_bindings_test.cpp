// The TrackingCamera table on controllers of a story's camera: creation,
// the parameters as the controller stores them, the sensor rotation of an
// update without sensors, tracked actors, and staleness with the camera.
// The sensor link's calls are in tracking_camera_link_threads_test.cpp.

#include "engine/lua/lapi/lapiactor.h"
#include "engine/lua/lapi/lapicamera.h"
#include "engine/scene/sg_camera.h"
#include "engine/scene/sg_camera_controller.h"
#include "engine/scene/sg_model_instance.h"
#include "lapi_nodes.h"
#include "support/binding_content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo {
namespace {

using Texts = std::vector<std::string>;

// SetUp starts the story and resolves the script's globals cam, tc, second and scene to engine
// pointers. The tests then change things through Lua and read the result from the engine objects,
// which shows that a binding really reached its controller.
class TrackingCameraBindingTest : public test::BindingStoryTest {
protected:
    // The base SetUp has to run first because story() is used right after it. gtest skips the test
    // body after a fatal failure here, so the tests use the pointers without checking them for
    // null.
    void SetUp() override {
        test::BindingStoryTest::SetUp();
        ASSERT_TRUE(test::writeStoryModel(story().dir(), "models/tri", test::kTriangleModelText));
        ASSERT_TRUE(story().play(test::lapiScript("tracking_camera.lua")));
        lua_State* L = story().L();
        lua_getglobal(L, "cam");
        m_camera = resolveAs<SGCamera>(LApiCamera::popFromLua(L));
        ASSERT_NE(m_camera, nullptr);
        lua_getglobal(L, "tc");
        m_tc = resolveAs<SGCameraController>(LApiCameraController::popFromLua(L));
        lua_getglobal(L, "second");
        m_second = resolveAs<SGCameraController>(LApiCameraController::popFromLua(L));
        ASSERT_NE(m_tc, nullptr);
        ASSERT_NE(m_second, nullptr);
        m_scene = test::globalScene(L, "scene");
        ASSERT_NE(m_scene, nullptr);
    }

    // Runs a chunk for its effect and drops its results; tests that need a value use
    // story().eval() or run() directly.
    void call(const std::string& chunk) {
        test::LuaRun r = story().run(chunk);
        ASSERT_TRUE(r.ok) << chunk << ": " << r.error;
    }

    // These pointers are borrowed. Destroying the camera in Lua leaves them usable until the next
    // scene:update(), which removes the node and its controllers.
    SGCamera* m_camera = nullptr;
    SGCameraController* m_tc = nullptr;
    SGCameraController* m_second = nullptr;
    Scene* m_scene = nullptr;
};

TEST_F(TrackingCameraBindingTest, EachCreateAddsAControllerWithTheDefaults) {
    // Components keep the order of creation, so tc is at index 0 and second at index 1.
    ASSERT_EQ(m_camera->components().count(), 2u);
    EXPECT_EQ(m_camera->components()[0], m_tc);
    EXPECT_EQ(m_camera->components()[1], m_second);
    EXPECT_EQ(m_tc->getCamera(), m_camera);
    EXPECT_EQ(m_tc->getBoom(), 0.0f);
    test::LuaRun r = story().run("return defaults()");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.values, (Texts{"0", "Cam V5", "true", "true"}));
    EXPECT_EQ(story().eval("TrackingCamera.create(scene)"), "") << "a scene is not a camera";
    EXPECT_EQ(story().eval("TrackingCamera.create(nil)"), "");
    // Still two: the refused calls with a scene and with nil attached nothing.
    EXPECT_EQ(m_camera->components().count(), 2u);
    const Quaternion q = test::evalQuaternion(story().L(), "TrackingCamera.getSensorRotation(tc)");
    // In a unit quaternion w = 1 leaves 0 for x, y and z, so checking w is enough.
    EXPECT_EQ(q.w, 1.0f) << "identity before the first update";
}

TEST_F(TrackingCameraBindingTest, ParametersReachTheController) {
    call("offsets()");
    EXPECT_FALSE(m_tc->isProjectiveActive());
    EXPECT_FLOAT_EQ(m_tc->getProjectiveValue(), 0.85f);
    EXPECT_FLOAT_EQ(m_tc->getProjectiveLimit(), 0.55f);
    call("offsetWithValues()");
    EXPECT_TRUE(m_tc->isProjectiveActive());
    EXPECT_FLOAT_EQ(m_tc->getProjectiveValue(), 0.5f);
    EXPECT_FLOAT_EQ(m_tc->getProjectiveLimit(), 0.5f) << "never above the value";
    EXPECT_FLOAT_EQ(m_tc->getProjectivePoint().z, 1.0f);
    // Three values are the two-value form: the top one is the point.
    EXPECT_NE(story().eval("try(TrackingCamera.setProjectiveOffset, tc, Vector3.new(1, 0, 0), 0.3)")
                  .find("table expected"),
              std::string::npos);
    // Still 0.5 and not 0.3, so the call that raised had stored nothing.
    EXPECT_FLOAT_EQ(m_tc->getProjectiveValue(), 0.5f);

    call("strengths()");
    EXPECT_EQ(m_tc->getGlobalTrackingStrength(), 1.0f);
    // The two controllers share a camera but each keeps its own strength.
    EXPECT_EQ(m_second->getGlobalTrackingStrength(), 0.0f);
    EXPECT_FALSE(m_tc->isTargetCenteringEnabled());
    EXPECT_FLOAT_EQ(m_tc->getTargetCenteringStrength(), 0.5f) << "switching off keeps the strength";
    EXPECT_EQ(m_tc->getPrecisionFilterMin(), 2.0f);
    EXPECT_EQ(m_tc->getPrecisionFilterMax(), 9.0f);
    EXPECT_EQ(m_tc->getProjectiveRemappingStrength(), 0.25f);
    EXPECT_TRUE(m_tc->isHeadingPending());
    // The controller holds the heading in radians: 90 * 0.017453292 is about 1.5708.
    EXPECT_FLOAT_EQ(m_tc->getPendingHeading(), 90.0f * 0.017453292f);
    EXPECT_EQ(m_tc->getBoom(), 3.0f);
    EXPECT_FALSE(m_tc->isInputEnabled());
    EXPECT_TRUE(m_tc->isTCLEnabled());

    // Counts first; a wrong type raises before anything changes.
    EXPECT_NE(story().eval("try(TrackingCamera.setBoom, tc)").find("expected"), std::string::npos);
    EXPECT_NE(story().eval("try(TrackingCamera.setBoom, tc, {})").find("number expected"), std::string::npos);
    EXPECT_NE(story().eval("try(TrackingCamera.addTrackingObject, tc, actor, 'root')").find("expected"),
              std::string::npos);
    // The 3 set by strengths() has survived both failed setBoom calls.
    EXPECT_EQ(m_tc->getBoom(), 3.0f);
}

TEST_F(TrackingCameraBindingTest, AnUpdateWithoutSensorsGivesTheBaseRotation) {
    call("scene:update()");
    const Quaternion q = test::evalQuaternion(story().L(), "TrackingCamera.getSensorRotation(tc)");
    // x = -sin(45 degrees) and w = cos(45 degrees) make a turn of -90 degrees about the x axis.
    EXPECT_NEAR(q.x, -0.7071068f, 1e-6f);
    EXPECT_NEAR(q.y, 0.0f, 1e-6f);
    EXPECT_NEAR(q.z, 0.0f, 1e-6f);
    EXPECT_NEAR(q.w, 0.7071068f, 1e-6f);
}

TEST_F(TrackingCameraBindingTest, AnActorInFrontBecomesTheTrackedObjectAndOnlyActorsAreTracked) {
    lua_State* L = story().L();
    lua_getglobal(L, "actor");
    SGModelInstance* actor = resolveAs<SGModelInstance>(LApiActor::popFromLua(L));
    ASSERT_NE(actor, nullptr);
    call("track()");
    EXPECT_EQ(m_tc->getNumTrackingObjects(), 1u) << "the light is not an actor";
    // The record is looked up by the actor's engine pointer, which shows that the one tracked
    // object is this actor.
    ASSERT_NE(m_tc->findTrackingRecord(actor), nullptr);

    // Where the camera looks once the controller has turned it.
    call("scene:update()");
    // The world transform is read only after the update and this call, so that the actor is placed
    // along the direction the controller has turned the camera to.
    m_camera->updateView();
    const Quaternion r = m_camera->worldSrt().rotation;
    const Vector3 forward = quatRotateVec3(r, Vector3{0.0f, 0.0f, -1.0f});
    // The actor goes 5 units ahead along the camera's -z axis. A world position is passed as a
    // local one, which relies on the actor's parents adding no transform.
    actor->setLocalPosition(vec3Add(m_camera->worldSrt().position, vec3Scale(forward, 5.0f)));
    // Two updates let the moved actor be seen whether the controller or the actor is updated first
    // within one of them.
    call("scene:update()");
    call("scene:update()");
    EXPECT_EQ(story().eval("TrackingCamera.getTrackedObject(tc) == actor"), "true");

    call("untrack()");
    EXPECT_EQ(m_tc->getNumTrackingObjects(), 0u);
    // With nothing tracked the getter returns no value, not a nil.
    EXPECT_EQ(story().eval("select('#', TrackingCamera.getTrackedObject(tc))"), "0");
}

TEST_F(TrackingCameraBindingTest, DestroyingTheCameraStalesItsTrackingCameras) {
    // The script objects go stale at once, before any update: getters return no values and setters
    // do nothing, without raising an error.
    call("cam:destroy()");
    EXPECT_EQ(story().eval("select('#', TrackingCamera.getCameraVersion(tc))"), "0");
    EXPECT_EQ(story().eval("try(TrackingCamera.setBoom, second, 9)"), "ok");
    // The setter reported "ok", yet the boom is still the default 0 and not 9. This has to be read
    // before the update below, while m_second still points at a live controller.
    EXPECT_EQ(m_second->getBoom(), 0.0f);
    EXPECT_EQ(story().eval("select('#', TrackingCamera.getCamera(tc))"), "0");
    call("scene:update()"); // the node and its controllers go
    // From here on only script handles are used, since the engine pointers no longer refer to
    // anything.
    EXPECT_EQ(story().eval("select('#', TrackingCamera.getSensorRotation(second))"), "0");
    EXPECT_TRUE(story().frame());
}

} // namespace
} // namespace kelvo
