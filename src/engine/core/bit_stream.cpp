/*
 * Packs bit fields into a growing byte array and reads them back from any bit offset. Writes
 * append at m_writeBit in the stream's own bytes, whereas reads go to either those bytes or an
 * attached block, as m_owns decides. The single and array reads share fieldAt, which supplies
 * zeros past the end, and the array writers go through writeBits value by value.
 */
#include "engine/core/bit_stream.h"

#include "engine/core/log.h"

#include <cstring>

namespace kelvo {

namespace {

// The 64 bits from byte `at` on, low byte first; bytes at or past size read
// as 0.
inline u64 load64(const u8* data, u64 size, u64 at) {
    // Away from the end all eight bytes exist and need no check one by one; the loop further down
    // stops at size.
    if (at + 8 <= size) {
        u64 v = 0;
        for (int i = 0; i < 8; ++i) {
            v |= static_cast<u64>(data[at + i]) << (8 * i);
        }
        return v;
    }
    u64 v = 0;
    for (u64 i = 0; i < 8 && at + i < size; ++i) {
        v |= static_cast<u64>(data[at + i]) << (8 * i);
    }
    return v;
}

inline u32 fieldAt(const u8* data, u64 size, u64 bitOffset, u32 n) {
    // A 6-bit field at bit 13 starts in byte 1 at shift 5 and runs on into byte 2.
    u64 at = bitOffset >> 3;
    if (at >= size) {
        return 0;
    }
    // n <= 32 and the shift <= 7: the field lies in the 64 bits loaded.
    u64 v = load64(data, size, at) >> (bitOffset & 7);
    // The one is 64 bits wide because n may be 32, a shift that is undefined for a 32-bit value.
    return static_cast<u32>(v & ((u64{1} << n) - 1));
}

template <typename T>
u64 readArray(const u8* data, u64 size, u64 bitOffset, u32 n, T* out, u32 count) {
    if (out == nullptr || count == 0) {
        return bitOffset + static_cast<u64>(n) * count;
    }
    if (n == 0 || data == nullptr) {
        std::memset(out, 0, sizeof(T) * count);
        return bitOffset;
    }
    // An oversized field gives zeros but still advances the offset, unlike the case above, which
    // returns it unchanged.
    if (n > 32) {
        std::memset(out, 0, sizeof(T) * count);
        return bitOffset + static_cast<u64>(n) * count;
    }
    u64 at = bitOffset;
    for (u32 i = 0; i < count; ++i, at += n) {
        out[i] = static_cast<T>(fieldAt(data, size, at, n));
    }
    return at;
}

} // namespace

void BitStream::reset() {
    m_data.release();
    m_writeBit = 0;
    m_bitCount = 0;
}

void BitStream::attachRead(const u8* block, u64 bytes) {
    m_readData = block;
    // A null block gets length 0, so reads through it give 0 until another attachRead or a resize.
    m_readBytes = block == nullptr ? 0 : bytes;
    m_owns = false;
}

bool BitStream::resize(u32 bytes, u64 bitPosition) {
    if (bitPosition > static_cast<u64>(bytes) * 8) {
        KELVO_ASSERT(false, "bit position %llu past a block of %u bytes",
                     static_cast<unsigned long long>(bitPosition), bytes);
        return false;
    }
    if (bytes > m_data.capacity()) {
        // The old contents are not copied: the caller fills the new block.
        m_data.release();
        // As the old block is already freed, the two never exist side by side and the array has no
        // elements to copy.
        if (!m_data.resize(bytes)) {
            return false;
        }
    } else if (!m_data.resize(bytes)) {
        return false;
    }
    m_writeBit = bitPosition;
    m_bitCount = bitPosition;
    m_owns = true;
    m_readData = nullptr;
    m_readBytes = 0;
    return true;
}

u32 BitStream::readBits(u64 bitOffset, u32 n) const {
    const u8* data = readData();
    if (n < 1 || n > 32 || data == nullptr) {
        return 0;
    }
    return fieldAt(data, readSize(), bitOffset, n);
}

u64 BitStream::readBitsU8Array(u64 bitOffset, u32 n, u8* out, u32 count) const {
    return readArray(readData(), readSize(), bitOffset, n, out, count);
}

u64 BitStream::readBitsU16Array(u64 bitOffset, u32 n, u16* out, u32 count) const {
    return readArray(readData(), readSize(), bitOffset, n, out, count);
}

u64 BitStream::readBitsU32Array(u64 bitOffset, u32 n, u32* out, u32 count) const {
    return readArray(readData(), readSize(), bitOffset, n, out, count);
}

void BitStream::writeBits(u32 value, u32 n) {
    if (n < 1) {
        return;
    }
    if (n > 32) {
        KELVO_ASSERT(false, "a %u-bit field", n);
        return;
    }
    // Higher bits are masked off so they cannot spill into the next field; n of 32 is kept apart
    // because shifting a u32 by 32 is undefined.
    u64 v = n == 32 ? value : (value & ((u32{1} << n) - 1));
    u64 k = m_writeBit;
    u32 left = n;
    while (left > 0) {
        u64 at = k >> 3;
        // New bytes must start as 0, since the bits are ORed in below. Growing may move the block,
        // so a pointer from bytes() does not outlast a write.
        while (m_data.count() <= at) {
            m_data.pushBack(0);
        }
        u32 shift = static_cast<u32>(k & 7);
        // Takes what fits in the current byte. Writing 45 in 6 bits at bit 13 puts the low three
        // bits (5) at the top of byte 1, then the remaining 5 at the bottom of byte 2.
        u32 take = 8 - shift < left ? 8 - shift : left;
        m_data[static_cast<u32>(at)] |= static_cast<u8>((v & ((1u << take) - 1)) << shift);
        v >>= take;
        k += take;
        left -= take;
    }
    m_writeBit += n;
    m_bitCount += n;
}

void BitStream::writeBits8(u8 value, u32 n) { writeBits(value, n); }

void BitStream::writeBits16(u16 value, u32 n) { writeBits(value, n); }

void BitStream::writeU8Array(const u8* values, u32 count, u32 n) {
    if (n < 1 || count == 0 || values == nullptr) {
        return;
    }
    for (u32 i = 0; i < count; ++i) {
        writeBits(values[i], n);
    }
}

void BitStream::writeU16Array(const u16* values, u32 count, u32 n) {
    if (n < 1 || count == 0 || values == nullptr) {
        return;
    }
    for (u32 i = 0; i < count; ++i) {
        writeBits(values[i], n);
    }
}

void BitStream::writeU32Array(const u32* values, u32 count, u32 n) {
    if (n < 1 || count == 0 || values == nullptr) {
        return;
    }
    // Values follow each other without padding: three at n = 5 advance the stream by 15 bits, and
    // reading them back needs the same n.
    for (u32 i = 0; i < count; ++i) {
        writeBits(values[i], n);
    }
}

} // namespace kelvo
