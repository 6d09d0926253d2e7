/*
 * Moves bytes between memory and a file system handle, a memory block or mapped windows of a local
 * file. FileStream forwards each transfer to its FileSystem after asking its status, MemoryStream
 * copies to and from a Buffer at its own position, and the array helpers work on either through
 * Stream. A short transfer shows as a smaller count; the array helpers also call the stream's
 * error hook, which sets a flag that stays until clearError. MappedFile stands apart from the
 * streams: open has to succeed before map, and closing the file leaves its windows mapped.
 */
#include "engine/filesystem/stream.h"

#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kelvo {

// Array helpers

namespace {

// Moves all values in one call and reports a shortfall once: asked for 10 with 7 left, it passes
// 10 in the low half and 7 in the high half to the hook and returns 7.
template <typename T>
u32 readArray(Stream& stream, T* dest, u32 count) {
    u32 got = stream.read(dest, sizeof(T), count);
    if (got < count) {
        stream.onReadError(streamReport(count, got));
    }
    return got;
}

template <typename T>
u32 writeArray(Stream& stream, const T* src, u32 count) {
    u32 put = stream.write(src, sizeof(T), count);
    if (put < count) {
        stream.onWriteError(streamReport(count, put));
    }
    return put;
}

} // namespace

u32 readU16Array(Stream& stream, u16* dest, u32 count) {
    return readArray(stream, dest, count);
}

u32 readU32Array(Stream& stream, u32* dest, u32 count) {
    return readArray(stream, dest, count);
}

u32 writeU16Array(Stream& stream, const u16* src, u32 count) {
    return writeArray(stream, src, count);
}

u32 writeU32Array(Stream& stream, const u32* src, u32 count) {
    return writeArray(stream, src, count);
}

u64 Stream::bytesLeft() {
    return kStreamBytesUnknown;
}

// FileStream

FileStream::FileStream(FileSystem* fs, const char* path, const char* mode) {
    open(fs, path, mode);
}

FileStream::FileStream(FileSystem* fs, u64 handle)
    : m_fileSystem(fs), m_handle(handle), m_adopted(true), m_name("<unknown>") {}

FileStream::~FileStream() {
    if (m_handle != 0) {
        close();
    }
}

// Asked anew on each operation, since the status may change while the stream is open. The handle
// is not part of the test; close and bytesLeft check it themselves.
bool FileStream::usable() const {
    return m_fileSystem != nullptr && m_fileSystem->status() == 0;
}

bool FileStream::open(FileSystem* fs, const char* path, const char* mode) {
    if (m_handle != 0) {
        close();
    }
    m_fileSystem = fs;
    m_adopted = false;
    m_name.assign(path != nullptr ? path : "");
    if (!usable()) {
        return false;
    }
    m_handle = fs->open(path, mode);
    return m_handle != 0;
}

void FileStream::close() {
    if (m_handle != 0 && !m_adopted && usable()) {
        m_fileSystem->flush(m_handle);
        m_fileSystem->close(m_handle);
    }
    // Cleared on every route, so a second close, or the destructor after close, finds nothing to
    // do.
    m_handle = 0;
    m_adopted = false;
}

u32 FileStream::read(void* dest, u32 size, u32 count) {
    if (!usable()) {
        return 0;
    }
    i32 got = m_fileSystem->read(dest, size, count, m_handle);
    return got > 0 ? static_cast<u32>(got) : 0;
}

u32 FileStream::write(const void* src, u32 size, u32 count) {
    if (!usable()) {
        return 0;
    }
    i32 put = m_fileSystem->write(src, size, count, m_handle);
    return put > 0 ? static_cast<u32>(put) : 0;
}

// The counts in the report are dropped, so a plain 0 from a format reader marks the stream just
// the same.
void FileStream::onReadError(u64) {
    m_error = 1;
}

void FileStream::onWriteError(u64) {
    m_error = 1;
}

bool FileStream::flush() {
    return usable() && m_fileSystem->flush(m_handle);
}

bool FileStream::seek(i32 offset, u32 whence) {
    return usable() && m_fileSystem->seek(m_handle, offset, whence);
}

u32 FileStream::tell() {
    return usable() ? m_fileSystem->tell(m_handle) : 0xFFFFFFFFu;
}

u32 FileStream::size() {
    if (!usable()) {
        return 0;
    }
    // Taken before anything moves, because the last seek needs it to return; when it cannot be
    // told, the call ends with the position untouched.
    u32 position = m_fileSystem->tell(m_handle);
    if (position == 0xFFFFFFFFu) {
        return 0xFFFFFFFFu;
    }
    u32 end = m_fileSystem->seek(m_handle, 0, 2) ? m_fileSystem->tell(m_handle) : 0xFFFFFFFFu;
    m_fileSystem->seek(m_handle, static_cast<i32>(position), 0);
    return end;
}

