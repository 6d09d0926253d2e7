#pragma once
// The tracking camera: a component of a camera node that turns the device
// orientation into the camera's rotation every frame (through a fixed base
// rotation and, when set, a projective offset point), adds the yaw of touch
// drags, gently turns towards the tracked actor nearest the screen centre,
// and places the camera on a boom along its viewing direction.
//
// The camera node is given at creation and the controller is one of its
// components, so update runs in the scene's component pass. Render thread
// only; nothing is locked.

#include "engine/core/hashmap.h"
#include "engine/core/math.h"
#include "engine/core/string.h"
#include "engine/core/typerecord.h"
#include "engine/core/types.h"
#include "engine/lua/object_manager.h"
#include "engine/scene/sensor_link.h"
#include "engine/scene/sg_component.h"

namespace kelvo {

class ApplicationBase;
class InputManager;
class SGCamera;
class SGModelInstance;

// Easing curves: t time, b start, c change, d duration.
// No special case at t = d.
f32 easeOutExpo(f32 t, f32 b, f32 c, f32 d);
f32 easeInOutQuad(f32 t, f32 b, f32 c, f32 d);

// Where the controller reads the device orientation each update.
class CameraOrientationSource {
public:
    virtual ~CameraOrientationSource() = default;
    virtual Quaternion getOrientation() = 0;
};

// The default source: SensorManager::getSensorFusionOrientation (the fused
// orientation with the display rotation applied); identity without a
// sensor manager. One static object.
CameraOrientationSource* sensorFusionOrientationSource();

// One tracked actor. The node pointer is only trusted while handle still
// resolves to it: the node's destruction releases its handle.
struct CameraTrackingRecord {
    SGModelInstance* node = nullptr; // not owning
    ScriptHandle handle = 0;
    String transformName;            // a bone of node's model
    f32 weight = 1.0f;               // kept; nothing reads it
    f32 screenDistance = -1.0f;      // from the screen centre, in device coordinates; -1 when not in front
    Vector3 worldPosition;           // of the bone, at the last update that found it
    Vector3 worldScale{1.0f, 1.0f, 1.0f};
};

// Slot order: SGComponent's.
class SGCameraController : public SGComponent {
public:
    KELVO_DECLARE_TYPE();

    // Constructor defaults, without a camera: update does nothing until
    // setCamera.
    SGCameraController();
    // Empties the tracking map.
    ~SGCameraController() override;

    // A new controller bound to camera and added to its components (null for
    // a null camera). The node owns it.
    static SGCameraController* create(SGCamera* camera);

    // Only while the camera and the global application exist: sensor pickup,
    // projective remapping, the frame rotation with drag and tracking, the
    // boom; the result becomes the camera's local transform (marked dirty).
    void update() override;

    void setCamera(SGCamera* camera) { m_camera = camera; }
    SGCamera* getCamera() const { return m_camera; }
    // The current target's node, or null (stale records dropped first).
    SGModelInstance* getTrackedObject();

    void enableInput(bool enabled) { m_inputEnabled = enabled ? 1 : 0; }
    bool isInputEnabled() const { return m_inputEnabled != 0; }
    void setBoom(f32 boom) { m_boom = boom; }
    f32 getBoom() const { return m_boom; }
    // Radians (the script converts its degrees), applied once at the next update.
    void lookAtHeadingDegrees(f32 radians);
    // Active while the point's squared length is at least 0.0001; the limit
    // is kept at or below the value. Without value and limit the current
    // ones stay.
    void setProjectiveOffset(const Vector3& point, f32 value, f32 limit);
    void setProjectiveOffset(const Vector3& point);
    void setProjectiveRemappingStrength(f32 strength) { m_remappingStrength = strength; }
    // Above 0.0001: stored and centering on; otherwise centering off, the
    // stored strength kept.
    void setTargetCentering(f32 strength);
    void setIsTCLEnabled(bool enabled) { m_lockEnabled = enabled ? 1 : 0; }
    bool isTCLEnabled() const { return m_lockEnabled != 0; }
    // The lock strength while there is a current target, else 0.
    f32 getTCLDebugStrength() const;
    // Clamped to [0, 1].
    void setGlobalTrackingStrength(f32 strength);
    // Stored only.
    void setPrecisionFilterMinMax(f32 minimum, f32 maximum) {
        m_precisionMin = minimum;
        m_precisionMax = maximum;
    }
    // The base rotation times the device (and head) orientation of the last
    // update; identity before the first.
    const Quaternion& getSensorRotation() const { return m_sensorRotation; }

