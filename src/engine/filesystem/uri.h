#pragma once
// Resource addresses such as "common:shaders/ui/lines.shd": a scheme, a ':',
// a rest and optionally a fragment after '#'. A Uri parses its text once; its
// FNV-1a hash of the whole text is the address's identity everywhere. The
// UriManager service keeps one record per hash with the file path the
// address stands for (scheme + "/" + rest).
//
// Addresses come from scripts, manifests and resource files: any bytes, any
// length. A record path never leaves the story's root, and a binary form is
// taken only when it is exactly what writing its text would give.

#include "engine/core/service.h"
#include "engine/core/string.h"
#include "engine/core/thread.h"
#include "engine/core/types.h"
#include "engine/filesystem/pointer_map.h"

namespace kelvo {

class Stream;

// Scheme kinds (compared without regard to case).
enum UriSchemeKind : u32 {
    kUriSchemeFile = 0,
    kUriSchemeHttp = 1,
    kUriSchemeHttps = 2,
    kUriSchemeAny = 3,   // "*"
    kUriSchemeOther = 4, // any other scheme, or no scheme at all
};

class Uri {
public:
    static constexpr u32 kInlineSize = 256;
    // The largest buffer a binary form may carry: addresses of up to 4095
    // characters.
    static constexpr u32 kMaxStoredBufferSize = 8192;

    // The empty address: not valid, hash 0, kind 4, no buffer.
    Uri() = default;
    // length 0 means strlen(text); the text ends at its first zero byte in
    // any case. Null or "" gives the empty address.
    explicit Uri(const char* text, u32 length = 0);
    Uri(const Uri& other);
    Uri& operator=(const Uri& other);
    ~Uri();

    // The binary form: u8 valid, u32 hash, bufferSize, length, kind, the
    // buffer (split copy, whole copy), u32 offsets of scheme, rest and
    // fragment (0 = none): 29 + bufferSize bytes.
    void write(Stream& stream) const;
    // Reads a binary form. A record that is not exactly what write would give
    // for its stored text reads as the empty address and is reported to the
    // stream's read-error hook with 0; a short read is reported by size.
    // False in both cases.
    bool read(Stream& stream);

    // 1 when the text contains a ':'.
    u32 valid() const { return m_valid; }
    bool isValid() const { return m_valid != 0; }
    bool isEmpty() const { return m_length == 0; }
    // The whole text ("" for the empty address).
    const char* text() const { return m_text != nullptr ? m_text : ""; }
    // Before the first ':'; null when not valid.
    const char* scheme() const { return m_scheme; }
    // After that ':' up to the first '#' behind it; null when not valid.
    const char* rest() const { return m_rest; }
    // After that '#'; null when there is none.
    const char* fragment() const { return m_fragment; }
    u32 hash() const { return m_hash; }
    u32 schemeKind() const { return m_schemeKind; }
    u32 length() const { return m_length; }
    // 2 * (length + 1), 0 for the empty address.
    u32 bufferSize() const { return m_bufferSize; }
    bool usesInlineBuffer() const { return m_buffer == m_inline; }

private:
    void reset();
    void build(const char* text, u32 length);
    void copyFrom(const Uri& other);
    void reportMalformed(Stream& stream);

    u32 m_valid = 0;
    char* m_buffer = nullptr; // m_inline or a heap block of m_bufferSize bytes
    u32 m_bufferSize = 0;
    u32 m_length = 0;
    char* m_text = nullptr;   // the whole copy
    char* m_scheme = nullptr; // parts of the split copy
    char* m_rest = nullptr;
    char* m_fragment = nullptr;
    u32 m_hash = 0;
    u32 m_schemeKind = kUriSchemeOther;
    char m_inline[kInlineSize];
};

// One distinct address and the path it stands for.
struct UriRecord {
    Uri uri;
    // scheme + "/" + rest (no fragment); empty when the address has none or
    // when that path would be absolute or hold a ".." component. Callers read
    // an empty path as "no file": every open of it fails.
    String path;
};

class UriManager : public IService {
public:
    KELVO_DECLARE_TYPE();

    UriManager();
    ~UriManager() override;

    // The record filed under uri's hash (texts are not compared), made on
    // first use. Records stay valid until clear or the manager's end.
    UriRecord* registerOrFind(const Uri& uri);
    // Null for null; otherwise the record of *uri.
    UriRecord* registerOrFind(const Uri* uri);
    // Deletes every record.
    void clear();

    u32 recordCount();

    UriManager(const UriManager&) = delete;
    UriManager& operator=(const UriManager&) = delete;

private:
    Mutex m_mutex;
    PointerMap<UriRecord> m_records;
};

// The service, created on first use.
UriManager* getUriManager();

} // namespace kelvo
