/*
 * Drives the timer from a fake clock, so each delta can be predicted to the microsecond. Most
 * tests follow one pattern: advance the clock, tick, then read the delta, the total or the error
 * time still to be absorbed. They cover the running, paused, single-step and external states, the
 * fixed step, gradual error correction, and extreme values passed to the setters. A tick turns the
 * clock's advance into a raw step, which correction, timescale or a fixed step can then change.
 */
#include "engine/core/timer.h"

#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kelvo {

using test::FakeClock;

namespace {

// Ticks n times with the clock advanced by interval before each; the deltas.
std::vector<u64> tickEvery(FakeClock& clock, Timer& timer, u64 interval, int n) {
    std::vector<u64> deltas;
    for (int i = 0; i < n; ++i) {
        clock.advanceMicroseconds(interval);
        timer.tick();
        deltas.push_back(timer.deltaMicroseconds());
    }
    return deltas;
}

constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();
constexpr f32 kInf = std::numeric_limits<f32>::infinity();

} // namespace

TEST(Clock, ReadsTheInstalledSource) {
    {
        // The fake is installed for this block only; the readings after it come from the clock
        // that is in place once the fake is gone.
        FakeClock clock(2500000);
        EXPECT_EQ(clockNanoseconds(), 2500000000ull);
        EXPECT_FLOAT_EQ(clockMilliseconds(), 2500.0f);
        EXPECT_FLOAT_EQ(clockSeconds(), 2.5f);
        clock.advanceMicroseconds(250);
        EXPECT_FLOAT_EQ(clockSeconds(), 2.50025f);
    }
    u64 a = clockNanoseconds();
    u64 b = clockNanoseconds();
    EXPECT_LE(a, b);
    EXPECT_GT(a, 0u);
}

TEST(Timer, StartsOnlyFromStopped) {
    FakeClock clock(5000);
    Timer idle;
    EXPECT_EQ(idle.state(), kTimerStopped);
    idle.pause();
    idle.resume();
    idle.step();
    EXPECT_EQ(idle.state(), kTimerStopped);
    clock.advanceMicroseconds(1000);
    // A stopped timer ignores the clock: neither the returned time nor the delta moves.
    EXPECT_EQ(idle.tick(), 0u);
    EXPECT_EQ(idle.deltaMicroseconds(), 0u);

    Timer timer(true);
    EXPECT_EQ(timer.state(), kTimerRunning);
    // The clock began at 5000 and was advanced by 1000 before this timer started.
    EXPECT_EQ(timer.startTime(), 6000u);
    EXPECT_EQ(timer.lastTime(), 6000u);
    timer.step(); // only while paused
    timer.resume();
    EXPECT_EQ(timer.state(), kTimerRunning);
    clock.advanceMicroseconds(1000);
    EXPECT_EQ(timer.tick(), 7000u);
    // Starting a running timer changes nothing; a restart would have cleared the 1000 microseconds
    // in the total.
    timer.start();
    EXPECT_EQ(timer.totalMicroseconds(), 1000u);
}

TEST(Timer, TimescaleScalesRunningSteps) {
    FakeClock clock;
    Timer timer(true);
    timer.setTimescale(0.5f);
    EXPECT_EQ(tickEvery(clock, timer, 20000, 3), (std::vector<u64>{10000, 10000, 10000}));
    EXPECT_EQ(timer.totalMicroseconds(), 30000u);
    EXPECT_FLOAT_EQ(timer.dt(), 0.01f);
    EXPECT_FLOAT_EQ(timer.seconds(), 0.03f);
    EXPECT_FLOAT_EQ(timer.milliseconds(), 30.0f);
}

