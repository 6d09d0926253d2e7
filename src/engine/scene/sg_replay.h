#pragma once
// Recording and replay of a node's local transform: recording appends one
// row {time, position, rotation, scale, marker} per frame to a table file;
// replay reads such a file back and interpolates the node between the rows
// that bracket the replay clock. The clock is the main timer: its total in
// microseconds, or, on a fixed step, the previous clock plus the step, so a
// fixed-step run records and replays at exact steps. Files stay inside the
// engine's temporary directory. Render thread only.

#include "engine/core/math.h"
#include "engine/core/stats.h"
#include "engine/core/string.h"
#include "engine/scene/sg_component.h"

namespace kelvo {

class SGReplay : public SGComponent {
public:
    KELVO_DECLARE_TYPE();

    enum State : u32 { Idle = 0, Recording = 1, Playing = 2 };
    static constexpr u32 kRowsPerFlush = 100;
    static constexpr f32 kSampleInterval = 0.0167778f;

    // Idle, not enabled.
    SGReplay();
    // Flushes the rows of a recording not yet written.
    ~SGReplay() override;

    // Opens the table file path (relative, inside the temporary directory)
    // with the columns "time", "pos", "rot", "scale", "marker"; Recording on
    // success. An absolute path or a ".." component is refused.
    bool record(const char* path);
    // Loads path (confined as for record) as the playback table. A failed
    // load answers false, except in display types 2 and 3, where playback
    // starts without rows. Playing from row 1 on success.
    bool replay(const char* path);
    // Playback of a table already in playbackTable(), from row 1.
    void startPlayback();

    // Takes the clock, then steps.
    void update() override;
    // One update at replay clock t (microseconds) with display type
    // displayType.
    void step(f32 t, u32 displayType);

    u32 state() const { return m_state; }
    u32 row() const { return m_row; }
    f32 lastTime() const { return m_lastTime; }
    const String& marker() const { return m_marker; }
    void setMarker(const char* text) { m_marker.assign(text != nullptr ? text : ""); }
    CsvTable& playbackTable() { return m_playback; }
    CsvTable& recordingTable() { return m_recording; }

    // The replay clock now.
    f32 clock() const;

    // What the Transform bindings do: record and replay add a new component
    // to the node first; the queries and setMarker address the node's first
    // replay component (false / nothing without one).
    static bool recordOn(SGNode* node, const char* path);
    static bool replayOn(SGNode* node, const char* path);
    static bool isRecording(const SGNode* node);
    static bool isReplaying(const SGNode* node);
    static void setMarkerOn(SGNode* node, const char* text);

private:
    // path under the temporary directory, or false (logged).
    static bool resolve(const char* path, String* out, const char* what);
    void stepRecording(f32 t);
    void stepPlaying(f32 t, u32 displayType);

    u32 m_state = Idle;
    CsvTable m_playback;
    CsvTable m_recording;
    u32 m_row = 1;
    f32 m_nextSampleTime = 0.0f;
    f32 m_lastTime = 0.0f;
    Vector3 m_position{};
    Quaternion m_rotation{};
    Vector3 m_scale{};
    String m_marker;
};

} // namespace kelvo
