// The input is a local ".kqp" package: open it, open every entry its table
// names (twice for some), read in pieces of sizes taken from the input, seek,
// and close everything.

#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/package_filesystem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

using kelvo::u32;
using kelvo::u64;
using kelvo::u8;

// Bytes of the input, read round and round, for the choices.
class Choices {
public:
    Choices(const u8* data, size_t size) : m_data(data), m_size(size) {}
    u32 next(u32 bound) {
        if (m_size == 0 || bound == 0) {
            return 0;
        }
        u32 value = 0;
        for (int i = 0; i < 3; ++i) {
            value = value << 8 | m_data[(m_size - 1 - (m_at++ % m_size))];
        }
        return value % bound;
    }

private:
    const u8* m_data;
    size_t m_size;
    size_t m_at = 0;
};

u32 le32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

// The entries to open. Records claiming far more bytes than an input this
// small could hold are left out: they only make the cache allocate gigabytes
// (a path the unit tests cover) and slow every run down.
std::vector<u32> tableHashes(const u8* data, size_t size) {
    std::vector<u32> hashes;
    for (size_t at = 16; at + 20 <= size && hashes.size() < 64; at += 20) {
        u64 claimed = le32(data + at + 12);
        if (claimed <= 256 * static_cast<u64>(size) + 65536) {
            hashes.push_back(le32(data + at));
        }
    }
    return hashes;
}

void exercise(kelvo::PackageFileSystem& fs, const std::vector<u32>& hashes, Choices& choices) {
    std::vector<u8> buffer(70000);
    for (u32 hash : hashes) {
        u64 a = fs.openEntry(hash);
        u64 b = choices.next(2) == 0 ? fs.openEntry(hash) : 0;
        for (u64 h : {a, b}) {
            if (h == 0) {
                continue;
            }
            for (int i = 0; i < 6; ++i) {
                u32 size = 1 + choices.next(8);
                u32 count = choices.next(static_cast<u32>(buffer.size()) / size + 1);
                kelvo::i32 got = fs.read(buffer.data(), size, count, h);
                if (got < 0 || static_cast<u64>(got) * size > buffer.size()) {
                    std::abort();
                }
                kelvo::i32 offset = static_cast<kelvo::i32>(choices.next(1u << 22)) - (1 << 20);
                fs.seek(h, offset, choices.next(4));
                fs.tell(h);
                fs.eof(h);
            }
        }
        fs.close(a);
        fs.close(b);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static bool ready = false;
    static char path[64];
    if (!ready) {
        kelvo::FileSystemRegistry::createDefaults();
        std::snprintf(path, sizeof(path), "/tmp/kelvo_fuzz_package_%d.kqp", static_cast<int>(getpid()));
        ready = true;
    }
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        return 0;
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    Choices choices(data, size);
    kelvo::PackageFileSystem fs;
    fs.begin();
    if (fs.openLocal(path)) {
        exercise(fs, tableHashes(data, size), choices);
    }
    fs.close();
    std::remove(path);
    return 0;
}
