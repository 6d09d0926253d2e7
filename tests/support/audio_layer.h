#pragma once
// The sound-output layer's set-up for one test: manual pacing and the memory
// sink unless told otherwise, counts and failures reset before and after.

#include "platform/linux/opensles_control.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace kelvo::test {

class AudioLayerScope {
public:
    explicit AudioLayerScope(SlesPace pace = SlesPace::Manual, SlesSink sink = SlesSink::Memory,
                             const std::string& path = std::string()) {
        SlesControl::reset();
        SlesControl::setOverride(pace, sink, path);
    }
    ~AudioLayerScope() { SlesControl::reset(); }
    AudioLayerScope(const AudioLayerScope&) = delete;
    AudioLayerScope& operator=(const AudioLayerScope&) = delete;
};

// Polls condition every millisecond for at most seconds; its last answer.
inline bool waitFor(const std::function<bool()>& condition, double seconds = 10.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace kelvo::test
