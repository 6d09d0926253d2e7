#pragma once
// What a 360-degree video node reads of a sound it follows: the position of
// the sound's current voice. The sound classes implement it.
//
// Followers (the video nodes) hold a sound without owning it, so every
// follower is listed process-wide while it holds one, and a sound that goes,
// by whatever path, first clears itself from each follower that holds it.

#include "engine/core/types.h"

namespace kelvo {

class SoundClock;

class SoundClockFollower {
public:
    // Called with the list locked: clear the sound when it is the one held.
    virtual void soundClockGone(const SoundClock* sound) = 0;

protected:
    ~SoundClockFollower() = default;
};

class SoundClock {
public:
    SoundClock() = default;
    SoundClock(const SoundClock&) = delete;
    SoundClock& operator=(const SoundClock&) = delete;
    // Clears itself from every follower.
    virtual ~SoundClock();
    // False while the sound has no playing voice; else its playback
    // position in milliseconds.
    virtual bool soundClockMs(u64* ms) const = 0;

protected:
    // For destructors that must clear the sound before they tear it down.
    void leaveFollowers() const;
};

// Lists or unlists a follower; idempotent.
void followSoundClock(SoundClockFollower* follower);
void unfollowSoundClock(SoundClockFollower* follower);
// Runs f(follower) for each listed follower with the list locked, so a
// follower changes the sound it holds without racing a sound that goes.
void withSoundClockFollowers(void (*f)(SoundClockFollower*, void*), void* user);
// Followers listed now.
u32 soundClockFollowerCount();

} // namespace kelvo