TEST(Timer, FixedStepIgnoresTheRealInterval) {
    FakeClock clock;
    Timer timer(true);
    // 33.3333 ms is 33333.3 microseconds, stored as the whole number 33333.
    timer.setFixedTimeStepMilliseconds(33.3333);
    ASSERT_EQ(timer.fixedTimeStep(), 33333u);
    u64 start = timer.lastTime();
    std::vector<u64> deltas;
    for (u64 interval : {5000ull, 100000ull, 0ull, 33333ull}) {
        clock.advanceMicroseconds(interval);
        timer.tick();
        deltas.push_back(timer.deltaMicroseconds());
    }
    EXPECT_EQ(deltas, (std::vector<u64>{33333, 33333, 33333, 33333}));
    // The timer's own time moves by the fixed step and not by the clock: 4 * 33333 = 133332, while
    // the clock went 138333 forward.
    EXPECT_EQ(timer.lastTime(), start + 4 * 33333);
    timer.setFixedTimeStepMilliseconds(0);
    EXPECT_EQ(timer.fixedTimeStep(), 0u);
}

TEST(Timer, StepWhilePausedAdvancesOnceThenPausesAgain) {
    FakeClock clock;
    Timer timer(true);
    clock.advanceMicroseconds(10000);
    timer.tick();
    timer.pause();
    EXPECT_EQ(timer.deltaMicroseconds(), 0u);
    timer.step();
    EXPECT_EQ(timer.state(), kTimerSingleStep);
    // The single step has its own length of 16666, whatever the clock did. The tick that uses it
    // also returns the timer to paused, so the second delta is 0.
    EXPECT_EQ(tickEvery(clock, timer, 50000, 2), (std::vector<u64>{16666, 0}));
    EXPECT_EQ(timer.state(), kTimerPaused);
    EXPECT_EQ(timer.totalMicroseconds(), 10000u + 16666u);
}

TEST(Timer, ResumeSkipsThePausedSpan) {
    FakeClock clock;
    Timer timer(true);
    tickEvery(clock, timer, 16000, 1);
    timer.pause();
    EXPECT_EQ(tickEvery(clock, timer, 1000000, 2), (std::vector<u64>{0, 0}));
    timer.resume();
    // Resuming moves the timer's last time up to the present. Otherwise this delta would include
    // the two paused seconds and come to 2016000.
    EXPECT_EQ(tickEvery(clock, timer, 16000, 1), (std::vector<u64>{16000}));
    EXPECT_EQ(timer.totalMicroseconds(), 32000u);
}

TEST(Timer, StepWhilePausedThenResumeGivesOnlyTheTimeSinceTheStep) {
    FakeClock clock;
    Timer timer(true);
    tickEvery(clock, timer, 16000, 1);
    timer.pause();
    clock.advanceMicroseconds(1000000);
    timer.step();
    tickEvery(clock, timer, 1000000, 1);
    clock.advanceMicroseconds(500000);
    timer.resume();
    // The paused tick and the further 500000 before resume must both be left out. A last time
    // ahead of the clock would show as short or zero deltas here.
    EXPECT_EQ(tickEvery(clock, timer, 10000, 3), (std::vector<u64>{10000, 10000, 10000}));
    EXPECT_LE(timer.lastTime(), clock.nowMicroseconds());
}

TEST(Timer, PositiveErrorTimeIsAbsorbedGradually) {
    FakeClock clock;
    Timer timer(true);
    timer.setErrorTimeMilliseconds(100);
    ASSERT_EQ(timer.errorTime(), 100000);
    std::vector<u64> deltas = tickEvery(clock, timer, 16600, 62);
    // By default a tenth of each raw step is corrected: 16600 + 1660 = 18260. After 60 ticks 99600
    // is absorbed, so the next tick adds the last 400 and the one after is plain 16600.
    std::vector<u64> expected(60, 18260);
    expected.push_back(17000);
    expected.push_back(16600);
    EXPECT_EQ(deltas, expected);
    EXPECT_EQ(timer.errorTime(), 0);
}

TEST(Timer, NegativeErrorTimeSlowsTheSteps) {
    FakeClock clock;
    Timer timer(true);
    timer.setErrorTimeMilliseconds(-50);
    // The same tenth is taken off here: 20000 - 2000 = 18000, and 25 ticks use up the 50000.
    std::vector<u64> expected(25, 18000);
    expected.push_back(20000);
    EXPECT_EQ(tickEvery(clock, timer, 20000, 26), expected);
    EXPECT_EQ(timer.errorTime(), 0);
}

