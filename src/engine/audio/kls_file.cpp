/*
 * Lets the Vorbis decoder open an Ogg file through a companion that holds some of its pages.
 * openVorbis loads and checks the companion, gives the decoder the callbacks below and registers
 * the pair in the cache; without a usable companion the decoder opens the real source directly.
 * The callbacks present a virtual stream of the Ogg file's length, with stored pages at their
 * offsets and zeros between them, until setPassThrough sends them to the real source. clearVorbis
 * ends the pairing. The cache mutex guards the map; the callbacks reach their companion by pointer
 * and do not take it.
 */
#include "engine/audio/kls_file.h"
#include "engine/core/byte_order.h"

#include "engine/core/log.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace kelvo {

namespace {

// The decoder's address is the key, so an OggVorbis_File must stay where it is while registered.
u64 decoderKey(OggVorbis_File* vf) { return static_cast<u64>(reinterpret_cast<uintptr_t>(vf)); }

// The caller must hold cache->mutex. Null means that this decoder has no companion.
KlsFile* findCompanion(KlsCache* cache, OggVorbis_File* vf) {
    KlsFile* k = nullptr;
    cache->map.find(decoderKey(vf), &k);
    return k;
}

} // namespace

KlsCache::KlsCache() { mutex.init(); }

// Frees the companions but clears no decoder, so a decoder that still reads through one has to be
// cleared first.
KlsCache::~KlsCache() { KlsFile::destroyCache(this); }

const ov_callbacks KlsFile::kCallbacks = {KlsFile::klsRead, KlsFile::klsSeek, KlsFile::klsClose, KlsFile::klsTell};

// A path without ".ogg" comes back unchanged; openVorbis then opens the audio file itself, finds
// no KLS signature and falls back to the direct open.
String KlsFile::companionPath(const char* oggPath) {
    String path(oggPath);
    path.replaceAll(".ogg", ".kls");
    return path;
}

// Copies what it needs, so bytes may be freed afterwards; the caller owns the result. Null stands
// for a wrong signature or version, header fields that do not fit, a page outside the data, or no
// memory.
KlsFile* KlsFile::parse(const u8* bytes, u64 size) {
    if (bytes == nullptr || size < kHeaderBytes || std::memcmp(bytes, "KLS\0", 4) != 0 || readU32(bytes + 4) != 1) {
        return nullptr;
    }
    // Held in 64 bits so that the sums and differences below cannot wrap.
    const u64 tableOffset = readU32(bytes + 12);
    const u64 dataOffset = readU32(bytes + 16);
    const u64 dataEnd = readU32(bytes + 20);
    // The table follows the header and ends where the data begins; the data
    // lies in the file. Anything else is not trusted.
    if (tableOffset != kHeaderBytes || dataOffset < tableOffset || dataEnd < dataOffset || dataEnd > size ||
        (dataOffset - tableOffset) % kEntryBytes != 0) {
        logWarning("KlsFile: header fields do not fit a companion of %llu bytes",
                   static_cast<unsigned long long>(size));
        return nullptr;
    }
    const u64 count = (dataOffset - tableOffset) / kEntryBytes;
    const u64 dataBytes = dataEnd - dataOffset;
    KlsFile* k = new (std::nothrow) KlsFile();
    if (k == nullptr || !k->m_entries.resize(static_cast<u32>(count)) ||
        (dataBytes > 0 && !k->m_data.resize(static_cast<u32>(dataBytes)))) {
        delete k;
        logError("KlsFile: no memory for a companion of %llu bytes", static_cast<unsigned long long>(size));
        return nullptr;
    }
    for (u64 i = 0; i < count; ++i) {
        const u8* p = bytes + tableOffset + i * kEntryBytes;
        Entry& e = k->m_entries[static_cast<u32>(i)];
        e.pageOffset = readU32(p);
        e.bodyOffset = static_cast<i32>(readU32(p + 4));
        e.bodyLength = readU32(p + 8);
        std::memcpy(e.header, p + 12, kPageHeaderBytes);
        // Added in 64 bits: offset 100 with length 0xFFFFFFFF would wrap to 99 in 32 bits and
        // pass. klsRead copies bodies without a further check and depends on this one. Empty nodes
        // carry no page, so their body fields are not tested.
        if (e.pageOffset != kEmptyNode &&
            (e.bodyOffset < 0 || static_cast<u64>(e.bodyOffset) + e.bodyLength > dataBytes)) {
            logWarning("KlsFile: page %llu's body lies outside the data section", static_cast<unsigned long long>(i));
            delete k;
            return nullptr;
        }
    }
    if (dataBytes > 0) {
        std::memcpy(k->m_data.data(), bytes + dataOffset, static_cast<size_t>(dataBytes));
    }
    k->m_oggLength = readU32(bytes + 8);
    return k;
}

