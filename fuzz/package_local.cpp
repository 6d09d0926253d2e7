// The input is a local ".kqp" package: open it, open every entry its table
// names (twice for some), read in pieces of sizes taken from the input, seek,
// and close everything.

#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/package_filesystem.h"
#include "support/package_input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using kelvo::u32;
using kelvo::u64;
using kelvo::u8;

using kelvo::fuzz::Choices;

void exercise(kelvo::PackageFileSystem& fs, const std::vector<u32>& hashes, Choices& choices) {
    static std::vector<u8> buffer(70000);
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

// One package file system for the process, as the story manager keeps one
// for package after package; each input runs between begin and close. The
// input goes into an in-memory file opened by its /proc name.
struct Place {
    kelvo::PackageFileSystem fs;
    int fd = -1;
    char path[64] = {};
};

Place& place() {
    static Place* made = [] {
        kelvo::FileSystemRegistry::createDefaults();
        Place* p = new Place();
        p->fd = memfd_create("kelvo_fuzz_package", 0);
        if (p->fd < 0) {
            std::abort();
        }
        std::snprintf(p->path, sizeof(p->path), "/proc/self/fd/%d", p->fd);
        return p;
    }();
    return *made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    Place& p = place();
    if (ftruncate(p.fd, 0) != 0 || (size > 0 && pwrite(p.fd, data, size, 0) != static_cast<ssize_t>(size))) {
        std::abort();
    }
    Choices choices(data, size);
    p.fs.begin();
    if (p.fs.openLocal(p.path)) {
        exercise(p.fs, kelvo::fuzz::tableHashes(data, size, false), choices);
    }
    p.fs.close();
    return 0;
}
