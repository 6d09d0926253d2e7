#pragma once
// Little-endian fields of the engine's file formats, read byte by byte so
// neither alignment nor the host's order matters.

#include "engine/core/types.h"

namespace kelvo {

inline u16 readU16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

inline u32 readU32(const u8* p) {
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}

} // namespace kelvo
