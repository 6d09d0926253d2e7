#pragma once
// The player command record of the engine's message path and the payloads it
// points at. Records are packed and little-endian, begin with their own size
// and a time word, and live only for the call that carries them; the
// pointers inside point into the caller's memory.

#include "engine/core/types.h"
#include "player/story/story_manager.h"

#include <cstddef>
#include <cstdint>

namespace kelvo {

// Message classes of the engine's message path.
enum EngineMessageClass : u32 {
    kMessageTouch = 0,
    kMessageWindow = 3,
    kMessageRotation = 4,
    kMessagePlayerCommand = 5,
};

// Sub-types of a player command.
enum PlayerCommand : u32 {
    kCommandPrepare = 0,      // payload: PreparePayload*
    kCommandPlay = 1,         // payload 0
    kCommandPause = 2,
    kCommandResume = 3,
    kCommandStop = 4,
    kCommandClear = 5,
    kCommandStereoDisplay = 6, // inline: the low byte is the bool "on"
    kCommandDownloadStory = 7, // payload: DownloadPayload*
};

// Classes 3 (window) and 5 (player command): 36 bytes.
struct __attribute__((packed)) EngineCommandMessage {
    u64 size = sizeof(EngineCommandMessage);
    i64 time = 0;      // always 0
    u32 sub = 0;       // the sub-type
    u64 reserved = 1;  // always 1, not read
    u64 payload = 0;   // a pointer, an inline value or 0
};
static_assert(sizeof(EngineCommandMessage) == 36);
static_assert(offsetof(EngineCommandMessage, sub) == 16);
static_assert(offsetof(EngineCommandMessage, payload) == 28);

// What the prepare command points at: six 64-bit words.
struct PreparePayload {
    u64 reserved = 0;
    const char* carried = nullptr;     // carried for the host, not read
    const char* commandLine = nullptr; // the option words (null reads as "")
    u64 hostValue = 0;                 // from the host, not read
    StoryNotifyCallback callback = nullptr;
    void* user = nullptr;              // the callback's user pointer
};
static_assert(sizeof(PreparePayload) == 48);

// What the download command points at.
struct DownloadPayload {
    const char* url = nullptr;
    const char* directory = nullptr; // where the local copy goes
    u8 isConfig = 0;                 // url names a story configuration
};

// A player command record with the given sub-type and payload word.
inline EngineCommandMessage makePlayerCommand(u32 sub, u64 payload = 0) {
    EngineCommandMessage m;
    m.sub = sub;
    m.payload = payload;
    return m;
}

template <typename T>
inline u64 payloadWord(const T* pointer) {
    return static_cast<u64>(reinterpret_cast<uintptr_t>(pointer));
}

} // namespace kelvo
