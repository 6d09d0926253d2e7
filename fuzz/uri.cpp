// The input is an address twice over: as text, parsed, registered and written
// and read back; and as a binary form, read. Throughout: the hash is the text's
// FNV-1a, a record path is confined to the story's root, a written address
// reads back equal (up to 4095 characters), and a binary form that reads is
// written back byte for byte.

#include "engine/core/hash.h"
#include "engine/filesystem/path_confine.h"
#include "engine/filesystem/stream.h"
#include "engine/filesystem/uri.h"
#include "platform/linux/android_log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace kelvo;

namespace {

void quiet(void*, int, const char*, const char*) {}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "uri: %s\n", what);
        std::abort();
    }
}

class BytesStream : public Stream {
public:
    BytesStream(const u8* data, size_t size) : m_data(data), m_size(size) {}
    BytesStream() = default;
    u32 read(void* dest, u32 size, u32 count) override {
        u64 left = m_size - m_at;
        u64 n = static_cast<u64>(size) * count;
        n = (n < left ? n : left) / size * size;
        std::memcpy(dest, m_data + m_at, n);
        m_at += n;
        return static_cast<u32>(n / size);
    }
    u32 write(const void* src, u32 size, u32 count) override {
        written.append(static_cast<const char*>(src), static_cast<size_t>(size) * count);
        return count;
    }
    void onReadError(u64) override { m_error = 1; }
    void onWriteError(u64) override { m_error = 1; }
    size_t consumed() const { return m_at; }
    std::string written;

private:
    const u8* m_data = nullptr;
    size_t m_size = 0;
    size_t m_at = 0;
};

bool same(const Uri& a, const Uri& b) {
    auto eq = [](const char* x, const char* y) {
        return (x == nullptr && y == nullptr) || (x != nullptr && y != nullptr && std::strcmp(x, y) == 0);
    };
    return a.valid() == b.valid() && a.hash() == b.hash() && a.schemeKind() == b.schemeKind() &&
           a.length() == b.length() && std::strcmp(a.text(), b.text()) == 0 && eq(a.scheme(), b.scheme()) &&
           eq(a.rest(), b.rest()) && eq(a.fragment(), b.fragment());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setAndroidLogHook(quiet, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // As text (the terminated copy keeps strlen inside the input).
    std::string text(reinterpret_cast<const char*>(data), size);
    Uri uri(text.c_str(), static_cast<u32>(size));
    const char* prefix = text.c_str(); // up to the first zero byte
    check(uri.length() == std::strlen(prefix), "length");
    check(uri.hash() == (uri.length() == 0 ? 0 : fnv1aHash(prefix)), "hash");
    check((uri.valid() != 0) == (std::strchr(prefix, ':') != nullptr), "valid");

    UriManager manager;
    UriRecord* record = manager.registerOrFind(uri);
    check(record != nullptr && record == manager.registerOrFind(&uri), "one record");
    check(record->path.isEmpty() || isConfinedPath(record->path.text()), "record path escapes");

    BytesStream out;
    uri.write(out);
    check(out.written.size() == 29u + uri.bufferSize(), "written size");
    BytesStream back(reinterpret_cast<const u8*>(out.written.data()), out.written.size());
    Uri copy;
    bool read = copy.read(back);
    check(read == (uri.length() <= 4095), "written form refused");
    check(!read || same(copy, uri), "round trip");

    // As a binary form.
    BytesStream in(data, size);
    Uri stored("before:x");
    if (stored.read(in)) {
        BytesStream again;
        stored.write(again);
        check(again.written.size() == in.consumed() && std::memcmp(again.written.data(), data, in.consumed()) == 0,
              "binary form not written back alike");
    } else {
        check(stored.isEmpty() && stored.hash() == 0 && stored.scheme() == nullptr, "refused form not empty");
    }
    return 0;
}
