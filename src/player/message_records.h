#pragma once
// The message records that postMessage carries beside the player command
// record (engine_message.h): touch and rotation events, and the window
// events, which use the command record's layout. Every record
// begins with its own size in bytes (u64) and a time (i64); records are
// packed little-endian and live only for the call. The u64 words at offsets
// 20 and 28 of the 36-byte records are unaligned, so readers take every field
// with memcpy at its offset; the structs below fix the layout for writers.
//
// decodeEngineMessage is the one reader: it checks the record's own size
// against its class before it reads any field, and reads nothing past the
// class's size (never more than the record says it holds).

#include "engine/core/types.h"
#include "player/engine_message.h"

#include <cstddef>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the message records are little-endian"
#endif

namespace kelvo {

// Classes 1 and 2 are accepted and have no effect; classes from 6 on are refused.
constexpr u32 kMessageReserved1 = 1;
constexpr u32 kMessageReserved2 = 2;
constexpr u32 kMessageClassCount = 6;

enum TouchAction : u32 {
    kTouchDown = 0,
    kTouchUp = 1,
    kTouchMove = 2,
};

enum WindowEvent : u32 {
    kWindowEvent0 = 0, // accepted and ignored
    kWindowEvent1 = 1, // accepted and ignored
    kWindowReshape = 2, // payload: pointer to four i32, the last two width and height
    kWindowDraw = 3,    // payload 0
};

#pragma pack(push, 1)

// Class 0.
struct TouchMessage {
    u64 size;      // 32
    i64 time;      // microseconds (host milliseconds x 1000)
    u32 action;    // TouchAction
    u32 pointerId;
    f32 x;         // window pixels
    f32 y;
};

// Class 4.
struct RotationMessage {
    u64 size;         // 20
    i64 time;         // always 0
    i32 quarterTurns; // degrees / 90, truncated toward zero
};

#pragma pack(pop)

// Class 3 shares the player command record's layout (36 bytes).
using WindowMessage = EngineCommandMessage;

static_assert(sizeof(TouchMessage) == 32, "touch record is 32 bytes");
static_assert(offsetof(TouchMessage, size) == 0 && offsetof(TouchMessage, time) == 8 &&
                  offsetof(TouchMessage, action) == 16 && offsetof(TouchMessage, pointerId) == 20 &&
                  offsetof(TouchMessage, x) == 24 && offsetof(TouchMessage, y) == 28,
              "touch record layout");
static_assert(sizeof(WindowMessage) == 36, "window record is 36 bytes");
static_assert(offsetof(WindowMessage, size) == 0 && offsetof(WindowMessage, time) == 8 &&
                  offsetof(WindowMessage, sub) == 16 && offsetof(WindowMessage, reserved) == 20 &&
                  offsetof(WindowMessage, payload) == 28,
              "window record layout");
static_assert(sizeof(RotationMessage) == 20, "rotation record is 20 bytes");
static_assert(offsetof(RotationMessage, size) == 0 && offsetof(RotationMessage, time) == 8 &&
                  offsetof(RotationMessage, quarterTurns) == 16,
              "rotation record layout");

// The smallest record of a class: 32, 8, 8, 36, 20, 36 bytes (classes 1 and
// 2 are read no further than their size field); 0 for classes above 5.
u64 engineMessageMinimumSize(u32 messageClass);

// A record as the dispatch uses it. Fields a class does not have stay zero.
struct DecodedMessage {
    u32 messageClass = 0;
    u64 size = 0;
    i64 time = 0;         // touch: microseconds
    u32 subType = 0;      // touch: the action; window and command: the sub-type
    u32 pointerId = 0;
    f32 x = 0.0f;
    f32 y = 0.0f;
    i32 quarterTurns = 0;
    u64 payload = 0;      // window and command
};

// False for a null record, a class above 5 or a size field below the class's
// minimum; then nothing past the size field has been read. Payload pointers
// are not followed.
bool decodeEngineMessage(u32 messageClass, const void* record, DecodedMessage* out);

} // namespace kelvo
