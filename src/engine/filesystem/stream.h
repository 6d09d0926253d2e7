#pragma once
// Byte streams for binary formats, the Buffer behind whole-file reads, and
// read-only mapped windows of local files.
//
// A stream moves counted items and reports short transfers to its hooks
// instead of failing each call; readers of formats check the error flag (or
// their own counts) where they need to.

#include "engine/core/string.h"
#include "engine/core/types.h"

#include <cstdarg>

namespace kelvo {

class FileSystem;

// bytesLeft of a stream that cannot tell.
constexpr u64 kStreamBytesUnknown = 0xFFFFFFFFFFFFFFFFull;
// The largest step a reader grows by when the stream cannot tell its bytes.
constexpr u32 kStreamGrowStep = 64 * 1024;

class Stream {
public:
    virtual ~Stream() = default;
    // Whole items read.
    virtual u32 read(void* dest, u32 size, u32 count) = 0;
    // Whole items written.
    virtual u32 write(const void* src, u32 size, u32 count) = 0;
    // After a short read: the expected count in the low 32 bits, the items
    // transferred in the high 32 bits. A reader may also report 0 itself for a
    // malformed record and carry on.
    virtual void onReadError(u64 report) = 0;
    // The same after a short write.
    virtual void onWriteError(u64 report) = 0;
    // Bytes between the position and the end, or kStreamBytesUnknown when the
    // stream cannot tell. A reader checks a count it read against this before
    // sizing anything by it; when the stream cannot tell, it grows in steps of
    // at most kStreamGrowStep as the bytes arrive.
    virtual u64 bytesLeft();

    bool hasError() const { return m_error != 0; }
    void clearError() { m_error = 0; }

protected:
    u8 m_error = 0;
};

// Short-count report for the error hooks.
constexpr u64 streamReport(u32 expected, u32 transferred) {
    return static_cast<u64>(expected) | (static_cast<u64>(transferred) << 32);
}

// Counted reads and writes of 2- and 4-byte values in the machine's byte
// order (little-endian on the target). A short count goes to the stream's
// hook; the result is the number of values moved.
u32 readU16Array(Stream& stream, u16* dest, u32 count);
u32 readU32Array(Stream& stream, u32* dest, u32 count);
u32 writeU16Array(Stream& stream, const u16* src, u32 count);
u32 writeU32Array(Stream& stream, const u32* src, u32 count);

// A stream over a handle of any file system. Every operation first asks the
// file system's status and refuses when it is not 0 (or when there is none).
class FileStream : public Stream {
public:
    FileStream() = default;
    FileStream(FileSystem* fs, const char* path, const char* mode);
    // Adopts an open handle, named "<unknown>"; the stream never closes it.
    FileStream(FileSystem* fs, u64 handle);
    ~FileStream() override;

    // Closes a held handle first. True when the file system gave a handle.
    bool open(FileSystem* fs, const char* path, const char* mode);
    // Flushes and closes a handle the stream opened; forgets an adopted one.
    void close();

    // Refused: 0. A negative result of the file system reads as 0.
    u32 read(void* dest, u32 size, u32 count) override;
    u32 write(const void* src, u32 size, u32 count) override;
    void onReadError(u64 report) override;
    void onWriteError(u64 report) override;
    // size - tell when the stream is usable and both are known.
    u64 bytesLeft() override;

    bool flush();
    bool isOpen() const { return m_handle != 0; }
    // Refused: false.
    bool seek(i32 offset, u32 whence);
    // Refused: 0xFFFFFFFF.
    u32 tell();
    // Seeks to the end and back; the position is kept. Refused: 0; a position
    // that cannot be told: 0xFFFFFFFF.
    u32 size();
    // Refused: 0.
    i32 printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    i32 vprintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    // The path as given (a copy), or "<unknown>" for an adopted handle.
    const char* name() const { return m_name.text(); }
    FileSystem* fileSystem() const { return m_fileSystem; }
    u64 handle() const { return m_handle; }

    FileStream(const FileStream&) = delete;
    FileStream& operator=(const FileStream&) = delete;

private:
    bool usable() const;

