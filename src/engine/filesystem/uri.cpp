/*
 * Splits address text once and keeps two copies of it in one buffer: the first is cut into
 * zero-terminated parts in place, the second stays whole for text() and the hash. The part
 * pointers point into that buffer, so a copied Uri has to move them to its own. Reading a binary
 * form parses the stored whole copy again and compares the result with the record before taking it
 * over. The manager maps each hash to one record with a file path, doing the lookup and the
 * insertion under one mutex.
 */
#include "engine/filesystem/uri.h"

#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/filesystem/path_confine.h"
#include "engine/filesystem/stream.h"

#include <strings.h>

#include <cstring>

namespace kelvo {

namespace {

// A custom scheme such as "common" gives the same kind as an address without a colon, so the kind
// alone does not tell whether an address is valid.
u32 schemeKindOf(const char* scheme) {
    if (scheme == nullptr) {
        return kUriSchemeOther;
    }
    if (strcasecmp(scheme, "file") == 0) {
        return kUriSchemeFile;
    }
    if (strcasecmp(scheme, "http") == 0) {
        return kUriSchemeHttp;
    }
    if (strcasecmp(scheme, "https") == 0) {
        return kUriSchemeHttps;
    }
    if (std::strcmp(scheme, "*") == 0) {
        return kUriSchemeAny;
    }
    return kUriSchemeOther;
}

// Offset of a part in its buffer, 0 for none.
u32 offsetIn(const char* buffer, const char* part) {
    // A scheme starts the buffer, so its offset is 0 whether it is present or not; the valid flag
    // tells the two apart. Rest and fragment lie behind a separator, so for them 0 can only mean
    // none.
    return part != nullptr ? static_cast<u32>(part - buffer) : 0;
}

} // namespace

// Uri

Uri::Uri(const char* text, u32 length) {
    build(text, length);
}

Uri::Uri(const Uri& other) {
    copyFrom(other);
}

Uri& Uri::operator=(const Uri& other) {
    // Without this test, self-assignment would reset the source before copying it.
    if (this != &other) {
        reset();
        copyFrom(other);
    }
    return *this;
}

Uri::~Uri() {
    reset();
}

void Uri::reset() {
    // Only a heap block is freed; m_inline is part of the object.
    if (m_buffer != nullptr && m_buffer != m_inline) {
        delete[] m_buffer;
    }
    m_valid = 0;
    m_buffer = nullptr;
    m_bufferSize = 0;
    m_length = 0;
    m_text = m_scheme = m_rest = m_fragment = nullptr;
    m_hash = 0;
    m_schemeKind = kUriSchemeOther;
}

void Uri::build(const char* text, u32 length) {
    reset();
    if (text == nullptr) {
        return;
    }
    size_t n = length == 0 ? std::strlen(text) : strnlen(text, length);
    if (n == 0) {
        return;
    }
    // Keeps 2 * (length + 1) within 32 bits: 0x7FFFFFFE characters need 0xFFFFFFFE bytes, while
    // one more would wrap the size to 0.
    if (n > 0x7FFFFFFEu) {
        logError("Uri: address of %zu characters refused", n);
        return;
    }
    m_length = static_cast<u32>(n);
    // For "common:a#b" (10 characters) the buffer has 22 bytes: the split copy at 0 to 10 and the
    // whole copy at 11 to 21. The cuts at 6 and 8 put the rest at offset 7 and the fragment at 9.
    m_bufferSize = 2 * (m_length + 1);
    // Up to 126 characters (254 bytes) stay inline; 127 need 256 bytes and go to the heap.
    // copyFrom uses the same limit.
    m_buffer = m_bufferSize <= 255 ? m_inline : new char[m_bufferSize];
    std::memcpy(m_buffer, text, n);
    m_buffer[n] = 0;
    m_text = m_buffer + n + 1;
    std::memcpy(m_text, text, n);
    m_text[n] = 0;

    char* colon = static_cast<char*>(std::memchr(m_buffer, ':', n));
    if (colon != nullptr) {
        *colon = 0;
        m_scheme = m_buffer;
        m_rest = colon + 1;
        // The search starts behind the colon, so a '#' inside the scheme does not begin a
        // fragment.
        char* hash = std::strchr(m_rest, '#');
        if (hash != nullptr) {
            *hash = 0;
            m_fragment = hash + 1;
        }
        m_valid = 1;
        m_schemeKind = schemeKindOf(m_scheme);
    }
    // Hashes the whole copy, since the split one now ends at its first cut. Addresses that differ
    // only in their fragment therefore have different hashes.
    m_hash = fnv1aHash(m_text);
}

// Expects this to be empty, either freshly constructed or just reset; a heap block still held here
// would leak.
void Uri::copyFrom(const Uri& other) {
    if (other.m_bufferSize == 0) {
        return;
    }
    m_bufferSize = other.m_bufferSize;
    m_buffer = m_bufferSize <= 255 ? m_inline : new char[m_bufferSize];
    std::memcpy(m_buffer, other.m_buffer, m_bufferSize);
    // The source's pointers lead into its own buffer, which may be inline in it, so each is
    // carried over as an offset. A null part stays null.
    auto rebase = [&](const char* p) { return p != nullptr ? m_buffer + (p - other.m_buffer) : nullptr; };
    m_text = rebase(other.m_text);
    m_scheme = rebase(other.m_scheme);
    m_rest = rebase(other.m_rest);
    m_fragment = rebase(other.m_fragment);
    m_valid = other.m_valid;
    m_length = other.m_length;
    m_hash = other.m_hash;
    m_schemeKind = other.m_schemeKind;
}

void Uri::write(Stream& stream) const {
    u8 valid = static_cast<u8>(m_valid);
    u32 got = stream.write(&valid, 1, 1);
    if (got != 1) {
        stream.onWriteError(streamReport(1, got));
    }
    const u32 head[4] = {m_hash, m_bufferSize, m_length, m_schemeKind};
    writeU32Array(stream, head, 4);
    if (m_bufferSize > 0) {
        got = stream.write(m_buffer, 1, m_bufferSize);
        if (got != m_bufferSize) {
            stream.onWriteError(streamReport(m_bufferSize, got));
        }
    }
    const u32 offsets[3] = {offsetIn(m_buffer, m_scheme), offsetIn(m_buffer, m_rest), offsetIn(m_buffer, m_fragment)};
    writeU32Array(stream, offsets, 3);
}

void Uri::reportMalformed(Stream& stream) {
    reset();
    stream.onReadError(0);
}

// Resets first and fills this only at the very end, so each failing return leaves the empty
// address.
bool Uri::read(Stream& stream) {
    reset();
    u8 valid = 0;
    u32 got = stream.read(&valid, 1, 1);
    if (got != 1) {
        stream.onReadError(streamReport(1, got));
        return false;
    }
    u32 head[4];
    if (readU32Array(stream, head, 4) != 4) {
        return false;
    }
    const u32 hash = head[0];
    const u32 bufferSize = head[1];
    const u32 length = head[2];
    const u32 kind = head[3];
    // The size is checked in 64 bits: in 32 bits a length of 0xFFFFFFFF would wrap to a size of 0
    // and match a stored 0.
    bool empty = bufferSize == 0 && length == 0;
    // The empty address has no buffer; any other has exactly room for its two copies.
    if (!empty && (length == 0 || bufferSize > kMaxStoredBufferSize ||
                   static_cast<u64>(bufferSize) != 2 * (static_cast<u64>(length) + 1))) {
        logError("Uri: malformed address record (buffer of %u bytes for %u characters)", bufferSize, length);
        reportMalformed(stream);
        return false;
    }
    // Large enough for each size that passed the check above: 4095 characters give 2 * 4096 = 8192
    // bytes.
    char block[kMaxStoredBufferSize];
    if (bufferSize > 0) {
        got = stream.read(block, 1, bufferSize);
        if (got != bufferSize) {
            stream.onReadError(streamReport(bufferSize, got));
            return false;
        }
    }
    u32 offsets[3];
    if (readU32Array(stream, offsets, 3) != 3) {
        return false;
    }
    if (empty) {
        if (valid == 0 && hash == 0 && kind == kUriSchemeOther && offsets[0] == 0 && offsets[1] == 0 &&
            offsets[2] == 0) {
            return true;
        }
        logError("Uri: malformed empty address record");
        reportMalformed(stream);
        return false;
    }
    // Both copies end where length says, and the whole copy holds no zero.
    const char* whole = block + length + 1;
    // This also makes parsed below exactly length characters long. A zero inside the text would
    // shorten it, and the final memcmp over bufferSize bytes would run past its smaller buffer.
    if (block[length] != 0 || whole[length] != 0 || strnlen(whole, length) != length) {
        logError("Uri: malformed address record (%u characters, unterminated)", length);
        reportMalformed(stream);
        return false;
    }
    // The record must be what writing its text gives.
    Uri parsed(whole, length);
    if (parsed.m_valid != valid || parsed.m_hash != hash || parsed.m_schemeKind != kind ||
        offsetIn(parsed.m_buffer, parsed.m_scheme) != offsets[0] ||
        offsetIn(parsed.m_buffer, parsed.m_rest) != offsets[1] ||
        offsetIn(parsed.m_buffer, parsed.m_fragment) != offsets[2] ||
        std::memcmp(parsed.m_buffer, block, bufferSize) != 0) {
        logError("Uri: malformed address record for \"%s\"", whole);
        reportMalformed(stream);
        return false;
    }
    copyFrom(parsed);
    return true;
}

// UriManager

KELVO_DEFINE_TYPE(UriManager, "UriManager", IService::typeRecord());

UriManager::UriManager() {
    m_mutex.init(false);
}

UriManager::~UriManager() {
    // Must come before the mutex is destroyed, because clear locks it.
    clear();
    m_mutex.destroy();
}

UriRecord* UriManager::registerOrFind(const Uri& uri) {
    // Held from the lookup to the insertion, so two threads asking for the same new address cannot
    // both create a record.
    MutexLock lock(m_mutex);
    if (UriRecord* record = m_records.find(uri.hash())) {
        return record;
    }
    UriRecord* record = new UriRecord();
    record->uri = uri;
    if (uri.isValid()) {
        // "common:shaders/ui/lines.shd" becomes "common/shaders/ui/lines.shd". The scheme is
        // copied as written, without folding its case.
        String path(uri.scheme());
        path.append("/");
        path.append(uri.rest());
        // Addresses come from content: their files stay inside the story's root.
        if (isConfinedPath(path.text())) {
            record->path = path;
        } else {
            logError("UriManager: address \"%s\" names a path outside the story; it has no file", uri.text());
        }
    } else if (!uri.isEmpty()) {
        logError("UriManager: address \"%s\" has no scheme; it has no file", uri.text());
    }
    // Addresses without a usable path are filed too, so asking again finds the record and does not
    // log the error a second time.
    m_records.insert(uri.hash(), record);
    return record;
}

UriRecord* UriManager::registerOrFind(const Uri* uri) {
    return uri != nullptr ? registerOrFind(*uri) : nullptr;
}

void UriManager::clear() {
    MutexLock lock(m_mutex);
    // The map holds plain pointers, so the records are deleted here before it is emptied. Pointers
    // handed out earlier are dead from then on.
    m_records.forEach([](u32, UriRecord* record) { delete record; });
    m_records.clear();
}

u32 UriManager::recordCount() {
    MutexLock lock(m_mutex);
    return m_records.count();
}

UriManager* getUriManager() {
    return ServiceRegistry::get<UriManager>();
}

} // namespace kelvo
