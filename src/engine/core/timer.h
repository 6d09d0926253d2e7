#pragma once
// Clocks, Timer and GlobalTime. Times are microseconds in u64 unless said.
// The clocks read the monotonic clock through a replaceable time source, so
// tests can make ticks exact.

#include "engine/core/array.h"
#include "engine/core/service.h"
#include "engine/core/types.h"

namespace kelvo {

// Nanoseconds of a monotonic clock.
using ClockSource = u64 (*)();

// Installs the time source the clocks read; null restores CLOCK_MONOTONIC.
// Meant for tests; nothing else changes it.
void setClockSource(ClockSource source);

// The monotonic clock as seconds * 1e9 + nanoseconds.
u64 clockNanoseconds();
// The same clock in milliseconds as f32 (whole milliseconds up to ~4.6 hours).
f32 clockMilliseconds();
// The same clock in seconds, nanoseconds included, as f32.
f32 clockSeconds();

enum TimerState : u32 {
    kTimerStopped = 0,    // not yet started
    kTimerPaused = 1,
    kTimerRunning = 2,
    kTimerSingleStep = 3, // the next tick advances one step and pauses again
    kTimerExternal = 5,   // driven through setExternal
};

// A per-frame stepping clock with time scale, fixed step, single steps while
// paused, gradual absorption of a time error and external driving. No lock.
class Timer {
public:
    // One single step: about 1/60 s.
    static constexpr u64 kSingleStep = 16666;

    explicit Timer(bool start = false);

    void start();  // only when stopped
    void pause();  // only when running
    void resume(); // only when paused; the paused span is skipped
    void step();   // only when paused: the next tick advances kSingleStep
    // From any state: the timer now reports this delta on every tick.
    void setExternal(u64 time, u64 delta);

    // Advances by the state's rule; returns lastTime.
    u64 tick();

    f32 dt() const { return static_cast<f32>(m_delta) / 1000000.0f; }
    u64 deltaMicroseconds() const { return m_delta; }
    f32 seconds() const { return static_cast<f32>(m_total) / 1000000.0f; }
    f32 milliseconds() const { return static_cast<f32>(m_total) / 1000.0f; }
    u64 totalMicroseconds() const { return m_total; }
    // The total as "hh:mm:ss:mmm" (formatMilliseconds; per-thread buffer).
    const char* totalText() const;

    u32 state() const { return m_state; }
    u64 startTime() const { return m_startTime; }
    u64 lastTime() const { return m_lastTime; }
    u64 pauseTime() const { return m_pauseTime; }

    // Script-set values. Any value is accepted; the tick and the setters keep
    // every conversion defined (negative or NaN steps become 0, huge ones clamp).
    void setTimescale(f32 timescale) { m_timescale = timescale; }
    f32 timescale() const { return m_timescale; }
    // Milliseconds; anything but a positive finite number turns fixed stepping off.
    void setFixedTimeStepMilliseconds(f64 milliseconds);
    u64 fixedTimeStep() const { return m_fixedTimeStep; }
    // Milliseconds, signed; not finite gives 0; clamped to +-(2^63 - 1) microseconds.
    void setErrorTimeMilliseconds(f64 milliseconds);
    i64 errorTime() const { return m_errorTime; }
    void setErrorCorrection(bool correctClampDT, f32 rate);
    f32 rate() const { return m_rate; }
    bool correctClampDT() const { return m_correctClampDT != 0; }

private:
    u64 applyErrorCorrection(u64 delta);

    u32 m_state = kTimerStopped;
    u64 m_startTime = 0;  // clock time at start
    u64 m_lastTime = 0;   // clock time the last tick measured to
    u64 m_delta = 0;      // step of the last tick
    u64 m_total = 0;      // sum of all steps since start
    u64 m_pauseTime = 0;  // clock time of the pause
    f32 m_timescale = 1.0f;
    u64 m_fixedTimeStep = 0; // 0 = off
    i64 m_errorTime = 0;     // still to absorb; positive runs faster
    f32 m_rate = 0.1f;       // largest correction per tick, as a fraction of the raw step
    u8 m_correctClampDT = 1; // kept and reported; the tick does not read it
};

// The time service. Its first timer is the main timer that scripts, the
// replay and subtitles read; it ticks in update and pauses with the engine.
class GlobalTime : public IService {
public:
    KELVO_DECLARE_TYPE();

    // One timer, started.
    GlobalTime();

    void update() override;
    bool pause() override;
    bool resume() override;

    Timer* mainTimer() { return &m_timers[0]; }
    u32 timerCount() const { return m_timers.count(); }
    Timer* timer(u32 i) { return i < m_timers.count() ? &m_timers[i] : nullptr; }

private:
    Array<Timer> m_timers;
};

// Get-or-create the GlobalTime service.
GlobalTime* getGlobalTime();

} // namespace kelvo
