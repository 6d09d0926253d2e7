// The sensor device and SensorManager over the Linux stream backend in manual
// mode: the test declares the sensors, pushes events and moves the clock, and
// waits until "KL_SENSOR" has handled everything before it looks.

#include "platform/android/input_manager.h"
#include "platform/android/sensor_device.h"
#include "platform/android/sensor_manager.h"
#include "platform/android/touch_input.h"
#include "platform/linux/sensor_stream.h"

#include "support/threads.h"

#include <gtest/gtest.h>


#include <atomic>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

// Outlives each test, so it still holds the previous test's time until make() sets it. It is
// atomic so that testClock() can be called from another thread while the test moves it.
std::atomic<u64> g_now{0};
u64 testClock() { return g_now.load(); }

constexpr u64 kMs = 1000000;
// In nanoseconds, like the rest of this clock: 864000 seconds, or 8.64e14.
constexpr u64 kTenDays = 10ull * 24 * 3600 * 1000000000ull;

int countNamed(const std::string& name) { return test::countThreadsNamed(name); }

// Fixture around one device on a manual backend. A test calls make() first, because both pointers
// are null until then and idle() goes through m_backend. After that the pattern is push or
// activate, then m_manager.update(), then look at the samples.
class SensorDeviceTest : public ::testing::Test {
protected:
    // Sensors by Android type; the device starts at once.
    void make(std::initializer_list<i32> types, u64 now = 1000 * kMs) {
        // Clock and sensors are set before the device is built, since the device starts in its
        // constructor.
        g_now = now;
        m_backend = new SensorStreamBackend();
        m_backend->setManual(true);
        m_backend->setClock(&testClock);
        for (i32 t : types) {
            m_backend->addSensor(t);
        }
        m_device = new SensorDevice(m_backend);
        m_manager.setDevice(m_device);
        idle();
    }

    void TearDown() override {
        // m_manager is a member and outlives this call, so it has to let go of the device before
        // the device is deleted.
        m_manager.setDevice(nullptr);
        delete m_device;
    }

    void idle() { m_backend->waitIdle(); }

    // A negative timestamp means "now" on the test clock, so a negative time cannot be injected
    // through here. The event has been handled on return, but the manager shows it only after its
    // next update().
    void push(i32 type, f32 a, f32 b = 0.0f, f32 c = 0.0f, f32 d = 0.0f, i64 timestamp = -1) {
        const f32 values[4] = {a, b, c, d};
        m_backend->pushEvent(type, timestamp < 0 ? static_cast<i64>(g_now.load()) : timestamp, values);
        idle();
    }

    // Requests, then lets the thread apply them.
    void activate(u32 kind, bool on) {
        m_manager.setSensorActive(kind, on);
        idle();
    }

    SensorStreamBackend* m_backend = nullptr;
    SensorDevice* m_device = nullptr;
    SensorManager m_manager;
};

TEST_F(SensorDeviceTest, AvailableSensorsFollowTheBackend) {
    make({1, 2, 4, 7, 8});
    // For these types the bit is the Android type minus one: 1, 2, 4, 7 and 8 give bits 0, 1, 3, 6
    // and 7, a mask of 203.
    EXPECT_EQ(m_manager.getAvailableSensors(), (1u << 0) | (1u << 1) | (1u << 3) | (1u << 6) | (1u << 7));
    EXPECT_EQ(m_manager.getSampleRate(), 5000u);
    EXPECT_EQ(countNamed("KL_SENSOR"), 1);
}

TEST_F(SensorDeviceTest, AmbientTemperatureIsPreferredOverTemperature) {
    // Type 7 is declared first, so simply taking the first match for the kind would fail here.
    make({7, 13});
    activate(kSensorTemperature, true);
    EXPECT_TRUE(m_backend->isEnabled(13));
    EXPECT_FALSE(m_backend->isEnabled(7));
    EXPECT_EQ(m_backend->eventRate(13), 5000);
}

