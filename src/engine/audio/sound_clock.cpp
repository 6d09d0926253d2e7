/*
 * Keeps one process-wide list of followers behind one mutex, so that a sound being destroyed can
 * clear itself from whoever holds it. The callbacks run while that mutex is held. As std::mutex is
 * not recursive, neither soundClockGone nor a function given to withSoundClockFollowers may call
 * back into the functions here.
 */
#include "engine/audio/sound_clock.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace kelvo {

namespace {

std::mutex& followersMutex() {
    static std::mutex m;
    return m;
}

// Leaked on purpose: sounds and nodes may go during static destruction.
std::vector<SoundClockFollower*>& followers() {
    static auto* list = new std::vector<SoundClockFollower*>();
    return *list;
}

} // namespace

// The derived part is already destroyed here, so a follower may compare the pointer but not call
// soundClockMs through it.
SoundClock::~SoundClock() { leaveFollowers(); }

void SoundClock::leaveFollowers() const {
    std::lock_guard<std::mutex> lock(followersMutex());
    for (SoundClockFollower* f : followers()) {
        f->soundClockGone(this);
    }
}

void followSoundClock(SoundClockFollower* follower) {
    std::lock_guard<std::mutex> lock(followersMutex());
    std::vector<SoundClockFollower*>& list = followers();
    if (std::find(list.begin(), list.end(), follower) == list.end()) {
        list.push_back(follower);
    }
}

void unfollowSoundClock(SoundClockFollower* follower) {
    std::lock_guard<std::mutex> lock(followersMutex());
    std::vector<SoundClockFollower*>& list = followers();
    list.erase(std::remove(list.begin(), list.end(), follower), list.end());
}

void withSoundClockFollowers(void (*f)(SoundClockFollower*, void*), void* user) {
    std::lock_guard<std::mutex> lock(followersMutex());
    for (SoundClockFollower* follower : followers()) {
        f(follower, user);
    }
}

u32 soundClockFollowerCount() {
    std::lock_guard<std::mutex> lock(followersMutex());
    return static_cast<u32>(followers().size());
}

} // namespace kelvo
