#pragma once
// The sensor device: a thread "KL_SENSOR" that reads the platform's sensors
// through a SensorBackend, keeps the latest event of each sensor kind and,
// while head tracking is on, feeds accelerometer, gyroscope and magnetometer
// events to the orientation filter.
//
// Threads: "KL_SENSOR" applies requests, drains events and runs the filter;
// the render thread asks for samples, the orientation and the switches; the
// host thread that initialises and shuts down makes and destroys the device.
// The sample lock (recursive) guards the latest samples, the filter and the
// last event timestamps; the request flags and switches are atomics.

#include "engine/core/math.h"
#include "engine/core/thread.h"
#include "engine/core/types.h"
#include "platform/android/orientation_filter.h"
#include "platform/android/sensor_backend.h"

#include <atomic>

namespace kelvo {

// Sensor kinds: bit positions of the availability mask, sample slots and
// request flags.
enum SensorKind : u32 {
    kSensorAcceleration = 0,
    kSensorMagnetic = 1,
    kSensorOrientation = 2,
    kSensorGyro = 3,
    kSensorLight = 4,
    kSensorPressure = 5,
    kSensorTemperature = 6,
    kSensorDistance = 7,
    kSensorGravity = 8,
    kSensorLinearAcceleration = 9,
    kSensorRotation = 10,
    kSensorRelativeHumidity = 11,
    kSensorKindCount = 12,
};

// The latest event of one sensor kind (28 bytes).
struct SensorSample {
    u32 kind = 0;
    u32 reserved = 0;
    f32 dt = 0.0f;       // seconds since the previous sample of this kind
    f32 values[4] = {};  // the event's first four data values
};
static_assert(sizeof(SensorSample) == 28, "SensorSample is 28 bytes");

// The kind of an event's Android type: only 1, 2, 4, 5 and 8 give samples;
// every other type (negative and 0 included) gives none (-1).
i32 sensorKindOfEventType(i32 type);

class SensorDevice {
public:
    // The event period asked of every sensor, in microseconds.
    static constexpr u32 kEventPeriod = 5000;

    // Over the platform's backend (createSensorBackend).
    SensorDevice();
    // Takes ownership of backend. Returns once "KL_SENSOR" has its sensors and queue.
    explicit SensorDevice(SensorBackend* backend);
    // Stops the thread when it still runs.
    virtual ~SensorDevice();

    virtual u32 getAvailableMask();
    // Records the request for a kind and wakes the thread; kinds above 11 are ignored.
    virtual void requestSensor(u32 kind, bool on);
    // The state applied to the event queue, not the request.
    virtual bool isSensorOn(u32 kind);
    // When running: wakes the thread, then copies count (at most 12) samples
    // from kind 0 on. When stopped, copies nothing.
    virtual void copySamples(SensorSample* destination, u32 count);
    // On a change: requests kinds 3, 0 and 1 to the new state; turning on
    // forgets the last event timestamps, so no step spans the time it was off.
    virtual void setHeadTracking(bool on);
    virtual bool isHeadTracking();
    // The filter's output when running and the filter is ready; identity otherwise.
    virtual Quaternion getOrientation();
    virtual void setSmoothingEnabled(bool enabled);
    virtual void setSmoothingCurve(f32 p1x, f32 p1y, f32 p2x, f32 p2y, f32 inMin, f32 inMax, f32 outMin,
                                   f32 outMax);
    virtual u32 getSampleRate();
    virtual void stop();
    // When stopped: starts the thread again with no sensor applied, so every
    // request is applied anew.
    virtual void restart();

    // The caller's request for a kind, applied or not.
    bool isSensorRequested(u32 kind) const {
        return kind < kSensorKindCount && m_requested[kind].load(std::memory_order_acquire) != 0;
    }
    bool isRunning() const { return m_running.load(std::memory_order_acquire) != 0; }
    SensorBackend* backend() { return m_backend; }

    SensorDevice(const SensorDevice&) = delete;
    SensorDevice& operator=(const SensorDevice&) = delete;

private:
    static constexpr u32 kDrainBatch = 64;
    // Events handled per drain before the loop looks at running again.
    static constexpr u32 kDrainLimit = 4096;

    void startThread();
    void stopThread();
    u64 threadBody();
    void lookUpSensors();
    void applyRequests();
    void drainQueue();
    void handleEvent(const SensorEvent& event);

    SensorBackend* m_backend;
    Thread* m_thread = nullptr;
    Mutex m_sampleLock;             // recursive: latest samples, filter, timestamps
    Mutex m_startLock;              // the start handshake
    CondVar m_startCond;
    bool m_threadReady = false;     // under m_startLock

    const BackendSensor* m_handles[kSensorKindCount] = {};
    SensorSample m_latest[kSensorKindCount];
    std::atomic<u8> m_enabled[kSensorKindCount] = {};   // applied to the queue
    std::atomic<u8> m_requested[kSensorKindCount] = {}; // asked for by callers
    u64 m_lastArrival[kSensorKindCount] = {};           // nanoseconds; sensor thread only
    std::atomic<u32> m_availableMask{0};
    std::atomic<u8> m_running{0};
    std::atomic<u8> m_threadAlive{0};
    std::atomic<u8> m_headTracking{0};
    OrientationFilter m_filter;
    // The events' own timestamps of the last accelerometer, gyroscope and
    // magnetometer events fed to the filter; 0 = none yet.
    i64 m_lastAccelerometer = 0;
    i64 m_lastGyroscope = 0;
    i64 m_lastMagnetometer = 0;
};

} // namespace kelvo