TEST_F(SensorDeviceTest, InjectedEventsReachTheSamplesAfterAnUpdate) {
    make({1, 5, 8});
    // Only acceleration is switched on, yet light and distance also get samples below: in manual
    // mode pushed events are not held back by a sensor being off.
    activate(kSensorAcceleration, true);
    EXPECT_TRUE(m_manager.isActive(kSensorAcceleration));
    push(kSensorTypeAccelerometer, 0.5f, -1.0f, 9.81f, 7.0f);
    push(kSensorTypeLight, 321.0f);
    push(kSensorTypeProximity, 5.0f);
    // Nothing shows before the manager's update.
    EXPECT_EQ(m_manager.getSample(0)->values[2], 0.0f);
    m_manager.update();
    const SensorSample* s = m_manager.getSample(kSensorAcceleration);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, 0u);
    EXPECT_EQ(s->reserved, 0u);
    EXPECT_EQ(s->values[0], 0.5f);
    EXPECT_EQ(s->values[1], -1.0f);
    EXPECT_EQ(s->values[2], 9.81f);
    EXPECT_EQ(s->values[3], 7.0f);
    EXPECT_EQ(m_manager.getSample(kSensorLight)->values[0], 321.0f);
    EXPECT_EQ(m_manager.getSample(kSensorLight)->kind, 4u);
    EXPECT_EQ(m_manager.getSample(kSensorDistance)->values[0], 5.0f);
    EXPECT_EQ(m_manager.getSample(kSensorDistance)->kind, 7u);
}

// At 864000 seconds neighbouring 32-bit floats lie 0.0625 s apart, so a 5 ms step taken from two
// float times would come out as 0 or 0.0625. The step has to be formed before rounding to float,
// while the absolute first value can only be checked to 0.1.
TEST_F(SensorDeviceTest, ArrivalStepsStayExactAfterTenDaysOfUptime) {
    make({1}, kTenDays);
    push(kSensorTypeAccelerometer, 1.0f);
    m_manager.update();
    // A kind's first sample: its arrival time in seconds.
    EXPECT_NEAR(m_manager.getSample(0)->dt, 864000.0, 0.1);
    for (int i = 0; i < 5; ++i) {
        // The clock moves before the push, because push() stamps the event with it. One update per
        // event makes dt exactly one step.
        g_now += 5 * kMs;
        push(kSensorTypeAccelerometer, 1.0f);
        m_manager.update();
        EXPECT_NEAR(m_manager.getSample(0)->dt, 0.005, 1e-6);
    }
}

TEST_F(SensorDeviceTest, OnlyTypesWithAKindGiveSamples) {
    make({1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13});
    // Types 6, 7 and 13 are included although pressure and temperature can be switched on as
    // kinds: their events leave the samples alone too. The negative and very large types check
    // that an unknown type is not used as an index.
    for (i32 type : {0, -1, 3, 6, 7, 9, 10, 11, 12, 13, 14, 1000, -1000000}) {
        push(type, 42.0f, 42.0f, 42.0f, 42.0f);
    }
    m_manager.update();
    for (u32 kind = 0; kind < kSensorKindCount; ++kind) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(m_manager.getSample(kind)->values[0], 0.0f);
        // The clock stands at 1 second, so a first sample that slipped through would show a dt of
        // 1 here, even if its values were lost.
        EXPECT_EQ(m_manager.getSample(kind)->dt, 0.0f);
    }
    EXPECT_EQ(sensorKindOfEventType(0), -1);
    EXPECT_EQ(sensorKindOfEventType(-1), -1);
    EXPECT_EQ(sensorKindOfEventType(9), -1);
    EXPECT_EQ(sensorKindOfEventType(4), 3);
}

TEST_F(SensorDeviceTest, PressureTurnsOnButNeverGivesASample) {
    make({6});
    EXPECT_EQ(m_manager.getAvailableSensors(), 1u << kSensorPressure);
    EXPECT_FALSE(m_manager.isActive(kSensorPressure));
    activate(kSensorPressure, true);
    EXPECT_TRUE(m_manager.isActive(kSensorPressure));
    push(kSensorTypePressure, 1013.0f);
    m_manager.update();
    EXPECT_EQ(m_manager.getSample(kSensorPressure)->values[0], 0.0f);
    activate(kSensorPressure, false);
    EXPECT_FALSE(m_manager.isActive(kSensorPressure));
    EXPECT_FALSE(m_backend->isEnabled(6));
}

