/*
 * Computes CRC-32 through zlib; null or empty input returns the running value unchanged, so
 * chained blocks may be empty.
 */
#include "engine/core/hash.h"

#include <zlib.h>

namespace kelvo {

u32 crc32(const u8* data, u32 length, u32 crc) {
    if (data == nullptr || length == 0) {
        return crc;
    }
    return static_cast<u32>(::crc32(static_cast<uLong>(crc), data, static_cast<uInt>(length)));
}

u32 crc32(const void* data, u32 length, u32 crc) {
    return crc32(static_cast<const u8*>(data), length, crc);
}

} // namespace kelvo
