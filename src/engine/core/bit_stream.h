#pragma once
// A byte buffer addressed in bits. Fields of 1 to 32 bits are written one
// after the other without gaps and read back from any bit offset. Bit k lives
// in byte k / 8 at position k mod 8, and a field's low bits come first.
//
// Reads go to an attached block (attachRead) or to the stream's own bytes,
// wherever those are now. Every bit past the end of what is read reads as 0,
// so a short or lying block never takes a reader outside it.
// No lock: one thread at a time.

#include "engine/core/array.h"
#include "engine/core/types.h"

namespace kelvo {

class BitStream {
public:
    BitStream() = default;
    BitStream(const BitStream&) = delete;
    BitStream& operator=(const BitStream&) = delete;

    // Frees the stream's own bytes (size and capacity 0); writeBit and
    // bitCount become 0. An attached block stays attached.
    void reset();

    // Reads from bytes bytes at block from now on; the block stays the
    // caller's and must outlive the reads. Writes still go to the stream's
    // own bytes.
    void attachRead(const u8* block, u64 bytes);

    // Makes the stream's own bytes bytes long and reads from them. Growing
    // past the capacity discards the old contents; every byte not kept is 0.
    // writeBit = bitCount = bitPosition. False when bitPosition lies past
    // the block, or when the block cannot be allocated (the stream is then
    // left empty).
    bool resize(u32 bytes, u64 bitPosition);

    // The n-bit field at bitOffset; 0 when n is not in 1..32.
    u32 readBits(u64 bitOffset, u32 n) const;

    // count consecutive n-bit fields into out (u8 and u16 keep the low bits).
    // Returns bitOffset + n * count; with n = 0 or nothing to read, out is
    // zero-filled and bitOffset is returned. n above 32 reads zeros.
    u64 readBitsU8Array(u64 bitOffset, u32 n, u8* out, u32 count) const;
    u64 readBitsU16Array(u64 bitOffset, u32 n, u16* out, u32 count) const;
    u64 readBitsU32Array(u64 bitOffset, u32 n, u32* out, u32 count) const;

    // Appends the low n bits of value at writeBit; nothing for n < 1. n above
    // the value's width is an error and writes nothing.
    void writeBits(u32 value, u32 n);
    void writeBits8(u8 value, u32 n);
    void writeBits16(u16 value, u32 n);

    // Appends count values as n-bit fields; nothing when n < 1 or count is 0.
    void writeU8Array(const u8* values, u32 count, u32 n);
    void writeU16Array(const u16* values, u32 count, u32 n);
    void writeU32Array(const u32* values, u32 count, u32 n);

    // The stream's own bytes (what was written, or the block of resize).
    u8* bytes() { return m_data.data(); }
    const u8* bytes() const { return m_data.data(); }
    u32 byteCount() const { return m_data.count(); }

    u64 writeBit() const { return m_writeBit; }
    u64 bitCount() const { return m_bitCount; }
    // Bits that reads can reach: the attached block's, or the own bytes'.
    u64 readableBits() const { return static_cast<u64>(readSize()) * 8; }
    bool isAttached() const { return !m_owns; }

private:
    const u8* readData() const { return m_owns ? m_data.data() : m_readData; }
    u64 readSize() const { return m_owns ? m_data.count() : m_readBytes; }
    bool appendZeroByte();

    Array<u8> m_data;               // the stream's own bytes
    const u8* m_readData = nullptr; // the attached block (when not owning)
    u64 m_readBytes = 0;            // its length in bytes
    u64 m_writeBit = 0;             // bit offset of the next write
    u64 m_bitCount = 0;             // bits written
    bool m_owns = true;             // reads use m_data
};

} // namespace kelvo
