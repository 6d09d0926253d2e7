#pragma once
// The ".kls" companion of an Ogg Vorbis file: the fixed headers and bodies of
// the pages the decoder reads while it opens a seekable stream, and the Ogg
// file's length. During the open the decoder reads a virtual stream made from
// the companion (zeros between the described pages), so a remote or packed
// file is not touched until the decoder is open; after setPassThrough every
// callback goes to the real stream.
//
// File layout, little-endian: "KLS\0", u32 version 1, u32 Ogg length, u32
// table offset (24), u32 data offset (end of the table), u32 data end; then
// 40-byte entries {u32 page offset (0xFFFFFFFF: empty node), i32 body offset
// in the data section, u32 body length, the 27-byte page header, 1 pad} kept
// as a complete search tree in breadth-first order; then the page bodies
// (segment table and payload).

#include "engine/core/array.h"
#include "engine/core/thread.h"
#include "engine/core/types.h"
#include "engine/filesystem/live_key_map.h"

#include <tremor/ivorbisfile.h>

namespace kelvo {

class FileStream;
class FileSystem;
class KlsFile;

// The companions of one owner's decoders (a Vorbis source, or a probe), by
// decoder state.
struct KlsCache {
    KlsCache();
    ~KlsCache();
    KlsCache(const KlsCache&) = delete;
    KlsCache& operator=(const KlsCache&) = delete;

    Mutex mutex;
    LiveKeyMap<KlsFile*> map;
};

class KlsFile {
public:
    static constexpr u32 kHeaderBytes = 24;
    static constexpr u32 kEntryBytes = 40;
    static constexpr u32 kPageHeaderBytes = 27;
    static constexpr u32 kEmptyNode = 0xFFFFFFFFu;
    // What the decoder may read of the virtual stream while it opens, beyond
    // the companion's own bytes: an honest open reads a few pages near each
    // end, while a crafted length or missing last page would have it scan up
    // to 4 GiB of zeros a kilobyte at a time.
    static constexpr u64 kVirtualReadAllowance = 16u << 20;

    struct Entry {
        u32 pageOffset = kEmptyNode;
        i32 bodyOffset = 0;
        u32 bodyLength = 0;
        u8 header[kPageHeaderBytes] = {};
    };

    // Opens the decoder over the companion beside oggPath (every ".ogg"
    // becomes ".kls") when one is usable, else over the real stream directly.
    // Tremor's open result (0: open).
    static int openVorbis(KlsCache* cache, FileSystem* fs, const char* oggPath, void* realSource,
                          OggVorbis_File* vf, const char* initial, long initialLength,
                          const ov_callbacks& real);
    // After a successful open: the decoder's reads go to the real stream.
    static bool setPassThrough(KlsCache* cache, OggVorbis_File* vf);
    // The companion's Ogg length, or the stream's size without one.
    static u32 getOggLength(KlsCache* cache, OggVorbis_File* vf, FileStream* stream);
    // Clears the decoder, then frees its companion.
    static void clearVorbis(KlsCache* cache, OggVorbis_File* vf);
    static void destroyCache(KlsCache* cache);

    // The virtual stream's callbacks; in pass-through they forward.
    static size_t klsRead(void* destination, size_t size, size_t count, void* companion);
    static int klsSeek(void* companion, ogg_int64_t offset, int whence);
    static int klsClose(void* companion);
    static long klsTell(void* companion);
    static const ov_callbacks kCallbacks;

    // A companion from its bytes, or null (logged) when its header is not
    // ours or its table or bodies do not fit the file.
    static KlsFile* parse(const u8* bytes, u64 size);
    // The companion path of an Ogg path.
    static String companionPath(const char* oggPath);

    void bindReal(void* source, const ov_callbacks& callbacks);
    u32 oggLength() const { return m_oggLength; }
    u32 entryCount() const { return m_entries.count(); }
    const Entry& entry(u32 i) const { return m_entries[i]; }
    u32 position() const { return m_position; }
    bool passThrough() const { return m_passThrough; }

private:
    KlsFile() = default;
    // The node holding pos, or the first page after it; kNone for neither.
    u32 findFrom(u64 pos) const;
    u32 successor(u32 i) const;
    bool exists(u32 i) const { return i < m_entries.count() && m_entries[i].pageOffset != kEmptyNode; }

    static constexpr u32 kNone = 0xFFFFFFFFu;

    u32 m_oggLength = 0;
    Array<Entry> m_entries;
    Array<u8> m_data;
    u32 m_position = 0;
    u64 m_virtualRead = 0;
    bool m_passThrough = false;
    void* m_realSource = nullptr;
    ov_callbacks m_real{};
};

} // namespace kelvo
