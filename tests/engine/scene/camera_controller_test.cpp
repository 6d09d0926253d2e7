// The tracking camera on a camera node in a scene, updated by the scene's
// component pass: the frame rotation against a product computed here, the
// drag through the engine's input source, the pending heading, the boom,
// target selection and the lock over model instances, the projective
// remapping, and tracked actors that go away under the controller.
#include "engine/scene/sg_camera_controller.h"

#include "engine/core/engine_core.h"
#include "engine/core/hash.h"
#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "engine/filesystem/stream.h"
#include "engine/lua/application_base.h"
#include "engine/lua/lapi/lapiactor.h"
#include "engine/lua/object_manager.h"
#include "engine/render/display_device.h"
#include "engine/render/material_parameter.h"
#include "engine/render/render_manager.h"
#include "engine/resource/model_resource.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_camera.h"
#include "engine/scene/sg_model_instance.h"
#include "model_writer.h"
#include "platform/android/input_manager.h"
#include "platform/android/touch_input.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace kelvo {
namespace {

// Single-precision pi, used to wrap yaw differences and to place a target straight behind the
// first view.
constexpr f32 kPi = 3.14159265f;

// Concrete application with empty hooks. The controller tests depend on such an object existing
// and on its m_windowWidth, which scales drags; no test relies on a hook doing any work.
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

// Hands back whatever q holds at the moment it is asked, so a test writes q first and then runs a
// frame to make the controller see it.
class FixedOrientation : public CameraOrientationSource {
public:
    Quaternion getOrientation() override { return q; }
    Quaternion q;
};

// Quaternion arithmetic of the test's own, written from the definitions.
Quaternion qAxis(f32 x, f32 y, f32 z, f32 angle) {
    // The axis must already have unit length, since nothing here normalizes it. A turn of -pi/2
    // about x gives roughly (-0.7071, 0, 0, 0.7071).
    const f32 s = std::sin(angle / 2.0f);
    return Quaternion{x * s, y * s, z * s, std::cos(angle / 2.0f)};
}

// Hamilton product. Together with rotate() it means that a * b turns a vector by b first and by a
// second, so swapping the operands gives another rotation unless both share an axis.
Quaternion qMul(const Quaternion& a, const Quaternion& b) {
    return Quaternion{a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
                      a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// Equals the inverse only for unit quaternions. deviceFor() and the step comparison in the lock
// decay test use it to cancel the left factor of a product.
Quaternion qConj(const Quaternion& q) { return Quaternion{-q.x, -q.y, -q.z, q.w}; }

// The input must not be zero, because its length is the divisor. It lets the tests write down
// arbitrary components and still pass a proper rotation.
Quaternion qNorm(Quaternion q) {
    const f32 l = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    return Quaternion{q.x / l, q.y / l, q.z / l, q.w / l};
}

// The rotation angle of a unit quaternion, in [0, pi].
f32 qAngle(const Quaternion& q) { return 2.0f * std::acos(std::fmin(1.0f, std::fabs(q.w))); }

// Treats v as a quaternion with w = 0 and computes q * v * conj(q). For a q that is not of unit
// length the result would also be scaled by the squared length.
Vector3 rotate(const Quaternion& q, const Vector3& v) {
    const Quaternion p = qMul(qMul(q, Quaternion{v.x, v.y, v.z, 0.0f}), qConj(q));
    return Vector3{p.x, p.y, p.z};
}

// q and -q are one rotation.
::testing::AssertionResult sameRotation(const Quaternion& a, const Quaternion& b, f32 tolerance) {
    // plus collects the largest component difference between a and b, minus the largest between a
    // and -b. For a = (0, 0, 0, 1) and b = (0, 0, 0, -1) these are 2 and 0, and the smaller one
    // decides, so the pair counts as equal.
    f32 plus = 0.0f;
    f32 minus = 0.0f;
    const f32 av[4] = {a.x, a.y, a.z, a.w};
    const f32 bv[4] = {b.x, b.y, b.z, b.w};
    for (int i = 0; i < 4; ++i) {
        plus = std::fmax(plus, std::fabs(av[i] - bv[i]));
        minus = std::fmax(minus, std::fabs(av[i] + bv[i]));
    }
    // The tolerance applies to single components, not to an angle. A tolerance of 0 asks for equal
    // components, up to the common sign.
    if (std::fmin(plus, minus) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ", " << a.w << ") vs ("
                                         << b.x << ", " << b.y << ", " << b.z << ", " << b.w << ")";
}

// A quarter turn back about x, multiplied on the left of the device orientation to give the sensor
// rotation. It has to match the controller's own base rotation, which DefaultsAndSetters compares
// with it.
const Quaternion kBase = qAxis(1, 0, 0, -1.5707964f);

// The frame rotation without targets, centering or heading: the sensor
// rotation split into yaw, pitch and roll, with the drag yaw after the yaw.
Quaternion expectedFrame(const Quaternion& device, f32 inputYaw = 0.0f) {
    // The three angles come from the engine's own getters, so this checks how the controller
    // combines them and not the getters themselves. The yaw getter gives pi/2 for the identity,
    // which is why the frame rotation differs from the sensor rotation.
    const Quaternion current = qMul(kBase, device);
    const Quaternion yaw = qAxis(0, 1, 0, quatGetYawAngle(current));
    const Quaternion pitch = qAxis(1, 0, 0, quatGetPitchAngle(current));
    const Quaternion roll = qAxis(0, 0, 1, quatGetRollAngle(current));
    // Yaw and drag turn about the same axis and therefore add up. Pitch and roll must stay to
    // their right: dragging then turns the view about the vertical axis, whatever the tilt of the
    // device.
    return qMul(qMul(qMul(yaw, qAxis(0, 1, 0, inputYaw)), pitch), roll);
}

// The device orientation whose sensor rotation is r.
Quaternion deviceFor(const Quaternion& r) { return qMul(qConj(kBase), r); }

// Brings a difference of two yaws into [-pi, pi]. Going from 2.6416 up by one radian ends at
// -2.6416; the plain difference is -5.2832, and wrapping it gives 1.0.
f32 wrapped(f32 angle) { return std::remainder(angle, 2.0f * kPi); }

// Answers each lookup with an empty handle, so materials in the test model resolve without any
// resource files. SetUp installs it and TearDown takes it out again.
ResourceHandle noResource(const Uri&, u32) { return ResourceHandle(); }

// One bone, "head", at the instance's origin, with a small mesh.
ResourceHandle headModel() {
    ModelResource built;
    tools::addTransform(built, "head", -1, mat4Identity());
    // Nine floats make three corners and the three indices join them into one triangle, enough
    // geometry for a model that can be written and read.
    tools::addMesh(built, {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f, 0.5f, -0.5f, 0.5f}, {0, 1, 2}, 0);
    // The model is written to bytes and read back, so the instances get one that came through the
    // real reader and not the hand-built object.
    std::vector<u8> bytes = tools::writeModel(built, 0x2002E);
    EXPECT_FALSE(bytes.empty());
    MemoryStream stream(bytes.data(), static_cast<u32>(bytes.size()), static_cast<u32>(bytes.size()));
    auto model = std::make_unique<ModelResource>();
    EXPECT_TRUE(model->read(stream, "head.klm"));
    model->prepareCpu();
    // No loader runs in these tests, so the state is set by hand before the model is given to an
    // instance.
    model->setState(Resource::stateLoaded);
    // release() ends the unique_ptr's ownership; from here the model is reached through the
    // handle.
    return ResourceHandle::make(model.release(), 7, ModelResource::typeRecord()->hash());
}

// A camera node with a 90-degree perspective at the root of a scene, its
// controller fed by a fixed orientation, a main timer stepping 0.1 s.
class CameraControllerTest : public ::testing::Test {
protected:
    // The services come up first because the objects below are created on top of them, and
    // TearDown undoes this in reverse. Some tests call TearDown and SetUp themselves to get a
    // fresh controller, so the pair must be repeatable within one test.
    void SetUp() override {
        ServiceRegistry::init();
        setMaterialResourceLookup(noResource);
        m_app = std::make_unique<TestApplication>();
        m_scene = new Scene();
        m_camera = new SGCamera();
        m_scene->attachNode(m_camera, false);
        m_scene->getRoot()->addChild(m_camera);
        FieldOfView fov;
        // Each of the four half angles is pi/4, whose tangent is 1. A point 10 ahead and 9 to the
        // right therefore lands at device x = 0.9, with no further factor in the expected values.
        fov.set(0.7853982f, 0.7853982f, 0.7853982f, 0.7853982f);
        m_camera->camera().setPerspective(&fov, 0.1f, 1000.0f);
        m_controller = SGCameraController::create(m_camera);
        ASSERT_NE(m_controller, nullptr);
        m_controller->setOrientationSource(&m_source);
        // The step is the same for each frame, so time can be counted in frames: a lock ramp of
        // 2.0 takes 20 of them.
        getGlobalTime()->mainTimer()->setExternal(0, 100000);
    }
    // The scene goes while the application and the services still exist, because destroying its
    // nodes and their components may still need them. The camera and controller are not deleted
    // separately.
    void TearDown() override {
        delete m_scene;
        m_app.reset();
        setMaterialResourceLookup(nullptr);
        ServiceRegistry::destroyAll();
    }

    // One call is one controller update. Changes to the source, to actors or to settings show up
    // in the camera only after it.
    void frame() { m_scene->update(0); }
    // A reference into the camera's live transform. To compare with an earlier frame, copy the
    // value first, as the tests do with their before variables.
    const Quaternion& rotation() const { return m_camera->localSrt().rotation; }

    SGModelInstance* addActor(const char* name, const Vector3& position, SGGroup* parent = nullptr) {
        // Built on first use and then shared by the actors. A TearDown and SetUp inside a test
        // leaves this handle in place, so the model is not built again.
        if (!m_model.isValid()) {
            m_model = headModel();
        }
        SGModelInstance* actor = new SGModelInstance();
        // The name must be set before the actor is tracked, since tracking records are found by
        // the hash of the node's name.
        actor->setName(name);
        m_scene->attachNode(actor, false);
        (parent != nullptr ? parent : m_scene->getRoot())->addChild(actor);
        EXPECT_TRUE(actor->setModelHandle(m_model));
        actor->setLocalPosition(position);
        return actor;
    }

    // The camera level, looking along -X (the yaw getter's pi/2 of the
    // identity turns it); view and right from the first frame.
    void levelCamera() {
        // This device orientation cancels the base rotation, so the sensor rotation becomes the
        // identity.
        m_source.q = deviceFor(Quaternion());
        frame();
        // Stored once and not refreshed. ahead() and around() keep measuring from this first view
        // even after tracking has turned the camera, which lets a test state target angles in one
        // fixed frame.
        m_view = rotate(rotation(), Vector3{0, 0, -1});
        m_right = rotate(rotation(), Vector3{1, 0, 0});
    }
    // distance along the view, offset to the right: device coordinates x = offset / distance.
    Vector3 ahead(f32 distance, f32 offset) const {
        // With the view at about (-1, 0, 0) and right at about (0, 0, -1), ahead(10, 5) is about
        // (-10, 0, -5), seen at device x = 0.5. A negative distance puts the point behind the
        // camera.
        return Vector3{m_view.x * distance + m_right.x * offset, m_view.y * distance + m_right.y * offset,
                       m_view.z * distance + m_right.z * offset};
    }
    // At angle radians from the first view towards its right, 10 units away.
    Vector3 around(f32 angle) const { return ahead(10.0f * std::cos(angle), 10.0f * std::sin(angle)); }

    std::unique_ptr<TestApplication> m_app;
    // The fixture deletes the scene alone. The camera and controller pointers below are borrowed
    // and become stale in TearDown until SetUp assigns new ones.
    Scene* m_scene = nullptr;
    SGCamera* m_camera = nullptr;
    SGCameraController* m_controller = nullptr;
    FixedOrientation m_source;
    ResourceHandle m_model;
    // Filled by levelCamera(), which must run before ahead() or around() is used.
    Vector3 m_view;
    Vector3 m_right;
};

TEST(CameraEasing, Table) {
    struct Case {
        bool expo;
        f32 t, b, c, d, want;
    };
    // The first rows fit 1 - 2^(-10t/d): t = 0.5 gives 1 - 1/32 = 0.96875, and t = d stops at 1 -
    // 1/1024 without snapping to 1. The quadratic with d = 2 gives 0.5 * 0.5^2 = 0.125 at t = 0.5
    // and 1 - 0.125 = 0.875 at t = 1.5. The rows with 2.001 use the duration that the lock tests
    // expect.
    const Case cases[] = {
        {true, 0.5f, 0.0f, 1.0f, 1.0f, 0.96875f},      {true, 1.0f, 0.0f, 1.0f, 1.0f, 0.99902344f},
        {true, 0.0f, 2.0f, 1.0f, 1.0f, 2.0f},          {false, 0.5f, 0.0f, 1.0f, 2.0f, 0.125f},
        {false, 1.0f, 0.0f, 1.0f, 2.0f, 0.5f},         {false, 2.001f, 0.0f, 1.0f, 2.001f, 1.0f},
        {false, 1.5f, 0.0f, 1.0f, 2.0f, 0.875f},       {false, 1.0f, 0.0f, 1.0f, 2.001f, 0.49950027f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        const f32 got = c.expo ? easeOutExpo(c.t, c.b, c.c, c.d) : easeInOutQuad(c.t, c.b, c.c, c.d);
        EXPECT_NEAR(got, c.want, 1e-6f);
    }
}

TEST_F(CameraControllerTest, DefaultsAndSetters) {
    EXPECT_STREQ(SGCameraController::typeRecord()->name(), "SGCameraController");
    EXPECT_EQ(SGCameraController::typeRecord()->parent(), SGComponent::typeRecord());
    ASSERT_EQ(m_camera->components().count(), 1u);
    EXPECT_EQ(m_camera->components()[0], m_controller);
    EXPECT_EQ(m_controller->node(), m_camera);
    EXPECT_EQ(m_controller->getCamera(), m_camera);
    // Without a camera no controller is made, so callers have to check the result.
    EXPECT_EQ(SGCameraController::create(nullptr), nullptr);
    EXPECT_TRUE(m_controller->isInputEnabled());
    EXPECT_FALSE(m_controller->isTCLEnabled());
    EXPECT_EQ(m_controller->getTCLDebugStrength(), 0.0f);
    EXPECT_EQ(m_controller->getGlobalTrackingStrength(), 1.0f);
    EXPECT_EQ(m_controller->getBoom(), 0.0f);
    EXPECT_EQ(m_controller->getInputScale(), 1.0f);
    EXPECT_TRUE(sameRotation(m_controller->getBaseRotation(), kBase, 1e-7f));
    EXPECT_TRUE(sameRotation(m_controller->getSensorRotation(), Quaternion(), 0.0f));
    EXPECT_EQ(m_controller->getPrecisionFilterMin(), 1.25f);
    EXPECT_EQ(m_controller->getPrecisionFilterMax(), 7.0f);
    EXPECT_FALSE(m_controller->isProjectiveActive());
    // Set from the start and cleared by a frame, as the threshold test below shows.
    EXPECT_TRUE(m_controller->isProjectiveChanged());
    EXPECT_EQ(m_controller->getHeldPoint().z, 1.0f);

    // The script's edge cases.
    m_controller->setProjectiveOffset(Vector3{0, 0, 0});
    // A zero offset leaves the remapping off, while the value and limit take their defaults of
    // 0.85 and 0.55.
    EXPECT_FALSE(m_controller->isProjectiveActive());
    EXPECT_EQ(m_controller->getProjectiveValue(), 0.85f);
    EXPECT_EQ(m_controller->getProjectiveLimit(), 0.55f);
    // The two offsets, 0.0101 and 0.0099, bracket the smallest offset that turns the remapping on,
    // and the second also shows that a tiny offset turns it off again.
    m_controller->setProjectiveOffset(Vector3{0.0f, 0.0f, 0.0101f});
    EXPECT_TRUE(m_controller->isProjectiveActive());
    m_controller->setProjectiveOffset(Vector3{0.0f, 0.0f, 0.0099f});
    EXPECT_FALSE(m_controller->isProjectiveActive());
    // A limit of 0.9 above a value of 0.5 is cut to 0.5. The limit is the lower of two switching
    // thresholds, so it must not lie above the value.
    m_controller->setProjectiveOffset(Vector3{1, 2, 3}, 0.5f, 0.9f);
    EXPECT_EQ(m_controller->getProjectiveValue(), 0.5f);
    EXPECT_EQ(m_controller->getProjectiveLimit(), 0.5f);
    // The strength is clamped to [0, 1]: 2 becomes 1 and, below, -1 becomes 0.
    m_controller->setGlobalTrackingStrength(2.0f);
    EXPECT_EQ(m_controller->getGlobalTrackingStrength(), 1.0f);
    m_controller->setGlobalTrackingStrength(-1.0f);
    EXPECT_EQ(m_controller->getGlobalTrackingStrength(), 0.0f);
    m_controller->setTargetCentering(0.7f);
    EXPECT_TRUE(m_controller->isTargetCenteringEnabled());
    // Zero switches centering off but does not overwrite the stored strength, which still reads
    // 0.7.
    m_controller->setTargetCentering(0.0f);
    EXPECT_FALSE(m_controller->isTargetCenteringEnabled());
    EXPECT_EQ(m_controller->getTargetCenteringStrength(), 0.7f);
    m_controller->setPrecisionFilterMinMax(2.0f, 3.0f);
    EXPECT_EQ(m_controller->getPrecisionFilterMin(), 2.0f);
    EXPECT_EQ(m_controller->getPrecisionFilterMax(), 3.0f);
    m_controller->lookAtHeadingDegrees(0.5f);
    EXPECT_TRUE(m_controller->isHeadingPending());
    EXPECT_EQ(m_controller->getPendingHeading(), 0.5f);
}

TEST_F(CameraControllerTest, WithoutAnApplicationOrACameraNothingMoves) {
    // A rotation that is clearly not the identity, so an update that did run would show in the
    // camera at once.
    m_source.q = qAxis(0.6f, 0.0f, 0.8f, 0.7f);
    m_app.reset();
    frame();
    EXPECT_TRUE(sameRotation(rotation(), Quaternion(), 0.0f));
    m_app = std::make_unique<TestApplication>();
    m_controller->setCamera(nullptr);
    frame();
    EXPECT_TRUE(sameRotation(rotation(), Quaternion(), 0.0f));
    // Giving the camera back is enough to resume: the next frame yields the full expected rotation
    // with no other setup.
    m_controller->setCamera(m_camera);
    frame();
    EXPECT_TRUE(sameRotation(rotation(), expectedFrame(m_source.q), 1e-5f));
}

TEST_F(CameraControllerTest, TheFrameRotationIsTheProductOfTheSensorAngles) {
    const Quaternion cases[] = {
        deviceFor(Quaternion()),
        qAxis(1, 0, 0, 1.2f),
        qMul(qAxis(0, 0, 1, 0.4f), qAxis(1, 0, 0, 0.9f)),
        qNorm(Quaternion{0.3f, -0.2f, 0.5f, 0.78f}),
        qMul(qAxis(0, 1, 0, -2.0f), qAxis(1, 0, 0, 2.0f)),
        qNorm(Quaternion{-0.7f, 0.1f, 0.1f, 0.2f}),
    };
    // One controller serves the whole list. That works because, without targets, drag or heading,
    // nothing accumulates from one orientation to the next.
    for (const Quaternion& device : cases) {
        SCOPED_TRACE(device.w);
        m_source.q = device;
        frame();
        EXPECT_TRUE(sameRotation(m_controller->getSensorRotation(), qMul(kBase, device), 1e-5f));
        EXPECT_TRUE(sameRotation(rotation(), expectedFrame(device), 1e-5f));
        // No targets: tracking and centering stay where they were.
        EXPECT_TRUE(sameRotation(m_controller->getTrackingAccumulator(), Quaternion(), 0.0f));
        EXPECT_TRUE(sameRotation(m_controller->getCenteringAccumulator(), Quaternion(), 0.0f));
    }
    // Not the sensor rotation itself.
    EXPECT_FALSE(sameRotation(rotation(), m_controller->getSensorRotation(), 1e-3f));
}

TEST_F(CameraControllerTest, ANonFiniteOrientationKeepsThePreviousRotation) {
    m_source.q = qAxis(1, 0, 0, 1.2f);
    frame();
    const Quaternion before = rotation();
    const f32 nan = std::nanf("");
    const f32 inf = INFINITY;
    // Covers NaN, infinity and negative infinity, in different components. One bad component must
    // reject the whole sample.
    for (const Quaternion& bad : {Quaternion{nan, 0, 0, 1}, Quaternion{0, inf, 0, 1}, Quaternion{0, 0, 0, -inf}}) {
        m_source.q = bad;
        frame();
        EXPECT_TRUE(sameRotation(rotation(), before, 0.0f));
        // The stored sensor rotation also stays at the last good sample, so the bad one is refused
        // before it is kept and not merely left out of the camera.
        EXPECT_TRUE(sameRotation(m_controller->getSensorRotation(), qMul(kBase, qAxis(1, 0, 0, 1.2f)), 1e-6f));
    }
}

TEST_F(CameraControllerTest, APendingHeadingTurnsTheYawInOneFrame) {
    for (f32 yaw : {0.0f, 1.0f, -2.5f}) {
        SCOPED_TRACE(yaw);
        // A heading leaves a lasting yaw offset behind, so each starting yaw needs a new
        // controller.
        TearDown();
        SetUp();
        m_source.q = deviceFor(qMul(qAxis(0, 1, 0, yaw), qAxis(1, 0, 0, 0.3f)));
        frame();
        // The argument is in radians despite the method's name: 90 * 0.017453292 = 1.5707964, the
        // very yaw expected afterwards.
        m_controller->lookAtHeadingDegrees(90.0f * 0.017453292f);
        frame();
        EXPECT_FALSE(m_controller->isHeadingPending());
        EXPECT_NEAR(quatGetYawAngle(rotation()), 1.5707964f, 1e-4f);
        // Applied once: the offset stays, the heading is not added again.
        frame();
        EXPECT_NEAR(quatGetYawAngle(rotation()), 1.5707964f, 1e-4f);
    }
}

// A display that tracks the head, as the head-mounted one does.
class HeadDisplay : public DisplayDevice {
public:
    HeadDisplay() : DisplayDevice(DisplayDescription()) {}
    u32 getType() const override { return DT_LENS_STEREO; }
    bool hasSensorFusionOrientation() override { return tracking; }
    // Writes out only while tracking; otherwise the caller's quaternion stays untouched and the
    // false result tells it to use the device orientation alone.
    bool getSensorFusionOrientation(Quaternion* out) override {
        if (tracking) {
            *out = head;
        }
        return tracking;
    }
    Quaternion head;
    bool tracking = true;
};

TEST_F(CameraControllerTest, TheCurrentDisplaysHeadOrientationFollowsTheDevices) {
    auto* display = new HeadDisplay();
    display->head = qAxis(0, 1, 0, 0.4f);
    getRenderManager()->setDisplay(DT_LENS_STEREO, display);
    getRenderManager()->setCurrentDisplay(display);
    const Quaternion device = qAxis(1, 0, 0, 1.2f);
    m_source.q = device;
    frame();
    // The head orientation is the rightmost factor, after base and device. Here the two turns have
    // different axes, so a swapped order would fail the comparison.
    EXPECT_TRUE(sameRotation(m_controller->getSensorRotation(), qMul(qMul(kBase, device), display->head), 1e-6f));
    EXPECT_TRUE(sameRotation(rotation(), expectedFrame(qMul(device, display->head)), 1e-5f));
    // Not tracking: the device's alone.
    display->tracking = false;
    frame();
    EXPECT_TRUE(sameRotation(m_controller->getSensorRotation(), qMul(kBase, device), 1e-6f));
    getRenderManager()->setCurrentDisplay(nullptr);
}

TEST_F(CameraControllerTest, TheBoomPlacesTheCameraAlongItsView) {
    // With no boom set yet, a tilted and rolled device must still leave the position at exactly
    // zero.
    m_source.q = qMul(qAxis(0, 0, 1, 0.4f), qAxis(1, 0, 0, 0.9f));
    frame();
    const Vector3 origin = m_camera->localSrt().position;
    EXPECT_EQ(origin.x, 0.0f);
    EXPECT_EQ(origin.y, 0.0f);
    EXPECT_EQ(origin.z, 0.0f);
    m_controller->setBoom(3.0f);
    frame();
    // The camera looks along its local -Z, so a boom of 3 moves it three units forward, using the
    // rotation of the same frame.
    const Vector3 want = rotate(rotation(), Vector3{0.0f, 0.0f, -3.0f});
    const Vector3 at = m_camera->localSrt().position;
    EXPECT_NEAR(at.x, want.x, 1e-5f);
    EXPECT_NEAR(at.y, want.y, 1e-5f);
    EXPECT_NEAR(at.z, want.z, 1e-5f);
    // Marked dirty: the world transform follows.
    EXPECT_NEAR(m_camera->worldSrt().position.x, want.x, 1e-5f);
    EXPECT_EQ(m_camera->localSrt().scale.x, 1.0f);
}

// Touches through the engine object's input source, as the host's messages
// reach the InputManager.
class CameraDragTest : public CameraControllerTest {
protected:
    // The temporary directory is entered before anything else is set up and left last, after the
    // engine object is gone.
    void SetUp() override {
        m_temp.enter("camera-drag");
        CameraControllerTest::SetUp();
        m_engine = new EngineCore();
        EngineSettings settings;
        // The engine is given a pointer to the fixture's own touch source, so events a test feeds
        // into m_touches reach the InputManager. The source must outlive the engine, which
        // TearDown deletes first.
        settings.m_inputSource = &m_touches;
        *m_engine = settings;
        EngineCore::setInstance(m_engine);
    }
    void TearDown() override {
        CameraControllerTest::TearDown();
        // The global instance is cleared before the delete so that it never points at a destroyed
        // engine. The scene has already gone by then.
        EngineCore::setInstance(nullptr);
        delete m_engine;
        m_temp.leave();
    }

    // The input frame, then the scene: the order of the engine's frame.
    void inputFrame() {
        getInputManager()->update();
        InputManager::endFrame();
        frame();
    }
    // Down at x, a frame, then moved by dx: the next frame sees the drag.
    void drag(f32 x, f32 dx) {
        m_touches.setOrder(0, 0);
        // The touch needs a frame of its own to give the drag a starting point; the movement is
        // measured from there. The finger stays down afterwards, so call lift() before the next
        // drag.
        m_touches.update(0, 0, TouchBegan, x, 300.0f);
        inputFrame();
        m_touches.update(0, 8, TouchMoved, x + dx, 300.0f);
        inputFrame();
    }
    void lift() {
        // The end event carries x = 0, far from where the drag stopped. It must add no yaw, which
        // the total of 1.5 after two drags confirms.
        m_touches.update(0, 16, TouchEnded, 0.0f, 300.0f);
        inputFrame();
    }

    test::TempDir m_temp;
    TouchInputSource m_touches;
    EngineCore* m_engine = nullptr;
};

TEST_F(CameraDragTest, OneWindowWidthOfDragTurnsTheYawByOneRadian) {
    m_source.q = deviceFor(qAxis(1, 0, 0, 0.2f)); // no roll, no head orientation
    inputFrame();
    const f32 before = quatGetYawAngle(rotation());
    drag(100.0f, 720.0f);
    EXPECT_NEAR(m_controller->getInputYaw(), 1.0f, 1e-4f);
    // The yaw may cross the seam at pi while turning by one radian, so the raw difference could be
    // off by a full turn.
    EXPECT_NEAR(wrapped(quatGetYawAngle(rotation()) - before), 1.0f, 1e-4f);
    EXPECT_TRUE(sameRotation(rotation(), expectedFrame(m_source.q, m_controller->getInputYaw()), 1e-5f));
    // Held still: no movement, no more yaw.
    inputFrame();
    EXPECT_NEAR(m_controller->getInputYaw(), 1.0f, 1e-4f);
    lift();

    // Half a width of a wider window.
    m_app->m_windowWidth = 1440;
    // 720 / 1440 adds 0.5 to the 1.0 already there. The input yaw accumulates over drags, and a
    // new window width affects later drags only.
    drag(0.0f, 720.0f);
    EXPECT_NEAR(m_controller->getInputYaw(), 1.5f, 1e-4f);
    lift();
}

TEST_F(CameraDragTest, NoDragWithInputOffOrAWindowOfNoWidth) {
    m_source.q = deviceFor(qAxis(1, 0, 0, 0.2f));
    inputFrame();
    const Quaternion before = rotation();
    m_controller->enableInput(false);
    // The same gesture that gives one radian elsewhere must be ignored here.
    drag(100.0f, 720.0f);
    EXPECT_EQ(m_controller->getInputYaw(), 0.0f);
    EXPECT_TRUE(sameRotation(rotation(), before, 1e-6f));
    lift();

    m_controller->enableInput(true);
    // The width is the divisor of the drag, so zero has to give no turn at all and not an infinite
    // or NaN rotation.
    m_app->m_windowWidth = 0;
    drag(100.0f, 720.0f);
    EXPECT_EQ(m_controller->getInputYaw(), 0.0f);
    EXPECT_TRUE(std::isfinite(rotation().w));
    EXPECT_TRUE(sameRotation(rotation(), before, 1e-6f));
    lift();

    // And it recovers once the window has a size.
    m_app->m_windowWidth = 720;
    // -360 / 720 = -0.5. The total holds just this drag, so movement made while input was off or
    // the width was zero is not caught up later.
    drag(100.0f, -360.0f);
    EXPECT_NEAR(m_controller->getInputYaw(), -0.5f, 1e-4f);
}

TEST_F(CameraControllerTest, ATargetBehindTheCameraIsNeverChosen) {
    levelCamera();
    SGModelInstance* behind = addActor("behind", ahead(-10.0f, 0.0f));
    m_controller->addTrackingObject(behind, "head", 1.0f);
    for (int i = 0; i < 3; ++i) {
        frame();
        EXPECT_EQ(m_controller->getTrackedObject(), nullptr);
    }
    // A distance of -1 marks a target behind the camera. It is smaller than a real distance, so
    // selection has to exclude it explicitly; otherwise it would beat the actor in front at 0.9.
    EXPECT_EQ(m_controller->findTrackingRecord(behind)->screenDistance, -1.0f);
    SGModelInstance* front = addActor("front", ahead(10.0f, 9.0f));
    m_controller->addTrackingObject(front, "head", 1.0f);
    frame();
    EXPECT_EQ(m_controller->getTrackedObject(), front);
    EXPECT_NEAR(m_controller->findTrackingRecord(front)->screenDistance, 0.9f, 1e-4f);
}

TEST_F(CameraControllerTest, TheNearerInDeviceCoordinatesWins) {
    levelCamera();
    // Device distances are 5/10 = 0.5, 2/10 = 0.2 and 11.5/10 = 1.15. The sign of the offset does
    // not count, and the last lies outside the selection radius of 1.1.
    SGModelInstance* far = addActor("far", ahead(10.0f, 5.0f));
    SGModelInstance* near = addActor("near", ahead(10.0f, -2.0f));
    SGModelInstance* off = addActor("off", ahead(10.0f, 11.5f)); // past 1.1
    for (SGModelInstance* a : {far, near, off}) {
        m_controller->addTrackingObject(a, "head", 1.0f);
    }
    // A second record under the same name hash changes nothing.
    m_controller->addTrackingObject(far, "elsewhere", 0.5f);
    // The repeated add leaves three records, and the first transform name is kept instead of being
    // replaced by "elsewhere".
    EXPECT_EQ(m_controller->getNumTrackingObjects(), 3u);
    EXPECT_STREQ(m_controller->findTrackingRecord(far)->transformName.text(), "head");
    frame();
    EXPECT_EQ(m_controller->getTrackedObject(), near);
    EXPECT_NEAR(m_controller->findTrackingRecord(near)->screenDistance, 0.2f, 1e-4f);
    EXPECT_NEAR(m_controller->findTrackingRecord(off)->screenDistance, 1.15f, 1e-4f);
    EXPECT_NEAR(m_controller->findTrackingRecord(near)->worldPosition.x, ahead(10.0f, -2.0f).x, 1e-4f);
}

TEST_F(CameraControllerTest, ThePreviousTargetKeepsTheSelectionUnlessANearerOneFollowsIt) {
    // Names whose buckets put the newcomer before or after the held target.
    auto bucket = [](const char* name) { return fnv1aHash(name) % 257u; };
    const char* names[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    const char* early = names[0];
    const char* late = names[0];
    // Picks the names with the lowest and highest bucket, so the visiting order is known without
    // hard-coding hash values. The assertion below makes sure that the two buckets differ.
    for (const char* n : names) {
        if (bucket(n) < bucket(early)) {
            early = n;
        }
        if (bucket(n) > bucket(late)) {
            late = n;
        }
    }
    ASSERT_LT(bucket(early), bucket(late));
    struct Case {
        const char* held;
        const char* newcomer;
        bool newcomerWins;
    };
    // In the first case the newcomer is visited first and the held target then takes the selection
    // back, although it is farther out at 0.6 against 0.1. In the second the newcomer comes after
    // the held target, is nearer, and wins. Selection therefore depends on table order as well as
    // distance.
    for (const Case& c : {Case{late, early, false}, Case{early, late, true}}) {
        SCOPED_TRACE(c.held);
        TearDown();
        SetUp();
        levelCamera();
        SGModelInstance* held = addActor(c.held, ahead(10.0f, 6.0f));
        m_controller->addTrackingObject(held, "head", 1.0f);
        frame();
        ASSERT_EQ(m_controller->getTrackedObject(), held);
        // The held actor has not moved, so tracking has not turned the camera and positions
        // measured from the first view still apply.
        SGModelInstance* newcomer = addActor(c.newcomer, ahead(10.0f, 1.0f));
        m_controller->addTrackingObject(newcomer, "head", 1.0f);
        frame();
        EXPECT_EQ(m_controller->getTrackedObject(), c.newcomerWins ? newcomer : held);
        // Once the held one leaves the radius, the other takes over either way.
        held->setLocalPosition(ahead(10.0f, 12.0f));
        frame();
        EXPECT_EQ(m_controller->getTrackedObject(), newcomer);
    }
}

TEST_F(CameraControllerTest, AMissingBoneIsLoggedAndKeepsTheOldPosition) {
    levelCamera();
    SGModelInstance* actor = addActor("actor", ahead(10.0f, 0.0f));
    m_controller->addTrackingObject(actor, "nope", 1.0f);
    test::LogCapture log;
    frame();
    frame();
    // Two frames give two messages: the lookup is retried and logged each frame, not just once.
    EXPECT_EQ(log.countContaining("getBoneWorld() did not find transform 'nope' in 'actor'"), 2u);
    const CameraTrackingRecord* record = m_controller->findTrackingRecord(actor);
    ASSERT_NE(record, nullptr);
    // No lookup ever succeeded, so the old position is still the record's initial zero and not the
    // actor's place 10 units ahead.
    EXPECT_EQ(record->worldPosition.x, 0.0f);
    EXPECT_EQ(record->worldPosition.z, 0.0f);
}

TEST_F(CameraControllerTest, ADestroyedTrackedNodeIsDroppedWithoutBeingRead) {
    levelCamera();
    // The actor hangs under a separate parent so that it is destroyed along with a subtree,
    // without the controller or the actor itself being told directly.
    SGTransform* parent = new SGTransform();
    m_scene->attachNode(parent, false);
    m_scene->getRoot()->addChild(parent);
    SGModelInstance* actor = addActor("actor", ahead(10.0f, 1.0f), parent);
    // With the lock on, losing the target brings the debug strength to 0; with it off the strength
    // reads 1, and the later check would prove nothing.
    m_controller->setIsTCLEnabled(true);
    m_controller->addTrackingObject(actor, "head", 1.0f);
    frame();
    ASSERT_EQ(m_controller->getTrackedObject(), actor);
    // The record keeps a script handle. Once the node is gone the handle resolves to null, and
    // that is how the controller can drop the record without touching freed memory.
    const ScriptHandle handle = m_controller->findTrackingRecord(actor)->handle;
    EXPECT_EQ(getObjectManager()->resolve(handle, LApiActor::typeRecord()), actor);

    // The scene destroys the parent's subtree: no removeTrackingObject.
    parent->setDestroyPending(true);
    frame();
    EXPECT_EQ(getObjectManager()->resolve(handle, nullptr), nullptr);
    frame();
    frame();
    EXPECT_EQ(m_controller->getTrackedObject(), nullptr);
    EXPECT_EQ(m_controller->getNumTrackingObjects(), 0u);
    EXPECT_EQ(m_controller->getTCLDebugStrength(), 0.0f);
    // A new actor of the same name can be tracked again.
    SGModelInstance* again = addActor("actor", ahead(10.0f, 1.0f));
    // The old record had the same name hash. Had it stayed in the table, this add would have been
    // ignored as a duplicate.
    m_controller->addTrackingObject(again, "head", 1.0f);
    frame();
    EXPECT_EQ(m_controller->getTrackedObject(), again);
}

TEST_F(CameraControllerTest, AnActorKeepsItsOwnScriptHandle) {
    levelCamera();
    SGModelInstance* actor = addActor("actor", ahead(10.0f, 1.0f));
    // The handle exists before tracking begins, and the record must take this same one. A second
    // handle could still resolve after the script's own had been withdrawn.
    const ScriptHandle own = getObjectManager()->getHandle(actor, LApiActor::typeRecord(), 0).handle;
    m_controller->addTrackingObject(actor, "head", 1.0f);
    EXPECT_EQ(m_controller->findTrackingRecord(actor)->handle, own);
    // The script destroys the actor: its handle goes at once.
    actor->setDestroyPending(true);
    frame();
    EXPECT_EQ(m_controller->getTrackedObject(), nullptr);
    EXPECT_EQ(m_controller->getNumTrackingObjects(), 0u);
}

// A camera under the actor it tracks: nothing holds either past the actor.
class CountedCamera : public SGCamera {
public:
    // The counter belongs to the test and is only pointed at, so it must outlive the node.
    explicit CountedCamera(int* destroyed) : m_destroyed(destroyed) {}
    ~CountedCamera() override { ++*m_destroyed; }

private:
    int* m_destroyed;
};

class CountedActor : public SGModelInstance {
public:
    // Shares the camera's counter in the test below, so a total of 2 stands for one destruction of
    // each.
    explicit CountedActor(int* destroyed) : m_destroyed(destroyed) {}
    ~CountedActor() override { ++*m_destroyed; }

private:
    int* m_destroyed;
};

TEST_F(CameraControllerTest, DestroyingATrackedActorWithTheCameraUnderItFreesBoth) {
    int destroyed = 0;
    CountedActor* actor = new CountedActor(&destroyed);
    actor->setName("carrier");
    m_scene->attachNode(actor, false);
    m_scene->getRoot()->addChild(actor);
    // addActor() creates plain instances, so the steps for the counting actor are repeated here
    // with the fixture's model.
    m_model = headModel();
    ASSERT_TRUE(actor->setModelHandle(m_model));
    actor->setLocalPosition(Vector3{-10.0f, 0.0f, 0.0f});
    CountedCamera* camera = new CountedCamera(&destroyed);
    m_scene->attachNode(camera, false);
    // The actor owns the camera as a child while the camera's controller tracks the actor. If the
    // record held the actor alive, the two would keep each other from being freed.
    actor->addChild(camera);
    FieldOfView fov;
    fov.set(0.7853982f, 0.7853982f, 0.7853982f, 0.7853982f);
    camera->camera().setPerspective(&fov, 0.1f, 1000.0f);
    SGCameraController* controller = SGCameraController::create(camera);
    controller->setOrientationSource(&m_source);
    controller->addTrackingObject(actor, "head", 1.0f);
    m_source.q = deviceFor(Quaternion());
    frame();
    frame();
    actor->setDestroyPending(true);
    frame();
    // Exactly two: a smaller number means something was kept alive, a larger one that a node was
    // destroyed twice. The frame after it checks that the scene still updates with both gone.
    EXPECT_EQ(destroyed, 2);
    frame();
}

TEST_F(CameraControllerTest, RemovingAnotherNodeOfTheSameNameClearsTheCurrentTarget) {
    levelCamera();
    SGModelInstance* tracked = addActor("twin", ahead(10.0f, 1.0f));
    // Both nodes are called "twin" and so share one name hash, but only the first is ever added
    // for tracking.
    SGModelInstance* other = addActor("twin", ahead(10.0f, -1.0f));
    m_controller->setIsTCLEnabled(true);
    m_controller->addTrackingObject(tracked, "head", 1.0f);
    frame();
    ASSERT_EQ(m_controller->getTrackedObject(), tracked);
    // The record under the name's hash is tracked's: it goes, and the
    // current target with it.
    m_controller->removeTrackingObject(other);
    EXPECT_EQ(m_controller->getNumTrackingObjects(), 0u);
    EXPECT_EQ(m_controller->getTrackedObject(), nullptr);
    EXPECT_EQ(m_controller->getTCLDebugStrength(), 0.0f);
    // Further frames must not bring the target back from any leftover state.
    frame();
    frame();
    EXPECT_EQ(m_controller->getTrackedObject(), nullptr);
    // The same through the node itself, and other records keep their place.
    SGModelInstance* third = addActor("third", ahead(10.0f, 3.0f));
    m_controller->addTrackingObject(tracked, "head", 1.0f);
    m_controller->addTrackingObject(third, "head", 1.0f);
    frame();
    ASSERT_EQ(m_controller->getTrackedObject(), tracked);
    m_controller->removeTrackingObject(tracked);
    EXPECT_EQ(m_controller->getTrackedObject(), nullptr);
    frame();
    // third was already in the table at device distance 0.3. It is chosen in the frame after the
    // removal, so removing one record must not disturb the lookup of others.
    EXPECT_EQ(m_controller->getTrackedObject(), third);
    // Null is accepted and changes nothing; third's record remains.
    m_controller->removeTrackingObject(nullptr);
    EXPECT_EQ(m_controller->getNumTrackingObjects(), 1u);
}

TEST_F(CameraControllerTest, WithTheLockOffTrackingTakesFullStepsAlsoAfterTheTargetIsLost) {
    levelCamera();
    SGModelInstance* actor = addActor("runner", around(0.0f));
    m_controller->addTrackingObject(actor, "head", 1.0f);
    frame();
    ASSERT_EQ(m_controller->getTrackedObject(), actor);
    // The first frame has no earlier target direction to compare with, so there is no step yet.
    EXPECT_NEAR(qAngle(m_controller->getTrackingAccumulator()), 0.0f, 1e-5f);
    // The target moves 0.05 radians further round the first view in each frame. At full strength
    // the accumulator follows without lag: 0.05, 0.10, 0.15, 0.20.
    for (int k = 1; k <= 4; ++k) {
        actor->setLocalPosition(around(0.05f * static_cast<f32>(k)));
        frame();
        EXPECT_EQ(m_controller->getTrackedObject(), actor);
        EXPECT_NEAR(qAngle(m_controller->getTrackingAccumulator()), 0.05f * static_cast<f32>(k), 1e-4f);
        EXPECT_EQ(m_controller->getTCLDebugStrength(), 1.0f);
    }
    // The camera turned with it: it looks at the target.
    const Vector3 view = rotate(rotation(), Vector3{0, 0, -1});
    const Vector3 target = around(0.2f);
    // The target is 10 units away, so the dot product divided by 10 is the cosine of the angle
    // between view and target; 1 means it is dead centre.
    EXPECT_NEAR(vec3Dot(view, target) / 10.0f, 1.0f, 1e-5f);
    // Lost: the last step goes on at full strength.
    actor->setLocalPosition(around(3.0f));
    for (int k = 1; k <= 3; ++k) {
        frame();
        EXPECT_EQ(m_controller->getTrackedObject(), nullptr);
        // Starting from 0.2, the repeated last step gives 0.25, 0.30 and 0.35, although no target
        // supplies a new direction.
        EXPECT_NEAR(qAngle(m_controller->getTrackingAccumulator()), 0.2f + 0.05f * static_cast<f32>(k), 1e-4f);
    }
    // The global strength scales the step.
    m_controller->setGlobalTrackingStrength(0.0f);
    const Quaternion held = m_controller->getTrackingAccumulator();
    frame();
    EXPECT_TRUE(sameRotation(m_controller->getTrackingAccumulator(), held, 1e-6f));
}

TEST_F(CameraControllerTest, TheLockRampsUpOffCentreAndReleasesAtHalfSpeedOnceCentred) {
    levelCamera();
    m_controller->setIsTCLEnabled(true);
    SGModelInstance* actor = addActor("target", around(0.3f)); // cos 0.3 < 0.985
    m_controller->addTrackingObject(actor, "head", 1.0f);
    for (int k = 1; k <= 25; ++k) {
        frame();
        ASSERT_EQ(m_controller->getTrackedObject(), actor);
        // The ramp gains one timer step of 0.1 per frame, reaches 2.0 at frame 20 and stays there
        // for the last five.
        const f32 ramp = std::fmin(2.0f, 0.1f * static_cast<f32>(k));
        EXPECT_NEAR(m_controller->getLockRamp(), ramp, 1e-5f) << k;
        // The easing runs over 2.001 while the ramp stops at 2.0, so the strength ends a hair
        // below 1. Halfway, at frame 10, it is 0.5 * (1 / 1.0005)^2, about 0.4995.
        EXPECT_NEAR(m_controller->getTCLDebugStrength(), easeInOutQuad(ramp, 0.0f, 1.0f, 2.001f), 1e-5f) << k;
        if (k == 10) {
            EXPECT_NEAR(m_controller->getTCLDebugStrength(), 0.4995f, 1e-4f);
        }
    }
    // The bone's world scale x, clamped to [0, 1], scales the strength.
    actor->setLocalScale(Vector3{0.5f, 3.0f, 3.0f});
    frame();
    // The factor is 0.5 from the x scale alone; the 3.0 in y and z has no effect.
    EXPECT_NEAR(m_controller->getTCLDebugStrength(), 0.5f * easeInOutQuad(2.0f, 0.0f, 1.0f, 2.001f), 1e-5f);
    actor->setLocalScale(Vector3{1.0f, 1.0f, 1.0f});


    // Near the centre: the ramp builds to full, then holds and releases at
    // half speed.
    TearDown();
    SetUp();
    levelCamera();
    m_controller->setIsTCLEnabled(true);
    actor = addActor("target", around(0.05f)); // cos 0.05 > 0.985
    m_controller->addTrackingObject(actor, "head", 1.0f);
    // 20 frames of 0.1 fill the ramp to 2.0. Being near the centre does not start the release
    // before it is full.
    for (int k = 1; k <= 20; ++k) {
        frame();
    }
    EXPECT_NEAR(m_controller->getLockRamp(), 2.0f, 1e-5f);
    for (int k = 1; k <= 6; ++k) {
        frame();
        // The release takes 0.05 per frame, half the build-up rate, so six frames bring the ramp
        // from 2.0 to 1.7.
        const f32 ramp = 2.0f - 0.05f * static_cast<f32>(k);
        EXPECT_NEAR(m_controller->getLockRamp(), ramp, 1e-4f) << k;
        EXPECT_NEAR(m_controller->getTCLDebugStrength(), easeInOutQuad(ramp, 0.0f, 1.0f, 2.001f), 1e-4f) << k;
    }
    // Off the centre: released for that frame (still going down), then,
    // turned back near the centre without a full ramp, building up again.
    const f32 low = m_controller->getLockRamp();
    actor->setLocalPosition(around(0.4f));
    frame();
    // Moving off centre takes effect a frame late: the ramp first drops once more, from about 1.7
    // to 1.65.
    EXPECT_NEAR(m_controller->getLockRamp(), low - 0.05f, 1e-4f);
    frame();
    // One build-up step of 0.1 from 1.65 gives 1.75, which is 0.05 above low.
    EXPECT_NEAR(m_controller->getLockRamp(), low + 0.05f, 1e-4f);
}

TEST_F(CameraControllerTest, WithoutATargetTheLockDecaysTheOfferedLastStep) {
    levelCamera();
    m_controller->setIsTCLEnabled(true);
    SGModelInstance* actor = addActor("target", around(0.0f));
    m_controller->addTrackingObject(actor, "head", 1.0f);
    // Eight frames raise the lock strength above the 0.1 asserted below, while the steady motion
    // makes the last tracking step 0.04 radians.
    for (int k = 1; k <= 8; ++k) {
        actor->setLocalPosition(around(0.04f * static_cast<f32>(k)));
        frame();
    }
    ASSERT_EQ(m_controller->getTrackedObject(), actor);
    f32 strength = m_controller->getTCLDebugStrength();
    ASSERT_GT(strength, 0.1f);
    const Quaternion last = m_controller->getLastTrackingDelta();
    EXPECT_NEAR(qAngle(last), 0.04f, 1e-4f);

    actor->setLocalPosition(around(kPi)); // behind
    for (int k = 1; k <= 4; ++k) {
        const Quaternion before = m_controller->getTrackingAccumulator();
        frame();
        EXPECT_EQ(m_controller->getTrackedObject(), nullptr);
        // The reported strength drops to zero at once, while the strength applied to the last step
        // fades separately. That one has to be worked out from the value read before the loss.
        EXPECT_EQ(m_controller->getTCLDebugStrength(), 0.0f);
        // Decays before it is used, so the four frames apply 0.9, 0.81, 0.729 and 0.6561 of the
        // strength at the loss.
        strength *= 0.9f;
        Quaternion expected;
        quatNlerp(&expected, Quaternion(), last, strength);
        // Each step is multiplied onto the right of the accumulator, so the inverse of the old
        // value on the left leaves just this frame's step.
        const Quaternion step = qMul(qConj(before), m_controller->getTrackingAccumulator());
        EXPECT_TRUE(sameRotation(step, expected, 1e-5f)) << k;
    }
}

TEST_F(CameraControllerTest, CenteringTurnsTowardsTheTargetFromTheNextFrame) {
    levelCamera();
    m_controller->setTargetCentering(2.0f);
    SGModelInstance* actor = addActor("target", around(0.3f));
    m_controller->addTrackingObject(actor, "head", 1.0f);
    frame();
    // The angle to the target is measured during this frame and used in the next one, so the first
    // frame must not turn anything.
    EXPECT_TRUE(sameRotation(m_controller->getCenteringAccumulator(), Quaternion(), 1e-6f));
    frame();
    // dt x strength x angle = 0.1 x 2 x 0.3.
    EXPECT_NEAR(qAngle(m_controller->getCenteringAccumulator()), 0.06f, 1e-4f);
    // The step turns the view towards the target: it comes nearer the centre.
    const f32 first = m_controller->findTrackingRecord(actor)->screenDistance;
    frame();
    EXPECT_LT(m_controller->findTrackingRecord(actor)->screenDistance, first);
}

TEST_F(CameraControllerTest, ProjectiveRemappingWithStrengthZeroLeavesTheRotation) {
    // The offset is large enough to switch the remapping on, so an unchanged rotation is down to
    // the strength and not to an inactive remapping.
    m_controller->setProjectiveOffset(Vector3{0.2f, 0.1f, 0.5f});
    m_controller->setProjectiveRemappingStrength(0.0f);
    const Quaternion cases[] = {
        qAxis(1, 0, 0, 1.2f),
        qMul(qAxis(0, 0, 1, 0.4f), qAxis(1, 0, 0, 0.9f)),
        qNorm(Quaternion{0.3f, -0.2f, 0.5f, 0.78f}),
        qAxis(1, 0, 0, 0.2f),
    };
    for (const Quaternion& device : cases) {
        SCOPED_TRACE(device.w);
        m_source.q = device;
        frame();
        EXPECT_TRUE(sameRotation(m_controller->getCurrentRotation(), m_controller->getSensorRotation(), 1e-5f));
        EXPECT_TRUE(sameRotation(rotation(), expectedFrame(device), 1e-5f));
    }
    // With strength 1 it does change the view.
    m_controller->setProjectiveRemappingStrength(1.0f);
    // The source still holds the last orientation of the list, so the strength is what differs
    // from the frame just checked.
    frame();
    EXPECT_FALSE(sameRotation(m_controller->getCurrentRotation(), m_controller->getSensorRotation(), 1e-3f));
}

TEST_F(CameraControllerTest, LookingDownPastTheValueSwitchesTheThresholdToTheLimitAndBack) {
    m_controller->setProjectiveOffset(Vector3{0.0f, 0.3f, 0.5f});
    // Device tilted by a about the right axis: t = (pi/2 - a) / (pi/2).
    auto tilt = [](f32 t) { return qAxis(1, 0, 0, 1.5707964f * (1.0f - t)); };
    struct Step {
        f32 t;
        f32 threshold;
    };
    // The threshold depends on history: 0.7 is seen at 0.85 while coming from below and at 0.55
    // after 0.95 has passed the value. Only falling below the limit, at 0.5, restores 0.85. The
    // gap between the two keeps small movements near one threshold from switching back and forth.
    const Step steps[] = {{0.3f, 0.85f}, {0.7f, 0.85f}, {0.95f, 0.55f}, {0.7f, 0.55f}, {0.5f, 0.85f}, {0.7f, 0.85f}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.t);
        m_source.q = tilt(s.t);
        frame();
        // The first frame clears the flag that setting an offset leaves raised, and switching the
        // threshold does not raise it again.
        EXPECT_FALSE(m_controller->isProjectiveChanged());
        EXPECT_EQ(m_controller->getProjectiveThreshold(), s.threshold);
        EXPECT_TRUE(std::isfinite(rotation().w));
    }
    // Past the threshold, far down, the held point hardly moves while the
    // view turns; below it, it follows the point at once.
    m_source.q = qMul(qAxis(0, 0, 1, 0.0f), tilt(0.97f));
    frame();
    const Vector3 held = m_controller->getHeldPoint();
    // Same downward tilt, with the device turned by 0.3 radians about z: the view turns, yet the
    // held point may shift by no more than 0.05 in x and z.
    m_source.q = qMul(qAxis(0, 0, 1, 0.3f), tilt(0.97f));
    frame();
    const Vector3 moved = m_controller->getHeldPoint();
    EXPECT_NEAR(moved.x, held.x, 0.05f);
    EXPECT_NEAR(moved.z, held.z, 0.05f);
    // 0.2 lies below both 0.55 and 0.85, so the point is followed whichever threshold is in force,
    // and its height is the offset's y of 0.3.
    m_source.q = tilt(0.2f);
    frame();
    EXPECT_NEAR(m_controller->getHeldPoint().y, 0.3f, 1e-6f);
}

} // namespace
} // namespace kelvo