void KlsFile::bindReal(void* source, const ov_callbacks& callbacks) {
    m_realSource = source;
    m_real = callbacks;
}

// Returns the result of ov_open_callbacks on either path. The companion is registered only after a
// successful open and deleted after a failed one.
int KlsFile::openVorbis(KlsCache* cache, FileSystem* fs, const char* oggPath, void* realSource, OggVorbis_File* vf,
                        const char* initial, long initialLength, const ov_callbacks& real) {
    KlsFile* k = nullptr;
    if (oggPath != nullptr) {
        FileSystem* files = fs != nullptr ? fs : FileSystemRegistry::getDefault();
        String path = companionPath(oggPath);
        FileStream stream(files, path.text(), "rb");
        if (stream.isOpen()) {
            u8 header[kHeaderBytes];
            // The header is tested before the whole file is loaded, so a file of another kind
            // costs one small read.
            if (stream.read(header, 1, kHeaderBytes) == kHeaderBytes && std::memcmp(header, "KLS\0", 4) == 0 &&
                readU32(header + 4) == 1) {
                // Ours: the whole file, checked before anything is used.
                const u32 size = stream.size();
                Array<u8> bytes;
                if (size != 0xFFFFFFFFu && size >= kHeaderBytes && bytes.resize(size)) {
                    // The stream already stands behind the header, so those bytes are copied and
                    // only the rest is read.
                    std::memcpy(bytes.data(), header, kHeaderBytes);
                    u32 rest = size - kHeaderBytes;
                    if (stream.read(bytes.data() + kHeaderBytes, 1, rest) == rest) {
                        k = parse(bytes.data(), size);
                    }
                }
                if (k == nullptr) {
                    logWarning("KlsFile: %s is unusable; %s opens directly", path.text(), oggPath);
                }
            }
        }
    }
    if (k == nullptr) {
        return ov_open_callbacks(realSource, vf, const_cast<char*>(initial), initialLength, real);
    }
    // Bound before the open, because the decoder already calls the callbacks while opening. The
    // companion does not take over realSource.
    k->bindReal(realSource, real);
    int r = ov_open_callbacks(k, vf, const_cast<char*>(initial), initialLength, kCallbacks);
    if (r != 0) {
        delete k;
        return r;
    }
    MutexLock lock(cache->mutex);
    KlsFile* old = nullptr;
    // An entry under this key belongs to an earlier use of the same decoder address; it is deleted
    // so that the insert does not leak it.
    if (cache->map.find(decoderKey(vf), &old)) {
        delete old;
    }
    cache->map.insert(decoderKey(vf), k);
    return 0;
}

// True even without a companion, as such a decoder reads the real source anyway. The virtual
// position is not carried over: the real source continues from wherever it stands.
bool KlsFile::setPassThrough(KlsCache* cache, OggVorbis_File* vf) {
    MutexLock lock(cache->mutex);
    if (KlsFile* k = findCompanion(cache, vf)) {
        k->m_passThrough = true;
    }
    return true;
}

