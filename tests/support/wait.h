#pragma once
// Waiting on another thread in a test: poll the condition itself until it
// holds or the deadline passes, never sleep and hope.

#include <chrono>
#include <thread>

namespace kelvo::test {

// Polls done() (every millisecond) until it returns true or seconds pass;
// done()'s last answer. done() runs at least once, and once more at the
// deadline, so a condition met late is still seen.
template <typename Done> bool pollUntil(Done&& done, double seconds = 20.0) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!done()) {
        if (Clock::now() >= deadline) {
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace kelvo::test