u64 FileStream::bytesLeft() {
    if (!usable() || m_handle == 0) {
        return kStreamBytesUnknown;
    }
    u32 position = tell();
    u32 end = size();
    if (position == 0xFFFFFFFFu || end == 0xFFFFFFFFu) {
        return kStreamBytesUnknown;
    }
    // A position past the end gives 0; the unsigned difference would wrap to a huge count.
    return end > position ? end - position : 0;
}

i32 FileStream::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    i32 written = vprintf(format, args);
    va_end(args);
    return written;
}

i32 FileStream::vprintf(const char* format, va_list args) {
    return usable() ? m_fileSystem->vprintf(m_handle, format, args) : 0;
}

// Buffer

Buffer::Buffer(u8* block, u32 capacity, u32 size)
    : m_data(block), m_capacity(capacity), m_size(size <= capacity ? size : capacity), m_growable(false) {}

Buffer::~Buffer() {
    // A growable block comes from malloc in reallocate, or is still null, which free accepts.
    if (m_growable) {
        std::free(m_data);
    }
}

bool Buffer::reserve(u32 n, bool copyCapacity) {
    if (!m_growable) {
        // Not ours to reallocate or free.
        return n <= m_capacity;
    }
    u32 wanted = n > 32 ? n : 32;
    if (wanted <= m_capacity) {
        return true;
    }
    if (wanted > 0x80000000u) {
        return false; // the next power of two would not fit a capacity
    }
    // For n = 100 this runs 32, 64, 128. The check above keeps wanted at 2^31 or less, so doubling
    // cannot wrap to 0 and loop forever.
    u32 capacity = 32;
    while (capacity < wanted) {
        capacity *= 2;
    }
    return reallocate(capacity, copyCapacity);
}

bool Buffer::reserveExact(u32 n) {
    if (!m_growable) {
        return n <= m_capacity;
    }
    u32 wanted = n > 32 ? n : 32;
    if (wanted <= m_capacity) {
        return true;
    }
    if (wanted == 0xFFFFFFFFu) {
        return false; // the block is one byte more
    }
    return reallocate(wanted, false);
}

// The old block is freed only after the copy, so a failed malloc leaves the buffer as it was.
// Pointers taken from data() earlier are invalid after success.
bool Buffer::reallocate(u32 capacity, bool copyCapacity) {
    u8* block = static_cast<u8*>(std::malloc(static_cast<size_t>(capacity) + 1));
    if (block == nullptr) {
        return false;
    }
    block[capacity] = 0;
    u32 keep = copyCapacity ? m_capacity : m_size;
    if (keep > 0) {
        std::memcpy(block, m_data, keep);
    }
    // Starts behind the kept bytes, so the copied contents survive.
    if (m_zeroFill) {
        std::memset(block + keep, 0, capacity - keep);
    }
    std::free(m_data);
    m_data = block;
    m_capacity = capacity;
    return true;
}

bool Buffer::reserveAppend(u64 bytes, bool exact) {
    // With 100 bytes used and 28 to append, needed is 129: a smaller buffer grows to 256 through
    // reserve, or to 129 when exact.
    u64 needed = static_cast<u64>(m_size) + bytes + 1;
    if (needed > 0xFFFFFFFFull) {
        return false;
    }
    return exact ? reserveExact(static_cast<u32>(needed)) : reserve(static_cast<u32>(needed));
}

// Never allocates, so a caller that wants more than the capacity reserves first.
bool Buffer::resize(u32 size) {
    if (size > m_capacity) {
        return false;
    }
    if (size > m_size && m_zeroFill) {
        std::memset(m_data + m_size, 0, size - m_size);
    }
    m_size = size;
    return true;
}

// MemoryStream

MemoryStream::MemoryStream(u32 initialCapacity) {
    if (initialCapacity != 0) {
        m_buffer.reserve(initialCapacity);
    }
}

MemoryStream::MemoryStream(u8* block, u32 capacity, u32 size) : m_buffer(block, capacity, size) {}

u32 MemoryStream::read(void* dest, u32 size, u32 count) {
    if (size == 0) {
        return 0;
    }
    u64 wanted = static_cast<u64>(size) * count;
    u64 available = m_buffer.size() - m_position;
    // With size 4, count 3 and 10 bytes left, n is 10, then trimmed to 8: two items are returned
    // and the last 2 bytes stay unread.
    u64 n = wanted < available ? wanted : available;
    if (n < size) {
        return 0;
    }
    n -= n % size;
    std::memcpy(dest, m_buffer.data() + m_position, n);
    m_position += static_cast<u32>(n);
    return static_cast<u32>(n / size);
}

