// The input is a local ".kqp" package: open it, open every entry its table
// names (twice for some), read in pieces of sizes taken from the input, seek,
// and close everything.

#include "engine/filesystem/filesystem.h"
#include "engine/filesystem/package_filesystem.h"
#include "support/package_input.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

using kelvo::u32;
using kelvo::u64;
using kelvo::u8;

using kelvo::fuzz::Choices;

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
        exercise(fs, kelvo::fuzz::tableHashes(data, size, false), choices);
    }
    fs.close();
    std::remove(path);
    return 0;
}