TEST_F(SensorDeviceTest, WithoutAGyroscopeTheFusionStaysTheDisplayRotation) {
    make({1, 2});
    EXPECT_EQ(m_manager.getAvailableSensors() & (1u << kSensorGyro), 0u);
    // Asking for a sensor that does not exist leaves no request behind. Head tracking below
    // differs: it records requests for all three of its sensors, and only isActive() tells which
    // ones really run.
    activate(kSensorGyro, true);
    EXPECT_FALSE(m_device->isSensorRequested(kSensorGyro));

    m_manager.setSensorFusionEnabled(true);
    idle();
    EXPECT_TRUE(m_manager.getSensorFusionEnabled());
    EXPECT_TRUE(m_device->isSensorRequested(kSensorGyro));
    EXPECT_TRUE(m_device->isSensorRequested(kSensorAcceleration));
    EXPECT_TRUE(m_device->isSensorRequested(kSensorMagnetic));
    EXPECT_FALSE(m_manager.isActive(kSensorGyro));
    EXPECT_TRUE(m_manager.isActive(kSensorAcceleration));
    EXPECT_TRUE(m_manager.isActive(kSensorMagnetic));
    // Half a second of gravity and magnetic field without a single gyroscope event. The
    // orientation must stay exactly the identity, hence the exact comparisons.
    for (int i = 0; i < 100; ++i) {
        g_now += 5 * kMs;
        push(kSensorTypeAccelerometer, 0.0f, 0.0f, 9.81f);
        push(kSensorTypeMagneticField, 0.0f, 20.0f, -40.0f);
    }
    Quaternion q = m_device->getOrientation();
    EXPECT_EQ(q.x, 0.0f);
    EXPECT_EQ(q.y, 0.0f);
    EXPECT_EQ(q.z, 0.0f);
    EXPECT_EQ(q.w, 1.0f);

    ServiceRegistry::init();
    // With the device at identity the fused result is the display rotation alone: a turn of -90
    // degrees about z, whose half angle gives sin(-45°) = -0.7071 for z and cos(-45°) = 0.7071 for
    // w.
    getInputManager()->state()->deviceRotation = 1;
    Quaternion fused = m_manager.getSensorFusionOrientation();
    EXPECT_FLOAT_EQ(fused.z, -0.70710677f);
    EXPECT_FLOAT_EQ(fused.w, 0.70710677f);
    ServiceRegistry::destroyAll();

    // Turning it off again asks for all three to go off.
    m_manager.setSensorFusionEnabled(false);
    idle();
    EXPECT_FALSE(m_device->isSensorRequested(kSensorAcceleration));
    EXPECT_FALSE(m_manager.isActive(kSensorAcceleration));
}

TEST_F(SensorDeviceTest, HeadTrackingWithTheValueItHasRequestsNothing) {
    make({1, 2, 4});
    m_manager.setSensorFusionEnabled(false);
    idle();
    for (u32 kind : {0u, 1u, 3u}) {
        EXPECT_FALSE(m_device->isSensorRequested(kind));
    }
    // Acceleration is now requested on its own account. Switching head tracking off when it is
    // already off must not withdraw that request, although head tracking uses the same sensor.
    activate(kSensorAcceleration, true);
    m_manager.setSensorFusionEnabled(false);
    EXPECT_TRUE(m_device->isSensorRequested(kSensorAcceleration));
}

