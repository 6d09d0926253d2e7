// Message records reach postMessage from the host (a native host builds them
// itself): the first byte picks the class, the rest is the record with its own
// size field. The record sits in a heap block of exactly the size it states
// (a size beyond the input is cut to the input), so reading past the stated
// size is an out-of-bounds read. A refused record must be short or of an
// unknown class; an accepted one must decode to the bytes at its offsets.

#include "player/message_records.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

template <typename T> T at(const std::vector<uint8_t>& bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelvo;
    if (size < 1 + sizeof(uint64_t)) {
        return 0; // every record holds at least its size field
    }
    const uint32_t messageClass = data[0];
    uint64_t stated;
    std::memcpy(&stated, data + 1, sizeof(stated));
    const size_t available = size - 1;
    const size_t length = stated < available ? static_cast<size_t>(stated < 8 ? 8 : stated) : available;
    std::vector<uint8_t> record(data + 1, data + 1 + length);
    if (stated > available) {
        const uint64_t honest = available;
        std::memcpy(record.data(), &honest, sizeof(honest));
    }
    const uint64_t recordSize = at<uint64_t>(record, 0);

    DecodedMessage decoded;
    const bool accepted = decodeEngineMessage(messageClass, record.data(), &decoded);
    const uint64_t minimum = engineMessageMinimumSize(messageClass);
    check(accepted == (messageClass < kMessageClassCount && recordSize >= minimum));
    if (!accepted) {
        return 0;
    }
    check(decoded.messageClass == messageClass && decoded.size == recordSize);
    switch (messageClass) {
    case kMessageTouch:
        check(decoded.time == at<int64_t>(record, 8));
        check(decoded.subType == at<uint32_t>(record, 16));
        check(decoded.pointerId == at<uint32_t>(record, 20));
        check(std::memcmp(&decoded.x, record.data() + 24, 4) == 0);
        check(std::memcmp(&decoded.y, record.data() + 28, 4) == 0);
        break;
    case kMessageWindow:
    case kMessagePlayerCommand:
        check(decoded.subType == at<uint32_t>(record, 16));
        check(decoded.payload == at<uint64_t>(record, 28));
        break;
    case kMessageRotation:
        check(decoded.quarterTurns == at<int32_t>(record, 16));
        break;
    default:
        break;
    }
    return 0;
}
