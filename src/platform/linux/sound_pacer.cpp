/*
 * Each pull reads the main timer and gives its total to the output as the point to play up to,
 * together with the wait to run when the mixer has to catch up.
 */
#include "platform/linux/sound_pacer.h"

#include "engine/audio/audio_manager.h"
#include "engine/core/engine_core.h"
#include "engine/core/log.h"
#include "engine/core/service.h"
#include "engine/core/timer.h"
#include "platform/linux/opensles_control.h"

#include <jni.h>

namespace kelvo {

namespace {

constexpr u32 kRefillWaitMs = 1000;

// Returns at once when there is no audio manager or no device. A wait that times out is only
// logged, so a stalled mixer delays the caller by one second per call and does not block it for
// good.
void waitForRefill(void*) {
    AudioManager* audio = g_audioManager;
    if (audio != nullptr && audio->getDevice() != nullptr && !audio->waitOutputFilled(kRefillWaitMs)) {
        logWarning("Sound output: the mixer did not refill its buffers within %u ms", kRefillWaitMs);
    }
}

} // namespace

u64 soundPacerStoryMicros() {
    GlobalTime* time = ServiceRegistry::globalTime(); // never made here
    return time != nullptr ? time->mainTimer()->totalMicroseconds() : 0;
}

void soundPacerPull() { SlesControl::storyPull(soundPacerStoryMicros(), &waitForRefill, nullptr); }

} // namespace kelvo

extern "C" JNIEXPORT void JNICALL Java_com_nuvrel_kelvo_host_SoundPacer_pull(JNIEnv*, jclass) {
    kelvo::soundPacerPull();
}