TEST(Timer, CorrectionNeverTakesTheStepBelowZero) {
    FakeClock clock;
    Timer timer(true);
    // Rate 2 asks for 40000 per tick, but with the clamp on, a negative correction takes no more
    // than the step of 20000. The error goes from -50000 to -30000 and -10000; the third tick then
    // needs only 10000 and keeps the rest.
    timer.setErrorCorrection(true, 2.0f);
    timer.setErrorTimeMilliseconds(-50);
    std::vector<i64> errors;
    std::vector<u64> deltas;
    for (int i = 0; i < 4; ++i) {
        clock.advanceMicroseconds(20000);
        timer.tick();
        deltas.push_back(timer.deltaMicroseconds());
        errors.push_back(timer.errorTime());
    }
    EXPECT_EQ(deltas, (std::vector<u64>{0, 0, 10000, 20000}));
    EXPECT_EQ(errors, (std::vector<i64>{-30000, -10000, 0, 0}));
}

// The correction still comes off errorTime, though the fixed step replaces it.
TEST(Timer, FixedStepStillConsumesErrorTime) {
    FakeClock clock;
    Timer timer(true);
    timer.setFixedTimeStepMilliseconds(50);
    timer.setErrorTimeMilliseconds(100);
    tickEvery(clock, timer, 20000, 1);
    EXPECT_EQ(timer.deltaMicroseconds(), 50000u);
    // The raw step of 20000 takes its tenth, 2000, off the 100000 even though the delta is the
    // fixed 50000.
    EXPECT_EQ(timer.errorTime(), 98000);
    // The timer now stands 30,000 ahead of the clock: the next raw step is 0,
    // not a wrapped one, so nothing more is corrected.
    tickEvery(clock, timer, 20000, 1);
    EXPECT_EQ(timer.deltaMicroseconds(), 50000u);
    EXPECT_EQ(timer.errorTime(), 98000);
}

TEST(Timer, ClockBehindLastTimeGivesAZeroStep) {
    FakeClock clock(1000000);
    Timer timer(true);
    // The clock now reads 100000 less than the timer's last time. An unsigned difference would
    // wrap to a huge step, so the tick gives 0.
    clock.setMicroseconds(900000);
    timer.tick();
    EXPECT_EQ(timer.deltaMicroseconds(), 0u);
    // The last time followed the clock back, so new steps count at once instead of waiting for the
    // clock to catch up.
    EXPECT_EQ(tickEvery(clock, timer, 5000, 1), (std::vector<u64>{5000}));
}

TEST(Timer, ExternalDrivingRepeatsItsDelta) {
    FakeClock clock;
    for (bool started : {false, true}) {
        Timer timer(started);
        timer.setErrorTimeMilliseconds(5);
        // The first value is the time that tick returns, the second the delta it repeats.
        // Switching to external driving also drops the pending error time.
        timer.setExternal(777, 40000);
        EXPECT_EQ(timer.state(), kTimerExternal);
        EXPECT_EQ(timer.errorTime(), 0);
        u64 before = timer.totalMicroseconds();
        // The clock's advance of 3 has no effect on the deltas; three ticks add 3 * 40000 =
        // 120000.
        EXPECT_EQ(tickEvery(clock, timer, 3, 3), (std::vector<u64>{40000, 40000, 40000}));
        EXPECT_EQ(timer.totalMicroseconds(), before + 120000);
        EXPECT_EQ(timer.tick(), 777u);
        timer.pause();
        timer.resume();
        EXPECT_EQ(timer.state(), kTimerExternal);
    }
}

TEST(Timer, TotalText) {
    FakeClock clock;
    Timer timer;
    // 61001000 microseconds are 61001 ms: one minute, one second and one millisecond.
    timer.setExternal(0, 61001000);
    timer.tick();
    EXPECT_STREQ(timer.totalText(), "00:01:01:001");
    // Far beyond the u32 range of milliseconds the text saturates.
    timer.setExternal(0, UINT64_MAX / 2);
    timer.tick();
    // The largest u32, 4294967295 ms, is 1193 hours, 2 minutes, 47 seconds and 295 ms; the text
    // shows just the last two digits of the hours.
    EXPECT_STREQ(timer.totalText(), "93:02:47:295");
}