TEST_F(SensorDeviceTest, AStoppedDeviceKeepsTheSamplesAndAnswersIdentity) {
    make({1});
    push(kSensorTypeAccelerometer, 3.0f);
    m_manager.update();
    ASSERT_EQ(m_manager.getSample(0)->values[0], 3.0f);
    m_manager.pauseDevice();
    EXPECT_FALSE(m_device->isRunning());
    EXPECT_EQ(countNamed("KL_SENSOR"), 0);
    EXPECT_FALSE(m_backend->hasQueue());
    m_manager.update();
    EXPECT_EQ(m_manager.getSample(0)->values[0], 3.0f);
    SensorSample outside[kSensorKindCount];
    // A marker value: a stopped device must leave the caller's array untouched. That is how the
    // manager's last samples survive an update() during a pause.
    outside[0].values[0] = 99.0f;
    m_device->copySamples(outside, kSensorKindCount);
    EXPECT_EQ(outside[0].values[0], 99.0f);
    Quaternion q = m_device->getOrientation();
    EXPECT_EQ(q.w, 1.0f);
    EXPECT_EQ(q.z, 0.0f);
    // A second stop is harmless.
    m_manager.pauseDevice();
}

// Requests outlive a stop, while the active state does not: after the pause the sensors are off,
// and the restart switches on the requested ones again. Light is declared but was never requested,
// so it must stay off.
TEST_F(SensorDeviceTest, RestartAppliesEveryRequestAgain) {
    make({1, 5, 8});
    activate(kSensorAcceleration, true);
    activate(kSensorDistance, true);
    m_manager.pauseDevice();
    EXPECT_FALSE(m_backend->isEnabled(1));
    EXPECT_FALSE(m_manager.isActive(kSensorAcceleration));
    m_manager.resumeDevice();
    idle();
    EXPECT_TRUE(m_device->isRunning());
    EXPECT_EQ(countNamed("KL_SENSOR"), 1);
    EXPECT_TRUE(m_backend->isEnabled(1));
    EXPECT_TRUE(m_backend->isEnabled(8));
    EXPECT_FALSE(m_backend->isEnabled(5));
    EXPECT_TRUE(m_manager.isActive(kSensorAcceleration));
    EXPECT_TRUE(m_manager.isActive(kSensorDistance));
    push(kSensorTypeProximity, 1.0f);
    m_manager.update();
    EXPECT_EQ(m_manager.getSample(kSensorDistance)->values[0], 1.0f);
    // Restart while running does nothing.
    m_manager.resumeDevice();
    EXPECT_EQ(countNamed("KL_SENSOR"), 1);
}

class HeadTrackingTest : public SensorDeviceTest {
protected:
    // One 5 ms round in which all three sensors report at the same time. Gravity and magnetic
    // field never change, so only gz, the turn rate about z in rad/s, asks for movement.
    void step(f32 gz) {
        m_t += 5 * static_cast<i64>(kMs);
        g_now = static_cast<u64>(m_t);
        push(kSensorTypeGyroscope, 0.0f, 0.0f, gz, 0.0f, m_t);
        push(kSensorTypeAccelerometer, 0.0f, 0.0f, 9.81f, 0.0f, m_t);
        push(kSensorTypeMagneticField, 0.0f, 20.0f, -40.0f, 0.0f, m_t);
    }

    i64 m_t = static_cast<i64>(1000 * kMs);
};

// Rotation angle between two orientations, in radians. The absolute value is needed because q and
// -q are the same rotation, and the clamp because rounding can push the product above 1, where
// acos gives NaN.
f32 angleBetween(const Quaternion& a, const Quaternion& b) {
    f32 dot = std::fabs(a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w);
    return 2.0f * std::acos(dot > 1.0f ? 1.0f : dot);
}