u32 KlsFile::getOggLength(KlsCache* cache, OggVorbis_File* vf, FileStream* stream) {
    {
        // The length is read under the lock, since clearVorbis could delete the companion
        // meanwhile. The scope ends before the stream is asked for its size.
        MutexLock lock(cache->mutex);
        if (KlsFile* k = findCompanion(cache, vf)) {
            return k->m_oggLength;
        }
    }
    return stream != nullptr ? stream->size() : 0;
}

void KlsFile::clearVorbis(KlsCache* cache, OggVorbis_File* vf) {
    // Must come first: ov_clear calls klsClose on the companion, which therefore has to be alive
    // still.
    ov_clear(vf);
    MutexLock lock(cache->mutex);
    KlsFile* k = nullptr;
    if (cache->map.find(decoderKey(vf), &k)) {
        cache->map.remove(decoderKey(vf));
        delete k;
    }
}

void KlsFile::destroyCache(KlsCache* cache) {
    MutexLock lock(cache->mutex);
    cache->map.forEach([](u64, KlsFile* k) { delete k; });
    cache->map.clear();
}

// Returns the page containing pos or, failing that, the next one after it. The entries form a
// search tree by pageOffset, with children at 2i + 1 and 2i + 2. With pages 0 to 100 and 500 to
// 600, ends exclusive, position 300 gives the second page and 600 gives kNone.
u32 KlsFile::findFrom(u64 pos) const {
    u32 best = kNone;
    u64 bestStart = ~0ull;
    u32 i = 0;
    while (i < m_entries.count()) {
        const Entry& e = m_entries[i];
        if (e.pageOffset == kEmptyNode) {
            // Empty nodes sort after every page.
            i = 2 * i + 1;
            continue;
        }
        const u64 start = e.pageOffset;
        const u64 end = start + kPageHeaderBytes + e.bodyLength;
        if (end <= pos) {
            i = 2 * i + 2;
            continue;
        }
        if (start < bestStart) {
            best = i;
            bestStart = start;
        }
        // The page contains pos, so no other page can be a better start.
        if (start <= pos) {
            break;
        }
        i = 2 * i + 1;
    }
    return best;
}

// Gives the next page in offset order without a stack, from the index alone. In a full tree of 7
// the order is 3, 1, 4, 0, 5, 2, 6: node 4 climbs to 1, a left child, whose parent 0 follows, and
// node 0 goes to 2 and then down left to 5.
u32 KlsFile::successor(u32 i) const {
    // The empty nodes come last in order, so the first empty one met ends the
    // walk; an empty right child may still have pages below it on the left.
    const u32 n = m_entries.count();
    u32 c = 2 * i + 2;
    if (c < n) {
        while (2 * c + 1 < n) {
            c = 2 * c + 1;
        }
        return exists(c) ? c : kNone;
    }
    // Climb while a right child; the parent of a left child follows it.
    while (i != 0 && i % 2 == 0) {
        i = (i - 1) / 2;
    }
    if (i == 0) {
        return kNone;
    }
    const u32 parent = (i - 1) / 2;
    return exists(parent) ? parent : kNone;
}

