/*
 * Walks a container of tagged chunks in a bit stream and hands each payload to the handler
 * registered for its tag. KqaStream reads a whole file into memory and runs it through the one
 * installed parser, with itself as the handlers' context. Loading by index first turns a string
 * table entry into an address and that into a file path. A parser must be installed before any
 * load can succeed.
 */
#include "engine/kqa/kqa_container.h"

#include "engine/core/hash.h"
#include "engine/core/log.h"
#include "engine/core/string_table.h"
#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/stream.h"
#include "engine/filesystem/uri.h"

#include <atomic>

namespace kelvo {

namespace {
// Holds a borrowed pointer: installing or removing deletes nothing, so the parser must outlive its
// installation.
std::atomic<KqaChunkParser*> g_installedParser{nullptr};

// A 32-bit tag followed by a 32-bit payload length.
constexpr u32 kChunkHeaderBits = 64;
} // namespace

u32 kqaTagHash(const char tag[4]) {
    u32 hash = kFnv1aBasis;
    for (u32 i = 0; i < 4; ++i) {
        // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which
        // would change the hash.
        hash = (hash ^ static_cast<u8>(tag[i])) * kFnv1aPrime;
    }
    return hash;
}

KqaChunkParser::KqaChunkParser() : m_handlers(kDefaultBucketCount), m_spare(kDefaultBucketCount) {}

void KqaChunkParser::registerHandler(const char tag[4], KqaChunkHandler handler) {
    m_handlers.insert(kqaTagHash(tag), handler);
}

// Positions and lengths are in bits. Handlers run as their chunks are met, so a false result does
// not undo those that ran before the bad chunk.
bool KqaChunkParser::parse(const BitStream& stream, const char* magic) {
    u64 end = stream.readableBits();
    if (!stream.isAttached() && stream.bitCount() < end) {
        end = stream.bitCount();
    }
    if (end < 32) {
        return false;
    }
    char found[4];
    for (u32 i = 0; i < 4; ++i) {
        found[i] = static_cast<char>(stream.readBits(i * 8, 8));
        if (magic == nullptr || found[i] != magic[i]) {
            return false;
        }
    }
    u64 p = 32;
    while (p < end) {
        u64 left = end - p;
        if (left < 8) {
            return true; // byte padding after the last chunk
        }
        if (left < kChunkHeaderBits) {
            KELVO_LOG_WRN("KQA container: cut chunk header at bit %llu\n", static_cast<unsigned long long>(p));
            return false;
        }
        char tag[4];
        for (u32 i = 0; i < 4; ++i) {
            tag[i] = static_cast<char>(stream.readBits(p + i * 8, 8));
        }
        u64 length = stream.readBits(p + 32, 32);
        u64 payload = p + kChunkHeaderBits;
        // Subtracting avoids an overflowing sum, and cannot go below zero because a full header
        // was present. With end 200 and p 32, the payload starts at 96 and may have up to 104
        // bits.
        if (length > end - payload) {
            KELVO_LOG_WRN("KQA container: chunk at bit %llu runs past the end (%llu bits)\n",
                          static_cast<unsigned long long>(p), static_cast<unsigned long long>(length));
            return false;
        }
        KqaChunkHandler handler = nullptr;
        if (m_handlers.find(kqaTagHash(tag), &handler) && handler != nullptr) {
            handler(stream, payload, m_context);
        }
        // Advances by the declared length whatever the handler read; chunks with an unknown tag
        // are passed over the same way.
        p = payload + length;
    }
    return true;
}

void installKqaParser(KqaChunkParser* parser) { g_installedParser.store(parser); }
void removeKqaParser() { g_installedParser.store(nullptr); }
KqaChunkParser* installedKqaParser() { return g_installedParser.load(); }

bool KqaStream::load(const char* path) {
    m_path.assign(path != nullptr ? path : "");
    KqaChunkParser* parser = installedKqaParser();
    if (parser == nullptr || path == nullptr || path[0] == 0) {
        return false;
    }
    FileStream file(FileSystemRegistry::getDefault(), path, "rb");
    if (!file.isOpen()) {
        KELVO_LOG_WRN("KQA stream: cannot open %s\n", path);
        return false;
    }
    u32 size = file.size();
    BitStream bits;
    // Widened before multiplying: a file of 512 MiB has 2^32 bits, which would wrap to 0 in 32
    // bits.
    if (size == 0 || !bits.resize(size, static_cast<u64>(size) * 8)) {
        KELVO_LOG_WRN("KQA stream: no data in %s\n", path);
        return false;
    }
    u32 got = file.read(bits.bytes(), 1, size);
    if (got != size) {
        file.onReadError(streamReport(size, got));
    }
    file.close();
    // Must be set before parsing, since parse passes it to each handler.
    parser->setContext(this);
    bool ok = parser->parse(bits, "KQA ");
    // The data ends here, so handlers must have copied whatever they keep.
    bits.reset();
    return ok;
}

bool KqaStream::loadByIndex(u32 index) {
    const String& text = StringTable::instance().get(index);
    if (text.isEmpty()) {
        return false;
    }
    UriRecord* record = getUriManager()->registerOrFind(Uri(text.text()));
    // An empty path covers addresses without a scheme and those refused as leaving the root.
    if (record == nullptr || record->path.isEmpty()) {
        return false;
    }
    return load(record->path.text());
}

} // namespace kelvo
