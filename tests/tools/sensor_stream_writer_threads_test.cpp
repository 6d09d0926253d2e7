// The sensor-stream writer's stream played by the Linux sensor backend, on a
// clock the test moves, into the sensor device and its head fusion.

#include "sensor_stream/sensor_stream_writer.h"

#include "platform/android/sensor_device.h"
#include "platform/android/sensor_manager.h"
#include "platform/linux/sensor_stream.h"

#include "engine/core/math.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>

namespace kelvo {
namespace {

// Holds nanoseconds, since runTo scales seconds by 1e9. It is atomic so that the test can advance
// it while the backend reads it through testClock.
std::atomic<u64> g_now{0};
u64 testClock() { return g_now.load(); }

constexpr f64 kDegrees = 180.0 / 3.14159265358979323846;

// For a device held upright: the yaw of the way its back faces (left
// positive, 0 north) and how far its y axis leans from the vertical, both in
// degrees.
void yawAndTilt(const Quaternion& q, f64* yaw, f64* tilt) {
    // Rotated vectors are read with y as north and z as up. A back of (0, 1, 0) gives yaw 0 and a
    // back of (-1, 0, 0), west, gives 90.
    const Vector3 back = quatRotateVec3(q, Vector3{0.0f, 0.0f, -1.0f});
    // The rotated y axis has length 1, so its z part is the cosine of the lean. Rounding can push
    // it just past 1, where acos would return NaN, hence the clamp below.
    const Vector3 up = quatRotateVec3(q, Vector3{0.0f, 1.0f, 0.0f});
    *yaw = std::atan2(-back.x, back.y) * kDegrees;
    *tilt = std::acos(std::fmin(1.0, std::fmax(-1.0, static_cast<f64>(up.z)))) * kDegrees;
}

// An unreadable file comes back as empty text, not as an error, so the caller has to check what it
// parses.
std::string readDemoSensors() {
    std::ifstream file(std::string(KELVO_DEMO_SOURCES) + "/sensors.txt", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(SensorStreamWriter, TheDemoTurnReachesTheHeadFusion) {
    tools::SensorScript script;
    std::string error;
    ASSERT_TRUE(tools::parseSensorScript("sensors.txt", readDemoSensors(), &script, &error)) << error;
    const std::string stream = tools::sensorStreamText(script);

    // The clock is set before the backend sees it, so the stream loads at a known, non-zero time
    // of 5 s.
    g_now = 5000000000ull;
    SensorStreamBackend* backend = new SensorStreamBackend();
    backend->setClock(&testClock);
    ASSERT_TRUE(backend->loadText("sensors", stream.data(), stream.size()));
    SensorDevice device(backend);
    SensorManager manager;
    manager.setDevice(&device);
    manager.setSensorFusionEnabled(true);
    // Lets the backend finish with the load before the start time is taken and the clock begins to
    // move.
    backend->waitIdle();

    const u64 start = g_now.load();
    // The argument is a time since start, not a duration: runTo(1.5) after runTo(0.24) advances
    // the clock by 1.26 s.
    auto runTo = [&](f64 seconds) {
        // Steps shorter than a sample, so events arrive in order and one at a time.
        while (g_now.load() < start + static_cast<u64>(seconds * 1e9)) {
            // Each step is 1 ms. The backend is told to look at the new time and must go idle
            // before the next step, or the clock could run ahead of the events.
            g_now += 1000000;
            backend->recheck();
            backend->waitIdle();
        }
    };
    f64 yaw = 0.0;
    f64 tilt = 0.0;
    runTo(0.24);
    yawAndTilt(device.getOrientation(), &yaw, &tilt);
    EXPECT_NEAR(yaw, 0.0, 0.5) << "upright and facing north before the turn";
    EXPECT_NEAR(tilt, 0.0, 0.5);
    runTo(1.5);
    yawAndTilt(device.getOrientation(), &yaw, &tilt);
    EXPECT_NEAR(yaw, 20.0, 0.5) << "after the turn";
    EXPECT_NEAR(tilt, 0.0, 0.5);
    // The manager was given a bare pointer to a local device, so it is detached while both still
    // exist.
    manager.setDevice(nullptr);
}

TEST(SensorStreamWriter, EventsAgreeAndDescriptionsNameTheirLine) {
    tools::SensorScript script;
    std::string error;
    ASSERT_TRUE(tools::parseSensorScript("s.txt", "still 0.25 s; turn 20 degrees right about the vertical in 0.5 s; 100 Hz",
                                         &script, &error))
        << error;
    f64 yaw = 0.0;
    f64 rate = 0.0;
    // The turn runs from 0.25 s to 0.75 s, so 0.5 s is its middle: half of 20 degrees, negative
    // because right is negative.
    tools::sensorYaw(script, 0.5, &yaw, &rate);
    EXPECT_NEAR(yaw * kDegrees, -10.0, 1e-9) << "half-way through the eased turn";
    // The ease is half a cosine wave, whose peak rate is angle · π / (2 · duration): 20 · π / 2 /
    // 0.5, about 62.8 degrees per second.
    EXPECT_NEAR(rate * kDegrees, -20.0 * 3.14159265358979323846 / 2 / 0.5, 1e-9) << "its fastest";
    tools::sensorYaw(script, 0.75, &yaw, &rate);
    EXPECT_NEAR(yaw * kDegrees, -20.0, 1e-9);
    EXPECT_EQ(rate, 0.0);

    // The backend takes the text; the field turns with the device.
    const std::string stream = tools::sensorStreamText(script);
    SensorStream parsed;
    ASSERT_TRUE(parsed.parse("s", stream.data(), stream.size()));
    // Each sample gives three events in a fixed order: acceleration at 3i, magnetic field at 3i +
    // 1, rotation rate at 3i + 2. The script lasts 0.75 s, so 75 intervals and 76 samples; the
    // indexes below rely on this.
    ASSERT_EQ(parsed.events.count(), 3u * 76); // samples 0 to 75 at 100 Hz
    EXPECT_EQ(parsed.typeMask, (1u << 1) | (1u << 2) | (1u << 4));
    // In the last sample the device has turned 20 degrees right, so north lies to its left and the
    // field's x part is negative.
    const SensorStream::Event& field = parsed.events[3 * 75 + 1];
    EXPECT_EQ(field.type, 2);
    EXPECT_NEAR(std::atan2(field.values[0], field.values[1]) * kDegrees, -20.0, 1e-4);

    // Upright, the same turn is about the device's y axis and gravity reads along it.
    ASSERT_TRUE(tools::parseSensorScript("s.txt", "start upright; 100 Hz; turn 90 degrees left about the vertical in 1 s",
                                         &script, &error))
        << error;
    const std::string upright = tools::sensorStreamText(script);
    ASSERT_TRUE(parsed.parse("u", upright.data(), upright.size()));
    // Sample 50 is 0.5 s into the 1 s turn, where the eased rate peaks.
    const SensorStream::Event& gravity = parsed.events[3 * 50];
    EXPECT_EQ(gravity.type, 1);
    EXPECT_NEAR(gravity.values[1], 9.80665f, 1e-4);
    EXPECT_NEAR(gravity.values[2], 0.0f, 1e-6);
    const SensorStream::Event& spin = parsed.events[3 * 50 + 2];
    // 90 degrees is π/2 radians, and the peak is π/2 times that over 1 s, about 2.47 radians per
    // second, positive for a left turn.
    EXPECT_NEAR(spin.values[1], 90.0 / kDegrees * 3.14159265358979323846 / 2, 1e-4) << "the fastest, about y";
    EXPECT_NEAR(spin.values[2], 0.0f, 1e-6);
    const SensorStream::Event& turned = parsed.events[3 * 100 + 1];
    EXPECT_NEAR(turned.values[0], 22.0f, 1e-4) << "facing west, the field's north part comes from the right";

    const char* bad[][2] = {
        {"still 1 s\n", "s.txt: no rate"},
        {"100 Hz\n", "s.txt: no \"still\""},
        {"100 Hz\n100 Hz\n", "s.txt:2: the rate is given twice"},
        {"100 Hz\n\nstill -1 s\n", "s.txt:3: \"-1\" is not a time"},
        {"100 Hz; still 1 s; turn 20 degrees up about the vertical in 1 s\n", "s.txt:1: expected"},
        {"5000 Hz\n", "s.txt:1: the rate \"5000\""},
        {"100 Hz\nturn nan degrees left about the vertical in 1 s\n", "s.txt:2: \"nan\" is not an angle"},
        {"1000 Hz\nstill 3600 s\n", "more events than the sensor backend plays"},
        {"start upright\nstart level\n", "s.txt:2: the start pose is given twice"},
        {"100 Hz; still 1 s; start upright\n", "s.txt:1: the start pose comes before any move"},
    };
    for (const auto& c : bad) {
        EXPECT_FALSE(tools::parseSensorScript("s.txt", c[0], &script, &error)) << c[0];
        EXPECT_NE(error.find(c[1]), std::string::npos) << c[0] << " -> " << error;
    }
}

} // namespace
} // namespace kelvo