    // Adds {node, transformName, weight} under the hash of the node's name;
    // an existing record under that hash stays as it is. The record keeps
    // the node's script handle (one is made when it has none).
    void addTrackingObject(SGModelInstance* node, const char* transformName, f32 weight);
    // Removes the record under the hash of the node's name; the current
    // target, targetNode and the locked node are cleared when they were it.
    void removeTrackingObject(SGModelInstance* node);

    // Null restores the default; not owned.
    void setOrientationSource(CameraOrientationSource* source);

    // The sensor link on 127.0.0.1 port 5577: the server starts once;
    // records are dropped without a client or room; the client connects to
    // the same port on this machine.
    void startSensorServer() { m_sensorLink.startSensorServer(); }
    void sendSensorData(u32 id, f32 x, f32 y, f32 z, f32 w) { m_sensorLink.sendSensorData(id, x, y, z, w); }
    i32 getServerConnectionCount() const { return m_sensorLink.getServerConnectionCount(); }
    bool startSensorClient() { return m_sensorLink.startSensorClient(); }
    void stopSensorClient() { m_sensorLink.stopSensorClient(); }
    const SensorLink& sensorLink() const { return m_sensorLink; }

    // Read-outs for the binding's getters and for tests.
    u32 getNumTrackingObjects() const { return m_trackingCount; }
    const CameraTrackingRecord* findTrackingRecord(const SGModelInstance* node) const;
    const CameraTrackingRecord* currentTarget() const { return m_currentTarget; }
    const Quaternion& getBaseRotation() const { return m_baseRotation; }
    const Quaternion& getCurrentRotation() const { return m_currentRotation; }
    const Quaternion& getTrackingAccumulator() const { return m_trackingAccumulator; }
    const Quaternion& getLastTrackingDelta() const { return m_lastTrackingDelta; }
    const Quaternion& getCenteringAccumulator() const { return m_centeringAccumulator; }
    const Quaternion& getHeadingOffset() const { return m_headingOffset; }
    f32 getInputYaw() const { return m_inputYaw; }
    f32 getInputPitch() const { return m_inputPitch; }
    f32 getInputScale() const { return m_inputScale; }
    f32 getLockRamp() const { return m_lockRamp; }
    f32 getGlobalTrackingStrength() const { return m_globalTrackingStrength; }
    f32 getTargetCenteringStrength() const { return m_centeringStrength; }
    bool isTargetCenteringEnabled() const { return m_centeringEnabled != 0; }
    bool isProjectiveActive() const { return m_projectiveActive != 0; }
    bool isProjectiveChanged() const { return m_projectiveChanged != 0; }
    const Vector3& getProjectivePoint() const { return m_projectivePoint; }
    const Vector3& getHeldPoint() const { return m_heldPoint; }
    f32 getProjectiveThreshold() const { return m_projectiveThreshold; }
    f32 getProjectiveValue() const { return m_projectiveValue; }
    f32 getProjectiveLimit() const { return m_projectiveLimit; }
    f32 getProjectiveRemappingStrength() const { return m_remappingStrength; }
    f32 getPrecisionFilterMin() const { return m_precisionMin; }
    f32 getPrecisionFilterMax() const { return m_precisionMax; }
    bool isHeadingPending() const { return m_pendingHeadingSet != 0; }
    f32 getPendingHeading() const { return m_pendingHeading; }

