// SensorManager without a sensor device: its answers, its registration and
// the display correction of the fused orientation.

#include "engine/core/hash.h"
#include "platform/android/input_manager.h"
#include "platform/android/sensor_manager.h"
#include "platform/android/touch_input.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kelvo {
namespace {

// Each test starts with a fresh registry, so a service created on demand in one test isn't seen by
// the next. Most tests build a SensorManager on the stack, which stays outside the registry.
class SensorManagerTest : public ::testing::Test {
protected:
    // The registry holds GlobalTime from here on.
    void SetUp() override { ServiceRegistry::init(); }
    void TearDown() override { ServiceRegistry::destroyAll(); }
};

TEST_F(SensorManagerTest, WithoutADeviceEverythingAnswersNothing) {
    SensorManager manager;
    EXPECT_EQ(manager.getDevice(), nullptr);
    EXPECT_EQ(manager.getAvailableSensors(), 0u);
    EXPECT_EQ(manager.getSampleRate(), 0u);
    EXPECT_FALSE(manager.getSensorFusionEnabled());
    manager.setSensorFusionEnabled(true);
    EXPECT_FALSE(manager.getSensorFusionEnabled());
    // These setters have no result to check without a device; the calls must simply return.
    manager.setSensorActive(0, true);
    manager.setSensorFusionLowpassFilterEnabled(true);
    manager.setSensorFusionLowpassFilterCurve(0, 0, 1, 1, 0, 1, 0, 1);
    manager.pauseDevice();
    manager.resumeDevice();
    manager.update();
    for (u32 kind = 0; kind < kSensorKindCount; ++kind) {
        EXPECT_FALSE(manager.isActive(kind));
        const SensorSample* s = manager.getSample(kind);
        ASSERT_NE(s, nullptr);
        SensorSample zero;
        EXPECT_EQ(std::memcmp(s, &zero, sizeof(zero)), 0);
    }
    // 12 and 13 lie past the last kind, and the largest u32 would slip through a bounds check made
    // on a signed value, where it is -1.
    for (u32 kind : {12u, 13u, 0xFFFFFFFFu}) {
        EXPECT_EQ(manager.getSample(kind), nullptr);
        EXPECT_FALSE(manager.isActive(kind));
        manager.setSensorActive(kind, true);
    }
    Quaternion q = manager.getSensorFusionOrientation();
    EXPECT_EQ(q.x, 0.0f);
    EXPECT_EQ(q.y, 0.0f);
    EXPECT_EQ(q.z, 0.0f);
    EXPECT_EQ(q.w, 1.0f);
    EXPECT_TRUE(manager.start());
    EXPECT_TRUE(manager.stop());
}

TEST_F(SensorManagerTest, IsRegisteredUnderItsName) {
    SensorManager* manager = getSensorManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_STREQ(manager->getType()->name(), "SensorManager");
    EXPECT_STREQ(manager->getType()->parent()->name(), "IService");
    // The registry key is the FNV-1a hash of the type name, so renaming the type changes the key.
    EXPECT_EQ(ServiceRegistry::find(fnv1aHash("SensorManager")), manager);
    EXPECT_EQ(getSensorManager(), manager);
}

TEST_F(SensorManagerTest, TheDisplayRotationFollowsTheDeviceOrientation) {
    SensorManager manager;
    InputManager* input = getInputManager();
    struct Case {
        u32 turns;
        f32 z;
        f32 w;
    };
    // The correction turns about z by -90 degrees per quarter turn, so z = sin(-45 * turns) and w
    // = cos(-45 * turns). For 3 turns both are the sine and cosine of -135 degrees, -0.7071.
    // Without the modulo, 5 turns would give z = +0.7071 and w = -0.7071, the same rotation with
    // its signs reversed, which this table rejects.
    const Case cases[] = {
        {1, -0.70710677f, 0.70710677f},
        {2, -1.0f, 0.0f},
        {3, -0.70710677f, -0.70710677f},
        {0, 0.0f, 1.0f},
        {5, -0.70710677f, 0.70710677f}, // modulo 4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.turns);
        input->state()->deviceRotation = c.turns;
        Quaternion q = manager.getSensorFusionOrientation();
        EXPECT_NEAR(q.x, 0.0f, 1e-6);
        EXPECT_NEAR(q.y, 0.0f, 1e-6);
        EXPECT_NEAR(q.z, c.z, 1e-6);
        EXPECT_NEAR(q.w, c.w, 1e-6);
    }
}

TEST_F(SensorManagerTest, MinusNinetyDegreesFromTheTouchStateReadsAsThreeQuarterTurns) {
    SensorManager manager;
    TouchInputSource* touch = TouchInputSource::instance();
    // -90 / 90 is -1, which wraps to 0xFFFFFFFF as a u32; modulo 4 that is 3.
    touch->setRotation(static_cast<u32>(-90 / 90));
    touch->fillInputState(getInputManager()->state());
    Quaternion q = manager.getSensorFusionOrientation();
    EXPECT_FLOAT_EQ(q.z, -0.70710677f);
    EXPECT_FLOAT_EQ(q.w, -0.70710677f);
    // Set back to 0 so that a later user of the same instance doesn't start out rotated.
    touch->setRotation(0);
}

TEST_F(SensorManagerTest, WithoutAnInputManagerTheRotationIsZero) {
    SensorManager manager;
    Quaternion q = manager.getSensorFusionOrientation();
    EXPECT_EQ(q.w, 1.0f);
    // The one entry is GlobalTime: asking for the orientation must not create an InputManager.
    EXPECT_EQ(ServiceRegistry::count(), 1u);
}

} // namespace
} // namespace kelvo
