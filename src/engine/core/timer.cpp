/*
 * Turns a replaceable nanosecond clock into time steps counted in microseconds. A Timer is a state
 * machine: start, pause, resume, step and setExternal set m_state, and tick acts on it to produce
 * m_delta, adds that to m_total and returns m_lastTime. While running, the measured step is first
 * corrected by part of m_errorTime, then scaled or replaced by the fixed step. GlobalTime begins
 * with one started timer and passes update, pause and resume on to every timer it holds.
 */
#include "engine/core/timer.h"

#include "engine/core/string.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace kelvo {

namespace {

u64 monotonicNanoseconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec);
}

// Constant initialisation lets static constructors elsewhere read the clock early. Null selects
// the monotonic clock.
constinit std::atomic<ClockSource> s_clockSource{nullptr};

u64 clockMicroseconds() { return clockNanoseconds() / 1000; }

constexpr i64 kMaxI64 = INT64_MAX;
constexpr u64 kMaxU64 = UINT64_MAX;
// 2^63 and 2^64 exactly, for comparisons before converting.
constexpr f64 kTwoPow63 = 9223372036854775808.0;
constexpr f64 kTwoPow64 = 18446744073709551616.0;

// errorTime - amount without leaving +-(2^63 - 1).
i64 saturatingSubtract(i64 value, i64 amount) {
    i64 result = 0;
    // INT64_MIN is refused as well, so that applyErrorCorrection can negate the value without
    // overflow.
    if (__builtin_sub_overflow(value, amount, &result) || result == INT64_MIN) {
        return amount > 0 ? -kMaxI64 : kMaxI64;
    }
    return result;
}

// floor(delta * timescale) in f32; negative or NaN gives 0, beyond 2^63 clamps.
u64 scaledStep(u64 delta, f32 timescale) {
    // A delta of 16667 at timescale 0.5 gives 8333.5 and so 8333. An f32 holds whole numbers
    // exactly only up to 16777216, about 16.8 seconds here, so longer steps are rounded.
    f32 product = static_cast<f32>(delta) * timescale;
    if (!(product > 0.0f)) {
        return 0;
    }
    product = std::floor(product);
    if (static_cast<f64>(product) >= kTwoPow63) {
        return static_cast<u64>(kMaxI64);
    }
    return static_cast<u64>(product);
}

} // namespace

// The release pairs with the acquire in clockNanoseconds: whatever was set up before this call is
// visible to a thread that picks up the new source.
void setClockSource(ClockSource source) { s_clockSource.store(source, std::memory_order_release); }

u64 clockNanoseconds() {
    ClockSource source = s_clockSource.load(std::memory_order_acquire);
    return source != nullptr ? source() : monotonicNanoseconds();
}

f32 clockMilliseconds() { return static_cast<f32>(static_cast<f64>(clockNanoseconds()) / 1000000.0); }

f32 clockSeconds() { return static_cast<f32>(static_cast<f64>(clockNanoseconds()) / 1000000000.0); }

Timer::Timer(bool start) {
    if (start) {
        this->start();
    }
}

void Timer::start() {
    // Only a stopped timer starts; a paused one keeps its total and needs resume.
    if (m_state != kTimerStopped) {
        return;
    }
    m_startTime = m_lastTime = clockMicroseconds();
    m_total = m_delta = 0;
    m_errorTime = 0;
    m_state = kTimerRunning;
}

void Timer::pause() {
    if (m_state != kTimerRunning) {
        return;
    }
    m_delta = 0;
    m_state = kTimerPaused;
    m_pauseTime = clockMicroseconds();
}

void Timer::resume() {
    if (m_state != kTimerPaused) {
        return;
    }
    u64 now = clockMicroseconds();
    m_state = kTimerRunning;
    if (now >= m_pauseTime) {
        // Moves lastTime over the pause. With lastTime 1000, a pause at 1400 and a resume at 9000
        // it becomes 8600, so a tick at 9100 gives 500: 400 from before the pause and 100 after.
        m_lastTime += now - m_pauseTime;
    }
}

void Timer::step() {
    if (m_state != kTimerPaused) {
        return;
    }
    m_errorTime = 0;
    m_delta = kSingleStep;
    // The next tick spends this state and goes back to paused; until then pause and resume have no
    // effect.
    m_state = kTimerSingleStep;
}

void Timer::setExternal(u64 time, u64 delta) {
    m_lastTime = time;
    m_delta = delta;
    m_errorTime = 0;
    // In this state tick reads no clock and adds the given delta to the total on each call, so
    // supply a new pair before every tick.
    m_state = kTimerExternal;
}

