/*
 * Keeps ten touch slots between frames and hands them out as one snapshot. update adds each
 * event's movement and time to its slot and adjusts the down count; fillInputState copies the
 * slots, then clears the sums of the listed ones. The first touch in the order list also drives
 * the pointer and button 0. That list is set apart from the events, so its first m_downCount
 * entries must name the slots that are down.
 */
#include "platform/android/touch_input.h"

#include "platform/android/input_manager.h"

#include <cmath>

namespace kelvo {

namespace {

bool isUp(u32 phase) { return phase == TouchEnded || phase == TouchCancelled; }

} // namespace

TouchInputSource::TouchInputSource() {
    for (u32 i = 0; i < kSlots; ++i) {
        m_touches[i] = TouchPoint();
    }
}

TouchInputSource* TouchInputSource::instance() {
    static TouchInputSource s_source;
    return &s_source;
}

void TouchInputSource::update(u32 slot, i64 timeMs, u32 phase, f32 x, f32 y) {
    if (slot >= kSlots) {
        return;
    }
    TouchPoint& t = m_touches[slot];
    // Read before the phase is overwritten below: the count changes only on a switch between up
    // and down, so a repeated began or ended event is not counted twice.
    bool wasUp = isUp(t.phase);
    f32 prevX = t.x;
    f32 prevY = t.y;
    if (wasUp) {
        // A new touch starts with no movement and no elapsed time.
        prevX = x;
        prevY = y;
        m_lastTime[slot] = timeMs;
        t.dx = 0.0f;
        t.dy = 0.0f;
        t.dt = 0.0f;
    }
    t.id = slot;
    // Events within one frame add up: from x 100 to 104 and then 110 gives a dx of 10.
    t.dx += x - prevX;
    t.dy += y - prevY;
    t.x = x;
    t.y = y;
    // Host times are any 64-bit values: the difference wraps rather than overflows.
    t.dt += static_cast<f32>(static_cast<i64>(static_cast<u64>(timeMs) - static_cast<u64>(m_lastTime[slot])));
    m_lastTime[slot] = timeMs;
    t.time = static_cast<f32>(timeMs);
    if (phase == TouchBegan) {
        t.downThisFrame = 1;
        if (wasUp) {
            ++m_downCount;
        }
    } else if (isUp(phase)) {
        t.dx = 0.0f;
        t.dy = 0.0f;
        if (!wasUp && m_downCount > 0) {
            --m_downCount;
        }
    }
    t.phase = phase;
}

void TouchInputSource::setOrder(u32 index, u32 slot) {
    if (index < kSlots) {
        m_order[index] = slot;
    }
}

void TouchInputSource::setRotation(u32 quarterTurns) { m_rotation = quarterTurns & 3u; }

void TouchInputSource::endFrame() {
    for (TouchPoint& t : m_touches) {
        // Cleared here and not by an up event, so a tap that begins and ends within one frame
        // still shows as down.
        t.downThisFrame = 0;
    }
}

void TouchInputSource::fillInputState(InputState* state) {
    state->touchCount = m_downCount;
    for (u32 i = 0; i < m_downCount && i < kSlots; ++i) {
        u32 s = m_order[i];
        if (s < kSlots) {
            TouchPoint& t = m_touches[s];
            // Must run before the copy and before the sums are cleared, or each moved touch would
            // look still.
            if (t.phase == TouchMoved && std::fabs(t.dx) < 1e-6f && std::fabs(t.dy) < 1e-6f) {
                t.phase = TouchStationary;
            }
        }
    }
    for (u32 i = 0; i < kSlots; ++i) {
        state->touches[i] = m_touches[i];
        state->touchOrder[i] = m_order[i];
    }
    state->deviceRotation = m_rotation;
    // The snapshot keeps the movement; the next one starts from nothing.
    for (u32 i = 0; i < m_downCount && i < kSlots; ++i) {
        u32 s = m_order[i];
        if (s < kSlots) {
            m_touches[s].dx = 0.0f;
            m_touches[s].dy = 0.0f;
            m_touches[s].dt = 0.0f;
        }
    }
    if (m_downCount > 0) {
        u32 s = m_order[0];
        if (s < kSlots) {
            const TouchPoint& t = m_touches[s];
            state->pointerX = t.x;
            state->pointerY = t.y;
            state->buttonDown[0] = 1;
            state->buttonDblClick[0] = (t.phase == TouchBegan || t.phase == TouchStationary) ? 1 : 0;
            state->buttonReleased[0] = isUp(t.phase) ? 1 : 0;
            state->moving = t.phase == TouchMoved ? 1 : 0;
        }
    } else {
        // Relies on the caller passing the same state each frame: the first snapshot after the
        // last touch lifts reports a release, the next one reports 0.
        state->buttonReleased[0] = state->buttonDown[0];
        state->buttonDown[0] = 0;
        state->buttonDblClick[0] = 0;
        state->moving = 0;
    }
}

} // namespace kelvo
