#pragma once
// How the sound-output layer of opensles.h paces its players and where their
// finished buffers go, and what tests can see and change of it.
//
// Pacing: real time (the default, as a device: a thread of the player
// finishes one buffer every frames / rate seconds by absolute deadlines),
// manual (the caller finishes buffers with complete) or story (no thread:
// storyPull finishes what the story's time has reached). A finished buffer
// goes to the sink, then the player's callback runs with no layer lock held.
//
// When an engine object is made, the layer takes its set-up from the test
// override when one is set, else from the environment: KELVO_AUDIO_WAV (a
// WAV file to write) and KELVO_AUDIO_PACE ("story"; anything else is logged
// and real time is used).

#include "platform/linux/opensles.h"

#include "engine/core/types.h"

#include <string>
#include <vector>

namespace kelvo {

enum class SlesPace : u32 { RealTime = 0, Manual = 1, Story = 2 };
enum class SlesSink : u32 { None = 0, Memory = 1, Wav = 2 };

// Every call of the layer, for failure injection and call counts.
enum class SlesCall : u32 {
    CreateEngine,
    EngineRealize,
    EngineGetInterface,
    CreateOutputMix,
    OutputMixRealize,
    CreateAudioPlayer,
    PlayerRealize,
    PlayerGetInterface,
    SetConfiguration,
    RegisterCallback,
    SetPlayState,
    GetPlayState,
    Enqueue,
    Clear,
    Count
};

// What the last audio player was made with and told.
struct SlesPlayerRecord {
    bool made = false;
    SLDataLocator_AndroidSimpleBufferQueue locator{};
    SLDataFormat_PCM format{};
    SLuint32 sinkLocator = 0;
    std::vector<SLuint32> interfaceIds; // the ids' numbers, in request order
    std::vector<SLboolean> required;
    SLint32 streamType = -1;       // -1 until set
    bool streamTypeBeforeRealize = false;
    bool realized = false;
};

// Deadline k of a real-time player, in nanoseconds after its start: exactly
// trunc(k × frames × 10^9 / rate).
u64 slesDeadlineNs(u64 k, u32 frames, u32 rate);

namespace SlesControl {

// Back to the environment's set-up, no failures armed, counts and records
// cleared, the memory sink emptied. Live objects are not touched.
void reset();

// Test set-up taken by the next engine objects (path for the WAV sink).
void setOverride(SlesPace pace, SlesSink sink, const std::string& path = std::string());
void clearOverride();

// The (skip + 1)-th call of this kind from now answers result.
void failCall(SlesCall call, u32 skip, SLresult result);
u32 callCount(SlesCall call);

// Engine, output-mix and player objects not yet destroyed.
u32 liveObjects();
SlesPlayerRecord lastPlayer();

// Manual pacing: finishes up to n queued buffers of every playing player
// (one at a time, each followed by its callback); the buffers finished. The
// other queries of this namespace wait while it runs.
u32 complete(u32 n);

// The live players' queue length and play state (0 when there is none).
u32 queuedBuffers();
// The buffers in the live players' queues, in queue order.
std::vector<const void*> queuedPointers();
SLuint32 playState();
// Buffers every player has sent to its sink since it was made (silence of
// a stopped story-paced player included).
u32 finishedBuffers();

// Story pacing: each player finishes buffers up to
// trunc((nowMicros - its start) × rate / (frames × 10^6)): queued ones while
// it plays, each followed by wait(user), silence while it does not.
using StoryWait = void (*)(void* user);
void storyPull(u64 nowMicros, StoryWait wait, void* user);
// The story time a new player starts from (the main timer by default).
using StoryClock = u64 (*)();
void setStoryClock(StoryClock clock);

// Samples the memory sink received (16-bit, interleaved), and its buffers.
std::vector<i16> memorySamples();
u32 memoryBuffers();

} // namespace SlesControl

} // namespace kelvo