u64 MemoryStream::bytesLeft() {
    return m_buffer.size() - m_position;
}

u32 MemoryStream::skip(u32 n) {
    u32 left = m_buffer.size() - m_position;
    u32 skipped = n < left ? n : left;
    m_position += skipped;
    return skipped;
}

u32 MemoryStream::write(const void* src, u32 size, u32 count) {
    if (size == 0 || count == 0) {
        return 0;
    }
    u64 wanted = static_cast<u64>(size) * count;
    u64 end = m_position + wanted;
    // Overwriting inside the used bytes needs no growth. At position 4 of 10 used bytes, writing
    // 12 gives end 16, so room for 6 more is reserved and the size becomes 16.
    if (end > m_buffer.size() && m_buffer.isGrowable() && m_buffer.reserveAppend(end - m_buffer.size())) {
        m_buffer.resize(static_cast<u32>(end));
    }
    // Whatever could not grow takes only what fits before its size.
    u64 room = m_buffer.size() - m_position;
    u64 n = wanted < room ? wanted : room;
    if (n > 0) {
        std::memcpy(m_buffer.data() + m_position, src, n);
    }
    m_position += static_cast<u32>(n);
    return static_cast<u32>(n / size);
}

void MemoryStream::onReadError(u64) {
    m_error = 1;
}

void MemoryStream::onWriteError(u64) {
    m_error = 1;
}

bool MemoryStream::load(FileSystem* fs, const char* path) {
    // Recorded before the attempt, so path() names this file even when the read fails.
    m_path.assign(path != nullptr ? path : "");
    return fs != nullptr && fs->readBinary(&m_buffer, path);
}

bool MemoryStream::save(FileSystem* fs, const char* path) {
    m_path.assign(path != nullptr ? path : "");
    return fs != nullptr && fs->writeBinary(path, m_buffer.data(), m_buffer.size());
}

// MappedFile

MappedFile::MappedFile() {
    long page = sysconf(_SC_PAGESIZE);
    // Relies on the page size being a power of two: 4096 gives a mask that clears the low 12 bits.
    m_pageMask = ~(static_cast<u64>(page > 0 ? page : 4096) - 1);
}

MappedFile::~MappedFile() {
    close();
}

bool MappedFile::open(const char* path) {
    close();
    if (path == nullptr) {
        return false;
    }
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (fd < 0) {
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_size < 0) {
        ::close(fd);
        return false;
    }
    // Stored only once the size is known, so an open descriptor goes with a valid m_size for the
    // bounds check in map.
    m_fd = fd;
    m_size = static_cast<u64>(info.st_size);
    return true;
}

const u8* MappedFile::map(u64 offset, u32 length) {
    // A page past the end of the file would fault on first touch.
    if (m_fd < 0) {
        return nullptr;
    }
    // Compared by subtraction because offset + length could wrap; testing offset first keeps
    // m_size - offset from wrapping too.
    if (length == 0 || offset > m_size || length > m_size - offset) {
        logError("MappedFile: the window of %u bytes at %llu lies outside the file of %llu bytes\n", length,
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(m_size));
        return nullptr;
    }
    // mmap takes only page-aligned offsets. With 4096-byte pages, offset 5000 and length 100 map
    // from 4096 with a span of 1004, and the result is base + 904.
    u64 start = offset & m_pageMask;
    size_t span = static_cast<size_t>(offset - start) + length;
    void* base = mmap(nullptr, span, PROT_READ, MAP_SHARED, m_fd, static_cast<off_t>(start));
    if (base == MAP_FAILED) {
        return nullptr;
    }
    ++m_mapCount;
    return static_cast<const u8*>(base) + (offset - start);
}

bool MappedFile::unmap(const u8* address, u32 length) {
    if (address == nullptr || length == 0) {
        return false;
    }
    // Mappings begin on a page boundary, so masking the address recovers the base that map got;
    // the same length then gives the same span.
    uintptr_t at = reinterpret_cast<uintptr_t>(address);
    uintptr_t start = at & static_cast<uintptr_t>(m_pageMask);
    if (munmap(reinterpret_cast<void*>(start), (at - start) + length) != 0) {
        return false;
    }
    if (m_mapCount > 0) {
        --m_mapCount;
    }
    return true;
}

void MappedFile::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    // m_mapCount is left alone, since windows still mapped are counted until unmap.
    m_fd = -1;
    m_size = 0;
}

} // namespace kelvo