u64 Timer::applyErrorCorrection(u64 delta) {
    // The rate is the share of the step that may go to correction. With delta 16000, rate 0.25 and
    // errorTime 10000, 4000 is applied: the step becomes 20000 and errorTime 6000. With errorTime
    // -10000 the step shrinks to 12000 and errorTime becomes -6000.
    f32 wanted = static_cast<f32>(delta) * m_rate;
    if (m_errorTime < 0) {
        wanted = -wanted;
    }
    if (std::isnan(wanted)) {
        return delta;
    }
    // Compared before converting, so a huge rate cannot overflow the conversion.
    i64 correction = 0;
    // Once the allowance covers the remaining error, exactly that remainder is taken, so errorTime
    // lands on 0 instead of swinging past it.
    if (std::fabs(static_cast<f64>(wanted)) >= std::fabs(static_cast<f64>(m_errorTime))) {
        correction = m_errorTime;
    } else {
        correction = static_cast<i64>(wanted);
    }
    // The correction never takes the step below 0 (nor past the u64 range);
    // errorTime gives up only what was applied.
    if (correction < 0) {
        u64 magnitude = static_cast<u64>(-correction);
        u64 applied = magnitude > delta ? delta : magnitude;
        delta -= applied;
        m_errorTime = saturatingSubtract(m_errorTime, -static_cast<i64>(applied));
    } else {
        u64 applied = static_cast<u64>(correction);
        if (applied > kMaxU64 - delta) {
            applied = kMaxU64 - delta;
        }
        delta += applied;
        m_errorTime = saturatingSubtract(m_errorTime, static_cast<i64>(applied));
    }
    return delta;
}

u64 Timer::tick() {
    switch (m_state) {
    case kTimerRunning: {
        u64 prev = m_lastTime;
        u64 now = clockMicroseconds();
        m_lastTime = now;
        // A clock behind lastTime (it can run ahead on fixed steps) is a step of 0.
        u64 delta = now >= prev ? now - prev : 0;
        if (m_errorTime != 0) {
            delta = applyErrorCorrection(delta);
        }
        if (m_fixedTimeStep != 0) {
            delta = m_fixedTimeStep;
            // Counts on from the previous value, not the clock: from 1000 with a step of 500,
            // ticks return 1500, then 2000, however long they really took. The timescale is not
            // applied.
            m_lastTime = prev + m_fixedTimeStep;
        } else {
            delta = scaledStep(delta, m_timescale);
        }
        m_delta = delta;
        break;
    }
    case kTimerSingleStep: {
        u64 now = clockMicroseconds();
        m_lastTime = now;
        // Paused again from now: a later resume skips only the span since the step.
        m_pauseTime = now;
        m_delta = kSingleStep;
        m_errorTime = 0;
        m_state = kTimerPaused;
        break;
    }
    case kTimerPaused:
        m_delta = 0;
        m_errorTime = 0;
        break;
    case kTimerExternal:
        break;
    // A stopped timer reports time 0 and leaves the total alone.
    default:
        m_lastTime = 0;
        m_delta = 0;
        m_errorTime = 0;
        break;
    }
    m_total += m_delta;
    return m_lastTime;
}

const char* Timer::totalText() const {
    f32 ms = static_cast<f32>(m_total) / 1000.0f;
    // Beyond the u32 range (about 49 days) the text stays at its largest value.
    u32 whole = ms >= 4294967296.0f ? 0xFFFFFFFFu : static_cast<u32>(ms);
    // The text sits in a buffer shared by the calling thread, so copy it before formatting another
    // total.
    return formatMilliseconds(whole);
}

void Timer::setFixedTimeStepMilliseconds(f64 milliseconds) {
    if (!std::isfinite(milliseconds) || !(milliseconds > 0.0)) {
        m_fixedTimeStep = 0;
        return;
    }
    f64 micro = milliseconds * 1000.0;
    // The fraction is cut off: 16.5 ms gives 16500, while 0.0005 ms gives 0, which also means no
    // fixed step.
    m_fixedTimeStep = micro >= kTwoPow64 ? kMaxU64 : static_cast<u64>(micro);
}

void Timer::setErrorTimeMilliseconds(f64 milliseconds) {
    if (!std::isfinite(milliseconds)) {
        m_errorTime = 0;
        return;
    }
    f64 micro = milliseconds * 1000.0;
    // Limits are checked before the cast, because converting an out-of-range float to an integer
    // is undefined.
    if (micro >= kTwoPow63) {
        m_errorTime = kMaxI64;
    } else if (micro <= -kTwoPow63) {
        m_errorTime = -kMaxI64;
    } else {
        m_errorTime = static_cast<i64>(micro);
    }
}

void Timer::setErrorCorrection(bool correctClampDT, f32 rate) {
    m_correctClampDT = correctClampDT ? 1 : 0;
    // A NaN rate turns correction off, since applyErrorCorrection then returns the step unchanged.
    m_rate = rate;
}

KELVO_DEFINE_TYPE(GlobalTime, "GlobalTime", IService::typeRecord())

GlobalTime::GlobalTime() { m_timers.pushBack(Timer(true)); }

void GlobalTime::update() {
    // By reference, since ticking a copy would leave the stored timer behind.
    for (Timer& timer : m_timers) {
        timer.tick();
    }
}

bool GlobalTime::pause() {
    for (Timer& timer : m_timers) {
        // Timers that are not running ignore this, so an external or single-stepping one keeps its
        // state.
        timer.pause();
    }
    return true;
}

bool GlobalTime::resume() {
    for (Timer& timer : m_timers) {
        timer.resume();
    }
    return true;
}

GlobalTime* getGlobalTime() { return ServiceRegistry::get<GlobalTime>(); }

} // namespace kelvo
