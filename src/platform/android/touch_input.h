#pragma once
// The platform input source: touches and the device rotation as the host
// reports them. One static object exists from library load to unload; the
// message layer writes it and the InputManager copies it into its snapshot
// once per frame. Everything runs on the host's GL thread; nothing is locked.

#include "engine/core/types.h"

namespace kelvo {

struct InputState;

// Touch phases.
enum TouchPhase : u32 {
    TouchBegan = 0,
    TouchMoved = 1,
    TouchStationary = 2,
    TouchEnded = 3,
    TouchCancelled = 4,
};

// One touch slot.
struct TouchPoint {
    u32 id = 0;         // the slot index (the host's pointer id)
    f32 x = 0.0f;       // last position, window pixels
    f32 y = 0.0f;
    f32 dx = 0.0f;      // movement since the last snapshot, pixels
    f32 dy = 0.0f;
    f32 time = 0.0f;    // last event time, ms (display only: see m_lastTime)
    f32 dt = 0.0f;      // time since the last snapshot, ms
    u32 phase = TouchEnded;
    u32 downThisFrame = 0; // 1 after a began event until the end of the frame
};

class TouchInputSource {
public:
    static constexpr u32 kSlots = 10;

    TouchInputSource();
    virtual void fillInputState(InputState* state);
    // Clears downThisFrame of every slot.
    virtual void endFrame();
    // Quarter turns, kept modulo 4 (-1 from a -90 degree report reads 3).
    virtual void setRotation(u32 quarterTurns);
    virtual ~TouchInputSource() = default;

    // One touch event; slots above 9 are ignored.
    void update(u32 slot, i64 timeMs, u32 phase, f32 x, f32 y);
    // order[index] = slot; indices above 9 are ignored.
    void setOrder(u32 index, u32 slot);

    u32 rotation() const { return m_rotation; }
    u32 downCount() const { return m_downCount; }
    const TouchPoint& touch(u32 slot) const { return m_touches[slot]; }
    u32 order(u32 index) const { return m_order[index]; }

    // The one source of the process.
    static TouchInputSource* instance();

private:
    u32 m_rotation = 0;
    u32 m_downCount = 0;
    TouchPoint m_touches[kSlots];
    u32 m_order[kSlots] = {};
    // Exact time of each slot's last event: host times are milliseconds since
    // boot, which an f32 stops resolving after a few hours.
    i64 m_lastTime[kSlots] = {};
};

} // namespace kelvo
