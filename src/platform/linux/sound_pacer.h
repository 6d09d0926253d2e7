#pragma once
// Story pacing of the sound output on the desktop: after each drawn frame the
// host's SoundPacer.pull() brings the output's player up to the main timer's
// total. Each queued buffer finished is followed by a wait (one second at
// most, logged) until the driver has its ring mixed again, so every block is
// mixed while the scripts stand still.

#include "engine/core/types.h"

namespace kelvo {

// The main timer's total in microseconds (0 without one).
u64 soundPacerStoryMicros();
// One pull at the main timer's current total.
void soundPacerPull();

} // namespace kelvo
