/*
 * Feeds the engine's clock source from one process-wide atomic count of nanoseconds, which the
 * object sets and advances in microseconds.
 */
#include "support/fake_clock.h"

#include "engine/core/timer.h"

#include <atomic>

namespace kelvo::test {

namespace {
std::atomic<u64> s_nanoseconds{0};
u64 readFake() { return s_nanoseconds.load(); }
} // namespace

FakeClock::FakeClock(u64 startMicroseconds) {
    // Stored before the source is switched, so the first reading already gives the start time:
    // 1000000 becomes 1000000000 ns.
    s_nanoseconds.store(startMicroseconds * 1000);
    setClockSource(&readFake);
}

FakeClock::~FakeClock() { setClockSource(nullptr); }

void FakeClock::advanceMicroseconds(u64 microseconds) { s_nanoseconds.fetch_add(microseconds * 1000); }

void FakeClock::setMicroseconds(u64 microseconds) { s_nanoseconds.store(microseconds * 1000); }

u64 FakeClock::nowMicroseconds() const { return s_nanoseconds.load() / 1000; }

} // namespace kelvo::test
