/*
 * Steers a camera node once per frame. update() reads the device orientation, optionally bends it
 * towards a projective point, then frameRotation() splits it into yaw, pitch and roll and slips in
 * the yaw from drags, tracking, centering and heading requests. selectTarget() must run before
 * lockStrength() and centeringStepFor(), which read the target it picks. The accumulators carry
 * turns from frame to frame, while the camera's local transform from the previous frame serves as
 * the reference for new ones. Tracking records are owned by the map, but their nodes are not, so
 * stale records are dropped before a node is followed.
 */
#include "engine/scene/sg_camera_controller.h"

#include "engine/animation/skeletal/skeleton.h"
#include "engine/core/array.h"
#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "engine/lua/application_base.h"
#include "engine/lua/lapi/lapiactor.h"
#include "engine/render/camera.h"
#include "engine/render/display_device.h"
#include "engine/render/render_manager.h"
#include "engine/scene/sg_camera.h"
#include "engine/scene/sg_model_instance.h"
#include "platform/android/input_manager.h"
#include "platform/android/sensor_manager.h"

#include <cmath>

namespace kelvo {

KELVO_DEFINE_TYPE(SGCameraController, "SGCameraController", SGComponent::typeRecord())

namespace {

constexpr f32 kHalfPi = 1.5707964f;
constexpr Vector3 kUp{0.0f, 1.0f, 0.0f};
constexpr Vector3 kRight{1.0f, 0.0f, 0.0f};
constexpr Vector3 kBack{0.0f, 0.0f, 1.0f};
// Cameras look down negative z, so kView turned by a rotation gives its viewing direction and
// kBack is the roll axis.
constexpr Vector3 kView{0.0f, 0.0f, -1.0f};
// Farther than any distance in device coordinates.
constexpr f32 kNoCandidate = 2147483648.0f;
// Tracked targets farther from the screen centre are not selectable.
constexpr f32 kSelectRadius = 1.1f;
// About 10 degrees off the centre.
constexpr f32 kCentred = 0.985f;

f32 clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

Quaternion mul(const Quaternion& a, const Quaternion& b) {
    Quaternion out;
    quatMultiply(&out, a, b);
    return out;
}

Quaternion aboutAxis(const Vector3& axis, f32 angle) {
    Quaternion out;
    quatFromAxisAngle(&out, axis, angle);
    return out;
}

// Dropping y before normalising leaves the heading alone, so the dot product of two results is the
// cosine of the angle between headings, whatever the heights.
Vector3 flatNormalised(Vector3 v) {
    v.y = 0.0f;
    vec3Normalize(&v);
    return v;
}

Vector3 lerp3(const Vector3& a, const Vector3& b, f32 t) { return vec3Add(a, vec3Scale(vec3Sub(b, a), t)); }

class SensorFusionSource final : public CameraOrientationSource {
public:
    Quaternion getOrientation() override {
        SensorManager* sensors = getSensorManager();
        return sensors != nullptr ? sensors->getSensorFusionOrientation() : Quaternion();
    }
};

InputManager* findInputManager() {
    return static_cast<InputManager*>(ServiceRegistry::find(InputManager::typeRecord()->hash()));
}

// The current display's head orientation, when it tracks the head.
bool headOrientation(Quaternion* out) {
    RenderManager* manager = findRenderManager();
    DisplayDevice* display = manager != nullptr ? manager->getCurrentDisplay() : nullptr;
    return display != nullptr && display->getSensorFusionOrientation(out);
}

} // namespace

// At t = d the curve is still short of its end: 1 - 2^-10 is about 0.999 of c. projectiveRemap()
// passes a change of 1.01 and clamps to make up for that.
f32 easeOutExpo(f32 t, f32 b, f32 c, f32 d) { return c * (1.0f - std::pow(2.0f, -10.0f * t / d)) + b; }

// Two parabolas that meet at half the change. With b = 0, c = 1 and d = 2, t = 0.5 gives 0.125, t
// = 1 gives 0.5 and t = 1.5 gives 0.875. d must not be zero.
f32 easeInOutQuad(f32 t, f32 b, f32 c, f32 d) {
    const f32 s = t / (d / 2.0f);
    if (s < 1.0f) {
        return c / 2.0f * s * s + b;
    }
    return -c / 2.0f * ((s - 1.0f) * (s - 3.0f) - 1.0f) + b;
}

CameraOrientationSource* sensorFusionOrientationSource() {
    static SensorFusionSource s_source;
    return &s_source;
}

SGCameraController::SGCameraController() : m_trackingObjects(kDefaultBucketCount) {
    m_baseRotation = aboutAxis(kRight, -kHalfPi);
}

SGCameraController::~SGCameraController() {
    // The sensor link's thread and sockets stop here, before the records go.
    m_sensorLink.stop();
    // The map holds plain pointers, so the records have to be deleted one by one before the map
    // lets go of them.
    const auto* buckets = m_trackingObjects.buckets();
    for (u32 b = 0; b < m_trackingObjects.bucketCount(); ++b) {
        for (const auto& pair : buckets[b]) {
            delete pair.value;
        }
    }
    m_trackingObjects.release();
    m_trackingCount = 0;
    m_currentTarget = nullptr;
}

SGCameraController* SGCameraController::create(SGCamera* camera) {
    if (camera == nullptr) {
        return nullptr;
    }
    SGCameraController* controller = new SGCameraController();
    // Set before the component joins the node, because update() does nothing without a camera.
    controller->setCamera(camera);
    camera->addComponent(controller);
    return controller;
}

void SGCameraController::setOrientationSource(CameraOrientationSource* source) { m_orientationSource = source; }

void SGCameraController::lookAtHeadingDegrees(f32 radians) {
    // Only one request is kept: a second call before the next update replaces the first, the two
    // do not add up.
    m_pendingHeading = radians;
    m_pendingHeadingSet = 1;
}

void SGCameraController::setProjectiveOffset(const Vector3& point, f32 value, f32 limit) {
    // The squared length 0.0001 is a length of 0.01; a shorter point switches the offset off.
    const u8 active = vec3LengthSquared(point) >= 0.0001f ? 1 : 0;
    if (m_projectiveActive == 0 && active != 0) {
        // Switching on, or moving the point below, makes projectiveRemap() start over from the new
        // point instead of blending from the old held one. A change of value or limit alone does
        // not restart it.
        m_projectiveChanged = 1;
    }
    m_projectiveActive = active;
    if (point.x != m_projectivePoint.x || point.y != m_projectivePoint.y || point.z != m_projectivePoint.z) {
        m_projectiveChanged = 1;
    }
    m_projectiveValue = value;
    // Keeps limit <= value, which the hysteresis in projectiveRemap() needs: a value of 0.85 with
    // a limit of 0.9 stores 0.85 for both.
    m_projectiveLimit = value < limit ? value : limit;
    m_projectivePoint = point;
}

void SGCameraController::setProjectiveOffset(const Vector3& point) {
    setProjectiveOffset(point, m_projectiveValue, m_projectiveLimit);
}

void SGCameraController::setTargetCentering(f32 strength) {
    const bool on = strength > 0.0001f;
    if (on) {
        m_centeringStrength = strength;
    }
    m_centeringEnabled = on ? 1 : 0;
}

f32 SGCameraController::getTCLDebugStrength() const { return m_currentTarget != nullptr ? m_lockStrength : 0.0f; }

void SGCameraController::setGlobalTrackingStrength(f32 strength) {
    m_globalTrackingStrength = std::fmax(0.0f, std::fmin(1.0f, strength));
}

// ---------------------------------------------------------------------------
// Tracking records

void SGCameraController::addTrackingObject(SGModelInstance* node, const char* transformName, f32 weight) {
    if (node == nullptr) {
        return;
    }
    // Runs before the lookup so that the record of a destroyed actor cannot block a new actor of
    // the same name.
    dropStaleRecords();
    const u32 key = fnv1aHash(node->getName());
    if (m_trackingObjects.findValue(key) != nullptr) {
        return;
    }
    // The handle, not a reference: a reference would keep a removed actor
    // selectable and, with the camera under the actor, never free either.
    ObjectManager* objects = getObjectManager();
    const ScriptHandle handle =
        objects != nullptr ? objects->getHandle(node, LApiActor::typeRecord(), 0).handle : 0;
    if (handle == 0) {
        logError("TrackingCamera: no script handle left for \"%s\"; not tracked\n", node->getName());
        return;
    }
    auto* record = new CameraTrackingRecord();
    record->node = node;
    record->handle = handle;
    record->transformName.assign(transformName != nullptr ? transformName : "");
    record->weight = weight;
    m_trackingObjects.insert(key, record);
    ++m_trackingCount;
}

void SGCameraController::removeTrackingObject(SGModelInstance* node) {
    dropStaleRecords();
    if (node == nullptr) {
        return;
    }
    // A renamed target is not under its new name's hash: forget it anyway.
    if (m_currentTarget != nullptr && m_currentTarget->node == node) {
        forgetRecord(m_currentTarget);
    }
    const u32 key = fnv1aHash(node->getName());
    CameraTrackingRecord** found = m_trackingObjects.findValue(key);
    if (found != nullptr) {
        eraseRecord(key, *found);
    }
}

SGModelInstance* SGCameraController::getTrackedObject() {
    dropStaleRecords();
    return m_currentTarget != nullptr ? m_currentTarget->node : nullptr;
}

const CameraTrackingRecord* SGCameraController::findTrackingRecord(const SGModelInstance* node) const {
    if (node == nullptr) {
        return nullptr;
    }
    CameraTrackingRecord* const* found = m_trackingObjects.findValue(fnv1aHash(node->getName()));
    // The node is compared as well because the key is only a name hash: another node with the same
    // name finds the record but is not the one tracked.
    return found != nullptr && (*found)->node == node ? *found : nullptr;
}

// Clears the pointers that lead to this record or its node; the record itself stays in the map.
// Node pointers are compared and not followed, so it also works for a node that no longer exists.
void SGCameraController::forgetRecord(const CameraTrackingRecord* record) {
    if (record == m_currentTarget) {
        m_currentTarget = nullptr;
        m_targetNode = nullptr;
    }
    if (record->node == m_targetNode) {
        m_targetNode = nullptr;
    }
    if (record->node == m_lockedNode) {
        m_lockedNode = nullptr;
    }
}

void SGCameraController::eraseRecord(u32 key, CameraTrackingRecord* record) {
    // Has to come before the delete, since it reads the record's node and clears m_currentTarget,
    // which would otherwise point to freed memory.
    forgetRecord(record);
    m_trackingObjects.remove(key);
    delete record;
    --m_trackingCount;
}

void SGCameraController::dropStaleRecords() {
    if (m_trackingCount == 0) {
        return;
    }
    ObjectManager* objects = getObjectManager();
    // Keys are gathered first and erased afterwards, because removing an entry would change the
    // bucket being walked.
    Array<u32> stale;
    const auto* buckets = m_trackingObjects.buckets();
    for (u32 b = 0; b < m_trackingObjects.bucketCount(); ++b) {
        for (const auto& pair : buckets[b]) {
            const CameraTrackingRecord* record = pair.value;
            // The handle must lead back to the same node, so one that resolves to nothing or to
            // another object marks the record as stale. Without an object manager no handle can be
            // checked and every record goes.
            if (objects == nullptr || objects->resolve(record->handle, nullptr) != record->node) {
                stale.pushBack(pair.key);
            }
        }
    }
    for (u32 key : stale) {
        CameraTrackingRecord** found = m_trackingObjects.findValue(key);
        if (found != nullptr) {
            eraseRecord(key, *found);
        }
    }
}

// ---------------------------------------------------------------------------
// The frame

void SGCameraController::update() {
    m_application = g_application;
    if (m_camera == nullptr || m_application == nullptr) {
        return;
    }
    m_input = findInputManager();
    // Everything below may follow a record's node, so records of destroyed actors must be gone by
    // now.
    dropStaleRecords();
    // Still the transform of the previous frame; tracking, centering and heading requests measure
    // against it, and its scale is carried through to the end.
    SRT local = m_camera->localSrt();

    // Sensor pickup: a non-finite orientation is ignored.
    CameraOrientationSource* source =
        m_orientationSource != nullptr ? m_orientationSource : sensorFusionOrientationSource();
    const Quaternion device = source->getOrientation();
    // One sum tests all four components: a NaN or an infinity in any of them makes it non-finite,
    // and the last good orientation is used again.
    const f32 lengthSquared = device.x * device.x + device.y * device.y + device.z * device.z + device.w * device.w;
    if (std::isfinite(lengthSquared)) {
        m_rememberedOrientation = device;
    }
    Quaternion q = mul(m_baseRotation, m_rememberedOrientation);
    Quaternion head;
    const bool hasHead = headOrientation(&head);
    if (hasHead) {
        q = mul(q, head);
    }
    // Kept apart from m_currentRotation, which projectiveRemap() may overwrite, so
    // getSensorRotation() reports the orientation without the projective offset.
    m_sensorRotation = q;
    m_currentRotation = q;

    if (m_projectiveActive != 0) {
        projectiveRemap();
    }

    const Quaternion r = frameRotation(local, hasHead ? &head : nullptr);
    Vector3 dir = quatRotateVec3(r, kView);
    vec3Normalize(&dir);
    local.rotation = r;
    // The position is replaced, not added to, so the camera sits on a line through its parent's
    // origin. With no rotation the direction is (0, 0, -1), and a boom of -5 puts the camera at
    // (0, 0, 5), looking at the origin.
    local.position = vec3Scale(dir, m_boom);
    m_camera->setLocalSrt(local);
    m_camera->markDirty();
}

Quaternion SGCameraController::composeRotation(const Quaternion& yawQ, const Quaternion& inputYawQ,
                                               const Quaternion& pitchQ, const Quaternion& inputPitchQ,
                                               const Quaternion& rollQ) const {
    // The yaw terms are grouped ahead of pitch and roll, so extra turns go about the up axis and
    // do not tilt the horizon. The accumulators and the heading offset are read from the members,
    // so a change to them needs a new call.
    Quaternion r = mul(yawQ, inputYawQ);
    r = mul(r, m_trackingAccumulator);
    r = mul(r, m_centeringAccumulator);
    r = mul(r, m_headingOffset);
    r = mul(r, mul(pitchQ, inputPitchQ));
    return mul(r, rollQ);
}

Quaternion SGCameraController::frameRotation(const SRT& local, const Quaternion* head) {
    const Quaternion yawQ = aboutAxis(kUp, quatGetYawAngle(m_currentRotation));
    const Quaternion pitchQ = aboutAxis(kRight, quatGetPitchAngle(m_currentRotation));
    const Quaternion rollQ = aboutAxis(kBack, quatGetRollAngle(m_currentRotation));

    // Touch drag: one window width turns the view by one radian. A window of
    // no width (before its first size) adds nothing rather than infinity.
    if (m_inputEnabled != 0 && m_input != nullptr && m_input->isMouseMoving() && m_input->getMouseButton(0) != 0) {
        f32 dx = 0.0f;
        f32 dy = 0.0f;
        m_input->getMouseDelta(&dx, &dy);
        Vector3 v{dx * m_inputScale, dy * m_inputScale, 0.0f};
        // Undoes the device's roll so that the drag is measured along the horizon. With the device
        // rolled by 90 degrees a vertical drag becomes the sideways part. Only v.x is used
        // afterwards, but dy has to go in for this reason.
        v = quatRotateVec3(quatInverse(rollQ), v);
        if (head != nullptr) {
            v = quatRotateVec3(*head, v);
        }
        const u32 width = m_application->m_windowWidth;
        if (width != 0) {
            m_inputYaw += v.x / static_cast<f32>(width);
        }
    }
    const Quaternion inputYawQ = aboutAxis(kUp, m_inputYaw);
    const Quaternion inputPitchQ = aboutAxis(kRight, m_inputPitch);

    GlobalTime* time = getGlobalTime();
    // Without a timer dt is 0, so the lock ramp and the centering step stand still.
    const f32 dt = time != nullptr ? time->mainTimer()->dt() : 0.0f;
    // Goes before lockStrength(), which needs this frame's target and its position, and the ramp
    // that a new target resets.
    const Quaternion trackDelta = selectTarget(local);
    const f32 s = lockStrength(local, dt) * m_globalTrackingStrength;

    Quaternion step;
    // Takes the share s of the target's turn: at s = 0 the camera ignores it, at 1 it follows in
    // full, and a step of 2 degrees at s = 0.5 adds about 1 degree.
    quatNlerp(&step, Quaternion(), trackDelta, s);
    m_trackingAccumulator = mul(m_trackingAccumulator, step);
    // The centering step goes through the same strength, so a weak lock holds back centering as
    // well as tracking.
    quatNlerp(&m_centeringStep, Quaternion(), m_centeringStep, s);
    m_centeringAccumulator = mul(m_centeringAccumulator, m_centeringStep);

    Quaternion r = composeRotation(yawQ, inputYawQ, pitchQ, inputPitchQ, rollQ);
    if (m_pendingHeadingSet != 0) {
        m_pendingHeadingSet = 0;
        const Quaternion current = aboutAxis(kUp, quatGetYawAngle(local.rotation));
        // Taking away the yaw of the previous frame makes the request an absolute heading. If that
        // yaw was 30 degrees and 90 are asked for, the offset grows by 60, and the view ends at 90
        // provided the other yaw terms did not move.
        m_headingOffset = mul(mul(m_headingOffset, aboutAxis(kUp, m_pendingHeading)), quatInverse(current));
        // The first result was built with the old offset, so it is composed again for the heading
        // to show in this frame.
        r = composeRotation(yawQ, inputYawQ, pitchQ, inputPitchQ, rollQ);
    }
    if (m_centeringEnabled != 0) {
        m_centeringStep = centeringStepFor(local, dt);
    }
    return r;
}

bool SGCameraController::updateRecordWorld(CameraTrackingRecord& record) {
    SGModelInstance* node = record.node;
    u32 bone = kNoBone;
    const SGAnimator* animator = node->animator();
    const Skeleton* skeleton = animator != nullptr ? animator->getSkeleton() : nullptr;
    if (skeleton != nullptr) {
        // An animated model is searched by name hash in its skeleton, any other by name in the
        // node itself; both end in one index into boneModel.
        bone = skeleton->getBoneIndex(fnv1aHash(record.transformName.text()));
    } else {
        const i16 index = node->findBoneIndex(record.transformName.text());
        bone = index >= 0 ? static_cast<u32>(index) : kNoBone;
    }
    // The count is checked too, since an index from the skeleton may lie beyond the matrices the
    // node holds. On failure the record keeps its last position and scale, and selectTarget() goes
    // on with those.
    if (bone == kNoBone || bone >= node->boneModel.count()) {
        logError("getBoneWorld() did not find transform '%s' in '%s'\n", record.transformName.text(),
                 node->getName());
        return false;
    }
    // Bone matrices are relative to the model, so the node's world transform is applied on top of
    // them.
    const SRT world = srtCompose(srtFromMatrix4(node->boneModel[bone]), node->worldSrt());
    record.worldPosition = world.position;
    record.worldScale = world.scale;
    return true;
}

Quaternion SGCameraController::selectTarget(const SRT& local) {
    SGModelInstance* previous = m_targetNode;
    m_targetNode = nullptr;
    f32 best = kNoCandidate;
    CameraTrackingRecord* candidate = nullptr;

    if (m_trackingCount != 0) {
        // The projection through the camera as the previous frame left it.
        m_camera->updateView();
        const Camera& camera = m_camera->camera();
        const Vector3 view = quatRotateVec3(local.rotation, kView);
        const auto* buckets = m_trackingObjects.buckets();
        for (u32 b = 0; b < m_trackingObjects.bucketCount(); ++b) {
            for (const auto& pair : buckets[b]) {
                CameraTrackingRecord* record = pair.value;
                // Reset first, so that a record skipped by the test below reads as not in front.
                record->screenDistance = -1.0f;
                updateRecordWorld(*record);
                // "In front" as the world position against the viewing
                // direction, not relative to the camera.
                if (vec3Dot(view, record->worldPosition) <= 0.0f) {
                    continue;
                }
                const Vector3 ndc = cameraProject(camera, record->worldPosition);
                const f32 distance = std::sqrt(ndc.x * ndc.x + ndc.y * ndc.y);
                record->screenDistance = distance;
                // Written as a negation so that a NaN distance is rejected too. Device coordinates
                // end at 1, so 1.1 reaches slightly past the edges, while a corner, at about 1.41,
                // is out.
                if (!(distance < kSelectRadius)) {
                    continue;
                }
                // The previous target displaces whatever was visited before it, even a nearer
                // record, which favours staying with it. A nearer record visited later still
                // replaces it.
                if (distance < best || record->node == previous) {
                    candidate = record;
                    best = distance;
                }
            }
        }
    }

    if (candidate == nullptr) {
        m_currentTarget = nullptr;
        // With no target the last step is handed out again, so the turn does not stop dead; with
        // the lock enabled, lockStrength() shrinks it frame by frame.
        return m_lastTrackingDelta;
    }
    m_currentTarget = candidate;
    m_targetNode = candidate->node;
    const Vector3 position = candidate->worldPosition;
    const bool isNew = m_targetNode != previous;
    if (isNew) {
        // With the reference at the current position both directions below are equal and the step
        // is no turn, so picking a target does not jerk the view. A target that was lost and found
        // again counts as new, as m_targetNode was null in between.
        m_targetReference = position;
        m_lockRamp = 0.0f;
    }
    // Both directions start at the same camera position, so the step holds only the target's own
    // movement: a target that went from a heading of 10 degrees to 12 gives 2.
    Vector3 a = vec3Sub(m_targetReference, local.position);
    Vector3 b = vec3Sub(position, local.position);
    a.y = 0.0f;
    b.y = 0.0f;
    Quaternion delta;
    // A target straight above or below the camera has no heading to turn to.
    if (vec3LengthSquared(a) > 0.0f && vec3LengthSquared(b) > 0.0f) {
        Quaternion qa;
        Quaternion qb;
        quatLookRotation(&qa, a, kUp);
        quatLookRotation(&qb, b, kUp);
        delta = mul(qb, quatInverse(qa));
        quatNormalize(&delta);
    }
    m_targetReference = position;
    if (isNew) {
        m_lastTrackingDelta = delta;
    }
    // q and -q are the same rotation. The sign is matched to the previous step so that successive
    // steps stay on the same side and blend smoothly.
    const f32 dot = delta.x * m_lastTrackingDelta.x + delta.y * m_lastTrackingDelta.y +
                    delta.z * m_lastTrackingDelta.z + delta.w * m_lastTrackingDelta.w;
    if (dot < 0.009f) {
        delta = Quaternion{-delta.x, -delta.y, -delta.z, -delta.w};
    }
    m_lastTrackingDelta = delta;
    return delta;
}

f32 SGCameraController::lockStrength(const SRT& local, f32 dt) {
    if (m_lockEnabled == 0) {
        return 1.0f;
    }
    if (m_currentTarget == nullptr || m_currentTarget->node == nullptr) {
        // Fades instead of dropping to zero: with dt = 0.02 a strength of 0.5 becomes 0.49.
        m_lockStrength *= 1.0f - dt;
        return m_lockStrength;
    }
    if (m_currentTarget->node != m_lockedNode) {
        m_lockedNode = m_currentTarget->node;
        m_lockRamp = 0.0f;
        m_lockHeld = 0;
    }
    const Vector3 f = flatNormalised(quatRotateVec3(local.rotation, kView));
    const Vector3 g = flatNormalised(vec3Sub(m_currentTarget->worldPosition, local.position));
    // The cosine of the angle between the two headings; kCentred is close to the cosine of 10
    // degrees.
    const f32 c = vec3Dot(f, g);
    // The ramp climbs for two seconds at full rate. Once it is full and the target is centred, the
    // lock counts as held and the ramp sinks at half rate, which takes four seconds to reach zero.
    if (c > kCentred && m_lockHeld == 0 && m_lockRamp >= 1.999f) {
        m_lockHeld = 1;
        m_lockRamp = 2.0f;
    }
    f32 rate = dt;
    if (m_lockHeld != 0) {
        rate = -0.5f * dt;
        if (c < kCentred) {
            // The sinking rate still applies to this frame; the climb starts again with the next
            // one.
            m_lockHeld = 0;
        }
    }
    m_lockRamp = clampf(m_lockRamp + rate, 0.0f, 2.0f);
    // Turns the ramp into a smooth strength: a ramp of 0 gives 0, 1 gives about 0.5 and 2 gives
    // almost 1.
    m_lockStrength = easeInOutQuad(m_lockRamp, 0.0f, 1.0f, 2.001f);
    // A target scaled down loosens the lock, to half at scale 0.5 and to nothing at 0; one larger
    // than 1 does not strengthen it.
    m_lockStrength *= clampf(m_currentTarget->worldScale.x, 0.0f, 1.0f);
    return m_lockStrength;
}

Quaternion SGCameraController::centeringStepFor(const SRT& local, f32 dt) const {
    const Vector3 view = quatRotateVec3(local.rotation, kView);
    // m_targetReference already holds this frame's position, as selectTarget() has run.
    if (m_targetNode == nullptr || vec3Dot(view, m_targetReference) < 0.0f) {
        return Quaternion();
    }
    Vector3 d = vec3Sub(m_targetReference, local.position);
    Vector3 f = view;
    d.y = 0.0f;
    f.y = 0.0f;
    const f32 dl = vec3NormalizeLength(&d);
    const f32 fl = vec3NormalizeLength(&f);
    f32 angle = 0.0f;
    if (dl > 0.0f && fl > 0.0f) {
        // Rounding can push the dot product of two unit vectors just past 1, where acos gives NaN,
        // hence the clamp.
        angle = std::acos(clampf(vec3Dot(f, d), -1.0f, 1.0f));
    }
    // acos gives no side, so the cross product supplies it. Looking along (0, 0, -1) at a target
    // towards (1, 0, 0), its y is -1 and the angle becomes minus 90 degrees, a turn to the right.
    if (vec3Cross(f, d).y < 0.0f) {
        angle = -angle;
    }
    // A share of the remaining angle, so the turn slows as the target nears the centre. With dt =
    // 0.02, strength 1 and an angle of 1.57 the step is about 0.031 radians.
    return aboutAxis(kUp, dt * m_centeringStrength * angle);
}

void SGCameraController::projectiveRemap() {
    // A reference to the member that the last line overwrites, so everything needed from the old
    // rotation is taken here.
    const Quaternion& cur = m_currentRotation;
    const f32 pitch = quatGetPitchAngle(cur);
    const Vector3 look = quatRotateVec3(cur, kView);
    const Vector3 right = quatRotateVec3(cur, kRight);
    const Vector3 upLocal = quatRotateVec3(cur, kUp);

    // p.x only decides whether the offset is active.
    Vector3 p = m_projectivePoint;
    if (p.z != 0.0f) {
        Vector3 side = vec3Cross(kUp, look);
        vec3Normalize(&side);
        Vector3 h = vec3Cross(side, kUp);
        vec3Normalize(&h);
        // h is the viewing direction laid level, so the point keeps its height but moves round
        // with the heading. Looking along (0, 0, -1), the point (0, 1, -3) stays where it is.
        p = Vector3{h.x * -p.z, p.y, h.z * -p.z};
    }
    if (m_projectiveChanged != 0) {
        m_projectiveChanged = 0;
        m_projectiveThreshold = m_projectiveValue;
        m_heldPoint = p;
    }
    // How far the view looks down: 0 at level or above, 0.5 at 45 degrees down, 1 straight down.
    const f32 t = std::fabs(clampf(pitch / kHalfPi, -1.0f, 0.0f));
    if (t > m_projectiveThreshold) {
        // Looking down past the threshold holds the point, more so further down.
        m_projectiveThreshold = m_projectiveLimit;
        const f32 span = 1.0f - m_projectiveLimit;
        // Runs from 1 at the limit to 0 straight down. A limit of 1 leaves no span to divide by
        // and counts as straight down.
        const f32 u = span > 0.0f ? clampf((1.0f - t) / span, 0.0f, 1.0f) : 0.0f;
        // The weight of the old held point. With a limit of 0.55, t = 0.55 gives 0 and follows p,
        // t = 0.775 gives about 0.98, and t = 1 gives 1 and freezes the point.
        const f32 e = clampf(easeOutExpo(1.0f - u, 0.0f, 1.01f, 1.0f), 0.0f, 1.0f);
        m_heldPoint = lerp3(p, m_heldPoint, e);
    } else {
        m_projectiveThreshold = m_projectiveValue;
        m_heldPoint = p;
    }

    Vector3 dir = vec3Sub(m_heldPoint, look);
    vec3Normalize(&dir);
    const Vector3 back = vec3Scale(look, -1.0f);
    // At strength 0 this stays the view's own back direction and w below is 0, so the up vector
    // stays the view's own too.
    const Vector3 n = lerp3(back, dir, m_remappingStrength);
    Vector3 s = vec3Cross(right, kUp);
    vec3Normalize(&s);
    // Close to 1 when n is level and 0 when it is vertical.
    const f32 along = std::fmin(std::fabs(vec3Dot(n, s)), 1.0f);
    // A level n takes its up vector from n and right, while a vertical one keeps the old up. At
    // along = 0.5 and full strength the two are mixed half and half.
    const f32 w = (1.0f - easeInOutQuad(1.0f - along, 0.0f, 1.0f, 1.0f)) * m_remappingStrength;
    const Vector3 u2 = lerp3(upLocal, vec3Cross(n, right), w);
    quatLookRotation(&m_currentRotation, n, u2);
}

} // namespace kelvo
