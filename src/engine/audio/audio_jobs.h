#pragma once
// The 128 job slots through which stream sources post their refills to the
// audio event queue. A slot is claimed atomically; claiming, submitting and
// draining completions are serialised, and the mixer thread never waits for
// that: when it cannot post now it gives its refill flag back and asks again
// at its next read.

#include "engine/core/job_queue.h"

#include <atomic>

namespace kelvo {

class DecodingStreamSource;

class AudioJob : public Job {
public:
    // Runs the source's fill with the argument as its reset flag; any other
    // argument runs nothing.
    u32 execute(u64 source) override;
    void complete(u32 result) override;
    // The queue dropped it: the source's refill flag goes back.
    void cancel() override;

    std::atomic<u32> claimed{0};
    std::atomic<DecodingStreamSource*> source{nullptr};
    u32 argument = 0;
};

struct AudioJobTable {
    static constexpr u32 kSlots = 128;
    AudioJob slots[kSlots];
    std::atomic<bool> busy{false}; // claim, submission and draining
    // Tests: slots held busy as if their jobs never ended.
    std::atomic<u32> heldForTest{0};
};

} // namespace kelvo
