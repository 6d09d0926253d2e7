#pragma once
// The engine-facing side of the sensor device: a service that copies the
// latest samples once per frame and answers the fused orientation corrected
// for the display's rotation. Without a device every query answers 0, false,
// null or identity. Render thread.

#include "engine/core/math.h"
#include "engine/core/service.h"
#include "engine/core/types.h"
#include "platform/android/sensor_device.h"

namespace kelvo {

class SensorManager : public IService {
public:
    KELVO_DECLARE_TYPE();

    // The engine object's sensor device when there is an engine object.
    SensorManager();
    // The device is not owned.
    ~SensorManager() override = default;

    // Copies all twelve latest samples from the device.
    void update() override;

    void setDevice(SensorDevice* device) { m_device = device; }
    SensorDevice* getDevice() const { return m_device; }

    u32 getAvailableSensors() const;
    // Passed on only for kinds the device has.
    void setSensorActive(u32 kind, bool on);
    bool isActive(u32 kind) const;
    // The sample as copied at the last update; null for kinds above 11.
    const SensorSample* getSample(u32 kind) const;
    void setSensorFusionEnabled(bool on);
    bool getSensorFusionEnabled() const;
    void setSensorFusionLowpassFilterEnabled(bool on);
    void setSensorFusionLowpassFilterCurve(f32 p1x, f32 p1y, f32 p2x, f32 p2y, f32 inMin, f32 inMax, f32 outMin,
                                           f32 outMax);
    u32 getSampleRate() const;
    void pauseDevice();
    void resumeDevice();
    // The device orientation followed by the display rotation that the
    // InputManager reports (quarter turns, taken modulo 4).
    Quaternion getSensorFusionOrientation();

    SensorManager(const SensorManager&) = delete;
    SensorManager& operator=(const SensorManager&) = delete;

private:
    SensorDevice* m_device = nullptr;
    SensorSample m_samples[kSensorKindCount];
    Quaternion m_displayRotation;
    u32 m_quarterTurns = 0;
};

// The registered service, created on first use (null while the registry is
// being torn down).
SensorManager* getSensorManager();

} // namespace kelvo
