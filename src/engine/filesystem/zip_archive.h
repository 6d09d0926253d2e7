#pragma once
// Zip chunk archives, read through libzip. An archive is listed once when it
// opens; its entries are found by the FNV-1a hash of their names (names that
// hash alike are one key, the later index wins) and read sequentially, with
// seeking emulated by re-reading, since the data is compressed.
//
// Entry names are only ever hashed and compared; they never become paths.
// No lock: the owner serialises every call on one archive and its entries
// (they share the archive's skip buffer).

#include "engine/core/hashmap.h"
#include "engine/core/string.h"
#include "engine/core/types.h"

struct zip;
struct zip_file;

namespace kelvo {

class Buffer;
class ZipArchive;

// One stored file: its description, and a read stream with its position.
class ZipEntry {
public:
    ZipEntry() = default;
    ~ZipEntry();

    // Makes this a reader of the same stored file as other (same archive,
    // name, sizes and index) with a stream of its own, closed for now. Valid
    // while other's archive stays open.
    void describeAs(const ZipEntry& other);

    // (Re)opens the stream at offset 0. False for an undescribed entry or
    // one libzip will not open (an encrypted one, for instance).
    bool open();
    void close();
    // Up to n bytes; 0 on a libzip error or without an open stream.
    u64 read(void* dest, u64 n);
    // whence 0 from the start, 1 from the position, 2 to the end (the offset
    // is ignored there); other values change nothing. Backward seeks reopen
    // and re-read; forward seeks read and discard.
    bool seek(u64 offset, i32 whence);
    // Uncompressed bytes consumed since the stream was last opened.
    u64 tell() const { return m_position; }

    // The whole entry as text: out is cleared, then gets the bytes (up to the
    // first zero byte, as text). True only when exactly size() bytes came
    // without a libzip error; out stays empty otherwise, and for an empty entry.
    bool readAll(String* out);
    // Appends the whole entry to out. True only when exactly size() bytes
    // came; on failure out's size is as it was. A fixed buffer without room
    // for its size + size() + 1 bytes, and an entry whose size does not fit a
    // Buffer beside what it holds, fail before anything is read.
    bool readAll(Buffer* out);

    bool isDescribed() const { return m_archive != nullptr; }
    bool isOpen() const { return m_file != nullptr; }
    const String& name() const { return m_name; }
    u64 size() const { return m_size; }
    u64 compressedSize() const { return m_compressedSize; }
    u64 index() const { return m_index; }
    // 0 after a seek that failed; 1 otherwise.
    u8 ok() const { return m_ok; }

    ZipEntry(const ZipEntry&) = delete;
    ZipEntry& operator=(const ZipEntry&) = delete;

private:
    friend class ZipArchive;

    bool skip(u64 n);

    zip* m_archive = nullptr;       // null for an index skipped at open
    zip_file* m_file = nullptr;     // the open read stream
    String m_name;                  // as stored in the archive
    u64 m_size = 0;                 // uncompressed bytes
    u64 m_compressedSize = 0;
    u64 m_index = 0;                // index in the archive
    u64 m_position = 0;
    u8 m_ok = 1;
    u8* m_skipBuffer = nullptr;     // the archive's scratch space
    const char* m_archivePath = ""; // for error lines
};

class ZipArchive {
public:
    static constexpr u32 kSkipBufferSize = 2048;

    ZipArchive() = default;
    ~ZipArchive() { close(); }

    // Closes what is open, then opens path with libzip's consistency check.
    // False (logged; nothing kept) for a file libzip refuses or an entry count
    // that is negative or above 32 bits.
    bool open(const char* path);
    // Closes every entry's stream and the archive. Readers made with
    // ZipEntry::describeAs must be closed first.
    void close();

    // The entry whose name hashes like name, or null.
    ZipEntry* find(const char* name);

    bool isOpen() const { return m_archive != nullptr; }
    // The path given to open ("" when closed).
    const char* path() const { return m_path.text(); }
    // Indexes the archive reports; entry(i) of an index skipped at open is
    // undescribed.
    u32 entryCount() const { return m_entryCount; }
    ZipEntry* entry(u32 i) { return i < m_entryCount ? &m_entries[i] : nullptr; }
    // Sums over the indexed entries.
    u64 totalSize() const { return m_totalSize; }
    u64 totalCompressedSize() const { return m_totalCompressedSize; }

    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

private:
    zip* m_archive = nullptr;
    ZipEntry* m_entries = nullptr;
    u32 m_entryCount = 0;
    HashMap<u32> m_nameIndex{kDefaultBucketCount};
    u8 m_skipBuffer[kSkipBufferSize];
    u64 m_totalSize = 0;
    u64 m_totalCompressedSize = 0;
    String m_path;
};

} // namespace kelvo
