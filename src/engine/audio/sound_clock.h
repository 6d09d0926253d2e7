#pragma once
// What a 360-degree video node reads of a sound it follows: the position of
// the sound's current voice. The sound classes implement it.

#include "engine/core/types.h"

namespace kelvo {

class SoundClock {
public:
    virtual ~SoundClock() = default;
    // False while the sound has no playing voice; else its playback
    // position in milliseconds.
    virtual bool soundClockMs(u64* ms) const = 0;
};

} // namespace kelvo