// Script-set values that once made the conversions undefined; UBSan checks.
TEST(Timer, ScriptValuesKeepConversionsDefined) {
    struct ScaleCase {
        f32 timescale;
        u64 delta;
    };
    // Converting a float that doesn't fit the integer type is undefined in C++. Negative and NaN
    // scales therefore give 0, and products that are too large stop at the largest i64.
    const ScaleCase scales[] = {
        {-1.0f, 0}, {kNaN, 0}, {0.0f, 0}, {0.5f, 10000}, {1e30f, static_cast<u64>(INT64_MAX)},
        {kInf, static_cast<u64>(INT64_MAX)}, {-kInf, 0},
    };
    for (const ScaleCase& c : scales) {
        FakeClock clock;
        Timer timer(true);
        timer.setTimescale(c.timescale);
        tickEvery(clock, timer, 20000, 1);
        EXPECT_EQ(timer.deltaMicroseconds(), c.delta) << c.timescale;
    }

    struct RateCase {
        f32 rate;
        u64 delta;
        i64 errorLeft;
    };
    // A correction can't exceed the error that is left, so huge rates add the whole 10000: 20000 +
    // 10000 = 30000. The large negative rate gives the same result, while NaN corrects nothing and
    // keeps the error.
    const RateCase rates[] = {{kNaN, 20000, 10000}, {1e30f, 30000, 0}, {kInf, 30000, 0}, {-1e30f, 30000, 0}};
    for (const RateCase& c : rates) {
        FakeClock clock;
        Timer timer(true);
        timer.setErrorCorrection(false, c.rate);
        timer.setErrorTimeMilliseconds(10);
        tickEvery(clock, timer, 20000, 1);
        EXPECT_EQ(timer.deltaMicroseconds(), c.delta) << c.rate;
        EXPECT_EQ(timer.errorTime(), c.errorLeft) << c.rate;
        EXPECT_FALSE(timer.correctClampDT());
    }

    struct ErrorCase {
        f64 milliseconds;
        i64 stored;
    };
    // NaN and infinity are dropped to 0, while finite values out of range are clamped. The lower
    // bound is -INT64_MAX and not INT64_MIN, so negating a stored error can't overflow.
    const ErrorCase errors[] = {
        {std::nan(""), 0}, {1e300, INT64_MAX}, {-1e300, -INT64_MAX}, {HUGE_VAL, 0}, {-2.5, -2500},
    };
    for (const ErrorCase& c : errors) {
        Timer timer;
        timer.setErrorTimeMilliseconds(c.milliseconds);
        EXPECT_EQ(timer.errorTime(), c.stored) << c.milliseconds;
    }

    struct FixedCase {
        f64 milliseconds;
        u64 stored;
    };
    // A step can't be negative, so -5 becomes 0 like NaN and infinity; a finite value that is too
    // large becomes the largest u64.
    const FixedCase fixed[] = {
        {-5.0, 0}, {std::nan(""), 0}, {HUGE_VAL, 0}, {1e300, UINT64_MAX}, {16.0, 16000},
    };
    for (const FixedCase& c : fixed) {
        Timer timer;
        timer.setFixedTimeStepMilliseconds(c.milliseconds);
        EXPECT_EQ(timer.fixedTimeStep(), c.stored) << c.milliseconds;
    }
}

// A huge error time with a huge step, in both directions: ticks stay defined.
TEST(Timer, ExtremeErrorTimesStayInRange) {
    FakeClock clock;
    for (f64 ms : {1e300, -1e300}) {
        Timer timer(true);
        timer.setErrorCorrection(true, 1e30f);
        timer.setErrorTimeMilliseconds(ms);
        tickEvery(clock, timer, 20000, 3);
        // A positive error is absorbed whole in one tick at this rate. A negative one is limited
        // by the clamp to 20000 per tick, so three ticks bring it up by 60000.
        EXPECT_EQ(timer.errorTime(), ms > 0 ? 0 : -INT64_MAX + 60000);
    }
}

} // namespace kelvo
