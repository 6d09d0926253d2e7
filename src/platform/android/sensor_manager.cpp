/*
 * Gives callers a per-update copy of the sensor samples and passes their switches on to the
 * engine's sensor device. update() refreshes the copy, and reads by kind then come from it without
 * taking the device's lock. The orientation is not part of the copy: each call fetches it from the
 * device and combines it with the current device rotation.
 */
#include "platform/android/sensor_manager.h"

#include "engine/core/engine_core.h"
#include "platform/android/input_manager.h"

namespace kelvo {

KELVO_DEFINE_TYPE(SensorManager, "SensorManager", IService::typeRecord())

SensorManager::SensorManager() {
    // Read once, at construction. Without a device, the calls that need one do nothing or answer 0
    // or false, and the orientation starts from identity.
    EngineCore* engine = EngineCore::instance();
    m_device = engine != nullptr ? engine->m_sensorDevice : nullptr;
}

void SensorManager::update() {
    if (m_device != nullptr) {
        // A stopped device copies nothing, so m_samples then keeps what an earlier update read.
        m_device->copySamples(m_samples, kSensorKindCount);
    }
}

u32 SensorManager::getAvailableSensors() const { return m_device != nullptr ? m_device->getAvailableMask() : 0; }

void SensorManager::setSensorActive(u32 kind, bool on) {
    if (m_device == nullptr || kind >= kSensorKindCount) {
        return;
    }
    // With mask 9, kind 3 gives 9 >> 3 = 1 and passes; kind 1 gives 4, whose low bit is 0, and the
    // request is dropped.
    if ((m_device->getAvailableMask() >> kind & 1u) != 0) {
        m_device->requestSensor(kind, on);
    }
}

bool SensorManager::isActive(u32 kind) const {
    return m_device != nullptr && kind < kSensorKindCount && m_device->isSensorOn(kind);
}

const SensorSample* SensorManager::getSample(u32 kind) const {
    // Points into m_samples, so a later update changes what the caller sees.
    return kind < kSensorKindCount ? &m_samples[kind] : nullptr;
}

void SensorManager::setSensorFusionEnabled(bool on) {
    if (m_device != nullptr) {
        m_device->setHeadTracking(on);
    }
}

bool SensorManager::getSensorFusionEnabled() const { return m_device != nullptr && m_device->isHeadTracking(); }

void SensorManager::setSensorFusionLowpassFilterEnabled(bool on) {
    if (m_device != nullptr) {
        m_device->setSmoothingEnabled(on);
    }
}

void SensorManager::setSensorFusionLowpassFilterCurve(f32 p1x, f32 p1y, f32 p2x, f32 p2y, f32 inMin, f32 inMax,
                                                      f32 outMin, f32 outMax) {
    if (m_device != nullptr) {
        m_device->setSmoothingCurve(p1x, p1y, p2x, p2y, inMin, inMax, outMin, outMax);
    }
}

u32 SensorManager::getSampleRate() const { return m_device != nullptr ? m_device->getSampleRate() : 0; }

void SensorManager::pauseDevice() {
    if (m_device != nullptr) {
        m_device->stop();
    }
}

void SensorManager::resumeDevice() {
    if (m_device != nullptr) {
        m_device->restart();
    }
}

Quaternion SensorManager::getSensorFusionOrientation() {
    // The rotation as the touch state keeps it; no InputManager reads as 0.
    u32 turns = 0;
    IService* input = ServiceRegistry::find(InputManager::typeRecord()->hash());
    if (input != nullptr) {
        turns = static_cast<InputManager*>(input)->getDeviceRotation() % 4;
    }
    if (turns != m_quarterTurns) {
        m_quarterTurns = turns;
        static constexpr f32 kDegrees[4] = {0.0f, 90.0f, 180.0f, 270.0f};
        // The factor is pi / 180: one quarter turn gives about 1.5708 radians around -z. The
        // result is kept until the turn count changes.
        quatFromAxisAngle(&m_displayRotation, Vector3{0.0f, 0.0f, -1.0f}, kDegrees[turns] * 0.017453292f);
    }
    Quaternion d = m_device != nullptr ? m_device->getOrientation() : Quaternion::identity;
    const Quaternion& r = m_displayRotation;
    Quaternion out;
    // The quaternion product d * r. The order matters, since swapping the operands flips the sign
    // of the cross-product terms. With d at identity the result is r.
    out.x = d.w * r.x + d.x * r.w + d.y * r.z - d.z * r.y;
    out.y = d.w * r.y - d.x * r.z + d.y * r.w + d.z * r.x;
    out.z = d.w * r.z + d.x * r.y - d.y * r.x + d.z * r.w;
    out.w = d.w * r.w - d.x * r.x - d.y * r.y - d.z * r.z;
    return out;
}

SensorManager* getSensorManager() { return ServiceRegistry::get<SensorManager>(); }

} // namespace kelvo