TEST_F(HeadTrackingTest, TheFirstStepAfterTurningBackOnIsIgnored) {
    make({1, 2, 4}, static_cast<u64>(m_t));
    m_manager.setSensorFusionEnabled(true);
    idle();
    // 80 rounds, 400 ms of standing still, let the filter settle near the identity before its
    // orientation is used as the reference.
    for (int i = 0; i < 80; ++i) {
        step(0.0f);
    }
    Quaternion ready = m_device->getOrientation();
    ASSERT_NEAR(ready.w, 1.0f, 1e-4);

    m_manager.setSensorFusionEnabled(false);
    idle();
    // A minute passes without head tracking.
    m_t += 60000 * static_cast<i64>(kMs);
    g_now = static_cast<u64>(m_t);
    m_manager.setSensorFusionEnabled(true);
    idle();
    // Turning at 1 rad/s: a step spanning the minute would turn it by 60 rad.
    push(kSensorTypeGyroscope, 0.0f, 0.0f, 1.0f, 0.0f, m_t);
    Quaternion after = m_device->getOrientation();
    // A product one float step below 1 already gives an angle of about 7e-4, so this bound in
    // effect demands no measurable turn.
    EXPECT_LT(angleBetween(after, ready), 1e-4f);
    m_t += 5 * static_cast<i64>(kMs);
    // The second event has a predecessor 5 ms earlier, so it counts: 1 rad/s for 0.005 s is 0.005
    // rad. The step comes from the event's own timestamp; g_now has not moved.
    push(kSensorTypeGyroscope, 0.0f, 0.0f, 1.0f, 0.0f, m_t);
    Quaternion turned = m_device->getOrientation();
    EXPECT_NEAR(angleBetween(turned, ready), 0.005f, 1e-3f);
}

TEST_F(SensorDeviceTest, SmoothingSwitchAndCurveReachTheFilter) {
    make({1, 2, 4});
    // Through the manager, without a crash or a race; the filter's own tests
    // cover what they do.
    m_manager.setSensorFusionLowpassFilterEnabled(true);
    m_manager.setSensorFusionLowpassFilterCurve(0.2f, 0.0f, 0.8f, 1.0f, 0.0f, 3.0f, 0.5f, 20.0f);
    EXPECT_EQ(m_device->getOrientation().w, 1.0f);
}

// Two managers share one device from two threads while head tracking is switched back and forth.
// There are no expectations: the test passes by finishing without a crash or a deadlock.
TEST_F(SensorDeviceTest, ManyThreadsAskWhileEventsArrive) {
    make({1, 2, 4, 5});
    std::atomic<bool> done{false};
    std::thread reader([&] {
        SensorManager manager;
        manager.setDevice(m_device);
        while (!done.load()) {
            manager.update();
            manager.getSensorFusionOrientation();
            manager.isActive(kSensorLight);
            // The pushed acceleration runs through 0, 5, ... 95, so this keeps switching light on
            // and off from the reader's side.
            manager.setSensorActive(kSensorLight, (manager.getSample(0)->values[0] > 50.0f));
        }
    });
    m_manager.setSensorFusionEnabled(true);
    for (int i = 0; i < 400; ++i) {
        g_now += kMs;
        const f32 v[4] = {static_cast<f32>(i % 100), 0.0f, 9.81f, 0.0f};
        // Pushed directly rather than through push(), which would wait for the thread after each
        // event and remove the overlap. The types cycle through 1 to 5, including 3, which was not
        // declared.
        m_backend->pushEvent(1 + i % 5, static_cast<i64>(g_now.load()), v);
        if (i % 50 == 0) {
            m_manager.setSensorFusionEnabled(i % 100 == 0);
        }
    }
    idle();
    done = true;
    // The reader uses m_device, so it must have ended before TearDown deletes the device.
    reader.join();
}

TEST(SensorDeviceLifetime, DestructionEndsTheThread) {
    SensorStreamBackend* backend = new SensorStreamBackend();
    backend->setManual(true);
    backend->addSensor(1);
    {
        SensorDevice device(backend);
        EXPECT_EQ(countNamed("KL_SENSOR"), 1);
        // The request is made right before the scope ends, without waiting for it to be applied,
        // so destruction may meet a thread that still has work.
        device.requestSensor(0, true);
    }
    EXPECT_EQ(countNamed("KL_SENSOR"), 0);
}

// Without sensors the device still runs. Requests are accepted but turn nothing on, and the
// orientation stays the identity.
TEST(SensorDeviceLifetime, ANoSensorBackendReportsNothing) {
    SensorDevice device(new SensorStreamBackend());
    EXPECT_TRUE(device.isRunning());
    EXPECT_EQ(device.getAvailableMask(), 0u);
    device.requestSensor(3, true);
    device.setHeadTracking(true);
    EXPECT_FALSE(device.isSensorOn(3));
    EXPECT_EQ(device.getOrientation().w, 1.0f);
}

} // namespace
} // namespace kelvo