    SGCameraController(const SGCameraController&) = delete;
    SGCameraController& operator=(const SGCameraController&) = delete;

private:
    // Drops every record whose handle no longer resolves to its node, with
    // the current target, targetNode and the locked node when they were it.
    void dropStaleRecords();
    // Out of the map and deleted; whatever pointed at it is cleared first.
    void eraseRecord(u32 key, CameraTrackingRecord* record);
    void forgetRecord(const CameraTrackingRecord* record);

    void projectiveRemap();
    // R of this frame; local is the camera's transform as the update found it.
    Quaternion frameRotation(const SRT& local, const Quaternion* head);
    Quaternion composeRotation(const Quaternion& yawQ, const Quaternion& inputYawQ, const Quaternion& pitchQ,
                               const Quaternion& inputPitchQ, const Quaternion& rollQ) const;
    Quaternion selectTarget(const SRT& local);
    // Finds the record's bone and takes its world position and scale; false
    // (logged) when the model has no such bone.
    bool updateRecordWorld(CameraTrackingRecord& record);
    f32 lockStrength(const SRT& local, f32 dt);
    Quaternion centeringStepFor(const SRT& local, f32 dt) const;

    InputManager* m_input = nullptr;          // not owning; looked up each update
    ApplicationBase* m_application = nullptr; // the global application, taken each update
    SGCamera* m_camera = nullptr;             // the node that owns this component

    SGModelInstance* m_targetNode = nullptr; // current target's node; compared, never followed
    SGModelInstance* m_lockedNode = nullptr; // the target the lock ramp runs for; compared only
    Vector3 m_targetReference;               // the target's world position at the previous frame
    Quaternion m_trackingAccumulator;        // the yaw tracking has added so far
    Quaternion m_lastTrackingDelta;          // the tracking step of the last frame with a target

    // Name hash -> record, each allocated on its own so that a change in its
    // bucket never moves the one currentTarget points to.
    HashMap<CameraTrackingRecord*> m_trackingObjects;
    u32 m_trackingCount = 0;
    CameraTrackingRecord* m_currentTarget = nullptr;

    Quaternion m_centeringAccumulator;
    Quaternion m_centeringStep; // computed at the end of a frame, used from the next
    f32 m_centeringStrength = 0.0f;
    u8 m_centeringEnabled = 0;

    // The target lock ("TCL"): ramp in [0, 2] seconds, strength in [0, 1].
    f32 m_lockRamp = 0.0f;
    u8 m_lockEnabled = 0;
    u8 m_lockHeld = 0; // released at half speed once centred with a full ramp
    f32 m_lockStrength = 1.0f;

    f32 m_globalTrackingStrength = 1.0f;

    f32 m_inputYaw = 0.0f;   // radians from touch drags
    f32 m_inputPitch = 0.0f; // never changed
    f32 m_inputScale = 1.0f;
    u8 m_inputEnabled = 1;

    Quaternion m_baseRotation; // -pi/2 about the right axis

    // The client socket, the server thread and its state; the destructor
    // stops the thread (joined) and closes the sockets before the map goes.
    SensorLink m_sensorLink{SensorLink::kPort};

    f32 m_boom = 0.0f; // scene units along the viewing direction

    Quaternion m_headingOffset;
    f32 m_pendingHeading = 0.0f; // radians
    u8 m_pendingHeadingSet = 0;

    // Projective offset.
    u8 m_projectiveActive = 0;
    u8 m_projectiveChanged = 1;
    Vector3 m_projectivePoint;
    Vector3 m_heldPoint{0.0f, 0.0f, 1.0f};
    f32 m_projectiveThreshold = 0.85f; // switches between value and limit (a hysteresis)
    f32 m_projectiveValue = 0.85f;
    f32 m_projectiveLimit = 0.55f;
    f32 m_remappingStrength = 1.0f;

    f32 m_precisionMin = 1.25f;
    f32 m_precisionMax = 7.0f;

    Quaternion m_sensorRotation;  // base rotation x device (x head) orientation
    Quaternion m_currentRotation; // what this frame's rotation is built from
    // The last finite device orientation, reused while the source gives none.
    Quaternion m_rememberedOrientation;

    CameraOrientationSource* m_orientationSource = nullptr; // not owning; null: the default
};

} // namespace kelvo