    FileSystem* m_fileSystem = nullptr;
    u64 m_handle = 0;
    bool m_adopted = false;
    String m_name;
};

// A block of bytes: capacity usable bytes, of which size are in use. A
// growable buffer owns its block (capacity + 1 bytes, the last one a zero
// behind the usable bytes) and reallocates it to grow; a fixed buffer wraps a
// block it does not own and never grows.
class Buffer {
public:
    // Empty and growable.
    Buffer() = default;
    // Fixed, over block (at least capacity bytes), size bytes in use.
    Buffer(u8* block, u32 capacity, u32 size);
    ~Buffer();

    // Room for n bytes. Growable: to the smallest power of two not below
    // max(n, 32), the old contents copied (the whole old capacity when
    // copyCapacity, else the used bytes). Fixed: true only when n fits.
    // False (nothing changed) when the room cannot be had.
    bool reserve(u32 n, bool copyCapacity = false);
    // As reserve, but a growable buffer grows to max(n, 32) exactly: for a
    // reader that knows the final size, where doubling would leave up to
    // half of a large block unused (and fresh pages to fault in).
    bool reserveExact(u32 n);
    // Room to append bytes after the used ones plus a terminator byte
    // (size + bytes + 1, summed in 64 bits): the rule of every appending
    // reader. exact: grow by reserveExact, for whole-file and whole-entry reads.
    bool reserveAppend(u64 bytes, bool exact = false);
    // Sets the used size, at most the capacity; bytes that come into use are
    // zeroed when the buffer zero-fills.
    bool resize(u32 size);

    u8* data() { return m_data; }
    const u8* data() const { return m_data; }
    u32 capacity() const { return m_capacity; }
    u32 size() const { return m_size; }
    bool isGrowable() const { return m_growable; }
    // Newly reserved and newly used bytes are zeroed.
    bool zeroFill() const { return m_zeroFill; }
    void setZeroFill(bool on) { m_zeroFill = on; }

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

private:
    bool reallocate(u32 capacity, bool copyCapacity);

    u8* m_data = nullptr;
    u32 m_capacity = 0;
    u32 m_size = 0;
    bool m_zeroFill = false;
    bool m_growable = true;
};

// A stream over a Buffer, filled or saved in one piece through a file system.
// Position <= size <= capacity at all times.
class MemoryStream : public Stream {
public:
    // Empty and growable; reserves initialCapacity when it is not 0.
    explicit MemoryStream(u32 initialCapacity = 0);
    // Over a fixed block: writes never go past size.
    MemoryStream(u8* block, u32 capacity, u32 size);

    // At most the bytes between the position and the size, in whole items; 0
    // when not even one item is there (the position is kept).
    u32 read(void* dest, u32 size, u32 count) override;
    // A growable buffer grows to take the items; a fixed one takes what fits
    // before its size.
    u32 write(const void* src, u32 size, u32 count) override;
    void onReadError(u64 report) override;
    void onWriteError(u64 report) override;
    // size - position.
    u64 bytesLeft() override;
    // Moves the position forward by n, at most to the size; the bytes skipped.
    u32 skip(u32 n);

    // Appends the whole file to the buffer; the position stays.
    bool load(FileSystem* fs, const char* path);
    // Writes the used bytes as the whole file.
    bool save(FileSystem* fs, const char* path);

    Buffer& buffer() { return m_buffer; }
    const Buffer& buffer() const { return m_buffer; }
    u32 position() const { return m_position; }
    // The last path loaded or saved.
    const char* path() const { return m_path.text(); }

private:
    Buffer m_buffer;
    u32 m_position = 0;
    String m_path;
};

// Read-only windows of a local file. Windows stay valid after close; their
// users unmap them.
class MappedFile {
public:
    MappedFile();
    ~MappedFile();

    // Opens read-only and takes the size; closes a file opened before.
    bool open(const char* path);
    // Maps the bytes [offset, offset + length) and returns the address of the
    // byte at offset. Null unless length > 0 and the window lies inside the
    // file.
    const u8* map(u64 offset, u32 length);
    // Unmaps a window that map gave for this address and length.
    bool unmap(const u8* address, u32 length);
    void close();

    bool isOpen() const { return m_fd >= 0; }
    u64 size() const { return m_size; }
    // Windows currently mapped.
    u32 mapCount() const { return m_mapCount; }

    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

private:
    i32 m_fd = -1;
    u64 m_size = 0;
    u32 m_mapCount = 0;
    u64 m_pageMask = 0; // every bit above the page size
};

} // namespace kelvo
