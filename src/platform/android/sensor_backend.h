#pragma once
// What the sensor device needs of the platform's sensor interface: the
// default sensor of a type, one event queue on the sensor thread's looper,
// enable, disable and event rate per sensor, reading events, a blocking poll
// and a wake. The device owns its backend and calls everything but wake and
// the clock from its own thread.
//
// Wakes behave as a looper's do: a wake that arrives while nobody polls is
// kept, and the next poll returns at once.

#include "engine/core/types.h"

namespace kelvo {

// Android sensor types the device asks for.
enum SensorType : i32 {
    kSensorTypeAccelerometer = 1,
    kSensorTypeMagneticField = 2,
    kSensorTypeOrientation = 3,
    kSensorTypeGyroscope = 4,
    kSensorTypeLight = 5,
    kSensorTypePressure = 6,
    kSensorTypeTemperature = 7,
    kSensorTypeProximity = 8,
    kSensorTypeGravity = 9,
    kSensorTypeLinearAcceleration = 10,
    kSensorTypeRotationVector = 11,
    kSensorTypeRelativeHumidity = 12,
    kSensorTypeAmbientTemperature = 13,
};

// One event as the queue gives it.
struct SensorEvent {
    i32 type = 0;       // Android sensor type of the sensor that produced it
    i64 timestamp = 0;  // nanoseconds, the events' own clock
    f32 data[4] = {};   // the first four data values
};

// Poll answers.
enum SensorPollResult : i32 {
    kSensorPollEvents = 1,  // the queue has events (its identifier)
    kSensorPollWake = -1,   // woken
    kSensorPollError = -4,
};

// A platform sensor; only its address matters to the device.
struct BackendSensor;

class SensorBackend {
public:
    virtual ~SensorBackend() = default;

    // The default sensor of an Android type, or null.
    virtual const BackendSensor* defaultSensor(i32 type) = 0;
    // The event queue on the calling thread's looper; false when it cannot be made.
    virtual bool createEventQueue() = 0;
    virtual void destroyEventQueue() = 0;
    // 0 on success, a negative error otherwise.
    virtual i32 enableSensor(const BackendSensor* sensor) = 0;
    virtual i32 disableSensor(const BackendSensor* sensor) = 0;
    virtual i32 setEventRate(const BackendSensor* sensor, i32 microseconds) = 0;
    // Up to count events into out; the number given, 0 when none is waiting,
    // negative on error.
    virtual i32 getEvents(SensorEvent* out, u32 count) = 0;
    // Blocks until the queue has events or a wake arrives; no time-out.
    virtual i32 pollAll() = 0;
    // Any thread.
    virtual void wake() = 0;
    // The monotonic clock the device times arrivals with, in nanoseconds. Any thread.
    virtual u64 nowNanoseconds() = 0;
};

// The platform's backend for a new sensor device: on Linux the sensor stream
// named by KELVO_SENSOR_STREAM, read now, or no sensors without one.
SensorBackend* createSensorBackend();

} // namespace kelvo