size_t KlsFile::klsRead(void* destination, size_t size, size_t count, void* companion) {
    KlsFile* k = static_cast<KlsFile*>(companion);
    if (k->m_passThrough) {
        return k->m_real.read_func != nullptr ? k->m_real.read_func(destination, size, count, k->m_realSource) : 0;
    }
    if (size == 0 || count == 0) {
        return 0;
    }
    const u64 want = static_cast<u64>(size) * count;
    if (want > 0x7FFFFFFFu) {
        return 0;
    }
    const u64 allowance = kVirtualReadAllowance + k->m_data.count();
    // The allowance covers all virtual reads of this companion together. The first test keeps the
    // subtraction in the second from wrapping.
    if (k->m_virtualRead > allowance || want > allowance - k->m_virtualRead) {
        // A read error, not an end of file: the decoder gives up on the
        // former, while at an end it may keep stepping back for ever.
        if (k->m_virtualRead <= allowance) {
            logWarning("KlsFile: the decoder read past %llu bytes of the companion's stream; refusing more",
                       static_cast<unsigned long long>(allowance));
            // Marks the allowance as spent, so later calls fail without logging again.
            k->m_virtualRead = allowance + 1;
        }
        errno = EIO;
        return 0;
    }
    k->m_virtualRead += want;
    u8* out = static_cast<u8*>(destination);
    // Gaps between pages are never written below, so this is what makes them read as zeros.
    std::memset(out, 0, static_cast<size_t>(want));
    const u64 pos = k->m_position;
    // Stops at the virtual end, but never before pos. With length 1000, pos 900 and 200 bytes
    // wanted, limit is 1000 and 100 bytes are delivered.
    const u64 limit = std::min<u64>(pos + want, std::max<u64>(pos, k->m_oggLength));
    u64 at = pos;
    for (u32 i = k->findFrom(pos); i != kNone && at < limit; i = k->successor(i)) {
        const Entry& e = k->m_entries[i];
        const u64 start = e.pageOffset;
        if (start >= limit) {
            break;
        }
        const u64 bodyStart = start + kPageHeaderBytes;
        const u64 end = bodyStart + e.bodyLength;
        // Skips the gap before the page; when the read starts inside the page, at is already past
        // start and stays.
        at = std::max(at, start);
        for (; at < bodyStart && at < limit; ++at) {
            out[at - pos] = e.header[at - start];
        }
        if (at < end && at < limit) {
            const u64 n = std::min(end, limit) - at;
            std::memcpy(out + (at - pos), k->m_data.data() + e.bodyOffset + (at - bodyStart), static_cast<size_t>(n));
            at += n;
        }
        at = std::max(at, std::min(end, limit));
    }
    const u64 delivered = limit - pos;
    k->m_position = static_cast<u32>(limit);
    // Counts items as fread does: 200 bytes wanted as 50 items of 4, with 100 missing, returns 25.
    return count - static_cast<size_t>((want - delivered) / size);
}

int KlsFile::klsSeek(void* companion, ogg_int64_t offset, int whence) {
    KlsFile* k = static_cast<KlsFile*>(companion);
    if (k->m_passThrough) {
        return k->m_real.seek_func != nullptr ? k->m_real.seek_func(k->m_realSource, offset, whence) : -1;
    }
    i64 base;
    switch (whence) {
    case 0:
        base = 0;
        break;
    case 1:
        base = k->m_position;
        break;
    case 2:
        base = k->m_oggLength;
        break;
    default:
        return 0;
    }
    // Bounds the offset so that adding it to base cannot overflow.
    if (offset < -(i64(1) << 40) || offset > (i64(1) << 40)) {
        return -1;
    }
    const i64 pos = base + offset;
    if (pos < 0) {
        return -1;
    }
    // A seek past the end stops at the end and still succeeds: 1500 in a stream of 1000 becomes
    // 1000.
    k->m_position = static_cast<u32>(std::min<i64>(pos, k->m_oggLength));
    return 0;
}

// Outside pass-through the real source stays open and is left to its owner. The companion is not
// freed here; clearVorbis does that after ov_clear returns.
int KlsFile::klsClose(void* companion) {
    KlsFile* k = static_cast<KlsFile*>(companion);
    if (k->m_passThrough && k->m_real.close_func != nullptr) {
        return k->m_real.close_func(k->m_realSource);
    }
    return 0;
}

long KlsFile::klsTell(void* companion) {
    KlsFile* k = static_cast<KlsFile*>(companion);
    if (k->m_passThrough) {
        return k->m_real.tell_func != nullptr ? k->m_real.tell_func(k->m_realSource) : -1;
    }
    return static_cast<long>(k->m_position);
}

} // namespace kelvo
