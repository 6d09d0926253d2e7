// The tracking camera fed by the real sensor path: events pushed into the
// Linux stream backend in manual mode, fused on "KL_SENSOR", copied by the
// registered SensorManager, read by the controller's default orientation
// source in the scene's component pass.
#include "engine/scene/sg_camera_controller.h"

#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "engine/lua/application_base.h"
#include "engine/scene/scene.h"
#include "engine/scene/sg_camera.h"
#include "platform/android/sensor_device.h"
#include "platform/android/sensor_manager.h"
#include "platform/linux/sensor_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>

namespace kelvo {
namespace {

std::atomic<u64> g_now{0};
u64 testClock() { return g_now.load(); }

constexpr i64 kMs = 1000000;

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

Quaternion qAxis(f32 x, f32 y, f32 z, f32 angle) {
    const f32 s = std::sin(angle / 2.0f);
    return Quaternion{x * s, y * s, z * s, std::cos(angle / 2.0f)};
}

Quaternion qMul(const Quaternion& a, const Quaternion& b) {
    return Quaternion{a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
                      a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

Quaternion qConj(const Quaternion& q) { return Quaternion{-q.x, -q.y, -q.z, q.w}; }

::testing::AssertionResult sameRotation(const Quaternion& a, const Quaternion& b, f32 tolerance) {
    f32 plus = 0.0f;
    f32 minus = 0.0f;
    const f32 av[4] = {a.x, a.y, a.z, a.w};
    const f32 bv[4] = {b.x, b.y, b.z, b.w};
    for (int i = 0; i < 4; ++i) {
        plus = std::fmax(plus, std::fabs(av[i] - bv[i]));
        minus = std::fmax(minus, std::fabs(av[i] + bv[i]));
    }
    if (std::fmin(plus, minus) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "(" << a.x << ", " << a.y << ", " << a.z << ", " << a.w << ") vs ("
                                         << b.x << ", " << b.y << ", " << b.z << ", " << b.w << ")";
}

// The frame rotation of a sensor orientation without drag, targets or
// heading: the base rotation times it, split into yaw, pitch and roll.
Quaternion expectedFrame(const Quaternion& device) {
    const Quaternion current = qMul(qAxis(1, 0, 0, -1.5707964f), device);
    const Quaternion yaw = qAxis(0, 1, 0, quatGetYawAngle(current));
    const Quaternion pitch = qAxis(1, 0, 0, quatGetPitchAngle(current));
    const Quaternion roll = qAxis(0, 0, 1, quatGetRollAngle(current));
    return qMul(qMul(yaw, pitch), roll);
}

class CameraSensorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceRegistry::init();
        g_now = static_cast<u64>(m_t);
        m_backend = new SensorStreamBackend();
        m_backend->setManual(true);
        m_backend->setClock(&testClock);
        for (i32 type : {kSensorTypeAccelerometer, kSensorTypeMagneticField, kSensorTypeGyroscope}) {
            m_backend->addSensor(type);
        }
        m_device = new SensorDevice(m_backend);
        m_backend->waitIdle();
        getSensorManager()->setDevice(m_device);
        getSensorManager()->setSensorFusionEnabled(true);
        m_backend->waitIdle();

        m_app = std::make_unique<TestApplication>();
        m_scene = new Scene();
        m_camera = new SGCamera();
        m_scene->attachNode(m_camera, false);
        m_scene->getRoot()->addChild(m_camera);
        m_controller = SGCameraController::create(m_camera);
        getGlobalTime()->mainTimer()->setExternal(0, 20000);
    }
    void TearDown() override {
        delete m_scene;
        m_app.reset();
        if (SensorManager* sensors = getSensorManager()) {
            sensors->setDevice(nullptr);
        }
        delete m_device;
        ServiceRegistry::destroyAll();
    }

    // The phone held upright (its y axis up), turned by m_yaw about the
    // vertical at rate rad/s: each sensor as that phone reads it (world z
    // up, y north), 5 ms apart.
    void step(f32 rate) {
        m_t += 5 * kMs;
        m_yaw += rate * 0.005f;
        g_now = static_cast<u64>(m_t);
        const Quaternion r = qMul(qAxis(0, 0, 1, m_yaw), qAxis(1, 0, 0, 1.5707964f));
        const Vector3 omega = toDevice(r, Vector3{0.0f, 0.0f, rate});
        const Vector3 gravity = toDevice(r, Vector3{0.0f, 0.0f, 9.81f});
        const Vector3 field = toDevice(r, Vector3{0.0f, 20.0f, -40.0f});
        push(kSensorTypeGyroscope, omega.x, omega.y, omega.z);
        push(kSensorTypeAccelerometer, gravity.x, gravity.y, gravity.z);
        push(kSensorTypeMagneticField, field.x, field.y, field.z);
    }
    static Vector3 toDevice(const Quaternion& r, const Vector3& v) { return quatRotateVec3(quatInverse(r), v); }
    void push(i32 type, f32 a, f32 b, f32 c) {
        const f32 values[4] = {a, b, c, 0.0f};
        m_backend->pushEvent(type, m_t, values);
        m_backend->waitIdle();
    }
    // The engine's frame: the sensor manager's copy, then the scene.
    void frame() {
        getSensorManager()->update();
        m_scene->update(0);
    }

    i64 m_t = 1000 * kMs;
    f32 m_yaw = 0.0f;
    SensorStreamBackend* m_backend = nullptr;
    SensorDevice* m_device = nullptr;
    std::unique_ptr<TestApplication> m_app;
    Scene* m_scene = nullptr;
    SGCamera* m_camera = nullptr;
    SGCameraController* m_controller = nullptr;
};

TEST_F(CameraSensorTest, TheCameraFollowsTheFusedOrientationAsTheDeviceTurns) {
    // Settled, held still.
    for (int i = 0; i < 200; ++i) {
        step(0.0f);
    }
    frame();
    const Quaternion start = m_camera->localSrt().rotation;
    EXPECT_TRUE(sameRotation(start, expectedFrame(getSensorManager()->getSensorFusionOrientation()), 1e-5f));

    // A quarter turn in 0.5 s, then held still: four sensor steps per 20 ms
    // frame.
    for (int f = 0; f < 50; ++f) {
        for (int i = 0; i < 4; ++i) {
            step(f < 25 ? 3.14159265f : 0.0f);
        }
        frame();
        const Quaternion reported = getSensorManager()->getSensorFusionOrientation();
        ASSERT_TRUE(sameRotation(m_camera->localSrt().rotation, expectedFrame(reported), 1e-5f)) << f;
        ASSERT_TRUE(sameRotation(m_controller->getSensorRotation(), qMul(qAxis(1, 0, 0, -1.5707964f), reported),
                                 1e-5f))
            << f;
    }
    const Quaternion end = m_camera->localSrt().rotation;
    const Quaternion turn = qMul(end, qConj(start));
    const f32 angle = 2.0f * std::acos(std::fmin(1.0f, std::fabs(turn.w)));
    EXPECT_NEAR(angle, 1.5707964f, 0.02f);
    // About the vertical.
    const f32 axis = std::sqrt(turn.x * turn.x + turn.y * turn.y + turn.z * turn.z);
    EXPECT_GT(std::fabs(turn.y) / axis, 0.95f);
}

} // namespace
} // namespace kelvo
