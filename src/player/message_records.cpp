/*
 * Turns a raw message record into a DecodedMessage. decodeEngineMessage first checks the pointers
 * and the class, then compares the record's own size field with engineMessageMinimumSize, and only
 * then copies the fields of that class.
 */
#include "player/message_records.h"

#include <cstring>

namespace kelvo {

namespace {

// Does no bounds check: the caller has to know that offset + sizeof(T) lies within the record.
template <typename T> T readAt(const u8* bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

} // namespace

u64 engineMessageMinimumSize(u32 messageClass) {
    switch (messageClass) {
    case kMessageTouch:
        return sizeof(TouchMessage);
    case kMessageReserved1:
    case kMessageReserved2:
        return sizeof(u64);
    case kMessageWindow:
    case kMessagePlayerCommand:
        return sizeof(WindowMessage);
    case kMessageRotation:
        return sizeof(RotationMessage);
    default:
        return 0;
    }
}

bool decodeEngineMessage(u32 messageClass, const void* record, DecodedMessage* out) {
    if (record == nullptr || out == nullptr || messageClass >= kMessageClassCount) {
        return false;
    }
    const u8* bytes = static_cast<const u8*>(record);
    // Read before any size check, so even the shortest record has to provide these 8 bytes.
    const u64 size = readAt<u64>(bytes, 0);
    // Longer records pass and their extra bytes are ignored: a touch record of size 40 is
    // accepted, one of size 31 refused.
    if (size < engineMessageMinimumSize(messageClass)) {
        return false;
    }
    // Filled locally and copied out at the end, so a refused record leaves *out untouched.
    DecodedMessage message;
    message.messageClass = messageClass;
    message.size = size;
    switch (messageClass) {
    case kMessageTouch:
        message.time = readAt<i64>(bytes, offsetof(TouchMessage, time));
        message.subType = readAt<u32>(bytes, offsetof(TouchMessage, action));
        message.pointerId = readAt<u32>(bytes, offsetof(TouchMessage, pointerId));
        message.x = readAt<f32>(bytes, offsetof(TouchMessage, x));
        message.y = readAt<f32>(bytes, offsetof(TouchMessage, y));
        break;
    case kMessageWindow:
    case kMessagePlayerCommand:
        message.time = readAt<i64>(bytes, offsetof(WindowMessage, time));
        message.subType = readAt<u32>(bytes, offsetof(WindowMessage, sub));
        message.payload = readAt<u64>(bytes, offsetof(WindowMessage, payload));
        break;
    case kMessageRotation:
        message.time = readAt<i64>(bytes, offsetof(RotationMessage, time));
        message.quarterTurns = readAt<i32>(bytes, offsetof(RotationMessage, quarterTurns));
        break;
    default: // classes 1 and 2: nothing past the size
        break;
    }
    *out = message;
    return true;
}

} // namespace kelvo
