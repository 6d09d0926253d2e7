#include "engine/audio/audio_jobs.h"

#include "engine/audio/audio_context.h"
#include "engine/audio/decoding_stream_source.h"

#include <thread>

namespace kelvo {

u32 AudioJob::execute(u64 arg) {
    DecodingStreamSource* s = reinterpret_cast<DecodingStreamSource*>(arg);
    if (s == nullptr || argument > 1) {
        return static_cast<u32>(-1);
    }
    // The fill releases the flag; the slot no longer answers for it.
    source.store(nullptr);
    return s->fill(argument, 0);
}

void AudioJob::complete(u32) { claimed.store(0); }

void AudioJob::cancel() {
    DecodingStreamSource* s = source.exchange(nullptr);
    if (s != nullptr) {
        s->releaseRefill();
    }
    claimed.store(0);
}

bool AudioContext::postJob(bool synchronous, u32 argument, DecodingStreamSource* source) {
    AudioJobTable* table = jobTable;
    if (table == nullptr || eventQueue == nullptr) {
        source->releaseRefill();
        return false;
    }
    bool expected = false;
    if (!table->busy.compare_exchange_strong(expected, true)) {
        if (!synchronous) {
            source->releaseRefill(); // the mixer asks again at its next read
            return false;
        }
        // The failed exchange left true in expected: start each try from
        // false, or the next one "succeeds" while another thread holds it.
        do {
            expected = false;
            std::this_thread::yield();
        } while (!table->busy.compare_exchange_weak(expected, true));
    }
    AudioJob* job = nullptr;
    u32 held = table->heldForTest.load();
    for (u32 i = held < AudioJobTable::kSlots ? held : AudioJobTable::kSlots; i < AudioJobTable::kSlots && job == nullptr; ++i) {
        AudioJob& slot = table->slots[i];
        u32 state = slot.state();
        if (state != Job::stateNew && state != Job::stateDone) {
            continue;
        }
        u32 zero = 0;
        if (slot.claimed.compare_exchange_strong(zero, 1)) {
            job = &slot;
        }
    }
    bool submitted = false;
    if (job != nullptr) {
        job->argument = argument;
        job->source.store(source);
        submitted = eventQueue->submit(job, reinterpret_cast<u64>(source), synchronous, false);
        if (!submitted) {
            // Cancelled already (which released the flag) or refused.
            DecodingStreamSource* s = job->source.exchange(nullptr);
            if (s != nullptr) {
                s->releaseRefill();
            }
            job->claimed.store(0);
        }
    } else {
        source->releaseRefill();
    }
    eventQueue->drainCompletions();
    table->busy.store(false);
    return submitted;
}

} // namespace kelvo
