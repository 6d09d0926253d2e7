#pragma once
// Replaces the engine's monotonic clock for the lifetime of the object, so
// timers see exact steps. One at a time.

#include "engine/core/types.h"

namespace kelvo::test {

class FakeClock {
public:
    explicit FakeClock(u64 startMicroseconds = 1000000);
    ~FakeClock();

    void advanceMicroseconds(u64 microseconds);
    void setMicroseconds(u64 microseconds);
    u64 nowMicroseconds() const;

    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;
};

} // namespace kelvo::test
