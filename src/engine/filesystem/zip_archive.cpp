/*
 * Lists a zip archive through libzip and serves its entries as sequential streams or whole blocks.
 * Opening the archive fills one ZipEntry per index and files its name hash; find then leads from a
 * name to that entry. Entries borrow the archive's handle, path text and skip buffer, so they are
 * usable only while it stays open. An entry's stream must be opened before it is read piecewise,
 * while readAll opens and closes the stream itself.
 */
#include "engine/filesystem/zip_archive.h"

#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/filesystem/stream.h"

#include <zip.h>

#include <cinttypes>
#include <cstring>

namespace kelvo {

namespace {

// A whole-entry read reserves at most this much before bytes arrive, so an
// entry that lies about its size costs no more than this; larger entries grow
// the buffer as they are read.
constexpr u64 kFirstReservation = 64ull << 20;

} // namespace

// ZipEntry

ZipEntry::~ZipEntry() {
    close();
}

void ZipEntry::describeAs(const ZipEntry& other) {
    // Any stream still open belongs to the old description and has to go before the fields change.
    close();
    m_archive = other.m_archive;
    m_name = other.m_name;
    m_size = other.m_size;
    m_compressedSize = other.m_compressedSize;
    m_index = other.m_index;
    m_position = 0;
    m_ok = 1;
    m_skipBuffer = other.m_skipBuffer;
    m_archivePath = other.m_archivePath;
}

bool ZipEntry::open() {
    // libzip opens a stream at its start, so reopening is also how seek gets back to earlier data.
    close();
    m_position = 0;
    if (m_archive == nullptr) {
        return false;
    }
    m_file = zip_fopen_index(m_archive, m_index, ZIP_FL_UNCHANGED);
    if (m_file == nullptr) {
        logError("Zip: cannot open entry \"%s\" of \"%s\"", m_name.text(), m_archivePath);
        return false;
    }
    return true;
}

void ZipEntry::close() {
    if (m_file != nullptr) {
        zip_fclose(m_file);
        m_file = nullptr;
    }
}

// The end of the data and a libzip error both give 0, and the position moves only by bytes that
// really arrived.
u64 ZipEntry::read(void* dest, u64 n) {
    if (m_file == nullptr || dest == nullptr || n == 0) {
        return 0;
    }
    zip_int64_t got = zip_fread(m_file, dest, n);
    if (got <= 0) {
        return 0;
    }
    m_position += static_cast<u64>(got);
    return static_cast<u64>(got);
}

// Discards in pieces of at most 2048 bytes: 5000 bytes take 2048, 2048 and 904 when each read is
// full. A read of 0 means the data ended, failed or has no open stream, so a seek beyond the end
// fails here.
bool ZipEntry::skip(u64 n) {
    while (n > 0) {
        u64 piece = n < ZipArchive::kSkipBufferSize ? n : ZipArchive::kSkipBufferSize;
        u64 got = read(m_skipBuffer, piece);
        if (got == 0) {
            m_ok = 0;
            return false;
        }
        n -= got;
    }
    return true;
}

// With size 1000 and position 600, seek(200, 0) reopens the entry and discards 200 bytes, while
// seek(700, 0) discards 100 from where it is. Moving forward needs a stream that is already open.
bool ZipEntry::seek(u64 offset, i32 whence) {
    m_ok = 1;
    u64 target;
    switch (whence) {
    case 0:
        target = offset;
        break;
    case 1:
        // Unsigned addition wraps, so a negative step passed as u64 works: position 100 plus the
        // u64 form of -10 gives 90.
        target = m_position + offset;
        break;
    case 2:
        // Going to the end decompresses nothing: the stream is closed and only the position is
        // set. Reads then give 0 until a backward seek or open starts the stream again.
        if (m_position != m_size) {
            close();
            m_position = m_size;
        }
        return true;
    default:
        return true;
    }
    if (target == m_position) {
        return true;
    }
    if (target == m_size) {
        close();
        m_position = m_size;
        return true;
    }
    // The stream cannot run backwards, so it restarts at 0; open also zeroes m_position, which the
    // distance passed to skip relies on.
    if (target < m_position) {
        if (!open()) {
            m_ok = 0;
            return false;
        }
    }
    return skip(target - m_position);
}

// Restarts the entry's stream, so a piecewise read in progress loses its place. An empty entry
// counts as failure.
bool ZipEntry::readAll(Buffer* out) {
    if (out == nullptr || m_archive == nullptr || m_size == 0) {
        return false;
    }
    u64 held = out->size();
    // The extra byte is for the zero written behind the data at the end.
    if (held + m_size + 1 > 0xFFFFFFFFull || (!out->isGrowable() && held + m_size + 1 > out->capacity())) {
        logError("Zip: entry \"%s\" of \"%s\" (%" PRIu64 " bytes) does not fit the buffer", m_name.text(),
                 m_archivePath, m_size);
        return false;
    }
    if (!open()) {
        return false;
    }
    // Bytes land behind the used size and come into use only once all of
    // them are there, so a failed read leaves out's size as it was.
    u64 total = held + m_size;
    u64 got = 0;
    bool failed = false;
    while (got < m_size) {
        u64 end = held + got;
        // Asks for room for at least one more data byte and the closing zero, so room below is at
        // least 1 and the loop cannot stall on a full buffer.
        if (static_cast<u64>(out->capacity()) < end + 2) {
            // Grow by doubling, but never reserve far beyond the bytes that came.
            u64 step = end > kFirstReservation ? end : kFirstReservation;
            // A 200 MiB entry read into an empty buffer asks for 64, then 128, then 200 MiB, plus
            // one byte each time, if reserve gives just what was asked.
            u64 want = end + step < total ? end + step : total;
            if (!out->reserve(static_cast<u32>(want + 1), true)) {
                logError("Zip: no room to read entry \"%s\" of \"%s\"", m_name.text(), m_archivePath);
                failed = true;
                break;
            }
        }
        u64 room = static_cast<u64>(out->capacity()) - end - 1;
        u64 n = m_size - got < room ? m_size - got : room;
        zip_int64_t r = zip_fread(m_file, out->data() + end, n);
        if (r < 0) {
            logError("Zip: read error in entry \"%s\" of \"%s\"", m_name.text(), m_archivePath);
            failed = true;
            break;
        }
        if (r == 0) {
            break;
        }
        got += static_cast<u64>(r);
        m_position += static_cast<u64>(r);
    }
    close();
    if (failed || got != m_size) {
        if (!failed) {
            logError("Zip: entry \"%s\" of \"%s\" ended after %" PRIu64 " of %" PRIu64 " bytes", m_name.text(),
                     m_archivePath, got, m_size);
        }
        // Bytes that landed behind the used size are wiped again for a buffer that is set to
        // zero-fill.
        if (out->zeroFill() && got > 0) {
            std::memset(out->data() + held, 0, static_cast<size_t>(got));
        }
        return false;
    }
    // The bytes are in place: take them into use without zero-filling them.
    bool zeroFill = out->zeroFill();
    out->setZeroFill(false);
    out->resize(static_cast<u32>(total));
    out->setZeroFill(zeroFill);
    // Lies behind the used size and is not counted in it; the String version relies on it to end
    // its text.
    out->data()[total] = 0;
    return true;
}

bool ZipEntry::readAll(String* out) {
    if (out == nullptr) {
        return false;
    }
    out->clear();
    Buffer block;
    if (!readAll(&block)) {
        return false;
    }
    out->append(reinterpret_cast<const char*>(block.data()));
    return true;
}

// ZipArchive

bool ZipArchive::open(const char* path) {
    close();
    if (path == nullptr) {
        return false;
    }
    int error = 0;
    // On failure libzip returns null and puts its code in error.
    zip* archive = zip_open(path, ZIP_CHECKCONS | ZIP_RDONLY, &error);
    if (archive == nullptr) {
        logError("Zip: cannot open archive \"%s\" (libzip error %d)", path, error);
        return false;
    }
    zip_int64_t count = zip_get_num_entries(archive, ZIP_FL_UNCHANGED);
    if (count < 0 || count > 0xFFFFFFFFll) {
        logError("Zip: archive \"%s\" reports %" PRId64 " entries", path, static_cast<i64>(count));
        // m_archive is not set yet, so close() would not release this handle.
        zip_close(archive);
        return false;
    }
    m_archive = archive;
    // Must precede the loop, since the entries keep a pointer to this text for their error lines.
    m_path.assign(path);
    m_entryCount = static_cast<u32>(count);
    m_entries = m_entryCount > 0 ? new ZipEntry[m_entryCount] : nullptr;
    for (u32 i = 0; i < m_entryCount; ++i) {
        zip_stat_t st;
        if (zip_stat_index(archive, i, ZIP_FL_UNCHANGED, &st) != 0) {
            // A skipped index keeps its place in m_entries with a null archive, so array positions
            // still match archive indexes and its open returns false.
            continue;
        }
        if ((st.valid & ZIP_STAT_NAME) == 0 || st.name == nullptr || st.name[0] == 0) {
            continue;
        }
        ZipEntry& e = m_entries[i];
        e.m_archive = archive;
        e.m_name.assign(st.name);
        // When libzip does not know the size it is stored as 0, and readAll then refuses the
        // entry.
        e.m_size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
        e.m_compressedSize = (st.valid & ZIP_STAT_COMP_SIZE) != 0 ? st.comp_size : 0;
        e.m_index = i;
        e.m_skipBuffer = m_skipBuffer;
        e.m_archivePath = m_path.text();
        m_nameIndex.insert(fnv1aHash(st.name), i);
        m_totalSize += e.m_size;
        m_totalCompressedSize += e.m_compressedSize;
    }
    return true;
}

// Streams are closed before the archive handle they read from. Clearing the path last keeps the
// entries' pointers to it good until they are gone.
void ZipArchive::close() {
    for (u32 i = 0; i < m_entryCount; ++i) {
        m_entries[i].close();
    }
    delete[] m_entries;
    m_entries = nullptr;
    m_entryCount = 0;
    if (m_archive != nullptr) {
        zip_close(m_archive);
        m_archive = nullptr;
    }
    m_nameIndex.initBuckets(kDefaultBucketCount);
    m_totalSize = 0;
    m_totalCompressedSize = 0;
    m_path.clear();
}

// The result points into m_entries and dies with the next close or open of the archive.
ZipEntry* ZipArchive::find(const char* name) {
    if (m_archive == nullptr || name == nullptr) {
        return nullptr;
    }
    u32 index = 0;
    if (!m_nameIndex.find(fnv1aHash(name), &index) || index >= m_entryCount) {
        return nullptr;
    }
    return &m_entries[index];
}

} // namespace kelvo
