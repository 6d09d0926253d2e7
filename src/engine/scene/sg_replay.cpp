/*
 * Records a node's local transform to a CSV table at intervals, and plays such a table back by
 * interpolating between rows. record and replay resolve the path and set the state; after that
 * update reads the clock and step dispatches on the state. The two directions share the column
 * order and m_lastTime, from which the clock advances under a fixed time step. During playback the
 * display type decides whether the table is used at all. The static functions do the same work for
 * a node through its replay component.
 */
#include "engine/scene/sg_replay.h"

#include "engine/core/engine_core.h"
#include "engine/core/log.h"
#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "engine/filesystem/path_confine.h"
#include "engine/render/display_device.h"
#include "engine/render/render_manager.h"
#include "engine/scene/sg_node.h"

#include <cmath>

namespace kelvo {

KELVO_DEFINE_TYPE(SGReplay, "SGReplay", SGComponent::typeRecord())

namespace {

// The order is a contract: stepRecording writes the values in it, and stepPlaying reads columns 0
// to 3 by number. The marker is not read back.
const char* const kColumns[] = {"time", "pos", "rot", "scale", "marker"};

Vector3 cellVec3(CsvTable& table, u32 column, u32 row) {
    const Variant& v = table.cell(column, row);
    return Vector3{v.floatAt(0), v.floatAt(1), v.floatAt(2)};
}

Quaternion cellQuat(CsvTable& table, u32 column, u32 row) {
    const Variant& v = table.cell(column, row);
    return Quaternion{v.floatAt(0), v.floatAt(1), v.floatAt(2), v.floatAt(3)};
}

Vector3 lerp3(const Vector3& a, const Vector3& b, f32 u) {
    return Vector3{a.x + (b.x - a.x) * u, a.y + (b.y - a.y) * u, a.z + (b.z - a.z) * u};
}

// Without a render manager the answer is mono, which makes playback follow the table.
u32 currentDisplayType() {
    const RenderManager* manager = findRenderManager();
    return manager != nullptr ? manager->getDisplayType() : DT_MONO;
}

} // namespace

SGReplay::SGReplay() { m_enabled = 0; }

SGReplay::~SGReplay() {
    // Rows are written in batches, so the last ones may still be in memory here.
    if (m_state == Recording && !m_recording.flush()) {
        logError("SGReplay: the last rows of '%s' could not be written\n", m_recording.path());
    }
}

bool SGReplay::resolve(const char* path, String* out, const char* what) {
    EngineCore* engine = EngineCore::instance();
    // Paths are taken relative to the engine's temporary directory, or to the current one when
    // there is no engine or it has no such directory.
    const char* root = engine != nullptr && !engine->m_tempDir.isEmpty() ? engine->m_tempDir.text() : ".";
    if (!confinePath(out, root, path)) {
        logError("SGReplay: %s file '%s' refused: it must be a relative name without '..'\n", what,
                 path != nullptr ? path : "");
        return false;
    }
    return true;
}

bool SGReplay::record(const char* path) {
    String resolved;
    if (!resolve(path, &resolved, "recording")) {
        return false;
    }
    if (!m_recording.open(resolved.text(), kColumns, 5, kRowsPerFlush)) {
        return false;
    }
    m_state = Recording;
    return true;
}

bool SGReplay::replay(const char* path) {
    String resolved;
    if (!resolve(path, &resolved, "replay")) {
        return false;
    }
    if (!m_playback.load(resolved.text())) {
        // The 360 and cube displays play without reading the table, so a failed load is an error
        // only for the others.
        u32 d = currentDisplayType();
        if (d != DT_MONO_360 && d != DT_CUBE) {
            return false;
        }
    }
    startPlayback();
    return true;
}

void SGReplay::startPlayback() {
    // Playback begins at row 1; row 0 is never interpolated.
    m_row = 1;
    m_state = Playing;
}

f32 SGReplay::clock() const {
    GlobalTime* time = ServiceRegistry::globalTime();
    if (time == nullptr) {
        return m_lastTime;
    }
    const Timer* timer = time->mainTimer();
    if (timer->fixedTimeStep() == 0) {
        return static_cast<f32>(timer->totalMicroseconds());
    }
    // With a fixed step, time is counted from the last step instead of read from the timer: 50000
    // and a step of 16666 give 66666. This relies on step storing t in m_lastTime.
    return m_lastTime + static_cast<f32>(timer->fixedTimeStep());
}

void SGReplay::update() {
    if (m_state != Recording && m_state != Playing) {
        return;
    }
    step(clock(), m_state == Playing ? currentDisplayType() : DT_MONO);
}

void SGReplay::step(f32 t, u32 displayType) {
    if (m_state == Recording) {
        stepRecording(t);
    } else if (m_state == Playing) {
        stepPlaying(t, displayType);
    }
}

void SGReplay::stepRecording(f32 t) {
    // The next sample is due one interval after this one, not on a fixed grid, so a late frame
    // shifts those that follow. Without a transform the interval still passes but no row is
    // written.
    if (t > m_nextSampleTime) {
        m_nextSampleTime = t + kSampleInterval;
        SGTransform* transform = SGTransform::cast(m_node);
        if (transform != nullptr) {
            const SRT& srt = transform->localSrt();
            Variant time;
            time.setFloat(t);
            Variant pos;
            pos.setFloat3(srt.position.x, srt.position.y, srt.position.z);
            Variant rot;
            rot.setFloat4(srt.rotation.x, srt.rotation.y, srt.rotation.z, srt.rotation.w);
            Variant scale;
            scale.setFloat3(srt.scale.x, srt.scale.y, srt.scale.z);
            Variant marker;
            marker.setString(m_marker.text());
            m_recording.addValues5(time, pos, rot, scale, marker);
        }
    }
    // Stored on every step, sampled or not, because clock builds on it.
    m_lastTime = t;
}

void SGReplay::stepPlaying(f32 t, u32 displayType) {
    // On a cube display only the clock moves; the node keeps its transform.
    if (displayType == DT_CUBE) {
        m_lastTime = t;
        return;
    }
    SGTransform* transform = SGTransform::cast(m_node);
    if (displayType == DT_MONO_360) {
        GlobalTime* time = ServiceRegistry::globalTime();
        if (time != nullptr) {
            Timer* timer = time->mainTimer();
            // A negative or NaN clock has no unsigned form: 0.
            u64 external = t > 0.0f && t < 1.8e19f ? static_cast<u64>(t) : 0;
            // The 1.8e19 limit lies just under 2^64 (about 1.845e19), beyond which the cast would
            // be undefined. The timer's own fixed step is handed back unchanged.
            timer->setExternal(external, timer->fixedTimeStep());
        }
        if (transform != nullptr) {
            Quaternion q;
            // About a quarter turn backwards around the y axis, set again on each step; position
            // and scale are left alone.
            quatFromAxisAngle(&q, Vector3::unitY, -1.57f);
            transform->setLocalRotation(q);
        }
        m_lastTime = t;
        return;
    }
    if (transform == nullptr) {
        m_lastTime = t;
        return;
    }
    // Signed: a table of 0 or 1 rows must not turn the bound into a huge
    // unsigned count.
    const i64 rows = m_playback.rowCount(0);
    // The highest row that still has a successor: 6 rows give 4, so r + 1 reads at most row 5.
    const i64 last = rows - 2;
    if (static_cast<i64>(m_row) >= last) {
        m_state = Idle;
        return;
    }
    for (i64 i = m_row; i <= last; ++i) {
        const u32 r = static_cast<u32>(i);
        const f32 t0 = m_playback.cell(0, r).floatAt(0);
        const f32 t1 = m_playback.cell(0, r + 1).floatAt(0);
        // Half-open, so a time on a row belongs to the pair that starts there. Two rows with equal
        // times never match, which keeps the division below from dividing by zero.
        if (!(t0 <= t && t < t1)) {
            continue;
        }
        // Rows at 100 and 200 with t = 150 give 0.5, halfway between the two.
        const f32 u = (t - t0) / (t1 - t0);
        m_position = lerp3(cellVec3(m_playback, 1, r), cellVec3(m_playback, 1, r + 1), u);
        m_scale = lerp3(cellVec3(m_playback, 3, r), cellVec3(m_playback, 3, r + 1), u);
        quatSlerp(&m_rotation, cellQuat(m_playback, 2, r), cellQuat(m_playback, 2, r + 1), u);
        transform->setLocalPosition(m_position);
        transform->setLocalRotation(m_rotation);
        transform->setLocalScale(m_scale);
        // The next search resumes at this pair. It only goes forward, so a clock that jumps back
        // before this row matches nothing.
        m_row = r;
        m_lastTime = t;
        return;
    }
    // No pair holds t, for example before the time of row 1: the pose and m_row stay, but the
    // clock moves on so that a later step can reach a row.
    m_lastTime = t;
}

bool SGReplay::recordOn(SGNode* node, const char* path) {
    if (node == nullptr) {
        return false;
    }
    // The component is attached before the path is tried, so it stays on the node even when false
    // is returned.
    SGReplay* replay = new SGReplay();
    node->addComponent(replay);
    return replay->record(path);
}

bool SGReplay::replayOn(SGNode* node, const char* path) {
    if (node == nullptr) {
        return false;
    }
    SGReplay* replay = new SGReplay();
    node->addComponent(replay);
    return replay->replay(path);
}

bool SGReplay::isRecording(const SGNode* node) {
    // A null node, or one without a replay component, counts as not recording.
    const SGReplay* replay = node != nullptr ? node->findReplayComponent() : nullptr;
    return replay != nullptr && replay->state() == Recording;
}

bool SGReplay::isReplaying(const SGNode* node) {
    const SGReplay* replay = node != nullptr ? node->findReplayComponent() : nullptr;
    return replay != nullptr && replay->state() == Playing;
}

void SGReplay::setMarkerOn(SGNode* node, const char* text) {
    SGReplay* replay = node != nullptr ? node->findReplayComponent() : nullptr;
    if (replay != nullptr) {
        replay->setMarker(text);
    }
}

} // namespace kelvo
