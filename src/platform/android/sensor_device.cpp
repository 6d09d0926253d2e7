/*
 * Runs a sensor thread that turns requests from other threads into enabled sensors, and the events
 * that come back into one latest sample per kind plus an orientation. A request only sets an
 * atomic flag and wakes the thread; each pass of its loop applies the flags, blocks in the poll,
 * then drains the queue. Samples, filter and event timestamps are shared under the sample lock,
 * while the start lock serves only the start handshake. Stopping joins the thread but keeps the
 * requests, so a restart can apply them again.
 */
#include "platform/android/sensor_device.h"

#include "engine/core/log.h"

#include <sched.h>

namespace kelvo {

namespace {

// The Android type looked up for each kind; kind 6 falls back to type 7.
constexpr i32 kKindTypes[kSensorKindCount] = {
    kSensorTypeAccelerometer, kSensorTypeMagneticField, kSensorTypeOrientation, kSensorTypeGyroscope,
    kSensorTypeLight,         kSensorTypePressure,      kSensorTypeAmbientTemperature, kSensorTypeProximity,
    kSensorTypeGravity,       kSensorTypeLinearAcceleration, kSensorTypeRotationVector,
    kSensorTypeRelativeHumidity,
};

} // namespace

// The index is the type less one: type 8 reads kTable[7] and gives kind 7. Kinds that no type maps
// to can still be enabled, but their events are dropped.
i32 sensorKindOfEventType(i32 type) {
    static constexpr i32 kTable[8] = {0, 1, -1, 3, 4, -1, -1, 7};
    if (type < 1 || type > 8) {
        return -1;
    }
    return kTable[type - 1];
}

SensorDevice::SensorDevice() : SensorDevice(createSensorBackend()) {}

SensorDevice::SensorDevice(SensorBackend* backend) : m_backend(backend) {
    m_sampleLock.init(true);
    m_startLock.init(false);
    m_startCond.init(&m_startLock);
    startThread();
}

SensorDevice::~SensorDevice() {
    // The thread uses the backend and the locks, so it must be joined before they go away.
    stopThread();
    m_startCond.destroy();
    m_startLock.destroy();
    m_sampleLock.destroy();
    delete m_backend;
}

void SensorDevice::startThread() {
    m_threadAlive.store(0, std::memory_order_release);
    // Set before the thread exists, because threadBody leaves its loop as soon as it reads 0 here.
    // The failure paths below set it back.
    m_running.store(1, std::memory_order_release);
    if (m_backend == nullptr) {
        m_running.store(0, std::memory_order_release);
        return;
    }
    // Held across the start: the new thread blocks on this lock in threadBody until the wait below
    // releases it, so its signal cannot be missed.
    m_startLock.lock();
    m_threadReady = false;
    m_thread = new Thread("KL_SENSOR", makeFunctor(this, &SensorDevice::threadBody));
    if (!m_thread->start()) {
        m_startLock.unlock();
        logError("Sensor device: cannot start the sensor thread\n");
        delete m_thread;
        m_thread = nullptr;
        m_running.store(0, std::memory_order_release);
        return;
    }
    while (!m_threadReady) {
        m_startCond.wait();
    }
    m_startLock.unlock();
}

void SensorDevice::stopThread() {
    if (m_thread == nullptr) {
        return;
    }
    m_running.store(0, std::memory_order_release);
    // A wake is kept until the next poll, so one is enough however the
    // thread stands; the loop only covers a thread that polls again first.
    while (m_threadAlive.load(std::memory_order_acquire) != 0) {
        m_backend->wake();
        sched_yield();
    }
    m_thread->join();
    delete m_thread;
    m_thread = nullptr;
}

u64 SensorDevice::threadBody() {
    // Set before the handshake completes, so once startThread has returned, 0 can only mean that
    // the thread is done with the backend.
    m_threadAlive.store(1, std::memory_order_release);
    m_startLock.lock();
    lookUpSensors();
    if (!m_backend->createEventQueue()) {
        logError("Sensor device: no event queue; sensors stay off\n");
    }
    {
        MutexLock lock(m_sampleLock);
        m_filter.reset();
    }
    m_threadReady = true;
    m_startCond.signal();
    m_startLock.unlock();

    while (m_running.load(std::memory_order_acquire) != 0) {
        // A request that arrives after its flag was read here still leaves a wake behind, so the
        // poll returns at once and the next pass applies it.
        applyRequests();
        i32 result = m_backend->pollAll();
        if (result == kSensorPollError) {
            logError("Sensor device: the event queue failed; sensors stay off\n");
            break;
        }
        // Runs after a plain wake too, so the wake from copySamples also gets waiting events read.
        drainQueue();
    }

    // Sensors go off while their queue still exists. Only the applied flags are cleared;
    // m_requested stays for a later restart.
    for (u32 kind = 0; kind < kSensorKindCount; ++kind) {
        if (m_handles[kind] != nullptr && m_enabled[kind].load(std::memory_order_relaxed) != 0) {
            m_backend->disableSensor(m_handles[kind]);
            m_enabled[kind].store(0, std::memory_order_release);
        }
    }
    m_backend->destroyEventQueue();
    m_threadAlive.store(0, std::memory_order_release);
    return 0;
}

void SensorDevice::lookUpSensors() {
    u32 mask = 0;
    for (u32 kind = 0; kind < kSensorKindCount; ++kind) {
        const BackendSensor* sensor = m_backend->defaultSensor(kKindTypes[kind]);
        if (sensor == nullptr && kind == kSensorTemperature) {
            sensor = m_backend->defaultSensor(kSensorTypeTemperature);
        }
        m_handles[kind] = sensor;
        if (sensor != nullptr) {
            mask |= 1u << kind;
        }
    }
    m_availableMask.store(mask, std::memory_order_release);
}

void SensorDevice::applyRequests() {
    for (u32 kind = 0; kind < kSensorKindCount; ++kind) {
        const BackendSensor* sensor = m_handles[kind];
        if (sensor == nullptr) {
            continue;
        }
        u8 wanted = m_requested[kind].load(std::memory_order_acquire);
        if (m_enabled[kind].load(std::memory_order_relaxed) == wanted) {
            continue;
        }
        i32 result;
        if (wanted != 0) {
            result = m_backend->enableSensor(sensor);
            m_backend->setEventRate(sensor, static_cast<i32>(kEventPeriod));
        } else {
            result = m_backend->disableSensor(sensor);
        }
        // A failed enable is stored as 0, so it still differs from the request and is tried again
        // on the next pass.
        m_enabled[kind].store(result == 0 ? wanted : 0, std::memory_order_release);
    }
}

void SensorDevice::drainQueue() {
    SensorEvent events[kDrainBatch];
    u32 handled = 0;
    // The limit is tested between batches: full batches stop after 64 rounds (64 * 64 = 4096) and
    // the rest waits for the next pass, so a steady stream cannot hold off a stop or new requests.
    while (handled < kDrainLimit) {
        i32 n = m_backend->getEvents(events, kDrainBatch);
        if (n <= 0) {
            break;
        }
        for (i32 i = 0; i < n; ++i) {
            handleEvent(events[i]);
        }
        handled += static_cast<u32>(n);
    }
}

void SensorDevice::handleEvent(const SensorEvent& event) {
    i32 kind = sensorKindOfEventType(event.type);
    if (kind < 0) {
        return;
    }
    // Arrivals stay in integer nanoseconds; only the difference becomes a
    // float. A kind's first sample has no predecessor: its dt is the
    // arrival time itself.
    u64 arrival = m_backend->nowNanoseconds();
    SensorSample sample;
    sample.kind = static_cast<u32>(kind);
    sample.reserved = 0;
    u64 previous = m_lastArrival[kind];
    // An f32 near 100000 seconds has steps of about 0.008, coarser than a 5 ms period, so the
    // subtraction comes first: a difference of 5000000 ns gives a dt of 0.005.
    i64 since = static_cast<i64>(arrival - previous);
    sample.dt = static_cast<f32>(static_cast<f64>(since) / 1e9);
    m_lastArrival[kind] = arrival;
    for (u32 i = 0; i < 4; ++i) {
        sample.values[i] = event.data[i];
    }

    if (m_headTracking.load(std::memory_order_acquire) != 0) {
        // The filter's steps come from the events' own timestamps, not from arrival times, so
        // events drained in one batch keep their recorded spacing.
        MutexLock lock(m_sampleLock);
        i64* last = nullptr;
        if (kind == kSensorAcceleration) {
            last = &m_lastAccelerometer;
        } else if (kind == kSensorGyro) {
            last = &m_lastGyroscope;
        } else if (kind == kSensorMagnetic) {
            last = &m_lastMagnetometer;
        }
        if (last != nullptr) {
            // Without a previous timestamp the step is 0, which the filter ignores.
            f32 step = *last != 0 ? static_cast<f32>(static_cast<f64>(event.timestamp - *last) / 1e9) : 0.0f;
            Vector3 v{event.data[0], event.data[1], event.data[2]};
            if (kind == kSensorAcceleration) {
                m_filter.accelerometerUpdate(v, step);
            } else if (kind == kSensorGyro) {
                m_filter.gyroscopeUpdate(v, step);
            } else {
                m_filter.magnetometerUpdate(v, step);
            }
            *last = event.timestamp;
        }
    }

    MutexLock lock(m_sampleLock);
    m_latest[kind] = sample;
}

u32 SensorDevice::getAvailableMask() { return m_availableMask.load(std::memory_order_acquire); }

void SensorDevice::requestSensor(u32 kind, bool on) {
    if (kind >= kSensorKindCount) {
        return;
    }
    u8 value = on ? 1 : 0;
    // The exchange returns the old value, so only a change costs a wake.
    if (m_requested[kind].exchange(value, std::memory_order_acq_rel) != value && m_backend != nullptr) {
        m_backend->wake();
    }
}

bool SensorDevice::isSensorOn(u32 kind) {
    return kind < kSensorKindCount && m_enabled[kind].load(std::memory_order_acquire) != 0;
}

void SensorDevice::copySamples(SensorSample* destination, u32 count) {
    if (!isRunning() || destination == nullptr) {
        return;
    }
    // This does not wait for the drain, so the copy below may still hold samples from an earlier
    // pass.
    m_backend->wake();
    if (count > kSensorKindCount) {
        count = kSensorKindCount;
    }
    MutexLock lock(m_sampleLock);
    for (u32 i = 0; i < count; ++i) {
        destination[i] = m_latest[i];
    }
}

void SensorDevice::setHeadTracking(bool on) {
    u8 value = on ? 1 : 0;
    if (m_headTracking.load(std::memory_order_acquire) == value) {
        return;
    }
    // These are the flags requestSensor sets for other callers too, so turning tracking off also
    // withdraws a direct request for these three kinds.
    requestSensor(kSensorGyro, on);
    requestSensor(kSensorAcceleration, on);
    requestSensor(kSensorMagnetic, on);
    if (on) {
        MutexLock lock(m_sampleLock);
        m_lastAccelerometer = 0;
        m_lastGyroscope = 0;
        m_lastMagnetometer = 0;
    }
    // Published last: a sensor thread that reads 1 here also sees the cleared timestamps, so its
    // first step is 0.
    m_headTracking.store(value, std::memory_order_release);
}

bool SensorDevice::isHeadTracking() { return m_headTracking.load(std::memory_order_acquire) != 0; }

Quaternion SensorDevice::getOrientation() {
    const Quaternion identity = Quaternion::identity;
    if (!isRunning()) {
        return identity;
    }
    MutexLock lock(m_sampleLock);
    if (!m_filter.isReady()) {
        return identity;
    }
    Quaternion q = m_filter.getOutput();
    // An all-zero quaternion is no rotation, so identity stands in for it.
    if (q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == 0.0f) {
        return identity;
    }
    return q;
}

void SensorDevice::setSmoothingEnabled(bool enabled) {
    MutexLock lock(m_sampleLock);
    m_filter.setSmoothing(enabled);
}

void SensorDevice::setSmoothingCurve(f32 p1x, f32 p1y, f32 p2x, f32 p2y, f32 inMin, f32 inMax, f32 outMin,
                                     f32 outMax) {
    MutexLock lock(m_sampleLock);
    m_filter.setCurve(p1x, p1y, p2x, p2y, inMin, inMax, outMin, outMax);
}

// Gives the period in microseconds, not a frequency: 5000 means 200 events a second.
u32 SensorDevice::getSampleRate() { return kEventPeriod; }

void SensorDevice::stop() {
    if (isRunning()) {
        stopThread();
    }
}

// Also works after the thread failed to start, since that leaves m_running at 0.
void SensorDevice::restart() {
    if (isRunning()) {
        return;
    }
    // Nothing is applied on the new queue: clear the flags before the
    // thread starts, so its first pass applies every request.
    for (u32 kind = 0; kind < kSensorKindCount; ++kind) {
        m_enabled[kind].store(0, std::memory_order_release);
    }
    startThread();
}

} // namespace kelvo
